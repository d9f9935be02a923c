// The bridge's framing, checks and talker mapping over any byte stream, cut anywhere. The first
// byte picks the checksum mode and whether talkers are mapped; each later cut length comes from
// the stream itself. Whatever arrives: the same lines come out however the stream is cut, none
// is longer than the server reads, none is sent with a wrong checksum unless checksums are
// ignored, none that only the end of the input ended is sent without a right one, none holds a
// second '$' or '!' (two sentences run together), none of the server's four types is sent
// without its number of fields, and mapping changes nothing but the talker and the checksum.
// Checksums are judged by the tools' one rule.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/sentenceCheck.h"
#include "bridge/sentenceFramer.h"
#include "common/nmeaChecksum.h"
#include "fuzzSupport.h"

namespace {

using bridge::checksumMode;
using bridge::longestSentence;

using bridge::lineEnding;

struct linesSeen {
    std::vector<std::pair<std::string, lineEnding>> lines;
    int tooLongCount = 0;
    void line(std::string_view l, lineEnding ending) { lines.emplace_back(l, ending); }
    void tooLong() { ++tooLongCount; }
};

bool printableNmea(std::string_view s) {
    if (s.empty() || (s[0] != '$' && s[0] != '!')) return false;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e) return false;
    }
    return true;
}

// The fields a sentence of the server's four types must have, its address counted; 0 for
// any other type.
std::pair<int, int> fieldsOf(std::string_view sentence) {
    std::string_view address = sentence.substr(1, sentence.find_first_of(",*") - 1);
    if (address.size() != 5 || address[0] == 'P') return {0, 0};
    std::string_view type = address.substr(2);
    if (type == "ZDA") return {7, 7};
    if (type == "GGA") return {15, 15};
    if (type == "VTG") return {9, 10};
    if (type == "HDT") return {3, 3};
    return {0, 0};
}

void checkPassed(std::string_view in, std::string_view out, lineEnding ending, checksumMode mode,
                 bool mapping) {
    FUZZ_CHECK(out.find_first_of("$!", 1) == std::string_view::npos,
               "two sentences run together were sent: " + fuzz::escaped(out));
    auto [least, most] = fieldsOf(out);
    std::string_view fields = out.substr(0, out.find('*'));
    auto count = static_cast<int>(std::count(fields.begin(), fields.end(), ',')) + 1;
    FUZZ_CHECK(least == 0 || (count >= least && count <= most),
               "a sentence without its fields was sent: " + fuzz::escaped(out));
    FUZZ_CHECK(out.size() <= longestSentence,
               "a sentence of " + std::to_string(out.size()) + " bytes was sent");
    FUZZ_CHECK(out.size() == in.size(), "mapping changed the length of " + fuzz::escaped(in));
    FUZZ_CHECK(printableNmea(out), "not NMEA was sent: " + fuzz::escaped(out));
    const nmea::checksumField sum = nmea::readChecksum(out);
    if (ending == lineEnding::byInput) {
        FUZZ_CHECK(
            sum.state == nmea::checksumState::right,
            "a line the input's end ended, sent without a right checksum: " + fuzz::escaped(out));
    }
    if (mode != checksumMode::ignore) {
        FUZZ_CHECK(sum.state != nmea::checksumState::wrong,
                   "wrong checksum sent: " + fuzz::escaped(out));
        FUZZ_CHECK(sum.state == nmea::checksumState::right || mode == checksumMode::verify,
                   "no checksum under require: " + fuzz::escaped(out));
    }
    std::size_t star = sum.star;
    std::size_t same = star == std::string_view::npos ? out.size() : star;
    for (std::size_t i = 0; i < same; ++i) {
        bool talker = mapping && (i == 1 || i == 2);
        FUZZ_CHECK(talker || in[i] == out[i], "mapping changed more than the talker: " +
                                                  fuzz::escaped(in) + " -> " + fuzz::escaped(out));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const checksumMode mode = static_cast<checksumMode>(data[0] % 3);
    const bool mapping = (data[0] & 4) != 0;
    std::string_view stream(reinterpret_cast<const char *>(data) + 1, size - 1);

    bridge::sentenceCheck check(mode);
    std::string why;
    if (mapping) {
        check.addTalkerRule("GN=GP", why);
        check.addTalkerRule("*=II", why);
    }

    // The same stream whole and in pieces: the pieces' lengths are the stream's own bytes.
    linesSeen whole, cut;
    bridge::sentenceFramer f1, f2;
    f1.feed(stream, whole);
    f1.finish(whole);
    for (std::size_t at = 0; at < stream.size();) {
        std::size_t piece = 1 + static_cast<unsigned char>(stream[at]) % 97;
        piece = std::min(piece, stream.size() - at);
        f2.feed(stream.substr(at, piece), cut);
        at += piece;
    }
    f2.finish(cut);
    FUZZ_CHECK(whole.lines == cut.lines && whole.tooLongCount == cut.tooLongCount,
               "cutting the stream changed its lines");

    std::array<char, longestSentence> mapped;
    for (const auto &[line, ending] : whole.lines) {
        FUZZ_CHECK(line.size() <= longestSentence, "a line over the limit was framed");
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, "a line end inside a line");
        auto r = check.inspect(line, mapped, ending);
        FUZZ_CHECK(line.substr(0, r.before.size()) == r.before,
                   "what ran into the sentence is not the line's start: " + fuzz::escaped(line));
        if (r.what == bridge::verdict::passed) {
            checkPassed(std::string_view(line).substr(r.before.size()), r.out, ending, mode,
                        mapping);
        }
    }
    return 0;
}

#include "bridge/sentenceCheck.h"

#include <algorithm>
#include <cstring>

#include "common/nmeaChecksum.h"

namespace bridge {

namespace {

bool upperOrDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One pass over the sentence after its '$' or '!': whether every byte is printable ASCII (a
// control byte or one above 0x7E is line noise or binary data), where the first '*' is, and the
// XOR of the bytes before it.
struct sentenceScan {
    bool printable;
    std::size_t star;  // npos when there is none
    std::uint8_t sum;
};

bool printableByte(unsigned char u) {
    return u >= 0x20 && u <= 0x7e;
}

// Finds the '*' first, so that the two loops run without an early exit and the compiler can
// take many bytes at a time.
sentenceScan scanSentence(std::string_view line) {
    const char *star = static_cast<const char *>(std::memchr(line.data(), '*', line.size()));
    std::size_t end = star == nullptr ? line.size() : static_cast<std::size_t>(star - line.data());
    std::uint8_t sum = 0;
    unsigned bad = 0;
    for (std::size_t i = 1; i < end; ++i) {
        auto u = static_cast<unsigned char>(line[i]);
        bad |= !printableByte(u);
        sum ^= u;
    }
    for (std::size_t i = end; i < line.size(); ++i) {
        bad |= !printableByte(static_cast<unsigned char>(line[i]));
    }
    return {bad == 0, star == nullptr ? std::string_view::npos : end, sum};
}

// The address field after '$' or '!': "GPGGA" in "$GPGGA,...", at least a talker and a type.
std::string_view addressOf(std::string_view line) {
    std::size_t end = 1;
    while (end < line.size() && line[end] != ',' && line[end] != '*') ++end;
    std::string_view address = line.substr(1, end - 1);
    if (address.size() < 3 || !std::all_of(address.begin(), address.end(), upperOrDigit)) return {};
    return address;
}

enum class checksumState { absent, right, wrong };

// A checksum is the first '*', followed by exactly two hex digits that end the sentence.
checksumState checksumOf(std::string_view line, const sentenceScan &scan) {
    if (scan.star == std::string_view::npos) return checksumState::absent;
    if (scan.star + 3 != line.size()) return checksumState::wrong;
    int high = nmea::hexDigit(line[scan.star + 1]);
    int low = nmea::hexDigit(line[scan.star + 2]);
    if (high < 0 || low < 0) return checksumState::wrong;
    return scan.sum == high * 16 + low ? checksumState::right : checksumState::wrong;
}

bool checksumPasses(checksumMode mode, checksumState state) {
    switch (mode) {
        case checksumMode::ignore:
            return true;
        case checksumMode::verify:
            return state != checksumState::wrong;
        case checksumMode::require:
            return state == checksumState::right;
    }
    return false;
}

bool talkerText(std::string_view t) {
    return t.size() == 2 && upperOrDigit(t[0]) && upperOrDigit(t[1]);
}

}  // namespace

const char *verdictName(verdict v) {
    switch (v) {
        case verdict::passed:
            return "passed";
        case verdict::badChecksum:
            return "checksum";
        case verdict::notNmea:
            return "not NMEA";
        case verdict::filtered:
            return "filtered";
    }
    return "?";
}

bool sentenceCheck::addTalkerRule(std::string_view text, std::string &why) {
    std::size_t eq = text.find('=');
    std::string_view from = text.substr(0, eq);
    std::string_view to = eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1);
    bool any = from == "*";
    if (eq == std::string_view::npos || !(any || talkerText(from)) || !talkerText(to)) {
        why = "--talker needs FROM=TO with two-letter talkers (GN=GP) or *=TO, not '" +
              std::string(text) + "'";
        return false;
    }
    if (ruleCount_ == maxRules) {
        why = "at most " + std::to_string(maxRules) + " --talker rules";
        return false;
    }
    talkerRule &r = rules_[ruleCount_++];
    r.anyTalker = any;
    if (!any) std::memcpy(r.from, from.data(), 2);
    std::memcpy(r.to, to.data(), 2);
    return true;
}

bool sentenceCheck::onlyTypes(std::string_view list, std::string &why) {
    while (true) {
        std::size_t comma = list.find(',');
        std::string_view type = list.substr(0, comma);
        if (type.empty() || type.size() > 6 ||
            !std::all_of(type.begin(), type.end(), upperOrDigit)) {
            why = "--only needs sentence types such as GGA,ZDA,VTG,HDT, not '" + std::string(list) +
                  "'";
            return false;
        }
        if (typeCount_ == maxTypes) {
            why = "at most " + std::to_string(maxTypes) + " types in --only";
            return false;
        }
        std::memcpy(types_[typeCount_].data(), type.data(), type.size());
        typeLengths_[typeCount_++] = static_cast<std::uint8_t>(type.size());
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

bool sentenceCheck::wanted(std::string_view address) const {
    if (typeCount_ == 0) return true;
    std::string_view type = address.substr(2);
    for (std::size_t i = 0; i < typeCount_; ++i) {
        if (type == std::string_view(types_[i].data(), typeLengths_[i])) return true;
    }
    return false;
}

// The first rule naming this talker, else the first "*" rule; rules for one talker win over
// "*" whatever their order, so "--talker '*=GP' --talker HE=HE" keeps the gyro's own talker.
const talkerRule *sentenceCheck::ruleFor(std::string_view address) const {
    const talkerRule *any = nullptr;
    for (std::size_t i = 0; i < ruleCount_; ++i) {
        const talkerRule &r = rules_[i];
        if (!r.anyTalker && r.from[0] == address[0] && r.from[1] == address[1]) return &r;
        if (r.anyTalker && any == nullptr && address[0] != 'P') any = &r;
    }
    return any;
}

sentenceCheck::result sentenceCheck::inspect(std::string_view line,
                                             std::array<char, longestSentence> &mapped) const {
    if (line.empty() || (line[0] != '$' && line[0] != '!')) return {verdict::notNmea, {}, {}};
    sentenceScan scan = scanSentence(line);
    if (!scan.printable) return {verdict::notNmea, {}, {}};
    std::string_view address = addressOf(line);
    if (address.empty()) return {verdict::notNmea, {}, {}};
    checksumState sum = checksumOf(line, scan);
    if (!checksumPasses(mode_, sum)) return {verdict::badChecksum, address, {}};
    if (!wanted(address)) return {verdict::filtered, address, {}};

    const talkerRule *rule = ruleFor(address);
    if (rule == nullptr || (rule->to[0] == address[0] && rule->to[1] == address[1])) {
        return {verdict::passed, address, line};
    }
    std::memcpy(mapped.data(), line.data(), line.size());
    mapped[1] = rule->to[0];
    mapped[2] = rule->to[1];
    // A right checksum is made right again for the new talker: the old letters XORed out, the
    // new ones in. A wrong one, passed under --checksum ignore, is left as it came.
    if (sum == checksumState::right) {
        auto newSum = static_cast<std::uint8_t>(scan.sum ^ address[0] ^ address[1] ^ rule->to[0] ^
                                                rule->to[1]);
        nmea::writeChecksum(mapped.data() + scan.star + 1, newSum);
    }
    return {verdict::passed, address, std::string_view(mapped.data(), line.size())};
}

}  // namespace bridge

#include "bridge/sentenceCheck.h"

#include <algorithm>
#include <cstring>

#include "common/nmeaChecksum.h"

namespace bridge {

namespace {

bool upperOrDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool printableByte(unsigned char u) {
    return u >= 0x20 && u <= 0x7e;
}

// Whether every byte is printable ASCII: a control byte or one above 0x7E is line noise or
// binary data. No early exit, so the compiler can take many bytes at a time.
bool printable(std::string_view line) {
    unsigned bad = 0;
    for (char c : line) bad |= !printableByte(static_cast<unsigned char>(c));
    return bad == 0;
}

// The address field after '$' or '!': "GPGGA" in "$GPGGA,...", at least a talker and a type.
std::string_view addressOf(std::string_view line) {
    std::size_t end = 1;
    while (end < line.size() && line[end] != ',' && line[end] != '*') ++end;
    std::string_view address = line.substr(1, end - 1);
    if (address.size() < 3 || !std::all_of(address.begin(), address.end(), upperOrDigit)) return {};
    return address;
}

using nmea::checksumState;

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

// The sentences the server decodes, and how many fields each has, its address counted: the
// decoder reads them by position, so a sentence with fields missing (cut short, or run into
// another) would put its values where others belong. VTG gained its mode field in NMEA 2.3;
// receivers send either form.
struct fieldShape {
    std::string_view type;
    int least, most;
};
constexpr fieldShape decodedShapes[] = {
    // $GPZDA,201530.00,04,07,2002,00,00*60
    {"ZDA", 7, 7},
    // $GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47 (the vehicle's too)
    {"GGA", 15, 15},
    // $GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48 and $GPVTG,,T,,M,,N,,K,N*2C
    {"VTG", 9, 10},
    // $GPHDT,274.07,T*03
    {"HDT", 3, 3},
};

// Whether a sentence of a type the server decodes has that type's number of fields. Those of
// other types, and proprietary ones, are not the server's to read.
bool shapedAsDecoded(std::string_view line, std::string_view address) {
    if (address.size() != 5 || address[0] == 'P') return true;
    std::string_view type = address.substr(2);
    std::string_view fields = line.substr(0, line.find('*'));
    auto count = static_cast<int>(std::count(fields.begin(), fields.end(), ',')) + 1;
    for (const fieldShape &shape : decodedShapes) {
        if (type == shape.type) return count >= shape.least && count <= shape.most;
    }
    return true;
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
        case verdict::noChecksum:
            return "no checksum";
        case verdict::cut:
            return "cut";
        case verdict::notNmea:
            return "not NMEA";
        case verdict::filtered:
            return "filtered";
        case verdict::malformed:
            return "malformed";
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
                                             std::array<char, longestSentence> &mapped,
                                             lineEnding ending) const {
    // Bytes lost across a line end leave "$<cut A>$<whole B>*<B's sum>": judged from the first
    // '$', the XOR may still match B's sum (about once in 180), and A's fields would be read.
    std::size_t start = line.empty() ? 0 : line.find_last_of("$!");
    if (start == std::string_view::npos || start == 0) return judge(line, mapped, ending);
    result r = judge(line.substr(start), mapped, ending);
    // A line that is noise to its end is one line of noise.
    if (r.what == verdict::notNmea) return r;
    r.before = line.substr(0, start);
    return r;
}

sentenceCheck::result sentenceCheck::judge(std::string_view line,
                                           std::array<char, longestSentence> &mapped,
                                           lineEnding ending) const {
    if (line.empty() || (line[0] != '$' && line[0] != '!') || !printable(line)) {
        return {verdict::notNmea, {}, {}, {}};
    }
    std::string_view address = addressOf(line);
    if (address.empty()) return {verdict::notNmea, {}, {}, {}};
    const nmea::checksumField sum = nmea::readChecksum(line);
    if (ending == lineEnding::byInput && sum.state != checksumState::right) {
        return {verdict::cut, address, {}, {}};
    }
    if (!checksumPasses(mode_, sum.state)) {
        return {sum.state == checksumState::absent ? verdict::noChecksum : verdict::badChecksum,
                address,
                {},
                {}};
    }
    if (!wanted(address)) return {verdict::filtered, address, {}, {}};
    if (!shapedAsDecoded(line, address)) return {verdict::malformed, address, {}, {}};

    const talkerRule *rule = ruleFor(address);
    if (rule == nullptr || (rule->to[0] == address[0] && rule->to[1] == address[1])) {
        return {verdict::passed, address, line, {}};
    }
    std::memcpy(mapped.data(), line.data(), line.size());
    mapped[1] = rule->to[0];
    mapped[2] = rule->to[1];
    // A right checksum is made right again for the new talker: the old letters XORed out, the
    // new ones in. A wrong one, passed under --checksum ignore, is left as it came.
    if (sum.state == checksumState::right) {
        auto newSum = static_cast<std::uint8_t>(sum.sum ^ address[0] ^ address[1] ^ rule->to[0] ^
                                                rule->to[1]);
        nmea::writeChecksum(mapped.data() + sum.star + 1, newSum);
    }
    return {verdict::passed, address, std::string_view(mapped.data(), line.size()), {}};
}

}  // namespace bridge

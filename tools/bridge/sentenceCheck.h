// What the bridge decides about each line: whether it is an NMEA sentence at all, whether its
// checksum holds, whether its type is wanted, and which talker it goes out under. Works on the
// caller's bytes and a buffer of the caller's; nothing is allocated per sentence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/sentenceFramer.h"

namespace bridge {

enum class checksumMode {
    require,  // drop sentences without a checksum, and those whose checksum is wrong
    verify,   // drop wrong ones, pass those without one
    ignore,   // pass all
};

enum class verdict {
    passed,
    badChecksum,  // wrong or malformed
    noChecksum,   // none, under require
    notNmea,      // no leading '$' or '!', no address, or a control byte inside
    cut,          // ended by the end of its input, without a checksum to show it is whole
    filtered,     // a type not asked for with --only
    malformed,    // a type the server decodes, without the number of fields it has
};

const char *verdictName(verdict v);

// "GN=GP": sentences from talker GN go out as GP. "*" as the first talker maps every talker
// but the proprietary sentences' 'P', which carry a maker's name where a talker would be.
struct talkerRule {
    char from[2];
    char to[2];
    bool anyTalker;
};

class sentenceCheck {
  public:
    static constexpr std::size_t maxRules = 32;
    static constexpr std::size_t maxTypes = 32;

    explicit sentenceCheck(checksumMode mode = checksumMode::require) : mode_(mode) {}

    void setChecksumMode(checksumMode mode) { mode_ = mode; }
    // "GN=GP" or "*=GP"; false with a reason for anything else.
    bool addTalkerRule(std::string_view text, std::string &why);
    // "GGA,ZDA,VTG,HDT": only these types pass; false with a reason for a malformed list.
    bool onlyTypes(std::string_view list, std::string &why);

    struct result {
        verdict what;
        std::string_view address;  // "GNGGA" as received; empty when not NMEA
        std::string_view out;      // what to send, when passed: the line, or `mapped` rewritten
        // Two sentences run together: the bytes before the last '$' or '!', a sentence cut
        // short (or the rest of one), dropped; `what` judges only what follows. Empty if none.
        std::string_view before;
    };
    // Judges one line (without its line end). A mapped sentence is written to `mapped`. A line
    // that only the end of its input ended passes only with a right checksum, whatever the
    // mode: without one, nothing tells a whole sentence from the first part of one. A '$' or
    // '!' starts a sentence wherever it stands: a line holding a second one is a sentence cut
    // short that ran into the next, and only the last, judged on its own, may pass.
    result inspect(std::string_view line, std::array<char, longestSentence> &mapped,
                   lineEnding ending = lineEnding::marked) const;

  private:
    result judge(std::string_view line, std::array<char, longestSentence> &mapped,
                 lineEnding ending) const;
    bool wanted(std::string_view address) const;
    const talkerRule *ruleFor(std::string_view address) const;

    checksumMode mode_;
    std::array<talkerRule, maxRules> rules_{};
    std::size_t ruleCount_ = 0;
    std::array<std::array<char, 8>, maxTypes> types_{};
    std::array<std::uint8_t, maxTypes> typeLengths_{};
    std::size_t typeCount_ = 0;
};

}  // namespace bridge

// The NMEA 0183 checksum, and the one rule for finding and judging it: what the simulated
// instruments put on the sentences they build, what navreplay keeps right when it restamps a
// sentence, and what the bridge checks on those the real instruments send.
//
// The rule: a sentence's checksum field begins at its first '*' ('*' is reserved as that
// delimiter and never appears in a data field), and is exactly two hexadecimal digits, in
// either letter case, that end the sentence. It holds when those digits equal the XOR of every
// byte between the leading '$' or '!' and that '*'. A sentence without '*' has no checksum; one
// whose first '*' is followed by anything but two hex digits and its end has a wrong one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nmea {

enum class checksumState { absent, right, wrong };

struct checksumField {
    checksumState state;
    std::size_t star;  // where the field's '*' is; npos when absent
    std::uint8_t sum;  // the XOR of the bytes before the '*' (or the end), after '$' or '!'
    int given;         // the two digits' value; -1 when there are not two digits at the end
};

// Finds and judges the checksum of a sentence given without its line end.
checksumField readChecksum(std::string_view sentence);

// XOR of the characters between '$' (or '!') and the first '*' (or the end, when there is none).
std::uint8_t checksum(std::string_view sentence);
// Whether the sentence ends in a checksum that holds, by the rule above.
bool checksumValid(std::string_view sentence);
// The value of a hexadecimal digit in either letter case, or -1.
int hexDigit(char c);
// The two upper-case hexadecimal digits of `sum`, as sentences carry them after '*'.
void writeChecksum(char *twoDigits, std::uint8_t sum);

}  // namespace nmea

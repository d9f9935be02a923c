// The NMEA 0183 checksum: what the simulated instruments put on the sentences they build, and
// what the bridge checks on those the real instruments send.
#pragma once

#include <cstdint>
#include <string_view>

namespace nmea {

// XOR of the characters between '$' (or '!') and '*' (or the end, when there is no '*').
std::uint8_t checksum(std::string_view sentence);
// Whether the sentence ends in "*HH" and HH is its checksum, in either letter case.
bool checksumValid(std::string_view sentence);
// The value of a hexadecimal digit in either letter case, or -1.
int hexDigit(char c);
// The two upper-case hexadecimal digits of `sum`, as sentences carry them after '*'.
void writeChecksum(char *twoDigits, std::uint8_t sum);

}  // namespace nmea

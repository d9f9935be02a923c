/*
 * Finds and checks the NMEA checksum field in one pass. readChecksum locates the first '*', XORs
 * the bytes between the optional leading '$' or '!' and that star, and judges the two digits that
 * must end the text. checksum and checksumValid are views of that one result, and writeChecksum
 * produces the digits a sentence builder appends.
 */
#include "common/nmeaChecksum.h"

#include <cstring>

namespace nmea {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// memchr finds the '*' many bytes at a time, and the XOR then runs without an early exit, so
// the compiler can take many bytes at a time there too.
checksumField readChecksum(std::string_view sentence) {
    const char *found =
        static_cast<const char *>(std::memchr(sentence.data(), '*', sentence.size()));
    std::size_t end =
        found == nullptr ? sentence.size() : static_cast<std::size_t>(found - sentence.data());
    std::size_t start = sentence.starts_with('$') || sentence.starts_with('!') ? 1 : 0;
    std::uint8_t sum = 0;
    for (std::size_t i = start; i < end; ++i) sum ^= static_cast<std::uint8_t>(sentence[i]);
    if (found == nullptr) return {checksumState::absent, std::string_view::npos, sum, -1};
    // The '*' must be followed by exactly two characters and then the end, so "*4" and "*4A\r"
    // count as wrong, not absent.
    if (end + 3 != sentence.size()) return {checksumState::wrong, end, sum, -1};
    int high = hexDigit(sentence[end + 1]);
    int low = hexDigit(sentence[end + 2]);
    if (high < 0 || low < 0) return {checksumState::wrong, end, sum, -1};
    int given = high * 16 + low;
    return {given == sum ? checksumState::right : checksumState::wrong, end, sum, given};
}

std::uint8_t checksum(std::string_view sentence) {
    return readChecksum(sentence).sum;
}

bool checksumValid(std::string_view sentence) {
    return readChecksum(sentence).state == checksumState::right;
}

void writeChecksum(char *twoDigits, std::uint8_t sum) {
    static constexpr char digits[] = "0123456789ABCDEF";
    twoDigits[0] = digits[sum >> 4];
    twoDigits[1] = digits[sum & 0x0f];
}

}  // namespace nmea

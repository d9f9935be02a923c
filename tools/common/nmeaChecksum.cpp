#include "common/nmeaChecksum.h"

namespace nmea {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::uint8_t checksum(std::string_view sentence) {
    std::uint8_t sum = 0;
    std::size_t start = sentence.starts_with('$') || sentence.starts_with('!') ? 1 : 0;
    for (std::size_t i = start; i < sentence.size() && sentence[i] != '*'; ++i) {
        sum ^= static_cast<std::uint8_t>(sentence[i]);
    }
    return sum;
}

bool checksumValid(std::string_view sentence) {
    std::size_t star = sentence.rfind('*');
    if (star == std::string_view::npos || star + 3 != sentence.size()) return false;
    int high = hexDigit(sentence[star + 1]);
    int low = hexDigit(sentence[star + 2]);
    return high >= 0 && low >= 0 && checksum(sentence) == high * 16 + low;
}

void writeChecksum(char *twoDigits, std::uint8_t sum) {
    static constexpr char digits[] = "0123456789ABCDEF";
    twoDigits[0] = digits[sum >> 4];
    twoDigits[1] = digits[sum & 0x0f];
}

}  // namespace nmea

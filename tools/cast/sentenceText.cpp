/*
 * Builds NMEA sentence text piece by piece into one caller-owned string: fixed-point numbers,
 * hemisphere-tagged degrees and minutes, and UTC time of day. A caller appends the fields after
 * the '$' or '!' and then calls finishSentence with the offset where that sentence began, so
 * several sentences can share one buffer.
 */
#include "cast/sentenceText.h"

#include <cmath>
#include <cstdio>

#include "common/nmeaChecksum.h"

namespace navcast {

void finishSentence(std::string &out, std::size_t start) {
    std::uint8_t sum = nmea::checksum(std::string_view(out).substr(start));
    char digits[2];
    nmea::writeChecksum(digits, sum);
    out += '*';
    out.append(digits, 2);
    out += "\r\n";
}

void appendFixed(std::string &out, double value, int decimals) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    // snprintf returns the length it would have written, which can exceed the buffer for huge
    // values; the append is clamped to what the buffer holds, and a negative return appends
    // nothing.
    if (n > 0) out.append(text, static_cast<std::size_t>(std::min<int>(n, sizeof text - 1)));
}

namespace {

// Whole degrees and minutes in millionths, rounded once so that 59.9999996 minutes becomes the
// next degree rather than "60.000000".
void appendDegreesMinutes(std::string &out, double degrees, int degreeDigits, char positive,
                          char negative) {
    // Example: 12.5 degrees gives 750000000 millionths of a minute, so whole is 12 and minutes
    // 30000000, printed as "1230.000000,N".
    long long micro = std::llround(std::fabs(degrees) * 60e6);
    long long whole = micro / 60000000;
    long long minutes = micro % 60000000;
    char text[48];
    std::snprintf(text, sizeof text, "%0*lld%02lld.%06lld,%c", degreeDigits, whole,
                  minutes / 1000000, minutes % 1000000, degrees < 0 ? negative : positive);
    out += text;
}

}  // namespace

void appendLatitude(std::string &out, double degrees) {
    appendDegreesMinutes(out, degrees, 2, 'N', 'S');
}

void appendLongitude(std::string &out, double degrees) {
    appendDegreesMinutes(out, degrees, 3, 'E', 'W');
}

utcDate dateOf(std::int64_t t) {
    // Floor division, so a time before the epoch falls in the previous day and secs stays within 0
    // to 86399: t = -1 gives days -1 and secs 86399, that is 23:59:59.
    std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    std::int64_t secs = t - days * 86400;
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year,
            month,
            day,
            static_cast<int>(secs / 3600),
            static_cast<int>(secs / 60 % 60),
            static_cast<int>(secs % 60)};
}

void appendTimeOfDay(std::string &out, std::int64_t epochSeconds) {
    utcDate d = dateOf(epochSeconds);
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%02d.00", d.hour, d.minute, d.second);
    out += text;
}

}  // namespace navcast

/*
 * Converts between UTC times held as integer microseconds or seconds since the epoch and ISO 8601
 * text. Formatting breaks whole seconds down with gmtime_r and prints the fraction separately,
 * while secondOf floors so that times before the epoch keep a non-negative fraction. Parsing goes
 * through dayStart, which builds the day with timegm and then formats it back to reject impossible
 * dates.
 */
#include "common/utcText.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace utc {

namespace {

std::tm brokenDown(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int &out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::int64_t secondOf(std::int64_t us) {
    // Floor, not truncation: -1 us gives second -1, so isoMicros prints
    // 1969-12-31T23:59:59.999999Z.
    return us >= 0 ? us / microsPerSecond : (us - microsPerSecond + 1) / microsPerSecond;
}

std::string dayName(std::int64_t us) {
    std::tm tm = brokenDown(secondOf(us));
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return text;
}

std::optional<std::int64_t> dayStart(std::string_view day) {
    int y, m, d;
    if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !digits(day, 0, 4, y) ||
        !digits(day, 5, 2, m) || !digits(day, 8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    // timegm rolls an overlong day into the next month instead of failing, so 2023-02-31 becomes 3
    // March; formatting the result back exposes the mismatch.
    std::int64_t start = static_cast<std::int64_t>(timegm(&tm)) * microsPerSecond;
    if (dayName(start) != day) return std::nullopt;  // 31 February and the like
    return start;
}

std::string isoMicros(std::int64_t us) {
    std::int64_t seconds = secondOf(us);
    std::tm tm = brokenDown(seconds);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(us - seconds * microsPerSecond));
    return text;
}

std::string isoMillis(double seconds) {
    double whole = std::floor(seconds);
    int millis = static_cast<int>(std::lround((seconds - whole) * 1000));
    // Rounding to milliseconds can reach 1000, as for 12.9996 s; that carries into the next second
    // instead of printing ".1000".
    if (millis == 1000) {
        whole += 1;
        millis = 0;
    }
    std::tm tm = brokenDown(static_cast<std::int64_t>(whole));
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

std::string isoSeconds(std::int64_t seconds) {
    std::tm tm = brokenDown(seconds);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::optional<std::int64_t> parseIso(std::string_view text) {
    if (text.size() < 19 || text[10] != 'T') return std::nullopt;
    auto day = dayStart(text.substr(0, 10));
    int h, m, s;
    if (!day || text[13] != ':' || text[16] != ':' || !digits(text, 11, 2, h) ||
        !digits(text, 14, 2, m) || !digits(text, 17, 2, s) || h > 23 || m > 59 || s > 60) {
        return std::nullopt;
    }
    std::int64_t us = *day + ((h * 60 + m) * 60 + s) * microsPerSecond;
    std::size_t i = 19;
    if (i < text.size() && text[i] == '.') {
        // Each digit adds at its decimal place down to microseconds. Once scale reaches zero,
        // further digits are accepted but ignored, so ".1234567" gives 123456 us; a bare '.' with
        // no digits is also accepted.
        std::int64_t scale = microsPerSecond / 10;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            us += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    // The 'Z' is optional, and no other zone or trailing text is allowed.
    if (i < text.size() && text[i] == 'Z') ++i;
    if (i != text.size()) return std::nullopt;
    return us;
}

}  // namespace utc

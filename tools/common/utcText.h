// UTC times as text, one way for every tool: ISO-8601 with a Z, day names "YYYY-MM-DD", and
// reading them back. Nothing here looks at the host's time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utc {

inline constexpr std::int64_t microsPerSecond = 1000000;
inline constexpr std::int64_t microsPerDay = 86400 * microsPerSecond;

// Whole seconds of a time in microseconds, rounded down (towards the past before 1970 too).
std::int64_t secondOf(std::int64_t us);

// "2026-12-12" of a time in microseconds since the epoch.
std::string dayName(std::int64_t us);
// The first microsecond of a day "YYYY-MM-DD"; nothing for anything else (31 February too).
std::optional<std::int64_t> dayStart(std::string_view day);

// "2026-12-12T23:59:59.900000Z" for a time in microseconds.
std::string isoMicros(std::int64_t us);
// "2026-12-12T10:00:00.000Z" for a time in seconds, milliseconds shown.
std::string isoMillis(double seconds);
// "2026-12-12T10:00:00Z" for whole seconds.
std::string isoSeconds(std::int64_t seconds);

// "2026-12-12T10:00:00Z", with or without the Z, with or without a fraction of any length, in
// microseconds; nothing for anything else (an offset other than Z included).
std::optional<std::int64_t> parseIso(std::string_view text);

}  // namespace utc

// The record on disk: one SQLite file per UTC day of receive time, "YYYY-MM-DD.sqlite", in one
// folder, with a manifest that gets a line for each day once it is closed. The schema is
// versioned by PRAGMA user_version; docs/record.md describes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/sqliteFile.h"
#include "protocol/navProtocol.h"

namespace navlog {

inline constexpr int schemaVersion = 1;
inline constexpr std::string_view manifestName = "manifest.txt";
inline constexpr std::int64_t microsPerSecond = 1000000;
inline constexpr std::int64_t microsPerDay = 86400 * microsPerSecond;

// Each channel is stored as the kind of value its field holds (navproto::fieldTypes). Channels
// the server marks NO_ITEM are reals that stay NULL until a server supplies them.

// One stored value: NULL for NO_ITEM and for what SQLite cannot hold (nan).
struct cell {
    enum class kind { null, integer, real, text } what = kind::null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
};

// One answered poll.
struct navRow {
    std::int64_t receivedUs = 0;  // host receive time, UTC microseconds since the epoch
    std::array<cell, navproto::channelCount> cells;
    std::optional<double> shipAge;  // as the tools compute them from the record
    std::optional<double> vehicleAge;
};

// Types a parsed record's fields as their columns want them.
navRow rowFromRecord(std::int64_t receivedUs, const navproto::statusRecord &record);

// "YYYY-MM-DD" of a UTC time in microseconds, and back to the day's first microsecond.
std::string dayOf(std::int64_t us);
std::optional<std::int64_t> dayStart(std::string_view day);
std::string dayFilePath(const std::string &dir, std::string_view day);
// "2026-12-12T23:59:59.900000Z".
std::string isoMicros(std::int64_t us);

// The days that have a file in dir, oldest first.
std::vector<std::string> listDays(const std::string &dir);

enum class syncMode { full, normal };

// A range of receive times, [fromUs, toUs); either end open when not given.
struct timeRange {
    std::optional<std::int64_t> fromUs;
    std::optional<std::int64_t> toUs;
};
// The days whose files can hold rows of the range, oldest first.
std::vector<std::string> daysInRange(const std::string &dir, const timeRange &range);

// Opens a day file for writing, creating it with the schema when it is new; refuses a file of
// another schema version.
bool openDayForWriting(const std::string &path, syncMode sync, sqliteDb &db, std::string &why);
// Opens a day file to read; refuses a file of another schema version. A file that is still
// being made (no schema yet) has nothing to read: false with `why` left empty.
bool openDayForReading(const std::string &path, sqliteDb &db, std::string &why);

// The insert, with every channel and both ages as parameters 1 to 29.
std::string insertRowSql();
void bindRow(sqlite3_stmt *stmt, const navRow &row);

// The quoted column list of the stored channels and ages, in record order after received_us.
std::string columnList();

// Ends a day's file: checkpoint(TRUNCATE) so the file holds everything, quick_check, then a
// manifest line "DAY rows=N missed=M sha256=HEX quick_check=ok". The file must not be open for
// writing elsewhere.
bool closeOutDay(const std::string &dir, std::string_view day, std::string &why);
// Whether the manifest already has a line for the day.
bool manifestHas(const std::string &dir, std::string_view day);

}  // namespace navlog

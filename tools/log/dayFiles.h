// The record on disk: one SQLite file per UTC day of receive time, "YYYY-MM-DD.sqlite", in one
// folder, with a manifest that gets a line for each file once its day is closed. The schema is
// versioned by PRAGMA user_version; docs/record.md describes it.
//
// A day file that cannot be written (damaged, not SQLite, of another schema version, a folder in
// its place) is set aside, renamed "NAME.unusable-REASON-N" and never touched again, and the day
// goes on in its next part, "YYYY-MM-DD.2.sqlite", then ".3", and so on. A file's stem is its name
// without ".sqlite": "2026-03-05", "2026-03-05.2".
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

// One file of the record: a live part of a day, or one set aside.
struct recordFile {
    std::string day;   // "YYYY-MM-DD"
    int part = 1;      // 1 for "DAY.sqlite", N for "DAY.N.sqlite"
    int setAside = 0;  // 0 for a live file, else the N of ".unusable-REASON-N"
    std::string name;  // the file's name in the folder
    std::string path;
    std::string stem() const;
};
// The file a name in the folder is, if it is one of the record's.
std::optional<recordFile> parseRecordName(std::string_view name);
// The stem of a day's part, and the day of a stem.
std::string stemOf(std::string_view day, int part);
std::string stemDay(std::string_view stem);
// The record's order of stems: by day, then by part.
bool stemLess(std::string_view a, std::string_view b);

// Every file of the record in dir, live and set aside, in the order their rows were written:
// by day, by part, a part's set-aside files before the live one.
std::vector<recordFile> recordFiles(const std::string &dir);
// The stems of the live files in dir, oldest first.
std::vector<std::string> listDays(const std::string &dir);
// The stem a day's rows go to now: its newest live part, or the part after one set aside.
std::string writingStem(const std::string &dir, std::string_view day);
// Renames a day file that cannot be used, with its -wal and -shm, to "NAME.unusable-REASON-N",
// the first N not taken; false (nothing moved) when the folder does not allow it.
bool setAside(const std::string &path, const std::string &reason, std::string &newPath,
              std::string &why);

enum class syncMode { full, normal };

// A range of receive times, [fromUs, toUs); either end open when not given.
struct timeRange {
    std::optional<std::int64_t> fromUs;
    std::optional<std::int64_t> toUs;
};
// The stems of the live files that can hold rows of the range, oldest first.
std::vector<std::string> daysInRange(const std::string &dir, const timeRange &range);
// Every file, set-aside ones included, that can hold rows of the range, in recordFiles' order.
// A reader takes from a set-aside file what it can still read and skips one it cannot open.
std::vector<recordFile> recordFilesInRange(const std::string &dir, const timeRange &range);

// Opens a day file for writing, creating it with the schema when it is new; refuses a file of
// another schema version. When the file itself is at fault (not SQLite, damaged, cut short, of
// another version, a folder), `unusable` names the reason in a word for the file's new name.
bool openDayForWriting(const std::string &path, syncMode sync, sqliteDb &db, std::string &why,
                       std::string *unusable = nullptr);
// The word for what is wrong with a file after a failed SQLite call on it, or empty when the
// fault is not the file's (a full disk, an I/O error, a lock).
std::string unusableReason(int sqliteCode);
// A file whose header counts more pages than it holds was cut short.
bool cutShort(const std::string &path);

// Makes the folder and its parents.
bool makeFolder(const std::string &dir, std::string &why);
// Whether a new file can be made in the folder: false, with the reason, when the folder (or its
// filesystem) does not allow writing at all; a full disk still allows an empty file.
bool folderWritable(const std::string &dir, std::string &why);

// One recorder per folder: an exclusive lock on "navlog.lock" in it, held for as long as the
// object lives.
class folderLock {
  public:
    folderLock() = default;
    ~folderLock();
    folderLock(const folderLock &) = delete;
    folderLock &operator=(const folderLock &) = delete;
    bool acquire(const std::string &dir, std::string &why);
    void release();

  private:
    int fd_ = -1;
};
// Opens a day file to read; refuses a file of another schema version. A file that is still
// being made (no schema yet) has nothing to read: false with `why` left empty.
// A set-aside file is opened read-only, so that reading it never changes it.
bool openDayForReading(const std::string &path, sqliteDb &db, std::string &why,
                       bool readOnly = false);

// The insert, with every channel and both ages as parameters 1 to 29.
std::string insertRowSql();
void bindRow(sqlite3_stmt *stmt, const navRow &row);

// The quoted column list of the stored channels and ages, in record order after received_us.
std::string columnList();

// Ends a day's file: checkpoint(TRUNCATE) so the file holds everything, quick_check, then a
// manifest line "STEM rows=N missed=M sha256=HEX quick_check=ok". The file must not be open for
// writing elsewhere.
enum class closeOut { done, tryLater, never };
closeOut closeOutDay(const std::string &dir, std::string_view stem, std::string &why);
// Whether the manifest already has a line for the stem.
bool manifestHas(const std::string &dir, std::string_view stem);

}  // namespace navlog

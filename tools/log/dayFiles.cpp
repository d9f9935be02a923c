/*
 * Keeps the record's folder of per-day SQLite files: it names, lists and orders day files and
 * their set-aside copies, opens them to write or read, turns parsed records into bound insert
 * rows, and closes a finished day into the manifest. A writer holds folderLock and picks a stem
 * with writingStem. It opens dayFilePath of that stem with openDayForWriting, then runs
 * insertRowSql with bindRow on rows from rowFromRecord. When openDayForWriting names a reason, the
 * file goes to setAside and the day moves to its next part. Readers choose files with daysInRange
 * or recordFilesInRange and open them with openDayForReading. closeOutDay runs once a day's file
 * is no longer written.
 */
#include "log/dayFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <tuple>

#include "common/utcText.h"
#include "log/sha256.h"

namespace navlog {

namespace {

constexpr std::string_view dayFileSuffix = ".sqlite";

// Wraps a channel name in double quotes so it can serve as a column name in the generated SQL even
// when it is not a plain identifier.
std::string quoted(std::string_view name) {
    std::string text(1, '"');
    text += name;
    text += '"';
    return text;
}

const char *sqlType(navproto::fieldType type) {
    switch (type) {
        case navproto::fieldType::integer:
            return "INTEGER";
        case navproto::fieldType::real:
            return "REAL";
        case navproto::fieldType::text:
            return "TEXT";
    }
    // Reached only for a value outside the enum's three cases.
    return "REAL";
}

// Builds the statements for a new file: one nav column per channel in knownChannels order, then
// the two ages. Every statement uses IF NOT EXISTS, so running it again on a file that already has
// the tables does not fail.
std::string schemaSql() {
    std::string sql = "CREATE TABLE IF NOT EXISTS nav(received_us INTEGER NOT NULL";
    for (std::size_t i = 0; i < navproto::channelCount; ++i) {
        sql += ", " + quoted(navproto::knownChannels()[i]) + " " + sqlType(navproto::fieldTypes[i]);
    }
    sql += ", " + quoted(navproto::shipAgeName) + " REAL, " + quoted(navproto::vehicleAgeName) +
           " REAL);\n"
           "CREATE INDEX IF NOT EXISTS nav_received ON nav(received_us);\n"
           "CREATE TABLE IF NOT EXISTS missed(polled_us INTEGER NOT NULL, reason TEXT NOT NULL);\n"
           "CREATE INDEX IF NOT EXISTS missed_polled ON missed(polled_us);\n"
           "CREATE TABLE IF NOT EXISTS outbox(destination TEXT PRIMARY KEY, day TEXT NOT NULL, "
           "sent_rowid INTEGER NOT NULL);\n";
    return sql;
}

bool checkVersion(sqliteDb &db, std::string &why) {
    auto version = db.queryInteger("PRAGMA user_version", why);
    if (!version) return false;
    // Version 0 means the schema was never committed; why is cleared so callers can tell this case
    // from a failed query, which leaves why set.
    if (*version == 0) {
        why.clear();
        return false;
    }
    if (*version != schemaVersion) {
        why = db.path() + ": schema version " + std::to_string(*version) + ", this navlog reads " +
              std::to_string(schemaVersion);
        return false;
    }
    return true;
}

// Checks only the shape "DDDD-DD-DD", not whether the date exists.
bool isDay(std::string_view text) {
    if (text.size() != 10) return false;
    for (std::size_t i = 0; i < 10; ++i) {
        bool dash = i == 4 || i == 7;
        if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

// A positive whole number without a leading zero, small enough for an int.
std::optional<int> smallNumber(std::string_view text) {
    // Six digits at most keeps the value at or below 999999, so it cannot overflow an int; "0" and
    // "" are refused, so a result is always at least 1.
    if (text.empty() || text.size() > 6 || text[0] == '0') return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

constexpr std::string_view setAsideMark = ".unusable-";

bool appendDurably(const std::string &path, const std::string &line, std::string &why) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = path + ": cannot open";
        return false;
    }
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // fsync runs even after a short write, and either failure makes the result false, so a partial
    // manifest line is reported as unwritten.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) why = path + ": cannot write";
    return ok;
}

}  // namespace

// Channels marked missing keep the cell's default NULL; text goes in as text whatever its column's
// type.
navRow rowFromRecord(std::int64_t receivedUs, const navproto::statusRecord &record) {
    navRow row;
    row.receivedUs = receivedUs;
    for (std::size_t i = 0; i < navproto::channelCount; ++i) {
        const navproto::fieldValue &field = record.fields[i];
        cell &c = row.cells[i];
        switch (field.kind) {
            case navproto::valueKind::missing:
                break;
            case navproto::valueKind::text:
                c.what = cell::kind::text;
                c.text = field.text;
                break;
            case navproto::valueKind::nonFinite:
            case navproto::valueKind::number: {
                double v = field.number;
                // The 9e18 bound keeps the cast below inside int64 (whose largest value is about
                // 9.22e18). So 42.0 in an integer column is stored as 42, 42.5 stays a real, an
                // infinity stays a real, and nan is left NULL.
                bool whole = std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e18;
                if (navproto::fieldTypes[i] == navproto::fieldType::integer && whole) {
                    c.what = cell::kind::integer;
                    c.integer = static_cast<std::int64_t>(v);
                } else if (!std::isnan(v)) {
                    // A real in an integer column is kept as it came rather than cut.
                    c.what = cell::kind::real;
                    c.real = v;
                }
                break;
            }
        }
    }
    navproto::dataAges ages = navproto::computeAges(record);
    row.shipAge = ages.ship;
    row.vehicleAge = ages.vehicle;
    return row;
}

std::string dayOf(std::int64_t us) {
    return utc::dayName(us);
}

std::optional<std::int64_t> dayStart(std::string_view day) {
    return utc::dayStart(day);
}

// Takes a stem as well as a day: "2026-03-05.2" gives dir/2026-03-05.2.sqlite.
std::string dayFilePath(const std::string &dir, std::string_view day) {
    return dir + "/" + std::string(day) + std::string(dayFileSuffix);
}

std::string isoMicros(std::int64_t us) {
    return utc::isoMicros(us);
}

std::string recordFile::stem() const {
    return stemOf(day, part);
}

std::optional<recordFile> parseRecordName(std::string_view name) {
    recordFile file;
    file.name = name;
    // For "2026-03-05.2.sqlite.unusable-damaged-3" this yields day 2026-03-05, part 2 and setAside
    // 3; "2026-03-05.sqlite" yields part 1 and setAside 0.
    if (name.size() < 10 || !isDay(name.substr(0, 10))) return std::nullopt;
    file.day = name.substr(0, 10);
    std::string_view rest = name.substr(10);
    // ".N" before ".sqlite" for the parts after the first.
    if (rest.size() > 1 && rest[0] == '.' && rest[1] >= '1' && rest[1] <= '9') {
        // A ".1" part is refused by the check below, so part 1 has only the bare day name. A ".0"
        // part never enters this branch and then fails the suffix test.
        std::size_t dot = rest.find('.', 1);
        if (dot == std::string_view::npos) return std::nullopt;
        auto part = smallNumber(rest.substr(1, dot - 1));
        if (!part || *part < 2) return std::nullopt;
        file.part = *part;
        rest = rest.substr(dot);
    }
    // Companion files such as "DAY.sqlite-wal" leave "-wal" here, which is not the set-aside mark,
    // so they are never listed as record files.
    if (!rest.starts_with(dayFileSuffix)) return std::nullopt;
    rest = rest.substr(dayFileSuffix.size());
    if (rest.empty()) return file;
    // "NAME.unusable-REASON-N": the reason in lower-case words joined by '-', then N.
    if (!rest.starts_with(setAsideMark)) return std::nullopt;
    rest = rest.substr(setAsideMark.size());
    // The last dash splits the reason from N, so "schema-2-1" gives the reason "schema-2" and N 1;
    // a dash at position 0 would mean an empty reason.
    std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    for (char c : rest.substr(0, dash)) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    }
    auto n = smallNumber(rest.substr(dash + 1));
    if (!n) return std::nullopt;
    file.setAside = *n;
    return file;
}

std::string stemOf(std::string_view day, int part) {
    std::string stem(day);
    if (part > 1) stem += "." + std::to_string(part);
    return stem;
}

std::string stemDay(std::string_view stem) {
    return std::string(stem.substr(0, std::min<std::size_t>(10, stem.size())));
}

namespace {

// "2026-03-05" gives 1 and "2026-03-05.2" gives 2, read from after the dot at index 10.
int stemPart(std::string_view stem) {
    if (stem.size() <= 11) return 1;
    return smallNumber(stem.substr(11)).value_or(1);
}

}  // namespace

// Parts compare as numbers: "2026-03-05.10" sorts after "2026-03-05.9", though plain string order
// would put it first.
bool stemLess(std::string_view a, std::string_view b) {
    return std::make_tuple(a.substr(0, std::min<std::size_t>(10, a.size())), stemPart(a)) <
           std::make_tuple(b.substr(0, std::min<std::size_t>(10, b.size())), stemPart(b));
}

std::vector<recordFile> recordFiles(const std::string &dir) {
    std::vector<recordFile> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return files;
    // A folder that cannot be opened yields an empty list; names that are not the record's are
    // skipped.
    while (dirent *entry = readdir(d)) {
        if (auto file = parseRecordName(entry->d_name)) {
            file->path = dir + "/" + file->name;
            files.push_back(std::move(*file));
        }
    }
    closedir(d);
    // A part's set-aside files hold rows from before its live file was made; a live file has
    // setAside 0, so it goes last by making it the largest.
    auto key = [](const recordFile &f) {
        // The day string sorts correctly as text because every day has the fixed "YYYY-MM-DD"
        // form.
        return std::make_tuple(std::string_view(f.day), f.part,
                               f.setAside == 0 ? std::numeric_limits<int>::max() : f.setAside);
    };
    std::sort(files.begin(), files.end(),
              [&](const recordFile &a, const recordFile &b) { return key(a) < key(b); });
    return files;
}

std::vector<std::string> listDays(const std::string &dir) {
    std::vector<std::string> stems;
    for (const auto &file : recordFiles(dir)) {
        if (file.setAside == 0) stems.push_back(file.stem());
    }
    return stems;
}

std::string writingStem(const std::string &dir, std::string_view day) {
    int part = 1;
    bool live = true;
    for (const auto &file : recordFiles(dir)) {
        // Relies on recordFiles' order, so the last file seen for the highest part decides
        // liveness. With live part 1 and part 2 set aside as "-1", the loop ends on part 2 with
        // live false and returns the stem "DAY.3"; with no files for the day it returns the bare
        // day.
        if (file.day != day || file.part < part) continue;
        if (file.part > part) live = file.setAside == 0;
        if (file.part == part) live = live && file.setAside == 0;
        part = file.part;
    }
    // A part with a file set aside is never written again, even when a live file of that name
    // appears beside it.
    return stemOf(day, live ? part : part + 1);
}

namespace {

// A day overlaps [from, to) unless it starts at or after to, or ends at or before from. A range
// from 2026-03-06T00:00Z leaves out 2026-03-05, since that day's start plus microsPerDay equals
// from.
bool inRange(std::string_view day, const timeRange &range) {
    std::int64_t start = *dayStart(day);
    if (range.toUs && start >= *range.toUs) return false;
    if (range.fromUs && start + microsPerDay <= *range.fromUs) return false;
    return true;
}

}  // namespace

std::vector<std::string> daysInRange(const std::string &dir, const timeRange &range) {
    std::vector<std::string> stems;
    for (auto &stem : listDays(dir)) {
        if (inRange(stemDay(stem), range)) stems.push_back(std::move(stem));
    }
    return stems;
}

std::vector<recordFile> recordFilesInRange(const std::string &dir, const timeRange &range) {
    std::vector<recordFile> files;
    for (auto &file : recordFiles(dir)) {
        if (inRange(file.day, range)) files.push_back(std::move(file));
    }
    return files;
}

bool setAside(const std::string &path, const std::string &reason, std::string &newPath,
              std::string &why) {
    // Tries N from 1 upward and takes the first N whose name is free for both the file and its
    // -wal.
    for (int n = 1; n < 100000; ++n) {
        std::string candidate = path + std::string(setAsideMark) + reason + "-" + std::to_string(n);
        struct stat st {};
        if (lstat(candidate.c_str(), &st) == 0 || lstat((candidate + "-wal").c_str(), &st) == 0)
            continue;
        // The log and index first: a file set aside with its log still beside the new name's
        // place would be read without it.
        for (const char *side : {"-wal", "-shm"}) {
            // A companion that does not exist is skipped; one that exists but cannot be moved
            // stops the call before the main file is renamed.
            std::string from = path + side;
            if (lstat(from.c_str(), &st) == 0 &&
                std::rename(from.c_str(), (candidate + side).c_str()) != 0) {
                why = from + ": cannot rename: " + std::strerror(errno);
                return false;
            }
        }
        if (std::rename(path.c_str(), candidate.c_str()) != 0) {
            why = path + ": cannot rename: " + std::strerror(errno);
            return false;
        }
        newPath = candidate;
        return true;
    }
    why = path + ": too many files set aside";
    return false;
}

std::string unusableReason(int sqliteCode) {
    // The mask keeps SQLite's primary result code, so extended codes such as a corruption subtype
    // map to the same word; any other code gives "" (the file is not at fault).
    switch (sqliteCode & 0xff) {
        case SQLITE_NOTADB:
            return "not-sqlite";
        case SQLITE_CORRUPT:
            return "damaged";
        case SQLITE_READONLY:
            return "read-only";
        default:
            return "";
    }
}

bool cutShort(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char header[100];
    struct stat st {};
    bool whole = ::read(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header) &&
                 fstat(fd, &st) == 0;
    ::close(fd);
    // A file under 100 bytes or without the SQLite header string is not judged cut short here.
    if (!whole || std::memcmp(header, "SQLite format 3", 16) != 0) return false;
    auto be32 = [&](int at) {
        return static_cast<std::uint32_t>(header[at]) << 24 |
               static_cast<std::uint32_t>(header[at + 1]) << 16 |
               static_cast<std::uint32_t>(header[at + 2]) << 8 | header[at + 3];
    };
    // The page size is big-endian at offset 16, with 1 standing for 65536; the page count is at
    // offset 28, and offsets 24 and 92 hold the change counter and the number it was valid for.
    std::uint32_t pageSize = static_cast<std::uint32_t>(header[16]) << 8 | header[17];
    if (pageSize == 1) pageSize = 65536;
    // The page count in the header is good only when written by the same change as the counter.
    if (be32(92) != be32(24)) return false;
    return static_cast<std::uint64_t>(be32(28)) * pageSize > static_cast<std::uint64_t>(st.st_size);
}

bool makeFolder(const std::string &dir, std::string &why) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    struct stat st {};
    // Success is judged by stat afterwards, so a folder that already exists, or one made meanwhile
    // by another process, counts even when create_directories reported an error.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = dir + ": cannot make the folder" + (error ? ": " + error.message() : "");
        return false;
    }
    return true;
}

bool folderWritable(const std::string &dir, std::string &why) {
    // The process id in the probe's name keeps two processes probing the same folder from removing
    // each other's file.
    std::string probe = dir + "/.navlog-probe-" + std::to_string(::getpid());
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Creating an empty file needs no free blocks, so these errors still show the folder
        // accepts new files.
        if (errno == ENOSPC || errno == EDQUOT)
            return true;  // full: the disk's trouble, not the folder's
        why = dir + ": cannot write in the folder: " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

folderLock::~folderLock() {
    release();
}

void folderLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool folderLock::acquire(const std::string &dir, std::string &why) {
    release();
    std::string path = dir + "/navlog.lock";
    // Held open for reading only: the lock is the flock, and no descriptor open for writing is
    // left to keep the folder's filesystem from being made read-only.
    int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // This create-then-close step only makes sure the file exists before the read-only open below.
    if (made >= 0) ::close(made);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    // Non-blocking: a second recorder fails at once instead of waiting. The holder's pid is then
    // read from the file to name it in the message.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[32] = {};
        ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        std::string pid = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        why = dir + ": another navlog" + (pid.empty() ? "" : " (process " + pid + ")") +
              " records in this folder";
        ::close(fd);
        return false;
    }
    // Who holds it, for the message of a second one.
    int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    // The lock belongs to fd's open file description, so closing this separate descriptor does not
    // release it.
    if (out >= 0) {
        std::string pid = std::to_string(::getpid()) + "\n";
        [[maybe_unused]] ssize_t written = ::write(out, pid.data(), pid.size());
        ::close(out);
    }
    // fd_ keeps the lock until release or destruction; acquire calls release first, so calling it
    // again drops any earlier lock before taking the new one.
    fd_ = fd;
    return true;
}

bool openDayForWriting(const std::string &path, syncMode sync, sqliteDb &db, std::string &why,
                       std::string *unusable) {
    // Every failure closes db; unusable is set even to "", which marks a fault that is not the
    // file's.
    auto fault = [&](std::string reason) {
        if (unusable != nullptr) *unusable = std::move(reason);
        db.close();
        return false;
    };
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        why = path + ": not a file";
        return fault(S_ISDIR(st.st_mode) ? "folder" : "not-a-file");
    }
    // Checked before SQLite opens the file, so a truncated file is named as such rather than by a
    // later SQLite error.
    if (cutShort(path)) {
        why = path + ": cut short: it holds fewer pages than its header counts";
        return fault("truncated");
    }
    if (!db.open(path, true, why)) return fault(unusableReason(db.errorCode()));
    // The writer leaves the checkpoint at the end of a day to the close-out, off the poll loop.
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The version first, by reading alone: a file of another version is set aside as it came.
    auto version = db.queryInteger("PRAGMA user_version", why);
    if (!version) {
        why = path + ": " + why;
        return fault(unusableReason(db.errorCode()));
    }
    // Version 0 is a new or never-finished file and is set up below; any other foreign version
    // returns before the journal mode or schema is touched.
    if (*version != 0 && *version != schemaVersion) {
        why = path + ": schema version " + std::to_string(*version) + ", this navlog writes " +
              std::to_string(schemaVersion);
        return fault("schema-" + std::to_string(*version));
    }
    // WAL: a commit is one append and one fsync, readers never block the writer, and a kill
    // at any moment leaves the last commit intact.
    auto mode = db.queryText("PRAGMA journal_mode=WAL", why);
    if (!mode || *mode != "wal") {
        if (mode)
            why = path + ": journal mode stays " + *mode;
        else
            why = path + ": " + why;
        // A mode that answers but is not "wal" passes "", as the file itself is not judged
        // unusable.
        return fault(mode ? "" : unusableReason(db.errorCode()));
    }
    std::string setup =
        sync == syncMode::full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;";
    // The schema and the version go in one transaction, so a file either gets both or keeps
    // version 0 and is set up again on the next open.
    if (*version == 0) {
        setup += "BEGIN;" + schemaSql() + "PRAGMA user_version=" + std::to_string(schemaVersion) +
                 ";COMMIT;";
    }
    if (!db.exec(setup, why)) {
        why = path + ": " + why;
        // The code is taken before ROLLBACK, which would replace the error the reason is judged
        // from.
        int code = db.errorCode();
        std::string ignored;
        db.exec("ROLLBACK", ignored);
        return fault(unusableReason(code));
    }
    return true;
}

bool openDayForReading(const std::string &path, sqliteDb &db, std::string &why, bool readOnly) {
    // Read-write, not read-only: a reader of a WAL file must be able to make its shared-memory
    // index when no writer has it open.
    if (!db.open(path, false, why, readOnly)) return false;
    // checkVersion leaves why empty for a version-0 file; closeOutDay relies on that to tell a
    // file that was never written.
    if (!checkVersion(db, why)) {
        db.close();
        return false;
    }
    return true;
}

std::string columnList() {
    std::string list;
    for (auto name : navproto::knownChannels()) list += ", " + quoted(name);
    list += ", " + quoted(navproto::shipAgeName) + ", " + quoted(navproto::vehicleAgeName);
    return list;
}

std::string insertRowSql() {
    // received_us is parameter 1, then channelCount channels and the two ages; bindRow must bind
    // in this same order.
    std::string sql = "INSERT INTO nav(received_us" + columnList() + ") VALUES (?";
    for (std::size_t i = 0; i < navproto::channelCount + 2; ++i) sql += ", ?";
    return sql + ")";
}

void bindRow(sqlite3_stmt *stmt, const navRow &row) {
    sqlite3_bind_int64(stmt, 1, row.receivedUs);
    int index = 2;
    for (const cell &c : row.cells) {
        switch (c.what) {
            case cell::kind::null:
                sqlite3_bind_null(stmt, index);
                break;
            case cell::kind::integer:
                sqlite3_bind_int64(stmt, index, c.integer);
                break;
            case cell::kind::real:
                sqlite3_bind_double(stmt, index, c.real);
                break;
            case cell::kind::text:
                // SQLITE_STATIC makes SQLite use the row's text without copying it, so the row
                // must stay alive and unchanged until the statement has run.
                sqlite3_bind_text(stmt, index, c.text.data(), static_cast<int>(c.text.size()),
                                  SQLITE_STATIC);
                break;
        }
        ++index;
    }
    // The ages follow the channel cells, matching columnList's order; an absent age is bound as
    // NULL.
    for (const auto &age : {row.shipAge, row.vehicleAge}) {
        if (age) {
            sqlite3_bind_double(stmt, index, *age);
        } else {
            sqlite3_bind_null(stmt, index);
        }
        ++index;
    }
}

bool manifestHas(const std::string &dir, std::string_view stem) {
    std::ifstream in(dir + "/" + std::string(manifestName));
    std::string line;
    while (std::getline(in, line)) {
        // Requiring a space after the stem keeps "2026-03-05" from matching the line of
        // "2026-03-05.2", whose next character is a dot.
        if (line.starts_with(stem) && line.size() > stem.size() && line[stem.size()] == ' ')
            return true;
    }
    return false;
}

closeOut closeOutDay(const std::string &dir, std::string_view stem, std::string &why) {
    std::string path = dayFilePath(dir, stem);
    sqliteDb db;
    if (!openDayForReading(path, db, why)) {
        // An empty why comes only from a version-0 file, which this step will never finish.
        if (why.empty()) {
            why = path + ": made but never written, left as it is";
            return closeOut::never;
        }
        // A failure SQLite blames on the file gives never; a lock, I/O error or full disk gives
        // tryLater.
        return unusableReason(db.errorCode()).empty() ? closeOut::tryLater : closeOut::never;
    }
    // A reader in the middle of the log keeps it from being emptied: the close-out waits for it
    // rather than leave the file needing its log.
    auto busy = db.queryInteger("PRAGMA wal_checkpoint(TRUNCATE)", why);
    if (!busy || *busy != 0) {
        why = path + ": checkpoint: " + (busy ? std::string("a reader holds the file") : why);
        return closeOut::tryLater;
    }
    auto check = db.queryText("PRAGMA quick_check", why);
    auto rows = db.queryInteger("SELECT count(*) FROM nav", why);
    auto missed = db.queryInteger("SELECT count(*) FROM missed", why);
    if (!check || !rows || !missed) {
        why = path + ": " + why;
        return closeOut::tryLater;
    }
    // Back to a rollback journal for good: the closed file is then one file, and a copy of it
    // alone is complete.
    auto mode = db.queryText("PRAGMA journal_mode=DELETE", why);
    if (!mode || *mode != "delete") {
        why = path + ": " + (mode ? "journal mode stays " + *mode : why);
        return closeOut::tryLater;
    }
    // Closed before hashing, so the digest is of the finished single file.
    db.close();
    std::string digest = sha256File(path);
    if (digest.empty()) {
        why = path + ": cannot read to hash it";
        return closeOut::tryLater;
    }
    std::string line = std::string(stem) + " rows=" + std::to_string(*rows) +
                       " missed=" + std::to_string(*missed) + " sha256=" + digest +
                       " quick_check=" + (*check == "ok" ? "ok" : "FAILED") + "\n";
    // The line is written even when quick_check failed, marked FAILED, so the manifest records the
    // damaged file too.
    if (!appendDurably(dir + "/" + std::string(manifestName), line, why)) return closeOut::tryLater;
    // Only after the line is written does a failed check become never; a failed append gives
    // tryLater, so the close-out can be run again.
    if (*check != "ok") {
        why = path + ": quick_check: " + *check;
        return closeOut::never;
    }
    return closeOut::done;
}

}  // namespace navlog

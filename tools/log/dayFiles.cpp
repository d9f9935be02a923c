#include "log/dayFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "common/utcText.h"
#include "log/sha256.h"

namespace navlog {

namespace {

constexpr std::string_view dayFileSuffix = ".sqlite";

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
    return "REAL";
}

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

bool isDayName(std::string_view name) {
    if (name.size() != 10 + dayFileSuffix.size() || !name.ends_with(dayFileSuffix)) return false;
    for (std::size_t i = 0; i < 10; ++i) {
        bool dash = i == 4 || i == 7;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

bool appendDurably(const std::string &path, const std::string &line, std::string &why) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = path + ": cannot open";
        return false;
    }
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) why = path + ": cannot write";
    return ok;
}

}  // namespace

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

std::string dayFilePath(const std::string &dir, std::string_view day) {
    return dir + "/" + std::string(day) + std::string(dayFileSuffix);
}

std::string isoMicros(std::int64_t us) {
    return utc::isoMicros(us);
}

std::vector<std::string> listDays(const std::string &dir) {
    std::vector<std::string> days;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return days;
    while (dirent *entry = readdir(d)) {
        std::string_view name = entry->d_name;
        if (isDayName(name)) days.emplace_back(name.substr(0, 10));
    }
    closedir(d);
    std::sort(days.begin(), days.end());
    return days;
}

std::vector<std::string> daysInRange(const std::string &dir, const timeRange &range) {
    std::vector<std::string> days;
    for (auto &day : listDays(dir)) {
        std::int64_t start = *dayStart(day);
        if (range.toUs && start >= *range.toUs) continue;
        if (range.fromUs && start + microsPerDay <= *range.fromUs) continue;
        days.push_back(std::move(day));
    }
    return days;
}

bool openDayForWriting(const std::string &path, syncMode sync, sqliteDb &db, std::string &why) {
    if (!db.open(path, true, why)) return false;
    // WAL: a commit is one append and one fsync, readers never block the writer, and a kill
    // at any moment leaves the last commit intact.
    auto mode = db.queryText("PRAGMA journal_mode=WAL", why);
    if (!mode || *mode != "wal") {
        if (mode) why = path + ": journal mode stays " + *mode;
        db.close();
        return false;
    }
    std::string setup =
        sync == syncMode::full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;";
    auto version = db.queryInteger("PRAGMA user_version", why);
    if (!version) {
        db.close();
        return false;
    }
    if (*version == 0) {
        setup += "BEGIN;" + schemaSql() + "PRAGMA user_version=" + std::to_string(schemaVersion) +
                 ";COMMIT;";
    } else if (*version != schemaVersion) {
        why = path + ": schema version " + std::to_string(*version) + ", this navlog writes " +
              std::to_string(schemaVersion);
        db.close();
        return false;
    }
    if (!db.exec(setup, why)) {
        why = path + ": " + why;
        std::string ignored;
        db.exec("ROLLBACK", ignored);
        db.close();
        return false;
    }
    return true;
}

bool openDayForReading(const std::string &path, sqliteDb &db, std::string &why) {
    // Read-write, not read-only: a reader of a WAL file must be able to make its shared-memory
    // index when no writer has it open.
    if (!db.open(path, false, why)) return false;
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
                sqlite3_bind_text(stmt, index, c.text.data(), static_cast<int>(c.text.size()),
                                  SQLITE_STATIC);
                break;
        }
        ++index;
    }
    for (const auto &age : {row.shipAge, row.vehicleAge}) {
        if (age) {
            sqlite3_bind_double(stmt, index, *age);
        } else {
            sqlite3_bind_null(stmt, index);
        }
        ++index;
    }
}

bool manifestHas(const std::string &dir, std::string_view day) {
    std::ifstream in(dir + "/" + std::string(manifestName));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(day) && line.size() > day.size() && line[day.size()] == ' ')
            return true;
    }
    return false;
}

bool closeOutDay(const std::string &dir, std::string_view day, std::string &why) {
    std::string path = dayFilePath(dir, day);
    sqliteDb db;
    if (!openDayForReading(path, db, why)) {
        if (!why.empty()) return false;
        why = path + ": made but never written, left as it is";
        return false;
    }
    if (!db.exec("PRAGMA wal_checkpoint(TRUNCATE)", why)) {
        why = path + ": checkpoint: " + why;
        return false;
    }
    auto check = db.queryText("PRAGMA quick_check", why);
    auto rows = db.queryInteger("SELECT count(*) FROM nav", why);
    auto missed = db.queryInteger("SELECT count(*) FROM missed", why);
    if (!check || !rows || !missed) {
        why = path + ": " + why;
        return false;
    }
    // Back to a rollback journal for good: the closed file is then one file, and a copy of it
    // alone is complete.
    if (!db.exec("PRAGMA journal_mode=DELETE", why)) {
        why = path + ": " + why;
        return false;
    }
    db.close();
    std::string digest = sha256File(path);
    if (digest.empty()) {
        why = path + ": cannot read to hash it";
        return false;
    }
    std::string line = std::string(day) + " rows=" + std::to_string(*rows) +
                       " missed=" + std::to_string(*missed) + " sha256=" + digest +
                       " quick_check=" + (*check == "ok" ? "ok" : "FAILED") + "\n";
    if (*check != "ok") why = path + ": quick_check: " + *check;
    return appendDurably(dir + "/" + std::string(manifestName), line, why) && *check == "ok";
}

}  // namespace navlog

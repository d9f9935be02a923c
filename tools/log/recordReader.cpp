/*
 * Reads the record back from the day files of a folder through SQLite. eachDayFile is the single
 * loop over the files that recordFilesInRange picks: it binds the range as a half-open span of
 * microseconds and hands each result row to a visitor that can stop the walk. readRows, readMissed
 * and rangeHasRecord are SQL over that loop. For readRows by field, rowQuery builds the SELECT and
 * records which column each field landed in, and storedRow reads those columns from the current
 * statement.
 */
#include "log/recordReader.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include <cmath>
#include <limits>

#include "common/utcText.h"

namespace navlog {

namespace {

// Double quotes make SQLite take a channel name as a column identifier.
std::string quoted(std::string_view name) {
    std::string text(1, '"');
    text += name;
    text += '"';
    return text;
}

// An open end becomes the extreme of int64, so the SQL bounds need no special case.
std::pair<std::int64_t, std::int64_t> bounds(const timeRange &range) {
    return {range.fromUs.value_or(std::numeric_limits<std::int64_t>::min()),
            range.toUs.value_or(std::numeric_limits<std::int64_t>::max())};
}

// Runs sql, with the range bound as ?1 and ?2, over each file of the days that can hold the
// range, every part of a day in order. A file set aside as unusable gives what it still can and
// is passed over quietly where it gives nothing.
bool eachDayFile(const std::string &dir, const timeRange &range, const std::string &sql,
                 const std::function<bool(sqlite3_stmt *)> &visit, std::string &why) {
    auto [from, to] = bounds(range);
    for (const auto &file : recordFilesInRange(dir, range)) {
        bool setAside = file.setAside != 0;
        sqliteDb db;
        if (!openDayForReading(file.path, db, why, setAside)) {
            // Still being made: nothing in it yet.
            if (why.empty() || setAside) {
                why.clear();
                continue;
            }
            return false;
        }
        sqliteStatement stmt;
        // A set-aside file that cannot run the query, for instance because it lacks the table, is
        // skipped. A normal file fails with its path prefixed to the reason.
        if (!stmt.prepare(db, sql, why)) {
            if (setAside) {
                why.clear();
                continue;
            }
            why = db.path() + ": " + why;
            return false;
        }
        sqlite3_bind_int64(stmt.get(), 1, from);
        sqlite3_bind_int64(stmt.get(), 2, to);
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            // A visitor returning false stops the whole walk at once and still counts as success.
            // rangeHasRecord relies on this to stop at the first hit.
            if (!visit(stmt.get())) return true;
        }
        // A step error in a set-aside file ends that file after the rows it already gave, and the
        // walk goes on.
        if (rc != SQLITE_DONE && !setAside) {
            why = db.path() + ": " + db.lastError();
            return false;
        }
    }
    return true;
}

}  // namespace

// Opens the folder only to test it. A missing folder gets a plain message; any other errno gets
// strerror's text.
bool checkRecordFolder(const std::string &dir, std::string &why) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        why = dir + ": " + (errno == ENOENT ? "no such folder" : std::strerror(errno));
        return false;
    }
    closedir(d);
    return true;
}

// An end that is not given is left out of the text.
std::string emptyRangeText(const std::string &dir, const timeRange &range) {
    std::string text = "nothing recorded in " + dir;
    if (range.fromUs) text += " from " + utc::isoMicros(*range.fromUs);
    if (range.toUs) text += " until " + utc::isoMicros(*range.toUs);
    return text;
}

std::int64_t storedRow::code(navproto::recordField field) const {
    int column = columns_[field];
    // -1 for a field not selected and for NULL, so it also covers codes the server left empty.
    if (column < 0 || sqlite3_column_type(stmt_, column) == SQLITE_NULL) return -1;
    return sqlite3_column_int64(stmt_, column);
}

double storedRow::realAt(int column) const {
    if (column < 0) return NAN;
    int type = sqlite3_column_type(stmt_, column);
    // Only integer and real storage classes give a number; text gives NAN.
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT ? sqlite3_column_double(stmt_, column)
                                                          : NAN;
}

// The pointer belongs to SQLite and holds only until the statement steps again.
const char *storedRow::textAt(int column) const {
    if (column < 0) return nullptr;
    return reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
}

// Column 0 is received_us, the fields follow from 1 in the order given, then the ship age and the
// vehicle age. With two fields a and b: a is column 1, b is column 2, ship age is 3 and vehicle
// age is 4.
class rowQuery {
  public:
    explicit rowQuery(const std::vector<navproto::recordField> &fields) {
        // -1 marks each field not asked for, which storedRow reads as NULL.
        row_.columns_.fill(-1);
        sql_ = "SELECT received_us";
        int column = 1;
        for (auto field : fields) {
            sql_ += ", " + quoted(navproto::knownChannels()[field]);
            row_.columns_[field] = column++;
        }
        sql_ += ", " + quoted(navproto::shipAgeName) + ", " + quoted(navproto::vehicleAgeName);
        row_.shipAgeColumn_ = column++;
        row_.vehicleAgeColumn_ = column;
        // Stored order, which is the order of the polls; a day file holds only its own day, so
        // reading it whole is the quickest way through it.
        sql_ += " FROM nav WHERE received_us >= ?1 AND received_us < ?2 ORDER BY rowid";
    }
    const std::string &sql() const { return sql_; }
    // Points the one storedRow at the current statement on each call, so a visitor must not keep
    // it past the call.
    const storedRow &at(sqlite3_stmt *stmt) {
        row_.stmt_ = stmt;
        return row_;
    }

  private:
    std::string sql_;
    storedRow row_;
};

std::vector<navproto::recordField> allFields() {
    std::vector<navproto::recordField> fields;
    for (std::size_t i = 0; i < navproto::channelCount; ++i)
        fields.push_back(static_cast<navproto::recordField>(i));
    return fields;
}

// The visitor cannot stop the walk: every row in range is visited.
bool readRows(const std::string &dir, const timeRange &range,
              const std::vector<navproto::recordField> &fields,
              const std::function<void(const storedRow &)> &visit, std::string &why) {
    rowQuery query(fields);
    return eachDayFile(
        dir, range, query.sql(),
        [&](sqlite3_stmt *stmt) {
            visit(query.at(stmt));
            return true;
        },
        why);
}

bool readRows(const std::string &dir, const timeRange &range, const std::string &sqlColumns,
              const std::function<void(sqlite3_stmt *)> &visit, std::string &why) {
    // sqlColumns goes into the SQL as given, after received_us.
    return eachDayFile(
        dir, range,
        "SELECT received_us, " + sqlColumns +
            " FROM nav WHERE received_us >= ?1 AND received_us < ?2 ORDER BY rowid",
        [&](sqlite3_stmt *stmt) {
            visit(stmt);
            return true;
        },
        why);
}

bool readMissed(const std::string &dir, const timeRange &range,
                const std::function<void(std::int64_t, const char *)> &visit, std::string &why) {
    return eachDayFile(
        dir, range,
        "SELECT polled_us, reason FROM missed WHERE polled_us >= ?1 AND polled_us < ?2 "
        "ORDER BY rowid",
        [&](sqlite3_stmt *stmt) {
            visit(sqlite3_column_int64(stmt, 0),
                  reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1)));
            return true;
        },
        why);
}

// found is cleared first. The nav table is searched before missed, and missed is searched only
// with missedToo and no answered poll found.
bool rangeHasRecord(const std::string &dir, const timeRange &range, bool missedToo, bool &found,
                    std::string &why) {
    found = false;
    auto seen = [&](sqlite3_stmt *) {
        found = true;
        return false;
    };
    if (!eachDayFile(dir, range,
                     "SELECT 1 FROM nav WHERE received_us >= ?1 AND received_us < ?2 LIMIT 1", seen,
                     why)) {
        return false;
    }
    if (found || !missedToo) return true;
    return eachDayFile(dir, range,
                       "SELECT 1 FROM missed WHERE polled_us >= ?1 AND polled_us < ?2 LIMIT 1",
                       seen, why);
}

}  // namespace navlog

// Reading the record back: the rows and missed polls of a range of receive times, across day
// files, with columns chosen by the record's field names rather than by position.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "log/dayFiles.h"

namespace navlog {

// How an export or a report of a range went; navlog makes its exit status of it.
enum class rangeOutcome {
    done,
    failed,  // the folder or a file could not be read, or the output not written
    empty,   // the range holds nothing recorded
};

// False, with the reason, unless dir is a folder that can be read.
bool checkRecordFolder(const std::string &dir, std::string &why);
// "nothing recorded in DIR from A to B" for an empty range.
std::string emptyRangeText(const std::string &dir, const timeRange &range);

// One stored row as the reader visits it; only the fields asked for can be read.
class storedRow {
  public:
    std::int64_t receivedUs() const { return sqlite3_column_int64(stmt_, 0); }
    // NAN for NULL (NO_ITEM, nan), for text, and for a field not asked for.
    double real(navproto::recordField field) const { return realAt(columns_[field]); }
    // -1 for NULL and for a field not asked for; meant for codes and counts.
    std::int64_t code(navproto::recordField field) const;
    // nullptr for NULL and for a field not asked for; numbers as SQLite writes them.
    const char *text(navproto::recordField field) const { return textAt(columns_[field]); }
    // The data ages stored beside the fields; NAN when unknown.
    double shipAge() const { return realAt(shipAgeColumn_); }
    double vehicleAge() const { return realAt(vehicleAgeColumn_); }
    const char *shipAgeText() const { return textAt(shipAgeColumn_); }
    const char *vehicleAgeText() const { return textAt(vehicleAgeColumn_); }

  private:
    friend class rowQuery;
    double realAt(int column) const;
    const char *textAt(int column) const;

    sqlite3_stmt *stmt_ = nullptr;
    std::array<int, navproto::channelCount> columns_{};  // -1: not selected
    int shipAgeColumn_ = 0;
    int vehicleAgeColumn_ = 0;
};

// Every field of the record, in record order.
std::vector<navproto::recordField> allFields();

// Calls visit for every row in the range, day file by day file, each in the order it was
// stored, with the given fields and both ages readable.
bool readRows(const std::string &dir, const timeRange &range,
              const std::vector<navproto::recordField> &fields,
              const std::function<void(const storedRow &)> &visit, std::string &why);
// The same over SQL column names, column 0 being received_us, for code that takes the
// statement whole (InfluxDB's line of a row).
bool readRows(const std::string &dir, const timeRange &range, const std::string &sqlColumns,
              const std::function<void(sqlite3_stmt *)> &visit, std::string &why);
// Calls visit(polled_us, reason) for every missed poll in the range.
bool readMissed(const std::string &dir, const timeRange &range,
                const std::function<void(std::int64_t, const char *)> &visit, std::string &why);

// Whether the range holds anything at all: an answered poll, or with missedToo a missed one.
bool rangeHasRecord(const std::string &dir, const timeRange &range, bool missedToo, bool &found,
                    std::string &why);

}  // namespace navlog

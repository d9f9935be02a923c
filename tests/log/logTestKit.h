// What the record's tests share: a folder of their own, records written as the server writes
// them, and running the real consumers (gpsbabel, python3, sqlite3) over what navlog made.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "log/dayFiles.h"
#include "log/recorder.h"

namespace logTest {

// A folder under /tmp, removed with everything in it at the end.
class tempFolder {
  public:
    tempFolder();
    ~tempFolder();
    tempFolder(const tempFolder &) = delete;
    tempFolder &operator=(const tempFolder &) = delete;
    const std::string &path() const { return dir_; }

  private:
    std::string dir_;
};

// The values one poll sees; times are seconds since the epoch.
struct fixValues {
    std::int64_t host = 0;  // the host clock in the record
    std::int64_t shipTime = 0;
    double shipLat = 0, shipLon = 0;
    int quality = 1;
    double rovTime = 0;
    double rovLat = 0, rovLon = 0, depth = 0;
    double hdop = 0.9;
};

// The record the server would send for these values, and the row navlog makes of it.
std::string recordText(const fixValues &fix);
navlog::navRow rowFor(std::int64_t receivedUs, const fixValues &fix);

// Microseconds since the epoch of a UTC date and time.
std::int64_t utcMicros(int year, int month, int day, int hour = 0, int minute = 0,
                       double second = 0);

// Writes rows through a recorder as navlog would, committing second by second.
void writeRows(const std::string &dir, const std::vector<navlog::navRow> &rows);

// The host times (LOGHOST.SYSTEM.UTC) of every row in a record folder, in order.
std::vector<std::int64_t> storedTimes(const std::string &dir);

// Standard output of a shell command; fails the test when it does not exit 0.
std::string commandOutput(const std::string &command);
// Exit status (-1 when it did not exit) and standard output of a shell command, whatever the
// status.
std::pair<int, std::string> commandRun(const std::string &command);
std::vector<std::string> lines(const std::string &text);
// One value from the first row of an SQL query over a file, by the sqlite3 program.
std::string sqliteValue(const std::string &file, const std::string &sql);

// Moves this process (and what it starts from now on) into a mount namespace of its own and
// mounts a tmpfs with `options` on `where`, a folder under /tmp, read-only if asked: a small
// or unwritable disk that nothing on the host shares. False where the machine does not allow
// it; the reason to skip with is `privateMountLacks`.
bool privateTmpfs(const std::string &where, const char *options, bool readOnly = false);
inline constexpr const char *privateMountLacks =
    "no private mount namespace here: needs root or a user namespace, and / or /tmp a mount point";

}  // namespace logTest

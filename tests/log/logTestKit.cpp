/*
 * Test helpers for the navlog record tests. They make a temporary folder that removes itself, turn
 * fix values into the status record text a server sends and into the row navlog stores, and write
 * rows through a recorder the way the poll loop does. They also read stored host times back, run
 * shell commands and the sqlite3 program to capture their output, and mount a private tmpfs so the
 * disk can be filled or made read-only.
 */
#include "logTestKit.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "log/recordReader.h"

namespace logTest {

tempFolder::tempFolder() {
    char pattern[] = "/tmp/navlog-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; without a
    // folder no test can run, hence the abort.
    char *made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    dir_ = made;
}

tempFolder::~tempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::int64_t> storedTimes(const std::string &dir) {
    std::vector<std::int64_t> times;
    std::string why;
    EXPECT_TRUE(navlog::readRows(
        dir, {}, "\"LOGHOST.SYSTEM.UTC\"",
        [&](sqlite3_stmt *s) { times.push_back(sqlite3_column_int64(s, 0)); }, why))
        << why;
    // Sorted so callers can compare by value whatever order readRows yields across day files.
    std::sort(times.begin(), times.end());
    return times;
}

std::string recordText(const fixValues &f) {
    std::time_t t = static_cast<std::time_t>(f.host);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[64];
    // tm_yday below counts from 0, so 1 January gives 0; 5.5 and 90.0 are fixed values in every
    // record.
    std::strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", &tm);
    char text[1024];
    std::snprintf(
        text, sizeof text,
        "%lld,%lld,NO_ITEM,NO_ITEM,%f,%f,%d,%f,%f,%lld,%f,NO_ITEM,NO_ITEM,NO_ITEM,%f,%f,%f,"
        "%f,NO_ITEM,NO_ITEM,NO_ITEM,NO_ITEM,%d,%d,%s,+0",
        static_cast<long long>(f.host), static_cast<long long>(f.shipTime), f.shipLat, f.shipLon,
        f.quality, 5.5, f.hdop, static_cast<long long>(f.shipTime), 90.0, f.rovTime, f.rovLat,
        f.rovLon, f.depth, tm.tm_year + 1900, tm.tm_yday, stamp);
    return text;
}

navlog::navRow rowFor(std::int64_t receivedUs, const fixValues &fix) {
    std::string text = recordText(fix);
    navproto::statusRecord record;
    std::string why;
    // A parse failure fails the test, but a row is still built from whatever the record holds.
    EXPECT_TRUE(navproto::parseRecord(text, record, why)) << why << ": " << text;
    return navlog::rowFromRecord(receivedUs, record);
}

std::int64_t utcMicros(int year, int month, int day, int hour, int minute, double second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // timegm covers whole seconds only and the fraction is added rounded: 59.9 gives 59.9e6 (which
    // may come out as 59899999.99…), plus 0.5 truncates to 59900000 µs.
    return static_cast<std::int64_t>(timegm(&tm)) * 1000000 +
           static_cast<std::int64_t>(second * 1e6 + 0.5);
}

void writeRows(const std::string &dir, const std::vector<navlog::navRow> &rows) {
    navlog::recorder rec({dir, navlog::syncMode::normal},
                         [](const std::string &text) { ADD_FAILURE() << "recorder: " << text; });
    std::string why;
    // With no rows the recorder is started at time 0.
    ASSERT_TRUE(rec.start(rows.empty() ? 0 : rows.front().receivedUs, why)) << why;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rec.addRow(rows[i]);
        // Each commitIfDue sees the next row's time, as the loop's clock would; the last row gets
        // one second more so its own second is due.
        rec.commitIfDue(i + 1 < rows.size() ? rows[i + 1].receivedUs
                                            : rows[i].receivedUs + 1000000);
    }
    ASSERT_TRUE(rec.commit());
}

namespace {

// What a started command writes to its standard output until it ends, and its exit status
// (-1 when it did not exit).
std::pair<int, std::string> readToEnd(std::FILE *pipe) {
    std::string out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    int status = pclose(pipe);
    // A command ended by a signal has no exit code and reports -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

std::string commandOutput(const std::string &command) {
    std::FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    auto [status, out] = readToEnd(pipe);
    // EXPECT rather than ASSERT so the output still returns to the caller.
    EXPECT_EQ(status, 0) << command << " failed:\n" << out;
    return out;
}

std::pair<int, std::string> commandRun(const std::string &command) {
    std::FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, {}};
    return readToEnd(pipe);
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        // A final newline adds no empty line, while "a\n\nb" yields "a", "", "b".
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string sqliteValue(const std::string &file, const std::string &sql) {
    std::string quoted = "'";
    // In shell single quotes each ' becomes '\'' (close, escaped quote, reopen): it's is passed as
    // 'it'\''s'.
    for (char c : sql) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    std::string out = commandOutput("sqlite3 '" + file + "' " + quoted + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool privateTmpfs(const std::string &where, const char *options, bool readOnly) {
    // Only this process and what it starts later get the new mount namespace.
    if (unshare(CLONE_NEWNS) != 0) return false;
    // In a chroot / is no mount point; /tmp, where the folder is, may be.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        mount(nullptr, "/tmp", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // options such as "size=512k" go to tmpfs as mount data.
    return mount("tmpfs", where.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options) == 0;
}

}  // namespace logTest

// navlog as a program against the real server in this test's own network namespace: killed at
// random moments, the server going away and coming back, and servers it must not trust.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "harness.h"
#include "log/recordReader.h"
#include "logTestKit.h"
#include "server/query.h"
#include "toolRun.h"

namespace {

using namespace std::chrono_literals;
using logTest::sqliteValue;
using logTest::storedTimes;
using logTest::tempFolder;

std::int64_t wallMicros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::unique_ptr<e2e::process> startQuietServer() {
    e2e::process::options quiet;
    quiet.stdoutPath = "/dev/null";  // a line per query is not what these tests read
    return e2e::startServer(quiet);
}

std::vector<std::string> navlogAt(const std::string &dir, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {NAVLOG_PATH, "--dir", dir};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// Waits until the record holds at least `rows` rows, or `limit` passes.
bool waitForRows(const std::string &dir, std::size_t rows, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (storedTimes(dir).size() >= rows) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(NavlogE2e, SigkillAtAnyMomentKeepsEveryCommittedRow) {
    auto server = startQuietServer();
    tempFolder dir;
    unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> runMs(300, 1500);
    std::vector<std::int64_t> before;
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill + 1) + ", seed " + std::to_string(seed));
        std::int64_t started = wallMicros();
        e2e::process log(navlogAt(dir.path(), {"--rate", "10"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(runMs(random)));
        std::int64_t killedAt = wallMicros();
        log.stop();

        for (const auto &day : navlog::listDays(dir.path())) {
            EXPECT_EQ(sqliteValue(navlog::dayFilePath(dir.path(), day), "PRAGMA integrity_check"),
                      "ok");
        }
        std::vector<std::int64_t> now = storedTimes(dir.path());
        // Nothing committed before is gone, and the record goes on from where it was.
        ASSERT_GE(now.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
        // At most the last second is lost: the transaction of the second in progress, plus a
        // second of slack for a busy machine.
        std::int64_t lastKept = std::max(now.empty() ? 0 : now.back(), started);
        EXPECT_LT(killedAt - lastKept, 2000000)
            << "the last row kept is " << (killedAt - lastKept) / 1000 << " ms before the kill";
        before = now;
    }
    // Started once more, it goes on from what the kills left. Counted in rows within seconds,
    // not in what 20 short runs managed: on a busy machine a start alone takes most of one.
    e2e::process log(navlogAt(dir.path(), {"--rate", "10"}));
    EXPECT_TRUE(waitForRows(dir.path(), before.size() + 10, 10s)) << "restarts went on recording";
    log.stop();
    std::vector<std::int64_t> after = storedTimes(dir.path());
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
}

TEST(NavlogE2e, AServerThatGoesAwayIsAGapNotAnExit) {
    auto server = startQuietServer();
    tempFolder dir;
    e2e::process log(navlogAt(dir.path(), {"--rate", "5"}));
    ASSERT_TRUE(waitForRows(dir.path(), 5, 10s));
    server->stop();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(log.alive()) << "navlog ended when the server went away: " << log.err();
    std::size_t during = storedTimes(dir.path()).size();
    server = startQuietServer();
    ASSERT_TRUE(waitForRows(dir.path(), during + 5, 10s));
    log.signal(SIGTERM);
    ASSERT_EQ(log.waitExit(5000ms), 0);

    std::string file = navlog::dayFilePath(dir.path(), navlog::listDays(dir.path()).back());
    // A missed poll is a row of its own table, never a row of zeros among the records.
    EXPECT_GE(std::stoi(sqliteValue(file, "SELECT count(*) FROM missed WHERE reason = 'refused'")),
              5);
    EXPECT_EQ(sqliteValue(file,
                          "SELECT count(*) FROM nav WHERE \"LOGHOST.SYSTEM.UTC\" IS NULL OR "
                          "\"LOGHOST.SYSTEM.UTC\" = 0"),
              "0");
    std::string err = log.err();
    EXPECT_NE(err.find("no record from 127.0.0.1:8080: refused"), std::string::npos) << err;
    EXPECT_NE(err.find("records from 127.0.0.1:8080 again"), std::string::npos) << err;
    // Said once each way, not once a poll.
    EXPECT_EQ(err.find("no record from", err.find("no record from") + 1), std::string::npos) << err;
}

TEST(NavlogE2e, RecordsNothingFromAServerItCannotRead) {
    const std::string header(headerString);
    const std::string record =
        "1709626026,1709626020,NO_ITEM,NO_ITEM,-12.500000,-45.123457,2,10.100000,0.900000,"
        "1709626020,271.250000,NO_ITEM,NO_ITEM,NO_ITEM,1709625984.000000,-12.500123,-45.000321,"
        "850.250000,NO_ITEM,NO_ITEM,NO_ITEM,NO_ITEM,2024,64,Tue Mar  5 08:07:06 2024,+0";
    std::string swapped = header;
    swapped.replace(swapped.find("SHIP.GPS.LAT,SHIP.GPS.LON"), 25, "SHIP.GPS.LON,SHIP.GPS.LAT");
    struct serverCase {
        const char *what;
        std::string header, record;
        const char *reason;  // of the missed polls; empty: rows are stored
    } cases[] = {
        {"a good server", header, record, ""},
        {"latitude and longitude swapped in the header", swapped, record, "header: header name 5"},
        {"a record cut short", header, record.substr(0, 100), "record: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tempFolder dir;
        toolsE2e::fakeServer server(9100, c.header, c.record);
        // A generous time-out: on a busy machine a slow reply is not what this is about.
        e2e::process log(
            navlogAt(dir.path(), {"--port", "9100", "--rate", "10", "--timeout", "1"}));
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline &&
               server.headerQueries() + server.recordQueries() < 14) {
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(300ms);
        log.signal(SIGTERM);
        ASSERT_EQ(log.waitExit(5000ms), 0);
        std::string file = navlog::dayFilePath(dir.path(), navlog::listDays(dir.path()).back());
        int rows = std::stoi(sqliteValue(file, "SELECT count(*) FROM nav"));
        std::string reasons = sqliteValue(file, "SELECT group_concat(DISTINCT reason) FROM missed");
        if (*c.reason == '\0') {
            EXPECT_GT(rows, 5);
            EXPECT_EQ(
                sqliteValue(
                    file,
                    "SELECT DISTINCT \"SHIP.GPS.LAT\" || ' ' || \"SHIP.GPS.TIME.AGE\" FROM nav"),
                "-12.5 6.0");
        } else {
            EXPECT_EQ(rows, 0);
            EXPECT_TRUE(reasons.starts_with(c.reason)) << reasons;
            // The header is asked for again after every missed poll, so a server put right is
            // taken up at once.
            EXPECT_GT(server.headerQueries(), 5);
        }
    }
}

}  // namespace

// navlog as a program against the real server in this test's own network namespace: killed at
// random moments, the server going away and coming back, and servers it must not trust.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "harness.h"
#include "log/recordReader.h"
#include "logTestKit.h"
#include "server/query.h"
#include "toolRun.h"

namespace {

using namespace std::chrono_literals;
using logTest::privateMountLacks;
using logTest::privateTmpfs;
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

const std::string goodRecord =
    "1709626026,1709626020,NO_ITEM,NO_ITEM,-12.500000,-45.123457,2,10.100000,0.900000,"
    "1709626020,271.250000,NO_ITEM,NO_ITEM,NO_ITEM,1709625984.000000,-12.500123,-45.000321,"
    "850.250000,NO_ITEM,NO_ITEM,NO_ITEM,NO_ITEM,2024,64,Tue Mar  5 08:07:06 2024,+0";

// A server on 127.0.0.1:port that becomes another build between two queries, with no query
// going unanswered: the header and the record both change at once after `switchAfter` records.
class switchingServer {
  public:
    switchingServer(int port, std::string header1, std::string record1, std::string header2,
                    std::string record2, int switchAfter)
        : header_{std::move(header1), std::move(header2)},
          record_{std::move(record1), std::move(record2)},
          switchAfter_(switchAfter) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~switchingServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int queries() const { return queries_; }

  private:
    void serve() {
        toolsE2e::answerQueries(fd_, stop_, [this](bool header) -> const std::string & {
            int build = records_ >= switchAfter_ ? 1 : 0;
            const std::string &reply = header ? header_[build] : record_[build];
            if (!header) ++records_;
            ++queries_;
            return reply;
        });
    }
    int fd_;
    std::string header_[2], record_[2];
    int switchAfter_;
    std::atomic<int> records_{0};
    std::atomic<int> queries_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Restarted between two answered polls as a build with latitude and longitude swapped, in the
// header and the record alike: no row is stored with the longitude read as a latitude.
TEST(NavlogE2e, NoRowIsStoredUnderNamesTheServerNoLongerGives) {
    const std::string header(headerString);
    std::string swappedHeader = header;
    swappedHeader.replace(swappedHeader.find("SHIP.GPS.LAT,SHIP.GPS.LON"), 25,
                          "SHIP.GPS.LON,SHIP.GPS.LAT");
    std::string swappedRecord = goodRecord;
    swappedRecord.replace(swappedRecord.find("-12.500000,-45.123457"), 21, "-45.123457,-12.500000");
    tempFolder dir;
    // The switch comes after 35 records: over three seconds, so that whatever the phase of the
    // seconds in which the header is asked again, at least two of them are confirmed and stored;
    // those after the last good header are rightly given up.
    switchingServer server(9101, header, goodRecord, swappedHeader, swappedRecord, 35);
    e2e::process log(navlogAt(dir.path(), {"--port", "9101", "--rate", "10", "--timeout", "1"}));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && server.queries() < 90) {
        std::this_thread::sleep_for(100ms);
    }
    log.signal(SIGTERM);
    ASSERT_EQ(log.waitExit(5000ms), 0) << log.err();
    std::string file = navlog::dayFilePath(dir.path(), navlog::listDays(dir.path()).back());
    EXPECT_EQ(sqliteValue(file, "SELECT group_concat(DISTINCT \"SHIP.GPS.LAT\") FROM nav"),
              "-12.5");
    EXPECT_GT(std::stoi(sqliteValue(file, "SELECT count(*) FROM nav")), 5);
    EXPECT_GT(std::stoi(sqliteValue(file,
                                    "SELECT count(*) FROM missed WHERE reason LIKE "
                                    "'header:%' OR reason LIKE '%channels changed%'")),
              5);
}

TEST(NavlogE2e, ASecondNavlogInTheSameFolderIsRefused) {
    auto server = startQuietServer();
    tempFolder dir;
    e2e::process first(navlogAt(dir.path(), {"--rate", "5"}));
    ASSERT_TRUE(waitForRows(dir.path(), 3, 10s)) << first.err();
    e2e::process second(navlogAt(dir.path(), {"--rate", "5"}));
    EXPECT_EQ(second.waitExit(5000ms), 1);
    EXPECT_NE(second.err().find("another navlog"), std::string::npos) << second.err();
    std::size_t before = storedTimes(dir.path()).size();
    EXPECT_TRUE(waitForRows(dir.path(), before + 5, 10s)) << "the first goes on recording";
    EXPECT_TRUE(first.alive());
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(5000ms), 0);
    // Once the first has gone, the folder is free again.
    e2e::process third(navlogAt(dir.path(), {"--rate", "5"}));
    EXPECT_TRUE(waitForRows(dir.path(), storedTimes(dir.path()).size() + 3, 10s)) << third.err();
}

// The README's first example: a folder that does not exist yet, parents and all.
TEST(NavlogE2e, MakesItsFolder) {
    auto server = startQuietServer();
    tempFolder dir;
    std::string rec = dir.path() + "/cruise/rec";
    e2e::process log(navlogAt(rec, {"--rate", "5"}));
    EXPECT_TRUE(waitForRows(rec, 3, 10s)) << log.err();
    log.signal(SIGTERM);
    EXPECT_EQ(log.waitExit(5000ms), 0);
}

// A folder it cannot write at all is a failure at once, not a run that keeps nothing.
TEST(NavlogE2e, AFolderItCannotWriteEndsItWithStatusOne) {
    tempFolder dir;
    if (!privateTmpfs(dir.path(), "size=64k", true)) GTEST_SKIP() << privateMountLacks;
    auto server = startQuietServer();
    e2e::process log(navlogAt(dir.path(), {"--rate", "5"}));
    auto status = log.waitExit(10000ms);
    umount2(dir.path().c_str(), MNT_DETACH);
    ASSERT_TRUE(status.has_value()) << "navlog went on with a folder it cannot write";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(log.err().find("cannot write"), std::string::npos) << log.err();
}

// A clean stop writes what it held for its last second: every row it counts is in the record.
TEST(NavlogE2e, ACleanStopCommitsItsLastSecond) {
    auto server = startQuietServer();
    tempFolder dir;
    for (int stop : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stop == SIGTERM ? "SIGTERM" : "SIGINT");
        std::size_t before = storedTimes(dir.path()).size();
        e2e::process log(navlogAt(dir.path(), {"--rate", "10"}));
        ASSERT_TRUE(waitForRows(dir.path(), before + 12, 10s)) << log.err();
        log.signal(stop);
        ASSERT_EQ(log.waitExit(5000ms), 0) << log.err();
        std::smatch said;
        std::string err = log.err();
        ASSERT_TRUE(std::regex_search(err, said, std::regex("stopped after ([0-9]+) rows"))) << err;
        EXPECT_EQ(storedTimes(dir.path()).size(), before + std::stoul(said[1])) << err;
    }
}

// The reply time-out's default is half the interval: at 10 polls a second a silent server
// still gives about 10 missed polls a second, not one.
TEST(NavlogE2e, ASilentServerAtTenPollsASecondGivesTenMissedPollsASecond) {
    tempFolder dir;
    toolsE2e::datagramSink silent(9102);
    e2e::process log(navlogAt(dir.path(), {"--port", "9102", "--rate", "10"}));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string file;
    while (std::chrono::steady_clock::now() < deadline) {
        auto stems = navlog::listDays(dir.path());
        if (!stems.empty()) {
            file = navlog::dayFilePath(dir.path(), stems.back());
            if (std::stoi(sqliteValue(file, "SELECT count(*) FROM missed")) >= 40) break;
        }
        std::this_thread::sleep_for(200ms);
    }
    log.signal(SIGTERM);
    ASSERT_EQ(log.waitExit(5000ms), 0) << log.err();
    ASSERT_FALSE(file.empty());
    // The busiest whole second: a busy machine may slow some, not all.
    EXPECT_GE(std::stoi(sqliteValue(file,
                                    "SELECT max(n) FROM (SELECT count(*) AS n FROM missed "
                                    "GROUP BY polled_us / 1000000)")),
              8);
}

// Stopped while the disk is full: the rows it holds are not dropped with an exit of 0, but
// saved in the rescue folder, counted, and the exit says failure.
TEST(NavlogE2e, AStopThatCannotWriteItsRowsSavesThemAndFails) {
    tempFolder dir, rescue;
    if (!privateTmpfs(dir.path(), "size=512k")) GTEST_SKIP() << privateMountLacks;
    setenv("NAVLOG_RESCUE_DIR", rescue.path().c_str(), 1);
    toolsE2e::fakeServer server(9103, std::string(headerString), goodRecord);
    e2e::process log(navlogAt(dir.path(), {"--port", "9103", "--rate", "10", "--timeout", "1"}));
    ASSERT_TRUE(waitForRows(dir.path(), 5, 10s)) << log.err();
    {
        std::ofstream fill(dir.path() + "/filler", std::ios::binary);
        std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    }
    int asked = server.recordQueries();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && server.recordQueries() < asked + 30) {
        std::this_thread::sleep_for(50ms);
    }
    log.signal(SIGTERM);
    auto status = log.waitExit(10000ms);
    unsetenv("NAVLOG_RESCUE_DIR");
    std::string err = log.err();
    umount2(dir.path().c_str(), MNT_DETACH);
    ASSERT_TRUE(status.has_value()) << err;
    EXPECT_EQ(*status, 1) << err;
    std::smatch said;
    ASSERT_TRUE(std::regex_search(err, said,
                                  std::regex("([0-9]+) rows and missed polls could not "
                                             "be written to [^;]*; saved in (.*)")))
        << err;
    EXPECT_GE(std::stoul(said[1]), 20u) << err;
    EXPECT_GE(storedTimes(said[2]).size(), 20u) << "the rescued rows read as a record";
}

// Today's file is not a database (a spreadsheet saved under its name): it goes aside as it was,
// said once, and the day is recorded in its next part.
TEST(NavlogE2e, TodaysUnusableFileIsSetAsideAndTheDayRecorded) {
    auto server = startQuietServer();
    tempFolder dir;
    std::string today = navlog::dayOf(wallMicros());
    std::string junk;
    for (int i = 0; i < 200; ++i) junk += "this is a spreadsheet, not a database\n";
    std::ofstream(navlog::dayFilePath(dir.path(), today)) << junk;
    e2e::process log(navlogAt(dir.path(), {"--rate", "10"}));
    std::string aside = today + ".sqlite.unusable-not-sqlite-1";
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(dir.path() + "/" + aside) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(std::filesystem::exists(dir.path() + "/" + aside)) << "never set aside";
    EXPECT_TRUE(waitForRows(dir.path(), 10, 10s));
    log.signal(SIGTERM);
    ASSERT_EQ(log.waitExit(5000ms), 0);
    std::string err = log.err();
    EXPECT_NE(err.find("set aside as " + aside), std::string::npos) << err;
    EXPECT_EQ(err.find("set aside", err.find("set aside") + 1), std::string::npos) << err;
    std::ifstream kept(dir.path() + "/" + aside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), junk);
    // The day across midnight may have begun another file; today's second part is there.
    EXPECT_TRUE(std::filesystem::exists(navlog::dayFilePath(dir.path(), today + ".2")));
}

}  // namespace

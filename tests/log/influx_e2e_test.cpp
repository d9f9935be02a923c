// Delivery ashore to a real InfluxDB (Debian's influxd, started here on loopback with a data
// folder of its own): it is stopped and started again, navlog is killed and started again, and
// at the end InfluxDB holds exactly the rows of the day files, none missing and none twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"
#include "log/recordReader.h"
#include "logTestKit.h"

namespace {

using namespace std::chrono_literals;
using logTest::storedTimes;
using logTest::tempFolder;

constexpr const char *influxAddress = "127.0.0.1";
constexpr int influxPort = 8086;

// Exit status and output of a shell command.
std::pair<int, std::string> shell(const std::string &command) {
    return logTest::commandRun(command + " 2>&1");
}

// As the engine's administrator when it checks who asks.
std::string influxLogin;

std::pair<int, std::string> influxQuery(const std::string &query) {
    return shell(std::string("influx -host ") + influxAddress + " -port " +
                 std::to_string(influxPort) + influxLogin +
                 " -database nav -precision u -format csv -execute '" + query + "'");
}

// influxd with its own configuration, data and log under one folder.
class influxServer {
  public:
    explicit influxServer(const std::string &dir, bool auth = false) : dir_(dir) {
        std::ofstream(dir + "/influxdb.conf") << "reporting-disabled = true\n"
                                                 "bind-address = \"127.0.0.1:8088\"\n"
                                                 "[meta]\n  dir = \""
                                              << dir
                                              << "/meta\"\n"
                                                 "[data]\n  dir = \""
                                              << dir
                                              << "/data\"\n"
                                                 "  wal-dir = \""
                                              << dir
                                              << "/wal\"\n"
                                                 "  query-log-enabled = false\n"
                                                 "[monitor]\n  store-enabled = false\n"
                                                 "[http]\n  bind-address = \"127.0.0.1:8086\"\n"
                                                 "  log-enabled = false\n"
                                              << (auth ? "  auth-enabled = true\n" : "");
    }
    ~influxServer() { stop(); }

    // Starts it and waits, up to 30 s, until it answers.
    bool start() {
        process_ = std::make_unique<e2e::process>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec influxd -config " + dir_ + "/influxdb.conf >>" + dir_ + "/influxd.log 2>&1"});
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline && process_->alive()) {
            if (shell("curl -sf http://127.0.0.1:8086/ping").first == 0) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    // As a power cut would, so that nothing is flushed politely.
    void stop() {
        if (process_) process_->stop();
        process_.reset();
    }
    std::string log() const { return shell("tail -20 " + dir_ + "/influxd.log").second; }

  private:
    std::string dir_;
    std::unique_ptr<e2e::process> process_;
};

std::vector<std::int64_t> pointTimes() {
    auto [status, out] = influxQuery(
        "SELECT \"LOGHOST.SYSTEM.UTC\" FROM navigation WHERE ship = '\\''R/V Tavrin'\\''");
    std::vector<std::int64_t> times;
    if (status != 0) return times;
    for (const auto &line : logTest::lines(out)) {
        if (!line.starts_with("navigation,")) continue;
        times.push_back(std::stoll(line.substr(11, line.find(',', 11) - 11)));
    }
    std::sort(times.begin(), times.end());
    return times;
}

std::unique_ptr<e2e::process> startNavlog(const std::string &dir) {
    return std::make_unique<e2e::process>(std::vector<std::string>{
        NAVLOG_PATH, "--dir", dir, "--rate", "10", "--influx", "http://127.0.0.1:8086",
        "--influx-db", "nav", "--ship-name", "R/V Tavrin", "--influx-batch-bytes", "16384",
        "--influx-backoff-max", "2"});
}

// Waits, up to a minute, until InfluxDB holds the rows of the day files, then compares them one
// by one. The rows are read again each round: navlog commits its last second of rows after the
// server has gone, and on a busy machine that can come after the first look.
void expectPointsEqualRows(const std::string &dir) {
    std::vector<std::int64_t> rows, points;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        rows = storedTimes(dir);
        points = pointTimes();
        if (points == rows) break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(points.size(), rows.size());
    EXPECT_EQ(points, rows) << "the points ashore are not the rows on disk";
}

// The server, quiet, a record folder and a running InfluxDB with the database navlog sends to.
class NavlogInflux : public testing::Test {
  protected:
    void SetUp() override {
        if (access("/usr/bin/influxd", X_OK) != 0 || access("/usr/bin/influx", X_OK) != 0) {
            GTEST_SKIP()
                << "influxd and influx are not installed (Debian: influxdb influxdb-client)";
        }
        quiet.stdoutPath = "/dev/null";
        server = e2e::startServer(quiet);
        ASSERT_TRUE(influx.start()) << influx.log();
        ASSERT_EQ(influxQuery("CREATE DATABASE nav").first, 0);
    }

    e2e::process::options quiet;
    std::unique_ptr<e2e::process> server;
    tempFolder record, data;
    influxServer influx{data.path()};
};

TEST_F(NavlogInflux, InfluxHoldsExactlyTheRowsOfTheDayFilesThroughOutagesAndKills) {
    // Ten simulated seconds a second, so the stretch covers minutes of a dive.
    e2e::process replay({NAVREPLAY_PATH, "--simulate", "--rate", "10"}, quiet);
    auto log = startNavlog(record.path());
    std::this_thread::sleep_for(4s);
    influx.stop();  // the link ashore goes: rows wait in the day files
    std::this_thread::sleep_for(3s);
    log->stop();  // and navlog is killed while they wait
    log = startNavlog(record.path());
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(influx.start()) << influx.log();
    std::this_thread::sleep_for(3s);
    // No new rows from here on: the server goes, and navlog keeps only missed polls.
    server->stop();

    ASSERT_GT(storedTimes(record.path()).size(), 80u);
    expectPointsEqualRows(record.path());
    log->signal(SIGTERM);
    EXPECT_EQ(log->waitExit(10000ms), 0);
    std::string err = log->err();
    EXPECT_NE(err.find("cannot send to InfluxDB"), std::string::npos) << err;
}

// A whole dive hour replayed forty times faster than it happened (the simulation keeps its own
// clock, so every sentence carries its simulated time), polled at navlog's highest rate. The
// link ashore is down for twenty minutes of the dive and navlog is killed in the middle of that
// outage, so that what it had not yet sent must come out of the day files after the restart.
TEST_F(NavlogInflux, AReplayedHourReachesInfluxWholeThroughAnOutageAndAKill) {
    constexpr double pace = 40;  // simulated seconds a second
    auto simulated = [&](std::chrono::minutes m) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(std::chrono::duration<double>(m).count() / pace));
    };

    auto began = std::chrono::steady_clock::now();
    e2e::process replay({NAVREPLAY_PATH, "--simulate", "--rate", "40"}, quiet);
    auto log = startNavlog(record.path());
    std::this_thread::sleep_until(began + simulated(15min));
    influx.stop();
    std::this_thread::sleep_until(began + simulated(25min));
    std::size_t beforeKill = storedTimes(record.path()).size();
    log->stop();
    log = startNavlog(record.path());
    std::this_thread::sleep_until(began + simulated(35min));
    ASSERT_TRUE(influx.start()) << influx.log();
    std::this_thread::sleep_until(began + simulated(60min));
    server->stop();  // the dive is over: from here navlog only misses polls

    std::vector<std::int64_t> rows = storedTimes(record.path());
    // Rows from before and after the kill: the restarted navlog went on recording.
    ASSERT_GT(beforeKill, 100u);
    ASSERT_GT(rows.size(), beforeKill + 100);
    expectPointsEqualRows(record.path());
    log->signal(SIGTERM);
    EXPECT_EQ(log->waitExit(10000ms), 0);
}

// The engine alone, with the database navlog sends to; the rows are written into the record
// folder beforehand, and navlog, polling a port where no server answers, only sends them.
class EngineOnly : public testing::Test {
  protected:
    void SetUp() override {
        if (access("/usr/bin/influxd", X_OK) != 0 || access("/usr/bin/influx", X_OK) != 0) {
            GTEST_SKIP()
                << "influxd and influx are not installed (Debian: influxdb influxdb-client)";
        }
        influxLogin.clear();
        ASSERT_TRUE(influx.start()) << influx.log();
        ASSERT_EQ(influxQuery("CREATE DATABASE nav").first, 0);
    }
    void TearDown() override { influxLogin.clear(); }

    // navlog sending the folder, its standard error into a file read while it runs.
    std::unique_ptr<e2e::process> startSender(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"/bin/sh",
                                      "-c",
                                      "exec \"$0\" \"$@\" 2>>" + errFile,
                                      NAVLOG_PATH,
                                      "--dir",
                                      record.path(),
                                      "--port",
                                      "9",
                                      "--influx",
                                      "http://127.0.0.1:8086",
                                      "--influx-db",
                                      "nav",
                                      "--ship-name",
                                      "R/V Tavrin",
                                      "--influx-batch-bytes",
                                      "4096",
                                      "--influx-backoff-max",
                                      "2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<e2e::process>(argv);
    }
    std::string said() const {
        std::ifstream in(errFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Waits, up to 30 s, until navlog has said `text`.
    bool waitForSaid(std::string_view text) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (said().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Waits, up to a minute, until the engine holds exactly `times`.
    void expectPoints(const std::vector<std::int64_t> &times) {
        std::vector<std::int64_t> points;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            points = pointTimes();
            if (points == times) break;
            std::this_thread::sleep_for(500ms);
        }
        EXPECT_EQ(points.size(), times.size());
        EXPECT_EQ(points, times) << "the points ashore are not the rows sent";
    }
    static std::size_t count(const std::string &text, std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    tempFolder record, data, logs;
    std::string errFile = logs.path() + "/navlog.err";
    influxServer influx{data.path()};
};

std::vector<navlog::navRow> rowsFrom(std::int64_t start, int count) {
    std::vector<navlog::navRow> rows;
    for (int i = 0; i < count; ++i) {
        std::int64_t at = start + i * 1000000LL;
        rows.push_back(logTest::rowFor(at, {at / 1000000, at / 1000000, 10, 20, 1, 0, 0, 0, 0}));
    }
    return rows;
}

std::vector<std::int64_t> timesOf(const std::vector<navlog::navRow> &rows) {
    std::vector<std::int64_t> times;
    for (const auto &row : rows) times.push_back(row.receivedUs);
    std::sort(times.begin(), times.end());
    return times;
}

// A field the engine already holds as text, and two rows that carry it as a number: the engine
// refuses those two, whichever batch they come in, for ever. Every other row goes ashore, and the
// two are set aside with the engine's reason.
TEST_F(EngineOnly, ARowTheEngineRefusesOnItsOwnIsSetAsideAndDeliveryGoesOn) {
    std::vector<navlog::navRow> rows = rowsFrom(logTest::utcMicros(2026, 3, 5, 12), 300);
    for (int refused : {6, 199}) {
        rows[refused].cells[navproto::vehiclePressure] = {navlog::cell::kind::real, 0, 1013.25, {}};
    }
    logTest::writeRows(record.path(), rows);
    std::string first = std::to_string(rows[0].receivedUs);
    ASSERT_EQ(shell("curl -sf -XPOST 'http://127.0.0.1:8086/write?db=nav&precision=u' "
                    "--data-binary 'navigation,ship=other ROV.PRESSURE=\"none\" " +
                    first + "'")
                  .first,
              0);

    auto log = startSender();
    std::vector<std::int64_t> expected = timesOf(rows);
    std::erase(expected, rows[6].receivedUs);
    std::erase(expected, rows[199].receivedUs);
    expectPoints(expected);
    log->signal(SIGTERM);
    EXPECT_EQ(log->waitExit(10000ms), 0);

    // Listed with the engine's reason, where the report and an operator find them, and the day
    // passed in full.
    std::string outbox = record.path() + "/outbox.sqlite";
    EXPECT_EQ(logTest::sqliteValue(outbox, "SELECT group_concat(row) FROM refused"), "7,200");
    EXPECT_NE(logTest::sqliteValue(outbox, "SELECT reason FROM refused LIMIT 1")
                  .find("field type conflict"),
              std::string::npos);
    EXPECT_EQ(logTest::sqliteValue(outbox, "SELECT sent_rowid FROM sent WHERE day = '2026-03-05'"),
              "300");
    // Both for one reason: said once.
    EXPECT_EQ(count(said(), "set aside"), 1u) << said();

    // The report shows them with the engine's words, in text and in JSON a parser takes.
    std::string navlog = std::string("'") + NAVLOG_PATH + "' report --dir '" + record.path() + "'";
    std::string report = logTest::commandOutput(navlog);
    EXPECT_NE(report.find("ashore: 2 rows refused by http://127.0.0.1:8086"), std::string::npos)
        << report;
    EXPECT_NE(report.find("field type conflict"), std::string::npos) << report;
    std::string parsed = logTest::commandOutput(
        navlog +
        " --format json | python3 -c 'import json, sys; r = json.load(sys.stdin)"
        "[\"refused_ashore\"][0]; print(r[\"rows\"], \"field type conflict\" in "
        "r[\"reason\"])'");
    EXPECT_EQ(parsed, "2 True\n");
}

// The clock stepped back across midnight: the recorder writes the earlier day's file again after
// the later day's rows have gone ashore (here sqlite3 writes them, as the recorder would). Those
// rows go too.
TEST_F(EngineOnly, RowsWrittenToAnEarlierDayAfterALaterOneWentAshoreGoToo) {
    std::vector<navlog::navRow> rows = rowsFrom(logTest::utcMicros(2026, 3, 5, 23, 59), 120);
    logTest::writeRows(record.path(), rows);
    auto log = startSender();
    expectPoints(timesOf(rows));

    // Each row of the earlier day again, half a second later.
    logTest::commandOutput("sqlite3 " + navlog::dayFilePath(record.path(), "2026-03-05") +
                           " 'CREATE TEMP TABLE again AS SELECT * FROM nav; UPDATE again SET "
                           "received_us = received_us + 500000; INSERT INTO nav SELECT * FROM "
                           "again'");
    std::vector<std::int64_t> times = timesOf(rows);
    for (int i = 0; i < 60; ++i) times.push_back(rows[i].receivedUs + 500000);
    std::sort(times.begin(), times.end());
    expectPoints(times);
    log->signal(SIGTERM);
    EXPECT_EQ(log->waitExit(10000ms), 0);
}

// No database yet: the engine answers 404, and the rows stay to be sent until it is made.
TEST_F(EngineOnly, NoDatabaseMovesNoMark) {
    std::vector<navlog::navRow> rows = rowsFrom(logTest::utcMicros(2026, 3, 5, 12), 200);
    logTest::writeRows(record.path(), rows);
    ASSERT_EQ(influxQuery("DROP DATABASE nav").first, 0);
    auto log = startSender();
    ASSERT_TRUE(waitForSaid("HTTP 404")) << said();
    // Long enough for the back-off's second and third tries.
    std::this_thread::sleep_for(4s);
    ASSERT_EQ(influxQuery("CREATE DATABASE nav").first, 0);
    expectPoints(timesOf(rows));
    log->signal(SIGTERM);
    EXPECT_EQ(log->waitExit(10000ms), 0);
    EXPECT_EQ(count(said(), "cannot send"), 1u) << said();
}

class EngineWithLogins : public EngineOnly {
  protected:
    void SetUp() override {
        if (access("/usr/bin/influxd", X_OK) != 0 || access("/usr/bin/influx", X_OK) != 0) {
            GTEST_SKIP() << "influxd and influx are not installed";
        }
        influxLogin.clear();
        ASSERT_TRUE(locked.start()) << locked.log();
        // The first user of an engine that checks logins is made without one.
        auto [status, out] =
            influxQuery("CREATE USER admin WITH PASSWORD '\\''adm1n'\\'' WITH ALL PRIVILEGES");
        ASSERT_EQ(status, 0) << out;
        influxLogin = " -username admin -password adm1n";
        ASSERT_EQ(influxQuery("CREATE DATABASE nav").first, 0);
    }
    std::string credentials(const std::string &text, mode_t mode) {
        std::string file = logs.path() + "/credentials";
        std::ofstream(file) << text;
        chmod(file.c_str(), mode);
        return file;
    }
    tempFolder lockedData;
    influxServer locked{lockedData.path(), true};
};

// Wrong credentials: 401, said once, and nothing marked sent; fixed and navlog started again,
// every row goes. A credentials file others may read is used, with a warning.
TEST_F(EngineWithLogins, UnauthorisedMovesNoMarkAndFixedCredentialsSendEverything) {
    std::vector<navlog::navRow> rows = rowsFrom(logTest::utcMicros(2026, 3, 5, 12), 200);
    logTest::writeRows(record.path(), rows);
    auto log =
        startSender({"--influx-credentials", credentials("user=admin\npassword=wrong\n", 0644)});
    ASSERT_TRUE(waitForSaid("HTTP 401")) << said();
    std::this_thread::sleep_for(4s);
    log->signal(SIGTERM);
    EXPECT_EQ(log->waitExit(20000ms), 0);
    EXPECT_TRUE(pointTimes().empty());
    EXPECT_EQ(count(said(), "cannot send"), 1u) << said();
    EXPECT_NE(said().find("chmod 600"), std::string::npos) << said();

    std::string before = said();
    log = startSender({"--influx-credentials", credentials("user=admin\npassword=adm1n\n", 0600)});
    expectPoints(timesOf(rows));
    log->signal(SIGTERM);
    EXPECT_EQ(log->waitExit(10000ms), 0);
    EXPECT_EQ(said().find("chmod 600", before.size()), std::string::npos) << said();
}

// A stop sends the rows of its last second at once, not at the next start; with the engine gone
// it says how many are left and still ends promptly.
TEST_F(NavlogInflux, AStopSendsItsLastRowsOrSaysWhatIsLeft) {
    e2e::process replay({NAVREPLAY_PATH, "--simulate", "--rate", "10"}, quiet);
    auto log = startNavlog(record.path());
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline &&
           (storedTimes(record.path()).size() < 30 || pointTimes().size() < 10)) {
        std::this_thread::sleep_for(200ms);
    }
    log->signal(SIGTERM);
    EXPECT_EQ(log->waitExit(15000ms), 0);
    // At once: nothing else will send them.
    EXPECT_EQ(pointTimes(), storedTimes(record.path()));

    influx.stop();
    log = startNavlog(record.path());
    std::size_t stored = storedTimes(record.path()).size();
    deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline &&
           storedTimes(record.path()).size() < stored + 20) {
        std::this_thread::sleep_for(200ms);
    }
    auto began = std::chrono::steady_clock::now();
    log->signal(SIGTERM);
    EXPECT_EQ(log->waitExit(15000ms), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    std::string err = log->err();
    EXPECT_NE(err.find("rows not yet sent to InfluxDB"), std::string::npos) << err;
}

}  // namespace

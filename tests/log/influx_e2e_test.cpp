// Delivery ashore to a real InfluxDB (Debian's influxd, started here on loopback with a data
// folder of its own): it is stopped and started again, navlog is killed and started again, and
// at the end InfluxDB holds exactly the rows of the day files, none missing and none twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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
    std::FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::pair<int, std::string> influxQuery(const std::string &query) {
    return shell(std::string("influx -host ") + influxAddress + " -port " +
                 std::to_string(influxPort) + " -database nav -precision u -format csv -execute '" +
                 query + "'");
}

// influxd with its own configuration, data and log under one folder.
class influxServer {
  public:
    explicit influxServer(const std::string &dir) : dir_(dir) {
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
                                                 "  log-enabled = false\n";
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

}  // namespace

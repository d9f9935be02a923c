// navquery as a program: its exit statuses, its output and watch mode, against fake servers on
// loopback and the real server.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <optional>
#include <thread>

#include "server/query.h"
#include "toolRun.h"

namespace {

using namespace toolsE2e;

// What the server sends for "HEADER": the clients under test take it as it is.
const std::string header(headerString);

// Ship time 6 s old, vehicle fix 42 s old.
const std::string record =
    "1709626026,1709626020,NO_ITEM,NO_ITEM,-12.500000,-45.123457,2,10.100000,0.900000,"
    "1709626020,271.250000,NO_ITEM,NO_ITEM,NO_ITEM,1709625984.000000,-12.500123,-45.000321,"
    "850.250000,NO_ITEM,NO_ITEM,NO_ITEM,NO_ITEM,2024,64,Tue Mar  5 08:07:06 2024,+0";

constexpr int queryPort = 8080;

// text with the first `a` and the first `b` after it exchanged.
std::string swapped(std::string text, const std::string &a, const std::string &b) {
    std::size_t at = text.find(a);
    std::size_t bt = text.find(b, at);
    text.replace(bt, b.size(), a);
    text.replace(at, a.size(), b);
    return text;
}

TEST(Navquery, PrintsAServersRecordInTheFormatAsked) {
    fakeServer server(queryPort, header, record);
    toolResult csv = runTool(
        navquery({"--format", "csv", "--channels", "SHIP.GPS.LAT,ROV.KELTO.DEPTH", "--ages"}));
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out,
              "SHIP.GPS.LAT,ROV.KELTO.DEPTH,SHIP.GPS.TIME.AGE,ROV.POSITION.LAT.UTC.AGE\n"
              "-12.500000,850.250000,6,42\n");
    EXPECT_EQ(csv.err, "");

    toolResult table = runTool(navquery({"--format", "table", "--channels", "SHIP.GPS.LAT"}));
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out,
              "SHIP.GPS.LAT              -12.500000\n"
              "SHIP.GPS.TIME.AGE         6 s\n"
              "ROV.POSITION.LAT.UTC.AGE  42 s\n");
    // Off a terminal the default is CSV.
    toolResult plain = runTool(navquery({}));
    EXPECT_EQ(plain.out, header + "\n" + record + "\n");

    // Output that cannot be written is a failure of its own, status 1.
    e2e::process full(navquery({"--format", "csv"}), {.stdoutPath = "/dev/full"});
    EXPECT_EQ(full.waitExit(5s), 1);
    EXPECT_TRUE(full.err().starts_with("navquery: cannot write output: No space left on device"))
        << full.err();
}

TEST(Navquery, ReadsRepliesLongerThanAKilobyteWhole) {
    std::string huge = "-" + std::string(309, '9') + ".000000";
    std::string longRecord = record;
    for (const char *value : {"-12.500000", "-45.123457", "850.250000", "271.250000"}) {
        longRecord.replace(longRecord.find(value), std::string_view(value).size(), huge);
    }
    ASSERT_GT(longRecord.size(), 1024u);
    fakeServer server(queryPort, header, longRecord);
    toolResult r = runTool(navquery({"--format", "json", "--channels", "ROV.KELTO.DEPTH"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ROV.KELTO.DEPTH\":" + huge + "}\n");
}

TEST(Navquery, NoReplyInTimeGivesStatus3AfterEveryRetry) {
    // A port where something listens but never answers: each try sends the header query again.
    int silent = e2e::occupyUdpPort(queryPort);
    ASSERT_GE(silent, 0);
    toolResult r = runTool(navquery({"--timeout", "0.2", "--retries", "2"}));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "navquery: no header from 127.0.0.1:8080 within 0.2 s (3 tries)\n");
    int queries = 0;
    char buf[64];
    while (recv(silent, buf, sizeof buf, MSG_DONTWAIT) == 6 &&
           std::string_view(buf, 6) == "HEADER") {
        ++queries;
    }
    EXPECT_EQ(queries, 3);
    close(silent);
}

TEST(Navquery, AnOutageEndsAtOnceWithStatus3) {
    // Each case would wait 3 tries of 20 s if the tool waited out its time-out; the run is given
    // far less than one.
    struct outageCase {
        const char *name;
        std::vector<std::string> args;
        const char *err;
    };
    const outageCase cases[] = {
        {"a port where nothing listens",
         {"--port", "9"},
         "navquery: no header from 127.0.0.1:9: nothing listens on that port\n"},
        // The private namespace has loopback alone, so the kernel refuses the route at once and
        // nothing is sent anywhere.
        {"a network with no route",
         {"--host", "192.0.2.1"},
         "navquery: no header from 192.0.2.1:8080: Network is unreachable\n"},
        {"a blackhole route",
         {"--host", "198.51.100.1"},
         "navquery: no header from 198.51.100.1:8080: the route there refuses: Invalid "
         "argument\n"},
        {"a prohibit route",
         {"--host", "203.0.113.1"},
         "navquery: no header from 203.0.113.1:8080: the route there refuses: Permission "
         "denied\n"},
        // No name server answers inside the private namespace: a lookup that fails for now, as
        // at boot, which is no mistake on the command line.
        {"a name that cannot be looked up for now",
         {"--host", "no-such-host.invalid"},
         "navquery: cannot resolve host 'no-such-host.invalid': Temporary failure in name "
         "resolution\n"},
    };
    ASSERT_EQ(std::system("ip route add blackhole 198.51.100.0/24 && "
                          "ip route add prohibit 203.0.113.0/24"),
              0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--timeout", "20", "--retries", "2"});
        toolResult r = runTool(navquery(args), 5s);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Navquery, MalformedRepliesGiveStatus4) {
    struct badCase {
        const char *name;
        std::string header;
        std::string record;
        const char *why;
    };
    const badCase cases[] = {
        {"a header of 25 names", header.substr(0, header.rfind(',')), record,
         "header has 25 names, expected 26"},
        {"a record of 25 fields", header, record.substr(0, record.rfind(',')),
         "record has 25 fields, expected 26"},
        {"a record with a comma after the last field", header, record + ",",
         "record has 27 fields, expected 26"},
        {"a record with a word for a value", header,
         std::string(record).replace(record.find("850.250000"), 10, "deep"),
         "record field 18 'deep' is neither a number nor NO_ITEM"},
        {"the header sent for a record", header, header,
         "record field 1 'LOGHOST.SYSTEM.UTC' is neither a number nor NO_ITEM"},
        {"a header with latitude and longitude swapped", swapped(header, "LAT", "LON"), record,
         "header name 5 is 'SHIP.GPS.LON', expected 'SHIP.GPS.LAT'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fakeServer server(queryPort, c.header, c.record);
        toolResult r = runTool(navquery({"--format", "json", "--timeout", "0.5"}));
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err,
                  std::string("navquery: malformed reply from 127.0.0.1:8080: ") + c.why + "\n");
    }
}

TEST(Navquery, StaleDataGivesStatus5) {
    {
        fakeServer server(queryPort, header, record);
        // Ages 6 s and 42 s: stale only when one exceeds the limit.
        toolResult fresh = runTool(navquery({"--format", "csv", "--max-age", "42"}));
        EXPECT_EQ(fresh.status, 0) << fresh.err;
        toolResult stale = runTool(navquery({"--format", "csv", "--max-age", "41.5"}));
        EXPECT_EQ(stale.status, 5);
        EXPECT_EQ(stale.out, header + "\n" + record + "\n");  // the record is still printed
        EXPECT_EQ(stale.err,
                  "navquery: stale data: the vehicle's fix is 42 s old, more than 41.5 s\n");
    }
    {
        // The vehicle on deck: its old fix does not make the ship's data stale.
        fakeServer server(queryPort, header, record);
        toolResult ship = runTool(navquery({"--max-age", "10", "--source", "ship"}));
        EXPECT_EQ(ship.status, 0) << ship.err;
        toolResult rov = runTool(navquery({"--max-age", "10", "--source", "rov"}));
        EXPECT_EQ(rov.status, 5);
        EXPECT_EQ(rov.err, "navquery: stale data: the vehicle's fix is 42 s old, more than 10 s\n");
    }
    {
        // A date-and-time sentence dated 4 s ahead of the host clock.
        std::string ahead =
            std::string(record).replace(record.find("1709626020"), 10, "1709626030");
        fakeServer server(queryPort, header, ahead);
        toolResult r = runTool(navquery({"--max-age", "3600", "--source", "ship"}));
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.err,
                  "navquery: stale data: the ship's date-and-time sentence is dated 4 s ahead of "
                  "the host clock, more than 2 s: the clocks disagree\n");
        toolResult tolerated =
            runTool(navquery({"--max-age", "3600", "--source", "ship", "--clock-tolerance", "4"}));
        EXPECT_EQ(tolerated.status, 0) << tolerated.err;
    }
    {
        // No age can be measured from a host clock that is no time: that is the reply at fault,
        // not the data.
        for (const char *clock : {"nan", "NO_ITEM"}) {
            SCOPED_TRACE(clock);
            std::string noClock = std::string(record).replace(0, 10, clock);
            fakeServer server(queryPort, header, noClock);
            toolResult r = runTool(navquery({"--max-age", "3600"}));
            EXPECT_EQ(r.status, 4);
            EXPECT_EQ(r.err, std::string("navquery: malformed reply from 127.0.0.1:8080: "
                                         "LOGHOST.SYSTEM.UTC is '") +
                                 clock + "', not a time: no data age can be judged\n");
        }
    }
    // The real server before any sentence: nothing received counts as stale.
    tempDir dir;
    auto real = e2e::startServer({.stdoutPath = dir.path("server.out")});
    toolResult empty = runTool(navquery({"--format", "json", "--max-age", "3600"}));
    EXPECT_EQ(empty.status, 5);
    EXPECT_EQ(empty.err,
              "navquery: stale data: no ship's date-and-time sentence received\n"
              "navquery: stale data: no vehicle's fix received\n");
}

TEST(Navquery, WatchModeRecordsUntilInterruptedWithEveryLineWhole) {
    tempDir dir;
    auto server = e2e::startServer({.stdoutPath = dir.path("server.out")});
    e2e::process watch(navquery({"--watch", "--interval", "0.05", "--format", "csv"}));
    // Records are flushed as they come, so they can be seen while the watch goes on.
    auto lines = [&] { return std::count(watch.out().begin(), watch.out().end(), '\n'); };
    for (int i = 0; i < 100 && lines() < 4; ++i) watch.readStdout(watch.out().size() + 1, 100ms);
    ASSERT_GE(lines(), 4) << watch.out();

    kill(watch.pid(), SIGINT);
    EXPECT_EQ(watch.waitExit(5s), 0);
    watch.readStdout(SIZE_MAX, 2s);
    const std::string &out = watch.out();
    EXPECT_TRUE(out.ends_with("\n"));
    std::vector<std::string> rows = splitLines(out);
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0], header);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), ','), 25) << rows[i];
        EXPECT_TRUE(rows[i].ends_with(",+0")) << rows[i];
    }
    EXPECT_EQ(watch.err(), "");
}

TEST(Navquery, AWatchStartedBeforeTheServerWaitsForIt) {
    e2e::process watch(navquery({"--watch", "--interval", "0.1", "--format", "csv"}));
    // Several polls find nothing listening, and the watch goes on.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(watch.alive()) << e2e::howItEnded(watch);
    tempDir dir;
    auto server = e2e::startServer({.stdoutPath = dir.path("server.out")});
    EXPECT_TRUE(watch.waitForStdout(",+0\n", 10s)) << watch.out();
    kill(watch.pid(), SIGINT);
    EXPECT_EQ(watch.waitExit(5s), 3);  // the first failure's
    EXPECT_TRUE(watch.out().starts_with(header + "\n")) << watch.out();
    EXPECT_TRUE(watch.err().starts_with(
        "navquery: no header from 127.0.0.1:8080: nothing listens on that port\n"))
        << watch.err();
}

TEST(Navquery, AWatchEndsWithItsFirstFailuresStatus) {
    // Malformed (4), then no reply (3), then stale (5), then fine: neither the last, the least
    // nor the worst failure, but the first.
    std::string malformed = record.substr(0, record.rfind(','));
    std::string stale = std::string(record).replace(0, 10, "1709626126");  // 100 s later
    fakeServer server(queryPort, header, {malformed, "", stale, record});
    // A second to answer: a reply the scheduler holds up must not be taken for the one never sent.
    e2e::process watch(navquery({"--watch", "--interval", "0.05", "--timeout", "1", "--retries",
                                 "0", "--format", "csv", "--max-age", "50"}));
    auto records = [&] { return std::count(watch.out().begin(), watch.out().end(), '\n') - 1; };
    for (int i = 0; i < 100 && records() < 3; ++i) watch.readStdout(watch.out().size() + 1, 100ms);
    ASSERT_GE(records(), 3) << watch.out();
    kill(watch.pid(), SIGTERM);
    EXPECT_EQ(watch.waitExit(5s), 4);
    std::vector<std::string> err = splitLines(watch.err());
    ASSERT_GE(err.size(), 3u) << watch.err();
    EXPECT_TRUE(err[0].starts_with("navquery: malformed reply from 127.0.0.1:8080: ")) << err[0];
    EXPECT_EQ(err[1], "navquery: no record from 127.0.0.1:8080 within 1 s (1 try)");
    EXPECT_TRUE(err[2].starts_with("navquery: stale data: ")) << err[2];
}

TEST(Navquery, AReplyThatComesAfterItsTryIsNotTakenForTheNextAnswer) {
    // The server answers the first record query 2.5 s late, well after the 1 s try has given
    // up, and the second at once: the second poll must show the second answer, not the late
    // first. Seconds apart, so that a busy machine cannot blur which came when.
    int port = e2e::occupyUdpPort(queryPort);
    ASSERT_GE(port, 0);
    std::string lateRecord = std::string(record).replace(0, 10, "1709626001");
    e2e::process watch(navquery({"--count", "2", "--interval", "4", "--timeout", "1", "--retries",
                                 "0", "--format", "csv"}));
    for (int query = 0; query < 3; ++query) {
        pollfd ready{port, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 5000), 1) << "query " << query;
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ASSERT_GT(recvfrom(port, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 0);
        if (query == 1) std::this_thread::sleep_for(2500ms);
        const std::string &reply = query == 0 ? header : query == 1 ? lateRecord : record;
        sendto(port, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
    watch.readStdout(SIZE_MAX, 5s);
    EXPECT_EQ(watch.waitExit(5s), 3);  // the first poll's: no record in time
    EXPECT_EQ(watch.out(), header + "\n" + record + "\n");
    close(port);
}

TEST(Navquery, APollThatRanLateIsFollowedByOneAtOnceNotABurst) {
    // The first record query goes unanswered for 1.5 s, three intervals: the polls after it keep
    // their cadence from there, so the three take a full second more, not an instant.
    fakeServer server(queryPort, header, {"", record});
    auto start = std::chrono::steady_clock::now();
    toolResult r = runTool(navquery({"--count", "4", "--interval", "0.5", "--timeout", "1.5",
                                     "--retries", "0", "--format", "csv"}));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(server.recordQueries(), 4);
    EXPECT_GE(took, 2400ms);
}

TEST(Navquery, AStopEndsAWatchAtOnceWhateverItWasDoing) {
    // Each moment a stop can come in, with 30 s ahead: waiting for the next poll, waiting for a
    // reply that does not come, polling a server that is not there.
    struct stopCase {
        const char *name;
        std::vector<std::string> args;
        bool answered;  // a server answers, and the stop comes after its first record
        int status;
        bool stalled = false;  // the stop comes once the watch waits on its output
    };
    const stopCase cases[] = {
        {"between polls", {"--interval", "30"}, true, 0},
        {"waiting for a reply", {"--timeout", "30"}, false, 0},
        {"with nothing listening", {"--interval", "30", "--port", "9"}, false, 3},
        // Standard output is a pipe that nobody reads after the first record: it fills, and
        // the watch waits on it.
        {"writing to a reader that stopped reading",
         {"--interval", "0.001", "--format", "json", "--ages"},
         true,
         0,
         true},
    };
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + sigabbrev_np(signal));
            std::optional<fakeServer> server;
            int silent = -1;
            if (c.answered) {
                server.emplace(queryPort, header, record);
            } else {
                silent = e2e::occupyUdpPort(queryPort);
            }
            std::vector<std::string> args = {"--watch", "--format", "csv"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            e2e::process watch(navquery(args));
            if (c.answered) {
                ASSERT_TRUE(watch.waitForStdout(c.stalled ? "}\n" : ",+0\n", 5s)) << watch.out();
            } else if (c.status == 0) {
                // The query has come: the watch now waits for the reply.
                pollfd query{silent, POLLIN, 0};
                ASSERT_EQ(poll(&query, 1, 10000), 1) << "no query came";
            }
            // Polls stop coming once the pipe nobody reads is full and the watch waits on it.
            for (int i = 0, last = -1; c.stalled && i < 50 && server->recordQueries() != last;
                 ++i) {
                last = server->recordQueries();
                std::this_thread::sleep_for(200ms);
            }
            ASSERT_TRUE(waitForSignalHandler(watch.pid(), signal))
                << "the stop would come too soon";
            kill(watch.pid(), signal);
            EXPECT_EQ(watch.waitExit(2s), c.status) << e2e::howItEnded(watch);
            if (silent >= 0) close(silent);
        }
    }
}

TEST(Navquery, AClosedOutputIsAFailureNotADeath) {
    fakeServer server(queryPort, header, record);
    e2e::process watch(navquery({"--watch", "--interval", "0.05", "--format", "csv"}));
    ASSERT_TRUE(watch.waitForStdout(",+0\n", 5s));
    watch.closeStdoutReader();
    EXPECT_EQ(watch.waitExit(5s), 1) << e2e::howItEnded(watch);
    EXPECT_NE(watch.err().find("navquery: cannot write output: Broken pipe\n"), std::string::npos)
        << watch.err();
}

TEST(Navquery, CountEndsTheWatch) {
    fakeServer server(queryPort, header, record);
    toolResult r = runTool(navquery({"--count", "3", "--interval", "0.01", "--format", "json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = splitLines(r.out);
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(server.headerQueries(), 1);
    EXPECT_EQ(server.recordQueries(), 3);
}

TEST(Navquery, UsageErrorsGiveStatus2AndHelpListsTheStatuses) {
    std::string help = checkHelpAndVersion(navquery({}));
    for (const char *line : {"  0  success\n", "  2  usage error", "  3  no reply in time",
                             "  4  malformed reply\n", "  5  stale data"}) {
        EXPECT_NE(help.find(line), std::string::npos) << line;
    }

    toolResult list = runTool(navquery({"--list-channels"}));
    EXPECT_EQ(list.status, 0);
    std::string joined = list.out;
    std::replace(joined.begin(), joined.end(), '\n', ',');
    EXPECT_EQ(joined, header + ",");

    struct usageCase {
        std::vector<std::string> args;
        const char *why;
    };
    const usageCase cases[] = {
        {{"--bogus"}, "navquery: unknown option --bogus\n"},
        {{"extra"}, "navquery: unexpected argument 'extra'\n"},
        {{"--channels", "SHIP.GPS.LAT,DEPTH,Nope"},
         "navquery: unknown channel 'DEPTH', 'Nope' (--list-channels shows the names)\n"},
        {{"--format", "xml"}, "navquery: --format needs table, csv or json, not 'xml'\n"},
        {{"--timeout", "0"}, "navquery: --timeout needs a number above 0 up to 3600, not '0'\n"},
        {{"--count", "-1"}, "navquery: --count needs a whole number from 1 up, not '-1'\n"},
        {{"--port"}, "navquery: --port needs a value\n"},
        {{"--retries", "101"},
         "navquery: --retries needs a whole number from 0 to 100, not '101'\n"},
        {{"--watch=yes"}, "navquery: --watch takes no value\n"},
        {{"--source", "deck"}, "navquery: --source needs ship, rov or both, not 'deck'\n"},
        {{"--clock-tolerance", "-1"},
         "navquery: --clock-tolerance needs a number from 0 to 1e+06, not '-1'\n"},
        {{"--host", "no..such-host"}, "navquery: cannot resolve host 'no..such-host'"},
    };
    for (const auto &c : cases) {
        toolResult r = runTool(navquery(c.args));
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_TRUE(r.err.starts_with(c.why)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace

// navdisplay end to end over HTTP, polling a scripted server on loopback inside the test's
// private network namespace: the JSON answers for a table of records, the bounded history,
// silence and malformed replies, the page, the address it serves on, and a clean stop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "displayTestKit.h"
#include "harness.h"
#include "records.h"

namespace {

using namespace displayTest;
using json = nlohmann::json;

const std::vector<std::string> quickPolls = {"--interval", "0.2", "--timeout", "0.2"};

struct servedCase {
    const char *name;
    std::string record;
    std::vector<std::pair<std::string, std::string>> expected;  // key in the record, JSON text
};

TEST(NavdisplayHttp, ServesEachRecordUnderTheChannelNames) {
    scriptedServer server(8080);
    auto display = startDisplay(quickPolls);
    const servedCase cases[] = {
        {"nothing received yet",
         recordWith(zeroedRecord, {{0, "1709626001"}}),
         {{"SHIP.GPS.TIME", "0"},
          {"ROV.PRESSURE", "null"},
          {"SHIP.GPS.LAT", "0.0"},
          {"LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING", "\"Tue Mar  5 08:07:06 2024\""},
          {"SHIP.GPS.TIME.AGE", "null"},
          {"ROV.POSITION.LAT.UTC.AGE", "null"}}},
        {"live values and both ages",
         recordWith(liveRecord, {{0, "1709626026"}}),
         {{"LOGHOST.SYSTEM.UTC", "1709626026"},
          {"SHIP.GPS.LON", "-45.123457"},
          {"SHIP.GYRO.DEGREES", "271.25"},
          {"ROV.KELTO.DEPTH", "850.25"},
          {"SHIP.GPS.TIME.AGE", "6.0"},
          {"ROV.POSITION.LAT.UTC.AGE", "42.0"}}},
        {"infinities and not-a-number",
         recordWith(liveRecord, {{0, "1709626027"}, {4, "inf"}, {8, "-nan"}, {17, "-inf"}}),
         {{"SHIP.GPS.LAT", "null"}, {"SHIP.GPS.HDOP", "null"}, {"ROV.KELTO.DEPTH", "null"}}},
        {"a ship with a fix and a vehicle without one",
         recordWith(liveRecord, {{0, "1709626028"},
                                 {14, "0.000000"},
                                 {15, "0.000000"},
                                 {16, "0.000000"},
                                 {17, "0.000000"}}),
         {{"SHIP.GPS.LAT", "-12.5"},
          {"ROV.POSITION.LAT.UTC", "0.0"},
          {"ROV.POSITION.LAT.UTC.AGE", "null"}}},
    };
    for (const servedCase &c : cases) {
        SCOPED_TRACE(c.name);
        long long host = std::stoll(c.record.substr(0, c.record.find(',')));
        server.answerWith(c.record);
        json latest = waitForLatest([&](const json &j) { return showsHostTime(j, host); });
        ASSERT_TRUE(showsHostTime(latest, host)) << latest.dump();
        EXPECT_EQ(latest["server"], "127.0.0.1:8080");
        EXPECT_EQ(latest["poll"]["outcome"], "answered");
        EXPECT_EQ(latest["record"].size(), 28u);
        for (const auto &[key, value] : c.expected) {
            EXPECT_EQ(latest["record"][key].dump(), value) << key;
        }
    }
}

TEST(NavdisplayHttp, HistoryIsBoundedAndServedFromASequenceNumber) {
    scriptedServer server(8080);
    server.answerWith(liveRecord);
    std::vector<std::string> args = quickPolls;
    args.insert(args.end(), {"--history", "2"});  // 2 s at 0.2 s: 10 samples
    auto display = startDisplay(args);

    json history;
    for (int i = 0; i < 100; ++i) {
        auto reply = httpGet("/api/history");
        ASSERT_TRUE(reply);
        history = json::parse(reply->body);
        if (history["newest"].get<int>() >= 14) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(history["newest"].get<int>(), 14) << history.dump();
    EXPECT_EQ(history["capacity"], 10);
    const json &samples = history["samples"];
    ASSERT_EQ(samples.size(), 10u);
    int newest = history["newest"];
    EXPECT_EQ(samples.back()["seq"], newest);
    EXPECT_EQ(samples.front()["seq"], newest - 9);
    EXPECT_EQ(samples.back()["ROV.KELTO.DEPTH"], 850.25);

    json newer =
        json::parse(httpGet(std::string("/api/history?after=") + std::to_string(newest))->body);
    for (const json &sample : newer["samples"]) EXPECT_GT(sample["seq"].get<int>(), newest);
    json unreadable = json::parse(httpGet("/api/history?after=soon")->body);
    EXPECT_EQ(unreadable["samples"].size(), 10u);
}

// A page's poll for the few samples that are new, on its kept-alive connection, is answered at
// once: no part of the reply waits for the page's acknowledgement of another, which the page's
// side holds back for tens of milliseconds when it has nothing to send. So too for a reply of
// more parts than one write takes (a page back after a minute away).
TEST(NavdisplayHttp, AKeptAliveConnectionsNewSamplesComeAtOnce) {
    scriptedServer server(8080);
    server.answerWith(liveRecord);
    auto display = startDisplay({"--interval", "0.1", "--timeout", "0.2"});
    int newest = 0;
    for (int i = 0; i < 200 && newest < 50; ++i) {
        newest = json::parse(httpGet("/api/history")->body)["newest"].get<int>();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(newest, 50);
    int page = connectTo("127.0.0.1", displayPort);
    ASSERT_GE(page, 0);
    for (int back : {6, 45}) {
        SCOPED_TRACE(std::to_string(back) + " samples");
        const std::string ask = "GET /api/history?after=" + std::to_string(newest - back) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n";
        // Each of the twelve waited the acknowledgement's delay (40 ms or more); a few may on a
        // busy machine, not most.
        int slow = 0;
        for (int i = 0; i < 12; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto reply = exchangeOn(page, ask, 2s);
            ASSERT_TRUE(reply && reply->status == 200);
            if (std::chrono::steady_clock::now() - start >= 40ms) ++slow;
        }
        EXPECT_LT(slow, 6) << slow << " of 12 replies took 40 ms or more";
    }
    close(page);
}

TEST(NavdisplayHttp, SilenceAndMalformedRepliesAreReportedAndTheLastRecordKept) {
    scriptedServer server(8080);
    server.answerWith(liveRecord);
    auto display = startDisplay(quickPolls);
    ASSERT_TRUE(showsHostTime(
        waitForLatest([](const json &j) { return showsHostTime(j, 1709626026); }), 1709626026));

    server.keepSilent(true);
    json silent = waitForLatest([](const json &j) { return j["poll"]["outcome"] == "silent"; });
    ASSERT_EQ(silent["poll"]["outcome"], "silent") << silent.dump();
    EXPECT_FALSE(silent["poll"]["problem"].get<std::string>().empty());
    EXPECT_TRUE(showsHostTime(silent, 1709626026));
    EXPECT_GT(silent["recordAge"].get<double>(), 0);

    server.answerWith("hello");
    server.keepSilent(false);
    json malformed =
        waitForLatest([](const json &j) { return j["poll"]["outcome"] == "malformed"; });
    ASSERT_EQ(malformed["poll"]["outcome"], "malformed") << malformed.dump();
    EXPECT_EQ(malformed["poll"]["problem"], "record has 1 fields, expected 26");

    server.answerWith(recordWith(liveRecord, {{0, "1709626040"}}));
    json back = waitForLatest([](const json &j) { return showsHostTime(j, 1709626040); });
    EXPECT_EQ(back["poll"]["outcome"], "answered") << back.dump();
}

// Values are read by position: a server naming its channels otherwise is not believed.
TEST(NavdisplayHttp, AHeaderWithOtherNamesIsMalformedAndNoRecordShown) {
    scriptedServer server(8080);
    std::string swapped(serverHeader);
    swapped.replace(swapped.find("SHIP.GPS.LAT,SHIP.GPS.LON"), 25, "SHIP.GPS.LON,SHIP.GPS.LAT");
    server.answerHeaderWith(swapped);
    server.answerWith(liveRecord);
    auto display = startDisplay(quickPolls);
    json latest = waitForLatest([](const json &j) { return j["poll"]["outcome"] == "malformed"; });
    EXPECT_EQ(latest["poll"]["problem"], "header name 5 is 'SHIP.GPS.LON', expected 'SHIP.GPS.LAT'")
        << latest.dump();
    EXPECT_TRUE(latest["record"].is_null());
}

TEST(NavdisplayHttp, NoServerAtAllIsSilenceWithoutARecord) {
    auto display = startDisplay({"--port", "8079", "--interval", "0.2", "--timeout", "0.2"});
    json latest = waitForLatest([](const json &j) { return j["poll"]["outcome"] == "silent"; });
    EXPECT_EQ(latest["poll"]["outcome"], "silent") << latest.dump();
    EXPECT_EQ(latest["poll"]["problem"], "nothing listens on that port");
    EXPECT_TRUE(latest["record"].is_null());
    EXPECT_TRUE(latest["recordAge"].is_null());
}

TEST(NavdisplayHttp, ServesThePageItsPartsAndTheConfiguration) {
    auto display = startDisplay({"--amber-after", "3", "--red-after", "7", "--interval", "0.5"});
    auto page = httpGet("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
    EXPECT_NE(page->securityPolicy.find("default-src 'self'"), std::string::npos);
    EXPECT_NE(page->body.find("<script src=\"/display.js\""), std::string::npos);

    auto script = httpGet("/display.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->contentType, "text/javascript; charset=utf-8");
    EXPECT_EQ(httpGet("/elsewhere.js")->status, 404);

    auto config = httpGet("/api/config");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->contentType, "application/json");
    EXPECT_EQ(config->body, R"({"server":"127.0.0.1:8080","interval":0.5,"historySeconds":3600.0,)"
                            R"("amberAfter":3.0,"redAfter":7.0})");
}

// 127.0.0.2 is this host too, but not the address navdisplay was told to serve on.
TEST(NavdisplayHttp, ServesOnLoopbackOnlyUnlessToldOtherwise) {
    {
        auto display = startDisplay({});
        EXPECT_TRUE(httpGet("/api/config", displayPort, "127.0.0.1"));
        EXPECT_FALSE(httpGet("/api/config", displayPort, "127.0.0.2"));
    }
    auto everywhere = startDisplay({"--listen", "0.0.0.0"});
    auto reply = httpGet("/api/config", displayPort, "127.0.0.2");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST(NavdisplayHttp, StopsCleanlyOnSigterm) {
    scriptedServer server(8080);
    server.answerWith(liveRecord);
    auto display = startDisplay(quickPolls);
    waitForLatest([](const json &j) { return showsHostTime(j, 1709626026); });
    display->signal(SIGTERM);
    EXPECT_EQ(display->waitExit(5000ms), 0) << display->err();
}

// Every place the display can wait, with 30 s ahead of it: a stop ends it within 2 s, whatever
// it was doing.
TEST(NavdisplayHttp, AStopEndsItAtOnceWhateverItWasWaitingFor) {
    struct stopCase {
        const char *name;
        bool answered;         // the server answers, and the stop comes after a record is shown
        bool halfSentRequest;  // a browser has sent part of a request and waits
    };
    const stopCase cases[] = {
        {"between polls", true, false},
        {"waiting for a reply that does not come", false, false},
        {"holding a half-sent request", true, true},
    };
    for (int signal : {SIGINT, SIGTERM}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (signal == SIGINT ? ", SIGINT" : ", SIGTERM"));
            scriptedServer server(8080);
            server.answerWith(liveRecord);
            server.keepSilent(!c.answered);
            auto display = startDisplay({"--interval", "30", "--timeout", "30"});
            if (c.answered) {
                waitForLatest([](const json &j) { return showsHostTime(j, 1709626026); });
            }
            int browser = -1;
            if (c.halfSentRequest) {
                browser = connectTo("127.0.0.1", displayPort);
                const std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
                ASSERT_EQ(write(browser, part.data(), part.size()),
                          static_cast<ssize_t>(part.size()));
            }
            ASSERT_TRUE(e2e::waitForSignalHandler(display->pid(), signal))
                << "the stop would come too soon";
            display->signal(signal);
            EXPECT_EQ(display->waitExit(2000ms), 0) << e2e::howItEnded(*display);
            if (browser >= 0) close(browser);
        }
    }
}

TEST(NavdisplayHttp, PrintsAnIpv6AddressAsABrowserTakesIt) {
    auto display = startDisplay({"--listen", "::1"});
    EXPECT_NE(display->out().find("on http://[::1]:8088/\n"), std::string::npos) << display->out();
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(displayPort);
    addr.sin6_addr = in6addr_loopback;
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
}

// navdisplay run to its end with these options, as from a shell.
struct ended {
    std::optional<int> status;  // nullopt: still running after five seconds
    std::string out, err;
};
ended runDisplay(const std::vector<std::string> &args) {
    std::vector<std::string> argv{NAVDISPLAY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::process p(argv);
    p.readStdout(SIZE_MAX, 5000ms);
    std::optional<int> status = p.waitExit(5000ms);
    return {status, p.out(), p.err()};
}

TEST(NavdisplayHttp, ExitStatusesAreAsTheHelpSays) {
    struct statusCase {
        std::vector<std::string> args;
        int status;
        const char *text;  // in standard output for 0, standard error otherwise
    };
    const statusCase cases[] = {
        {{"-h"}, 0, "  2  usage error"},
        {{"--help"}, 0, "  1  the page's port could not be bound"},
        {{"--version"}, 0, "navdisplay " TAVRIN_VERSION "\n"},
        {{"--listen", "loghost"}, 2, "navdisplay: --listen needs an IPv4 or IPv6 address"},
        // A documentation address: no interface of the private namespace has it.
        {{"--listen", "192.0.2.1"}, 2, "navdisplay: --listen 192.0.2.1 is not an address of this"},
        {{"--bogus"}, 2, "navdisplay: unknown option --bogus"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ended p = runDisplay(c.args);
        EXPECT_EQ(p.status, c.status);
        std::string shown = c.status == 0 ? p.out : p.err;
        EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
    }
}

// A usage error, whether found while reading the options or only at start-up, is one line and
// the hint every tool gives.
TEST(NavdisplayHttp, AUsageErrorIsOneLineAndTheHint) {
    struct usageCase {
        std::vector<std::string> args;
        std::string line;  // the start of the complaint
    };
    const usageCase cases[] = {
        {{"--host="}, "navdisplay: --host needs a value, not an empty one"},
        {{"--listen", ""}, "navdisplay: --listen needs a value, not an empty one"},
        {{"--amber-after", "10", "--red-after", "10"},
         "navdisplay: --red-after must be longer than --amber-after"},
        {{"--listen", "192.0.2.1"},
         "navdisplay: --listen 192.0.2.1 is not an address of this host"},
        {{"--host", "no..such-host"}, "navdisplay: cannot resolve host 'no..such-host': "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ended p = runDisplay(c.args);
        EXPECT_EQ(p.status, 2);
        const std::string &err = p.err;
        std::size_t end = err.find('\n');
        ASSERT_NE(end, std::string::npos) << err;
        EXPECT_TRUE(err.starts_with(c.line)) << err;
        EXPECT_EQ(err.substr(end + 1), "Try 'navdisplay --help' for more information.\n");
        EXPECT_EQ(p.out, "");
    }
}

// No name server answers inside the private namespace: a lookup that fails for now, as at boot
// before the network is up. That is no mistake in the command: status 1, which a service restarts.
TEST(NavdisplayHttp, AnUnansweredLookupIsAFailureNotAUsageError) {
    ended p = runDisplay({"--host", "no-such-host.invalid"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err,
              "navdisplay: cannot resolve host 'no-such-host.invalid': Temporary failure in name "
              "resolution\n");
    EXPECT_EQ(p.out, "");
}

TEST(NavdisplayHttp, RefusesAPortItCannotBind) {
    auto first = startDisplay({});
    auto second = startDisplay({});
    EXPECT_EQ(second->waitExit(5000ms), 1);
    EXPECT_NE(second->err().find("cannot serve the page on 127.0.0.1 port 8088"),
              std::string::npos);
}

// Connections that send an endless request head a byte at a time, opening a new one whenever
// the display closes one, until destroyed (or for 20 s at most).
class slowLoris {
  public:
    explicit slowLoris(int connections) : fds_(static_cast<std::size_t>(connections), -1) {
        thread_ = std::thread([this] { drip(); });
    }
    ~slowLoris() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) {
            if (fd >= 0) close(fd);
        }
    }
    slowLoris(const slowLoris &) = delete;
    slowLoris &operator=(const slowLoris &) = delete;

  private:
    void drip() {
        const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        const std::string filler = "X-Slow: a\r\n";
        std::vector<std::size_t> at(fds_.size(), 0);
        auto end = std::chrono::steady_clock::now() + 20s;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0) {
                    fds_[i] = connectTo("127.0.0.1", displayPort);
                    at[i] = 0;
                }
                if (fds_[i] < 0) continue;
                char c = at[i] < head.size() ? head[at[i]] : filler[(at[i] - head.size()) % 11];
                if (send(fds_[i], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                    close(fds_[i]);
                    fds_[i] = -1;
                }
                ++at[i];
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Connections opened and held, sending nothing.
std::vector<int> openFlood(int connections) {
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(displayPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        fds.push_back(fd);
    }
    return fds;
}

// A request head of endless header lines, sent until the display answers or refuses to read
// more, up to 32 MiB; the status it answered with, or 0.
int sendOversizedHead() {
    int fd = connectTo("127.0.0.1", displayPort);
    if (fd < 0) return 0;
    std::string chunk = "GET / HTTP/1.1\r\n";
    while (chunk.size() < 65536) chunk += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    std::string reply;
    for (std::size_t sent = 0; sent < (32u << 20);) {
        pollfd ready{fd, POLLIN | POLLOUT, 0};
        if (poll(&ready, 1, 2000) <= 0) break;
        if ((ready.revents & POLLIN) != 0) break;
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    pollfd ready{fd, POLLIN, 0};
    char buf[256];
    ssize_t n = poll(&ready, 1, 2000) > 0 ? recv(fd, buf, sizeof buf, 0) : 0;
    close(fd);
    std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return text.starts_with("HTTP/1.1 ") ? std::atoi(text.c_str() + 9) : 0;
}

std::string manyLines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "X-Line: " + std::to_string(i) + "\r\n";
    return lines;
}

TEST(NavdisplayHttp, HoldsUpToAHostileBrowser) {
    scriptedServer server(8080);
    server.answerWith(liveRecord);
    auto display = startDisplay(quickPolls);
    waitForLatest([](const json &j) { return showsHostTime(j, 1709626026); });
    long startKb = residentKb(display->pid());

    {
        slowLoris slow(16);
        std::vector<int> flood = openFlood(2000);
        std::this_thread::sleep_for(300ms);
        // A browser's page load and its polls, each answered within a second, several times
        // over while the attack goes on.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            for (const char *path : {"/", "/display.js", "/display.css", "/api/latest"}) {
                auto reply = httpExchange(
                    std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n", 1s);
                EXPECT_EQ(reply ? reply->status : 0, 200) << path;
            }
            std::this_thread::sleep_for(700ms);
        }
        for (int fd : flood) close(fd);
    }

    // A head with ever more header lines is refused long before it ends, and leaves no mark.
    EXPECT_EQ(sendOversizedHead(), 431);
    EXPECT_LT(residentKb(display->pid()), startKb + 4096) << "from " << startKb << " KiB";

    struct refusalCase {
        std::string request;
        int status;
    };
    const refusalCase refusals[] = {
        {"POST /api/latest HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405},
        {"GET /api/latest HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", 413},
        {"GET /nowhere HTTP/1.1\r\n\r\n", 404},
        {"NONSENSE\r\n\r\n", 400},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"GET / HTTP/1.1\r\n" + manyLines(100) + "\r\n", 200},
        {"GET / HTTP/1.1\r\n" + manyLines(101) + "\r\n", 431},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.request.substr(0, 40));
        auto reply = httpExchange(c.request, 2s);
        EXPECT_EQ(reply ? reply->status : 0, c.status);
    }
    auto after = httpGet("/api/latest");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

}  // namespace

namespace {

// What came back for one request on a connection of its own: the status, the bytes after the
// reply's head, and whether the display closed the connection within `wait` after.
struct seenExchange {
    int status = 0;
    std::size_t contentLength = 0;
    std::string head;
    std::string afterHead;
    bool closed = false;
};

seenExchange exchangeAndWatch(const std::string &request, std::chrono::milliseconds wait) {
    seenExchange seen;
    int fd = connectTo("127.0.0.1", displayPort);
    if (fd < 0) return seen;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    auto end = std::chrono::steady_clock::now() + 2s;
    bool headSeen = false;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        pollfd ready{fd, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
        if (poll(&ready, 1, left) <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            seen.closed = true;
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
        if (!headSeen && raw.find("\r\n\r\n") != std::string::npos) {
            headSeen = true;
            end = std::chrono::steady_clock::now() + wait;  // then watch for more, or the close
        }
    }
    close(fd);
    std::size_t headEnd = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return seen;
    seen.status = std::atoi(raw.c_str() + 9);
    std::size_t length = raw.find("Content-Length: ");
    if (length < headEnd) seen.contentLength = std::stoul(raw.substr(length + 16));
    seen.head = raw.substr(0, headEnd + 4);
    seen.afterHead = raw.substr(headEnd + 4);
    return seen;
}

TEST(NavdisplayHttp, AnswersAndClosesAsHttp11Says) {
    auto display = startDisplay({});
    struct protocolCase {
        const char *name;
        std::string request;
        int status;
        bool body;    // the whole body follows the head
        bool closes;  // the display ends the connection after the reply
    };
    const std::string nul =
        std::string("GET /api/config HTTP/1.1\r\nX-Odd: a") + '\0' + "b\r\n\r\n";
    const protocolCase cases[] = {
        {"GET keeps the connection", "GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n", 200, true,
         false},
        {"HEAD: headers and no body", "HEAD /api/config HTTP/1.1\r\nHost: x\r\n\r\n", 200, false,
         false},
        {"HTTP/1.0 ends it", "GET /api/config HTTP/1.0\r\n\r\n", 200, true, true},
        {"Connection: close ends it", "GET /api/config HTTP/1.1\r\nConnection: close\r\n\r\n", 200,
         true, true},
        {"close among other options",
         "GET /api/config HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", 200, true, true},
        {"no method, path and version", "NONSENSE\r\n\r\n", 400, true, true},
        {"a whole address as the target", "GET http://127.0.0.1:8088/ HTTP/1.1\r\n\r\n", 400, true,
         true},
        {"the asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400, true, true},
        {"a double space", "GET  /api/config HTTP/1.1\r\n\r\n", 400, true, true},
        {"a version with more after it", "GET /api/config HTTP/1.1junk\r\n\r\n", 400, true, true},
        {"not HTTP", "GET /api/config FTP/1.1\r\n\r\n", 400, true, true},
        {"a NUL in a header", nul, 400, true, true},
        {"a space before a header's colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, true, true},
        {"a version well formed but not served", "GET /api/config HTTP/2.0\r\n\r\n", 505, true,
         true},
        {"an old one", "GET /api/config HTTP/0.9\r\n\r\n", 505, true, true},
        {"a method not served", "DELETE /api/config HTTP/1.1\r\n\r\n", 405, true, true},
    };
    for (const protocolCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A second for the body and the close, well inside the five seconds a kept connection
        // may stay idle.
        seenExchange seen = exchangeAndWatch(c.request, 1000ms);
        EXPECT_EQ(seen.status, c.status);
        EXPECT_GT(seen.contentLength, 0u);
        EXPECT_EQ(seen.afterHead.size(), c.body ? seen.contentLength : 0u);
        EXPECT_EQ(seen.closed, c.closes);
        // A refused method is told which ones are served.
        if (c.status == 405) {
            EXPECT_NE(seen.head.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << seen.head;
        }
    }
}

// Every answer of the API describes its moment: a browser or a proxy that kept one would show
// old data as new.
TEST(NavdisplayHttp, TheApisAnswersAreNeverCached) {
    auto display = startDisplay({});
    for (const char *path : {"/api/latest", "/api/history", "/api/config"}) {
        SCOPED_TRACE(path);
        seenExchange seen = exchangeAndWatch(
            std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n", 100ms);
        EXPECT_EQ(seen.status, 200);
        EXPECT_NE(seen.head.find("\r\nCache-Control: no-store\r\n"), std::string::npos)
            << seen.head;
    }
}

// A kept-alive connection that asks nothing more is closed at its 5 s deadline, without a
// word: not sooner, not much later, and with no 408 for a request it never began.
TEST(NavdisplayHttp, AnIdleKeptAliveConnectionIsClosedQuietlyAtItsDeadline) {
    auto display = startDisplay({});
    int fd = connectTo("127.0.0.1", displayPort);
    ASSERT_GE(fd, 0);
    auto first = exchangeOn(fd, "GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n", 1s);
    ASSERT_TRUE(first && first->status == 200);
    auto answered = std::chrono::steady_clock::now();
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 9000), 1);
    double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
    char buf[256];
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0) << "bytes came before the close";
    EXPECT_GT(after, 4.0);
    EXPECT_LT(after, 7.0);
    close(fd);
}

// A full table: one connection from 127.0.0.3, the oldest of all, then 63 from 127.0.0.2. A new
// one pushes out the oldest of the address that holds the most, and the lone older one stays.
// A browser's kept-alive connection, which has read what it asked for, keeps its place; of the
// crowd that has asked nothing, the oldest goes.
TEST(NavdisplayHttp, AFullTablePushesOutTheOldestThatAskedNothing) {
    auto display = startDisplay({});
    int lone = connectFrom("127.0.0.3");
    ASSERT_GE(lone, 0);
    auto asked = exchangeOn(lone, "GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
    ASSERT_TRUE(asked && asked->status == 200);
    std::this_thread::sleep_for(100ms);
    std::vector<int> crowd;
    for (int i = 0; i < 63; ++i) {
        crowd.push_back(connectFrom("127.0.0.2"));
        if (i == 0) std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);
    auto reply = httpGet("/api/config");  // the 65th, from 127.0.0.1
    EXPECT_TRUE(reply && reply->status == 200);
    std::this_thread::sleep_for(300ms);

    auto closedNow = [](int fd) {
        pollfd ready{fd, POLLIN, 0};
        char byte;
        return poll(&ready, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(closedNow(crowd.front())) << "the oldest that asked nothing was kept";
    EXPECT_FALSE(closedNow(crowd.back()));
    auto loneReply = exchangeOn(lone, "GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n", 1s);
    EXPECT_TRUE(loneReply && loneReply->status == 200) << "the lone connection was pushed out";
    close(lone);
    for (int fd : crowd) close(fd);
}

// Replies of 60 KB each, 30 of them pipelined: more than the sockets between take at once, so
// the display must go on where each write stopped. Read a few KB at a time, each arrives whole.
TEST(NavdisplayHttp, RepliesLargerThanTheSocketReachASlowReaderWhole) {
    scriptedServer server(8080);
    const std::string timeString(60000, 't');
    server.answerWith(recordWith(liveRecord, {{24, timeString}}));
    auto display = startDisplay(quickPolls);
    waitForLatest([](const json &j) { return showsHostTime(j, 1709626026); });
    int fd = connectFrom("127.0.0.1", 2048);
    ASSERT_GE(fd, 0);
    const int count = 30;
    std::string requests;
    for (int i = 0; i < count; ++i) requests += "GET /api/latest HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
    std::string raw;
    int whole = 0;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (whole < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(2ms);
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) raw.append(buf, static_cast<std::size_t>(n));
        for (;;) {
            std::size_t headEnd = raw.find("\r\n\r\n");
            std::size_t length = raw.find("Content-Length: ");
            if (headEnd == std::string::npos || length > headEnd) break;
            std::size_t bodyEnd = headEnd + 4 + std::stoul(raw.substr(length + 16));
            if (raw.size() < bodyEnd) break;
            json latest =
                json::parse(raw.substr(headEnd + 4, bodyEnd - headEnd - 4), nullptr, false);
            ASSERT_FALSE(latest.is_discarded()) << "reply " << whole;
            EXPECT_EQ(latest["record"]["LOGHOST.SYSTEM.CLOCKTIME.TIMESTRING"], timeString);
            raw.erase(0, bodyEnd);
            ++whole;
        }
    }
    close(fd);
    EXPECT_EQ(whole, count);
}

}  // namespace

namespace {

// One thread serves the page and asks the server: a server that takes its time answering
// (here: never, with tries of 3 s) must not hold a page load or /api/latest while it is asked.
TEST(NavdisplayHttp, AServerThatDoesNotAnswerNeverHoldsThePage) {
    scriptedServer server(8080);
    server.keepSilent(true);
    auto display = startDisplay({"--interval", "0.2", "--timeout", "3", "--retries", "3"});
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::this_thread::sleep_for(300ms);
        for (const std::string &path : pageLoadMisses()) {
            ADD_FAILURE() << path << " not answered within 1 s";
        }
    }
}

// On every address there is no one address to open: it says so, and names this host's (in the
// test's namespace, loopback's only).
TEST(NavdisplayHttp, ListeningOnEveryAddressNamesTheOnesToOpen) {
    auto display = startDisplay({"--listen", "0.0.0.0"});
    EXPECT_NE(
        display->out().find("on every address of this host, port 8088: http://127.0.0.1:8088/\n"),
        std::string::npos)
        << display->out();
    EXPECT_EQ(display->out().find("0.0.0.0"), std::string::npos) << display->out();
}

// A wait that fails for any reason but a signal ends navdisplay with a message and status 1,
// rather than leaving a process that looks healthy and serves nothing. Lowering its open-file
// limit below the sockets it waits on makes its next wait fail.
TEST(NavdisplayHttp, AFailedWaitEndsItWithAMessage) {
    auto display = startDisplay({"--interval", "0.2"});
    rlimit one{1, 1};
    ASSERT_EQ(prlimit(display->pid(), RLIMIT_NOFILE, &one, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(display->waitExit(5000ms), 1);
    EXPECT_NE(display->err().find("navdisplay: waiting for the server and the page failed"),
              std::string::npos)
        << display->err();
}

}  // namespace

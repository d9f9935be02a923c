// The sender against a small HTTP endpoint of the test's own on loopback, which refuses the
// first requests: what goes out, in what batches, with which credentials, and where the mark
// ends. The end-to-end test against a real InfluxDB is in influx_e2e_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "log/influxSender.h"
#include "logTestKit.h"

namespace {

using namespace logTest;
using namespace std::chrono_literals;

struct httpRequest {
    std::string head;
    std::string body;
    int status;  // what it was answered
};

// What the endpoint answers a request: a status, whether as InfluxDB (with its version header)
// and a body.
struct httpReply {
    int status = 204;
    bool asEngine = true;
    std::string body;
};
using responder = std::function<httpReply(const httpRequest &)>;

// The engine's answers in order, then 204 for ever.
responder inTurn(std::vector<int> statuses) {
    auto left = std::make_shared<std::vector<int>>(std::move(statuses));
    return [left](const httpRequest &) {
        if (left->empty()) return httpReply{};
        int status = left->front();
        left->erase(left->begin());
        return httpReply{status, true, {}};
    };
}

// Answers each POST as `answer` says.
class fakeInflux {
  public:
    explicit fakeInflux(responder answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(fd_, 8);
        socklen_t len = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &len);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~fakeInflux() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<httpRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int client = accept(fd_, nullptr, nullptr);
            if (client >= 0) serveConnection(client);
        }
    }
    // One connection, any number of requests on it, until the client closes it.
    void serveConnection(int client) {
        std::string in;
        char chunk[65536];
        while (!stop_) {
            std::size_t headEnd = in.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string head = in.substr(0, headEnd);
                std::size_t at = head.find("Content-Length: ");
                std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
                if (in.size() >= headEnd + 4 + length) {
                    httpRequest request{head, in.substr(headEnd + 4, length), 0};
                    httpReply reply;
                    {
                        std::lock_guard lock(mutex_);
                        reply = answer_(request);
                        request.status = reply.status;
                        requests_.push_back(request);
                    }
                    in.erase(0, headEnd + 4 + length);
                    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\n" +
                                       (reply.asEngine ? "X-Influxdb-Version: 1.6.7\r\n" : "") +
                                       "Content-Length: " + std::to_string(reply.body.size()) +
                                       "\r\n\r\n" + reply.body;
                    send(client, text.data(), text.size(), MSG_NOSIGNAL);
                    continue;
                }
            }
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            in.append(chunk, static_cast<std::size_t>(n));
        }
        close(client);
    }

    int fd_;
    int port_;
    responder answer_;
    std::mutex mutex_;
    std::vector<httpRequest> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A running sender and what it said.
struct senderRun {
    senderRun(const std::string &dir, const influxOptions &o)
        : sender(dir, o, [this](const std::string &text) {
              std::lock_guard lock(mutex);
              said.push_back(text);
          }) {}
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex);
        return said;
    }
    // Waits, up to `limit`, until the sender has sent or set aside a day up to `rowid`.
    bool reaches(const std::string &day, std::int64_t rowid, std::chrono::seconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (sender.sentThrough(day) >= rowid) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> said;
    navlog::influxSender sender;
};

std::vector<navlog::navRow> rowsFrom(std::int64_t start, int count, double stepSeconds = 1) {
    std::vector<navlog::navRow> rows;
    for (int i = 0; i < count; ++i) {
        std::int64_t at = start + static_cast<std::int64_t>(i * stepSeconds * 1e6);
        rows.push_back(rowFor(at, {at / 1000000, at / 1000000, 10, 20, 1, 0, 0, 0, 0}));
    }
    return rows;
}

influxOptions optionsFor(const fakeInflux &server) {
    influxOptions o;
    o.url = server.url();
    o.database = "nav";
    o.backoffMaxSeconds = 2;
    return o;
}

std::vector<std::int64_t> timesIn(const std::string &body) {
    std::vector<std::int64_t> times;
    for (const auto &line : lines(body))
        times.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
    return times;
}

// The times of every row the engine stored: those of the requests it answered 204.
std::vector<std::int64_t> storedByEngine(fakeInflux &server) {
    std::vector<std::int64_t> times;
    for (const auto &r : server.requests()) {
        if (r.status != 204) continue;
        for (auto t : timesIn(r.body)) times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
}

std::vector<std::int64_t> timesOf(const std::vector<navlog::navRow> &rows) {
    std::vector<std::int64_t> times;
    for (const auto &row : rows) times.push_back(row.receivedUs);
    std::sort(times.begin(), times.end());
    return times;
}

std::size_t countSaying(const std::vector<std::string> &said, std::string_view what) {
    return static_cast<std::size_t>(std::count_if(said.begin(), said.end(), [&](const auto &s) {
        return s.find(what) != std::string::npos;
    }));
}

TEST(InfluxSender, SendsEveryNthRowInBoundedBatchesAndMovesTheMarkOnlyOnSuccess) {
    tempFolder dir;
    std::vector<navlog::navRow> rows = rowsFrom(utcMicros(2026, 3, 5, 12, 0, 0), 50);
    writeRows(dir.path(), rows);

    fakeInflux server(inTurn({503, 503}));
    influxOptions o = optionsFor(server);
    o.url += "/";
    o.shipName = "tavrin";
    o.every = 3;
    o.batchBytes = 4096;
    setenv("INFLUX_TOKEN", "t0k", 1);
    senderRun run(dir.path(), o);
    std::string why;
    ASSERT_TRUE(run.sender.start(why)) << why;
    unsetenv("INFLUX_TOKEN");

    // Backing off 1 s, then 2 s, before the first success: well within the limit.
    EXPECT_TRUE(run.reaches("2026-03-05", 50));
    run.sender.stop();
    // Stored where the next start finds it.
    EXPECT_EQ(sqliteValue(dir.path() + "/outbox.sqlite", "SELECT day, sent_rowid FROM sent"),
              "2026-03-05|50");

    std::vector<httpRequest> requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    std::vector<std::int64_t> sent;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto &r = requests[i];
        EXPECT_TRUE(r.head.starts_with("POST /write?db=nav&precision=u HTTP/1.1")) << r.head;
        EXPECT_NE(r.head.find("Authorization: Token t0k"), std::string::npos) << r.head;
        if (i < 2) {
            EXPECT_EQ(r.status, 503);
            EXPECT_EQ(r.body, requests[2].body) << "a refused batch is sent again as it was";
            continue;
        }
        // Bounded: stops at the first row past the limit.
        EXPECT_LT(r.body.size(), 4096u + 1024u);
        for (const auto &line : lines(r.body)) {
            EXPECT_TRUE(line.starts_with("navigation,ship=tavrin ")) << line;
            sent.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
        }
    }
    // Rowids 1, 4, 7, ... 49: every third row, each once.
    std::vector<std::int64_t> expected;
    for (int i = 0; i < 50; i += 3) expected.push_back(rows[i].receivedUs);
    EXPECT_EQ(sent, expected);
    // Two failures of one kind, said once, and the end of the outage once.
    auto said = run.messages();
    EXPECT_EQ(countSaying(said, "cannot send to InfluxDB"), 1u);
    EXPECT_EQ(countSaying(said, "takes rows again"), 1u);
}

// Only InfluxDB's own 204 says the rows were stored. Anything else, twice, and then the engine's
// 204: every row must still reach the engine, which it cannot if a failure moved the mark, and
// the failure is said once.
TEST(InfluxSender, OnlyTheEnginesOwn204MovesTheMark) {
    struct answerCase {
        const char *what;
        httpReply reply;
    } cases[] = {
        {"a captive portal's page", {200, false, "<html>Welcome aboard: log in</html>"}},
        {"a proxy's 401", {401, false, "proxy: log in"}},
        {"a proxy's 400", {400, false, "bad request"}},
        {"a 204 from something else", {204, false, {}}},
        {"the engine's 200", {200, true, {}}},
        {"the engine: unauthorised", {401, true, "{\"error\":\"authorization failed\"}"}},
        {"the engine: forbidden", {403, true, "{\"error\":\"forbidden\"}"}},
        {"the engine: no database", {404, true, "{\"error\":\"database not found\"}"}},
        {"the engine: overloaded", {503, true, {}}},
    };
    struct running {
        tempFolder dir;
        std::unique_ptr<fakeInflux> server;
        std::unique_ptr<senderRun> run;
    };
    std::vector<navlog::navRow> rows = rowsFrom(utcMicros(2026, 3, 5, 12, 0, 0), 10);
    // All at once: each case waits out a back-off of 1 s and 2 s.
    std::vector<std::unique_ptr<running>> all;
    for (const auto &c : cases) {
        auto r = std::make_unique<running>();
        writeRows(r->dir.path(), rows);
        auto answered = std::make_shared<int>(0);
        httpReply bad = c.reply;
        r->server = std::make_unique<fakeInflux>(
            [answered, bad](const httpRequest &) { return (*answered)++ < 2 ? bad : httpReply{}; });
        r->run = std::make_unique<senderRun>(r->dir.path(), optionsFor(*r->server));
        std::string why;
        ASSERT_TRUE(r->run->sender.start(why)) << why;
        all.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto &r = *all[i];
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(r.run->reaches("2026-03-05", 10));
        r.run->sender.stop();
        EXPECT_EQ(storedByEngine(*r.server), timesOf(rows));
        EXPECT_EQ(r.run->sender.setAside(), 0);
        auto said = r.run->messages();
        EXPECT_EQ(countSaying(said, "cannot send to InfluxDB"), 1u) << testing::PrintToString(said);
    }
}

// A proxy or the engine that takes at most so many bytes: the batch is halved until it passes,
// and a row too large on its own is set aside, not tried for ever.
TEST(InfluxSender, A413HalvesTheBatchAndARowTooLargeAloneIsSetAside) {
    tempFolder dir;
    std::vector<navlog::navRow> rows = rowsFrom(utcMicros(2026, 3, 5, 12, 0, 0), 40);
    // The clock text is the one column a row can make long.
    std::size_t text = 0;
    while (navproto::fieldTypes[text] != navproto::fieldType::text) ++text;
    rows[25].cells[text].text = std::string(3000, 'x');
    writeRows(dir.path(), rows);
    constexpr std::size_t limit = 2500;
    fakeInflux server([](const httpRequest &r) {
        return r.body.size() > limit ? httpReply{413, false, "too large"} : httpReply{};
    });
    influxOptions o = optionsFor(server);
    o.batchBytes = 64 * 1024;
    senderRun run(dir.path(), o);
    std::string why;
    ASSERT_TRUE(run.sender.start(why)) << why;
    EXPECT_TRUE(run.reaches("2026-03-05", 40));
    run.sender.stop();

    std::vector<std::int64_t> expected = timesOf(rows);
    expected.erase(std::find(expected.begin(), expected.end(), rows[25].receivedUs));
    EXPECT_EQ(storedByEngine(server), expected);
    EXPECT_EQ(run.sender.setAside(), 1);
    std::vector<navlog::refusedRow> refused;
    ASSERT_TRUE(navlog::readRefused(dir.path(), {}, refused, why)) << why;
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rowid, 26);
    EXPECT_EQ(refused[0].receivedUs, rows[25].receivedUs);
    EXPECT_TRUE(refused[0].reason.starts_with("HTTP 413")) << refused[0].reason;
    // What the engine refused once is not sent again at that size: a few halvings, not a
    // refusal for every batch.
    auto requests = server.requests();
    std::size_t tooLarge = 0;
    for (const auto &r : requests) tooLarge += r.status == 413 ? 1 : 0;
    EXPECT_LT(tooLarge, 12u);
    auto said = run.messages();
    EXPECT_EQ(countSaying(said, "sending smaller batches"), 1u) << testing::PrintToString(said);
    EXPECT_EQ(countSaying(said, "set aside"), 1u) << testing::PrintToString(said);
}

// Commits wake the sender at every poll; while the engine fails, only the back-off (1 s, 2 s,
// ...) may bring the next try.
TEST(InfluxSender, TheBackOffHoldsWhileCommitsKeepWakingTheSender) {
    tempFolder dir;
    writeRows(dir.path(), rowsFrom(utcMicros(2026, 3, 5, 12, 0, 0), 10));
    fakeInflux server([](const httpRequest &) { return httpReply{503, true, {}}; });
    influxOptions o = optionsFor(server);
    o.backoffMaxSeconds = 60;
    senderRun run(dir.path(), o);
    std::string why;
    ASSERT_TRUE(run.sender.start(why)) << why;
    // Tries at 0 s, 1 s and 3 s at most within 3.5 s, however often it is woken.
    auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until) {
        run.sender.wake();
        std::this_thread::sleep_for(5ms);
    }
    run.sender.stop();
    EXPECT_GE(server.requests().size(), 1u);
    EXPECT_LE(server.requests().size(), 3u);
    EXPECT_EQ(run.sender.sentThrough("2026-03-05"), 0);
}

// The clock stepped back across midnight: the recorder writes into the earlier day's file again,
// after the sender has moved on to the later one. Those rows go too.
TEST(InfluxSender, RowsWrittenToAnEarlierDayAfterTheSenderMovedOnAreSent) {
    tempFolder dir;
    std::vector<navlog::navRow> before = rowsFrom(utcMicros(2026, 3, 5, 23, 59, 0), 120);
    writeRows(dir.path(), before);
    fakeInflux server([](const httpRequest &) { return httpReply{}; });
    senderRun run(dir.path(), optionsFor(server));
    std::string why;
    ASSERT_TRUE(run.sender.start(why)) << why;
    ASSERT_TRUE(run.reaches("2026-03-05", 60));
    ASSERT_TRUE(run.reaches("2026-03-06", 60));

    std::vector<navlog::navRow> stepped = rowsFrom(utcMicros(2026, 3, 5, 23, 59, 0.5), 60);
    writeRows(dir.path(), stepped);
    run.sender.wake();
    EXPECT_TRUE(run.reaches("2026-03-05", 120));
    run.sender.stop();
    std::vector<navlog::navRow> all = before;
    all.insert(all.end(), stepped.begin(), stepped.end());
    EXPECT_EQ(storedByEngine(server), timesOf(all));
}

// At a stop the rows of the last seconds get one try at once, whatever the back-off; an engine
// that does not answer holds the stop only for the bound, and what is left unsent is said.
TEST(InfluxSender, AStopGivesTheLastRowsOneBoundedTry) {
    tempFolder dir;
    std::vector<navlog::navRow> rows = rowsFrom(utcMicros(2026, 3, 5, 12, 0, 0), 20);
    writeRows(dir.path(), rows);
    auto failing = std::make_shared<std::atomic<bool>>(true);
    fakeInflux server([failing](const httpRequest &) {
        return *failing ? httpReply{503, true, {}} : httpReply{};
    });
    influxOptions o = optionsFor(server);
    o.backoffMaxSeconds = 600;
    senderRun run(dir.path(), o);
    std::string why;
    ASSERT_TRUE(run.sender.start(why)) << why;
    // Two failures: the sender now waits 2 s, then 4 s.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server.requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    *failing = false;
    std::vector<navlog::navRow> last = rowsFrom(utcMicros(2026, 3, 5, 12, 0, 20), 5);
    writeRows(dir.path(), last);
    run.sender.stop(navlog::finalTrySeconds);
    EXPECT_EQ(run.sender.sentThrough("2026-03-05"), 25);
    rows.insert(rows.end(), last.begin(), last.end());
    EXPECT_EQ(storedByEngine(server), timesOf(rows));
}

TEST(InfluxSender, AStopThatCannotSendIsBoundedAndSaysWhatIsLeft) {
    tempFolder dir;
    writeRows(dir.path(), rowsFrom(utcMicros(2026, 3, 5, 12, 0, 0), 20));
    // Takes the connection and never answers.
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    listen(silent, 8);
    socklen_t len = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr *>(&address), &len);
    influxOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    senderRun run(dir.path(), o);
    std::string why;
    ASSERT_TRUE(run.sender.start(why)) << why;
    auto began = std::chrono::steady_clock::now();
    run.sender.stop(1);
    // Not the minute a request may take.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    close(silent);
    auto said = run.messages();
    EXPECT_EQ(countSaying(said, "20 rows not yet sent"), 1u) << testing::PrintToString(said);
}

TEST(InfluxSender, APasswordInTheAddressIsNeverShownNorStored) {
    tempFolder dir;
    writeRows(dir.path(), rowsFrom(utcMicros(2026, 3, 5, 12, 0, 0), 10));
    auto answered = std::make_shared<int>(0);
    fakeInflux server([answered](const httpRequest &) {
        return (*answered)++ < 1 ? httpReply{401, true, "{\"error\":\"authorization failed\"}"}
                                 : httpReply{};
    });
    influxOptions o = optionsFor(server);
    o.url = "http://nav:s3cret@127.0.0.1:" + std::to_string(server.port());
    senderRun run(dir.path(), o);
    std::string why;
    ASSERT_TRUE(run.sender.start(why)) << why;
    EXPECT_TRUE(run.reaches("2026-03-05", 10));
    run.sender.stop();
    // Sent as the address asks: basic authentication.
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].head.find("Authorization: Basic"), std::string::npos);
    auto said = run.messages();
    ASSERT_FALSE(said.empty());
    for (const auto &text : said) EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(run.sender.destination().find("s3cret"), std::string::npos);
    EXPECT_EQ(commandOutput("cat " + dir.path() + "/outbox.sqlite* | grep -c s3cret || true"),
              "0\n");
}

// A folder recorded by an older navlog holds one mark per destination in the newest day file:
// delivery goes on from there, neither sending the record again nor skipping what was not sent.
TEST(InfluxSender, GoesOnFromTheMarkAnOlderNavlogLeftInTheDayFiles) {
    tempFolder dir;
    std::vector<navlog::navRow> rows = rowsFrom(utcMicros(2026, 3, 5, 23, 59, 50), 20);
    writeRows(dir.path(), rows);
    fakeInflux server([](const httpRequest &) { return httpReply{}; });
    influxOptions o = optionsFor(server);
    sqliteValue(navlog::dayFilePath(dir.path(), "2026-03-06"),
                "INSERT INTO outbox VALUES ('" + o.url +
                    "/write?db=nav&precision=u navigation', '2026-03-06', 5)");
    senderRun run(dir.path(), o);
    std::string why;
    ASSERT_TRUE(run.sender.start(why)) << why;
    EXPECT_TRUE(run.reaches("2026-03-06", 10));
    run.sender.stop();
    EXPECT_EQ(run.sender.sentThrough("2026-03-05"), 10);
    std::vector<navlog::navRow> unsent(rows.begin() + 15, rows.end());
    EXPECT_EQ(storedByEngine(server), timesOf(unsent));
}

// A day file that could not be used is set aside and the day begun afresh in a new file, whose
// rowids start again at 1: the mark made in the old file must not skip the new one's rows.
TEST(InfluxSender, ADayFileBegunAfreshIsSentFromItsStart) {
    tempFolder dir;
    std::vector<navlog::navRow> first = rowsFrom(utcMicros(2026, 3, 5, 12, 0, 0), 10);
    writeRows(dir.path(), first);
    fakeInflux server([](const httpRequest &) { return httpReply{}; });
    {
        senderRun run(dir.path(), optionsFor(server));
        std::string why;
        ASSERT_TRUE(run.sender.start(why)) << why;
        ASSERT_TRUE(run.reaches("2026-03-05", 10));
        run.sender.stop();
    }
    std::string path = navlog::dayFilePath(dir.path(), "2026-03-05");
    ASSERT_EQ(std::rename(path.c_str(), (path + ".set-aside").c_str()), 0);
    std::vector<navlog::navRow> fresh = rowsFrom(utcMicros(2026, 3, 5, 13, 0, 0), 15);
    writeRows(dir.path(), fresh);

    senderRun run(dir.path(), optionsFor(server));
    std::string why;
    ASSERT_TRUE(run.sender.start(why)) << why;
    EXPECT_TRUE(run.reaches("2026-03-05", 15));
    run.sender.stop();
    std::vector<navlog::navRow> all = first;
    all.insert(all.end(), fresh.begin(), fresh.end());
    EXPECT_EQ(storedByEngine(server), timesOf(all));
    EXPECT_EQ(countSaying(run.messages(), "sending it from its start"), 1u);
}

}  // namespace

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

// Answers each POST with the next status of `statuses`, then 204 for ever.
class fakeInflux {
  public:
    explicit fakeInflux(std::vector<int> statuses) : statuses_(std::move(statuses)) {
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
                    int status = next();
                    {
                        std::lock_guard lock(mutex_);
                        requests_.push_back({head, in.substr(headEnd + 4, length), status});
                    }
                    in.erase(0, headEnd + 4 + length);
                    std::string reply = "HTTP/1.1 " + std::to_string(status) +
                                        (status == 204 ? " No Content" : " Service Unavailable") +
                                        "\r\nContent-Length: 0\r\n\r\n";
                    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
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
    int next() {
        std::lock_guard lock(mutex_);
        return served_ < statuses_.size() ? statuses_[served_++] : 204;
    }

    int fd_;
    int port_;
    std::vector<int> statuses_;
    std::size_t served_ = 0;
    std::mutex mutex_;
    std::vector<httpRequest> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(InfluxSender, SendsEveryNthRowInBoundedBatchesAndMovesTheMarkOnlyOnSuccess) {
    tempFolder dir;
    std::int64_t start = utcMicros(2026, 3, 5, 12, 0, 0);
    std::vector<navlog::navRow> rows;
    for (int i = 0; i < 50; ++i) {
        std::int64_t at = start + i * 1000000LL;
        rows.push_back(rowFor(at, {at / 1000000, at / 1000000, 10, 20, 1, 0, 0, 0, 0}));
    }
    writeRows(dir.path(), rows);

    fakeInflux server({503, 503});
    influxOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    o.database = "nav";
    o.shipName = "tavrin";
    o.every = 3;
    o.batchBytes = 4096;
    setenv("INFLUX_TOKEN", "t0k", 1);
    navlog::outboxMarks marks;
    navlog::influxSender sender(dir.path(), o, marks, [](const std::string &) {});
    std::string why;
    ASSERT_TRUE(sender.start(why)) << why;
    unsetenv("INFLUX_TOKEN");

    // Backing off 1 s, then 2 s, before the first success: well within the limit.
    navlog::outboxMark mark;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline &&
           !(marks.get(sender.destination(), mark) && mark.rowid == 50)) {
        std::this_thread::sleep_for(50ms);
    }
    sender.stop();
    EXPECT_EQ(mark, (navlog::outboxMark{"2026-03-05", 50}));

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
}

}  // namespace

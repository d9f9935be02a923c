// The display's web server and poller in this process, on loopback in the test's own network
// namespace, driven by a clock the test moves: each deadline and each bound the documentation
// promises is judged in the server's own seconds, whatever the machine's load.
#include "httpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "displayState.h"
#include "displayTestKit.h"
#include "httpRoutes.h"
#include "poller.h"
#include "protocol/navProtocol.h"
#include "records.h"
#include "testSupport.h"

namespace {

using namespace std::chrono_literals;
using display::httpServer;
using clock = httpServer::clock;

// A server on 127.0.0.1 with the test's limits and a clock of the test's own.
class serverRig {
  public:
    explicit serverRig(display::httpLimits limits) : http_(limits) {
        port_ = http_.bind("127.0.0.1", 0);
        if (port_ <= 0) throw std::runtime_error("bind");
    }
    httpServer &http() { return http_; }
    int port() const { return port_; }
    clock::time_point now() const { return now_; }
    void advance(std::chrono::milliseconds by) { now_ += by; }

    // One turn of the program's loop at the test's time: what is ready now, and the deadlines.
    void turn() {
        std::vector<pollfd> watched;
        http_.watch(watched);
        ::poll(watched.data(), watched.size(), 20);
        http_.serve(watched, now_);
    }
    void turns(int count) {
        for (int i = 0; i < count; ++i) turn();
    }

    int connect(const std::string &source = "127.0.0.1", int receiveBuffer = 0) {
        int fd = displayTest::connectFrom(source, receiveBuffer, false, port_);
        if (fd < 0) throw std::runtime_error("connect");
        fds_.push_back(fd);
        turn();  // taken
        return fd;
    }

    ~serverRig() {
        for (int fd : fds_) close(fd);
    }

  private:
    httpServer http_;
    int port_ = 0;
    clock::time_point now_ = clock::now();
    std::vector<int> fds_;
};

void sendText(int fd, const std::string &text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// What has come on the connection so far, without waiting; "closed" appended at its end.
std::string drain(int fd) {
    std::string got;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) got += "closed";
        return got;
    }
}

// Turns the rig until the reply's bytes have come (or a few seconds of real time have passed).
std::string replyOn(serverRig &rig, int fd, std::size_t atLeast = 1) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (got.size() < atLeast && std::chrono::steady_clock::now() < end) {
        rig.turn();
        got += drain(fd);
        if (got.ends_with("closed")) break;
    }
    return got;
}

// Turns the rig until one whole reply has come on the connection, by its Content-Length; what
// came of it, or less when the connection closed or a few seconds of real time passed.
std::string wholeReply(serverRig &rig, int fd) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        rig.turn();
        std::string bytes = drain(fd);
        if (bytes.ends_with("closed")) return got + bytes;
        got += bytes;
        std::size_t head = got.find("\r\n\r\n");
        std::size_t length = got.find("Content-Length: ");
        if (head != std::string::npos && length < head &&
            got.size() >= head + 4 + std::stoul(got.substr(length + 16))) {
            return got;
        }
    }
    return got;
}

// A route answering with a big shared text, for as long as the test or a reply holds it.
struct bigReply {
    std::shared_ptr<display::sharedText> text;
    void add(httpServer &http, const std::string &path) {
        std::weak_ptr<const display::sharedText> shared = text;
        http.get(path, [shared](const display::httpRequest &, display::httpResponse &res) {
            res.contentType = "text/plain";
            if (auto held = shared.lock()) res.pieces.push_back({held, held->bytes});
        });
    }
};

TEST(HttpDeadlines, BytesThatKeepDribblingInDoNotExtendTheRequestsTime) {
    display::httpLimits limits;
    serverRig rig(limits);
    int fd = rig.connect();
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    // A byte every half second, for longer than a head may take.
    for (int i = 0; i * 500ms < limits.headTime; ++i) {
        sendText(fd, std::string(1, request[static_cast<std::size_t>(i) % request.size()]));
        rig.turn();
        ASSERT_EQ(drain(fd), "") << "answered after " << i * 500 << " ms";
        rig.advance(500ms);
    }
    sendText(fd, "y");
    std::string reply = replyOn(rig, fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408")) << reply;
}

TEST(HttpDeadlines, ASlowButSteadyReaderOfALargeReplyGetsItsSizesTime) {
    display::httpLimits limits;
    limits.replyTime = 1000ms;
    limits.slowestRate = 100 * 1024;  // a second for each 100 KiB
    serverRig rig(limits);
    bigReply big{std::make_shared<display::sharedText>(std::string(1000 * 1024, 'x'))};
    big.add(rig.http(), "/big");
    int fd = rig.connect("127.0.0.1", 4096);
    sendText(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // 1000 KiB at 200 KiB a second takes five seconds, well past the reply's start allowance
    // and within its size's: ten seconds at the slowest rate.
    std::size_t got = 0;
    for (int step = 0; step < 200 && got < 1000 * 1024; ++step) {
        rig.turn();
        std::string bytes = drain(fd);
        ASSERT_FALSE(bytes.ends_with("closed"))
            << "cut after " << got << " bytes, at " << step * 100 << " ms";
        got += bytes.size();
        rig.advance(100ms);
    }
    EXPECT_GE(got, 1000u * 1024u);
}

TEST(HttpDeadlines, AReaderThatTakesNothingLosesItsReplyAtItsAllowance) {
    display::httpLimits limits;
    limits.replyTime = 1000ms;
    limits.slowestRate = 100 * 1024;
    serverRig rig(limits);
    bigReply big{std::make_shared<display::sharedText>(std::string(1000 * 1024, 'x'))};
    big.add(rig.http(), "/big");
    int fd = rig.connect("127.0.0.1", 4096);
    sendText(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    rig.turns(3);
    rig.advance(10900ms);  // just within: a second and ten for its size
    rig.turns(2);
    EXPECT_EQ(rig.http().heldBytes() > 0, true) << "dropped before its time";
    rig.advance(200ms);
    rig.turns(2);
    EXPECT_EQ(rig.http().heldBytes(), 0u) << "kept past its time";
}

TEST(HttpHeldBytes, ABodySharedBySeveralReadersCountsOnce) {
    display::httpLimits limits;
    limits.maxHeldBytes = 3 << 20;
    serverRig rig(limits);
    bigReply big{std::make_shared<display::sharedText>(std::string(1 << 20, 'x'))};
    big.add(rig.http(), "/big");
    std::vector<int> readers;
    for (int i = 0; i < 6; ++i) {
        readers.push_back(rig.connect("127.0.0.1", 4096));
        sendText(readers.back(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        rig.turns(2);
    }
    big.text.reset();  // now only the replies hold it
    rig.turns(2);
    EXPECT_LT(rig.http().heldBytes(), 2u << 20);
    // Another reader: still within the bound, and no one is dropped for it.
    readers.push_back(rig.connect("127.0.0.1", 4096));
    sendText(readers.back(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    rig.turns(3);
    for (int fd : readers) EXPECT_FALSE(drain(fd).ends_with("closed"));
}

// One reader loading the whole history a second, as the history takes a new sample each second:
// the slow readers already under way keep their downloads, and what they hold stays within the
// bound without pushing them out.
TEST(HttpHeldBytes, AnEagerHistoryReaderLeavesTheSlowOnesTheirDownloads) {
    display::httpLimits limits;
    limits.maxHeldBytes = 2 << 20;  // below the history's size, as 16 MiB is below a day's
    limits.replyTime = 60s;
    serverRig rig(limits);
    display::displayState state(20000);
    displayOptions options;
    display::addRoutes(rig.http(), state, options, "127.0.0.1:8080");
    display::sampleValues values{};
    for (int i = 0; i < 20000; ++i) {
        values[0] = 1797124374.0 + i;
        values[2] = 36.75 + i * 1e-6;
        state.addSample(values);
    }
    const std::string ask = "GET /api/history HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> slow;
    std::vector<std::string> got(3);
    for (int i = 0; i < 3; ++i) {
        slow.push_back(rig.connect("127.0.0.1", 4096));
        sendText(slow.back(), ask);
    }
    int eager = rig.connect();
    for (int second = 0; second < 8; ++second) {
        values[0] = 1797200000.0 + second;
        state.addSample(values);
        sendText(eager, ask);
        std::string whole = wholeReply(rig, eager);
        ASSERT_TRUE(whole.starts_with("HTTP/1.1 200")) << whole.size() << whole.substr(0, 200);
        for (std::size_t i = 0; i < slow.size(); ++i) {
            std::string bytes = drain(slow[i]);
            ASSERT_FALSE(bytes.ends_with("closed"))
                << "slow reader " << i << " cut off after " << got[i].size() << " bytes";
            got[i] += bytes;
        }
        rig.advance(1s);
    }
    for (std::size_t i = 0; i < slow.size(); ++i) {
        std::string rest = drain(slow[i]);
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!rest.ends_with("closed") && got[i].find("]}") == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            got[i] += rest;
            rig.turn();
            rest = drain(slow[i]);
        }
        got[i] += rest;
        std::size_t body = got[i].find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        auto history = nlohmann::json::parse(got[i].substr(body + 4), nullptr, false);
        ASSERT_FALSE(history.is_discarded()) << "reader " << i << ": not whole";
        EXPECT_EQ(history["samples"].size(), 20000u);
    }
}

bool closedNow(int fd) {
    return drain(fd).ends_with("closed");
}

// The table full of a browser that read its reply, a reader that takes nothing of its reply, and
// connections from as many addresses that asked nothing: newcomers push out those that asked
// nothing, oldest first, then the one not taking its reply, and the browser stays.
TEST(HttpTable, ThoseThatAskedNothingGoFirstThenThoseNotTakingTheirRepliesNeverAReader) {
    display::httpLimits limits;
    limits.maxConnections = 8;
    serverRig rig(limits);
    bigReply big{std::make_shared<display::sharedText>(std::string(1 << 20, 'x'))};
    big.add(rig.http(), "/big");
    bigReply small{std::make_shared<display::sharedText>(std::string(100, 's'))};
    small.add(rig.http(), "/small");
    const std::string askSmall = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";

    int browser = rig.connect("127.0.0.3");
    sendText(browser, askSmall);
    ASSERT_TRUE(wholeReply(rig, browser).starts_with("HTTP/1.1 200"));
    int unread = rig.connect("127.0.0.4", 4096);
    sendText(unread, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    rig.turns(3);
    std::vector<int> silent;
    for (int i = 0; i < 6; ++i) {
        rig.advance(10ms);
        silent.push_back(rig.connect("127.0.0." + std::to_string(10 + i)));
    }
    rig.advance(1000ms);  // a second without a whole request
    // Newcomers from one more address, each asking and reading, as a page's loads do.
    for (std::size_t i = 0; i < silent.size(); ++i) {
        rig.advance(10ms);
        int newcomer = rig.connect("127.0.0.5");
        sendText(newcomer, askSmall);
        ASSERT_TRUE(wholeReply(rig, newcomer).starts_with("HTTP/1.1 200"));
        for (std::size_t j = 0; j < silent.size(); ++j) {
            EXPECT_EQ(closedNow(silent[j]), j <= i) << "newcomer " << i << ", silent " << j;
        }
        EXPECT_FALSE(closedNow(unread)) << "newcomer " << i;
    }
    int last = rig.connect("127.0.0.6");
    // On a busy machine the push-out may come a turn or two later: judged in seconds.
    bool unreadClosed = false;
    for (auto end = std::chrono::steady_clock::now() + 5s;
         !(unreadClosed = closedNow(unread)) && std::chrono::steady_clock::now() < end;) {
        rig.turn();
    }
    EXPECT_TRUE(unreadClosed);
    sendText(browser, askSmall);
    EXPECT_TRUE(wholeReply(rig, browser).starts_with("HTTP/1.1 200")) << "the browser went";
    (void)last;
}

TEST(HttpHead, AHeadOfTheWholeSizeIsTakenWhenItsLastLineEndComesLater) {
    display::httpLimits limits;
    serverRig rig(limits);
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    head += std::string(limits.maxHeadBytes - head.size(), 'f');
    ASSERT_EQ(head.size(), limits.maxHeadBytes);
    for (const char *first : {"", "\r", "\r\n", "\r\n\r"}) {
        SCOPED_TRACE(std::string("first segment ends with ") + std::to_string(strlen(first)) +
                     " of the blank line's bytes");
        int fd = rig.connect();
        sendText(fd, head + first);
        rig.turns(5);  // all of it read, a few KB a turn
        sendText(fd, std::string("\r\n\r\n").substr(strlen(first)));
        std::string reply = replyOn(rig, fd);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply.substr(0, 40);
    }
    // One byte more is refused, however it comes.
    int fd = rig.connect();
    sendText(fd, head + "g\r\n");
    rig.turns(5);
    sendText(fd, "\r\n");
    EXPECT_TRUE(replyOn(rig, fd).starts_with("HTTP/1.1 431"));
}

// The poller against a server the test answers by hand, at the test's time.
class pollerRig {
  public:
    pollerRig() : server_(testSupport::loopbackSocket(0)), state_(100) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(server_, reinterpret_cast<sockaddr *>(&bound), &length);
        settings_.server = bound;
        settings_.interval = 1000ms;
        settings_.timeout = 500ms;
        settings_.retries = 0;
        polls_ = std::make_unique<display::poller>(settings_, state_);
        now_ = clock::now();  // its first poll is due at its making
    }
    ~pollerRig() { close(server_); }

    // Hands the poller the time, with its socket's readiness.
    void step() {
        pollfd watched = polls_->watched();
        if (watched.fd >= 0) ::poll(&watched, 1, 50);
        polls_->step(watched.fd >= 0 ? watched.revents : 0, now_);
    }
    // The queries that have come, each answered as the server would unless told to keep silent.
    std::vector<std::string> answer(bool silent = false) {
        std::vector<std::string> asked;
        char buffer[2048];
        for (;;) {
            pollfd ready{server_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) return asked;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(server_, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr *>(&from), &length);
            if (n <= 0) return asked;
            std::string query(buffer, static_cast<std::size_t>(n));
            asked.push_back(query.starts_with("HEADER") ? "HEADER" : "RECORD");
            if (silent) continue;
            std::string reply = query.starts_with("HEADER") ? std::string(displayTest::serverHeader)
                                                            : std::string(displayTest::liveRecord);
            sendto(server_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   length);
        }
    }
    void advance(std::chrono::milliseconds by) { now_ += by; }
    display::displayState &state() { return state_; }

  private:
    int server_;
    display::displayState state_;
    display::pollSettings settings_{};
    std::unique_ptr<display::poller> polls_;
    clock::time_point now_ = clock::now();
};

TEST(Poller, AfterAPollThatOverranTheNextGoesAtOnceNeverABurst) {
    pollerRig rig;
    rig.step();
    EXPECT_EQ(rig.answer(), (std::vector<std::string>{"HEADER"}));
    rig.step();  // the header taken; the record asked at once
    EXPECT_EQ(rig.answer(), (std::vector<std::string>{"RECORD"}));
    rig.step();
    ASSERT_EQ(rig.state().poll().outcome, display::pollOutcome::answered);
    // The loop was held up for three and a half intervals: one poll now, not the four missed.
    rig.advance(3500ms);
    std::vector<std::string> asked;
    for (int i = 0; i < 4; ++i) {
        rig.step();
        for (const auto &q : rig.answer()) asked.push_back(q);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"RECORD"}));
    // And the next a whole interval after it.
    rig.advance(900ms);
    rig.step();
    EXPECT_TRUE(rig.answer().empty());
    rig.advance(100ms);
    rig.step();
    EXPECT_EQ(rig.answer(), (std::vector<std::string>{"RECORD"}));
}

TEST(Poller, TheHeaderIsAskedAgainAfterASilence) {
    pollerRig rig;
    rig.step();
    rig.answer();
    rig.step();
    rig.answer();
    rig.step();
    ASSERT_TRUE(rig.state().hasHeader());
    rig.advance(1000ms);
    rig.step();
    EXPECT_EQ(rig.answer(true), (std::vector<std::string>{"RECORD"}));  // unanswered
    rig.advance(600ms);
    rig.step();  // the try ran out
    EXPECT_EQ(rig.state().poll().outcome, display::pollOutcome::silent);
    rig.advance(1000ms);
    rig.step();
    EXPECT_EQ(rig.answer(), (std::vector<std::string>{"HEADER"}));
}

}  // namespace

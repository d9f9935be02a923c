// navdisplay under attack from another address of loopback (127.0.0.2, inside the test's private
// network namespace), each attack bounded in connections and time: while it goes on, a fresh
// page load and /api/latest are each answered within a second, round after round, and the
// display's resident size stays within a few MB of where it started.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "displayTestKit.h"
#include "harness.h"
#include "records.h"

namespace {

using namespace displayTest;
using json = nlohmann::json;

const std::string attacker = "127.0.0.2";

// Runs `turn` every `period` on a thread of its own, with the connections it holds, until
// destroyed or 15 s have passed; the connections are closed at the end.
class attack {
  public:
    using turnFn = std::function<void(std::deque<int> &)>;
    attack(std::chrono::milliseconds period, turnFn turn)
        : period_(period), turn_(std::move(turn)) {
        thread_ = std::thread([this] { run(); });
    }
    ~attack() {
        stop_ = true;
        thread_.join();
    }
    attack(const attack &) = delete;
    attack &operator=(const attack &) = delete;

  private:
    void run() {
        std::deque<int> held;
        auto end = std::chrono::steady_clock::now() + 15s;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            turn_(held);
            // Bounded: the oldest go once a few hundred are held.
            while (held.size() > 300) {
                close(held.front());
                held.pop_front();
            }
            if (period_.count() > 0) std::this_thread::sleep_for(period_);
        }
        for (int fd : held) close(fd);
    }

    std::chrono::milliseconds period_;
    turnFn turn_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Opens a connection from the attacker with a small receive buffer and sends `requests` on it
// as far as the socket takes them, never to read a byte.
void openAndSend(std::deque<int> &held, const std::string &requests) {
    int fd = connectFrom(attacker, 2048);
    if (fd < 0) return;
    send(fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    held.push_back(fd);
}

std::string repeated(const std::string &request, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += request;
    return out;
}

class NavdisplayUnderAttack : public testing::Test {
  protected:
    // The display polling a server whose record carries a 60 KB time string, so that
    // /api/latest is larger than a slow reader's socket takes at once.
    void SetUp() override {
        server_.answerWith(recordWith(liveRecord, {{24, std::string(60000, 't')}}));
        // Under AddressSanitizer, freed memory is held back to catch late uses, and would count
        // as growth here; the sanitized build keeps little of it (the release build ignores it).
        const char *asan = std::getenv("ASAN_OPTIONS");
        std::string options = asan != nullptr ? std::string(asan) + ":" : std::string();
        setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=1").c_str(), 1);
        display_ = startDisplay({"--interval", "0.2", "--timeout", "0.2"});
        waitForLatest([](const json &j) { return showsHostTime(j, 1709626026); });
        startKb_ = residentKb(display_->pid());
    }

    // Page loads while the attack goes on, and the memory it leaves.
    void expectServed() {
        std::this_thread::sleep_for(500ms);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            for (const std::string &path : pageLoadMisses()) {
                ADD_FAILURE() << path << " not answered within 1 s";
            }
            std::this_thread::sleep_for(400ms);
        }
        EXPECT_LT(residentKb(display_->pid()), startKb_ + 8192) << "from " << startKb_ << " KiB";
    }

    // The browser's kept-alive connection polled while a storm goes on: each poll answered on
    // it, and page loads beside it.
    void expectBrowserServed(int browser, const std::string &poll) {
        std::this_thread::sleep_for(300ms);
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::this_thread::sleep_for(400ms);
            auto polled = exchangeOn(browser, poll, 1s);
            EXPECT_EQ(polled ? polled->status : 0, 200);
            for (const std::string &path : pageLoadMisses()) {
                ADD_FAILURE() << path << " not answered within 1 s";
            }
        }
    }

    scriptedServer server_{8080};
    std::unique_ptr<e2e::process> display_;
    long startKb_ = 0;
};

// Every slot taken by connections that pipeline requests and never read the replies, and a new
// one every 80 ms.
TEST_F(NavdisplayUnderAttack, PipelinedRequestsThatAreNeverRead) {
    const std::string requests =
        repeated("GET /display.js HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n", 100);
    bool first = true;
    attack pipelining(80ms, [&](std::deque<int> &held) {
        for (int i = 0; i < (first ? 64 : 1); ++i) openAndSend(held, requests);
        first = false;
    });
    expectServed();
}

// One plain request per connection for a reply larger than the socket takes, never read.
TEST_F(NavdisplayUnderAttack, LargeRepliesThatAreNeverRead) {
    bool first = true;
    attack unread(80ms, [&](std::deque<int> &held) {
        for (int i = 0; i < (first ? 64 : 1); ++i) {
            openAndSend(held, "GET /api/latest HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n");
        }
        first = false;
    });
    expectServed();
}

// Two readers fetching the whole history over and over, as fast as they can.
TEST_F(NavdisplayUnderAttack, HistoryFetchedInALoop) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&stop] {
            auto end = std::chrono::steady_clock::now() + 15s;
            while (!stop && std::chrono::steady_clock::now() < end) {
                int fd = connectFrom(attacker);
                if (fd < 0) continue;
                exchangeOn(fd, "GET /api/history HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
                close(fd);
            }
        });
    }
    expectServed();
    stop = true;
    for (std::thread &t : readers) t.join();
}

// Connections opened from another address, up to 5000 a second, a few hundred held at a time:
// the browser's own kept-alive connection, waiting between its polls, is not the one pushed
// out, and its polls are answered on it. (Faster than the display can take them, a storm fills
// the kernel's queue of new connections, and then anyone's new connection waits for the
// kernel's retry, a second later; the rate stays below that on a busy machine, sanitized.)
TEST_F(NavdisplayUnderAttack, AConnectionStormLeavesTheBrowsersConnectionAlone) {
    int browser = connectTo("127.0.0.1", displayPort);
    ASSERT_GE(browser, 0);
    const std::string poll = "GET /api/latest HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n";
    auto first = exchangeOn(browser, poll, 1s);
    ASSERT_TRUE(first && first->status == 200);
    {
        attack storm(2ms, [](std::deque<int> &held) {
            for (int i = 0; i < 10; ++i) {
                int fd = connectFrom(attacker, 0, true);
                if (fd >= 0) held.push_back(fd);
            }
        });
        expectBrowserServed(browser, poll);
    }
    close(browser);
    EXPECT_LT(residentKb(display_->pid()), startKb_ + 8192) << "from " << startKb_ << " KiB";
}

// A storm from 249 addresses of loopback, each holding one connection that asks nothing, its next
// taking its last one's place: no address holds more than the browser's, and still the
// browser's kept-alive connection and its page loads keep their places.
TEST_F(NavdisplayUnderAttack, AStormFromManyAddressesLeavesTheBrowserItsPlace) {
    int browser = connectTo("127.0.0.1", displayPort);
    ASSERT_GE(browser, 0);
    const std::string poll = "GET /api/latest HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n";
    auto first = exchangeOn(browser, poll, 1s);
    ASSERT_TRUE(first && first->status == 200);
    {
        int next = 0;
        attack storm(2ms, [&next](std::deque<int> &held) {
            for (int i = 0; i < 10; ++i, ++next) {
                if (held.size() >= 249) {
                    close(held.front());
                    held.pop_front();
                }
                int fd = connectFrom("127.0.0." + std::to_string(2 + next % 249), 0, true);
                if (fd >= 0) held.push_back(fd);
            }
        });
        expectBrowserServed(browser, poll);
    }
    close(browser);
}

}  // namespace

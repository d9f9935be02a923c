// Running navdisplay in the end-to-end tests, the loopback fake it polls in place of the
// server, and reading its web answers. Every wait is bounded.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace displayTest {

using namespace std::chrono_literals;

// Answers "HEADER" with the header and any other query with the record it was last given, from
// 127.0.0.1:port, unless told to keep silent.
class scriptedServer {
  public:
    explicit scriptedServer(int port);
    ~scriptedServer();
    scriptedServer(const scriptedServer &) = delete;
    scriptedServer &operator=(const scriptedServer &) = delete;

    void answerWith(std::string record);
    // The header to answer with in place of the server's own.
    void answerHeaderWith(std::string header);
    void keepSilent(bool silent);

  private:
    void serve();
    int fd_;
    std::mutex mutex_;
    std::string record_;
    std::string header_;
    std::atomic<bool> silent_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline constexpr int displayPort = 8088;

// Starts navdisplay (the build's, or `program`) with its page on 127.0.0.1:8088 and waits until
// it says so.
std::unique_ptr<e2e::process> startDisplay(const std::vector<std::string> &args,
                                           const std::string &program = "");

// The build's navdisplay.
std::string displayPath();

struct httpReply {
    int status = 0;
    std::string body;
    std::string contentType;
    std::string securityPolicy;
};

// A TCP connection to host:port, or -1.
int connectTo(const std::string &host, int port);

// A TCP connection to the display (or to `port` of 127.0.0.1) from a source address of loopback
// (127.0.0.2 and so on, as another host would be), or -1. receiveBuffer above 0 shrinks the
// socket's buffer first, as a reader on a slow link has it; nonBlocking returns before the
// connection is made.
int connectFrom(const std::string &source, int receiveBuffer = 0, bool nonBlocking = false,
                int port = displayPort);

// The resident size of a running process, in KiB.
long residentKb(pid_t pid);

// Loads the page, its parts and /api/latest as a browser does, each on a fresh connection with
// `limit` for its whole answer; what was not answered with 200 in time, or nothing.
std::vector<std::string> pageLoadMisses(std::chrono::milliseconds limit = 1s);

// Sends `request` as it stands on a connection of its own and reads the whole reply within
// `limit`; nullopt when nothing answers in that time.
std::optional<httpReply> httpExchange(const std::string &request, std::chrono::milliseconds limit,
                                      int port = displayPort,
                                      const std::string &host = "127.0.0.1");

// Sends `request` on an open connection and reads one whole reply within `limit`; nullopt when
// none came in that time.
std::optional<httpReply> exchangeOn(int fd, const std::string &request,
                                    std::chrono::milliseconds limit);

// GET http://host:port/path; nullopt when nothing answers.
std::optional<httpReply> httpGet(const std::string &path, int port = displayPort,
                                 const std::string &host = "127.0.0.1");

// Reads /api/latest until `done` holds for it or the time is up; the last one read.
nlohmann::json waitForLatest(const std::function<bool(const nlohmann::json &)> &done,
                             std::chrono::milliseconds limit = 10s);

// Whether /api/latest's record has this host time (LOGHOST.SYSTEM.UTC).
bool showsHostTime(const nlohmann::json &latest, long long hostTime);

}  // namespace displayTest

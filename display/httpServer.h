// The display's web server: HTTP/1.1 GET and HEAD for a fixed set of paths, on one thread that
// serves every connection by poll(), with every resource an unknown browser can claim bounded.
// A connection has a few seconds to send a whole request head, of at most 8 KiB and 100 lines;
// an idle keep-alive connection is closed after a few seconds; a reply must be taken within a
// few seconds; at most 64 connections are kept, and a new one pushes out the one that has waited
// longest for a request, so that held-open or dribbling connections cannot lock out a browser.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace display {

struct httpLimits {
    std::size_t maxConnections = 64;
    std::size_t maxHeadBytes = 8192;            // request line and header lines together
    std::size_t maxHeaderLines = 100;           // after the request line
    std::chrono::milliseconds headTime{3000};   // from a request's first byte to its end
    std::chrono::milliseconds idleTime{5000};   // for a first byte, after a reply or a connect
    std::chrono::milliseconds writeTime{5000};  // for a whole reply to be taken
    int requestsPerConnection = 1000;
};

struct httpRequest {
    std::string_view path;   // without the query
    std::string_view query;  // after '?', undecoded
    // The value of a query parameter as sent (no percent-decoding: the display's own are plain).
    std::string parameter(std::string_view name) const;
};

struct httpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

using httpHandler = std::function<void(const httpRequest &, httpResponse &)>;

class httpServer {
  public:
    explicit httpServer(httpLimits limits = {});
    ~httpServer();
    httpServer(const httpServer &) = delete;
    httpServer &operator=(const httpServer &) = delete;

    void get(std::string path, httpHandler handler);

    // Binds and listens on an IPv4 or IPv6 address; the port bound (the one given, or a free
    // one for 0), or -1 with errno set.
    int bind(const std::string &address, int port);
    // Serves until stop() is called (from any thread).
    void run();
    void stop() { stopping_ = true; }

  private:
    struct connection;
    void acceptAll(std::vector<connection> &open);
    void readFrom(connection &c);
    void writeTo(connection &c);
    bool answerWhole(connection &c);
    void answer(connection &c, std::string_view head);
    void refuse(connection &c, int status);
    void respond(connection &c, const httpResponse &response, bool withBody);

    httpLimits limits_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::map<std::string, httpHandler, std::less<>> routes_;
};

}  // namespace display

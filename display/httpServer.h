// The display's web server: HTTP/1.1 GET and HEAD for a fixed set of paths. It has no loop of
// its own: the program's loop waits on the sockets it names, until its next deadline, and
// hands it what came. Every resource an unknown browser can claim is bounded:
// - a connection has a few seconds to send a whole request head, of at most 8 KiB and 100 lines;
//   an idle keep-alive connection is closed quietly after a few seconds;
// - a reply must be taken whole within a few seconds plus its size at a modest rate, and a
//   connection whose earlier replies are still untaken gets no new time;
// - reply bodies are shared, immutable bytes; what replies alone still hold is counted once
//   against one bound for all of them; over it, the reply that has been held longest goes;
// - at most 64 connections are kept; when the table is full, a new one pushes out first one
//   that has sent no whole request in its first second, then the one that has shown no sign of
//   use for longest of those that have asked nothing yet or do not take their replies, and a
//   reader only when all are readers (the oldest of the address that holds the most), so that a
//   storm from any number of addresses cannot push out a browser that reads what it asked for.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sharedText.h"

namespace display {

struct httpLimits {
    std::size_t maxConnections = 64;
    std::size_t maxHeadBytes = 8192;            // request line and header lines together
    std::size_t maxHeaderLines = 100;           // after the request line
    std::chrono::milliseconds headTime{3000};   // from a request's first byte to its end
    std::chrono::milliseconds idleTime{5000};   // for a first byte, after a reply or a connect
    std::chrono::milliseconds replyTime{5000};  // for a whole reply to be taken, plus its size
    std::size_t slowestRate = 256 * 1024;       // bytes a second, at which that size is allowed
    std::size_t maxHeldBytes = 16 << 20;        // reply bytes held for all readers together
    int requestsPerConnection = 1000;
};

struct httpRequest {
    std::string_view path;   // without the query
    std::string_view query;  // after '?', undecoded
    // The value of a query parameter as sent (no percent-decoding: the display's own are plain).
    std::string parameter(std::string_view name) const;
};

using bodyPiece = textPiece;

struct httpResponse {
    int status = 200;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;               // made for this request, sent first
    std::vector<bodyPiece> pieces;  // then these
    std::string tail;               // and last this, made for this request too
    std::size_t bodySize() const;
};

using httpHandler = std::function<void(const httpRequest &, httpResponse &)>;

class httpServer {
  public:
    using clock = std::chrono::steady_clock;

    explicit httpServer(httpLimits limits = {});
    ~httpServer();
    httpServer(const httpServer &) = delete;
    httpServer &operator=(const httpServer &) = delete;

    void get(std::string path, httpHandler handler);

    // Binds and listens on an IPv4 or IPv6 address; the port bound (the one given, or a free
    // one for 0), or -1 with errno set.
    int bind(const std::string &address, int port);

    // Appends the sockets to wait on: the listening one, then each connection's.
    void watch(std::vector<pollfd> &watched) const;
    // The earliest deadline of a connection; time_point::max() when there is none.
    clock::time_point nextDeadline() const;
    // After the wait, with the entries watch() appended, in order: reads, answers, writes,
    // closes what is past its deadline, and takes new connections.
    void serve(std::span<const pollfd> ready, clock::time_point now);

    std::size_t heldBytes() const;

  private:
    struct connection;
    using peerAddress = std::array<unsigned char, 16>;

    void acceptAll(clock::time_point now);
    void pushOutFor(const peerAddress &newcomer, clock::time_point now);
    std::size_t busiestOldest(const peerAddress &newcomer) const;
    void readFrom(connection &c, clock::time_point now);
    void writeTo(connection &c, clock::time_point now);
    bool answerWhole(connection &c, clock::time_point now);
    void answer(connection &c, std::string_view head, clock::time_point now);
    void refuse(connection &c, int status, clock::time_point now);
    void respond(connection &c, httpResponse &response, bool withBody, clock::time_point now);
    void hold(connection &c);
    void release(connection &c);
    void keepWithinBound(const connection &newest);
    void shut(connection &c);

    httpLimits limits_;
    int listenFd_ = -1;
    std::map<std::string, httpHandler, std::less<>> routes_;
    std::vector<connection> open_;
};

}  // namespace display

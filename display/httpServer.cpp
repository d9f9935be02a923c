#include "httpServer.h"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace display {

namespace {

using clock = httpServer::clock;

// How long a refused connection is read from and thrown away after its reply, so that the
// reply is not lost to a reset when the peer is still sending; at most so long.
constexpr std::chrono::milliseconds lingerTime{1000};
// A connection that has sent no whole request in this long is the first to give up its place.
constexpr std::chrono::milliseconds askingTime{1000};
// Connections taken from the queue in one turn; the rest wait for the next.
constexpr int acceptsPerTurn = 1024;
// Each connection's socket send buffer (the kernel doubles it): enough for a page's part at
// once on a ship's network, far below the megabytes it would otherwise grow to.
constexpr int sendBuffer = 64 * 1024;

const char *reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

// Token characters: a method's, a header name's, a Connection option's.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
    }
    return true;
}

// A header value: visible characters, spaces and tabs, and bytes above ASCII; no control
// character (a NUL, a stray CR) that another reader of the same bytes might take otherwise.
bool isFieldValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7f;
    });
}

// A request target: visible characters only.
bool isTarget(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

// "HTTP/" digit "." digit, and nothing more.
bool isVersion(std::string_view text) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return text.size() == 8 && text.starts_with("HTTP/") && digit(text[5]) && text[6] == '.' &&
           digit(text[7]);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits off the text up to the next LF, without a CR before it.
std::string_view nextLine(std::string_view &text) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::string httpRequest::parameter(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
        std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        }
    }
    return {};
}

std::size_t httpResponse::bodySize() const {
    std::size_t size = body.size() + tail.size();
    for (const bodyPiece &piece : pieces) size += piece.bytes.size();
    return size;
}

enum class phase { reading, writing, draining };

struct httpServer::connection {
    int fd = -1;
    peerAddress peer{};
    phase state = phase::reading;
    std::string in;   // the request being read; kept below maxHeadBytes plus one read
    std::string out;  // the reply's status line and header, and the body made for it
    std::vector<bodyPiece> pieces;
    std::string tail;
    std::size_t sent = 0;
    std::size_t total = 0;
    bool holding = false;  // its pieces are counted as held by the texts they send from
    bool closeAfterWrite = false;
    bool headStarted = false;  // a byte of the next request has come
    int served = 0;
    clock::time_point since;         // connected, or last reply handed over: who is pushed out
    clock::time_point replyStarted;  // for the bound on held bytes: who goes first
    clock::time_point movedAt;       // the reply's start, or its last bytes taken by the kernel
    clock::time_point takeBy;        // every reply so far must be taken by then
    clock::time_point deadline;
};

namespace {

// Bytes handed to the kernel that the peer has not yet acknowledged.
int untakenBytes(int fd) {
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

bool asksToClose(std::string_view value) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        if (equalsIgnoringCase(trim(value.substr(0, comma)), "close")) return true;
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    }
    return false;
}

}  // namespace

httpServer::httpServer(httpLimits limits) : limits_(limits) {
    open_.reserve(limits_.maxConnections);
}

httpServer::~httpServer() {
    for (connection &c : open_) shut(c);
    if (listenFd_ >= 0) close(listenFd_);
}

void httpServer::get(std::string path, httpHandler handler) {
    routes_[std::move(path)] = std::move(handler);
}

int httpServer::bind(const std::string &address, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int yes = 1;
    // A quick restart may reuse the address; the port is not shared with another program.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        int error = errno;
        if (fd >= 0) close(fd);
        freeaddrinfo(found);
        errno = error;
        return -1;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    listenFd_ = fd;
    return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(bound).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in &>(bound).sin_port);
}

void httpServer::watch(std::vector<pollfd> &watched) const {
    watched.push_back({listenFd_, POLLIN, 0});
    for (const connection &c : open_) {
        watched.push_back(
            {c.fd, static_cast<short>(c.state == phase::writing ? POLLOUT : POLLIN), 0});
    }
}

httpServer::clock::time_point httpServer::nextDeadline() const {
    auto soonest = clock::time_point::max();
    for (const connection &c : open_) soonest = std::min(soonest, c.deadline);
    return soonest;
}

void httpServer::serve(std::span<const pollfd> ready, clock::time_point now) {
    std::size_t watchedConnections = std::min(open_.size(), ready.size() - 1);
    for (std::size_t i = 0; i < watchedConnections; ++i) {
        connection &c = open_[i];
        short events = ready[i + 1].revents;
        if (events == 0 || c.fd < 0) continue;
        if (c.state != phase::writing) {
            readFrom(c, now);
        } else if ((events & POLLOUT) != 0) {
            writeTo(c, now);
        } else {
            shut(c);  // an error or a hang-up before the reply was taken
        }
    }
    for (connection &c : open_) {
        if (c.fd < 0 || now < c.deadline) continue;
        // A request begun and not finished is told why it goes; an idle connection just goes.
        if (c.state == phase::reading && c.headStarted) {
            refuse(c, 408, now);
        } else {
            shut(c);
        }
    }
    std::erase_if(open_, [](const connection &c) { return c.fd < 0; });
    if (!ready.empty() && (ready[0].revents & POLLIN) != 0) acceptAll(now);
}

void httpServer::acceptAll(clock::time_point now) {
    for (int i = 0; i < acceptsPerTurn; ++i) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        int fd = accept4(listenFd_, reinterpret_cast<sockaddr *>(&from), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // A fixed send buffer: a reader that does not read holds this much of the kernel's
        // memory and no more, and a long reply is written in pieces as it is taken.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        connection fresh;
        fresh.fd = fd;
        // IPv4 peers as IPv4-mapped IPv6, so that both kinds compare alike.
        if (from.ss_family == AF_INET6) {
            std::memcpy(fresh.peer.data(), &reinterpret_cast<sockaddr_in6 &>(from).sin6_addr, 16);
        } else {
            fresh.peer[10] = fresh.peer[11] = 0xff;
            std::memcpy(fresh.peer.data() + 12, &reinterpret_cast<sockaddr_in &>(from).sin_addr, 4);
        }
        // A reply goes out as it is handed over: its last bytes are not held back for the
        // acknowledgement of its first, which the reader delays in turn.
        int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        fresh.since = now;
        fresh.deadline = now + limits_.idleTime;
        if (open_.size() >= limits_.maxConnections) {
            std::erase_if(open_, [](const connection &c) { return c.fd < 0; });
        }
        if (open_.size() >= limits_.maxConnections) pushOutFor(fresh.peer, now);
        open_.push_back(std::move(fresh));
        // A browser sends its request with the connection: read it now, so that the newcomer
        // has asked for something before the next newcomer needs a place.
        readFrom(open_.back(), now);
    }
}

// The table is full. A reader of what it asked for, or one waiting between requests after
// reading it all, as a browser does, keeps its place while any other is there to go. First goes
// a connection that was refused and lingers, or has sent no whole request in its first second
// (a storm's, from however many addresses), the oldest; then, by how long ago it last showed a
// sign of use, a newer one that has asked nothing yet (since it came) or one whose replies are not
// being taken (since its reader last made room for more). Among readers only, the address that
// holds the most, the newcomer's counted, gives up its oldest, so that a crowd of held
// connections from one place pushes out its own.
void httpServer::pushOutFor(const peerAddress &newcomer, clock::time_point now) {
    // The victim's rank: lower goes first; nullopt for a reader.
    struct rank {
        bool idleAsker;
        clock::time_point sign;
        bool operator<(const rank &other) const {
            if (idleAsker != other.idleAsker) return idleAsker;
            return sign < other.sign;
        }
    };
    auto rankOf = [&](const connection &c) -> std::optional<rank> {
        if (c.state == phase::draining) return rank{true, clock::time_point::min()};
        if (c.state == phase::reading && c.served == 0) {
            return rank{now - c.since >= askingTime, c.since};
        }
        if (c.state == phase::writing || untakenBytes(c.fd) > 0) return rank{false, c.movedAt};
        return std::nullopt;
    };
    std::size_t victim = open_.size();
    std::optional<rank> lowest;
    for (std::size_t i = 0; i < open_.size(); ++i) {
        std::optional<rank> r = rankOf(open_[i]);
        if (r && (!lowest || *r < *lowest)) {
            lowest = r;
            victim = i;
        }
    }
    if (victim == open_.size()) victim = busiestOldest(newcomer);
    if (victim == open_.size()) return;
    shut(open_[victim]);
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(victim));
}

// Among readers: the oldest connection of the address that holds the most, the newcomer's
// counted; its index, or open_.size() when there is none.
std::size_t httpServer::busiestOldest(const peerAddress &newcomer) const {
    struct tally {
        peerAddress peer;
        std::size_t count;
        std::size_t oldest;  // index into open_
    };
    std::vector<tally> tallies;
    tallies.reserve(8);
    for (std::size_t i = 0; i < open_.size(); ++i) {
        auto it = std::find_if(tallies.begin(), tallies.end(),
                               [&](const tally &t) { return t.peer == open_[i].peer; });
        if (it == tallies.end()) {
            tallies.push_back({open_[i].peer, 1, i});
            continue;
        }
        ++it->count;
        if (open_[i].since < open_[it->oldest].since) it->oldest = i;
    }
    for (tally &t : tallies) {
        if (t.peer == newcomer) ++t.count;
    }
    auto busiest =
        std::max_element(tallies.begin(), tallies.end(), [&](const tally &a, const tally &b) {
            if (a.count != b.count) return a.count < b.count;
            return open_[a.oldest].since > open_[b.oldest].since;
        });
    return busiest == tallies.end() ? open_.size() : busiest->oldest;
}

void httpServer::readFrom(connection &c, clock::time_point now) {
    char buffer[4096];
    ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        shut(c);
        return;
    }
    if (c.state == phase::draining) return;  // thrown away
    if (!c.headStarted) {
        c.headStarted = true;
        c.deadline = now + limits_.headTime;
        if (c.served > 0 && untakenBytes(c.fd) > 0) c.deadline = std::min(c.deadline, c.takeBy);
    }
    c.in.append(buffer, static_cast<std::size_t>(got));
    answerWhole(c, now);
}

// Answers the request in c.in if it is whole; refuses it as soon as it is known to be too long.
bool httpServer::answerWhole(connection &c, clock::time_point now) {
    std::string_view text = c.in;
    std::size_t end = text.find("\r\n\r\n");
    std::size_t separator = 4;
    if (std::size_t bare = text.find("\n\n"); bare < end) {
        end = bare;
        separator = 2;
    }
    std::string_view head = text.substr(0, end);
    // Until the blank line has come, the line ends at the end may be the start of it: they are
    // not part of the head, whichever segment brings the rest.
    if (end == std::string_view::npos) {
        while (head.ends_with('\r') || head.ends_with('\n')) head.remove_suffix(1);
    }
    if (head.size() > limits_.maxHeadBytes) {
        std::size_t lineEnd = head.find('\n');
        refuse(c, lineEnd == std::string_view::npos || lineEnd > limits_.maxHeadBytes ? 414 : 431,
               now);
        return false;
    }
    if (static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')) >
        limits_.maxHeaderLines) {
        refuse(c, 431, now);
        return false;
    }
    if (end == std::string_view::npos) return false;
    answer(c, head, now);
    c.in.erase(0, end + separator);
    return true;
}

// Only what HTTP/1.1 reads one way is taken: a request line of exactly three parts with single
// spaces, a path, a version "HTTP/d.d", and header lines of a name, a colon and a clean value.
// Anything else is 400, so that no proxy before the display reads the same bytes otherwise.
void httpServer::answer(connection &c, std::string_view head, clock::time_point now) {
    std::string_view rest = head;
    std::string_view requestLine = nextLine(rest);
    std::size_t firstSpace = requestLine.find(' ');
    std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) {
        refuse(c, 400, now);
        return;
    }
    std::string_view method = requestLine.substr(0, firstSpace);
    std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    std::string_view version = requestLine.substr(lastSpace + 1);
    if (!isToken(method) || !isTarget(target) || !isVersion(version)) {
        refuse(c, 400, now);
        return;
    }
    if (version[5] != '1') {
        refuse(c, 505, now);
        return;
    }
    // The display serves paths only: not a whole address, not "*".
    if (!target.starts_with('/')) {
        refuse(c, 400, now);
        return;
    }
    bool headOnly = method == "HEAD";
    if (method != "GET" && !headOnly) {
        refuse(c, 405, now);
        return;
    }
    bool keepAlive = version != "HTTP/1.0";
    while (!rest.empty()) {
        std::string_view line = nextLine(rest);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            refuse(c, 400, now);
            return;
        }
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        if (!isFieldValue(value)) {
            refuse(c, 400, now);
            return;
        }
        // The display takes no request bodies: one announced is refused rather than read.
        if ((equalsIgnoringCase(name, "Content-Length") && value != "0") ||
            equalsIgnoringCase(name, "Transfer-Encoding")) {
            refuse(c, 413, now);
            return;
        }
        if (equalsIgnoringCase(name, "Connection") && asksToClose(value)) keepAlive = false;
    }
    std::size_t question = target.find('?');
    httpRequest request{target.substr(0, question), question == std::string_view::npos
                                                        ? std::string_view{}
                                                        : target.substr(question + 1)};
    httpResponse response;
    if (auto route = routes_.find(request.path); route != routes_.end()) {
        route->second(request, response);
    } else {
        response.status = 404;
        response.contentType = "text/plain; charset=utf-8";
        response.body = "Not Found\n";
    }
    ++c.served;
    c.closeAfterWrite = !keepAlive || c.served >= limits_.requestsPerConnection;
    respond(c, response, !headOnly, now);
}

void httpServer::refuse(connection &c, int status, clock::time_point now) {
    httpResponse response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = std::string(reasonOf(status)) + "\n";
    if (status == 405) response.headers.emplace_back("Allow", "GET, HEAD");
    c.closeAfterWrite = true;
    c.in = std::string();  // its memory too
    respond(c, response, true, now);
}

void httpServer::respond(connection &c, httpResponse &response, bool withBody,
                         clock::time_point now) {
    std::string &out = c.out;
    out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonOf(response.status) + "\r\n";
    if (!response.contentType.empty()) out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(response.bodySize()) + "\r\n";
    for (const auto &[name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += c.closeAfterWrite ? "Connection: close\r\n\r\n" : "\r\n";
    if (withBody) {
        out += response.body;
        c.pieces = std::move(response.pieces);
        c.tail = std::move(response.tail);
    }
    c.total = out.size() + c.tail.size();
    for (const bodyPiece &piece : c.pieces) c.total += piece.bytes.size();
    c.sent = 0;
    c.state = phase::writing;
    c.replyStarted = now;
    c.movedAt = now;
    // A reply's allowance is a start and its size at the slowest rate; one that follows replies
    // the reader has not yet taken gets only its size, after theirs: every byte handed over
    // must be taken at that rate, so pipelined requests cannot keep a reader that reads nothing.
    auto allowance = std::chrono::milliseconds(c.total * 1000 / limits_.slowestRate);
    if (c.served > 1 && untakenBytes(c.fd) > 0) {
        c.takeBy += allowance;
    } else {
        c.takeBy = now + limits_.replyTime + allowance;
    }
    c.deadline = c.takeBy;
    hold(c);
    keepWithinBound(c);
}

void httpServer::hold(connection &c) {
    for (const bodyPiece &piece : c.pieces) {
        if (piece.owner) ++piece.owner->holders;
    }
    c.holding = true;
}

void httpServer::release(connection &c) {
    if (!c.holding) return;
    for (const bodyPiece &piece : c.pieces) {
        if (piece.owner) --piece.owner->holders;
    }
    c.pieces.clear();
    c.tail = std::string();
    c.holding = false;
}

// What is held for readers: each reply's own bytes, and the shared texts that only replies still
// hold, each once however many share it. A text the display still keeps (the last record, the
// history as it stands) is its own memory, whoever reads it.
std::size_t httpServer::heldBytes() const {
    std::size_t held = 0;
    for (const connection &c : open_) {
        if (!c.holding) continue;
        held += c.out.size() + c.tail.size();
        for (const bodyPiece &piece : c.pieces) {
            const sharedTextPtr &owner = piece.owner;
            if (owner && static_cast<std::size_t>(owner.use_count()) == owner->holders) {
                held += owner->bytes.size() / owner->holders;
            }
        }
    }
    return held;
}

// Over the bound, the replies that have been held longest go first: their readers are the
// slowest, and a browser takes its reply at once.
void httpServer::keepWithinBound(const connection &newest) {
    while (heldBytes() > limits_.maxHeldBytes) {
        connection *oldest = nullptr;
        for (connection &c : open_) {
            if (c.fd < 0 || !c.holding || &c == &newest) continue;
            if (oldest == nullptr || c.replyStarted < oldest->replyStarted) oldest = &c;
        }
        if (oldest == nullptr) return;
        shut(*oldest);
    }
}

void httpServer::shut(connection &c) {
    release(c);
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
}

void httpServer::writeTo(connection &c, clock::time_point now) {
    while (c.sent < c.total) {
        std::array<iovec, 64> parts{};
        std::size_t count = 0;
        std::size_t skip = c.sent;
        auto add = [&](std::string_view bytes) {
            if (skip >= bytes.size()) {
                skip -= bytes.size();
                return;
            }
            if (count == parts.size()) return;
            parts[count++] = {const_cast<char *>(bytes.data() + skip), bytes.size() - skip};
            skip = 0;
        };
        add(c.out);
        for (const bodyPiece &piece : c.pieces) add(piece.bytes);
        add(c.tail);
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        ssize_t sent = sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (sent <= 0) {
            shut(c);
            return;
        }
        c.sent += static_cast<std::size_t>(sent);
        c.movedAt = now;
    }
    release(c);
    // A long reply's memory goes back at once; a short one's is used again.
    if (c.out.capacity() > 16384) c.out = std::string();
    c.since = now;
    if (c.closeAfterWrite) {
        shutdown(c.fd, SHUT_WR);
        c.state = phase::draining;
        c.deadline = now + lingerTime;
        return;
    }
    c.state = phase::reading;
    c.headStarted = !c.in.empty();
    c.deadline = now + (c.headStarted ? limits_.headTime : limits_.idleTime);
    if (untakenBytes(c.fd) > 0) c.deadline = std::min(c.deadline, c.takeBy);
    // A request sent before this reply was taken (pipelined) is answered now.
    if (c.headStarted) answerWhole(c, now);
}

}  // namespace display

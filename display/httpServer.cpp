#include "httpServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace display {

namespace {

using steadyClock = std::chrono::steady_clock;

// How long a refused connection is read from and thrown away after its reply, so that the
// reply is not lost to a reset when the peer is still sending; at most so long.
constexpr std::chrono::milliseconds lingerTime{1000};
// Connections taken from the queue in one turn; the rest wait for the next.
constexpr int acceptsPerTurn = 256;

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

enum class phase { reading, writing, draining };

struct httpServer::connection {
    int fd = -1;
    phase state = phase::reading;
    std::string in;  // the request being read; kept below maxHeadBytes plus one read
    std::string out;
    std::size_t written = 0;
    bool closeAfterWrite = false;
    bool headStarted = false;  // a byte of the next request has come
    int served = 0;
    steadyClock::time_point waitingSince;  // for a request: who is pushed out first
    steadyClock::time_point deadline;

    void shut() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

httpServer::httpServer(httpLimits limits) : limits_(limits) {}

httpServer::~httpServer() {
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

void httpServer::run() {
    std::vector<connection> open;
    open.reserve(limits_.maxConnections);
    std::vector<pollfd> watched;
    while (!stopping_) {
        watched.clear();
        watched.push_back({listenFd_, POLLIN, 0});
        for (const connection &c : open) {
            watched.push_back(
                {c.fd, static_cast<short>(c.state == phase::writing ? POLLOUT : POLLIN), 0});
        }
        // A short wait, so that deadlines and a stop are seen without a wake-up of their own.
        if (poll(watched.data(), watched.size(), 100) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < open.size(); ++i) {
            short events = watched[i + 1].revents;
            if (events == 0) continue;
            if (open[i].state != phase::writing) {
                readFrom(open[i]);
            } else if ((events & POLLOUT) != 0) {
                writeTo(open[i]);
            } else {
                open[i].shut();  // an error or a hang-up before the reply was taken
            }
        }
        auto now = steadyClock::now();
        for (connection &c : open) {
            if (c.fd < 0 || now < c.deadline) continue;
            if (c.state == phase::reading && c.headStarted) {
                refuse(c, 408);
            } else {
                c.shut();
            }
        }
        std::erase_if(open, [](const connection &c) { return c.fd < 0; });
        if ((watched[0].revents & POLLIN) != 0) acceptAll(open);
    }
    for (connection &c : open) c.shut();
}

// A full table pushes out the connection that has waited longest for a request: a browser's
// request comes at once, so it is the held-open and dribbling ones that go.
void httpServer::acceptAll(std::vector<connection> &open) {
    for (int i = 0; i < acceptsPerTurn; ++i) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto now = steadyClock::now();
        connection fresh;
        fresh.fd = fd;
        fresh.waitingSince = now;
        fresh.deadline = now + limits_.idleTime;
        if (open.size() < limits_.maxConnections) {
            open.push_back(std::move(fresh));
            continue;
        }
        auto oldest = open.end();
        for (auto it = open.begin(); it != open.end(); ++it) {
            if (it->state == phase::writing) continue;
            if (oldest == open.end() || it->waitingSince < oldest->waitingSince) oldest = it;
        }
        if (oldest == open.end()) {
            close(fd);  // every slot is sending a reply: this one must come back
            continue;
        }
        oldest->shut();
        *oldest = std::move(fresh);
    }
}

void httpServer::readFrom(connection &c) {
    char buffer[4096];
    ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        c.shut();
        return;
    }
    if (c.state == phase::draining) return;  // thrown away
    if (!c.headStarted) {
        c.headStarted = true;
        c.deadline = steadyClock::now() + limits_.headTime;
    }
    c.in.append(buffer, static_cast<std::size_t>(got));
    answerWhole(c);
}

// Answers the request in c.in if it is whole; refuses it as soon as it is known to be too long.
bool httpServer::answerWhole(connection &c) {
    std::string_view text = c.in;
    std::size_t end = text.find("\r\n\r\n");
    std::size_t separator = 4;
    if (std::size_t bare = text.find("\n\n"); bare < end) {
        end = bare;
        separator = 2;
    }
    std::string_view head = text.substr(0, end);
    if (head.size() > limits_.maxHeadBytes) {
        std::size_t lineEnd = head.find('\n');
        refuse(c, lineEnd == std::string_view::npos || lineEnd > limits_.maxHeadBytes ? 414 : 431);
        return false;
    }
    if (static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')) >
        limits_.maxHeaderLines) {
        refuse(c, 431);
        return false;
    }
    if (end == std::string_view::npos) return false;
    answer(c, head);
    c.in.erase(0, end + separator);
    return true;
}

void httpServer::answer(connection &c, std::string_view head) {
    std::string_view rest = head;
    std::string_view requestLine = nextLine(rest);
    std::size_t firstSpace = requestLine.find(' ');
    std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) {
        refuse(c, 400);
        return;
    }
    std::string_view method = requestLine.substr(0, firstSpace);
    std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    std::string_view version = requestLine.substr(lastSpace + 1);
    if (!target.starts_with('/') || target.find(' ') != std::string_view::npos ||
        !version.starts_with("HTTP/1.")) {
        refuse(c, version.starts_with("HTTP/") ? 505 : 400);
        return;
    }
    bool headOnly = method == "HEAD";
    if (method != "GET" && !headOnly) {
        refuse(c, 405);
        return;
    }
    bool keepAlive = version == "HTTP/1.1";
    while (!rest.empty()) {
        std::string_view line = nextLine(rest);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            refuse(c, 400);
            return;
        }
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        // The display takes no request bodies: one announced is refused rather than read.
        if ((equalsIgnoringCase(name, "Content-Length") && value != "0") ||
            equalsIgnoringCase(name, "Transfer-Encoding")) {
            refuse(c, 413);
            return;
        }
        if (equalsIgnoringCase(name, "Connection") && equalsIgnoringCase(value, "close")) {
            keepAlive = false;
        }
    }
    std::size_t question = target.find('?');
    httpRequest request{target.substr(0, question), question == std::string_view::npos
                                                        ? std::string_view{}
                                                        : target.substr(question + 1)};
    httpResponse response;
    if (auto route = routes_.find(request.path); route != routes_.end()) {
        route->second(request, response);
    } else {
        response = {404, "text/plain; charset=utf-8", "Not Found\n", {}};
    }
    ++c.served;
    c.closeAfterWrite = !keepAlive || c.served >= limits_.requestsPerConnection;
    respond(c, response, !headOnly);
}

void httpServer::refuse(connection &c, int status) {
    httpResponse response{
        status, "text/plain; charset=utf-8", std::string(reasonOf(status)) + "\n", {}};
    if (status == 405) response.headers.emplace_back("Allow", "GET, HEAD");
    c.closeAfterWrite = true;
    c.in = std::string();  // its memory too
    respond(c, response, true);
}

void httpServer::respond(connection &c, const httpResponse &response, bool withBody) {
    std::string &out = c.out;
    out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonOf(response.status) + "\r\n";
    if (!response.contentType.empty()) out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    for (const auto &[name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += c.closeAfterWrite ? "Connection: close\r\n\r\n" : "\r\n";
    if (withBody) out += response.body;
    c.written = 0;
    c.state = phase::writing;
    c.deadline = steadyClock::now() + limits_.writeTime;
}

void httpServer::writeTo(connection &c) {
    while (c.written < c.out.size()) {
        ssize_t sent = send(c.fd, c.out.data() + c.written, c.out.size() - c.written,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (sent <= 0) {
            c.shut();
            return;
        }
        c.written += static_cast<std::size_t>(sent);
    }
    c.out = std::string();  // a long history reply's memory goes back at once
    auto now = steadyClock::now();
    c.waitingSince = now;
    if (c.closeAfterWrite) {
        shutdown(c.fd, SHUT_WR);
        c.state = phase::draining;
        c.deadline = now + lingerTime;
        return;
    }
    c.state = phase::reading;
    c.headStarted = !c.in.empty();
    c.deadline = now + (c.headStarted ? limits_.headTime : limits_.idleTime);
    // A request sent before this reply was taken (pipelined) is answered now.
    if (c.headStarted) answerWhole(c);
}

}  // namespace display

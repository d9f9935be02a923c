/*
 * Drives navdisplay end to end. scriptedServer stands in for the server on a loopback socket: a
 * background thread answers each query whose first six bytes are HEADER with a header and every
 * other query with the last record set, and the test changes the record, the header and the
 * silence flag from its own thread. startDisplay launches the binary with its web port forced to
 * displayPort and waits for that port to show on stdout. The HTTP helpers connect, send the
 * request and read under one deadline, and parseReply decides when a reply is whole. waitForLatest
 * and showsHostTime poll /api/latest until a condition holds.
 */
#include "displayTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "records.h"
#include "testSupport.h"

#ifndef NAVDISPLAY_PATH
#error "NAVDISPLAY_PATH must name the navdisplay binary"
#endif

namespace displayTest {

// serve() reads fd_, so the thread is started only after the socket exists; a failed bind throws
// before any thread runs.
scriptedServer::scriptedServer(int port) : fd_(testSupport::loopbackSocket(port)) {
    if (fd_ < 0) throw std::runtime_error("scriptedServer: bind");
    thread_ = std::thread([this] { serve(); });
}

// serve() checks stop_ at least every 50 ms, so the join returns soon after. The socket is closed
// only after the join, so the thread never uses a closed descriptor.
scriptedServer::~scriptedServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
}

// Taken under mutex_ because serve() reads record_ on its own thread.
void scriptedServer::answerWith(std::string record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
}

void scriptedServer::answerHeaderWith(std::string header) {
    std::lock_guard lock(mutex_);
    header_ = std::move(header);
}

// silent_ is atomic, so no lock is needed.
void scriptedServer::keepSilent(bool silent) {
    silent_ = silent;
}

void scriptedServer::serve() {
    char buf[2048];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        // A silent server still reads each query, so none are left waiting on the socket to be
        // answered once silence ends.
        if (n < 0 || silent_) continue;
        std::string reply;
        {
            std::lock_guard lock(mutex_);
            // A query counts as a header request only when it is at least six bytes long and
            // starts with HEADER; "HEAD" gets the record. An empty header_ means the kit's
            // serverHeader is used.
            bool header = n >= 6 && std::string_view(buf, 6) == "HEADER";
            reply = !header ? record_ : header_.empty() ? std::string(serverHeader) : header_;
        }
        // The reply goes back to the address and port the query came from.
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

std::string displayPath() {
    return NAVDISPLAY_PATH;
}

std::unique_ptr<e2e::process> startDisplay(const std::vector<std::string> &args,
                                           const std::string &program) {
    // An empty program means the build's binary. --http-port is appended after the caller's
    // arguments.
    std::vector<std::string> argv{program.empty() ? std::string(NAVDISPLAY_PATH) : program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--http-port");
    argv.push_back(std::to_string(displayPort));
    auto display = std::make_unique<e2e::process>(argv);
    // Waits for ":8088/" on stdout, the tail of the URL the display prints for its page.
    display->waitForStdout(std::string(":") + std::to_string(displayPort) + "/", 5000ms);
    return display;
}

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // which is undefined.
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Takes the reply apart once it is whole: false while more is needed.
bool parseReply(const std::string &raw, bool closed, httpReply &reply) {
    std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::string_view head(raw.data(), headEnd);
    // With "HTTP/1.1 404 Not Found", offset 9 is the start of "404", and atoi reads 404. The size
    // check of 12 makes sure all three digits are there.
    if (!head.starts_with("HTTP/1.") || head.size() < 12) return false;
    reply.status = std::atoi(raw.c_str() + 9);
    std::size_t length = std::string::npos;
    // The first line is the status line, so header lines start after the first CRLF. The last
    // header line has no CRLF inside head, so next is npos and the line runs to the end of head.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at < head.size()) {
        std::size_t next = head.find("\r\n", at + 2);
        std::string_view line = head.substr(
            at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name = lowered(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            if (name == "content-type") reply.contentType = value;
            if (name == "content-security-policy") reply.securityPolicy = value;
            // stoul throws on a value that is not a number.
            if (name == "content-length") length = std::stoul(std::string(value));
        }
        at = next;
    }
    std::size_t bodyStart = headEnd + 4;
    // With no Content-Length, the body runs until the peer closes, so the reply stays incomplete
    // while the connection is open.
    if (length == std::string::npos) {
        if (!closed) return false;
        length = raw.size() - bodyStart;
    }
    // For example, with headEnd 40 and a Content-Length of 10, the body starts at 44 and the reply
    // is whole once 54 bytes have arrived.
    if (raw.size() < bodyStart + length) return false;
    reply.body = raw.substr(bodyStart, length);
    return true;
}

}  // namespace

int connectTo(const std::string &host, int port) {
    // The socket is IPv4 and blocking, so connect waits for the connection to finish or fail.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

int connectFrom(const std::string &source, int receiveBuffer, bool nonBlocking, int port) {
    // Binding the source address lets one machine look like several clients. The port is left at
    // 0, so the kernel chooses it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    // The buffer is set before connect, because the receive window is settled when the connection
    // is made.
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
        (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 ||
         (nonBlocking && errno == EINPROGRESS))) {
        return fd;
    }
    close(fd);
    return -1;
}

long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::stringstream text;
    text << in.rdbuf();
    std::string status = text.str();
    std::size_t at = status.find("VmRSS:");
    // VmRSS is given in kB after spaces, which atol skips. If the file or the field is missing,
    // the result is 0.
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

std::vector<std::string> pageLoadMisses(std::chrono::milliseconds limit) {
    std::vector<std::string> misses;
    // Every path goes through httpExchange on a new connection. The request has no Connection:
    // close, so a reply is whole only by its Content-Length.
    for (const char *path : {"/", "/display.js", "/display.css", "/api/latest"}) {
        auto reply = httpExchange(
            std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n", limit);
        if (!reply || reply->status != 200) misses.push_back(path);
    }
    return misses;
}

std::optional<httpReply> exchangeOn(int fd, const std::string &request,
                                    std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // If sending fails, the loop still tries to read, so a reply the server already sent, such
        // as an error, can still be returned.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    httpReply reply;
    for (;;) {
        // One deadline covers the whole read, and each poll waits only for the time that is left.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) raw.append(buf, static_cast<std::size_t>(n));
        // recv returning 0 or less is passed as closed, so a body with no length is finished on
        // the last pass. After that, an incomplete reply gives nullopt.
        if (parseReply(raw, n <= 0, reply)) return reply;
        if (n <= 0) return std::nullopt;
    }
}

std::optional<httpReply> httpExchange(const std::string &request, std::chrono::milliseconds limit,
                                      int port, const std::string &host) {
    int fd = connectTo(host, port);
    if (fd < 0) return std::nullopt;
    auto reply = exchangeOn(fd, request, limit);
    // The connection is closed whether or not a reply came.
    close(fd);
    return reply;
}

std::optional<httpReply> httpGet(const std::string &path, int port, const std::string &host) {
    return httpExchange("GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n",
                        5s, port, host);
}

nlohmann::json waitForLatest(const std::function<bool(const nlohmann::json &)> &done,
                             std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json latest;
    for (;;) {
        auto reply = httpGet("/api/latest");
        if (reply && reply->status == 200) {
            // Parsing with exceptions off gives a discarded value for bad JSON. That value is
            // stored, so on timeout the function can return a discarded or null value.
            latest = nlohmann::json::parse(reply->body, nullptr, false);
            if (!latest.is_discarded() && done(latest)) return latest;
        }
        // The deadline is checked after each attempt, so at least one read is always made.
        if (std::chrono::steady_clock::now() > deadline) return latest;
        std::this_thread::sleep_for(50ms);
    }
}

bool showsHostTime(const nlohmann::json &latest, long long hostTime) {
    // Both the reply and its record are checked to be objects before anything is read from them.
    if (!latest.is_object() || !latest.contains("record")) return false;
    const nlohmann::json &record = latest["record"];
    return record.is_object() && record["LOGHOST.SYSTEM.UTC"] == hostTime;
}

}  // namespace displayTest

#include "protocol/queryExchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/navProtocol.h"

namespace navproto {

queryExchange::queryExchange(const sockaddr_in &server, std::chrono::milliseconds timeout,
                             int retries)
    : server_(server), timeout_(timeout), retries_(retries) {
    openSocket();
}

// Connected, so that only the server's datagrams arrive, and a port where nothing listens is
// reported by the kernel instead of looking like a slow server. A route that refuses the
// connection now may be mended later, so each query tries again until one is made.
void queryExchange::openSocket() {
    connectError_ = 0;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ >= 0 &&
        connect(fd_, reinterpret_cast<const sockaddr *>(&server_), sizeof server_) != 0) {
        connectError_ = errno;
        problem_ = std::strerror(errno);
        close(fd_);
        fd_ = -1;
    }
}

queryExchange::~queryExchange() {
    if (fd_ >= 0) close(fd_);
}

std::optional<askResult> queryExchange::send(std::string_view query, clock::time_point now) {
    waiting_ = false;
    if (fd_ < 0) openSocket();
    if (fd_ < 0) {
        if (connectError_ != 0) {
            if (auto judged = judgeError(connectError_)) return judged;
        }
        if (problem_.empty()) problem_ = std::strerror(errno);
        return askResult::failed;
    }
    problem_.clear();
    query_.assign(query);
    triesLeft_ = retries_ + 1;
    return sendTry(now);
}

std::optional<askResult> queryExchange::sendTry(clock::time_point now) {
    --triesLeft_;
    dropLateReplies();
    // Any other failed send is one more lost datagram: the try runs out and the next one sends
    // again.
    if (::send(fd_, query_.data(), query_.size(), 0) < 0) {
        if (auto judged = judgeError(errno)) return finish(*judged);
        problem_ = std::strerror(errno);
    }
    waiting_ = true;
    deadline_ = now + timeout_;
    return std::nullopt;
}

std::optional<askResult> queryExchange::receive(std::string &reply) {
    if (!waiting_) return std::nullopt;
    reply.resize(maxReplyBytes);
    ssize_t got = recv(fd_, reply.data(), reply.size(), MSG_DONTWAIT);
    if (got >= 0) {
        reply.resize(static_cast<std::size_t>(got));
        return finish(askResult::answered);
    }
    reply.clear();
    if (auto judged = judgeError(errno)) return finish(*judged);
    return std::nullopt;
}

std::optional<askResult> queryExchange::expire(clock::time_point now) {
    if (!waiting_ || now < deadline_) return std::nullopt;
    if (triesLeft_ > 0) return sendTry(now);
    return finish(askResult::noReply);
}

std::optional<askResult> queryExchange::finish(askResult result) {
    waiting_ = false;
    return result;
}

// The errors that say no reply can come, whatever the wait; nothing for the rest.
std::optional<askResult> queryExchange::judgeError(int error) {
    switch (error) {
        case ECONNREFUSED:
            problem_ = "nothing listens on that port";
            return askResult::refused;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
            problem_ = std::strerror(error);
            return askResult::unreachable;
        // What a route of type blackhole (EINVAL), prohibit (EACCES) or a firewall's drop
        // (EPERM) gives: no way there either, however long one waits.
        case EINVAL:
        case EACCES:
        case EPERM:
            problem_ = std::string("the route there refuses: ") + std::strerror(error);
            return askResult::unreachable;
        default:
            return std::nullopt;
    }
}

// A reply that came after its try ran out would otherwise be taken as the answer to the next
// query, possibly of the other kind.
void queryExchange::dropLateReplies() {
    char scrap[1];
    while (recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT | MSG_TRUNC) >= 0 || errno == ECONNREFUSED) {
    }
}

}  // namespace navproto

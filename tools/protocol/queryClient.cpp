#include "protocol/queryClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/stopSignal.h"
#include "protocol/navProtocol.h"

namespace navproto {

queryClient::queryClient(const sockaddr_in &server, std::chrono::milliseconds timeout, int retries,
                         const volatile std::sig_atomic_t *stop)
    : server_(server), timeout_(timeout), retries_(retries), stop_(stop) {
    openSocket();
}

// Connected, so that only the server's datagrams arrive, and a port where nothing listens is
// reported by the kernel instead of looking like a slow server. A route that refuses the
// connection now may be mended later, so each ask tries again until one is made.
void queryClient::openSocket() {
    connectError_ = 0;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 &&
        connect(fd_, reinterpret_cast<const sockaddr *>(&server_), sizeof server_) != 0) {
        connectError_ = errno;
        problem_ = std::strerror(errno);
        close(fd_);
        fd_ = -1;
    }
}

queryClient::~queryClient() {
    if (fd_ >= 0) close(fd_);
}

askResult queryClient::ask(std::string_view query, std::string &reply) {
    if (fd_ < 0) openSocket();
    if (fd_ < 0) {
        if (connectError_ != 0) {
            if (auto judged = judgeError(connectError_)) return *judged;
        }
        if (problem_.empty()) problem_ = std::strerror(errno);
        return askResult::failed;
    }
    problem_.clear();
    for (int attempt = 0; attempt <= retries_; ++attempt) {
        if (stopRaised()) return askResult::interrupted;
        dropLateReplies();
        // Any other failed send is one more lost datagram: the wait below runs out and the next
        // try sends again.
        if (send(fd_, query.data(), query.size(), 0) < 0) {
            if (auto judged = judgeError(errno)) return *judged;
            problem_ = std::strerror(errno);
        }
        askResult result = waitForReply(reply);
        if (result != askResult::noReply) return result;
        if (stopRaised()) return askResult::interrupted;
    }
    return askResult::noReply;
}

// The errors that say no reply can come, whatever the wait; nothing for the rest.
std::optional<askResult> queryClient::judgeError(int error) {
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

// Waits out one try's time-out, unless the host reports that no reply can come.
askResult queryClient::waitForReply(std::string &reply) {
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return askResult::noReply;
        pollfd ready{fd_, POLLIN, 0};
        // Under the wait mask, a stop signal held back before the wait ends it at once.
        timespec limit{static_cast<time_t>(left.count() / 1000),
                       static_cast<long>(left.count() % 1000 * 1000000 + 999999)};
        if (stopRaised()) return askResult::interrupted;
        int n = ppoll(&ready, 1, &limit, cli::waitMask());
        if (n < 0 && errno == EINTR && stopRaised()) return askResult::interrupted;
        if (n <= 0) continue;
        reply.resize(maxReplyBytes);
        ssize_t got = recv(fd_, reply.data(), reply.size(), MSG_DONTWAIT);
        if (got >= 0) {
            reply.resize(static_cast<std::size_t>(got));
            return askResult::answered;
        }
        if (auto judged = judgeError(errno)) return *judged;
    }
}

// A reply that came after its try ran out would otherwise be taken as the answer to the next
// query, possibly of the other kind.
void queryClient::dropLateReplies() {
    char scrap[1];
    while (recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT | MSG_TRUNC) >= 0 || errno == ECONNREFUSED) {
    }
}

}  // namespace navproto

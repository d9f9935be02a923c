#include "protocol/queryClient.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "common/stopSignal.h"

namespace navproto {

queryClient::queryClient(const sockaddr_in &server, std::chrono::milliseconds timeout, int retries,
                         const volatile std::sig_atomic_t *stop)
    : exchange_(server, timeout, retries), stop_(stop) {}

queryClient::~queryClient() = default;

askResult queryClient::ask(std::string_view query, std::string &reply) {
    if (stopRaised()) return askResult::interrupted;
    using clock = queryExchange::clock;
    if (auto result = exchange_.send(query, clock::now())) return *result;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exchange_.deadline() -
                                                                          clock::now());
        pollfd ready{exchange_.fd(), POLLIN, 0};
        // Under the wait mask, a stop signal held back before the wait ends it at once.
        if (stopRaised()) break;
        timespec limit{
            static_cast<time_t>(std::max<long long>(left.count(), 0) / 1000),
            static_cast<long>(std::max<long long>(left.count(), 0) % 1000 * 1000000 + 999999)};
        int n = ppoll(&ready, 1, &limit, cli::waitMask());
        if (n < 0 && errno == EINTR && stopRaised()) break;
        if (n > 0) {
            if (auto result = exchange_.receive(reply)) return *result;
            continue;
        }
        auto now = clock::now();
        if (now < exchange_.deadline()) continue;
        // A stop that came without cutting the wait short is seen before the next try.
        if (stopRaised()) break;
        if (auto result = exchange_.expire(now)) return *result;
    }
    exchange_.abandon();
    return askResult::interrupted;
}

}  // namespace navproto

// Asking the server over UDP and waiting for the answer: one query datagram, one reply datagram,
// with a time-out per try and a number of retries, since either datagram can be lost. A program
// with a loop of its own takes the two steps itself with queryExchange.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "protocol/queryExchange.h"

namespace navproto {

class queryClient {
  public:
    // stop may be null; when it is raised during a wait, ask returns interrupted.
    queryClient(const sockaddr_in &server, std::chrono::milliseconds timeout, int retries,
                const volatile std::sig_atomic_t *stop = nullptr);
    ~queryClient();
    queryClient(const queryClient &) = delete;
    queryClient &operator=(const queryClient &) = delete;

    // Sends query and waits for the server's reply, up to 1 + retries tries. The reply is the
    // whole datagram, up to maxReplyBytes. A refusal or an unreachable network ends the wait at
    // once: waiting longer would only hide the outage behind a slow-looking server.
    askResult ask(std::string_view query, std::string &reply);

    // Why the last ask did not get an answer, for the message ("nothing listens there").
    const std::string &problem() const { return exchange_.problem(); }

  private:
    bool stopRaised() const { return stop_ != nullptr && *stop_ != 0; }

    queryExchange exchange_;
    const volatile std::sig_atomic_t *stop_;
};

}  // namespace navproto

// One query to the server in two steps, for a program with a loop of its own: send() puts the
// query out, the loop waits for the socket to be readable or for the try's deadline, and then
// receive() or expire() says how the exchange went. Nothing here waits, so a slow or silent
// server never holds the caller's other work.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace navproto {

enum class askResult {
    answered,
    noReply,      // no reply within the time-out, on any try
    interrupted,  // the stop flag was raised while waiting
    refused,      // the host answered that nothing listens on the port
    unreachable,  // no route to the host or its network, or a route that refuses
    failed,       // no socket could be made
};

class queryExchange {
  public:
    using clock = std::chrono::steady_clock;

    queryExchange(const sockaddr_in &server, std::chrono::milliseconds timeout, int retries);
    ~queryExchange();
    queryExchange(const queryExchange &) = delete;
    queryExchange &operator=(const queryExchange &) = delete;

    // The socket to wait on for a reply; -1 when none could be made.
    int fd() const { return fd_; }
    // Whether a query is out and its reply awaited.
    bool waiting() const { return waiting_; }
    // When the try in progress runs out; meaningful while waiting.
    clock::time_point deadline() const { return deadline_; }

    // Sends query as the first of up to 1 + retries tries. A result when the exchange is over at
    // once (nothing listens, no route, no socket); otherwise nothing, and the reply is awaited.
    std::optional<askResult> send(std::string_view query, clock::time_point now);
    // The socket was readable: answered with the whole datagram in reply (up to
    // maxReplyBytes), a refusal or an unreachable network, or nothing when the wait goes on.
    std::optional<askResult> receive(std::string &reply);
    // The try's deadline has passed: the next try is sent (nothing), or noReply after the last.
    std::optional<askResult> expire(clock::time_point now);
    // Gives up on the query in progress, as when the program stops.
    void abandon() { waiting_ = false; }

    // Why the last exchange did not get an answer, for the message ("nothing listens there").
    const std::string &problem() const { return problem_; }

  private:
    void openSocket();
    std::optional<askResult> sendTry(clock::time_point now);
    std::optional<askResult> finish(askResult result);
    std::optional<askResult> judgeError(int error);
    void dropLateReplies();

    sockaddr_in server_;
    int fd_ = -1;
    int connectError_ = 0;
    std::chrono::milliseconds timeout_;
    int retries_;
    std::string query_;  // kept for the retries
    int triesLeft_ = 0;
    bool waiting_ = false;
    clock::time_point deadline_{};
    std::string problem_;
};

}  // namespace navproto

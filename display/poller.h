// Asking the server at a steady interval and keeping what it says in the display's state. The
// header is asked first, and again after a silence; then one record a poll. The poller never
// waits: the program's loop waits on its socket until its next wake-up, then hands it the time.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "displayState.h"
#include "protocol/queryExchange.h"

namespace display {

struct pollSettings {
    sockaddr_in server;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds timeout;  // per try
    int retries;
};

class poller {
  public:
    using clock = std::chrono::steady_clock;

    // The first poll is due at once.
    poller(const pollSettings &settings, displayState &state);

    // What to wait on: the query socket while a reply is awaited; fd -1 otherwise.
    pollfd watched() const;
    // When the poller must be handed the time again: the next poll, or the try's end.
    clock::time_point wakeAt() const;
    // After the wait: takes a reply if the socket is readable, then starts what is due.
    void step(short revents, clock::time_point now);

  private:
    enum class asking { nothing, header, record };

    void startPoll(clock::time_point now);
    void ask(asking what, clock::time_point now);
    void conclude(navproto::askResult result, clock::time_point now);
    void takeReply(clock::time_point now);

    pollSettings settings_;
    displayState &state_;
    navproto::queryExchange exchange_;
    asking asking_ = asking::nothing;
    clock::time_point nextPoll_;
    std::string reply_;
};

// The system clock as seconds since the epoch, as the state's times are kept.
double wallClockNow();

}  // namespace display

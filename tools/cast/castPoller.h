// Asking the server at a steady interval without ever waiting: the header first, and again
// after any poll that went wrong (a server that went away may come back another build), then a
// record a poll. The program's loop waits on the query socket until wakeAt() and hands over
// what came.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>

#include "protocol/navProtocol.h"
#include "protocol/queryExchange.h"

namespace navcast {

class castPoller {
  public:
    using clock = std::chrono::steady_clock;

    castPoller(const sockaddr_in &server, std::chrono::milliseconds interval,
               std::chrono::milliseconds timeout);

    pollfd watched() const;
    clock::time_point wakeAt() const;
    // True when a well-formed record came: it is then in `record`, with views into this
    // poller's reply that hold until the next step.
    bool step(short revents, clock::time_point now, navproto::statusRecord &record);

    // Empty while polls are answered, else why the last one was not.
    const std::string &problem() const { return problem_; }
    // True once after the state changed between answered and missing.
    bool stateChanged() {
        bool changed = changed_;
        changed_ = false;
        return changed;
    }

  private:
    enum class asking { nothing, header, record };
    void ask(asking what, clock::time_point now);
    bool conclude(navproto::askResult result, clock::time_point now,
                  navproto::statusRecord &record);
    void fail(std::string why);

    navproto::queryExchange exchange_;
    std::chrono::milliseconds interval_;
    clock::time_point nextPoll_;
    asking asking_ = asking::nothing;
    bool headerChecked_ = false;
    std::string reply_;
    std::string problem_;
    bool changed_ = false;
};

}  // namespace navcast

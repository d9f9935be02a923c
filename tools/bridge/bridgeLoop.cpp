/*
 * Runs the bridge. start resolves the destination, creates the datagram sender and starts each
 * configured source, sharing the sender with them through their settings. After start returns
 * running, each pass runs due retries, prints status when due, and polls every source's descriptor
 * plus the log's, which has its own slot at the back of watched_. It then hands each source its
 * events, and returns ended on a stop request or once all sources have ended. finish prints the
 * last status and drains the log.
 */
#include "bridge/bridgeLoop.h"

#include <algorithm>
#include <chrono>

#include "bridge/bridgeLog.h"
#include "common/stopSignal.h"
#include "common/udpAddress.h"

namespace bridge {

namespace {

// Truncates to clock ticks, so 2.5 becomes 2.5 s.
steadyClock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<steadyClock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

bridgeLoop::bridgeLoop(const bridgeOptions &options) : options_(options) {}

bridgeLoop::startResult bridgeLoop::start() {
    sockaddr_in to{};
    std::string why;
    auto found = cli::resolveHost(options_.host, options_.destinationPort(), to, why);
    // A resolution failure that unresolved ranks as a usage exit becomes usageError; any other
    // failure becomes failed.
    if (found != cli::resolved::ok) {
        return cli::unresolved(navbridgeProgram, found, why) == cli::exitUsage
                   ? startResult::usageError
                   : startResult::failed;
    }
    out_ = std::make_unique<datagramSender>(to, options_.to + " port " + options_.host + ":" +
                                                    std::to_string(options_.destinationPort()));
    if (!out_->ready()) {
        say::systemError("socket");
        return startResult::failed;
    }

    cli::holdStopSignals();

    // Each source gets a raw pointer to the sender that out_ owns.
    sourceSettings settings{&options_.check, out_.get(), options_.retrySeconds, options_.verbose};
    auto now = steadyClock::now();
    for (const sourceWanted &wanted : options_.sources) {
        sources_.push_back(std::make_unique<source>(wanted, settings));
        bool usage = false;
        // The first source that cannot start ends start. The usage flag separates a bad option
        // from a run-time failure.
        if (!sources_.back()->start(now, why, usage)) {
            if (usage) {
                cli::usageError(navbridgeProgram, why);
                return startResult::usageError;
            }
            say::cannotStart(why);
            return startResult::failed;
        }
    }
    // One slot per source, plus the log's slot last.
    watched_.resize(sources_.size() + 1);
    statsEvery_ = toDuration(options_.statsSeconds);
    // Only a positive interval schedules a status line here.
    if (options_.statsSeconds > 0) statsDue_ = now + statsEvery_;
    return startResult::running;
}

bool bridgeLoop::allEnded() const {
    return std::all_of(sources_.begin(), sources_.end(), [](const auto &s) { return s->ended(); });
}

bridgeLoop::passResult bridgeLoop::pass() {
    // This is checked at the top of the pass, so a stop that arrives during a poll ends the loop
    // on the next pass.
    if (cli::stopRequested() || allEnded()) return passResult::ended;
    auto now = steadyClock::now();
    for (auto &s : sources_) s->retryIfDue(now);
    if (now >= statsDue_) {
        printStatus();
        // The next status time counts from now, not from the missed due time, so a late pass does
        // not cause a burst of catch-up lines.
        statsDue_ = now + statsEvery_;
    }

    auto wakeAt = statsDue_;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        watched_[i] = {sources_[i]->fd(), sources_[i]->events(), 0};
        // The wake time is the earliest of the next status time and every source's next retry.
        wakeAt = std::min(wakeAt, sources_[i]->nextRetry());
    }
    // The log, while lines wait for its reader (a negative descriptor is passed over).
    watched_.back() = {say::waitingFd(), POLLOUT, 0};
    if (cli::pollUntil(watched_.data(), watched_.size(), wakeAt) < 0) {
        // A poll failure after a stop request is an ordinary end, not a system error.
        if (cli::stopRequested()) return passResult::ended;
        say::systemError("poll");
        return passResult::failed;
    }
    now = steadyClock::now();
    if (watched_.back().revents != 0) say::writable();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        // handle is called for every source, even one with no events.
        sources_[i]->handle(watched_[i].revents, readBuffer_, now);
    }
    return passResult::goOn;
}

void bridgeLoop::printStatus() const {
    auto now = steadyClock::now();
    for (const auto &s : sources_) s->printStatus(now);
    // start may fail before creating the sender, so destination status is printed only if it
    // exists.
    if (out_) out_->printStatus();
}

void bridgeLoop::finish() const {
    // The final status goes into the log before the drain, so those lines are among what
    // flushAtEnd tries to write.
    printStatus();
    say::flushAtEnd();
}

}  // namespace bridge

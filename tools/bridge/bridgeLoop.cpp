#include "bridge/bridgeLoop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "bridge/bridgeLog.h"
#include "common/stopSignal.h"
#include "common/udpAddress.h"

namespace bridge {

namespace {

steadyClock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<steadyClock::duration>(
        std::chrono::duration<double>(seconds));
}

// How long the wait may last: until the next retry or status line is due, whichever is first.
timespec waitFor(steadyClock::time_point until, steadyClock::time_point now) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(until - now, steadyClock::duration::zero()));
    return {static_cast<time_t>(left.count() / 1000000000),
            static_cast<long>(left.count() % 1000000000)};
}

}  // namespace

bridgeLoop::bridgeLoop(const bridgeOptions &options) : options_(options) {}

bridgeLoop::startResult bridgeLoop::start() {
    sockaddr_in to{};
    std::string why;
    if (!cli::resolveIPv4(options_.host, options_.destinationPort(), to, why)) {
        say::cannotStart(why);
        return startResult::usageError;
    }
    out_ = std::make_unique<datagramSender>(to, options_.to + " port " + options_.host + ":" +
                                                    std::to_string(options_.destinationPort()));
    if (!out_->ready()) {
        say::systemError("socket");
        return startResult::failed;
    }

    cli::installStopHandlers();
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &duringWait_);
    sigdelset(&duringWait_, SIGINT);
    sigdelset(&duringWait_, SIGTERM);

    sourceSettings settings{&options_.check, out_.get(), options_.retrySeconds, options_.verbose};
    auto now = steadyClock::now();
    for (const sourceWanted &wanted : options_.sources) {
        sources_.push_back(std::make_unique<source>(wanted, settings));
        bool usage = false;
        if (!sources_.back()->start(now, why, usage)) {
            say::cannotStart(why);
            return usage ? startResult::usageError : startResult::failed;
        }
    }
    watched_.resize(sources_.size());
    statsEvery_ = toDuration(options_.statsSeconds);
    if (options_.statsSeconds > 0) statsDue_ = now + statsEvery_;
    return startResult::running;
}

bool bridgeLoop::allEnded() const {
    return std::all_of(sources_.begin(), sources_.end(), [](const auto &s) { return s->ended(); });
}

bridgeLoop::passResult bridgeLoop::pass() {
    if (cli::stopRequested() || allEnded()) return passResult::ended;
    auto now = steadyClock::now();
    for (auto &s : sources_) s->retryIfDue(now);
    if (now >= statsDue_) {
        printStatus();
        statsDue_ = now + statsEvery_;
    }

    auto wakeAt = statsDue_;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        watched_[i] = {sources_[i]->fd(), sources_[i]->events(), 0};
        wakeAt = std::min(wakeAt, sources_[i]->nextRetry());
    }
    timespec wait = waitFor(wakeAt, now);
    bool forever = wakeAt == steadyClock::time_point::max();
    if (ppoll(watched_.data(), watched_.size(), forever ? nullptr : &wait, &duringWait_) < 0) {
        if (errno == EINTR) return passResult::goOn;
        say::systemError("poll");
        return passResult::failed;
    }
    now = steadyClock::now();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        sources_[i]->handle(watched_[i].revents, readBuffer_, now);
    }
    return passResult::goOn;
}

void bridgeLoop::printStatus() const {
    auto now = steadyClock::now();
    for (const auto &s : sources_) s->printStatus(now);
    if (out_) out_->printStatus();
}

}  // namespace bridge

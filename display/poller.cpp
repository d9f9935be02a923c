/*
 * Keeps at most one query in flight and turns its outcome into the display state. step takes a
 * readable reply first, then lets the exchange expire a try past its deadline, and starts the due
 * poll only when nothing is awaited. A poll asks for the header while the state has none,
 * otherwise for a record; a header that parses is followed at once by a record query in the same
 * poll. A silence forgets the header so the next poll asks for it again, while a malformed reply
 * is recorded but keeps it.
 */
#include "poller.h"

namespace display {

double wallClockNow() {
    using seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

poller::poller(const pollSettings &settings, displayState &state)
    : settings_(settings),
      state_(state),
      exchange_(settings.server, settings.timeout, settings.retries),
      nextPoll_(clock::now()) {}

pollfd poller::watched() const {
    // An fd of -1 makes poll() ignore the entry while it keeps its place as the loop's first
    // entry.
    return {exchange_.waiting() ? exchange_.fd() : -1, POLLIN, 0};
}

poller::clock::time_point poller::wakeAt() const {
    return exchange_.waiting() ? exchange_.deadline() : nextPoll_;
}

void poller::step(short revents, clock::time_point now) {
    if (exchange_.waiting() && revents != 0) {
        if (auto result = exchange_.receive(reply_)) conclude(*result, now);
    }
    if (exchange_.waiting()) {
        if (auto result = exchange_.expire(now)) conclude(*result, now);
    }
    if (!exchange_.waiting() && now >= nextPoll_) startPoll(now);
}

// Polls keep their times while they keep up. One that goes late, after a poll that overran the
// interval or a loop held up, goes at once, and the next a whole interval after it: never a
// burst of the ones missed.
void poller::startPoll(clock::time_point now) {
    nextPoll_ += settings_.interval;
    // With a 1 s interval and nextPoll_ at 11.0: at now 10.2 it stays 11.0; at now 12.5 it becomes
    // 13.5.
    if (nextPoll_ <= now) nextPoll_ = now + settings_.interval;
    ask(state_.hasHeader() ? asking::record : asking::header, now);
}

void poller::ask(asking what, clock::time_point now) {
    asking_ = what;
    std::string_view query = what == asking::header ? navproto::headerQuery : navproto::statusQuery;
    if (auto result = exchange_.send(query, now)) conclude(*result, now);
}

void poller::conclude(navproto::askResult result, clock::time_point now) {
    if (result == navproto::askResult::answered) {
        takeReply(now);
        return;
    }
    const std::string &problem = exchange_.problem();
    state_.takeFailure(pollOutcome::silent, problem.empty() ? "no reply in time" : problem,
                       wallClockNow());
    state_.forgetHeader();
    asking_ = asking::nothing;
}

void poller::takeReply(clock::time_point now) {
    std::string why;
    if (asking_ == asking::header) {
        navproto::channelHeader header;
        // Cleared before ask() sets record, so a header that fails to parse leaves nothing
        // awaited.
        asking_ = asking::nothing;
        if (!navproto::parseHeader(reply_, header, why)) {
            state_.takeFailure(pollOutcome::malformed, why, wallClockNow());
            return;
        }
        state_.takeHeader(header);
        ask(asking::record, now);
        return;
    }
    asking_ = asking::nothing;
    navproto::statusRecord record;
    if (!navproto::parseRecord(reply_, record, why)) {
        state_.takeFailure(pollOutcome::malformed, why, wallClockNow());
        return;
    }
    state_.takeAnswer(record, wallClockNow());
}

}  // namespace display

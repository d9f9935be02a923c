/*
 * Drives one query exchange at a time. step() first takes a reply if the socket was readable, then
 * expires an overdue wait, and when idle and due sends the next query. A failed poll clears the
 * checked header, so the next poll asks for the header and, once it parses, for the record at
 * once. conclude() records each problem and whether it changed, for stateChanged().
 */
#include "cast/castPoller.h"

namespace navcast {

castPoller::castPoller(const sockaddr_in &server, std::chrono::milliseconds interval,
                       std::chrono::milliseconds timeout)
    : exchange_(server, timeout, 0), interval_(interval), nextPoll_(clock::now()) {}

// fd -1 while no query is out makes poll ignore the entry.
pollfd castPoller::watched() const {
    return {exchange_.waiting() ? exchange_.fd() : -1, POLLIN, 0};
}

castPoller::clock::time_point castPoller::wakeAt() const {
    return exchange_.waiting() ? exchange_.deadline() : nextPoll_;
}

bool castPoller::step(short revents, clock::time_point now, navproto::statusRecord &record) {
    bool got = false;
    if (exchange_.waiting() && revents != 0) {
        if (auto result = exchange_.receive(reply_)) got = conclude(*result, now, record);
    }
    if (exchange_.waiting()) {
        if (auto result = exchange_.expire(now)) got = conclude(*result, now, record) || got;
    }
    if (!exchange_.waiting() && now >= nextPoll_) {
        // A poll that overran is followed by the next at once, not by a burst.
        nextPoll_ = std::max(nextPoll_ + interval_, now);
        ask(headerChecked_ ? asking::record : asking::header, now);
    }
    return got;
}

void castPoller::ask(asking what, clock::time_point now) {
    asking_ = what;
    std::string_view query = what == asking::header ? navproto::headerQuery : navproto::statusQuery;
    navproto::statusRecord unused;
    // send() may end the exchange at once, for instance on a send failure; that result goes
    // through conclude() like any other, into a record that is thrown away.
    if (auto result = exchange_.send(query, now)) conclude(*result, now, unused);
}

void castPoller::fail(std::string why) {
    headerChecked_ = false;
    // A different reason counts as a change too, so each new kind of failure is reported once.
    if (why != problem_) changed_ = true;
    problem_ = std::move(why);
}

bool castPoller::conclude(navproto::askResult result, clock::time_point now,
                          navproto::statusRecord &record) {
    asking what = asking_;
    asking_ = asking::nothing;
    if (result != navproto::askResult::answered) {
        const std::string &problem = exchange_.problem();
        fail(problem.empty() ? "no reply in time" : problem);
        return false;
    }
    std::string why;
    if (what == asking::header) {
        navproto::channelHeader header;
        if (!navproto::parseHeader(reply_, header, why)) {
            fail("header: " + why);
            return false;
        }
        headerChecked_ = true;
        // The record is asked for in the same poll, so checking the header costs one more
        // exchange, not one more interval.
        ask(asking::record, now);
        return false;
    }
    if (!navproto::parseRecord(reply_, record, why)) {
        fail("record: " + why);
        return false;
    }
    // Only a return from failure to answered counts as a change here; an ongoing run of good polls
    // does not.
    if (!problem_.empty()) changed_ = true;
    problem_.clear();
    return true;
}

}  // namespace navcast

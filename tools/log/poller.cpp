/*
 * Turns each poll's answers into rows and missed polls for the recorder. A parsed record is held
 * as unconfirmed until the next header query; a header that parses passes every held row to rec_
 * in order, and one that does not turns each held row into a missed poll. needsHeader asks for the
 * header after any miss, or once the oldest held row is from an earlier whole second. problem_ and
 * changed_ let the caller say each change between recording and missing just once.
 */
#include "log/poller.h"

#include <utility>

namespace navlog {

std::string describeAskResult(navproto::askResult result) {
    switch (result) {
        case navproto::askResult::answered:
            return "answered";
        case navproto::askResult::noReply:
            return "no reply";
        case navproto::askResult::interrupted:
            return "interrupted";
        case navproto::askResult::refused:
            return "refused";
        case navproto::askResult::unreachable:
            return "unreachable";
        case navproto::askResult::failed:
            return "no socket";
    }
    return "unknown";
}

void poller::miss(std::int64_t nowUs, std::string reason) {
    ++missed_;
    // After a miss the header must be checked again before any row is trusted.
    headerChecked_ = false;
    // Said once for each stretch of missed polls, whatever reasons it goes through.
    if (problem_.empty()) changed_ = true;
    problem_ = reason;
    rec_.addMissed(nowUs, reason);
}

bool poller::needsHeader(std::int64_t nowUs) const {
    if (!headerChecked_) return true;
    // Whole seconds are compared: a row held at 10.9 s and a poll at 11.0 s fall in different
    // seconds, so the header is asked.
    return unconfirmedCount_ > 0 &&
           nowUs / microsPerSecond != unconfirmed_.front().receivedUs / microsPerSecond;
}

void poller::confirm() {
    for (std::size_t i = 0; i < unconfirmedCount_; ++i) rec_.addRow(unconfirmed_[i]);
    rows_ += static_cast<std::int64_t>(unconfirmedCount_);
    unconfirmedCount_ = 0;
}

void poller::disown(const std::string &why) {
    for (std::size_t i = 0; i < unconfirmedCount_; ++i) {
        ++missed_;
        rec_.addMissed(unconfirmed_[i].receivedUs, "the server's channels changed: " + why);
    }
    unconfirmedCount_ = 0;
}

bool poller::takeHeader(std::int64_t nowUs, navproto::askResult result, const std::string &reply) {
    if (result != navproto::askResult::answered) {
        miss(nowUs, describeAskResult(result));
        return false;
    }
    navproto::channelHeader header;
    std::string why;
    if (!navproto::parseHeader(reply, header, why)) {
        disown(why);
        miss(nowUs, "header: " + why);
        return false;
    }
    confirm();
    headerChecked_ = true;
    return true;
}

void poller::finish(navproto::askResult result, const std::string &reply) {
    if (unconfirmedCount_ == 0) return;
    navproto::channelHeader header;
    std::string why;
    // A header query that gets no answer still confirms the held rows; only an answered header
    // that fails to parse disowns them.
    if (result == navproto::askResult::answered && !navproto::parseHeader(reply, header, why)) {
        disown(why);
    } else {
        confirm();
    }
}

void poller::takeRecord(std::int64_t nowUs, navproto::askResult result, const std::string &reply) {
    if (result != navproto::askResult::answered) {
        miss(nowUs, describeAskResult(result));
        return;
    }
    if (reply.size() > maxRecordBytes) {
        miss(nowUs, "record: " + std::to_string(reply.size()) + " bytes, longer than any record");
        return;
    }
    navproto::statusRecord record;
    std::string why;
    if (!navproto::parseRecord(reply, record, why)) {
        miss(nowUs, "record: " + why);
        return;
    }
    // The first good record after a run of misses marks a change, so the caller can say recording
    // has resumed.
    if (!problem_.empty()) changed_ = true;
    problem_.clear();
    // Kept, its strings' memory reused, until the next header says the server is the same.
    if (unconfirmed_.size() == unconfirmedCount_) unconfirmed_.emplace_back();
    unconfirmed_[unconfirmedCount_++] = rowFromRecord(nowUs, record);
}

}  // namespace navlog

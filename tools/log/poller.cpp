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
    headerChecked_ = false;
    if (reason != problem_) changed_ = true;
    problem_ = reason;
    rec_.addMissed(nowUs, std::move(reason));
}

bool poller::takeHeader(std::int64_t nowUs, navproto::askResult result, const std::string &reply) {
    if (result != navproto::askResult::answered) {
        miss(nowUs, describeAskResult(result));
        return false;
    }
    navproto::channelHeader header;
    std::string why;
    if (!navproto::parseHeader(reply, header, why)) {
        miss(nowUs, "header: " + why);
        return false;
    }
    headerChecked_ = true;
    return true;
}

void poller::takeRecord(std::int64_t nowUs, navproto::askResult result, const std::string &reply) {
    if (result != navproto::askResult::answered) {
        miss(nowUs, describeAskResult(result));
        return;
    }
    navproto::statusRecord record;
    std::string why;
    if (!navproto::parseRecord(reply, record, why)) {
        miss(nowUs, "record: " + why);
        return;
    }
    if (!problem_.empty()) changed_ = true;
    problem_.clear();
    ++rows_;
    rec_.addRow(rowFromRecord(nowUs, record));
}

}  // namespace navlog

// What one poll of the server becomes: a row when a well-formed record came, a missed poll
// (with its reason) when nothing or something unusable came. The header is checked again after
// every missed poll, since a server that went away may come back a different build.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "log/recorder.h"
#include "protocol/queryClient.h"

namespace navlog {

class poller {
  public:
    explicit poller(recorder &rec) : rec_(rec) {}

    // Whether the next poll should ask for the header first.
    bool needsHeader() const { return !headerChecked_; }
    // The header's reply; false (and a missed poll recorded) when it does not match.
    bool takeHeader(std::int64_t nowUs, navproto::askResult result, const std::string &reply);
    void takeRecord(std::int64_t nowUs, navproto::askResult result, const std::string &reply);

    std::int64_t rows() const { return rows_; }
    std::int64_t missed() const { return missed_; }
    // The reason of the last missed poll, empty while polls are answered.
    const std::string &problem() const { return problem_; }
    // True once after the state changed between answered and missing, for one message each way.
    bool stateChanged() { return std::exchange(changed_, false); }

  private:
    void miss(std::int64_t nowUs, std::string reason);
    recorder &rec_;
    bool headerChecked_ = false;
    std::int64_t rows_ = 0;
    std::int64_t missed_ = 0;
    std::string problem_;
    bool changed_ = false;
};

std::string describeAskResult(navproto::askResult result);

}  // namespace navlog

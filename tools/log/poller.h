// What one poll of the server becomes: a row when a well-formed record came, a missed poll
// (with its reason) when nothing or something unusable came. The values are stored by position,
// so a row is kept only between two answers of the header that name the channels as this navlog
// knows them: the header is asked again at the first poll of each second that follows records,
// and after every missed poll, since a server may restart as another build between two polls.
// Rows that came before a header that no longer matches become missed polls.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "log/recorder.h"
#include "protocol/queryClient.h"

namespace navlog {

class poller {
  public:
    explicit poller(recorder &rec) : rec_(rec) {}

    // Whether the poll at nowUs should ask for the header first.
    bool needsHeader(std::int64_t nowUs) const;
    // The header's reply; false (and a missed poll recorded) when it does not match.
    bool takeHeader(std::int64_t nowUs, navproto::askResult result, const std::string &reply);
    void takeRecord(std::int64_t nowUs, navproto::askResult result, const std::string &reply);
    // At a stop: the last header's answer settles the rows still waiting for one. With no
    // answer they are kept: nothing says the server changed.
    void finish(navproto::askResult result, const std::string &reply);
    bool hasUnconfirmed() const { return !unconfirmed_.empty(); }

    std::int64_t rows() const { return rows_; }
    std::int64_t missed() const { return missed_; }
    // The reason of the last missed poll, empty while polls are answered.
    const std::string &problem() const { return problem_; }
    // True once after the state changed between answered and missing, for one message each way.
    bool stateChanged() { return std::exchange(changed_, false); }

  private:
    void miss(std::int64_t nowUs, std::string reason);
    void confirm();
    void disown(const std::string &why);
    recorder &rec_;
    bool headerChecked_ = false;
    std::vector<navRow> unconfirmed_;
    std::size_t unconfirmedCount_ = 0;
    std::int64_t rows_ = 0;
    std::int64_t missed_ = 0;
    std::string problem_;
    bool changed_ = false;
};

std::string describeAskResult(navproto::askResult result);

// The longest record a server makes is under 3 KB, whatever its numbers; anything longer is not
// a record and is not stored.
inline constexpr std::size_t maxRecordBytes = 4096;

}  // namespace navlog

// navbridge's sources. Each owns its descriptor, its framer and its counters. When its device
// vanishes or its peer closes it waits and tries again, waiting twice as long after each
// attempt that brings nothing, up to a limit; it says so when it goes, once more if it keeps
// failing, and when it delivers again, rather than once per attempt.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <span>
#include <string>
#include <string_view>

#include "bridge/bridgeOptions.h"
#include "bridge/datagramSender.h"
#include "bridge/sentenceCheck.h"
#include "bridge/sentenceFramer.h"
#include "bridge/sourceStats.h"

namespace bridge {

struct sourceSettings {
    const sentenceCheck *check;
    datagramSender *out;
    double retrySeconds;
    bool verbose;
};

// The longest wait between attempts, however long a source keeps failing (or --retry, when
// that is longer).
inline constexpr double longestRetrySeconds = 30;
// Failed attempts in a row after which the bridge says that a source keeps failing.
inline constexpr int failuresBeforeSaying = 4;

class source {
  public:
    source(const sourceWanted &wanted, const sourceSettings &settings);
    ~source();
    source(const source &) = delete;
    source &operator=(const source &) = delete;

    // Resolves the addresses and makes the first attempt. False, with the reason, only for
    // what waiting here cannot mend: a host name that does not exist (`usage` set), a name
    // service that does not answer yet, or a UDP port that cannot be bound.
    bool start(steadyClock::time_point now, std::string &why, bool &usage);

    // What to wait for: -1 while down.
    int fd() const { return fd_; }
    short events() const { return connecting_ ? POLLOUT : POLLIN; }
    // After the wait, with what it reported and the bridge's one read buffer.
    void handle(short revents, std::span<char> buffer, steadyClock::time_point now);
    // Another attempt to open, when the time has come.
    void retryIfDue(steadyClock::time_point now);
    steadyClock::time_point nextRetry() const;
    // Standard input at its end: nothing more will come.
    bool ended() const { return ended_; }
    void printStatus(steadyClock::time_point now) const;

    // As the framer's sink.
    void line(std::string_view text, lineEnding ending);
    void tooLong();

  private:
    // Opens the descriptor; false with the reason when it cannot be opened now.
    bool attempt(std::string &why);
    void readStream(std::span<char> buffer);
    void readDatagrams(std::span<char> buffer);
    void delivered();
    void lost(const std::string &why);
    void closeFd();

    sourceWanted wanted_;
    sourceSettings settings_;
    std::string name_;
    sockaddr_in address_{};
    int fd_ = -1;
    bool connecting_ = false;
    bool ended_ = false;
    bool everOpened_ = false;
    int failures_ = 0;  // attempts in a row that brought nothing, the last ended by `lost`
    bool saidNoChecksum_ = false;
    steadyClock::time_point retryAt_ = steadyClock::time_point::max();
    steadyClock::time_point now_{};
    sentenceFramer framer_;
    std::array<char, longestSentence> mapped_;
    sourceStats stats_;
};

}  // namespace bridge

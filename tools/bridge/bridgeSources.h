// navbridge's sources and its one destination. Each source owns its descriptor, its framer
// and its counters; when its device vanishes or its peer closes it waits and tries again, and
// says so once per change rather than once per attempt.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <span>
#include <string>
#include <string_view>

#include "bridge/bridgeOptions.h"
#include "bridge/sentenceCheck.h"
#include "bridge/sentenceFramer.h"
#include "bridge/sourceStats.h"

namespace bridge {

// Every sentence as one datagram of its own. A destination that cannot be reached for a while
// costs the sentences of that while and one log line, never the bridge.
class datagramSender {
  public:
    datagramSender(const sockaddr_in &to, std::string name);
    ~datagramSender();
    datagramSender(const datagramSender &) = delete;
    datagramSender &operator=(const datagramSender &) = delete;

    bool ready() const { return fd_ >= 0; }
    void send(std::string_view sentence);
    void printStatus(std::FILE *out) const;

  private:
    int fd_;
    sockaddr_in to_;
    std::string name_;
    long long sent_ = 0;
    long long failed_ = 0;
    bool failing_ = false;
};

struct sourceSettings {
    const sentenceCheck *check;
    datagramSender *out;
    steadyClock::duration retry;
    double retrySeconds;
    bool verbose;
};

class source {
  public:
    source(const sourceWanted &wanted, const sourceSettings &settings);
    ~source();
    source(const source &) = delete;
    source &operator=(const source &) = delete;

    // Resolves the addresses and makes the first attempt. False, with the reason, only for
    // what waiting cannot mend: an unresolvable host (`usage` set) or a UDP port that cannot
    // be bound.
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
    void printStatus(std::FILE *out, steadyClock::time_point now) const;

    // As the framer's sink.
    void line(std::string_view text);
    void tooLong();

  private:
    bool attempt(std::string &why);
    bool openSerial(std::string &why);
    bool connectTcp(std::string &why);
    bool bindUdp(std::string &why);
    void finishConnecting();
    void readStream(std::span<char> buffer);
    void readDatagrams(std::span<char> buffer);
    void lost(const std::string &why);
    void up();
    void closeFd();

    sourceWanted wanted_;
    sourceSettings settings_;
    std::string name_;
    sockaddr_in address_{};
    int fd_ = -1;
    bool connecting_ = false;
    bool ended_ = false;
    enum class shown { nothing, up, down } shown_ = shown::nothing;
    steadyClock::time_point retryAt_ = steadyClock::time_point::max();
    steadyClock::time_point now_{};
    sentenceFramer framer_;
    std::array<char, longestSentence> mapped_;
    sourceStats stats_;
};

}  // namespace bridge

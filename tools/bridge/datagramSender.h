// Where the bridge sends: every sentence as one datagram of its own, with its CR LF, as an
// instrument sends it. A destination that cannot be reached for a while costs the sentences of
// that while and one log line, never the bridge.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

namespace bridge {

class datagramSender {
  public:
    datagramSender(const sockaddr_in &to, std::string name);
    ~datagramSender();
    datagramSender(const datagramSender &) = delete;
    datagramSender &operator=(const datagramSender &) = delete;

    bool ready() const { return fd_ >= 0; }
    // `sentence` without its line end; the CR LF is added on the way out, without a copy.
    void send(std::string_view sentence);
    void printStatus() const;

  private:
    int fd_;
    sockaddr_in to_;
    std::string name_;
    long long sent_ = 0;
    long long failed_ = 0;
    bool failing_ = false;
};

}  // namespace bridge

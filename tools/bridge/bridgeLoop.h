// navbridge's loop, one pass at a time: wait on every source at once until one has bytes, a
// retry is due or a status line is due, then deal with what came. The stop signals are let in
// only during the wait, so one that comes between two waits is seen by the next, not lost.
#pragma once

#include <poll.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridgeOptions.h"
#include "bridge/bridgeSources.h"
#include "bridge/datagramSender.h"

namespace bridge {

class bridgeLoop {
  public:
    // Takes the options as read; they must outlive the loop.
    explicit bridgeLoop(const bridgeOptions &options);

    enum class startResult { running, usageError, failed };
    // Resolves the destination, opens the sending socket and every source. Holds the stop
    // signals back, to be let in only while a pass waits. A host that is no host is answered
    // as a usage error, with the hint to --help.
    startResult start();

    enum class passResult { goOn, ended, failed };
    // One pass: the retries and status line that are due, one wait, then every source that
    // has something. `ended` once every source has ended (standard input) or a stop signal
    // came; `failed` when the wait itself failed.
    passResult pass();

    // The status lines: one per source and one for the destination.
    void printStatus() const;
    // The last status lines, and what the log still holds, as far as its reader takes them
    // within a second.
    void finish() const;

  private:
    bool allEnded() const;

    const bridgeOptions &options_;
    std::unique_ptr<datagramSender> out_;
    std::vector<std::unique_ptr<source>> sources_;
    std::vector<pollfd> watched_;  // the sources', then the log's
    steadyClock::duration statsEvery_{};
    steadyClock::time_point statsDue_ = steadyClock::time_point::max();
    // Large enough for any datagram; one for all sources, as only one is read at a time.
    std::array<char, 65536> readBuffer_;
};

}  // namespace bridge

// Everything navbridge says, in one place: one line per event on standard error (the journal
// under systemd), each beginning "navbridge: " and the name of what it is about. Saying never
// waits on the reader: lines it does not take wait in a buffer of 64 KiB, and beyond that are
// dropped whole and counted ("navbridge: log: N lines dropped" once it reads again).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "bridge/bridgeOptions.h"
#include "bridge/sentenceCheck.h"
#include "bridge/sourceStats.h"

namespace bridge::say {

// A start-up failure that ends the bridge: a name service that does not answer, a port that cannot
// be bound.
void cannotStart(const std::string &why);
// A failed system call that ends the bridge, with the error it left.
void systemError(const char *what);

// A source opened for the first time: "open at 4800 baud, 8N1", "connected", "open".
void opened(const std::string &source, const sourceWanted &wanted);
// A source that delivers again after it went away.
void back(const std::string &source, const sourceWanted &wanted, int failedAttempts);
// A source gone: the first failure of a run of them.
void lost(const std::string &source, const std::string &why, double retrySeconds);
// Said once when a run of failures goes on, instead of a line per attempt.
void keepsFailing(const std::string &source, const std::string &why, int attempts,
                  double longestWait);
// Once per source, the first time a sentence without checksum is dropped under the default.
void noChecksumDropped(const std::string &source);

// Under --verbose: what became of one line, and of one over the length limit.
void lineFate(const std::string &source, const sentenceCheck::result &r, std::string_view line);
void tooLongDropped(const std::string &source);
// A line a lost device or closed connection left unfinished, under --verbose.
void cutDropped(const std::string &source);
// What a line held before a second '$' or '!', dropped under --verbose.
void runTogetherDropped(const std::string &source, std::string_view before);

// The destination stops or starts taking sentences.
void sendFailing(const std::string &destination, int error);
void sendWorks(const std::string &destination);

// The status lines, every --stats seconds and at the end: one per source, with its state (up,
// down or ended) and counts, and one for the destination.
void sourceStatus(const std::string &source, const char *state, const sourceStats &stats,
                  steadyClock::time_point now);
void destinationStatus(const std::string &destination, long long sent, long long failed);

// The log's descriptor while lines wait for the reader to take more, else -1; for the wait.
int waitingFd();
// The reader takes more: go on writing.
void writable();
// At the end: what waits is written as far as the reader takes it within a second.
void flushAtEnd();

}  // namespace bridge::say

// What one source has sent the bridge: how many lines took each path, which talkers and types
// came, and when a sentence last passed. Fixed tables, so counting allocates nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "bridge/sentenceCheck.h"

namespace bridge {

using steadyClock = std::chrono::steady_clock;

class sourceStats {
  public:
    static constexpr std::size_t maxAddresses = 24;

    void count(const sentenceCheck::result &r, steadyClock::time_point now);
    void countTooLong() { ++tooLong_; }
    // A line the loss of its source left unfinished.
    void countCut() { ++cut_; }
    // What a line held before the sentence it ended with: a sentence cut short when it
    // begins like one, else not NMEA.
    void countBefore(std::string_view before);
    long long passed() const { return passed_; }

    // "passed 120, checksum 1, not NMEA 2, too long 0, cut 0, filtered 5, malformed 0; GNGGA 60,
    // GNGSV 5 filtered; last passed 0.4 s ago"
    void print(std::FILE *out, steadyClock::time_point now) const;

  private:
    struct addressCount {
        std::array<char, 8> address;
        std::size_t length;
        long long passed;
        long long filtered;
    };
    addressCount *entryFor(std::string_view address);

    long long passed_ = 0;
    long long badChecksum_ = 0;
    long long notNmea_ = 0;
    long long tooLong_ = 0;
    long long cut_ = 0;
    long long filtered_ = 0;
    long long malformed_ = 0;
    std::array<addressCount, maxAddresses> addresses_{};
    std::size_t addressCount_ = 0;
    long long otherAddresses_ = 0;  // sentences of addresses beyond the table's room
    steadyClock::time_point lastPassed_{};
};

}  // namespace bridge

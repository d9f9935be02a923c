// What the display knows of the server: its channel names, the last record and when it came,
// how the last poll went, and a bounded history of positions and depth for the tracks and the
// chart. One thread writes and reads it. Each record's JSON and each sample's are built once,
// when it comes, and the history's text in blocks of samples, each joined once when it is
// full; the web answers are made of those bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/navProtocol.h"
#include "sharedText.h"

namespace display {

// The channels the history keeps: enough for the tracks and the depth chart.
inline constexpr std::array<std::string_view, 9> historyChannels = {
    "LOGHOST.SYSTEM.UTC", "SHIP.GPS.TIME",     "SHIP.GPS.LAT",
    "SHIP.GPS.LON",       "SHIP.GYRO.DEGREES", "ROV.POSITION.LAT.UTC",
    "ROV.POSITION.LAT",   "ROV.POSITION.LON",  "ROV.KELTO.DEPTH"};

using sampleValues = std::array<std::optional<double>, historyChannels.size()>;

struct historySample {
    std::uint64_t seq;    // counts the samples kept from 1, so that a page can ask for what is new
    sampleValues values;  // empty: no finite value
};

enum class pollOutcome { none, answered, silent, malformed };

struct lastPoll {
    pollOutcome outcome = pollOutcome::none;
    std::string problem;  // why there was no answer, or why it could not be read
    double at = 0;        // display clock, seconds since the epoch
};

struct answeredPoll {
    sharedTextPtr json;     // the record as /api/latest carries it
    double receivedAt = 0;  // display clock, seconds since the epoch
};

struct historySlice {
    std::vector<historySample> samples;
    std::uint64_t newest = 0;  // seq of the newest sample kept, 0 before the first
};

// The samples newer than a seq, as the pieces of JSON text to send one after another (commas
// included): a few from each sample's own text, many from the history's text joined.
struct historyText {
    std::vector<textPiece> pieces;
    std::uint64_t newest = 0;
    std::size_t capacity = 0;
};

class displayState {
  public:
    explicit displayState(std::size_t historyCapacity);

    bool hasHeader() const { return hasHeader_; }
    void takeHeader(const navproto::channelHeader &header);
    // After a silence: the server may come back as another build, so its names are asked again.
    void forgetHeader() { hasHeader_ = false; }

    // A record that parseRecord accepted, received at `at`: the last record and a new sample.
    void takeAnswer(const navproto::statusRecord &record, double at);
    void takeFailure(pollOutcome outcome, std::string problem, double at);
    // A sample taken elsewhere (an earlier recording), added to the history as a poll's would be.
    void addSample(const sampleValues &values);
    // While the recording's samples are read, the polls' wait (the newest `capacity` of them),
    // so that the history stays in time order; let go, they follow the recording's.
    void holdPolledSamples() { holding_ = true; }
    void releasePolledSamples();

    const lastPoll &poll() const { return poll_; }
    const std::optional<answeredPoll> &answer() const { return answer_; }
    historySlice samplesAfter(std::uint64_t seq) const;
    historyText historyAfter(std::uint64_t seq) const;
    std::size_t historyCapacity() const { return capacity_; }

  private:
    struct keptSample {
        historySample sample;
        std::shared_ptr<sharedText> json;
    };

    // The i-th sample kept, oldest first.
    const keptSample &kept(std::size_t i) const {
        return history_[(oldest_ + i) % history_.size()];
    }

    std::array<std::string, navproto::channelCount> names_;
    bool hasHeader_ = false;
    lastPoll poll_;
    std::optional<answeredPoll> answer_;
    // Filled up to its capacity, then a ring: each new sample takes the oldest one's place, and
    // its text the old text's bytes when no reply still sends from them. A display runs for
    // weeks; a sample's memory made anew each second, among the poll's passing allocations,
    // leaves the heap in pieces it does not give back, and its size then creeps for hours.
    std::deque<keptSample> history_;
    std::size_t oldest_ = 0;
    std::size_t capacity_;
    std::uint64_t seq_ = 0;
    bool holding_ = false;
    std::deque<sampleValues> held_;
    // The history's text in blocks of a fixed number of samples, each joined once when its last
    // sample comes and never changed after: a reader of the whole history is sent the blocks
    // and the few samples after the last, and a new sample costs no joining of what was there.
    // A block goes when its last sample leaves the history; its bytes are used again for the
    // next one when no reply still sends from them.
    struct block {
        std::uint64_t firstSeq = 0;
        std::shared_ptr<sharedText> text;
        std::vector<std::uint32_t> starts;  // where each sample's text begins
    };
    void joinBlock();
    std::deque<block> blocks_;
    std::shared_ptr<sharedText> spare_;
};

// Samples in each of the history's joined blocks.
inline constexpr std::size_t samplesPerBlock = 1024;

// The record position of a channel the server is built with.
std::size_t channelPosition(std::string_view name);

// The history channels' values in a record.
sampleValues sampleOf(const navproto::statusRecord &record);

}  // namespace display

// Where navreplay's sentences come from: a log file per stream, or the simulation for both.
// Each source offers one sentence at a time with the moment it is due; the main loop sends
// whichever is due first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "replay/logLine.h"
#include "replay/recordedPace.h"
#include "replay/replayOptions.h"
#include "replay/simulation.h"

struct pendingSentence {
    std::string_view text;
    sim::stream stream;
    double due;  // seconds after the start of the run; with --fast only the order counts
};

class sentenceSource {
  public:
    virtual ~sentenceSource() = default;
    // Moves to the next sentence; false when there is none.
    virtual bool advance() = 0;
    const pendingSentence &current() const { return current_; }

  protected:
    pendingSentence current_{};
};

// What went wrong while reading the files, for the summary and the exit status; the sources
// themselves are gone by then.
struct readTally {
    long long overlongLines = 0;
    bool readFailed = false;
};

class fileSource : public sentenceSource {
  public:
    // Null, with a reason, when the file cannot be opened or is a directory. "-" is standard
    // input.
    static std::unique_ptr<fileSource> open(const std::string &path, sim::stream stream,
                                            const replayOptions &options, readTally &tally,
                                            std::string &why);
    ~fileSource() override;
    bool advance() override;
    // When to stop looking for a sentence: a file can be endless with none in it.
    void giveUpAt(std::chrono::steady_clock::time_point when) { giveUpAt_ = when; }

  private:
    fileSource(int fd, std::string name, sim::stream stream, const replayOptions &options,
               readTally &tally);
    bool waitReadable();
    bool nextLine();
    bool readFailed(int error);
    std::string_view restamped(std::string_view sentence);
    double dueOf(std::optional<double> stamp);

    int fd_;
    std::string name_;
    nmea::lineReader reader_;
    readTally &tally_;
    long long overlongSeen_ = 0;
    std::chrono::steady_clock::time_point giveUpAt_ = std::chrono::steady_clock::time_point::max();
    paceMode pace_;
    double rate_;
    bool loop_;
    long long sent_ = 0;     // in all rounds, for a fixed rate
    long long inRound_ = 0;  // sentences in this round of the file
    double roundStart_ = 0;  // when this round's first timed line is due
    nmea::recordedPace recorded_;
    // Lines before the round's first timed one, sent at untimedLinesPerSecond; said once a file
    // has gone this many lines without a time, so a short untimed start goes without a word.
    static constexpr long long untimedWarnAfter = 10;
    long long untimed_ = 0;
    bool timedSeen_ = false;
    double untimedSpan_ = 0;  // how long the untimed lines took, after which the pace starts
    bool untimedSaid_ = false;

    // --restamp: the offset, set by the first timed sentence and moved by whole days when the
    // first date comes after it; and each round's span, by which a looped file moves on.
    bool restamp_;
    std::optional<std::int64_t> offset_;
    bool dateFixed_ = false;
    std::int64_t roundShift_ = 0;
    std::optional<double> firstTime_;  // time of day of this round's first timed sentence
    double lastTime_ = 0;
    std::string restampedText_;
};

// Simulated seconds follow one another at one a second, at --rate a second, or back to back
// with --fast; their UTC times start at the host clock's whole second when the run starts and
// go up by one a simulated second, so a quickened simulation runs ahead of the host clock.
class simulationSource : public sentenceSource {
  public:
    simulationSource(const sim::simulationParams &params, const replayOptions &options,
                     double startUtc);
    bool advance() override;

  private:
    sim::simulationParams params_;
    double secondsPerTick_;
    double startUtc_;
    long long tick_ = -1;
    std::size_t item_ = sim::simulatedSecond::size;
    sim::simulatedSecond second_{};
};

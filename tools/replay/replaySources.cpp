#include "replay/replaySources.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/stopSignal.h"
#include "replay/logLine.h"

namespace {

// A looped file starts again one sentence period after its last line, not in the same instant.
constexpr double loopGap = 1;

}  // namespace

std::unique_ptr<fileSource> fileSource::open(const std::string &path, sim::stream stream,
                                             const replayOptions &options, readTally &tally,
                                             std::string &why) {
    if (path == "-") {
        return std::unique_ptr<fileSource>(
            new fileSource(STDIN_FILENO, "standard input", stream, options, tally));
    }
    // Without blocking: a FIFO that no one writes to yet would hold open() for as long, deaf to
    // a stop. Every read waits for the file in the stop-aware wait instead.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat about {};
    if (fd >= 0 && fstat(fd, &about) == 0 && S_ISDIR(about.st_mode)) {
        close(fd);
        fd = -1;
        errno = EISDIR;
    }
    if (fd < 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<fileSource>(new fileSource(fd, path, stream, options, tally));
}

fileSource::fileSource(int fd, std::string name, sim::stream stream, const replayOptions &options,
                       readTally &tally)
    : fd_(fd),
      name_(std::move(name)),
      reader_(fd),
      tally_(tally),
      pace_(options.pace),
      rate_(options.rate),
      loop_(options.loop),
      restamp_(options.restamp) {
    current_.stream = stream;
}

fileSource::~fileSource() {
    if (fd_ != STDIN_FILENO) close(fd_);
}

bool fileSource::readFailed(int error) {
    std::fprintf(stderr, "navreplay: cannot read %s: %s\n", name_.c_str(), std::strerror(error));
    tally_.readFailed = true;
    return false;
}

// Waits until the file has something to read; false when stopped, past --duration, or the wait
// failed.
bool fileSource::waitReadable() {
    pollfd ready{fd_, POLLIN, 0};
    int n = cli::pollUntil(&ready, 1, giveUpAt_);
    if (n > 0) return true;
    if (n < 0 && !cli::stopRequested()) readFailed(errno);
    return false;
}

// Reads up to the next line that holds a sentence; at the end of the file starts it again when
// looping, unless the last round found nothing to send.
bool fileSource::nextLine() {
    for (;;) {
        std::string_view text;
        if (reader_.wantsRead() && !waitReadable()) return false;
        auto got = reader_.next(text);
        if (reader_.overlongLines() > overlongSeen_) {
            if (overlongSeen_ == 0) {
                std::fprintf(stderr,
                             "navreplay: %s: skipping a line longer than %zu bytes, which no "
                             "datagram can carry\n",
                             name_.c_str(), nmea::maxLineBytes);
            }
            tally_.overlongLines += reader_.overlongLines() - overlongSeen_;
            overlongSeen_ = reader_.overlongLines();
        }
        if (got == nmea::lineReader::outcome::error) return readFailed(reader_.readError());
        if (got == nmea::lineReader::outcome::endless) {
            std::fprintf(stderr,
                         "navreplay: %s has no line end in its first %zu MiB: no log of lines\n",
                         name_.c_str(), nmea::endlessLineBytes >> 20);
            tally_.readFailed = true;
            return false;
        }
        if (got == nmea::lineReader::outcome::more) {
            if (cli::stopRequested() || std::chrono::steady_clock::now() >= giveUpAt_) return false;
            continue;
        }
        if (got == nmea::lineReader::outcome::end) {
            if (!loop_ || inRound_ == 0) return false;
            if (!reader_.rewind()) return readFailed(reader_.readError());
            inRound_ = 0;
            roundStart_ = current_.due + loopGap;
            untimed_ = 0;
            timedSeen_ = false;
            untimedSpan_ = 0;
            if (firstTime_) {
                double span = std::fmod(lastTime_ - *firstTime_ + 86400, 86400);
                roundShift_ += static_cast<std::int64_t>(std::llround(span + loopGap));
                firstTime_.reset();
            }
            recorded_.restart();
            continue;
        }
        auto line = nmea::readLogLine(text);
        if (!line) continue;
        current_.text = line->sentence;
        current_.due = dueOf(line->stamp);
        if (restamp_) current_.text = restamped(line->sentence);
        ++inRound_;
        return true;
    }
}

// The first timed sentence is moved to the host clock's whole second now; when it carried no
// date, the first date to come is moved to today by whole days, keeping the times of day.
std::string_view fileSource::restamped(std::string_view sentence) {
    std::optional<double> timeOfDay = nmea::sentenceTimeOfDay(sentence);
    if (!timeOfDay) return sentence;
    if (!firstTime_) firstTime_ = *timeOfDay;
    lastTime_ = *timeOfDay;
    std::optional<std::int64_t> date = nmea::sentenceDate(sentence);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto recorded = [&] {
        // Rounded up, so that a time with a fraction does not land ahead of the host clock.
        return date.value_or(now / 86400) * 86400 +
               static_cast<std::int64_t>(std::ceil(*timeOfDay));
    };
    if (!offset_) {
        offset_ = now - recorded();
        dateFixed_ = date.has_value();
    } else if (!dateFixed_ && date) {
        double days = static_cast<double>(now - (recorded() + *offset_ + roundShift_)) / 86400;
        *offset_ += std::llround(days) * 86400;
        dateFixed_ = true;
    }
    if (!nmea::shiftSentenceTime(sentence, *offset_ + roundShift_, restampedText_)) return sentence;
    return restampedText_;
}

double fileSource::dueOf(std::optional<double> stamp) {
    switch (pace_) {
        case paceMode::fast:  // one line of each file in turn
            return static_cast<double>(sent_);
        case paceMode::rate:
            return static_cast<double>(sent_) / rate_;
        case paceMode::recorded:
            break;
    }
    std::optional<nmea::lineTime> time;
    if (stamp) {
        time = nmea::lineTime{*stamp, true};
    } else if (auto ofDay = nmea::sentenceTimeOfDay(current_.text)) {
        time = nmea::lineTime{*ofDay, false};
    }
    if (!timedSeen_ && !time) {
        // Until a line carries a time there is no recorded pace to keep.
        double due = roundStart_ + static_cast<double>(untimed_++) / untimedLinesPerSecond;
        if (untimed_ == untimedWarnAfter && !untimedSaid_) {
            std::fprintf(stderr,
                         "navreplay: %s: no time stamp or timed sentence in its first %lld "
                         "lines: sending them at %g a second until one comes (--rate to choose)\n",
                         name_.c_str(), untimedWarnAfter, untimedLinesPerSecond);
            untimedSaid_ = true;
        }
        return due;
    }
    if (!timedSeen_) {
        timedSeen_ = true;
        untimedSpan_ = static_cast<double>(untimed_) / untimedLinesPerSecond;
    }
    return roundStart_ + untimedSpan_ + recorded_.due(time);
}

bool fileSource::advance() {
    if (!nextLine()) return false;
    ++sent_;
    return true;
}

simulationSource::simulationSource(const sim::simulationParams &params,
                                   const replayOptions &options, double startUtc)
    : params_(params), secondsPerTick_(1), startUtc_(startUtc) {
    if (options.pace == paceMode::rate) secondsPerTick_ = 1 / options.rate;
}

bool simulationSource::advance() {
    if (++item_ >= sim::simulatedSecond::size) {
        item_ = 0;
        ++tick_;
        double elapsed = static_cast<double>(tick_);
        sim::buildSecond(params_, elapsed, startUtc_ + elapsed, second_);
    }
    current_.text = second_.sentence(item_);
    current_.stream = sim::simulatedSecond::streams[item_];
    current_.due = static_cast<double>(tick_) * secondsPerTick_;
    return true;
}

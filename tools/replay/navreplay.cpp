// navreplay: feeds a navigation data server with NMEA sentences, one a UDP datagram, from log
// files or from a simulated ship and diving vehicle, at the recorded pace, a fixed rate or as
// fast as possible.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/frontDoor.h"
#include "common/stopSignal.h"
#include "common/udpAddress.h"
#include "replay/replayOptions.h"
#include "replay/replaySources.h"

namespace {

using namespace cli;  // the exit statuses

using steadyClock = std::chrono::steady_clock;

double secondsSince(steadyClock::time_point start, steadyClock::time_point now) {
    return std::chrono::duration<double>(now - start).count();
}

// Held within 30 years, so that a wild time stamp in a log cannot overflow the clock's count.
steadyClock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<steadyClock::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9)));
}

const char *streamName(sim::stream s) {
    return s == sim::stream::ship ? "ship" : "rov";
}

struct tally {
    long long ship = 0;
    long long vehicle = 0;
    long long failed = 0;
    int lastError = 0;    // of the last failed send
    int outputError = 0;  // why --echo could not write, when it could not
    long long sent() const { return ship + vehicle; }
};

// One socket for both streams; the line end travels as a second piece of the same datagram, so
// no sentence is copied.
class sentenceSender {
  public:
    sentenceSender(const sockaddr_in &ship, const sockaddr_in &vehicle, bool crlf)
        : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), crlf_(crlf) {
        to_[0] = ship;
        to_[1] = vehicle;
    }
    ~sentenceSender() {
        if (fd_ >= 0) close(fd_);
    }
    sentenceSender(const sentenceSender &) = delete;
    sentenceSender &operator=(const sentenceSender &) = delete;

    bool ready() const { return fd_ >= 0; }

    bool send(const pendingSentence &p) {
        static char lineEnd[] = "\r\n";
        iovec pieces[2] = {{const_cast<char *>(p.text.data()), p.text.size()}, {lineEnd, 2}};
        msghdr message{};
        message.msg_name = &to_[p.stream == sim::stream::ship ? 0 : 1];
        message.msg_namelen = sizeof(sockaddr_in);
        message.msg_iov = pieces;
        message.msg_iovlen = crlf_ ? 2 : 1;
        return sendmsg(fd_, &message, 0) >= 0;
    }

  private:
    int fd_;
    bool crlf_;
    sockaddr_in to_[2];
};

// "sent, rate, elapsed" once a second, on a terminal only: a log file gets the summary alone.
class progressLine {
  public:
    explicit progressLine(steadyClock::time_point start)
        : shown_(isatty(STDERR_FILENO) != 0), start_(start), last_(start) {}

    void update(steadyClock::time_point now, const tally &t) {
        if (!shown_ || now - last_ < std::chrono::seconds(1)) return;
        double rate = static_cast<double>(t.sent() - lastSent_) / secondsSince(last_, now);
        std::fprintf(stderr,
                     "\rnavreplay: sent %lld (ship %lld, rov %lld), %.1f a second, %.0f s\033[K",
                     t.sent(), t.ship, t.vehicle, rate, secondsSince(start_, now));
        last_ = now;
        lastSent_ = t.sent();
        drawn_ = true;
    }
    void clear() {
        if (drawn_) std::fputs("\r\033[K", stderr);
    }
    // The next moment the line wants redrawing.
    steadyClock::time_point due() const {
        return shown_ ? last_ + std::chrono::seconds(1) : steadyClock::time_point::max();
    }

  private:
    bool shown_;
    bool drawn_ = false;
    steadyClock::time_point start_;
    steadyClock::time_point last_;
    long long lastSent_ = 0;
};

// How often a stop is let in where nothing waits (--fast): a look costs a system call, so not
// one per sentence.
constexpr auto stopLookInterval = std::chrono::milliseconds(10);

// Sleeps until `when`, redrawing the progress line on the way. False when stopped. The stop
// signals come in only during a wait, so where nothing is left to wait for they are let in
// every stopLookInterval (at `look`).
bool waitUntil(steadyClock::time_point when, progressLine &progress, const tally &t,
               steadyClock::time_point &look) {
    for (;;) {
        auto now = steadyClock::now();
        progress.update(now, t);
        if (now >= when) {
            if (now < look) return !cli::stopRequested();
            look = now + stopLookInterval;
            return !cli::stopArrived();
        }
        if (!cli::sleepUntil(std::min(when, progress.due()))) return false;
    }
}

// The source whose sentence is due first; a tie goes to the one listed first (the ship's).
sentenceSource *earliest(const std::vector<std::unique_ptr<sentenceSource>> &sources) {
    sentenceSource *first = nullptr;
    for (const auto &s : sources) {
        if (first == nullptr || s->current().due < first->current().due) first = s.get();
    }
    return first;
}

void dropSource(std::vector<std::unique_ptr<sentenceSource>> &sources, sentenceSource *gone) {
    std::erase_if(sources, [&](const auto &s) { return s.get() == gone; });
}

// False, having said why, when a file cannot be read or holds nothing to send: a replay that
// sends nothing is a mistake to report, not a success. False too, without a word, when stopped
// while waiting for a file's first line.
bool openSources(const replayOptions &o, std::vector<std::unique_ptr<sentenceSource>> &sources,
                 readTally &reading, steadyClock::time_point start) {
    if (o.simulate) {
        // Whole seconds, so that the simulated times read hhmmss.00.
        double now = std::floor(static_cast<double>(std::time(nullptr)));
        sources.push_back(std::make_unique<simulationSource>(o.sim, o, now));
        sources.back()->advance();  // the simulation never runs out
    }
    std::pair<const std::string *, sim::stream> files[] = {{&o.shipFile, sim::stream::ship},
                                                           {&o.vehicleFile, sim::stream::vehicle}};
    for (auto [path, stream] : files) {
        if (path->empty()) continue;
        std::string why;
        auto source = fileSource::open(*path, stream, o, reading, why);
        if (!source) {
            std::fprintf(stderr, "navreplay: %s\n", why.c_str());
            return false;
        }
        if (o.duration > 0) source->giveUpAt(start + toDuration(o.duration));
        if (!source->advance()) {
            if (cli::stopRequested()) return false;
            if (!reading.readFailed) {
                std::fprintf(stderr, "navreplay: %s holds no sentence to send\n", path->c_str());
            }
            return false;
        }
        sources.push_back(std::move(source));
    }
    return true;
}

// --echo's lines on standard output: each as it is sent when paced, in blocks under --fast. A
// reader that stops reading holds the replay up, but never past a stop.
class echoOutput {
  public:
    explicit echoOutput(bool inBlocks) : inBlocks_(inBlocks) {}

    // False when the output is gone (a closed pipe, a full disk): what is sent is no longer
    // shown. A stop while the reader does not take the line is no failure.
    bool add(const pendingSentence &p) {
        pending_ += streamName(p.stream);
        pending_ += ' ';
        pending_.append(p.text);
        pending_ += '\n';
        if (inBlocks_ && pending_.size() < blockSize) return true;
        return write();
    }
    // What is left, at the end. After a stop, only as much as the reader takes at once.
    bool finish() {
        if (!cli::stopRequested()) return write();
        std::string_view rest = pending_;
        while (!rest.empty()) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) break;
            ssize_t n = ::write(STDOUT_FILENO, rest.data(), std::min(rest.size(), blockSize));
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        pending_.clear();
        return true;
    }

  private:
    static constexpr std::size_t blockSize = 4096;

    bool write() {
        bool written = cli::writeAll(STDOUT_FILENO, pending_);
        pending_.clear();
        return written || cli::stopRequested();
    }

    bool inBlocks_;
    std::string pending_;
};

void printSummary(const tally &t, const readTally &reading, double elapsed) {
    double rate = elapsed > 0 ? static_cast<double>(t.sent()) / elapsed : 0;
    std::fprintf(stderr,
                 "navreplay: sent %lld sentences (ship %lld, rov %lld) in %.1f s, %.1f a second",
                 t.sent(), t.ship, t.vehicle, elapsed, rate);
    if (t.failed > 0) std::fprintf(stderr, "; %lld sends failed", t.failed);
    if (reading.overlongLines > 0) {
        std::fprintf(stderr, "; %lld lines longer than %zu bytes skipped", reading.overlongLines,
                     nmea::maxLineBytes);
    }
    std::fputc('\n', stderr);
}

tally replay(const replayOptions &o, std::vector<std::unique_ptr<sentenceSource>> &sources,
             sentenceSender &sender, steadyClock::time_point start) {
    tally t;
    progressLine progress(start);
    echoOutput echo(o.pace == paceMode::fast);
    auto deadline =
        o.duration > 0 ? start + toDuration(o.duration) : steadyClock::time_point::max();
    auto look = steadyClock::time_point::min();
    while (!sources.empty() && (o.count == 0 || t.sent() + t.failed < o.count)) {
        sentenceSource *next = earliest(sources);
        const pendingSentence &p = next->current();
        auto due = o.pace == paceMode::fast ? steadyClock::now() : start + toDuration(p.due);
        if (!waitUntil(std::min(due, deadline), progress, t, look)) break;
        if (steadyClock::now() >= deadline) break;
        if (sender.send(p)) {
            (p.stream == sim::stream::ship ? t.ship : t.vehicle)++;
        } else {
            ++t.failed;
            t.lastError = errno;
        }
        if (o.echo && !echo.add(p)) {
            t.outputError = errno;
            break;
        }
        if (!next->advance()) dropSource(sources, next);
    }
    if (o.echo && t.outputError == 0 && !echo.finish()) t.outputError = errno;
    progress.clear();
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    replayOptions options;
    std::string why;
    auto outcome = parseReplayOptions(argc, argv, options, why);
    if (outcome != cli::parseOutcome::run) return cli::answer(outcome, navreplayProgram, why);
    cli::holdStopSignals();
    sockaddr_in ship, vehicle;
    auto found = cli::resolveHost(options.host, options.shipPort, ship, why);
    if (found == cli::resolved::ok)
        found = cli::resolveHost(options.host, options.vehiclePort, vehicle, why);
    if (found != cli::resolved::ok) return cli::unresolved(navreplayProgram, found, why);
    sentenceSender sender(ship, vehicle, options.crlf);
    if (!sender.ready()) {
        std::perror("navreplay: socket");
        return exitFailure;
    }
    std::vector<std::unique_ptr<sentenceSource>> sources;
    readTally reading;
    auto start = steadyClock::now();
    tally t;
    if (openSources(options, sources, reading, start)) {
        t = replay(options, sources, sender, start);
    } else if (!cli::stopRequested()) {
        return exitFailure;
    }
    // A stop before the first line is a stop like any other: the summary, and success.
    printSummary(t, reading, secondsSince(start, steadyClock::now()));
    if (t.outputError != 0) {
        std::fprintf(stderr, "navreplay: cannot write output: %s\n", std::strerror(t.outputError));
        return exitFailure;
    }
    if (t.sent() == 0 && t.failed > 0) {
        std::fprintf(stderr, "navreplay: every send failed: %s\n", std::strerror(t.lastError));
        return exitFailure;
    }
    return reading.readFailed ? exitFailure : exitOk;
}

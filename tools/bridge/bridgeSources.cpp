#include "bridge/bridgeSources.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "bridge/bridgeLog.h"
#include "bridge/transports.h"
#include "common/udpAddress.h"

namespace bridge {

namespace {

std::string sourceName(const sourceWanted &s) {
    switch (s.kind) {
        case sourceKind::serial:
            return "serial " + s.where;
        case sourceKind::tcp:
            return "tcp " + s.where;
        case sourceKind::udp:
            return "udp " + s.where;
        case sourceKind::standardInput:
            return "stdin";
    }
    return s.where;
}

steadyClock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<steadyClock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

source::source(const sourceWanted &wanted, const sourceSettings &settings)
    : wanted_(wanted), settings_(settings), name_(sourceName(wanted)) {}

source::~source() {
    closeFd();
}

void source::closeFd() {
    if (fd_ >= 0 && wanted_.kind != sourceKind::standardInput) close(fd_);
    fd_ = -1;
    connecting_ = false;
}

bool source::start(steadyClock::time_point now, std::string &why, bool &usage) {
    now_ = now;
    usage = false;
    if (wanted_.kind == sourceKind::tcp || wanted_.kind == sourceKind::udp) {
        auto found = cli::resolveHost(wanted_.host, wanted_.port, address_, why);
        if (found != cli::resolved::ok) {
            // A name service that does not answer yet is no fault of the command line.
            usage = found == cli::resolved::unknown;
            return false;
        }
    }
    if (wanted_.kind == sourceKind::udp) {
        fd_ = listenUdp(address_, wanted_.where, why);
        if (fd_ < 0) return false;
    } else if (wanted_.kind == sourceKind::standardInput) {
        fd_ = STDIN_FILENO;
        return true;
    } else {
        std::string failed;
        if (!attempt(failed)) {
            lost(failed);
            return true;
        }
    }
    if (!connecting_) {
        everOpened_ = true;
        say::opened(name_, wanted_);
    }
    return true;
}

bool source::attempt(std::string &why) {
    if (wanted_.kind == sourceKind::serial) {
        fd_ = openSerialLine(wanted_.where, wanted_.serial, why);
    } else {
        fd_ = connectTcp(address_, connecting_, why);
    }
    return fd_ >= 0;
}

// A source that went away and is tried again: the first loss is said at once, a run of them
// once more, and the wait doubles after each attempt that brought nothing.
void source::lost(const std::string &why) {
    closeFd();
    if (framer_.reset()) {
        stats_.countCut();
        if (settings_.verbose) say::cutDropped(name_);
    }
    ++failures_;
    if (failures_ == 1) say::lost(name_, why, settings_.retrySeconds);
    double longest = std::max(settings_.retrySeconds, longestRetrySeconds);
    if (failures_ == failuresBeforeSaying) say::keepsFailing(name_, why, failures_, longest);
    double wait = settings_.retrySeconds * std::ldexp(1.0, std::min(failures_ - 1, 30));
    retryAt_ = now_ + toDuration(std::min(wait, longest));
}

// A sentence passed: whatever failed before is over. Bytes alone do not show it: a peer that
// sends one byte and closes would otherwise be "back" at every attempt, and never backed off.
void source::delivered() {
    if (failures_ > 0 && everOpened_) {
        say::back(name_, wanted_, failures_);
    } else if (failures_ > 0) {
        say::opened(name_, wanted_);  // missing at the start, there now
    }
    everOpened_ = true;
    failures_ = 0;
}

void source::retryIfDue(steadyClock::time_point now) {
    now_ = now;
    if (fd_ >= 0 || now < retryAt_) return;
    std::string why;
    if (!attempt(why)) lost(why);
}

steadyClock::time_point source::nextRetry() const {
    return fd_ >= 0 ? steadyClock::time_point::max() : retryAt_;
}

void source::handle(short revents, std::span<char> buffer, steadyClock::time_point now) {
    now_ = now;
    if (revents == 0 || fd_ < 0) return;
    if (connecting_) {
        connecting_ = false;
        std::string failed = connectResult(fd_);
        if (!failed.empty()) {
            lost(failed);
        } else if (!everOpened_) {
            everOpened_ = true;
            say::opened(name_, wanted_);
        }
    } else if (wanted_.kind == sourceKind::udp) {
        readDatagrams(buffer);
    } else {
        readStream(buffer);
    }
}

void source::readStream(std::span<char> buffer) {
    ssize_t n = read(fd_, buffer.data(), buffer.size());
    if (n > 0) {
        framer_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), *this);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (wanted_.kind == sourceKind::standardInput) {
        // The end of standard input ends its last line, which passes only if it shows itself
        // whole with a right checksum.
        framer_.finish(*this);
        fd_ = -1;
        ended_ = true;
        return;
    }
    lost(n == 0 ? (wanted_.kind == sourceKind::tcp ? "closed by the peer" : "hung up")
                : std::strerror(errno));
}

// Each datagram ends its last line, and no line goes on into the next datagram.
void source::readDatagrams(std::span<char> buffer) {
    for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return;
        framer_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), *this);
        framer_.finish(*this);
    }
}

void source::line(std::string_view text, lineEnding ending) {
    sentenceCheck::result r = settings_.check->inspect(text, mapped_, ending);
    stats_.countBefore(r.before);
    stats_.count(r, now_);
    // A whole sentence, sent on or filtered out, shows the source working again.
    if (failures_ > 0 && (r.what == verdict::passed || r.what == verdict::filtered)) delivered();
    if (r.what == verdict::passed) settings_.out->send(r.out);
    if (r.what == verdict::noChecksum && !saidNoChecksum_) {
        saidNoChecksum_ = true;
        say::noChecksumDropped(name_);
    }
    if (settings_.verbose) {
        if (!r.before.empty()) say::runTogetherDropped(name_, r.before);
        say::lineFate(name_, r, text.substr(r.before.size()));
    }
}

void source::tooLong() {
    stats_.countTooLong();
    if (settings_.verbose) say::tooLongDropped(name_);
}

void source::printStatus(steadyClock::time_point now) const {
    const char *state = ended_ ? "ended" : fd_ < 0 || connecting_ ? "down" : "up";
    say::sourceStatus(name_, state, stats_, now);
}

}  // namespace bridge

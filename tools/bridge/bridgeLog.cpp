#include "bridge/bridgeLog.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/console.h"

namespace bridge::say {

namespace {

// Standard error through a buffer of its own that never waits on the reader: a journal or a
// terminal that stops reading costs whole log lines, counted and said once it reads again, and
// never a sentence held up or a stop not taken.
consoleOut &logConsole() {
    static consoleOut console(STDERR_FILENO, consoleOut::handover::atOnce, "navbridge: log: ");
    return console;
}

ssize_t toConsole(void *, const char *bytes, std::size_t n) {
    logConsole().put(std::string_view(bytes, n));
    return static_cast<ssize_t>(n);
}

// The log's stream: line-buffered with room for the longest line, so each line reaches the
// console whole, as one piece.
std::FILE *logFile() {
    static char buffer[8192];
    static std::FILE *file = [] {
        std::FILE *f =
            fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, toConsole, nullptr, nullptr});
        if (f == nullptr) return stderr;
        std::setvbuf(f, buffer, _IOLBF, sizeof buffer);
        return f;
    }();
    return file;
}

// A line as the log shows it: control and other unprintable bytes as \xHH, cut at 160 bytes.
void printEscaped(std::string_view text) {
    std::size_t shown = std::min(text.size(), std::size_t{160});
    for (std::size_t i = 0; i < shown; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c <= 0x7e) {
            std::fputc(c, logFile());
        } else {
            std::fprintf(logFile(), "\\x%02X", c);
        }
    }
    if (shown < text.size()) std::fprintf(logFile(), "... (%zu bytes)", text.size());
}

// "at 4800 baud, 8N1" after a serial line's name and state; nothing for other sources.
void printSettings(const sourceWanted &wanted) {
    if (wanted.kind != sourceKind::serial) return;
    const serialSettings &s = wanted.serial;
    std::fprintf(logFile(), " at %d baud, 8%c%d", s.baud, s.parity, s.stopBits);
}

}  // namespace

void cannotStart(const std::string &why) {
    std::fprintf(logFile(), "navbridge: %s\n", why.c_str());
}

void systemError(const char *what) {
    std::fprintf(logFile(), "navbridge: %s: %s\n", what, std::strerror(errno));
}

void opened(const std::string &source, const sourceWanted &wanted) {
    std::fprintf(logFile(), "navbridge: %s: %s", source.c_str(),
                 wanted.kind == sourceKind::tcp ? "connected" : "open");
    printSettings(wanted);
    std::fputc('\n', logFile());
}

void back(const std::string &source, const sourceWanted &wanted, int failedAttempts) {
    std::fprintf(logFile(), "navbridge: %s: back", source.c_str());
    printSettings(wanted);
    if (failedAttempts > 1) std::fprintf(logFile(), " after %d failed attempts", failedAttempts);
    std::fputc('\n', logFile());
}

void lost(const std::string &source, const std::string &why, double retrySeconds) {
    std::fprintf(logFile(), "navbridge: %s: %s; trying again every %g s\n", source.c_str(),
                 why.c_str(), retrySeconds);
}

void keepsFailing(const std::string &source, const std::string &why, int attempts,
                  double longestWait) {
    std::fprintf(logFile(),
                 "navbridge: %s: keeps failing (%s, %d attempts); trying again less often, up "
                 "to every %g s, and saying so only once it works\n",
                 source.c_str(), why.c_str(), attempts, longestWait);
}

void noChecksumDropped(const std::string &source) {
    std::fprintf(logFile(),
                 "navbridge: %s: dropping sentences without a checksum; --checksum verify "
                 "passes those that end in a line end\n",
                 source.c_str());
}

void lineFate(const std::string &source, const sentenceCheck::result &r, std::string_view line) {
    if (r.what == verdict::passed) {
        std::fprintf(logFile(), "navbridge: %s: passed ", source.c_str());
    } else {
        std::fprintf(logFile(), "navbridge: %s: dropped (%s) ", source.c_str(),
                     verdictName(r.what));
    }
    printEscaped(line);
    if (r.what == verdict::passed && r.out.data() != line.data()) {
        std::fputs(" as ", logFile());
        printEscaped(r.out);
    }
    std::fputc('\n', logFile());
}

void tooLongDropped(const std::string &source) {
    std::fprintf(logFile(), "navbridge: %s: dropped (too long) a line over %zu bytes\n",
                 source.c_str(), longestSentence);
}

void cutDropped(const std::string &source) {
    std::fprintf(logFile(), "navbridge: %s: dropped (cut) the unfinished line the loss left\n",
                 source.c_str());
}

void runTogetherDropped(const std::string &source, std::string_view before) {
    bool cut = before[0] == '$' || before[0] == '!';
    std::fprintf(logFile(), "navbridge: %s: dropped (%s) ", source.c_str(),
                 cut ? "cut" : "not NMEA");
    printEscaped(before);
    std::fputs(" (ran into the next sentence)\n", logFile());
}

void sendFailing(const std::string &destination, int error) {
    std::fprintf(logFile(),
                 "navbridge: cannot send to %s (%s); sentences are dropped until it works again\n",
                 destination.c_str(), std::strerror(error));
}

void sendWorks(const std::string &destination) {
    std::fprintf(logFile(), "navbridge: sending to %s again\n", destination.c_str());
}

void sourceStatus(const std::string &source, const char *state, const sourceStats &stats,
                  steadyClock::time_point now) {
    std::fprintf(logFile(), "navbridge: %s (%s): ", source.c_str(), state);
    stats.print(logFile(), now);
}

void destinationStatus(const std::string &destination, long long sent, long long failed) {
    std::fprintf(logFile(), "navbridge: to %s: sent %lld, failed %lld\n", destination.c_str(), sent,
                 failed);
}

}  // namespace bridge::say

namespace bridge::say {

int waitingFd() {
    return logConsole().waitingFd();
}

void writable() {
    logConsole().resume();
}

void flushAtEnd() {
    std::fflush(logFile());
    consoleOut &console = logConsole();
    console.flush();
    // A reader that has stopped gets a moment to take the last lines, not more: the bridge
    // ends within two seconds of a stop whatever its log does.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (console.waitingFd() >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{console.waitingFd(), POLLOUT, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return;
        console.resume();
    }
}

}  // namespace bridge::say

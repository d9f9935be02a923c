#include "bridge/bridgeLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bridge::say {

namespace {

// A line as the log shows it: control and other unprintable bytes as \xHH, cut at 160 bytes.
void printEscaped(std::string_view text) {
    std::size_t shown = std::min(text.size(), std::size_t{160});
    for (std::size_t i = 0; i < shown; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c <= 0x7e) {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02X", c);
        }
    }
    if (shown < text.size()) std::fprintf(stderr, "... (%zu bytes)", text.size());
}

// "at 4800 baud, 8N1" after a serial line's name and state; nothing for other sources.
void printSettings(const sourceWanted &wanted) {
    if (wanted.kind != sourceKind::serial) return;
    const serialSettings &s = wanted.serial;
    std::fprintf(stderr, " at %d baud, 8%c%d", s.baud, s.parity, s.stopBits);
}

}  // namespace

void cannotStart(const std::string &why) {
    std::fprintf(stderr, "navbridge: %s\n", why.c_str());
}

void systemError(const char *what) {
    std::fprintf(stderr, "navbridge: %s: %s\n", what, std::strerror(errno));
}

void opened(const std::string &source, const sourceWanted &wanted) {
    std::fprintf(stderr, "navbridge: %s: %s", source.c_str(),
                 wanted.kind == sourceKind::tcp ? "connected" : "open");
    printSettings(wanted);
    std::fputc('\n', stderr);
}

void back(const std::string &source, const sourceWanted &wanted, int failedAttempts) {
    std::fprintf(stderr, "navbridge: %s: back", source.c_str());
    printSettings(wanted);
    if (failedAttempts > 1) std::fprintf(stderr, " after %d failed attempts", failedAttempts);
    std::fputc('\n', stderr);
}

void lost(const std::string &source, const std::string &why, double retrySeconds) {
    std::fprintf(stderr, "navbridge: %s: %s; trying again every %g s\n", source.c_str(),
                 why.c_str(), retrySeconds);
}

void keepsFailing(const std::string &source, const std::string &why, int attempts,
                  double longestWait) {
    std::fprintf(stderr,
                 "navbridge: %s: keeps failing (%s, %d attempts); trying again less often, up "
                 "to every %g s, and saying so only once it works\n",
                 source.c_str(), why.c_str(), attempts, longestWait);
}

void noChecksumDropped(const std::string &source) {
    std::fprintf(stderr,
                 "navbridge: %s: dropping sentences without a checksum; --checksum verify "
                 "passes those that end in a line end\n",
                 source.c_str());
}

void lineFate(const std::string &source, const sentenceCheck::result &r, std::string_view line) {
    if (r.what == verdict::passed) {
        std::fprintf(stderr, "navbridge: %s: passed ", source.c_str());
    } else {
        std::fprintf(stderr, "navbridge: %s: dropped (%s) ", source.c_str(), verdictName(r.what));
    }
    printEscaped(line);
    if (r.what == verdict::passed && r.out.data() != line.data()) {
        std::fputs(" as ", stderr);
        printEscaped(r.out);
    }
    std::fputc('\n', stderr);
}

void tooLongDropped(const std::string &source) {
    std::fprintf(stderr, "navbridge: %s: dropped (too long) a line over %zu bytes\n",
                 source.c_str(), longestSentence);
}

void cutDropped(const std::string &source) {
    std::fprintf(stderr, "navbridge: %s: dropped (cut) the unfinished line the loss left\n",
                 source.c_str());
}

void sendFailing(const std::string &destination, int error) {
    std::fprintf(stderr,
                 "navbridge: cannot send to %s (%s); sentences are dropped until it works again\n",
                 destination.c_str(), std::strerror(error));
}

void sendWorks(const std::string &destination) {
    std::fprintf(stderr, "navbridge: sending to %s again\n", destination.c_str());
}

void sourceStatus(const std::string &source, const char *state, const sourceStats &stats,
                  steadyClock::time_point now) {
    std::fprintf(stderr, "navbridge: %s (%s): ", source.c_str(), state);
    stats.print(stderr, now);
}

void destinationStatus(const std::string &destination, long long sent, long long failed) {
    std::fprintf(stderr, "navbridge: to %s: sent %lld, failed %lld\n", destination.c_str(), sent,
                 failed);
}

}  // namespace bridge::say

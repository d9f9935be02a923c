#include "common/stopSignal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cli {

namespace {

volatile std::sig_atomic_t stop = 0;
sigset_t maskDuringWait;
bool held = false;

void raiseStop(int) {
    stop = 1;
}

// The time left until `when`, for ppoll; null (no limit) for time_point::max().
const timespec *timeLeft(steadyClock::time_point when, timespec &left) {
    if (when == steadyClock::time_point::max()) return nullptr;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when - steadyClock::now());
    long long n = ns.count() > 0 ? ns.count() : 0;
    left = {static_cast<time_t>(n / 1000000000), static_cast<long>(n % 1000000000)};
    return &left;
}

// The handlers only raise the flag. They run only where the stop signals are let in, in a
// wait or a write to the output, and both are to end then: no restart.
void installStopHandlers(bool hangUp) {
    struct sigaction action {};
    action.sa_handler = raiseStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (hangUp) sigaction(SIGHUP, &action, nullptr);
}

bool ignoredAtStart(int signal) {
    struct sigaction now {};
    return sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// A write of at most this much, to a pipe its poll calls writable, does not wait.
constexpr std::size_t writeStep = 4096;

// One write with the stop signals let in, so that one coming while it waits for its reader
// ends it (EINTR, or the count written so far).
long writeLettingStopsIn(int fd, const char *bytes, std::size_t n) {
    sigset_t before;
    if (held) sigprocmask(SIG_SETMASK, &maskDuringWait, &before);
    long written = -1;
    if (stop != 0) {
        errno = EINTR;
    } else {
        written = write(fd, bytes, n);
    }
    int error = errno;
    if (held) sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return written;
}

}  // namespace

void holdStopSignals() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    bool hangUp = !ignoredAtStart(SIGHUP);
    if (hangUp) sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, &maskDuringWait);
    sigdelset(&maskDuringWait, SIGINT);
    sigdelset(&maskDuringWait, SIGTERM);
    if (hangUp) sigdelset(&maskDuringWait, SIGHUP);
    held = true;
    installStopHandlers(hangUp);
}

bool stopArrived() {
    if (held && stop == 0) {
        timespec none{0, 0};
        ppoll(nullptr, 0, &none, &maskDuringWait);
    }
    return stop != 0;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd p{fd, POLLOUT, 0};
        if (pollUntil(&p, 1, steadyClock::time_point::max()) < 0) return false;
        // A reader gone shows as POLLERR or POLLHUP: the write says which error it is.
        long n = writeLettingStopsIn(fd, bytes.data(), std::min(bytes.size(), writeStep));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool stopRequested() {
    return stop != 0;
}

const volatile std::sig_atomic_t *stopFlag() {
    return &stop;
}

const sigset_t *waitMask() {
    return held ? &maskDuringWait : nullptr;
}

int pollUntil(pollfd *fds, nfds_t count, steadyClock::time_point when) {
    for (;;) {
        if (stopRequested()) {
            errno = EINTR;
            return -1;
        }
        timespec left;
        const timespec *limit = timeLeft(when, left);
        int n = ppoll(fds, count, limit, waitMask());
        if (n > 0) return n;
        if (n < 0 && errno != EINTR) return -1;
        // ppoll may come back a little early by the steady clock; only `when` itself ends it.
        if (n == 0 && steadyClock::now() >= when) return 0;
    }
}

bool sleepUntil(steadyClock::time_point when) {
    return pollUntil(nullptr, 0, when) == 0;
}

}  // namespace cli

#include "common/stopSignal.h"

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

// The handlers only raise the flag. A write in progress is resumed, so a record is never cut
// short.
void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = raiseStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void holdStopSignals() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &maskDuringWait);
    sigdelset(&maskDuringWait, SIGINT);
    sigdelset(&maskDuringWait, SIGTERM);
    held = true;
    installStopHandlers();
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

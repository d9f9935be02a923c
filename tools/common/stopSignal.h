// Ctrl-C, SIGTERM and SIGHUP (a closed terminal or a reload) end the companion programs' loops
// cleanly: the handler only raises a flag, and the loops look at it between steps. Output is
// cut mid-line only when its reader has stopped reading: a stop must end a program that waits
// on its output too.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <string_view>

namespace cli {

using steadyClock = std::chrono::steady_clock;

// Installs the handlers and holds the stop signals back everywhere but in the waits below,
// which let them in atomically (ppoll). A stop that comes just after a look at the flag is
// then kept pending and ends the next wait at once, instead of being slept through. A closed
// output becomes a write error the program reports (EPIPE), not a death by SIGPIPE. A SIGHUP
// that was ignored when the program started (nohup) stays ignored.
void holdStopSignals();

bool stopRequested();
// The flag itself, for code that waits and must notice an interruption.
const volatile std::sig_atomic_t *stopFlag();

// The signal mask to wait under: the held stop signals let in. Null before holdStopSignals,
// which leaves the mask as it is.
const sigset_t *waitMask();

// Lets in a stop signal that came while they were held, without waiting: for a loop that
// never waits (navreplay --fast). True when stopped.
bool stopArrived();

// Writes all of `bytes` to fd, waiting for its reader as long as it takes but never past a stop
// signal: a reader that stops reading cannot keep the program from ending. False when stopped
// (errno EINTR; part of the bytes may have been written) or when the write failed.
bool writeAll(int fd, std::string_view bytes);

// Sleeps until `when`; false when a stop signal came first (or had come before).
bool sleepUntil(steadyClock::time_point when);

// Waits until one of `fds` is ready, `when` comes or a stop signal. Returns how many are ready
// (ppoll's count), 0 when `when` came, and -1 when stopped or when the wait failed (errno is
// then EINTR for a stop, else the failure).
int pollUntil(pollfd *fds, nfds_t count, steadyClock::time_point when);

}  // namespace cli

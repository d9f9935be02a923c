// What the companion programs share: the stop-aware wait, and the server's ports as the tools
// know them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/defaultPorts.h"
#include "common/stopSignal.h"
#include "server/loop.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

TEST(DefaultPorts, AreTheServersPorts) {
    EXPECT_EQ(cli::defaultShipPort, shipPort);
    EXPECT_EQ(cli::defaultVehiclePort, rovPort);
    EXPECT_EQ(cli::defaultQueryPort, queryPort);
}

// Runs `body` in a child process of its own (the signal mask and handlers stay there) and
// returns its exit status, or -1 when it has not ended within `limit`.
int inChild(int (*body)(), std::chrono::milliseconds limit) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    auto deadline = clk::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (clk::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 when a 30 s sleep ended at once, as stopped, for a stop signal that came after the program
// last looked at its flag and before it began to sleep: the moment a look-then-sleep loses.
int sleepAfterALateStop(int signal) {
    cli::holdStopSignals();
    if (cli::stopRequested()) return 3;  // the look
    raise(signal);                       // the stop, just after it
    auto start = clk::now();
    bool slept = cli::sleepUntil(start + 30s);
    return !slept && cli::stopRequested() && clk::now() - start < 2s ? 0 : 1;
}

TEST(SleepUntil, AStopBetweenTheLookAndTheSleepEndsTheSleepAtOnce) {
    EXPECT_EQ(inChild([] { return sleepAfterALateStop(SIGINT); }, 10s), 0);
    EXPECT_EQ(inChild([] { return sleepAfterALateStop(SIGTERM); }, 10s), 0);
}

TEST(SleepUntil, SleepsToItsTimeWithoutAStopAndSaysSo) {
    EXPECT_EQ(inChild(
                  [] {
                      cli::holdStopSignals();
                      auto until = clk::now() + 50ms;
                      return cli::sleepUntil(until) && clk::now() >= until ? 0 : 1;
                  },
                  10s),
              0);
}

}  // namespace

#include "peerNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace hardening {

int runCommand(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A network namespace belongs to a thread, not to the process: the calling thread alone goes
// there and comes back, and a socket made meanwhile stays in the namespace it was made in.
template <typename F>
auto peerNetwork::there(F &&f) const {
    setns(peerNs_, CLONE_NEWNET);
    auto result = f();
    setns(homeNs_, CLONE_NEWNET);
    return result;
}

peerNetwork::peerNetwork(const std::string &here, const std::string &hereAddress,
                         const std::string &there, const std::string &thereAddress)
    : here_(here) {
    homeNs_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (unshare(CLONE_NEWNET) != 0) {
        fault_ = std::string("unshare: ") + std::strerror(errno);
        return;
    }
    peerNs_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    setns(homeNs_, CLONE_NEWNET);
    // ip takes a namespace by the path of a descriptor that refers to it.
    const std::string peerPath =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(peerNs_);
    const std::vector<std::vector<std::string>> hereSteps = {
        {"ip", "link", "add", here, "type", "veth", "peer", "name", there, "netns", peerPath},
        {"ip", "addr", "add", hereAddress, "dev", here},
        {"ip", "link", "set", here, "up"},
    };
    const std::vector<std::vector<std::string>> thereSteps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "addr", "add", thereAddress, "dev", there},
        {"ip", "link", "set", there, "up"},
    };
    for (const auto &step : hereSteps) {
        if (runCommand(step) != 0) {
            fault_ = "failed: " + step[0] + " " + step[1] + " " + step[2] + " " + step[3];
            return;
        }
    }
    for (const auto &step : thereSteps) {
        if (runThere(step) != 0) {
            fault_ = "failed there: " + step[0] + " " + step[1] + " " + step[2] + " " + step[3];
            return;
        }
    }
    ok_ = true;
}

peerNetwork::~peerNetwork() {
    // Deleting one end deletes both, so the next test can make a pair of the same names.
    if (peerNs_ >= 0) {
        runCommand({"ip", "link", "del", here_});
        close(peerNs_);
    }
    if (homeNs_ >= 0) close(homeNs_);
}

int peerNetwork::socketThere(int domain, int type, int protocol) const {
    return there([&] { return socket(domain, type | SOCK_CLOEXEC, protocol); });
}

int peerNetwork::runThere(const std::vector<std::string> &argv) const {
    // The child of fork starts in the namespace of the thread that forks.
    return there([&] { return runCommand(argv); });
}

}  // namespace hardening

// navcast under load: the CPU it takes to publish the server's records to 100 TCP clients at
// 10 polls a second, against a bare loop that writes the same bytes to as many sockets at the
// same pace and does nothing else. The real server is fed by navreplay's simulation so that
// every poll brings new sentences. All inside a private network namespace.
//
//   cast_load_bench [--quick]              the comparison, as a table row
//   cast_load_bench --bare PORT BYTES      the bare loop (started by the comparison itself)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "privateNetwork.h"

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr int clientCount = 100;
constexpr int pollsPerSecond = 10;

pid_t start(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

double cpuSeconds(pid_t pid) {
    clockid_t id;
    timespec t{};
    if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

int connectTo(int port) {
    auto deadline = clock::now() + 10s;
    while (clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

struct measured {
    double cpu = 0;           // seconds of the publisher's CPU a second
    double bytesPerPoll = 0;  // to each client
};

// Connects the clients, reads everything they get for a warm-up and then for `seconds`, and
// measures the publisher's CPU over the latter.
measured measure(pid_t publisher, int port, double seconds) {
    std::vector<pollfd> fds;
    for (int i = 0; i < clientCount; ++i) {
        int fd = connectTo(port);
        if (fd < 0) return {};
        fds.push_back({fd, POLLIN, 0});
    }
    char buf[65536];
    long long bytes = 0;
    auto readFor = [&](std::chrono::duration<double> span) {
        auto until = clock::now() + std::chrono::duration_cast<clock::duration>(span);
        while (clock::now() < until) {
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (auto &p : fds) {
                if (!(p.revents & POLLIN)) continue;
                ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) bytes += n;
            }
        }
    };
    readFor(2s);
    double cpu0 = cpuSeconds(publisher);
    long long bytes0 = bytes;
    readFor(std::chrono::duration<double>(seconds));
    measured m;
    m.cpu = (cpuSeconds(publisher) - cpu0) / seconds;
    m.bytesPerPoll = static_cast<double>(bytes - bytes0) / clientCount / (seconds * pollsPerSecond);
    for (auto &p : fds) close(p.fd);
    return m;
}

// The bare loop: accepts clients, and ten times a second writes `bytes` bytes to each.
int bareLoop(int port, std::size_t bytes) {
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 128))
        return 1;
    std::string batch(bytes, 'x');
    if (!batch.empty()) batch.back() = '\n';
    std::vector<int> clients;
    auto next = clock::now();
    for (;;) {
        next += std::chrono::milliseconds(1000 / pollsPerSecond);
        pollfd p{listener, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - clock::now());
        timespec limit{0, std::max<long>(0, static_cast<long>(left.count()))};
        if (ppoll(&p, 1, &limit, nullptr) > 0) {
            int fd;
            while ((fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0)
                clients.push_back(fd);
        }
        while (clock::now() < next) {
            auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(next - clock::now());
            timespec t{0, static_cast<long>(rest.count())};
            ppoll(nullptr, 0, &t, nullptr);
        }
        for (int fd : clients) send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--bare") == 0) {
        return bareLoop(std::atoi(argv[2]), static_cast<std::size_t>(std::atol(argv[3])));
    }
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    double seconds = quick ? 3 : 10;
    if (!enterPrivateNetwork()) return 77;

    pid_t server = start({TAVRIN_SERVER_PATH});
    std::this_thread::sleep_for(300ms);
    pid_t replay = start({NAVREPLAY_PATH, "--simulate", "--rate", "10"});
    pid_t cast = start({NAVCAST_PATH, "--rate", "10", "--clock-tolerance", "3600", "--listen",
                        "10110", "--max-clients", "200"});
    measured project = measure(cast, 10110, seconds);
    stop(cast);
    char bytesText[32];
    std::snprintf(bytesText, sizeof bytesText, "%.0f", project.bytesPerPoll);
    pid_t bare = start({"/proc/self/exe", "--bare", "10111", bytesText});
    (void)bare;
    measured baseline = measure(bare, 10111, seconds);
    stop(bare);
    stop(replay);
    stop(server);

    double ratio = baseline.cpu > 0 ? project.cpu / baseline.cpu : 0;
    bool met = project.bytesPerPoll > 0 && ratio <= 1.5;
    std::printf("## navcast under load\n\n");
    std::printf(
        "| work | bytes to each client a poll | navcast CPU ms/s | bare loop CPU ms/s | "
        "navcast/bare | target | |\n|---|---:|---:|---:|---:|---:|---|\n");
    std::printf(
        "| cast: 100 TCP clients at 10 polls/s | %.0f | %.2f | %.2f | %.2f | <= 1.50 | %s |\n",
        project.bytesPerPoll, project.cpu * 1000, baseline.cpu * 1000, ratio,
        met ? "met" : "missed");
    return 0;
}

/*
 * Starts the server binary as a child process and gives end-to-end tests ways to drive and watch
 * it. The process constructor pipes the child's standard error, and its standard output unless it
 * is redirected, and can reshape the child's descriptors, /proc, session and user before exec.
 * Standard output collects in out_ through pump, which readStdout and waitForStdout drive; alive,
 * waitExit and stop share reaped_ and status_ so the child is reaped only once. Network helpers
 * read /proc/net/udp for bound ports and queued datagrams, build a veth pair through rtnetlink,
 * and udpClient sends and receives datagrams from a bound address.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TAVRIN_SERVER_PATH
#error "TAVRIN_SERVER_PATH must name the server binary"
#endif

namespace e2e {

namespace {

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds limit) {
    return std::chrono::steady_clock::now() + limit;
}

// Clamped at zero: poll treats a negative timeout as "wait forever", so an expired deadline must
// become a non-blocking check; waitExit and waitForUdpPort read zero as expiry.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// In the child before exec: fills descriptors 3 .. below-1, except leftFree, with /dev/null
// and closes everything from `below` on, so that the program's own descriptors start there.
void takeDescriptors(int below, const std::vector<int> &leftFree) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Room for descriptors up to `below` plus some to spare, e.g. below 64 asks for 80; the soft
    // limit is raised only as far as the hard limit allows.
    rlim_t wanted = static_cast<rlim_t>(below) + 16;
    if (files.rlim_cur < wanted) {
        files.rlim_cur =
            files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd = 3; fd < below; ++fd) {
        if (fd != null) dup2(null, fd);  // the copy does not close on exec
    }
    if (null >= 3 && null < below) fcntl(null, F_SETFD, 0);
    // Closed after the filling, so the leftFree numbers are the only free slots below `below` and
    // the program's first opens land there.
    for (int fd : leftFree) close(fd);
    close_range(static_cast<unsigned>(below), ~0U, 0);
}

// One rtnetlink attribute, or the start of a nest that endNest closes.
struct netlinkMessage {
    // Zeroed, so any attribute added without data (nest headers, the peer's ifinfomsg) is all
    // zero.
    alignas(nlmsghdr) char bytes[512]{};
    nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(bytes); }
    rtattr *add(unsigned short type, const void *data, std::size_t size) {
        // Each attribute goes at the aligned end of the message. For "ship0" plus its NUL (6
        // bytes) rta_len is 10 and nlmsg_len grows by 12; for "veth" (4 bytes) rta_len is 8.
        auto *a = reinterpret_cast<rtattr *>(bytes + NLMSG_ALIGN(header()->nlmsg_len));
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        if (data != nullptr) std::memcpy(RTA_DATA(a), data, size);  // else left zero
        header()->nlmsg_len = NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(a->rta_len);
        return a;
    }
    void endNest(rtattr *nest) {
        nest->rta_len = static_cast<unsigned short>(bytes + header()->nlmsg_len -
                                                    reinterpret_cast<char *>(nest));
    }
};

// ip link add <name> type veth peer name <peer>, through rtnetlink.
bool addVethPair(const char *name, const char *peer) {
    netlinkMessage m;
    // The ifinfomsg after the header stays zero: no family and no index, so the link is named only
    // by IFLA_IFNAME.
    m.header()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    m.header()->nlmsg_type = RTM_NEWLINK;
    // NLM_F_EXCL makes an existing name fail with EEXIST; NLM_F_ACK asks for an NLMSG_ERROR reply
    // even on success, which the recv below waits for.
    m.header()->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    m.add(IFLA_IFNAME, name, std::strlen(name) + 1);
    rtattr *linkInfo = m.add(IFLA_LINKINFO, nullptr, 0);
    m.add(IFLA_INFO_KIND, "veth", 4);
    rtattr *infoData = m.add(IFLA_INFO_DATA, nullptr, 0);
    // The peer's payload starts with its own ifinfomsg, left zero, and the peer's name attribute
    // follows inside the nest.
    rtattr *peerInfo = m.add(VETH_INFO_PEER, nullptr, sizeof(ifinfomsg));
    m.add(IFLA_IFNAME, peer, std::strlen(peer) + 1);
    m.endNest(peerInfo);
    m.endNest(infoData);
    m.endNest(linkInfo);

    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    bool ok = send(fd, m.bytes, m.header()->nlmsg_len, 0) >= 0;
    alignas(nlmsghdr) char reply[1024];
    ssize_t n = ok ? recv(fd, reply, sizeof reply, 0) : -1;
    close(fd);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return false;
    auto *answer = reinterpret_cast<nlmsghdr *>(reply);
    if (answer->nlmsg_type != NLMSG_ERROR) return false;
    int error = static_cast<nlmsgerr *>(NLMSG_DATA(answer))->error;
    // The kernel reports a negative errno; it is stored so callers can tell EEXIST apart. Success
    // sets errno to zero.
    errno = -error;
    return error == 0;
}

// The socket serves only as a handle for the interface ioctls. With no address, the interface is
// only brought up; the netmask is always /24.
bool configureInterface(int fd, const char *name, const char *address) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (address != nullptr) {
        auto *in = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, address, &in->sin_addr);
        if (ioctl(fd, SIOCSIFADDR, &ifr) != 0) return false;
        inet_pton(AF_INET, "255.255.255.0", &in->sin_addr);
        if (ioctl(fd, SIOCSIFNETMASK, &ifr) != 0) return false;
    }
    // Flags are read first so that setting IFF_UP keeps every other flag.
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
}

// A mount namespace of its own in which /proc is an empty directory. The empty /proc must not
// be seen outside, so the mounts it hangs from are made private first: all of them from / where
// / is a mount point, else (in a chroot, whose / is a folder of the host's) /proc's own mount.
bool mountEmptyProc() {
    // The || stops at the first private remount that works; the tmpfs then covers /proc only
    // inside the new namespace.
    return unshare(CLONE_NEWNS) == 0 &&
           (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ||
            mount("none", "/proc", nullptr, MS_PRIVATE, nullptr) == 0) &&
           mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") == 0;
}

// In the child before exec.
void hideProc() {
    // Status 125 tells a test that /proc could not be hidden.
    if (!mountEmptyProc()) _exit(125);
}

// In the child before exec, as a job-control shell runs `program &`: this process becomes the
// shell, leading a new session with `terminal` as its controlling terminal and in the
// foreground; the program runs in a process group of its own, in the background. The shell
// waits for it and ends with its status; the program is killed when the shell is.
void becomeBackgroundJob(int terminal) {
    // TIOCSCTTY needs a session leader without a controlling terminal, so setsid must come first;
    // `terminal` is opts.stdoutFd, and a failure exits with 124.
    if (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(124);
    pid_t job = fork();
    if (job < 0) _exit(124);
    if (job > 0) {
        int status = 0;
        waitpid(job, &status, 0);
        // The shell's status is the job's, or 128 plus the signal number, as shells report it.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // process::stop kills the shell's pid, so the job is killed through this parent-death signal.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A new process group that is not the terminal's foreground group puts the job in the
    // background.
    if (setpgid(0, 0) != 0) _exit(124);
}

}  // namespace

// Tried in a forked child so this test's own mounts are untouched; true only if the child exited
// with 0.
bool canHideProc() {
    pid_t child = fork();
    if (child == 0) _exit(mountEmptyProc() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool addShipNetwork() {
    // A second call in the same namespace finds the pair already there.
    if (!addVethPair("ship0", "ship1") && errno != EEXIST) {
        std::perror("adding veth pair ship0/ship1");
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = configureInterface(fd, "ship0", shipNetworkAddress) &&
              configureInterface(fd, "ship1", nullptr);
    if (!ok) std::perror("configuring ship0");
    close(fd);
    return ok;
}

// local_address is hex "ADDR:PORT", so port 8080 is matched as ":1F90" in its last five
// characters, for any local address and any process; only the IPv4 table is read.
bool udpPortBound(int port) {
    std::ifstream udp("/proc/net/udp");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(udp, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
    return false;
}

// SigCgt is a hex mask with bit signal-1 set per caught signal; SIGTERM (15) is bit 14, 0x4000.
// The do-while checks once even with a zero limit.
bool waitForSignalHandler(pid_t pid, int signal, std::string_view program,
                          std::chrono::milliseconds limit) {
    namespace fs = std::filesystem;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const fs::path wanted = program.empty() ? fs::path() : fs::canonical(program, error);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        // Until exec, the child is a copy of this test, with its handlers.
        fs::path exe = fs::read_symlink(proc + "/exe", error);
        if (!error && exe != self && (wanted.empty() || exe == wanted)) {
            std::ifstream status(proc + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (!line.starts_with("SigCgt:")) continue;
                unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                if ((caught >> (signal - 1)) & 1U) return true;
            }
        }
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The queues field reads "tx:rx" in hex, e.g. "00000000:00000340"; substr(9) takes rx, 0x340 = 832
// bytes waiting. The file is reopened each pass for a fresh snapshot.
bool udpDatagramWaiting(int port, std::chrono::milliseconds limit) {
    auto deadline = deadlineAfter(limit);
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    do {
        std::ifstream udp("/proc/net/udp");
        std::string line;
        while (std::getline(udp, line)) {
            // sl local_address rem_address st tx_queue:rx_queue ...
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 &&
                queues.size() > 9 && std::stoul(queues.substr(9), nullptr, 16) > 0)
                return true;
        }
        std::this_thread::sleep_for(2ms);
    } while (msLeft(deadline) > 0);
    return false;
}

bool waitForUdpPort(int port, std::chrono::milliseconds limit) {
    auto deadline = deadlineAfter(limit);
    while (!udpPortBound(port)) {
        if (msLeft(deadline) == 0) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

namespace {

// A private copy of `program` that any user can run: a new folder of mode 755 under /tmp (not
// $TMPDIR, which may be a private one) holding the program with mode 755. The checkout and the
// build tree may be where only their owner can go: a home of mode 700, or /root.
std::string copyForAnyUser(const std::string &program, std::string &folder) {
    // mkdtemp makes the folder mode 700; the chmod lets the runAs user enter it.
    char name[] = "/tmp/tavrin-run.XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    folder = name;
    chmod(name, 0755);
    // With no slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole name is kept.
    std::string copy = folder + "/" + program.substr(program.find_last_of('/') + 1);
    std::ifstream in(program, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
    out.close();
    if (!in || !out) throw std::runtime_error("copying " + program + " to " + copy);
    chmod(copy.c_str(), 0755);
    return copy;
}

}  // namespace

process::process(const std::vector<std::string> &givenArgv, const options &opts) {
    std::vector<std::string> argv = givenArgv;
    if (opts.runAs != 0) argv[0] = copyForAnyUser(argv[0], copyFolder_);
    int out[2], err[2];
    // Close-on-exec on both ends: only the dup2 copies on 1 and 2 survive exec, so once the child
    // exits, reads on outFd_ and errFd_ see end of file.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(err[1], 2);
        // Standard output goes to the first of: closed, the given descriptor, the given file, else
        // the pipe. When it is not the pipe, outFd_ reaches end of file after exec and out_ stays
        // empty.
        if (opts.closeStdout) {
            close(1);
        } else if (opts.stdoutFd >= 0) {
            dup2(opts.stdoutFd, 1);
        } else if (!opts.stdoutPath.empty()) {
            int fd = open(opts.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            close(fd);
        } else {
            dup2(out[1], 1);
        }
        // After 1 and 2 are set, since takeDescriptors starts at 3; before hideProc, since it
        // opens /dev/null rather than anything in /proc.
        if (opts.takenBelow > 0) takeDescriptors(opts.takenBelow, opts.leftFree);
        if (opts.hideProc) hideProc();
        if (opts.backgroundJob) becomeBackgroundJob(opts.stdoutFd);
        if (opts.runAs != 0) {
            // Nor may the folder it starts in be one that user cannot enter.
            if (chdir(copyFolder_.c_str()) != 0) _exit(126);
            gid_t gid = opts.runAs;
            // Supplementary groups and the group are dropped before the user, since after setuid
            // the process could no longer change them. The group number is the user number.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(opts.runAs) != 0)
                _exit(126);
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Exit codes 124 to 127 mark which setup step failed, as waitExit reports them.
        _exit(127);
    }
    // The parent's write ends must be closed or the pipes would never report end of file.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
}

process::~process() {
    stop();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
    if (!copyFolder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(copyFolder_, ignored);
    }
}

// Stops when out_ reaches `bytes`, holds `text`, the reader is closed, the deadline passes, or a
// read gives end of file or an error. The search covers all of out_, so text split across reads is
// still found.
void process::pump(std::chrono::milliseconds limit, std::size_t bytes, std::string_view text) {
    auto deadline = deadlineAfter(limit);
    for (;;) {
        if (out_.size() >= bytes) return;
        if (!text.empty() && out_.find(text) != std::string::npos) return;
        if (outFd_ < 0) return;
        pollfd p{outFd_, POLLIN, 0};
        int left = msLeft(deadline);
        if (poll(&p, 1, left) <= 0) return;
        char buf[65536];
        ssize_t n = read(outFd_, buf, sizeof buf);
        if (n <= 0) return;
        out_.append(buf, static_cast<std::size_t>(n));
    }
}

const std::string &process::readStdout(std::size_t bytes, std::chrono::milliseconds limit) {
    pump(limit, bytes, {});
    return out_;
}

// SIZE_MAX leaves only the text and the deadline to end the wait; the result comes from a final
// search.
bool process::waitForStdout(std::string_view text, std::chrono::milliseconds limit) {
    pump(limit, SIZE_MAX, text);
    return out_.find(text) != std::string::npos;
}

// Returns the exit code, or minus the signal number if killed. Once reaped, the saved status is
// returned at once; a zero limit makes one WNOHANG check.
std::optional<int> process::waitExit(std::chrono::milliseconds limit) {
    auto deadline = deadlineAfter(limit);
    while (!reaped_) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            break;
        }
        if (msLeft(deadline) == 0) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return -WTERMSIG(status_);
}

// Reads until end of file or 500 ms with nothing new, so a living, quiet child costs half a
// second.
std::string process::err() {
    std::string text;
    char buf[4096];
    for (;;) {
        pollfd p{errFd_, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) break;
        ssize_t n = read(errFd_, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

bool process::alive() {
    if (reaped_) return false;
    // Any nonzero result, the pid or -1, marks the child reaped and returns false, so it is not
    // waited on again.
    return waitpid(pid_, &status_, WNOHANG) == 0 || (reaped_ = true, false);
}

// SIGKILL then a blocking wait; does nothing once the child is reaped.
void process::stop() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
}

// With the read end closed, the server's writes to the pipe fail with EPIPE or SIGPIPE, and pump
// returns at once.
void process::closeStdoutReader() {
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
}

void process::signal(int sig) {
    kill(pid_, sig);
}

// WUNTRACED makes the call return only once the child has stopped; the stop status is not kept in
// status_.
void process::pause() {
    kill(pid_, SIGSTOP);
    int status = 0;
    waitpid(pid_, &status, WUNTRACED);
}

void process::resume() {
    kill(pid_, SIGCONT);
}

std::string serverPath() {
    return TAVRIN_SERVER_PATH;
}

// Waits until port 8080 is bound, the server dies or 5 s pass. A failure is recorded but the
// server is still returned so the caller can inspect it.
std::unique_ptr<process> startServer(const process::options &opts) {
    auto server = std::make_unique<process>(std::vector<std::string>{serverPath()}, opts);
    auto deadline = deadlineAfter(5000ms);
    while (!udpPortBound(8080) && server->alive() && msLeft(deadline) > 0) {
        std::this_thread::sleep_for(2ms);
    }
    if (!udpPortBound(8080)) {
        ADD_FAILURE() << "the server did not bind UDP port 8080 within 5 s; it "
                      << howItEnded(*server);
    }
    return server;
}

std::string howItEnded(process &p) {
    if (p.alive()) return "is still running";
    // alive has already reaped the child, so a zero limit returns the saved status.
    int status = p.waitExit(0ms).value_or(0);
    std::string text = status >= 0 ? "exited with status " + std::to_string(status)
                                   : "was killed by signal " + std::to_string(-status);
    std::string err = p.err();
    return err.empty() ? text : text + ", standard error: " + err;
}

// "." and ".." fail readlink and are skipped; the result is sorted ascending.
std::vector<int> socketDescriptors(pid_t pid) {
    std::vector<int> sockets;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return sockets;
    while (dirent *e = readdir(d)) {
        char target[64];
        std::string path = dir + "/" + e->d_name;
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:"))
            sockets.push_back(std::atoi(e->d_name));
    }
    closedir(d);
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

// Bound to `address` with port 0, so the server sees that address as the source; sends go to the
// same address. The 1 MiB receive buffer holds replies while the test is not reading.
udpClient::udpClient(const char *address) : fd_(socket(AF_INET, SOCK_DGRAM, 0)), address_{} {
    inet_pton(AF_INET, address, &address_);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr = address_;
    bind(fd_, reinterpret_cast<sockaddr *>(&self), sizeof self);
    int size = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

udpClient::~udpClient() {
    close(fd_);
}

void udpClient::send(int port, std::string_view bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = address_;
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

std::optional<std::string> udpClient::receive(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload, so no datagram is cut short.
    std::string buf(70000, '\0');
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// Bound on all addresses; -1 if the port is taken. The caller owns the returned descriptor.
int occupyUdpPort(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends "status" each round and keeps the last reply with recordFields fields. Returns when done
// accepts it, when the server dies, or at the deadline, recording a failure in the last two cases.
std::vector<std::string> queryUntil(
    process &server, const udpClient &client, std::string_view expected,
    const std::function<bool(const std::vector<std::string> &)> &done,
    std::chrono::milliseconds limit) {
    auto deadline = deadlineAfter(limit);
    std::vector<std::string> last;
    std::string lastReply = "<none>";
    do {
        if (!server.alive()) {
            ADD_FAILURE() << "waiting for a record with " << expected << ", the server "
                          << howItEnded(server);
            return last;
        }
        client.send(8080, "status");
        // A reply held up less than a second is the machine being busy, not a fault.
        if (auto reply = client.receive(1000ms)) {
            lastReply = *reply;
            auto fields = splitFields(*reply);
            if (fields.size() == recordFields) {
                last = std::move(fields);
                if (done(last)) return last;
            }
        }
        std::this_thread::sleep_for(5ms);
    } while (msLeft(deadline) > 0);
    ADD_FAILURE() << "no record with " << expected << " within " << limit.count()
                  << " ms; last reply: " << lastReply << "; the server " << howItEnded(server);
    return last;
}

// Returns only lines ended by '\n', each without one trailing '\r'. "a\r\nb" gives ["a"] with
// endsWhole false; empty text gives no lines and true.
std::vector<std::string> linesOf(const std::string &text, bool *endsWhole) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    *endsWhole = start == text.size();
    return lines;
}

// Starts from the text given, so done sees everything read so far. The 50 ms poll keeps the
// deadline checked; end of file or a read error ends the wait, and the caller checks done itself.
std::string readUntil(int fd, std::string text,
                      const std::function<bool(const std::string &)> &done,
                      std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (!done(text) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace e2e

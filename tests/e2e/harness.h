// Running the real server binary on its real ports, inside a network namespace of the test's
// own, so the fixed ports never clash with anything on the host. Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "privateNetwork.h"
#include "testSupport.h"

namespace e2e {

using namespace std::chrono_literals;

using ::enterPrivateNetwork;

// Whether something in this namespace has bound UDP port on any address.
bool udpPortBound(int port);
// Waits until a datagram waits unread on UDP port (in this namespace), for at most `limit`.
bool udpDatagramWaiting(int port, std::chrono::milliseconds limit);
// Waits until something in this namespace has bound UDP port, for at most `limit`.
bool waitForUdpPort(int port, std::chrono::milliseconds limit = 10s);

// A child process with its standard output and error captured through pipes.
class process {
  public:
    struct options {
        bool closeStdout = false;  // start with standard output closed
        // Descriptors from 3 up to (not including) takenBelow, except those in leftFree, are
        // open on /dev/null when the program starts, so that what it opens itself is numbered
        // from there. The open-file limit is raised to fit where needed.
        int takenBelow = 0;
        std::vector<int> leftFree{};
        std::string stdoutPath;  // redirect standard output to this file instead of a pipe
        int stdoutFd = -1;       // or to this descriptor (a socket, a terminal) of the caller's
        // Run as this user (and its group of the same number), if not 0: a copy of the program
        // in a folder of its own that any user can read, started in that folder.
        uid_t runAs = 0;
        bool hideProc = false;  // in a mount namespace of its own, with an empty /proc
        // Started as a shell starts a background job: in a session of its own whose controlling
        // terminal is stdoutFd, in a process group that is not the terminal's foreground one.
        bool backgroundJob = false;
    };
    process(const std::vector<std::string> &argv, const options &opts);
    explicit process(const std::vector<std::string> &argv) : process(argv, options{}) {}
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard output until it holds at least `bytes` bytes in total or the time is up;
    // returns all output read so far.
    const std::string &readStdout(std::size_t bytes, std::chrono::milliseconds limit = 2000ms);
    // Reads standard output until `text` appears in it or the time is up.
    bool waitForStdout(std::string_view text, std::chrono::milliseconds limit = 2000ms);
    // Everything read from standard output so far (call readStdout or waitForStdout first).
    const std::string &out() const { return out_; }
    // Waits for the process to end; returns its exit status, or nullopt on time-out (or when it
    // was ended by a signal: then -signal).
    std::optional<int> waitExit(std::chrono::milliseconds limit = 3000ms);
    // Standard error, read to its end once the process has ended.
    std::string err();
    bool alive();
    void stop();  // SIGKILL and reap
    // Closes our end of the standard output pipe, as a console reader that goes away would.
    void closeStdoutReader();
    void signal(int sig);
    // Stops the process and returns once it has stopped (SIGSTOP alone only asks); resume()
    // lets it go on.
    void pause();
    void resume();

  private:
    void pump(std::chrono::milliseconds limit, std::size_t bytes, std::string_view text);
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string copyFolder_;  // the copy run as another user, removed with the process
    std::string out_;
    bool reaped_ = false;
    int status_ = 0;
};

// Waits, for at most `limit`, until process `pid` runs a program of its own (`program`, where
// given) and that program catches `signal`: the sign that a stop sent now meets the program's
// handler rather than the default action, on a machine however busy. False when it never did.
bool waitForSignalHandler(pid_t pid, int signal, std::string_view program = {},
                          std::chrono::milliseconds limit = 10s);

// Starts the server built by this tree and waits until its query port is bound; a server
// that does not get that far fails the test, saying how it ended.
std::unique_ptr<process> startServer(const process::options &opts = {});
// "exited with status N" or "killed by signal N", with its standard error; or "still running".
std::string howItEnded(process &p);
// The descriptors of a running process that are sockets, from /proc/PID/fd.
std::vector<int> socketDescriptors(pid_t pid);
// The path of the server binary.
std::string serverPath();
// Whether this machine lets a process mount an empty /proc in a mount namespace of its own
// (process::options::hideProc): root, with / or /proc a mount point.
bool canHideProc();

// Given to this namespace by addShipNetwork: an address of the documentation range
// 192.0.2.0/24, on an interface of its own, never loopback.
inline constexpr const char *shipNetworkAddress = "192.0.2.1";

// Gives the namespace a network beside loopback, as the ship's would be: a veth pair with
// shipNetworkAddress/24 on one end, both ends up. The address is local, so what is sent to it
// stays in the namespace. Returns false (and says why on stderr) when that is not possible.
bool addShipNetwork();

// A UDP socket bound to `address` (127.0.0.1 unless given) with an ephemeral port; it sends to
// the same address.
class udpClient {
  public:
    explicit udpClient(const char *address = "127.0.0.1");
    ~udpClient();
    udpClient(const udpClient &) = delete;
    udpClient &operator=(const udpClient &) = delete;
    void send(int port, std::string_view bytes) const;
    // The next datagram, or nullopt after `limit`.
    std::optional<std::string> receive(std::chrono::milliseconds limit = 1000ms) const;
    int fd() const { return fd_; }

  private:
    int fd_;
    in_addr address_;
};

// A UDP socket bound to port on every address, to make a port taken.
int occupyUdpPort(int port);

using testSupport::splitFields;

inline constexpr std::size_t recordFields = 26;

// Asks for status until done(fields) holds for a 26-field record, or `limit` passes, or the
// server ends. Returns the last record's fields; when done never held it fails the test,
// naming `expected`, the last reply and how the server ended.
std::vector<std::string> queryUntil(
    process &server, const udpClient &client, std::string_view expected,
    const std::function<bool(const std::vector<std::string> &)> &done,
    std::chrono::milliseconds limit = 3000ms);

// The lines of console output without their ends (a newline, or a carriage return and a
// newline); endsWhole tells whether the text ends at the end of a line.
std::vector<std::string> linesOf(const std::string &text, bool *endsWhole);

// Reads what fd has until `done` holds for the text so far (which starts as `text`), the time
// is up, or fd ends.
std::string readUntil(int fd, std::string text,
                      const std::function<bool(const std::string &)> &done,
                      std::chrono::milliseconds limit);

}  // namespace e2e

// The real server on consoles that cannot be made non-blocking from outside, or that want to
// stop it: a slow terminal of another user's or without /proc, a terminal that stops background
// jobs, the master side of a pseudo-terminal, and a disk that fills and is freed again. Queries
// must still be answered, and whatever the reader gets is whole lines, with the lost ones
// counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;

constexpr int queryPort = 8080;

struct terminalPair {
    int master = -1;
    int slave = -1;
    terminalPair() {
        termios t{};
        cfmakeraw(&t);
        cfsetspeed(&t, B9600);
        if (openpty(&master, &slave, nullptr, &t, nullptr) != 0) master = slave = -1;
        if (master >= 0) {
            fcntl(master, F_SETFD, FD_CLOEXEC);
            fcntl(slave, F_SETFD, FD_CLOEXEC);
        }
    }
    ~terminalPair() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    terminalPair(const terminalPair &) = delete;
    terminalPair &operator=(const terminalPair &) = delete;
};

// Reads fd at about `bytesPerSecond` (in tenths of a second) until stopped, keeping the text.
class pacedReader {
  public:
    pacedReader(int fd, std::size_t bytesPerSecond)
        : fd_(fd), thread_([this, bytesPerSecond] {
              char buf[65536];
              const std::size_t step = std::max<std::size_t>(1, bytesPerSecond / 10);
              while (!stop_) {
                  pollfd p{fd_, POLLIN, 0};
                  if (poll(&p, 1, 100) == 1) {
                      ssize_t n = read(fd_, buf, std::min(step, sizeof buf));
                      if (n > 0) {
                          std::lock_guard<std::mutex> lock(mutex_);
                          text_.append(buf, static_cast<std::size_t>(n));
                      }
                  }
                  if (bytesPerSecond < sizeof buf * 10) std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~pacedReader() {
        stop_ = true;
        thread_.join();
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

  private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// Sends `queries` status queries paced `gap` apart and counts the replies, waiting up to two
// seconds at the end for late ones. A server that waits on its console for seconds at a time
// answers a few dozen; one that never waits, nearly all.
int pacedQueries(int queries, std::chrono::milliseconds gap) {
    udpClient client;
    int answered = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < queries && std::chrono::steady_clock::now() < deadline; ++i) {
        client.send(queryPort, "x");
        while (client.receive(0ms)) ++answered;
        std::this_thread::sleep_for(gap);
    }
    auto late = std::chrono::steady_clock::now() + 2s;
    while (answered < queries && std::chrono::steady_clock::now() < late) {
        if (client.receive(200ms)) ++answered;
    }
    return answered;
}

// Whether this test can act as another user and make mount namespaces: root in the host's
// user namespace, not in one of its own making.
bool fullRoot() {
    std::ifstream map("/proc/self/uid_map");
    std::string inside, outside, count;
    map >> inside >> outside >> count;
    return geteuid() == 0 && outside == "0" && count == "4294967295";
}

bool isRecord(const std::string &line) {
    return splitFields(line).size() == recordFields && line.ends_with(",+0");
}

// 9600 baud, about 960 bytes a second: far slower than the console lines of a hundred queries
// a second, so the terminal is full nearly all the time.
struct slowTerminalCase {
    const char *name;
    bool anotherUser;  // the terminal is not the server's to open again
    bool hideProc;     // there is no /proc to open it through
};

class SlowTerminal : public testing::TestWithParam<slowTerminalCase> {};

TEST_P(SlowTerminal, QueriesAreAnsweredWhileTheTerminalTakesNineHundredBytesASecond) {
    if (!fullRoot()) GTEST_SKIP() << "needs root, to run as another user or in a mount namespace";
    if (GetParam().hideProc && !canHideProc())
        GTEST_SKIP() << "this machine cannot mount an empty /proc in a mount namespace: neither / "
                        "nor /proc is a mount point";
    terminalPair terminal;
    ASSERT_GE(terminal.master, 0);
    pacedReader reader(terminal.master, 960);
    process::options opts;
    opts.stdoutFd = terminal.slave;
    opts.runAs = GetParam().anotherUser ? 65534 : 0;
    opts.hideProc = GetParam().hideProc;
    auto server = startServer(opts);
    ASSERT_TRUE(udpPortBound(queryPort)) << "the server did not start";

    int answered = pacedQueries(1000, 5ms);
    EXPECT_GE(answered, 990) << "the server waited on its terminal";
    EXPECT_TRUE(server->alive()) << howItEnded(*server);
    EXPECT_NE(reader.text().find("Received message from client 1"), std::string::npos)
        << "nothing reached the terminal";
}

INSTANTIATE_TEST_SUITE_P(Terminals, SlowTerminal,
                         testing::Values(slowTerminalCase{"ofAnotherUser", true, false},
                                         slowTerminalCase{"withoutProc", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BackgroundJob, IsNotStoppedByATerminalThatStopsBackgroundOutput) {
    terminalPair terminal;
    ASSERT_GE(terminal.master, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(terminal.slave, &t), 0);
    t.c_lflag |= TOSTOP;  // stty tostop
    ASSERT_EQ(tcsetattr(terminal.slave, TCSANOW, &t), 0);
    pacedReader reader(terminal.master, 1 << 20);
    process::options opts;
    opts.stdoutFd = terminal.slave;
    opts.backgroundJob = true;
    auto server = startServer(opts);
    ASSERT_TRUE(udpPortBound(queryPort)) << "the server did not start";

    udpClient client;
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        client.send(queryPort, "x");
        if (client.receive(1000ms)) ++answered;
    }
    EXPECT_EQ(answered, 10) << "the server was stopped by its terminal";
    // The terminal lets a process that ignores the stop signal write: the lines get through.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (reader.text().find("Received message from client 1") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(reader.text().find("Received message from client 1"), std::string::npos);
}

TEST(PseudoTerminalMaster, ItsReaderGetsTheLinesAndAStoppedReaderHoldsNothingUp) {
    terminalPair terminal;
    ASSERT_GE(terminal.master, 0);
    process::options opts;
    opts.stdoutFd = terminal.master;
    auto server = startServer(opts);
    ASSERT_TRUE(udpPortBound(queryPort)) << "the server did not start";

    // A reader on the terminal side gets the query's lines.
    udpClient client;
    client.send(queryPort, "x");
    auto record = client.receive(1000ms);
    ASSERT_TRUE(record.has_value());
    const std::string expected = "Received message from client 1\n" + *record + "\n";
    std::string text = readUntil(
        terminal.slave, {},
        [&](const std::string &t) { return t.find(expected) != std::string::npos; }, 5s);
    EXPECT_EQ(text, expected) << "the lines did not reach the terminal's reader";

    // Nobody reads the terminal side now: it fills within a hundred queries, and the server
    // must go on answering.
    EXPECT_GE(pacedQueries(400, 2ms), 395) << "the server waited on its terminal";
    EXPECT_TRUE(server->alive()) << howItEnded(*server);
}

// A small file system in a mount namespace of this process's own.
class smallFileSystem {
  public:
    std::string setUp() {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        // The small disk must not be seen outside: the mount it hangs from is made private
        // first, / where it is a mount point, else (in a chroot) /tmp where that is one.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
            mount("none", "/tmp", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "this machine has no mount to make private for a small disk: neither / nor "
                   "/tmp is a mount point";
        char dir[] = "/tmp/tavrin-small-XXXXXX";
        if (mkdtemp(dir) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
        dir_ = dir;
        // Room for what the server keeps for its reader, and a good deal more.
        if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") != 0)
            return std::string("mounting a tmpfs: ") + std::strerror(errno);
        mounted_ = true;
        return {};
    }
    ~smallFileSystem() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    // Fills what is free with a file of its own, then gives back one block of it.
    void fillLeavingOneBlock() {
        int fd = open(path("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char block[4096] = {};
        off_t size = 0;
        for (ssize_t n; (n = write(fd, block, sizeof block)) > 0;) size += n;
        if (ftruncate(fd, size - static_cast<off_t>(sizeof block)) != 0) ADD_FAILURE();
        close(fd);
    }
    void free() { unlink(path("filler").c_str()); }

  private:
    std::string dir_;
    bool mounted_ = false;
};

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ConsoleOnADiskThatFillsUp, WritesOnlyWholeLinesAndCountsTheRestOnceThereIsRoomAgain) {
    smallFileSystem disk;
    if (std::string why = disk.setUp(); !why.empty()) GTEST_SKIP() << why;
    process::options opts;
    opts.stdoutPath = disk.path("console.txt");
    disk.fillLeavingOneBlock();
    auto server = startServer(opts);
    ASSERT_TRUE(udpPortBound(queryPort)) << "the server did not start";

    // One block holds about twenty queries' lines: the disk fills within a line, and the
    // 64 KiB the server keeps for its reader are full long before the last of these.
    udpClient client;
    constexpr int whileFull = 600;
    int answered = 0;
    for (int i = 0; i < whileFull; ++i) {
        client.send(queryPort, "x");
        if (client.receive(1000ms)) ++answered;
    }
    EXPECT_EQ(answered, whileFull);
    disk.free();

    // The next query's lines find room: what was kept goes first, then the count, then the
    // lines after it. A record waits for the next query's flush, so the text ends with a
    // query's line once all this is out.
    static const std::regex dropped("console: ([0-9]+) lines? dropped");
    int queries = whileFull;
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        client.send(queryPort, "x");
        ASSERT_TRUE(client.receive(1000ms).has_value());
        ++queries;
        std::this_thread::sleep_for(20ms);
        text = readFile(disk.path("console.txt"));
    } while (!(text.find(" dropped\n") != std::string::npos &&
               text.ends_with("Received message from client 1\n")) &&
             std::chrono::steady_clock::now() < deadline);
    bool endsWhole = false;
    std::vector<std::string> lines = linesOf(text, &endsWhole);
    EXPECT_TRUE(endsWhole) << "the text ends inside a line";
    long long kept = 0, droppedTotal = 0;
    int counts = 0;
    for (const std::string &line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, dropped)) {
            ++counts;
            droppedTotal += std::stoll(m[1]);
        } else {
            ASSERT_TRUE(line == "Received message from client 1" || isRecord(line))
                << "a cut or joined line: " << line;
            ++kept;
        }
    }
    std::printf("disk filled and freed: %lld lines kept, %lld dropped\n", kept, droppedTotal);
    EXPECT_EQ(counts, 1);
    // Two lines a query, but the last query's record is still to be flushed.
    EXPECT_EQ(kept + droppedTotal, 2LL * queries - 1) << "lines lost without a count";
}

// A terminal, or a pipe under `stdbuf -oL` (as the service runs it into the journal): each line
// goes out as it is written, the date line too, which otherwise waits for the next flush.
struct lineReaderCase {
    const char *name;
    bool terminal;
};

class LineBufferedConsole : public testing::TestWithParam<lineReaderCase> {};

TEST_P(LineBufferedConsole, EachLineReachesTheReaderAsItIsWritten) {
    terminalPair terminal;
    ASSERT_GE(terminal.master, 0);
    std::unique_ptr<process> server;
    if (GetParam().terminal) {
        process::options opts;
        opts.stdoutFd = terminal.slave;
        server = startServer(opts);
    } else {
        // stdbuf works by preloading a library, which a sanitized server must be told to allow.
        const char *asan = std::getenv("ASAN_OPTIONS");
        std::string options = asan != nullptr ? std::string(asan) + ":" : "";
        setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
        server = std::make_unique<process>(
            std::vector<std::string>{"/usr/bin/stdbuf", "-oL", serverPath()});
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!udpPortBound(queryPort) && server->alive() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_TRUE(udpPortBound(queryPort)) << "the server did not start; it " << howItEnded(*server);

    udpClient client;
    client.send(38002, "$GPZDA,201530.00,04,07,2002,00,00*60");
    const std::string line = "zda:1025813730 system:";
    bool seen = false;
    if (GetParam().terminal) {
        auto hasLine = [&](const std::string &t) { return t.find(line) != std::string::npos; };
        seen = hasLine(readUntil(terminal.master, {}, hasLine, 2s));
    } else {
        seen = server->waitForStdout(line, 2000ms);
    }
    EXPECT_TRUE(seen) << "the date line waited for a flush that never came";
}

INSTANTIATE_TEST_SUITE_P(Readers, LineBufferedConsole,
                         testing::Values(lineReaderCase{"terminal", true},
                                         lineReaderCase{"pipeUnderStdbufL", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

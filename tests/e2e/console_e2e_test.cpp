// The real server with a console reader that stops reading: a pipe nobody reads, a journal
// socket that is not read, a terminal stopped with Ctrl-S. Queries must still be answered, and
// when the reader comes back it gets whole lines and one line counting what was dropped. A
// reader that keeps up gets exactly the bytes it always got, at the same points.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace e2e;

constexpr int shipPort = 38002;
constexpr int rovPort = 20289;
constexpr int queryPort = 8080;

const std::string zdaSentence = "$GPZDA,201530.00,04,07,2002,00,00*60";
const std::string vehicleSentence = "$GPGGA,120000,3636.1234,N,12152.1234,W,1,08,0.9,-48.5\r\n";

// A console the test holds both ends of: the server writes to one, the test reads the other
// only when it chooses to, after holding it up.
struct heldConsole {
    int serverSide = -1;
    int testSide = -1;
    std::function<void()> hold = [] {};
    std::function<void()> release = [] {};
    heldConsole() = default;
    heldConsole(const heldConsole &) = delete;
    heldConsole &operator=(const heldConsole &) = delete;
    ~heldConsole() {
        if (serverSide >= 0) close(serverSide);
        if (testSide >= 0) close(testSide);
    }
};

void openPipe(heldConsole &c) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    c.testSide = fds[0];
    c.serverSide = fds[1];
}

// How standard output reaches the journal under systemd.
void openStreamSocket(heldConsole &c) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    c.testSide = fds[0];
    c.serverSide = fds[1];
}

// An operator's terminal, stopped with Ctrl-S and started again with Ctrl-Q.
void openStoppedTerminal(heldConsole &c) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfmakeraw(&t);
    t.c_iflag |= IXON;  // the line discipline obeys XOFF and XON typed at the terminal
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    c.testSide = master;
    c.serverSide = slave;
    c.hold = [master, slave] {
        // Ctrl-S and a character after it. The line discipline takes typed characters in order
        // but not at once: once the second can be read, the first has stopped the terminal.
        ASSERT_EQ(write(master, "\x13x", 2), 2);
        int typed = 0;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (ioctl(slave, FIONREAD, &typed) == 0 && typed == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_GT(typed, 0) << "the terminal did not take the typed characters";
        tcflush(slave, TCIFLUSH);
    };
    c.release = [master] { ASSERT_EQ(write(master, "\x11", 1), 1); };
}

enum class lineKind { query, record, zda, echo, dropped, other };

lineKind kindOf(const std::string &line) {
    static const std::regex zda("zda:-?[0-9]+ system:[0-9]+");
    static const std::regex dropped("console: [0-9]+ lines? dropped");
    if (line == "Received message from client 1") return lineKind::query;
    if (line + "\r\n" == vehicleSentence) return lineKind::echo;
    if (std::regex_match(line, zda)) return lineKind::zda;
    if (std::regex_match(line, dropped)) return lineKind::dropped;
    if (splitFields(line).size() == 26 && line.ends_with(",+0")) return lineKind::record;
    return lineKind::other;
}

struct consoleCase {
    const char *name;
    void (*open)(heldConsole &);
};

class HeldConsole : public testing::TestWithParam<consoleCase> {};

TEST_P(HeldConsole, QueriesAreStillAnsweredAndTheReaderGetsWholeLinesAndACount) {
    heldConsole console;
    GetParam().open(console);
    ASSERT_GE(console.serverSide, 0);
    process::options opts;
    opts.stdoutFd = console.serverSide;
    auto server = startServer(opts);
    ASSERT_TRUE(udpPortBound(queryPort)) << "the server did not start";
    console.hold();

    // 2,000 queries paced over about 20 s, with ship and vehicle sentences among them: the
    // console fills within the first few hundred, and every query after that must still be
    // answered. Bounded in time as well as in count.
    udpClient client;
    constexpr int queries = 2000;
    int answered = 0, vehicles = 0, zdas = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < queries && std::chrono::steady_clock::now() < deadline; ++i) {
        if (i % 10 == 0) {
            client.send(shipPort, zdaSentence);
            client.send(rovPort, vehicleSentence);
            ++zdas;
            ++vehicles;
        }
        client.send(queryPort, "x");
        // A console write that blocks stalls the loop for seconds; a reply within one is in
        // time even on a busy machine.
        if (client.receive(1000ms)) ++answered;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(answered, queries - 10) << "the server stopped answering while its console was held";
    ASSERT_TRUE(server->alive());

    // The reader comes back: first the lines the server kept, then the count of the rest.
    console.release();
    auto hasCount = [](const std::string &t) { return t.find(" dropped\n") != std::string::npos; };
    std::string text = readUntil(console.testSide, {}, hasCount, 10s);
    ASSERT_TRUE(hasCount(text)) << "no dropped-lines line after the reader came back";

    // And output flows on as before: a query, and a vehicle sentence whose echo's flush takes
    // the record line out with it.
    client.send(queryPort, "x");
    auto last = client.receive(2000ms);
    ASSERT_TRUE(last.has_value());
    client.send(rovPort, vehicleSentence);
    const std::string tail = *last + "\n" + vehicleSentence;
    text = readUntil(
        console.testSide, text, [&](const std::string &t) { return t.ends_with(tail); }, 5s);
    ASSERT_TRUE(text.ends_with(tail)) << "the record and echo after the count never arrived";
    bool endsWhole = false;
    std::vector<std::string> lines = linesOf(text, &endsWhole);
    ASSERT_TRUE(endsWhole) << "output ends inside a line";

    std::size_t kept = 0;
    long long droppedTotal = 0;
    int counts = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lineKind kind = kindOf(lines[i]);
        ASSERT_NE(kind, lineKind::other) << "line " << i << " is cut or foreign: " << lines[i];
        if (kind == lineKind::dropped) {
            ++counts;
            droppedTotal += std::stoll(lines[i].substr(9));
        } else {
            ++kept;
        }
    }
    EXPECT_GE(counts, 1);
    EXPECT_GT(droppedTotal, 0);
    std::printf("held console: %d of %d queries answered, %zu lines kept, %lld dropped\n", answered,
                queries, kept, droppedTotal);
    // Every line the server produced is either here or counted: two per query, one per
    // date-and-time sentence and one echo per vehicle sentence.
    const long long produced = 2LL * (queries + 1) + zdas + vehicles + 1;
    EXPECT_EQ(static_cast<long long>(kept) + droppedTotal, produced);
    // Only the last query's lines and the last echo come after the count.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(kindOf(lines[lines.size() - 4]), lineKind::dropped);
    EXPECT_EQ(lines[lines.size() - 3], "Received message from client 1");
    EXPECT_EQ(lines[lines.size() - 2], *last);
}

INSTANTIATE_TEST_SUITE_P(Readers, HeldConsole,
                         testing::Values(consoleCase{"pipeNeverRead", openPipe},
                                         consoleCase{"streamSocketNeverRead", openStreamSocket},
                                         consoleCase{"terminalStoppedWithXoff",
                                                     openStoppedTerminal}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConsoleThatKeepsUp, GetsTheSameBytesAtTheSameFlushes) {
    auto server = startServer();
    ASSERT_TRUE(udpPortBound(queryPort)) << "the server did not start";
    udpClient client;
    std::string expected;
    auto expectSeen = [&](const std::string &more) {
        expected += more;
        EXPECT_TRUE(server->waitForStdout(expected)) << "expected so far:\n" << expected;
        EXPECT_EQ(server->out(), expected);
    };

    client.send(queryPort, "HEADER");
    ASSERT_TRUE(client.receive().has_value());
    expectSeen("Received message from client 6\nsending header to client\n");

    // The date-and-time line is not flushed: it goes out with the vehicle echo's flush.
    std::int64_t before = std::time(nullptr);
    client.send(shipPort, zdaSentence);
    client.send(rovPort, vehicleSentence);
    ASSERT_TRUE(server->waitForStdout(vehicleSentence));
    std::int64_t after = std::time(nullptr);
    std::smatch m;
    const std::string out = server->out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("zda:(-?[0-9]+) system:([0-9]+)\n")));
    std::int64_t system = std::stoll(m[2]);
    EXPECT_GE(system, before);
    EXPECT_LE(system, after);
    const std::string zdaLine = m[0];
    expectSeen(zdaLine + vehicleSentence);

    // The record line waits for the next flush, the next query's line.
    client.send(queryPort, "status");
    auto record = client.receive();
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(splitFields(*record).size(), 26u) << *record;
    EXPECT_EQ(splitFields(*record)[1], m[1]) << "the record's ship time is the zda line's";
    expectSeen("Received message from client 6\n");
    client.send(queryPort, "HEADERS");
    ASSERT_TRUE(client.receive().has_value());
    expectSeen(*record + "\nReceived message from client 7\nsending header to client\n");
}

}  // namespace

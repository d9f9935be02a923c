// The console never waits on its reader: a reader that stops costs whole, counted lines, and
// one that keeps up gets every byte at the points where it was flushed.
#include "server/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// Both ends of a channel that a console writes to and a test reads from.
struct channelPair {
    int reader = -1;
    int writer = -1;
    ~channelPair() {
        if (reader >= 0) close(reader);
        if (writer >= 0) close(writer);
    }
};

channelPair makePipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    return {fds[0], fds[1]};
}

channelPair makeStreamSocket() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {fds[0], fds[1]};
}

// A terminal that passes bytes as they are: the test reads the master side.
channelPair makeTerminal() {
    int master = -1, slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    EXPECT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    return {master, slave};
}

// Everything the reader can have now, without waiting.
std::string drain(int fd) {
    std::string text;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return text;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

std::string numberedLine(int i) {
    return "Received message from client " + std::to_string(i) + "\n";
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start + 1));
    }
    EXPECT_EQ(start, text.size()) << "the output ends inside a line";
    return lines;
}

struct stuckReader {
    const char *name;
    channelPair (*make)();
};

class ConsoleWithAStuckReader : public testing::TestWithParam<stuckReader> {};

TEST_P(ConsoleWithAStuckReader, DropsWholeLinesCountsThemAndReportsWhenOutputFlowsAgain) {
    channelPair channel = GetParam().make();
    auto console = std::make_unique<consoleOut>(channel.writer, consoleOut::handover::onFlush);
    // Far more than the channel and the console's buffer hold together; a console that waited
    // on its reader would never get through this loop.
    constexpr int total = 20000;
    for (int i = 0; i < total; ++i) {
        console->put(numberedLine(i));
        console->flush();
    }
    ASSERT_NE(console->waitingFd(), -1) << "the console should be waiting for its reader";
    std::uint64_t dropped = console->droppedLines();
    ASSERT_GT(dropped, 0u);

    // The reader comes back: what was kept arrives in order, then one line with the count,
    // then what comes after.
    std::string text = drain(channel.reader);
    for (int round = 0; round < 100 && console->waitingFd() != -1; ++round) {
        console->resume();
        text += drain(channel.reader);
    }
    EXPECT_EQ(console->waitingFd(), -1);
    console->put(numberedLine(total));
    console->flush();
    text += drain(channel.reader);

    std::vector<std::string> lines = splitLines(text);
    ASSERT_GE(lines.size(), 3u);
    std::size_t kept = lines.size() - 2;
    EXPECT_EQ(lines[kept], "console: " + std::to_string(dropped) + " lines dropped\n");
    EXPECT_EQ(lines[kept + 1], numberedLine(total));
    for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(lines[i], numberedLine(static_cast<int>(i)));
    EXPECT_EQ(kept + dropped, static_cast<std::size_t>(total));
    EXPECT_EQ(console->droppedLines(), 0u);
}

TEST(Console, KeepsAtLeast64KiBForAStalledReaderAndCountsEachDroppedLine) {
    // The pipe is full before the console starts, so everything kept is the console's own.
    for (int drops : {1, 2}) {
        channelPair channel = makePipe();
        ASSERT_EQ(fcntl(channel.writer, F_SETFL, O_NONBLOCK), 0);
        const std::string filler(4096, 'f');
        std::string preload;
        while (write(channel.writer, filler.data(), filler.size()) > 0) preload += filler;
        ASSERT_EQ(fcntl(channel.writer, F_SETFL, 0), 0);

        consoleOut console(channel.writer, consoleOut::handover::onFlush);
        const std::string big(64 * 1024 - 1, 'k');
        console.put(big + "\n");
        console.flush();
        ASSERT_EQ(console.droppedLines(), 0u) << "64 KiB of waiting output were not kept";
        for (int i = 0; i < drops; ++i) console.put("d\n");
        console.flush();
        ASSERT_EQ(console.droppedLines(), static_cast<std::uint64_t>(drops));

        std::string text;
        for (int round = 0; round < 100 && console.waitingFd() != -1; ++round) {
            text += drain(channel.reader);
            console.resume();
        }
        text += drain(channel.reader);
        const std::string count =
            drops == 1 ? "console: 1 line dropped\n" : "console: 2 lines dropped\n";
        EXPECT_EQ(text, preload + big + "\n" + count);
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, ConsoleWithAStuckReader,
                         testing::Values(stuckReader{"pipe", makePipe},
                                         stuckReader{"streamSocket", makeStreamSocket}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Console, LeavesTheSharedDescriptorBlocking) {
    // Another process sharing the pipe (the shell, a logger) must not find it non-blocking.
    channelPair channel = makePipe();
    {
        consoleOut console(channel.writer, consoleOut::handover::onFlush);
        console.put("a line\n");
        console.flush();
        EXPECT_EQ(fcntl(channel.writer, F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_EQ(fcntl(channel.writer, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(channel.writer, F_GETFD), -1)
        << "the console closed a descriptor it does not own";
    EXPECT_EQ(drain(channel.reader), "a line\n");
}

TEST(Console, HandsOverAtTheSamePointsAsStandardOutput) {
    struct step {
        std::string piece;  // empty: a flush
        std::string seen;   // what the reader has after this step
    };
    struct modeCase {
        consoleOut::handover mode;
        std::vector<step> steps;
    };
    const std::string block(consoleOut::blockSize, 'x');
    const modeCase cases[] = {
        // A pipe: only flushes, or a full block, hand anything over.
        {consoleOut::handover::onFlush,
         {{"record\n", ""},
          {"zda:1 system:2\n", ""},
          {"", "record\nzda:1 system:2\n"},
          {block, block}}},
        // A terminal: every line end as well; an echo without one waits for its flush.
        {consoleOut::handover::perLine,
         {{"record\n", "record\n"},
          {"$GPGGA,1", ""},
          {"", "$GPGGA,1"},
          {"a\nb", "a\n"},
          {"", "b"}}},
        {consoleOut::handover::atOnce, {{"$GPGGA,1", "$GPGGA,1"}, {"zda\n", "zda\n"}}},
    };
    for (const modeCase &c : cases) {
        channelPair channel = makePipe();
        consoleOut console(channel.writer, c.mode);
        for (const step &s : c.steps) {
            if (s.piece.empty()) {
                console.flush();
            } else {
                console.put(s.piece);
            }
            EXPECT_EQ(drain(channel.reader), s.seen)
                << "mode " << static_cast<int>(c.mode) << " after " << s.piece.substr(0, 20);
        }
    }
}

TEST(Console, AReaderThatWentAwayCostsNothing) {
    std::signal(SIGPIPE, SIG_IGN);
    channelPair channel = makePipe();
    close(channel.reader);
    channel.reader = -1;
    consoleOut console(channel.writer, consoleOut::handover::onFlush);
    for (int i = 0; i < 10000; ++i) {
        console.putLine("a record");
        console.flush();
    }
    EXPECT_EQ(console.waitingFd(), -1);
}

TEST(Console, AClosedStandardOutputSwallowsEverything) {
    int fd = open("/dev/null", O_WRONLY);
    close(fd);  // a descriptor number that is certainly closed now
    consoleOut console(fd, consoleOut::handover::perLine);
    console.put("Received message from client 1\n");
    console.flush();
    EXPECT_EQ(console.waitingFd(), -1);
    EXPECT_EQ(console.droppedLines(), 0u);
}

// A pipe that already holds all it can, so that whatever the console keeps is its own.
channelPair makeFullPipe(std::string *preload) {
    channelPair channel = makePipe();
    EXPECT_EQ(fcntl(channel.writer, F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    while (write(channel.writer, filler.data(), filler.size()) > 0) *preload += filler;
    EXPECT_EQ(fcntl(channel.writer, F_SETFL, 0), 0);
    return channel;
}

// Lets the reader take everything, resuming the console as it goes.
std::string drainThroughConsole(consoleOut &console, int reader) {
    std::string text;
    for (int round = 0; round < 100 && console.waitingFd() != -1; ++round) {
        text += drain(reader);
        console.resume();
    }
    return text + drain(reader);
}

TEST(Console, TheCountStartsALineOfItsOwnAfterAnEchoWithoutLineEnd) {
    // The last piece kept before lines were dropped is a vehicle sentence sent without a line
    // end, or one with it: the count must not run into the sentence either way.
    struct echoCase {
        std::string echo;
        std::string before;  // what the reader must see between the echo and the count
    };
    for (const echoCase &c : {echoCase{"$GPGGA,1", "\n"}, echoCase{"$GPGGA,1\r\n", ""}}) {
        std::string preload;
        channelPair channel = makeFullPipe(&preload);
        consoleOut console(channel.writer, consoleOut::handover::onFlush);
        const std::string big(consoleOut::capacity - 64, 'k');
        console.put(big + "\n");
        console.put(c.echo);
        console.flush();
        console.putLine(std::string(100, 'd'));  // no room left for it
        console.flush();
        ASSERT_EQ(console.droppedLines(), 1u);
        EXPECT_EQ(drainThroughConsole(console, channel.reader),
                  preload + big + "\n" + c.echo + c.before + "console: 1 line dropped\n")
            << c.echo;
    }
}

struct slowChannel {
    const char *name;
    channelPair (*make)();
};

class ConsoleWithASlowReader : public testing::TestWithParam<slowChannel> {};

TEST_P(ConsoleWithASlowReader, GetsWholeLinesInOrderAndEachGapCounted) {
    std::signal(SIGPIPE, SIG_IGN);
    channelPair channel = GetParam().make();
    auto console = std::make_unique<consoleOut>(channel.writer, consoleOut::handover::onFlush);
    // The reader takes seven bytes for each line written, far less than comes: the channel
    // fills, then the console's buffer, and lines are dropped, while some always flow.
    constexpr int total = 10000;
    const std::string padding(40, '.');
    std::string text;
    char bytes[7];
    for (int i = 0; i < total; ++i) {
        console->putLine("line " + std::to_string(i) + padding);
        console->flush();
        pollfd p{channel.reader, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            ssize_t n = read(channel.reader, bytes, sizeof bytes);
            if (n > 0) text.append(bytes, static_cast<std::size_t>(n));
        }
        pollfd w{console->waitingFd(), POLLOUT, 0};
        if (w.fd >= 0 && poll(&w, 1, 0) == 1) console->resume();
    }
    text += drainThroughConsole(*console, channel.reader);
    console->putLine("line " + std::to_string(total) + padding);
    console->flush();
    text += drain(channel.reader);

    // Every line is there, in order, or counted: the counts between two kept lines add up to
    // the lines missing between them.
    static const std::regex kept("line ([0-9]+)\\.{40}"), count("console: ([0-9]+) lines? dropped");
    int next = 0, counts = 0;
    long long counted = 0;  // since the last line kept
    for (const std::string &line : splitLines(text)) {
        std::smatch m;
        std::string body = line.substr(0, line.size() - 1);
        if (std::regex_match(body, m, count)) {
            counted += std::stoll(m[1]);
            ++counts;
            continue;
        }
        ASSERT_TRUE(std::regex_match(body, m, kept)) << "a cut or joined line: " << body;
        int n = std::stoi(m[1]);
        ASSERT_EQ(n - next, counted) << "the lines missing before " << body << " are miscounted";
        counted = 0;
        next = n + 1;
    }
    EXPECT_EQ(next, total + 1) << "the last line is missing";
    EXPECT_GE(counts, 1) << "nothing was dropped: the reader was not slow enough";
}

INSTANTIATE_TEST_SUITE_P(Channels, ConsoleWithASlowReader,
                         testing::Values(slowChannel{"pipe", makePipe},
                                         slowChannel{"terminal", makeTerminal}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Console, LinesLostWhileAFifoHasNoReaderAreCountedForTheNextReader) {
    std::signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/tavrin-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/console";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int writer = open(path.c_str(), O_WRONLY);
    {
        consoleOut console(writer, consoleOut::handover::onFlush);
        console.putLine("seen");
        console.flush();
        EXPECT_EQ(drain(reader), "seen\n");
        close(reader);  // the reader goes away: these are lost, and counted
        for (int i = 0; i < 5; ++i) {
            console.put(i == 2 ? "$GPGGA,1" : numberedLine(i));  // one without a line end
            console.flush();
        }
        reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        console.putLine("after");
        console.flush();
        EXPECT_EQ(drain(reader), "console: 5 lines dropped\nafter\n");
    }
    close(reader);
    close(writer);
    unlink(path.c_str());
    rmdir(dir);
}

// A FIFO with its reader, for a console whose reader goes away and another comes.
class fifoChannel {
  public:
    fifoChannel() {
        std::signal(SIGPIPE, SIG_IGN);
        EXPECT_NE(mkdtemp(dir_), nullptr);
        path_ = std::string(dir_) + "/console";
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        writer = open(path_.c_str(), O_WRONLY);
    }
    ~fifoChannel() {
        if (reader >= 0) close(reader);
        close(writer);
        unlink(path_.c_str());
        rmdir(dir_);
    }
    void readerGoes() {
        close(reader);
        reader = -1;
    }
    void readerComes() { reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK); }
    int reader = -1;
    int writer = -1;

  private:
    char dir_[32] = "/tmp/tavrin-fifo-XXXXXX";
    std::string path_;
};

// Each query line, record, zda: line and vehicle echo dropped counts as one line, an echo sent
// without a line end too, wherever it stands among those lost: the piece after it runs on from
// it in the output, but was a line of its own.
TEST(Console, EachEchoWithoutALineEndLostWithTheReaderCountsAsOneLine) {
    struct lostCase {
        std::vector<std::string> pieces;  // handed over in one go, as a block, then lost
        int lines;
    };
    const lostCase cases[] = {
        {{"$GPGGA,1"}, 1},
        {{numberedLine(1), "$GPGGA,1"}, 2},
        {{"$GPGGA,1", numberedLine(1)}, 2},
        {{"$GPGGA,1", numberedLine(1), "$GPGGA,2", "$GPGGA,3"}, 4},
        {{"$GPGGA,1\r\n", "$GPGGA,2\r\n"}, 2},
    };
    for (const lostCase &c : cases) {
        fifoChannel fifo;
        consoleOut console(fifo.writer, consoleOut::handover::onFlush);
        console.putLine("seen");
        console.flush();
        EXPECT_EQ(drain(fifo.reader), "seen\n");
        fifo.readerGoes();
        for (const std::string &piece : c.pieces) console.put(piece);
        console.flush();
        fifo.readerComes();
        console.putLine("after");
        console.flush();
        EXPECT_EQ(drain(fifo.reader), "console: " + std::to_string(c.lines) +
                                          (c.lines == 1 ? " line" : " lines") + " dropped\nafter\n")
            << ::testing::PrintToString(c.pieces);
    }
}

// A reader that stops reading costs the lines beyond the console's buffer; if it then goes
// away, the lines the buffer held are lost too. The count says both, added up.
TEST(Console, LinesLostWhenAStuckReaderGoesAwayAreAddedToThoseDroppedBefore) {
    fifoChannel fifo;
    // The FIFO full before the console starts, so that every line the console takes either
    // waits in its buffer or is dropped.
    ASSERT_EQ(fcntl(fifo.writer, F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    std::size_t preload = 0;
    for (ssize_t n; (n = write(fifo.writer, filler.data(), filler.size())) > 0;) preload += n;
    ASSERT_EQ(fcntl(fifo.writer, F_SETFL, 0), 0);

    consoleOut console(fifo.writer, consoleOut::handover::onFlush);
    constexpr int total = 3000;  // some 100 KB: more than the buffer holds
    for (int i = 0; i < total; ++i) {
        console.put(i % 10 == 5 ? "$GPGGA,1" : numberedLine(i));
        console.flush();
    }
    std::uint64_t stuck = console.droppedLines();
    ASSERT_GT(stuck, 0u);
    ASSERT_LT(stuck, static_cast<std::uint64_t>(total)) << "nothing was kept";

    fifo.readerGoes();  // without a word
    console.resume();   // the end the reader left wakes the console's wait
    fifo.readerComes();
    console.putLine("after");
    console.flush();
    // The FIFO keeps what its last reader left for the next: the filler, then the console's.
    std::string text = drainThroughConsole(console, fifo.reader);
    ASSERT_GE(text.size(), preload);
    EXPECT_EQ(text.substr(preload),
              "console: " + std::to_string(total) + " lines dropped\nafter\n");
}

}  // namespace

// Standard output that never holds up the loop. A reader that keeps up gets every line, at the
// points where it was flushed; a reader that stops (a stuck pipe, a journal that does not
// read, a terminal stopped with Ctrl-S or read at 9600 baud), a reader that goes away and a
// disk that fills cost whole lines, counted and reported once output flows again, and never a
// stalled server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class consoleOut {
  public:
    // Lines that wait for a slow reader; beyond that, new lines are dropped whole.
    static constexpr std::size_t capacity = 64 * 1024;
    // Unflushed output is handed over once this much has gathered, as a stdio buffer would.
    static constexpr std::size_t blockSize = 4096;

    // When pending output is handed to the descriptor, apart from explicit flushes.
    enum class handover {
        onFlush,  // at flushes, or when a block has gathered (a pipe, a file, a socket)
        perLine,  // at every line end as well (a terminal, or stdbuf -oL)
        atOnce,   // every piece as it comes (stdbuf -o0)
    };

    // Writes to fd without ever waiting on it. A pipe or a terminal is opened anew through
    // /proc, so that its non-blocking mode is this process's own and does not leak to the
    // shell or to anything else sharing fd; a socket is written with per-call flags instead.
    // Where neither works (a terminal of another user's, /proc absent, the master side of a
    // pseudo-terminal, which a fresh open would make a new terminal of) fd itself is written,
    // each write cut short by an interval timer: this installs a handler for SIGALRM, which
    // the process must leave to the console. fd stays open and is not closed here. The count
    // of dropped lines is said after `reportPrefix` (at most 32 bytes).
    consoleOut(int fd, handover mode, std::string_view reportPrefix = "console: ");
    // Standard output, handed over as its stdio settings ask: per line on a terminal or
    // under stdbuf -oL, per piece under stdbuf -o0, else at flushes.
    static handover standardOutputHandover();
    ~consoleOut();
    consoleOut(const consoleOut &) = delete;
    consoleOut &operator=(const consoleOut &) = delete;

    // One line (or one raw vehicle datagram), kept or dropped whole.
    void put(std::string_view piece);
    // text and a line end, as one piece.
    void putLine(std::string_view text);
    // Hands everything so far to the descriptor, as far as it takes it now.
    void flush();

    // The descriptor to watch for writability while handed-over output waits for it, else -1.
    // A full disk is not watched: it is tried again with the next line.
    int waitingFd() const { return stall_ == stall::untilWritable ? fd_ : -1; }
    // The descriptor has become writable: go on writing.
    void resume();

    // Lines dropped since the last report of them.
    std::uint64_t droppedLines() const { return dropped_; }

  private:
    enum class channel { gone, socket, nonBlocking, timed, plain };
    // Why the last write did not take everything: nothing stands in the way; the reader is
    // not taking more (wait until the descriptor is writable); the disk is full (no event
    // tells when it has room again, so the next line tries again).
    enum class stall { none, untilWritable, untilNextLine };

    void keep(std::string_view text, std::string_view end);
    bool append(std::string_view a, std::string_view b);
    bool makeRoom(std::size_t need);
    void handOver();
    long emit(const char *bytes, std::size_t n);
    long timedWrite(const char *bytes, std::size_t n);
    void dropDue();
    std::uint64_t linesIn(std::size_t from, std::size_t to) const;
    void reportDropped();
    bool endsMidLine() const;

    int fd_ = -1;
    bool ownFd_ = false;
    std::string_view reportPrefix_;
    channel how_ = channel::gone;
    handover mode_;
    stall stall_ = stall::none;
    std::uint64_t dropped_ = 0;  // lines dropped and not yet in a report kept in the buffer
    bool flowed_ = false;        // something left the buffer since the last line was dropped
    // The report line kept in the buffer, not yet written: the lines it counts, and where it
    // ends. Should its reader go away before it is written, those lines are counted again.
    std::uint64_t reported_ = 0;
    std::size_t reportStart_ = 0;
    std::size_t reportEnd_ = 0;    // 0: no report waits
    bool writtenMidLine_ = false;  // the last byte written was not a line end
    // Pending bytes are [head_, tail_); those before due_ are to be written as soon as the
    // descriptor takes them, the rest wait for a flush.
    std::size_t head_ = 0;
    std::size_t due_ = 0;
    std::size_t tail_ = 0;
    char buffer_[capacity];
    // 1 where a piece without a line end ends in buffer_, so that each counts as a line when
    // dropped; 0 elsewhere.
    char openEnds_[capacity];
};

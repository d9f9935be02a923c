#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The alarm has nothing to do but end a write that waits for its reader.
void cutWriteShort(int) {}

// How long one write to a descriptor that cannot be made non-blocking may wait for its reader.
constexpr suseconds_t writeLimitMicroseconds = 2000;

// Opening the master side of a pseudo-terminal again through /proc opens /dev/ptmx: a new
// terminal that nobody reads.
bool isPseudoTerminalMaster(int fd) {
    unsigned int number = 0;
    return ioctl(fd, TIOCGPTN, &number) == 0;
}

}  // namespace

consoleOut::consoleOut(int fd, handover mode, std::string_view reportPrefix)
    : reportPrefix_(reportPrefix.substr(0, 32)), mode_(mode) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return;  // closed: everything is dropped silently
    fd_ = fd;
    if (S_ISSOCK(st.st_mode)) {
        how_ = channel::socket;
        return;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // Setting O_NONBLOCK on fd itself would change it for the shell and every other
        // process that shares the open file; a fresh open of the same pipe or terminal has
        // flags of its own.
        int own = -1;
        if (!(S_ISCHR(st.st_mode) && isPseudoTerminalMaster(fd))) {
            char path[32];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }
        if (own >= 0) {
            fd_ = own;
            ownFd_ = true;
            how_ = channel::nonBlocking;
            return;
        }
        // Not ours to open (another user's terminal, no /proc, a FIFO without reader yet, a
        // pseudo-terminal's master): fd itself is written, and an alarm ends each write that
        // waits. No restart, so that the write returns with what it got through.
        struct sigaction alarm {};
        alarm.sa_handler = cutWriteShort;
        sigemptyset(&alarm.sa_mask);
        sigaction(SIGALRM, &alarm, nullptr);
        how_ = channel::timed;
        return;
    }
    // A regular file or a block device: a write finishes without waiting on anybody.
    how_ = channel::plain;
}

consoleOut::~consoleOut() {
    if (ownFd_) close(fd_);
}

consoleOut::handover consoleOut::standardOutputHandover() {
    // stdbuf sets stdout's buffering before main runs; a terminal makes it line-buffered.
    if (isatty(STDOUT_FILENO) || __flbf(stdout)) return handover::perLine;
    if (__fbufsize(stdout) == 1) return handover::atOnce;
    return handover::onFlush;
}

void consoleOut::put(std::string_view piece) {
    keep(piece, {});
}

void consoleOut::putLine(std::string_view text) {
    keep(text, "\n");
}

void consoleOut::keep(std::string_view text, std::string_view end) {
    // Once a line was dropped, nothing is kept before the report of it, and that waits until
    // the reader has taken something again, or goes first when nothing else waits.
    if (dropped_ > 0 && reportEnd_ == 0 && (flowed_ || stall_ == stall::none)) reportDropped();
    if (dropped_ > 0 || !append(text, end)) {
        ++dropped_;
        flowed_ = false;
        return;
    }
    switch (mode_) {
        case handover::atOnce:
            due_ = tail_;
            break;
        case handover::perLine:
            // Up to the piece's last line end, as a line-buffered stream writes.
            for (std::size_t i = tail_; i > tail_ - text.size() - end.size(); --i) {
                if (buffer_[i - 1] == '\n') {
                    due_ = i;
                    break;
                }
            }
            break;
        case handover::onFlush:
            if (tail_ - due_ >= blockSize) due_ = tail_;
            break;
    }
    if (stall_ != stall::untilWritable && due_ > head_) handOver();
}

void consoleOut::flush() {
    due_ = tail_;
    if (stall_ != stall::untilWritable) handOver();
}

void consoleOut::resume() {
    stall_ = stall::none;
    handOver();
}

bool consoleOut::append(std::string_view a, std::string_view b) {
    if (!makeRoom(a.size() + b.size())) return false;
    const std::size_t start = tail_;
    for (std::string_view part : {a, b}) {
        if (part.empty()) continue;  // an empty view may carry no address at all
        std::memcpy(buffer_ + tail_, part.data(), part.size());
        tail_ += part.size();
    }
    if (tail_ > start) {
        std::memset(openEnds_ + start, 0, tail_ - start);
        openEnds_[tail_ - 1] = buffer_[tail_ - 1] != '\n';
    }
    return true;
}

bool consoleOut::makeRoom(std::size_t need) {
    if (capacity - tail_ >= need) return true;
    if (head_ > 0) {
        std::memmove(buffer_, buffer_ + head_, tail_ - head_);
        std::memmove(openEnds_, openEnds_ + head_, tail_ - head_);
        tail_ -= head_;
        due_ -= head_;
        if (reportEnd_ != 0) {
            reportStart_ -= std::min(reportStart_, head_);
            reportEnd_ -= head_;
        }
        head_ = 0;
    }
    return capacity - tail_ >= need;
}

long consoleOut::timedWrite(const char *bytes, std::size_t n) {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
        errno = (p.revents & (POLLERR | POLLHUP)) != 0 ? EPIPE : EAGAIN;
        return -1;
    }
    // A writable terminal may have room for a single byte, and its reader decides how long
    // the rest waits. How much room there is cannot be asked: a pseudo-terminal reports
    // nothing queued however full it is, buffers differ from driver to driver, and output
    // processing can turn one byte into two. So the write is cut short instead, keeping what
    // got through. The timer repeats: an alarm that comes before the write starts waiting is
    // followed by one that ends the wait.
    const itimerval limit{{0, writeLimitMicroseconds}, {0, writeLimitMicroseconds}};
    setitimer(ITIMER_REAL, &limit, nullptr);
    long written = write(fd_, bytes, n);
    int error = errno;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    errno = error;
    return written;
}

long consoleOut::emit(const char *bytes, std::size_t n) {
    switch (how_) {
        case channel::gone:
            return static_cast<long>(n);
        case channel::socket:
            return send(fd_, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        case channel::timed:
            return timedWrite(bytes, n);
        case channel::nonBlocking:
        case channel::plain:
            return write(fd_, bytes, n);
    }
    return -1;
}

void consoleOut::handOver() {
    while (head_ < due_) {
        long n = emit(buffer_ + head_, due_ - head_);
        if (n > 0) {
            head_ += static_cast<std::size_t>(n);
            flowed_ = true;
            stall_ = stall::none;
            writtenMidLine_ = buffer_[head_ - 1] != '\n';
            if (reportEnd_ != 0 && head_ >= reportEnd_) reported_ = reportEnd_ = 0;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            stall_ = stall::untilWritable;
            return;
        }
        if (n == 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
            // The file is still there to be read: keep the rest, the rest of a line cut at
            // the full disk included, so that it is finished before anything else follows.
            stall_ = stall::untilNextLine;
            return;
        }
        // The reader is gone (a closed pipe, a FIFO without reader, a terminal hung up, or
        // output the terminal refuses): nobody is left to keep these lines for.
        dropDue();
    }
    if (head_ == tail_) head_ = due_ = tail_ = 0;
    if (dropped_ > 0 && flowed_ && reportEnd_ == 0) reportDropped();
}

std::uint64_t consoleOut::linesIn(std::size_t from, std::size_t to) const {
    if (from >= to) return 0;
    // A piece without a line end (a vehicle echo sent without one) is a line too, wherever it
    // stands among those dropped: the next piece runs on after it, but was a line of its own.
    auto ends = static_cast<std::uint64_t>(std::count(buffer_ + from, buffer_ + to, '\n'));
    return ends + static_cast<std::uint64_t>(std::count(openEnds_ + from, openEnds_ + to, 1));
}

void consoleOut::dropDue() {
    std::uint64_t lines = 0;
    if (reportEnd_ != 0 && reportEnd_ <= due_) {
        // The report went with them: what it counted is counted again, and it is no line.
        lines =
            linesIn(head_, std::max(head_, reportStart_)) + linesIn(reportEnd_, due_) + reported_;
        reported_ = reportEnd_ = 0;
    } else {
        lines = linesIn(head_, due_);
    }
    dropped_ += lines;
    head_ = due_;
    flowed_ = false;
    // Whoever reads next (a FIFO's next reader) starts at a line of its own.
    writtenMidLine_ = false;
}

bool consoleOut::endsMidLine() const {
    return tail_ > head_ ? buffer_[tail_ - 1] != '\n' : writtenMidLine_;
}

void consoleOut::reportDropped() {
    char line[96];
    char *p = line;
    if (endsMidLine()) *p++ = '\n';
    std::memcpy(p, reportPrefix_.data(), reportPrefix_.size());
    p = std::to_chars(p + reportPrefix_.size(), line + sizeof line, dropped_).ptr;
    std::string_view tail = dropped_ == 1 ? " line dropped\n" : " lines dropped\n";
    std::memcpy(p, tail.data(), tail.size());
    p += tail.size();
    const auto size = static_cast<std::size_t>(p - line);
    if (!append(std::string_view(line, size), {})) return;
    reportStart_ = tail_ - size;
    reportEnd_ = tail_;
    reported_ = dropped_;
    dropped_ = 0;
    due_ = tail_;
    if (stall_ != stall::untilWritable) handOver();
}

#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

consoleOut::consoleOut(int fd, handover mode) : mode_(mode) {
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
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            fd_ = own;
            ownFd_ = true;
            how_ = channel::nonBlocking;
        } else {
            how_ = channel::pollFirst;
        }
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
    // the reader has taken something again.
    if (dropped_ > 0 && (flowed_ || !blocked_)) reportDropped();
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
    if (!blocked_ && due_ > head_) handOver();
}

void consoleOut::flush() {
    due_ = tail_;
    if (!blocked_) handOver();
}

void consoleOut::resume() {
    blocked_ = false;
    handOver();
}

bool consoleOut::append(std::string_view a, std::string_view b) {
    if (!makeRoom(a.size() + b.size())) return false;
    for (std::string_view part : {a, b}) {
        if (part.empty()) continue;  // an empty view may carry no address at all
        std::memcpy(buffer_ + tail_, part.data(), part.size());
        tail_ += part.size();
        midLine_ = part.back() != '\n';
    }
    return true;
}

bool consoleOut::makeRoom(std::size_t need) {
    if (capacity - tail_ >= need) return true;
    if (head_ > 0) {
        std::memmove(buffer_, buffer_ + head_, tail_ - head_);
        tail_ -= head_;
        due_ -= head_;
        head_ = 0;
    }
    return capacity - tail_ >= need;
}

long consoleOut::emit(const char *bytes, std::size_t n) {
    switch (how_) {
        case channel::gone:
            return static_cast<long>(n);
        case channel::socket:
            return send(fd_, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        case channel::pollFirst: {
            // Without a descriptor of our own, write only what the pipe or terminal says it
            // takes now: a writable pipe has room for PIPE_BUF bytes.
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
                errno = (p.revents & (POLLERR | POLLHUP)) != 0 ? EPIPE : EAGAIN;
                return -1;
            }
            return write(fd_, bytes, n < PIPE_BUF ? n : PIPE_BUF);
        }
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
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            blocked_ = true;
            return;
        }
        // Closed, broken or full for good: nobody is left to keep these bytes for.
        head_ = due_;
        flowed_ = true;
    }
    if (head_ == tail_) head_ = due_ = tail_ = 0;
    if (dropped_ > 0) reportDropped();
}

void consoleOut::reportDropped() {
    char line[64];
    char *p = line;
    if (midLine_) *p++ = '\n';
    std::memcpy(p, "console: ", 9);
    p = std::to_chars(p + 9, line + sizeof line, dropped_).ptr;
    std::string_view tail = dropped_ == 1 ? " line dropped\n" : " lines dropped\n";
    std::memcpy(p, tail.data(), tail.size());
    p += tail.size();
    if (!append(std::string_view(line, static_cast<std::size_t>(p - line)), {})) return;
    dropped_ = 0;
    due_ = tail_;
    if (!blocked_) handOver();
}

#include "bridge/bridgeSources.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/udpAddress.h"

namespace bridge {

namespace {

std::string errorText(int err) {
    return std::strerror(err);
}

// A line as the log shows it: control and other unprintable bytes as \xHH, cut at 160 bytes.
void printEscaped(std::FILE *out, std::string_view text) {
    std::size_t shown = std::min(text.size(), std::size_t{160});
    for (std::size_t i = 0; i < shown; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c <= 0x7e) {
            std::fputc(c, out);
        } else {
            std::fprintf(out, "\\x%02X", c);
        }
    }
    if (shown < text.size()) std::fprintf(out, "... (%zu bytes)", text.size());
}

speed_t speedFor(int baud) {
    switch (baud) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B230400;
    }
}

// Raw bytes in, nothing changed by the line discipline: no echo, no CR to LF, no flow control.
bool configureSerial(int fd, const serialSettings &s, std::string &why) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        why = "not a serial line (" + errorText(errno) + ")";
        return false;
    }
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    if (s.parity != 'N') {
        t.c_cflag |= PARENB | (s.parity == 'O' ? PARODD : 0);
        // A byte with a parity error is read as NUL, which makes its line "not NMEA".
        t.c_iflag |= INPCK;
    }
    if (s.stopBits == 2) t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speedFor(s.baud));
    cfsetospeed(&t, speedFor(s.baud));
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        why = "cannot set " + std::to_string(s.baud) + " baud (" + errorText(errno) + ")";
        return false;
    }
    return true;
}

// A converter that loses power leaves a connection open on this side; probing finds that out
// within half a minute.
void keepProbing(int fd) {
    int on = 1, idle = 10, interval = 5, probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string sourceName(const sourceWanted &s) {
    switch (s.kind) {
        case sourceKind::serial:
            return "serial " + s.where;
        case sourceKind::tcp:
            return "tcp " + s.where;
        case sourceKind::udp:
            return "udp " + s.where;
        case sourceKind::standardInput:
            return "stdin";
    }
    return s.where;
}

}  // namespace

datagramSender::datagramSender(const sockaddr_in &to, std::string name)
    : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
      to_(to),
      name_(std::move(name)) {}

datagramSender::~datagramSender() {
    if (fd_ >= 0) close(fd_);
}

void datagramSender::send(std::string_view sentence) {
    ssize_t n = sendto(fd_, sentence.data(), sentence.size(), 0,
                       reinterpret_cast<const sockaddr *>(&to_), sizeof to_);
    if (n < 0) {
        ++failed_;
        if (!failing_) {
            std::fprintf(
                stderr,
                "navbridge: cannot send to %s (%s); sentences are dropped until it works again\n",
                name_.c_str(), std::strerror(errno));
        }
        failing_ = true;
        return;
    }
    ++sent_;
    if (failing_) std::fprintf(stderr, "navbridge: sending to %s again\n", name_.c_str());
    failing_ = false;
}

void datagramSender::printStatus(std::FILE *out) const {
    std::fprintf(out, "navbridge: to %s: sent %lld, failed %lld\n", name_.c_str(), sent_, failed_);
}

source::source(const sourceWanted &wanted, const sourceSettings &settings)
    : wanted_(wanted), settings_(settings), name_(sourceName(wanted)) {}

source::~source() {
    closeFd();
}

void source::closeFd() {
    if (fd_ >= 0 && wanted_.kind != sourceKind::standardInput) close(fd_);
    fd_ = -1;
    connecting_ = false;
}

bool source::start(steadyClock::time_point now, std::string &why, bool &usage) {
    now_ = now;
    usage = false;
    if (wanted_.kind == sourceKind::tcp || wanted_.kind == sourceKind::udp) {
        if (!cli::resolveIPv4(wanted_.host, wanted_.port, address_, why)) {
            usage = true;
            return false;
        }
    }
    if (wanted_.kind == sourceKind::udp) {
        if (!bindUdp(why)) return false;
        up();
        return true;
    }
    if (wanted_.kind == sourceKind::standardInput) {
        fd_ = STDIN_FILENO;
        return true;
    }
    std::string failed;
    if (attempt(failed)) {
        if (!connecting_) up();
    } else {
        lost(failed);
    }
    return true;
}

bool source::attempt(std::string &why) {
    return wanted_.kind == sourceKind::serial ? openSerial(why) : connectTcp(why);
}

bool source::openSerial(std::string &why) {
    fd_ = open(wanted_.where.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        why = errorText(errno);
        return false;
    }
    if (!configureSerial(fd_, wanted_.serial, why)) {
        closeFd();
        return false;
    }
    return true;
}

bool source::connectTcp(std::string &why) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        why = errorText(errno);
        return false;
    }
    keepProbing(fd_);
    if (connect(fd_, reinterpret_cast<const sockaddr *>(&address_), sizeof address_) == 0) {
        return true;
    }
    if (errno == EINPROGRESS) {
        connecting_ = true;
        return true;
    }
    why = errorText(errno);
    closeFd();
    return false;
}

bool source::bindUdp(std::string &why) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<const sockaddr *>(&address_), sizeof address_) != 0) {
        why = "cannot listen on UDP " + wanted_.where + ": " + errorText(errno);
        closeFd();
        return false;
    }
    return true;
}

void source::up() {
    const char *what = wanted_.kind == sourceKind::tcp ? "connected" : "open";
    if (wanted_.kind == sourceKind::serial) {
        const serialSettings &s = wanted_.serial;
        std::fprintf(stderr, "navbridge: %s: %s at %d baud, 8%c%d\n", name_.c_str(),
                     shown_ == shown::down ? "back" : what, s.baud, s.parity, s.stopBits);
    } else if (shown_ != shown::up) {
        std::fprintf(stderr, "navbridge: %s: %s\n", name_.c_str(),
                     shown_ == shown::down ? "back" : what);
    }
    shown_ = shown::up;
    retryAt_ = steadyClock::time_point::max();
}

void source::lost(const std::string &why) {
    closeFd();
    framer_.reset();
    if (shown_ != shown::down) {
        std::fprintf(stderr, "navbridge: %s: %s; trying again every %g s\n", name_.c_str(),
                     why.c_str(), settings_.retrySeconds);
    }
    shown_ = shown::down;
    retryAt_ = now_ + settings_.retry;
}

void source::retryIfDue(steadyClock::time_point now) {
    now_ = now;
    if (fd_ >= 0 || now < retryAt_) return;
    std::string why;
    if (!attempt(why)) {
        lost(why);
    } else if (!connecting_) {
        up();
    }
}

steadyClock::time_point source::nextRetry() const {
    return fd_ >= 0 ? steadyClock::time_point::max() : retryAt_;
}

void source::finishConnecting() {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    connecting_ = false;
    if (err != 0) {
        lost("cannot connect (" + errorText(err) + ")");
    } else {
        up();
    }
}

void source::handle(short revents, std::span<char> buffer, steadyClock::time_point now) {
    now_ = now;
    if (revents == 0 || fd_ < 0) return;
    if (connecting_) {
        finishConnecting();
    } else if (wanted_.kind == sourceKind::udp) {
        readDatagrams(buffer);
    } else {
        readStream(buffer);
    }
}

void source::readStream(std::span<char> buffer) {
    ssize_t n = read(fd_, buffer.data(), buffer.size());
    if (n > 0) {
        framer_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), *this);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (wanted_.kind == sourceKind::standardInput) {
        // The end of standard input ends its last line too.
        framer_.finish(*this);
        fd_ = -1;
        ended_ = true;
        return;
    }
    if (n == 0) {
        lost(wanted_.kind == sourceKind::tcp ? "closed by the peer" : "hung up");
    } else {
        lost(errorText(errno));
    }
}

// Each datagram ends its last line, and no line goes on into the next datagram.
void source::readDatagrams(std::span<char> buffer) {
    for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return;
        framer_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), *this);
        framer_.finish(*this);
    }
}

void source::line(std::string_view text) {
    sentenceCheck::result r = settings_.check->inspect(text, mapped_);
    stats_.count(r, now_);
    if (r.what == verdict::passed) settings_.out->send(r.out);
    if (!settings_.verbose) return;
    if (r.what == verdict::passed) {
        std::fprintf(stderr, "navbridge: %s: passed ", name_.c_str());
    } else {
        std::fprintf(stderr, "navbridge: %s: dropped (%s) ", name_.c_str(), verdictName(r.what));
    }
    printEscaped(stderr, text);
    if (r.what == verdict::passed && r.out.data() != text.data()) {
        std::fputs(" as ", stderr);
        printEscaped(stderr, r.out);
    }
    std::fputc('\n', stderr);
}

void source::tooLong() {
    stats_.countTooLong();
    if (settings_.verbose) {
        std::fprintf(stderr, "navbridge: %s: dropped (too long) a line over %zu bytes\n",
                     name_.c_str(), longestSentence);
    }
}

void source::printStatus(std::FILE *out, steadyClock::time_point now) const {
    const char *state = ended_ ? "ended" : fd_ < 0 || connecting_ ? "down" : "up";
    std::fprintf(out, "navbridge: %s (%s): ", name_.c_str(), state);
    stats_.print(out, now);
}

}  // namespace bridge

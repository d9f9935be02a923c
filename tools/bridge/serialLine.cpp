// Serial lines: opened without becoming the controlling terminal, read raw.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/transports.h"
#include "common/serialSpeed.h"

namespace bridge {

namespace {

// Raw bytes in, nothing changed by the line discipline: no echo, no CR to LF, no flow control.
bool configure(int fd, const serialSettings &s, std::string &why) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        why = std::string("not a serial line (") + std::strerror(errno) + ")";
        return false;
    }
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // Whatever the line's last user set (cfmakeraw leaves the parity check alone).
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    if (s.parity != 'N') {
        t.c_cflag |= PARENB | (s.parity == 'O' ? PARODD : 0);
        // A byte with a parity error is read as NUL, which makes its line "not NMEA".
        t.c_iflag |= INPCK;
    }
    if (s.stopBits == 2) t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // The options let only known rates through; anything else would run at the fastest.
    const speed_t speed = serial::speedOf(s.baud).value_or(B230400);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        why = "cannot set " + std::to_string(s.baud) + " baud (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

}  // namespace

int openSerialLine(const std::string &path, const serialSettings &settings, std::string &why) {
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (!configure(fd, settings, why)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace bridge

/*
 * Maps a baud rate to its termios speed constant; any rate other than the nine listed, such as 300
 * or 460800, yields nothing.
 */
#include "common/serialSpeed.h"

namespace serial {

std::optional<speed_t> speedOf(long long baud) {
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
        case 230400:
            return B230400;
        default:
            return std::nullopt;
    }
}

}  // namespace serial

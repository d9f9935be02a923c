// The termios speed of a serial line's baud rate, one table for every tool that opens a line.
#pragma once

#include <termios.h>

#include <optional>

namespace serial {

// B4800 and friends for 1200 to 230400 baud; nothing for a rate a serial line does not run at.
std::optional<speed_t> speedOf(long long baud);

}  // namespace serial

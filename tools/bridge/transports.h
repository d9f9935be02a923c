// Opening the three kinds of source navbridge reads besides standard input, one file each:
// serialLine.cpp, tcpStream.cpp, udpListener.cpp. Each gives a non-blocking, close-on-exec
// descriptor, or -1 and the reason.
#pragma once

#include <netinet/in.h>

#include <string>

#include "bridge/bridgeOptions.h"

namespace bridge {

// A serial line, raw, at the wanted speed, parity and stop bits.
int openSerialLine(const std::string &path, const serialSettings &settings, std::string &why);

// A TCP connection; `connecting` is set while it is still being made (wait for it to be
// writable, then ask connectResult).
int connectTcp(const sockaddr_in &peer, bool &connecting, std::string &why);
// Empty once a connection being made is made, else why it failed.
std::string connectResult(int fd);

// A UDP port, listened on by this bridge alone: a port another program (or another bridge)
// holds is refused, not shared.
int listenUdp(const sockaddr_in &local, const std::string &where, std::string &why);

}  // namespace bridge

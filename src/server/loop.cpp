#include "loop.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

std::int64_t hostClock() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

int createUDPListenSocket(int port, int rcvtimeout) {
    // Neither the socket nor the option is checked: a socket that could not be made fails
    // its bind below, and one without a time-out still works, since every receive is
    // non-blocking.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval timeout{rcvtimeout, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in clientaddr{};
    clientaddr.sin_family = AF_INET;
    clientaddr.sin_port = htons(static_cast<std::uint16_t>(port));
    clientaddr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&clientaddr), sizeof clientaddr) < 0) {
        perror("bind failed");
        std::exit(1);
    }
    return fd;
}

void watchSockets(serverState &st) {
    std::memset(&st.ship, 0, sizeof st.ship);
    std::memset(&st.rov, 0, sizeof st.rov);
    FD_ZERO(&st.active_fd_set);
    FD_SET(st.serverfd, &st.active_fd_set);
    FD_SET(st.shipfd, &st.active_fd_set);
    FD_SET(st.rovfd, &st.active_fd_set);
    st.maxfd = std::max({st.serverfd, st.shipfd, st.rovfd});
}

// The ship's date and time beside the host clock, so that an operator sees how far apart they
// are; formatted here rather than by printf, whose parsing of the format would cost more than
// decoding the sentence does.
void printZdaLine(consoleOut *console, std::int64_t zdaTime, std::int64_t now) {
    constexpr std::size_t numberWidth = 20;  // -9223372036854775808
    char line[4 + numberWidth + 8 + numberWidth + 1];
    std::memcpy(line, "zda:", 4);
    char *p = std::to_chars(line + 4, line + 4 + numberWidth, zdaTime).ptr;
    std::memcpy(p, " system:", 8);
    p = std::to_chars(p + 8, p + 8 + numberWidth, now).ptr;
    *p++ = '\n';
    console->put(std::string_view(line, static_cast<std::size_t>(p - line)));
}

namespace {

// Every receive is non-blocking: a readiness report without a datagram behind it costs one
// failed receive, never a stall.
int receiveInto(int fd, char (&buffer)[datagramSize + 1], sockaddr_in *from, socklen_t *len) {
    std::memset(buffer, 0, sizeof buffer);
    return static_cast<int>(
        recvfrom(fd, buffer, datagramSize, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from), len));
}

// "Received message from client <n>\n", formatted here rather than by printf, whose parsing of
// the format would cost more than the rest of the line's handling.
void printQueryLine(consoleOut *console, int n) {
    constexpr std::string_view text = "Received message from client ";
    char line[text.size() + 11 + 1];
    std::memcpy(line, text.data(), text.size());
    char *p = std::to_chars(line + text.size(), line + sizeof line, n).ptr;
    *p++ = '\n';
    console->put(std::string_view(line, static_cast<std::size_t>(p - line)));
}

void serveQuery(serverState &st, const hostIO &io) {
    socklen_t len = sizeof st.cliaddr;
    int n = receiveInto(st.serverfd, st.tavrin_buffer, &st.cliaddr, &len);
    printQueryLine(io.console, n);
    io.console->flush();
    replyToQuery(st.tavrin_buffer, n, queryPeer{st.serverfd, &st.cliaddr, len}, st.ship, st.rov,
                 io.clock, io.console, st.dataString);
}

void takeShipSentence(serverState &st, const hostIO &io) {
    receiveInto(st.shipfd, st.ship_buffer, nullptr, nullptr);
    if (parseShipNMEA(st.ship_buffer, &st.ship) == shipSentence::zda)
        printZdaLine(io.console, st.ship.zdaTime, io.clock());
}

void takeVehicleSentence(serverState &st, const hostIO &io) {
    int n = receiveInto(st.rovfd, st.rov_buffer, nullptr, nullptr);
    // The echo is best effort: a console that is slow or gone must not stop the navigation.
    if (n > 0) io.console->put(std::string_view(st.rov_buffer, static_cast<std::size_t>(n)));
    io.console->flush();
    parseROVData(st.rov_buffer, &st.rov, io.clock);
}

}  // namespace

int servePass(serverState &st, const hostIO &io) {
    fd_set read_fd_set = st.active_fd_set;  // select overwrites the set it is given
    // While output waits for the console, the wait also ends when the console takes more; it
    // is never waited on otherwise, and never written to while it would block.
    int outfd = io.console->waitingFd();
    if (outfd >= FD_SETSIZE) {
        io.console->resume();  // beyond what select can watch: retried once a pass instead
        outfd = -1;
    }
    fd_set write_fd_set;
    FD_ZERO(&write_fd_set);
    if (outfd >= 0) FD_SET(outfd, &write_fd_set);
    int ready = select(std::max(st.maxfd, outfd) + 1, &read_fd_set,
                       outfd >= 0 ? &write_fd_set : nullptr, nullptr, nullptr);
    if (ready < 0) return ready;
    if (outfd >= 0 && FD_ISSET(outfd, &write_fd_set)) io.console->resume();
    if (FD_ISSET(st.serverfd, &read_fd_set)) serveQuery(st, io);
    if (FD_ISSET(st.shipfd, &read_fd_set)) takeShipSentence(st, io);
    if (FD_ISSET(st.rovfd, &read_fd_set)) takeVehicleSentence(st, io);
    return ready;
}

// TCP streams from serial-to-Ethernet converters: connected without blocking, and probed so
// that a converter that loses power without closing is noticed.
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/transports.h"

namespace bridge {

namespace {

// A converter that loses power leaves a connection open on this side; probing finds that out
// within half a minute.
void keepProbing(int fd) {
    int on = 1, idle = 10, interval = 5, probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

int connectTcp(const sockaddr_in &peer, bool &connecting, std::string &why) {
    connecting = false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    keepProbing(fd);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0) return fd;
    if (errno == EINPROGRESS) {
        connecting = true;
        return fd;
    }
    why = std::string("cannot connect (") + std::strerror(errno) + ")";
    close(fd);
    return -1;
}

std::string connectResult(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0 ? std::string() : std::string("cannot connect (") + std::strerror(err) + ")";
}

}  // namespace bridge

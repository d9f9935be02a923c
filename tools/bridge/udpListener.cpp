// UDP ports that converters send to. No SO_REUSEADDR: with it, a second bridge on the same
// port would be let in beside the first and take its datagrams, each side seeing only part.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/transports.h"

namespace bridge {

int listenUdp(const sockaddr_in &local, const std::string &where, std::string &why) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        why = "cannot listen on UDP " + where + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

}  // namespace bridge

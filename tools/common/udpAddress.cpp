/*
 * Turns a host string and port into an IPv4 socket address, trying a dotted literal first and a
 * name lookup only when that fails. A lookup failure is mapped to an exit status by whether a
 * retry could help.
 */
#include "common/udpAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

#include "common/frontDoor.h"

namespace cli {

resolved resolveHost(const std::string &host, int port, sockaddr_in &out, std::string &why) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton takes only the full four-part dotted decimal form, so "10.1" goes on to
    // getaddrinfo.
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return resolved::ok;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        why = "cannot resolve host '" + host + "': " + gai_strerror(rc);
        return rc == EAI_AGAIN ? resolved::temporary : resolved::unknown;
    }
    // The first result's address is kept; the port set above stays, since the lookup asked for no
    // service.
    out.sin_addr = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return resolved::ok;
}

int unresolved(const program &p, resolved r, const std::string &why) {
    if (r != resolved::temporary) return usageError(p, why);
    std::fprintf(stderr, "%s: %s\n", p.name, why.c_str());
    return exitFailure;
}

}  // namespace cli

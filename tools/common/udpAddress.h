// Where the companion programs send their datagrams: an IPv4 host and port.
#pragma once

#include <netinet/in.h>

#include <string>

namespace cli {

enum class resolved {
    ok,
    unknown,    // no such host: a wrong name, which waiting will not mend
    temporary,  // the name service did not answer (EAI_AGAIN): it may later
};

// Resolves a dotted IPv4 address or a host name; with a reason when it cannot.
resolved resolveHost(const std::string &host, int port, sockaddr_in &out, std::string &why);

// resolveHost for programs that take any failure as fatal: false with a reason.
inline bool resolveIPv4(const std::string &host, int port, sockaddr_in &out, std::string &why) {
    return resolveHost(host, port, out, why) == resolved::ok;
}

}  // namespace cli

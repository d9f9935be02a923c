// Where the companion programs send their datagrams: an IPv4 host and port.
#pragma once

#include <netinet/in.h>

#include <string>

namespace cli {

struct program;

enum class resolved {
    ok,
    unknown,    // no such host: a wrong name, which waiting will not mend
    temporary,  // the name service did not answer (EAI_AGAIN): it may later
};

// Resolves a dotted IPv4 address or a host name; with a reason when it cannot.
resolved resolveHost(const std::string &host, int port, sockaddr_in &out, std::string &why);

// Says why a host did not resolve and returns the status for it: a name that does not exist is
// the command line's fault (exitUsage); one the name service cannot look up for now, as at boot
// before the network is up, is no mistake in the command, so it is a plain failure (exitFailure)
// that a service manager restarts.
int unresolved(const program &p, resolved r, const std::string &why);

}  // namespace cli

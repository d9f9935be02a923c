// A second network namespace joined to the test's own by a veth pair, for traffic that has to
// cross a real link: address resolution, a second interface, forged source addresses. The
// namespace lives as long as this object; nothing is named, so nothing outlives the test.
#pragma once

#include <string>
#include <vector>

namespace hardening {

// Runs a program (looked up in PATH) in the calling thread's network namespace and waits at
// most five seconds for it. Returns its exit status, or -1.
int runCommand(const std::vector<std::string> &argv);

class peerNetwork {
  public:
    // `here` gets hereAddress (address/prefix) in this namespace, `there` gets thereAddress in
    // the new one; both ends are up. ok() says whether all of it worked.
    peerNetwork(const std::string &here, const std::string &hereAddress, const std::string &there,
                const std::string &thereAddress);
    ~peerNetwork();
    peerNetwork(const peerNetwork &) = delete;
    peerNetwork &operator=(const peerNetwork &) = delete;

    bool ok() const { return ok_; }
    // Why not, when !ok().
    const std::string &fault() const { return fault_; }
    // A socket of the peer namespace (socket(2)'s arguments); usable from any thread.
    int socketThere(int domain, int type, int protocol) const;
    // runCommand in the peer namespace.
    int runThere(const std::vector<std::string> &argv) const;

  private:
    // Moves the calling thread into the peer namespace and back again around one call.
    template <typename F>
    auto there(F &&f) const;
    std::string here_;
    int homeNs_ = -1;
    int peerNs_ = -1;
    bool ok_ = false;
    std::string fault_;
};

}  // namespace hardening

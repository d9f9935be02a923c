// Where navcast's text goes: TCP servers for any number of chart programs, UDP destinations,
// a serial line. None of them ever waits: every socket is non-blocking, and what a TCP client
// has not taken waits in a queue of its own, bounded; a client whose queue would overflow is
// dropped, so a client that stops reading never delays the polls or the other clients. The
// program's loop waits on the sockets they name and hands them what came.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cast/castOptions.h"
#include "cast/caster.h"

namespace navcast {

struct outputLimits {
    std::size_t clientQueue = 65536;
    std::size_t maxClients = 256;
    bool broadcast = false;
    long long baud = 4800;
};

class castOutputs {
  public:
    using notice = std::function<void(const std::string &)>;
    // What a new TCP client gets first, for the streams its server carries.
    using greeting = std::function<void(unsigned streams, std::string &out)>;

    castOutputs(outputLimits limits, notice say);
    ~castOutputs();
    castOutputs(const castOutputs &) = delete;
    castOutputs &operator=(const castOutputs &) = delete;

    // Opens every output; false with a reason, and usage when the command line is at fault
    // (an address that is not this host's, a host that does not exist).
    bool open(const std::vector<outputChoice> &choices, std::string &why, bool &usage);

    // Whether some output carries the overlay stream.
    bool carries(unsigned stream) const;

    void watch(std::vector<pollfd> &watched) const;
    // After the wait, with the entries watch() appended, in order.
    void serve(std::span<const pollfd> ready, const greeting &greet);
    void publish(const publication &p);

    std::size_t clients() const;
    std::size_t dropped() const { return dropped_; }

  private:
    struct client {
        int fd;
        std::string queue;
        std::size_t sent = 0;  // of the queue's bytes
        std::string peer;
    };
    struct listener {
        int fd;
        unsigned streams;
        std::vector<client> clients;
    };
    struct datagramOut {
        int fd;
        sockaddr_in to;
        unsigned streams;
        std::string name;
        int lastError = 0;
    };
    struct serialOut {
        int fd;
        unsigned streams;
        std::string device;
        std::string queue;
        std::size_t sent = 0;
        std::size_t skipped = 0;
    };

    bool openListener(const outputChoice &choice, std::string &why, bool &usage);
    bool openDatagram(const outputChoice &choice, std::string &why, bool &usage);
    bool openSerial(const outputChoice &choice, std::string &why);
    void acceptAll(listener &l, const greeting &greet);
    // Sends or queues text for a client; false when the client must go.
    bool deliver(client &c, std::string_view text);
    bool flush(client &c);
    void drop(client &c, const std::string &why);
    void flushSerial(serialOut &s);

    outputLimits limits_;
    notice say_;
    std::vector<listener> listeners_;
    std::vector<datagramOut> datagrams_;
    std::vector<serialOut> serials_;
    std::size_t dropped_ = 0;
    std::string batch_;
};

// The text of the streams in `streams`, in a fixed order: ship, AIS, targets, overlay.
void gather(const publication &p, unsigned streams, std::string &out);

}  // namespace navcast

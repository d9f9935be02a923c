/*
 * Carries each poll's text to TCP clients, UDP destinations and serial lines without blocking.
 * open() creates the sockets and devices from the command line's choices. The program's loop then
 * calls watch() to append poll entries, waits, and hands the same entries back to serve(), which
 * discards what clients send, flushes their queues, drops the broken ones and accepts new
 * connections. publish() builds each output's batch with gather() and sends it. TCP clients go
 * through deliver(), which sends directly when nothing is pending and otherwise queues up to the
 * bound. UDP gets one datagram per line, and serial lines queue and write what the device takes.
 */
#include "cast/castOutputs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/serialSpeed.h"
#include "common/udpAddress.h"

namespace navcast {

namespace {

enum class delivery { kept, gone, behind };

// Formats a peer as address:port for the drop notices, with the port turned from network to host
// byte order.
std::string describePeer(const sockaddr_in &a) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

// Clears out first, so an empty result means the chosen streams had nothing this poll, and
// publish() then sends nothing for that output.
void gather(const publication &p, unsigned streams, std::string &out) {
    out.clear();
    if (streams & shipStream) out += p.ship;
    if (streams & aisStream) out += p.ais;
    if (streams & targetStream) out += p.targets;
    if (streams & overlayStream) out += p.overlay;
}

castOutputs::castOutputs(outputLimits limits, notice say) : limits_(limits), say_(std::move(say)) {}

// Closes each client of a listener before the listener itself, then the UDP and serial
// descriptors; copying is deleted, so one object owns them all.
castOutputs::~castOutputs() {
    for (auto &l : listeners_) {
        for (auto &c : l.clients) close(c.fd);
        close(l.fd);
    }
    for (auto &d : datagrams_) close(d.fd);
    for (auto &s : serials_) close(s.fd);
}

// Opens the choices in order and stops at the first failure; outputs already opened stay in the
// lists and are closed by the destructor. usage is reset first, so it is true only when the
// failing opener blames the command line.
bool castOutputs::open(const std::vector<outputChoice> &choices, std::string &why, bool &usage) {
    usage = false;
    for (const auto &choice : choices) {
        bool ok = false;
        switch (choice.type) {
            case outputChoice::kind::listen:
                ok = openListener(choice, why, usage);
                break;
            case outputChoice::kind::udp:
                ok = openDatagram(choice, why, usage);
                break;
            case outputChoice::kind::serial:
                ok = openSerial(choice, why);
                break;
        }
        if (!ok) return false;
    }
    return true;
}

// True when any listener, UDP destination or serial line has a bit of stream set; a mask of
// several bits matches if any one of them is carried.
bool castOutputs::carries(unsigned stream) const {
    for (const auto &l : listeners_) {
        if (l.streams & stream) return true;
    }
    for (const auto &d : datagrams_) {
        if (d.streams & stream) return true;
    }
    for (const auto &s : serials_) {
        if (s.streams & stream) return true;
    }
    return false;
}

bool castOutputs::openListener(const outputChoice &choice, std::string &why, bool &usage) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(choice.port));
    std::string where = choice.host + ":" + std::to_string(choice.port);
    // The listen address must be a literal IPv4 address; a host name is refused as a usage error
    // rather than resolved.
    if (inet_pton(AF_INET, choice.host.c_str(), &address.sin_addr) != 1) {
        why = "--listen needs an IPv4 address of this host, not '" + choice.host + "'";
        usage = true;
        return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets a restarted program bind the port again while old connections still linger
    // in TIME_WAIT.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The socket is non-blocking, so acceptAll() can drain the backlog of up to 128 pending
    // connections in a loop.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 128) != 0) {
        // errno is saved before close() can change it. EADDRNOTAVAIL means the address is not one
        // of this host's, which counts as a command-line fault.
        int error = errno;
        if (fd >= 0) close(fd);
        usage = error == EADDRNOTAVAIL;
        why = usage ? "--listen " + choice.host + " is not an address of this host"
                    : "cannot listen on " + where + ": " + std::strerror(error);
        return false;
    }
    listeners_.push_back({fd, choice.streams, {}});
    return true;
}

bool castOutputs::openDatagram(const outputChoice &choice, std::string &why, bool &usage) {
    sockaddr_in to{};
    std::string problem;
    // An unknown host counts as a usage error; any other resolve failure is reported only with its
    // reason.
    cli::resolved found = cli::resolveHost(choice.host, choice.port, to, problem);
    if (found != cli::resolved::ok) {
        usage = found == cli::resolved::unknown;
        why = problem;
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("cannot make a UDP socket: ") + std::strerror(errno);
        return false;
    }
    // Without SO_BROADCAST the kernel refuses sends to a broadcast address, so such destinations
    // need the broadcast option.
    if (limits_.broadcast) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }
    datagrams_.push_back(
        {fd, to, choice.streams, choice.host + ":" + std::to_string(choice.port), 0});
    return true;
}

bool castOutputs::openSerial(const outputChoice &choice, std::string &why) {
    // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK lets writes
    // return short instead of waiting on a slow line.
    int fd = ::open(choice.host.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open " + choice.host + ": " + std::strerror(errno);
        return false;
    }
    // Only terminals get line settings; any other path, such as a file or a pipe, is written as it
    // is.
    if (isatty(fd)) {
        // An unsupported baud is caught here, after opening, and only for terminals.
        const std::optional<speed_t> speed = serial::speedOf(limits_.baud);
        const bool ok = speed.has_value();
        termios tio{};
        if (!ok || tcgetattr(fd, &tio) != 0) {
            why = ok ? "cannot set up " + choice.host + ": " + std::strerror(errno)
                     : "--baud " + std::to_string(limits_.baud) +
                           " is no speed of a serial line (1200 to 230400)";
            close(fd);
            return false;
        }
        // Raw mode passes the text through unaltered, and CLOCAL ignores the modem control lines
        // so that writes do not wait for a carrier.
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL;
        cfsetispeed(&tio, *speed);
        cfsetospeed(&tio, *speed);
        if (tcsetattr(fd, TCSANOW, &tio) != 0) {
            why = "cannot set up " + choice.host + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
    }
    serials_.push_back({fd, choice.streams, choice.host, {}, 0, 0});
    return true;
}

// Entries follow a fixed order that serve() walks the same way: each listener, then its clients,
// then each serial line; UDP needs none. Clients always watch POLLIN so hang-ups are noticed, and
// add POLLOUT only while bytes wait in their queue. A serial line with nothing pending gets fd -1,
// which poll ignores, so its entry keeps its place without waking the loop.
void castOutputs::watch(std::vector<pollfd> &watched) const {
    for (const auto &l : listeners_) {
        watched.push_back({l.fd, POLLIN, 0});
        for (const auto &c : l.clients) {
            short events = POLLIN;
            if (c.sent < c.queue.size()) events |= POLLOUT;
            watched.push_back({c.fd, events, 0});
        }
    }
    for (const auto &s : serials_) {
        watched.push_back({s.sent < s.queue.size() ? s.fd : -1, POLLOUT, 0});
    }
}

// next() hands out revents in watch()'s order and gives 0 once the span runs out. Clients are
// erased only after their loop, and newly accepted ones are added after their listener's entries
// were used, so later listeners stay aligned with their entries.
void castOutputs::serve(std::span<const pollfd> ready, const greeting &greet) {
    std::size_t at = 0;
    auto next = [&]() -> short { return at < ready.size() ? ready[at++].revents : 0; };
    char scrap[4096];
    for (auto &l : listeners_) {
        short listenEvents = next();
        for (auto &c : l.clients) {
            short events = next();
            if (events & POLLIN) {
                // What a client says is not read for meaning; an end or an error ends it.
                ssize_t n;
                // Reads until the socket would block: recv then returns -1 with EAGAIN, while 0
                // means the peer closed.
                while ((n = recv(c.fd, scrap, sizeof scrap, MSG_DONTWAIT)) > 0) {
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
            }
            if (events & (POLLERR | POLLHUP)) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            // A false flush means a hard send error, so the client is closed without a drop notice
            // or a count.
            if ((events & POLLOUT) && !flush(c)) {
                close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(l.clients, [](const client &c) { return c.fd < 0; });
        if (listenEvents & POLLIN) acceptAll(l, greet);
    }
    for (auto &s : serials_) {
        // POLLERR also leads to a write attempt; flushSerial() stops at the first write that takes
        // nothing and keeps the rest queued.
        if (next() & (POLLOUT | POLLERR)) flushSerial(s);
    }
}

std::size_t castOutputs::clients() const {
    std::size_t n = 0;
    for (const auto &l : listeners_) n += l.clients.size();
    return n;
}

// Takes connections until accept4 fails; on the non-blocking listener that happens once none are
// waiting, or on an error.
void castOutputs::acceptAll(listener &l, const greeting &greet) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int fd =
            accept4(l.fd, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or a connection reset before it was taken: the next wait
            // tries again, and the others are served meanwhile.
            return;
        }
        // The kernel holds no more for a client than the queue does, so the bound holds there.
        int buffer = static_cast<int>(std::max<std::size_t>(limits_.clientQueue, 4096));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        // At the limit, the oldest client of this listener makes room for the new one. A listener
        // with no clients of its own refuses the newcomer instead: with maxClients 2 and both
        // clients on another listener, this connection is closed at once.
        if (clients() >= limits_.maxClients && !l.clients.empty()) {
            drop(l.clients.front(), "the most clients at once were reached and a new one came");
            l.clients.erase(l.clients.begin());
        } else if (clients() >= limits_.maxClients) {
            close(fd);
            continue;
        }
        l.clients.push_back({fd, {}, 0, describePeer(peer)});
        std::string first;
        // The greeting goes through deliver() like any other text, so it may be queued, or drop
        // the new client if it exceeds the bound.
        greet(l.streams, first);
        if (!first.empty() && !deliver(l.clients.back(), first)) {
            // deliver() either dropped the client, which already closed its socket, or failed on
            // send, which did not; only the latter needs closing here.
            if (l.clients.back().fd >= 0) close(fd);
            l.clients.pop_back();
        }
    }
}

bool castOutputs::deliver(client &c, std::string_view text) {
    // Pending bytes decide the path. With none, the text goes straight to the socket and only what
    // the socket did not take is queued.
    std::size_t pending = c.queue.size() - c.sent;
    if (pending == 0) {
        ssize_t n = send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            n = 0;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
        // Nothing was pending, so the fully sent old queue can go before the rest of the text is
        // appended.
        c.queue.clear();
        c.sent = 0;
        if (text.empty()) return true;
    }
    // The bound counts pending plus new bytes: with clientQueue 65536, 60000 bytes pending and a
    // 6000-byte batch give 66000, and the client is dropped.
    if (pending + text.size() > limits_.clientQueue) {
        drop(c, "it fell " + std::to_string(pending + text.size()) + " bytes behind");
        return false;
    }
    // Sent bytes are let go of once they are half the queue, so it never grows beyond twice
    // its bound.
    if (c.sent > c.queue.size() / 2) {
        c.queue.erase(0, c.sent);
        c.sent = 0;
    }
    c.queue.append(text);
    return true;
}

// Sends queued bytes until they are done or the socket would block; true keeps the client and
// false means a hard error. The queue is emptied only when all of it went.
bool castOutputs::flush(client &c) {
    while (c.sent < c.queue.size()) {
        ssize_t n = send(c.fd, c.queue.data() + c.sent, c.queue.size() - c.sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.sent += static_cast<std::size_t>(n);
    }
    c.queue.clear();
    c.sent = 0;
    return true;
}

// Counts and reports the client, then closes it; callers then remove the entries whose fd is -1.
void castOutputs::drop(client &c, const std::string &why) {
    ++dropped_;
    say_("dropped client " + c.peer + ": " + why);
    close(c.fd);
    c.fd = -1;
}

// Writes what the line takes; a short or failed write leaves the rest for the next POLLOUT, and
// errors are not reported.
void castOutputs::flushSerial(serialOut &s) {
    while (s.sent < s.queue.size()) {
        ssize_t n = write(s.fd, s.queue.data() + s.sent, s.queue.size() - s.sent);
        if (n <= 0) break;
        s.sent += static_cast<std::size_t>(n);
    }
    if (s.sent == s.queue.size()) {
        s.queue.clear();
        s.sent = 0;
    }
}

// Listeners without clients skip gather() altogether. batch_ is reused for every output, so its
// storage is kept between polls.
void castOutputs::publish(const publication &p) {
    for (auto &l : listeners_) {
        if (l.clients.empty()) continue;
        gather(p, l.streams, batch_);
        if (batch_.empty()) continue;
        for (auto &c : l.clients) {
            // deliver() returns false both when it dropped the client, whose fd is already -1, and
            // on a send error, which is closed here.
            if (!deliver(c, batch_) && c.fd >= 0) {
                close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(l.clients, [](const client &c) { return c.fd < 0; });
    }
    for (auto &d : datagrams_) {
        gather(p, d.streams, batch_);
        std::string_view rest = batch_;
        int error = 0;
        // One sentence a datagram, as chart programs and overlay units read them.
        while (!rest.empty()) {
            // A last line without a newline is still sent: npos makes substr take the rest of the
            // batch.
            std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end == std::string_view::npos ? end : end + 1);
            rest.remove_prefix(line.size());
            // EAGAIN counts as no error, and the datagram is simply lost. error keeps the errno of
            // the last failing send in this batch.
            if (sendto(d.fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr *>(&d.to),
                       sizeof d.to) < 0 &&
                errno != EAGAIN && errno != EWOULDBLOCK) {
                error = errno;
            }
        }
        // Notices come only on a change, so a destination that stays unreachable is reported once
        // and its recovery once; an empty batch proves nothing and leaves the state as it was.
        if (error != d.lastError && !batch_.empty()) {
            say_(error != 0 ? "sending to " + d.name + " failed: " + std::strerror(error)
                            : "sending to " + d.name + " works again");
            d.lastError = error;
        }
    }
    for (auto &s : serials_) {
        gather(p, s.streams, batch_);
        if (batch_.empty()) continue;
        // A serial queue shares the client bound; a batch that would exceed it is left out whole
        // rather than cut mid-sentence.
        if (s.queue.size() - s.sent + batch_.size() > limits_.clientQueue) {
            // The notice comes only on the first skip, since skipped is never reset here.
            if (s.skipped++ == 0) {
                say_(s.device +
                     " is slower than what it is to carry: some polls' sentences "
                     "are left out (a higher --baud, or fewer streams, mends it)");
            }
            continue;
        }
        s.queue += batch_;
        flushSerial(s);
    }
}

}  // namespace navcast

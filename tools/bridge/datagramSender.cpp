/*
 * Sends each sentence as one datagram to a single IPv4 destination over a non-blocking UDP socket
 * opened at construction, counting sent and failed datagrams for its status line. A run of failed
 * sends is logged once when it begins and once when a send works again.
 */
#include "bridge/datagramSender.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/bridgeLog.h"

namespace bridge {

datagramSender::datagramSender(const sockaddr_in &to, std::string name)
    : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
      to_(to),
      name_(std::move(name)) {}

datagramSender::~datagramSender() {
    if (fd_ >= 0) close(fd_);
}

void datagramSender::send(std::string_view sentence) {
    static constexpr char lineEnd[] = "\r\n";
    // The sentence and its line end as two pieces of one datagram; sendmsg only reads them.
    iovec pieces[2] = {{const_cast<char *>(sentence.data()), sentence.size()},
                       {const_cast<char *>(lineEnd), 2}};
    msghdr message{};
    message.msg_name = &to_;
    message.msg_namelen = sizeof to_;
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    // The socket does not block, so a full send buffer fails here at once and costs only this
    // sentence.
    if (sendmsg(fd_, &message, 0) < 0) {
        ++failed_;
        if (!failing_) say::sendFailing(name_, errno);
        failing_ = true;
        return;
    }
    ++sent_;
    if (failing_) say::sendWorks(name_);
    failing_ = false;
}

void datagramSender::printStatus() const {
    say::destinationStatus(name_, sent_, failed_);
}

}  // namespace bridge

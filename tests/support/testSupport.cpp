/*
 * Implements the shared test helpers: UDP sockets bound to the loopback address, a bounded wait
 * for one reply, a comma splitter, and fixed state records that the tests compare against.
 */
#include "testSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testSupport {

int loopbackSocket(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // A failed socket or a failed bind both give -1, and an unbound socket is closed first so its
    // descriptor is not left open.
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string receiveReply(int fd, int limitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limitMs) != 1) return "<none>";
    // 70000 bytes exceeds the largest UDP payload of 65507, so recv never cuts a reply short.
    static char buf[70000];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return "<none>";
    return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> splitFields(std::string_view record) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = record.find(',', start);
        // With no comma left, comma - start is huge and substr clamps it to the rest, so the last
        // field runs to the end: "a,,b" gives "a", "", "b", and an empty text gives one empty
        // field.
        fields.emplace_back(record.substr(start, comma - start));
        if (comma == std::string_view::npos) return fields;
        start = comma + 1;
    }
}

shipData presetShip() {
    shipData s{};
    s.zdaSec = 1.5f;
    s.zdaDay = 2;
    s.zdaMonth = 3;
    s.zdaYear = 2004;
    s.zdaHour = 5;
    s.zdaMin = 6;
    s.zdaTime = 77;
    s.ggaHour = 8;
    s.ggaMin = 9;
    s.ggaSec = 10.0f;
    s.lat = 11.25;
    s.lon = 12.75;
    s.numSats = 13;
    s.qual = 14;
    s.alt = 15.5f;
    s.aunits = 'Q';
    s.hdop = 16.25;
    s.cog = 17.5f;
    s.sog = 18.5f;
    s.heading = 19.25;
    return s;
}

rovData presetRov() {
    rovData r{};
    r.hour = 1;
    r.min = 2;
    r.sec = 3;
    r.fixTime = 4.0;
    r.lat = 5.5;
    r.lon = 6.5;
    r.depth = 7.5;
    return r;
}

shipData exampleShip() {
    shipData ship{};
    ship.zdaTime = 1709626020;
    ship.lat = -12.5;
    ship.lon = -45.123456789;
    ship.qual = 2;
    ship.sog = 10.1f;
    ship.hdop = 0.9;
    ship.heading = 271.25;
    return ship;
}

rovData exampleVehicle() {
    rovData rov{};
    rov.fixTime = 1709625984;
    rov.lat = -12.500123;
    rov.lon = -45.000321;
    rov.depth = 850.25;
    return rov;
}

}  // namespace testSupport

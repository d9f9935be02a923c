// Small pieces that the tests, benchmarks and fuzz targets would otherwise each write again:
// loopback sockets, a record split at its commas, state records with a distinct value in every
// field, and one worked example of a status record with the records behind it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sentences/navigation.h"

namespace testSupport {

// A UDP socket bound to 127.0.0.1 on port (0: a port of the kernel's choosing), or -1 when it
// cannot be had.
int loopbackSocket(int port = 0);

// The next datagram on fd, or "<none>" when nothing arrives within limitMs.
std::string receiveReply(int fd, int limitMs = 1000);

// A record (or the header) split at its commas: 26 fields for a whole record; a text without
// a comma is one field.
std::vector<std::string> splitFields(std::string_view record);

// Records with a distinct value in every field, so that whatever a sentence changes, or leaves,
// shows.
shipData presetShip();
rovData presetRov();

// The worked example of a status record: the records and the clock reading it is built from.
// Both clock readings of the record are exampleClock, 2024-03-05 08:07:06 UTC.
inline constexpr std::int64_t exampleClock = 1709626026;
shipData exampleShip();
rovData exampleVehicle();
inline constexpr std::string_view exampleRecord =
    "1709626026,1709626020,NO_ITEM,NO_ITEM,-12.500000,-45.123457,2,10.100000,0.900000,"
    "1709626020,271.250000,NO_ITEM,NO_ITEM,NO_ITEM,1709625984.000000,-12.500123,-45.000321,"
    "850.250000,NO_ITEM,NO_ITEM,NO_ITEM,NO_ITEM,2024,64,Tue Mar  5 08:07:06 2024,+0";

}  // namespace testSupport

// The server's ports, where the companion programs send and ask unless told otherwise.
#pragma once

namespace cli {

inline constexpr int defaultShipPort = 38002;     // ship sentences, UDP
inline constexpr int defaultVehiclePort = 20289;  // vehicle sentences, UDP
inline constexpr int defaultQueryPort = 8080;     // header and status queries, UDP

}  // namespace cli

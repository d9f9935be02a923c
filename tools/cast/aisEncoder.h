// The vehicle as an AIS target: position reports (message 1) and static and voyage data
// (message 5), packed into six-bit payloads and wrapped as !AIVDM sentences, split into
// parts of at most 60 payload characters, each ending in its checksum and CR LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace navcast {

struct aisPosition {
    std::uint32_t mmsi;
    double lat;                     // degrees, north positive
    double lon;                     // degrees, east positive
    std::optional<double> sog;      // knots
    std::optional<double> cog;      // degrees true
    std::optional<double> heading;  // degrees true
    int second = 60;                // UTC second of the fix; 60 when not known
};

struct aisStatic {
    std::uint32_t mmsi;
    std::string_view name;  // up to 20 characters of the six-bit set
    int shipType = 33;      // engaged in diving operations
};

// The six-bit payload and the fill bits that pad it to whole characters.
struct aisPayload {
    std::string text;
    int fillBits = 0;
};

aisPayload encodePosition(const aisPosition &p);
aisPayload encodeStatic(const aisStatic &s);

// Appends the payload as one or more !AIVDM sentences on channel A. A message of several parts
// carries `sequence` (0 to 9) so that receivers can put its parts together.
void appendVdm(const aisPayload &payload, int sequence, std::string &out);

}  // namespace navcast

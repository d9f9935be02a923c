// The video overlay's line: a template whose {field} and {field:format} markers are replaced
// by the current values, "---" where a value is stale or unknown. "{{" and "}}" stand for
// braces. Fields and formats are checked once, when the template is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace navcast {

// What a line can show; each optional is empty when stale or unknown.
struct overlayValues {
    std::int64_t utc = 0;  // the server's clock, seconds since the epoch
    std::optional<double> vehicleLat, vehicleLon, depth, vehicleHeading, vehicleCourse,
        vehicleSpeed, vehicleAge;
    std::optional<double> shipLat, shipLon, shipHeading, shipCourse, shipSpeed, shipAge;
    std::optional<double> range, bearing;            // metres and degrees true from the ship
    std::optional<double> kp, dcc, shipKp, shipDcc;  // metres
};

class overlayLine {
  public:
    // False with a reason for an unknown field or a format the field does not take.
    bool parse(std::string_view text, std::string &why);
    // The line for these values, with CR LF.
    void render(const overlayValues &v, std::string &out) const;
    bool empty() const { return pieces_.empty(); }

  private:
    struct piece {
        std::string literal;
        int field = -1;   // -1: literal alone
        int format = -1;  // decimals, or a position format
    };
    std::vector<piece> pieces_;
};

// The field names, for the documentation's table and the error message.
std::string overlayFieldNames();

}  // namespace navcast

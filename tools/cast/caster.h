// What each new record becomes: the ship's own sentences, the vehicle's AIS messages and target
// sentences, and the overlay line. A sentence goes out once for each new value of what it
// carries, not once a poll, and nothing goes out from data that are stale by the tools' age
// rules (the ship's by its last ZDA, the vehicle's by its last fix, both against the server's
// clock in the same record): a chart program must see a lost source as lost, never an old
// position with a new time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cast/overlayLine.h"
#include "cast/routeLine.h"
#include "protocol/navProtocol.h"

namespace navcast {

struct castSettings {
    std::string talker = "GP";
    std::string vehicleName = "ROV";
    std::uint32_t vehicleMmsi = 981000001;
    double maxAge = 5;
    double clockTolerance = 2;
    const routeLine *route = nullptr;      // null: no KP and DCC
    const overlayLine *overlay = nullptr;  // null: no overlay line
};

// The text of one record for each stream; empty where nothing is new.
struct publication {
    std::string ship, ais, targets, overlay;
    void clear() {
        ship.clear();
        ais.clear();
        targets.clear();
        overlay.clear();
    }
    bool empty() const { return ship.empty() && ais.empty() && targets.empty() && overlay.empty(); }
};

class caster {
  public:
    using notice = std::function<void(const std::string &)>;
    caster(castSettings settings, notice say);

    // Adds what the record brings to `out`.
    void take(const navproto::statusRecord &record, publication &out);
    // The vehicle's static data (AIS message 5), appended to out when its reports go out.
    void appendStatic(std::string &out);
    // What a client that joins now gets first, for the streams it takes: the latest of each
    // sentence still fresh, and the vehicle's static data, so that it need not wait for a
    // change to see the ship's heading or the target's name.
    void appendCurrent(unsigned streams, std::string &out);
    bool vehicleLive() const { return vehicleFresh_ == true; }

  private:
    enum shipSentence { gga, rmc, vtg, hdt, zda, shipSentenceCount };
    struct fix {
        std::int64_t time;
        double lat, lon;
    };

    void takeShip(const navproto::statusRecord &r, bool fresh, publication &out);
    void takeVehicle(const navproto::statusRecord &r, bool fresh, publication &out);
    void sendIfNew(shipSentence which, std::string &sentence, publication &out);
    void begin(std::string &s, std::string_view type) const;
    bool judge(const std::optional<double> &age, const char *what, std::optional<bool> &state);

    castSettings settings_;
    notice say_;
    std::optional<bool> shipFresh_, vehicleFresh_;
    std::array<std::string, shipSentenceCount> lastShip_;
    std::optional<fix> lastShipFix_;
    std::optional<fix> lastSentFix_;  // the position and time of the last GGA and RMC
    std::int64_t heldTime_ = 0;       // a ZDA time whose GGA was held back a poll
    std::optional<double> shipCourse_;
    bool shipPositionValid_ = false;
    double shipLat_ = 0, shipLon_ = 0;
    std::optional<fix> lastVehicleFix_;
    std::string lastPosition_, lastTargets_;  // the vehicle's latest reports
    std::optional<double> vehicleCourse_, vehicleSpeed_;
    int sequence_ = 0;
    overlayValues overlay_;
    std::string scratch_;
};

}  // namespace navcast

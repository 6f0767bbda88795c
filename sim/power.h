// The meter's power: what happens when the firmware switches it off, and
// what switches it on again.
//
// A rechargeable-battery meter loses power when the charger's battery FET
// is off (bq25892 shut-down) while no input source is connected; it comes
// back when an input source is plugged in or the power button (S1, GPIO 89)
// is pressed. A meter on its non-rechargeable battery ("nrbat") loses power
// at the first switch-off pulse of the DAC (full scale); its wake-up timer
// or the power button brings it back. A meter that loses power stops at
// the next step of virtual time (the next thing the firmware does); the run
// goes on from main at the moment it is switched on again.
#pragma once

#include <string>

#include "sim/meter.h"

namespace sim {

class Bq25892;
class Dac5571;

class Power : public Model {
public:
    explicit Power(Meter& meter);
    // "power": {"nrbat": timeline, "nrbat_low": timeline, "wake_after_s": seconds}
    void configure(Section& scene) override;

    // 1 while the meter runs on its non-rechargeable battery.
    Timeline nrbat;
    // 1 while that battery is low: GPIO 27 then reads 0.
    Timeline nrbat_low;
    // Wake-up timer after a switch-off; 0: none.
    double wake_after_s = 0.0;

    // Set in the boot that lost power: when, and why ("battery shut-down",
    // "switch-off").
    double off_at = -1.0;
    std::string off_why;

    // When the meter is switched on again after losing power at off_t, and
    // what did it ("power button", "charger input", "wake-up timer"); -1
    // when nothing does before end_s. Moves the meter's clock.
    double next_on(double off_t, const std::string& why, double end_s, std::string& how);

    static constexpr int kPowerButton = 89;
    static constexpr int kNrbatLowLine = 27;

private:
    void check();
    Bq25892* charger_;
    Dac5571* dac_;
};

}  // namespace sim

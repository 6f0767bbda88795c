// EKMC16 PIR motion detector: its output drives GPIO 38 (1 = motion) from
// the scene; the firmware answers on GPIO 82 with 1 - presence.
#pragma once

#include "sim/meter.h"

namespace sim {

class Ekmc16 : public Model {
public:
    static constexpr int kOutputLine = 38;
    static constexpr int kIndicatorLine = 82;

    explicit Ekmc16(Meter& meter) : Model(meter) {}
    // "ekmc16": {"motion": timeline}; without it line 38 is left to the
    // S2 button (and to gpio.inputs).
    void configure(Section& scene) override;
    bool present() const { return present_; }
    Timeline motion;

private:
    bool present_ = false;
};

}  // namespace sim

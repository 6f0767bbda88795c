// DAC5571 at 0x4C: every code written, in order, with its time.
#pragma once

#include <vector>

#include "sim/ring.h"
#include "sim/sensor_chip.h"

namespace sim {

class Dac5571 : public Model, public RegisterChip {
public:
    static constexpr uint8_t kAddr = 0x4C;
    struct Code {
        double t_s;
        int code;        // 0 .. 255
        int power_down;  // PD1:PD0, 0 = normal operation
    };

    explicit Dac5571(Meter& meter);
    void configure(Section& scene) override;
    bool present() const { return present_; }
    const Ring<Code>& codes() const { return codes_; }
    // The output code now (0 at power-up).
    int output() const { return codes_.empty() ? 0 : codes_.back().code; }

protected:
    bool on_write(int reg, std::span<const uint8_t> data) override;
    bool on_read(int reg, std::span<uint8_t> out) override;

private:
    bool present_ = true;
    uint8_t last_[2] = {0, 0};
    Ring<Code> codes_;
};

}  // namespace sim

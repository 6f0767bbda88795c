// TCA9548 multiplexers at 0x70 + n: a control byte with one bit per
// channel. Each routes bus traffic to the INA260 monitors on its selected
// channels, and only those.
#pragma once

#include <memory>
#include <vector>

#include "sim/sensor_chip.h"

namespace sim {

class Ina260Monitors;

class Tca9548Mux : public RegisterChip {
public:
    explicit Tca9548Mux(const Meter& clock) : RegisterChip(clock, false) {}
    uint8_t control = 0;

protected:
    bool on_write(int reg, std::span<const uint8_t> data) override;
    bool on_read(int reg, std::span<uint8_t> out) override;
};

class Tca9548 : public Model, public I2cRouter {
public:
    static constexpr uint8_t kBaseAddr = 0x70;

    explicit Tca9548(Meter& meter);
    // "tca9548": [{"fault": ...}, ...], one entry per multiplexer; two
    // healthy ones by default when the scene places INA260 monitors.
    void configure(Section& scene) override;
    I2cChip* route(uint8_t addr) override;

    size_t count() const { return muxes_.size(); }
    Tca9548Mux& mux(size_t n) { return *muxes_.at(n); }

private:
    std::vector<std::unique_ptr<Tca9548Mux>> muxes_;
    Ina260Monitors* monitors_ = nullptr;
};

}  // namespace sim

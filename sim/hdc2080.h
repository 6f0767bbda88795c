// HDC2080 temperature and humidity sensor at 0x40 (the default climate
// chip): byte registers with auto-increment, a measurement started through
// register 0x0F that fills the data registers when it is done.
#pragma once

#include <array>

#include "sim/sensor_chip.h"

namespace sim {

class Hdc2080 : public Model, public RegisterChip {
public:
    static constexpr uint8_t kAddr = 0x40;
    // 14-bit temperature and humidity conversions.
    static constexpr int64_t kMeasurementNs = 1'270'000;

    explicit Hdc2080(Meter& meter);
    void configure(Section& scene) override;
    bool present() const { return present_; }

    // The setter: data registers for degrees C and %RH.
    void set(double celsius, double rh);
    uint8_t reg(int r) const { return regs_.at(static_cast<size_t>(r)); }

    Timeline temperature, rh;
    // How far this chip reads from the true climate (°C and %RH), as a
    // reference hygrometer beside it would show.
    double temperature_error = 0.0, rh_error = 0.0;

protected:
    bool on_write(int reg, std::span<const uint8_t> data) override;
    bool on_read(int reg, std::span<uint8_t> out) override;

private:
    void update();

    bool present_ = true;
    std::array<uint8_t, 256> regs_{};
    bool measuring_ = false;
    bool stuck_ = false;
    int64_t ready_ns_ = 0;
};

}  // namespace sim

// BQ25892 charger at 0x6B: byte registers, a one-shot ADC conversion
// started through REG02 whose busy bit clears when the battery voltage is
// in REG0E, and the status of input source and charging from the scene.
#pragma once

#include <array>

#include "sim/sensor_chip.h"

namespace sim {

class Bq25892 : public Model, public RegisterChip {
public:
    static constexpr uint8_t kAddr = 0x6B;
    static constexpr int64_t kConversionNs = 10'000'000;
    static constexpr double kBatteryVoltageBase = 2.304;
    static constexpr double kBatteryVoltageStep = 0.020;

    explicit Bq25892(Meter& meter);
    void configure(Section& scene) override;

    // The setters: REG0E for a battery voltage, REG0B for the scene at t_s.
    static uint8_t battery_code(double volts);
    uint8_t status(double t_s) const;
    uint8_t reg(int r) const { return regs_.at(static_cast<size_t>(r)); }
    // Virtual time the battery was disconnected (BATFET off written), or -1.
    double shut_down_at() const { return shut_down_at_; }

    Timeline battery_v;
    Timeline input;   // REG0B bits 7:5: 0 none, 1 USB host, 2 adapter, ...
    Timeline charge;  // REG0B bits 4:3: 0 not charging, 1 pre-charge, 2 fast, 3 done
    Timeline thermal;  // REG0E bit 7: 1 while the charger is in thermal regulation
    bool rechargeable = true;  // REG09 bit 5 (BATFET off) reads 0

protected:
    bool on_write(int reg, std::span<const uint8_t> data) override;
    bool on_read(int reg, std::span<uint8_t> out) override;

private:
    void update();

    std::array<uint8_t, 0x15> regs_{};
    bool converting_ = false;
    bool stuck_ = false;
    int64_t ready_ns_ = 0;
    double shut_down_at_ = -1;
};

}  // namespace sim

// INA260 power monitors of the sign segments, each on a channel of a
// TCA9548 multiplexer (sim/tca9548.h routes to them). 16-bit registers, most
// significant byte first; conversions at the configured averaging and
// conversion times, results held until the next one ends.
#pragma once

#include <memory>
#include <vector>

#include "sim/sensor_chip.h"

namespace sim {

class Ina260 : public RegisterChip {
public:
    static constexpr uint16_t kResetConfig = 0x6127;
    static constexpr uint16_t kManufacturerId = 0x5449;
    static constexpr uint16_t kDieId = 0x2270;
    static constexpr double kCurrentLsb = 0.00125, kVoltageLsb = 0.00125, kPowerLsb = 0.01;

    Ina260(const Meter& clock, int mux, int channel, uint8_t addr);

    // The setter: current, voltage and power registers for the segment at t_s.
    void convert(double t_s);
    static uint16_t current_code(double amps);
    static uint16_t voltage_code(double volts);
    static uint16_t power_code(double watts);
    uint16_t config() const { return config_; }
    // Time of one conversion (voltage and current, all averages).
    int64_t conversion_ns() const;

    const int mux, channel;
    const uint8_t addr;
    Timeline volts, amps;

protected:
    bool on_write(int reg, std::span<const uint8_t> data) override;
    bool on_read(int reg, std::span<uint8_t> out) override;

private:
    void update();
    uint16_t value(int reg) const;

    uint16_t config_ = kResetConfig;
    uint16_t mask_ = 0, alert_ = 0;
    uint16_t current_ = 0, voltage_ = 0, power_ = 0;
    int64_t start_ns_ = 0;
    int64_t latched_end_ns_ = -1;
};

class Ina260Monitors : public Model {
public:
    explicit Ina260Monitors(Meter& meter) : Model(meter) {}
    // "ina260": [{"mux", "channel", "address", "volts", "amps", "fault"}, ...]
    void configure(Section& scene) override;
    // The monitor at an address on a multiplexer channel (1..8), or nullptr.
    Ina260* find(int mux, int channel, uint8_t addr);
    const std::vector<std::unique_ptr<Ina260>>& monitors() const { return monitors_; }

private:
    std::vector<std::unique_ptr<Ina260>> monitors_;
};

}  // namespace sim

// AK9753 infrared sensor at 0x64: byte registers, IR1..IR4 and temperature
// latched when ST1 is read, measuring once the mode register says so. The
// IR counts follow the scene's presence timeline.
#pragma once

#include <array>

#include "sim/sensor_chip.h"

namespace sim {

class Ak9753 : public Model, public RegisterChip {
public:
    static constexpr uint8_t kAddr = 0x64;

    explicit Ak9753(Meter& meter);
    void configure(Section& scene) override;

    // The setters: IR counts and the temperature count for the scene at t_s.
    // IR1 (channel 0) is the scene's count; the others look at the room
    // from their own corners and differ from it by channel_offset.
    int ir_count(double t_s, int channel = 0) const;
    static int16_t temperature_count(double celsius);
    uint8_t reg(int r) const { return regs_.at(static_cast<size_t>(r)); }
    bool measuring() const;

    Timeline ir;           // background count of every channel
    Timeline presence;     // 1 while someone is in view
    double presence_count = 600;  // what a person adds to each channel
    std::array<double, 4> channel_offset{0, 37, -52, 113};
    Timeline temperature;  // degrees C

protected:
    bool on_write(int reg, std::span<const uint8_t> data) override;
    bool on_read(int reg, std::span<uint8_t> out) override;

private:
    void reset();
    void latch();

    std::array<uint8_t, 32> regs_{};
};

}  // namespace sim

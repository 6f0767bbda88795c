// VEML6075 UVA/UVB sensor at 0x10: 16-bit registers (low byte first),
// conversions back to back at the configured integration time, counts
// computed from the scene's UVA, UVB, visible and infrared irradiance.
#pragma once

#include <array>

#include "sim/sensor_chip.h"

namespace sim {

class Veml6075 : public Model, public RegisterChip {
public:
    static constexpr uint8_t kAddr = 0x10;
    static constexpr uint16_t kId = 0x0026;
    // Counts per uW/cm2 at the shortest integration time (50 ms); UVA and
    // UVB match the factory calibration factor 0.1.
    static constexpr double kUvaCountsPerUw = 0.1;
    static constexpr double kUvbCountsPerUw = 0.1;
    static constexpr double kVisibleCountsPerUw = 0.01;
    static constexpr double kInfraredCountsPerUw = 0.01;
    static constexpr int64_t kShortestIntegrationNs = 50'000'000;

    // Irradiance in uW/cm2 over time, and the dark count of every channel.
    struct Light {
        Timeline uva, uvb, visible, infrared;
        double dark = 20;
    };

    explicit Veml6075(Meter& meter);
    void configure(Section& scene) override;

    // The setter: the registers of a conversion of the light at t_s with
    // integration-time index it (0 = 50 ms .. 4 = 800 ms).
    void convert(double t_s, int it);
    uint16_t reg(int r) const { return regs_.at(static_cast<size_t>(r)); }
    // The integration-time index UV_CONF holds now.
    int int_time_index() const;
    // Fixes the data registers at these counts (UVA, UVD, UVB, UVCOMP1,
    // UVCOMP2) whatever the light, for cases light cannot produce exactly.
    void set_counts(uint16_t uva, uint16_t uvd, uint16_t uvb, uint16_t comp1, uint16_t comp2);

    Light light;

protected:
    bool on_write(int reg, std::span<const uint8_t> data) override;
    bool on_read(int reg, std::span<uint8_t> out) override;

private:
    void update();

    std::array<uint16_t, 16> regs_{};
    int64_t conf_ns_ = 0;
    int64_t latched_end_ns_ = -1;
    bool fixed_ = false;
};

}  // namespace sim

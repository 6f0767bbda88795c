// The photometer's optics and front end: the scene's illuminance and
// waveform become photodiode current (A per lux), a voltage across the
// feedback resistor that GPIO 48/49/50 select (settling after a change), and
// the outputs of the three gain stages (x1, x17, x131) on ADC inputs 3, 2
// and 1, each with its dark offset and noise. The converter clips and
// quantises (sim/iio).
#pragma once

#include <array>
#include <random>
#include <string>
#include <vector>

#include "sim/fast_normal.h"
#include "sim/meter.h"

namespace sim {

class Photometer : public Model {
public:
    enum class Waveform { Steady, Sine, Square, Triangle, Harmonics, Mains, File };
    struct Harmonic {
        double hz;
        double amplitude;  // relative to the mean
        double phase_rad;
    };

    explicit Photometer(Meter& meter);
    void configure(Section& scene) override;
    void populate(const std::string& root) override;

    // Illuminance in lux at a virtual time.
    double lux(double t_s) const;
    // Output of gain stage 1..3 at a virtual time, before the converter.
    double stage_volts(int stage, double t_s);
    // The same for the n samples of an ADC burst (sim::Iio::sample_s).
    void stage_volts(int stage, const double* t_s, int n, double* volts);

    void set_lux(double lux);
    double responsivity() const { return responsivity_; }

    static constexpr std::array<double, 3> kGain{1.0, 17.0, 131.0};
    static constexpr std::array<int, 3> kChannel{3, 2, 1};  // ADC input of each stage
    static constexpr std::array<int, 3> kRfGpio{48, 49, 50};
    // The amplifiers' output swing.
    static constexpr double kRailVolts = 3.45;

private:
    double shape(double t_s) const;
    double stage_output(int stage, double t_s);  // with the feedback state as it is
    void refresh_feedback();
    double feedback_ohms() const;
    double selected_dark() const;

    Timeline lux_;
    Waveform waveform_ = Waveform::Steady;
    double frequency_hz_ = 100.0;
    double modulation_ = 1.0;
    double duty_ = 0.5;
    double mains_hz_ = 60.0;
    std::vector<Harmonic> harmonics_;
    std::vector<double> file_t_s_;  // one period of a sampled waveform
    std::vector<double> file_v_;     // normalised to mean 1
    double file_period_s_ = 0.0;

    double responsivity_;
    std::array<double, 3> dark_;
    double noise_volts_ = 0.0002;
    double settle_s_ = 0.005;

    // Feedback state, refreshed whenever virtual time has moved.
    int64_t refreshed_ns_ = -1;
    std::array<int, 3> levels_{};
    double rf_ohms_ = 0.0;
    double dark_now_ = 0.0;
    double switched_s_ = -1.0;
    double before_switch_volts_ = 0.0;

    std::mt19937_64 rng_;
    FastNormal noise_;
};

}  // namespace sim

// The C12880MA spectrometer's optics and readout. The scene's source
// spectrum is seen through the instrument's slit function, the input optic
// and the sensor's relative response at each pixel's own wavelength (the
// unit's coefficients). The sensor counts the PWM clock (pwmchip8/pwm0):
// integration lasts while ST (GPIO 46) is high plus 48 clock periods; after
// ST falls the video line idles above the floor, drops to the floor at clock
// 88 and presents pixel p at clock 88 + p (on the faster VF61 clock it slews
// down over the two samples before). Each pixel reads floor + signal,
// clipped at the converter's 3.3 V; the signal grows with the integration
// time. A diffusing cover may be fitted by the operator during a run (the
// cover transmittance calibration).
#pragma once

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sim/fast_normal.h"
#include "sim/meter.h"

namespace sim {

class Spectrometer : public Model {
public:
    explicit Spectrometer(Meter& meter);
    void configure(Section& scene) override;
    void populate(const std::string& root) override;

    // Video output at a virtual time (ADC input 0).
    double video_volts(double t_s);
    // Relative signal of pixel 1..288 (the strongest is 1).
    double pixel_signal(int pixel);
    double pixel_nm(int pixel) const;
    // Transmittance of the cover at a pixel, 1 while it is not fitted.
    double cover_transmittance(int pixel);

    static constexpr int kPixels = 288;
    static constexpr int kStGpio = 46;
    static constexpr int kPwmChip = 8;
    static constexpr int kPwmChannel = 0;
    // Clock edges after ST falls before the dark slot ahead of pixel 1.
    static constexpr int kLeadClocks = 88;
    static constexpr double kClipVolts = 3.3;
    // Idle level of the video line above the floor.
    static constexpr double kIdleAboveFloor = 0.3;

private:
    void refresh();
    void compute_shape();

    // Source spectrum, relative spectral irradiance, and its narrow lines.
    std::function<double(double)> source_;
    std::vector<std::pair<double, double>> lines_;
    std::array<double, 6> coefficients_;
    double fwhm_nm_ = 12.0;
    double volts_per_s_ = 6.0;
    Timeline level_;
    double floor_volts_;
    double noise_volts_ = 0.001;

    // The diffusing cover: its transmittance by wavelength (linear between
    // points, flat beyond them) and the operator confirmation from which it
    // is on (0: from the start; -1: no cover).
    std::vector<std::pair<double, double>> cover_;
    int cover_from_confirmation_ = -1;
    double cover_at(double nm) const;
    bool cover_fitted() const;
    std::vector<double> cover_by_pixel_;  // [0] unused

    std::vector<double> shape_;  // by pixel, [0] unused
    bool shape_ready_ = false;

    // Readout state, refreshed whenever virtual time has moved.
    int64_t refreshed_ns_ = -1;
    bool clocked_ = false;
    bool pulsed_ = false;
    double period_s_ = 0.0;
    double clock_origin_s_ = 0.0;
    double st_fall_s_ = 0.0;
    double signal_volts_ = 0.0;  // at the strongest pixel for the last integration
    bool slews_ = false;

    std::mt19937_64 rng_;
    FastNormal noise_;
};

}  // namespace sim

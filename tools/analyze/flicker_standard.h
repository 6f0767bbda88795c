// Flicker metrics by their published definitions, on the waveform as
// captured (no smoothing) and on a hertz axis from the true sampling rate:
// IES percent flicker and flicker index, the dominant frequency, the SVM of
// CIE TN 006 and the IEEE 1789-2015 risk region.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace analyze {

// One sinusoidal component: frequency and amplitude relative to the mean.
struct Component {
    double hz = 0;
    double amplitude = 0;
};

struct StandardFlicker {
    std::optional<double> percent_flicker;  // none for a dark waveform
    std::optional<double> flicker_index;
    std::optional<double> dominant_hz;      // none when nothing is modulated
    double svm = 0;
    const char* ieee1789 = "";
    std::vector<Component> top;             // strongest first, at most kTopComponents
    // Amplitude spectrum relative to the mean, one value per bin of bin_hz.
    std::vector<double> spectrum;
    double bin_hz = 0;
};

inline constexpr int kTopComponents = 5;
// Below this amplitude (relative to the mean) a waveform has no dominant
// frequency: quantisation and noise, not flicker.
inline constexpr double kLeastModulation = 1e-3;
// The stroboscopic band of the SVM.
inline constexpr double kSvmLowHz = 80.0;
inline constexpr double kSvmHighHz = 2000.0;

// The waveform's components: every peak of its Hann-windowed spectrum with
// the frequency interpolated between bins and the amplitude from the energy
// of the window's main lobe, so that neither depends on where the frequency
// falls between bins. Strongest first; `spectrum`/`bin_hz` as above.
std::vector<Component> flicker_components(const double* value, int count, double rate_hz,
                                          std::vector<double>* spectrum = nullptr, double* bin_hz = nullptr);

// SVM = (sum over components in 80..2000 Hz of (C / T(f))^3.7)^(1 / 3.7).
double flicker_svm(const std::vector<Component>& components);

// Region of IEEE 1789-2015 for a modulation (percent flicker) at a
// frequency: "no observable effect", "low risk" or "beyond low risk".
const char* ieee1789_region(std::optional<double> hz, double percent_flicker);

// All of the above for `count` samples (already offset-corrected) at rate_hz.
StandardFlicker standard_flicker(const double* value, int count, double rate_hz);

}  // namespace analyze

// Bringing a capture taken at another rate or length to the meter's own:
// a band-limiting low-pass filter evaluated at the new sample times.
#pragma once

#include <string>
#include <vector>

namespace analyze {

// Cut-off of the low-pass filter: below half of the lower of the two rates,
// so that nothing above the new Nyquist frequency folds back into the band.
double resample_low_pass_hz(double in_rate_hz, double out_rate_hz);

// How far the filter reaches either side of a new sample.
double resample_kernel_half_width_s(double in_rate_hz, double out_rate_hz);

// Samples `out_n` values at `out_rate_hz`, centred in the input's span,
// each a windowed-sinc average of the input around it (the input times are
// used as given, so uneven sampling is handled). `out_time_ms` runs from 0.
// Where the filter reaches past an end of the input, the input is mirrored
// there, and `mirrored` says so: content above the new Nyquist frequency
// then leaks in near that end. False when the input is shorter than the
// output span.
bool resample(const std::vector<double>& time_ms, const std::vector<double>& value, double out_rate_hz, int out_n,
              std::vector<double>& out_time_ms, std::vector<double>& out_value, bool& mirrored, std::string& error);

}  // namespace analyze

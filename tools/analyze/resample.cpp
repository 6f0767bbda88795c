#include "tools/analyze/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace analyze {

namespace {

// Zero crossings of the sinc on each side: a transition band of about
// 5.5 / (2 * half width), so about 1 kHz at the meter's rates.
constexpr double kZeroCrossings = 32.0;
constexpr double kCutoffShare = 0.45;

double sinc(double x)
{
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double blackman(double r)  // r in [-1, 1]
{
    return 0.42 + 0.5 * std::cos(std::numbers::pi * r) + 0.08 * std::cos(2.0 * std::numbers::pi * r);
}

}  // namespace

double resample_low_pass_hz(double in_rate_hz, double out_rate_hz)
{
    return kCutoffShare * std::min(in_rate_hz, out_rate_hz);
}

double resample_kernel_half_width_s(double in_rate_hz, double out_rate_hz)
{
    return kZeroCrossings / (2.0 * resample_low_pass_hz(in_rate_hz, out_rate_hz));
}

bool resample(const std::vector<double>& time_ms, const std::vector<double>& value, double out_rate_hz, int out_n,
              std::vector<double>& out_time_ms, std::vector<double>& out_value, bool& mirrored, std::string& error)
{
    const size_t n = time_ms.size();
    if (n < 2 || value.size() != n || out_n < 1 || !(out_rate_hz > 0)) {
        error = "nothing to resample";
        return false;
    }
    const double t0 = time_ms.front() / 1000.0;
    const double span = time_ms.back() / 1000.0 - t0;
    const double in_rate = static_cast<double>(n - 1) / span;
    const double need = static_cast<double>(out_n - 1) / out_rate_hz;
    // Half an input interval of slack: the last output sample may fall just
    // after the last input one.
    if (span + 0.5 / in_rate < need) {
        char what[200];
        std::snprintf(what, sizeof what,
                      "%.4g s of samples; %d samples at %.0f Hz need %.4g s, and resampling cannot add time", span,
                      out_n, out_rate_hz, need);
        error = what;
        return false;
    }
    const double fc = resample_low_pass_hz(in_rate, out_rate_hz);
    const double half = resample_kernel_half_width_s(in_rate, out_rate_hz);
    // The new samples sit in the middle of the record, so that a longer file
    // gives the filter real neighbours at both ends.
    const double start = std::max(0.0, (span - need) / 2.0);
    mirrored = start < half;
    // The record mirrored at both ends, so that the kernel near an end sees
    // a whole (reflected) neighbourhood: a kernel cut in half is no low-pass
    // filter.
    std::vector<double> t;
    std::vector<double> x;
    t.reserve(n + 2 * n / 2);
    x.reserve(n + 2 * n / 2);
    const double end = span;
    for (size_t j = n - 1; j >= 1; --j) {
        const double tj = -(time_ms[j] / 1000.0 - t0);
        if (tj < -half - 1.0 / in_rate) continue;
        t.push_back(tj);
        x.push_back(value[j]);
    }
    for (size_t j = 0; j < n; ++j) {
        t.push_back(time_ms[j] / 1000.0 - t0);
        x.push_back(value[j]);
    }
    for (size_t j = n - 1; j-- > 0;) {
        const double tj = 2.0 * end - (time_ms[j] / 1000.0 - t0);
        if (tj > end + half + 1.0 / in_rate) break;
        t.push_back(tj);
        x.push_back(value[j]);
    }

    out_time_ms.assign(static_cast<size_t>(out_n), 0.0);
    out_value.assign(static_cast<size_t>(out_n), 0.0);
    for (int i = 0; i < out_n; ++i) {
        const double to = start + static_cast<double>(i) / out_rate_hz;
        const auto lo = std::lower_bound(t.begin(), t.end(), to - half);
        double sum = 0.0;
        double weight = 0.0;
        for (auto it = lo; it != t.end() && *it <= to + half; ++it) {
            const double d = to - *it;
            const double w = sinc(2.0 * fc * d) * blackman(d / half);
            sum += w * x[static_cast<size_t>(it - t.begin())];
            weight += w;
        }
        out_time_ms[static_cast<size_t>(i)] = (to - start) * 1000.0;
        // Weights are normalised, so a constant passes unchanged whatever
        // the spacing of the samples.
        out_value[static_cast<size_t>(i)] = weight > 0 ? sum / weight : 0.0;
    }
    return true;
}

}  // namespace analyze

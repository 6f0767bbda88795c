#include "tools/analyze/flicker_standard.h"

#include <algorithm>
#include <cmath>
#include <kiss_fft.h>

#include "light/adv_math.h"

namespace analyze {

namespace {

constexpr double kMinkowski = 3.7;

}  // namespace

std::vector<Component> flicker_components(const double* value, int count, double rate_hz,
                                          std::vector<double>* spectrum, double* bin_hz)
{
    std::vector<Component> out;
    if (spectrum) spectrum->clear();
    if (count < 8 || !(rate_hz > 0)) return out;
    double mean = 0;
    for (int i = 0; i < count; ++i) mean += value[i];
    mean /= count;
    if (!(mean > 0)) return out;

    kiss_fft_cfg cfg = kiss_fft_alloc(count, 0, nullptr, nullptr);
    if (!cfg) return out;
    std::vector<kiss_fft_cpx> in(static_cast<size_t>(count));
    std::vector<kiss_fft_cpx> X(static_cast<size_t>(count));
    double w2 = 0;
    for (int i = 0; i < count; ++i) {
        // The mean taken out first keeps the window's DC lobe out of the
        // lowest bins.
        const double w = adv_math_hanning(i, count);
        w2 += w * w;
        in[static_cast<size_t>(i)].r = static_cast<float>((value[i] - mean) * w);
        in[static_cast<size_t>(i)].i = 0.0f;
    }
    kiss_fft(cfg, in.data(), X.data());
    kiss_fft_free(cfg);

    const int half = count / 2;
    std::vector<double> power(static_cast<size_t>(half));
    for (int k = 0; k < half; ++k) {
        const double re = X[static_cast<size_t>(k)].r;
        const double im = X[static_cast<size_t>(k)].i;
        power[static_cast<size_t>(k)] = re * re + im * im;
    }
    // A sine of amplitude A leaves N * sum(w^2) * A^2 / 4 in the bins of its
    // positive-frequency lobe (Parseval).
    const double scale = 2.0 / std::sqrt(static_cast<double>(count) * w2) / mean;
    const double bin = rate_hz / count;
    if (spectrum) {
        spectrum->resize(static_cast<size_t>(half));
        // Peak-bin amplitude of a centred sine: |X| = A * sum(w) / 2.
        double wsum = 0;
        for (int i = 0; i < count; ++i) wsum += adv_math_hanning(i, count);
        for (int k = 0; k < half; ++k) (*spectrum)[static_cast<size_t>(k)] = 2.0 * std::sqrt(power[static_cast<size_t>(k)]) / wsum / mean;
    }
    if (bin_hz) *bin_hz = bin;

    for (int k = 2; k + 2 < half; ++k) {
        const double p = power[static_cast<size_t>(k)];
        if (!(p > power[static_cast<size_t>(k - 1)] && p >= power[static_cast<size_t>(k + 1)])) continue;
        // A peak holds its whole lobe: a bump on the flank of a stronger
        // neighbour is that neighbour's leakage.
        double lobe = 0;
        bool highest = true;
        for (int j = k - 2; j <= k + 2; ++j) {
            lobe += power[static_cast<size_t>(j)];
            highest = highest && power[static_cast<size_t>(j)] <= p;
        }
        if (!highest) continue;
        // Hann interpolation between bins from the three magnitudes.
        const double a = std::sqrt(power[static_cast<size_t>(k - 1)]);
        const double b = std::sqrt(p);
        const double c = std::sqrt(power[static_cast<size_t>(k + 1)]);
        const double delta = 2.0 * (c - a) / (a + 2.0 * b + c);
        out.push_back({(k + delta) * bin, std::sqrt(lobe) * scale});
    }
    std::sort(out.begin(), out.end(), [](const Component& x, const Component& y) { return x.amplitude > y.amplitude; });
    return out;
}

double flicker_svm(const std::vector<Component>& components)
{
    double sum = 0;
    for (const Component& c : components) {
        if (c.hz < kSvmLowHz || c.hz > kSvmHighHz) continue;
        sum += std::pow(c.amplitude / adv_math_svm_T_value(c.hz), kMinkowski);
    }
    return std::pow(sum, 1.0 / kMinkowski);
}

const char* ieee1789_region(std::optional<double> hz, double percent_flicker)
{
    if (!hz || percent_flicker <= 0) return "no observable effect";
    const double f = *hz;
    // Each line gives the modulation (%) below which the region holds, with
    // no limit above its last frequency.
    const bool noel = f > 3000.0 || percent_flicker < (f < 90.0 ? 0.01 : 0.0333) * f;
    if (noel) return "no observable effect";
    const bool low = f > 1250.0 || percent_flicker < (f < 90.0 ? 0.025 : 0.08) * f;
    return low ? "low risk" : "beyond low risk";
}

StandardFlicker standard_flicker(const double* value, int count, double rate_hz)
{
    StandardFlicker s;
    s.top = flicker_components(value, count, rate_hz, &s.spectrum, &s.bin_hz);
    if (!s.top.empty() && s.top.front().amplitude >= kLeastModulation) s.dominant_hz = s.top.front().hz;
    s.svm = flicker_svm(s.top);
    if (s.top.size() > static_cast<size_t>(kTopComponents)) s.top.resize(static_cast<size_t>(kTopComponents));
    while (!s.top.empty() && s.top.back().amplitude < kLeastModulation) s.top.pop_back();

    // Over whole periods of the dominant frequency, as the definitions are
    // for one period; the whole record when there is none.
    int n = count;
    if (s.dominant_hz) {
        const double periods = std::floor(count / rate_hz * *s.dominant_hz);
        if (periods >= 1) n = std::clamp(static_cast<int>(std::lround(periods / *s.dominant_hz * rate_hz)), 1, count);
    }
    if (n < 1) return s;
    double lo = value[0], hi = value[0], sum = 0;
    for (int i = 0; i < n; ++i) {
        lo = std::min(lo, value[i]);
        hi = std::max(hi, value[i]);
        sum += value[i];
    }
    if (hi + lo > 0) s.percent_flicker = 100.0 * (hi - lo) / (hi + lo);
    if (sum > 0) {
        const double mean = sum / n;
        double above = 0;
        for (int i = 0; i < n; ++i) above += std::max(value[i] - mean, 0.0);
        s.flicker_index = above / sum;
    }
    s.ieee1789 = ieee1789_region(s.dominant_hz, s.percent_flicker.value_or(0.0));
    return s;
}

}  // namespace analyze

// The published flicker metrics of orvex-analyze on waveforms whose values
// are known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <vector>

#include "light/adv_math.h"
#include "tools/analyze/flicker_standard.h"

namespace {

using analyze::Component;

constexpr double kPi = std::numbers::pi;

std::vector<double> sampled(double rate, int n, const std::function<double(double)>& light)
{
    std::vector<double> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = light(i / rate);
    return v;
}

std::function<double(double)> sine(double mean, double modulation, double hz)
{
    return [=](double t) { return mean * (1.0 + modulation * std::sin(2 * kPi * hz * t)); };
}

std::function<double(double)> square(double low, double high, double hz, double duty)
{
    return [=](double t) {
        const double phase = t * hz - std::floor(t * hz);
        return phase < duty - 1e-9 ? high : low;
    };
}

// TN 006's SVM of a sum of sines, from their amplitudes relative to the mean.
double svm_of(const std::vector<Component>& parts)
{
    double sum = 0;
    for (const auto& p : parts)
        if (p.hz >= 80 && p.hz <= 2000) sum += std::pow(p.amplitude / adv_math_svm_T_value(p.hz), 3.7);
    return std::pow(sum, 1 / 3.7);
}

// Fourier series of a 50 % square wave between 0 and 2 (mean 1): odd
// harmonics of amplitude 4 / (pi k).
std::vector<Component> square_series(double hz)
{
    std::vector<Component> out;
    for (int k = 1; k * hz <= 2000; k += 2) out.push_back({k * hz, 4 / (kPi * k)});
    return out;
}

TEST(AnalyzeFlicker, PublishedMetricsOfKnownWaveforms)
{
    struct Case {
        const char* name;
        double rate;
        std::function<double(double)> light;
        double percent;
        double index;
        std::optional<double> dominant;
        double svm;
        const char* region;
    } cases[] = {
        // Percent flicker of a sine is its modulation, the index m / pi.
        {"60 % sine at 100 Hz", 15000, sine(1.0, 0.6, 100), 60, 0.6 / kPi, 100, 0.6 / adv_math_svm_T_value(100),
         "beyond low risk"},
        // The meter's smoothing reads 36 % here.
        {"60 % sine at 490 Hz", 15000, sine(1.0, 0.6, 490), 60, 0.6 / kPi, 490, 0.6 / adv_math_svm_T_value(490),
         "beyond low risk"},
        {"30 % sine between bins", 15000, sine(2.0, 0.3, 137.3), 30, 0.3 / kPi, 137.3,
         0.3 / adv_math_svm_T_value(137.3), "beyond low risk"},
        // On a VF61 the meter takes bin 100 for 100 Hz; the true rate does not.
        {"20 % sine at the VF61 rate", 16972, sine(1.0, 0.2, 100), 20, 0.2 / kPi, 100,
         0.2 / adv_math_svm_T_value(100), "beyond low risk"},
        {"square 0-2 V at 100 Hz", 15000, square(0, 2, 100, 0.5), 100, 0.5, 100, svm_of(square_series(100)),
         "beyond low risk"},
        // Mean 0.75, area above it 0.25 x 0.75 a period: index 0.25.
        {"25 % square 0.5-1.5 V at 120 Hz", 15000, square(0.5, 1.5, 120, 0.25), 50, 0.25, 120, -1, "beyond low risk"},
        // Four samples a period (1, 1.6, 1, 0.4): the index of what was sampled.
        {"60 % sine at 3750 Hz", 15000, sine(1.0, 0.6, 3750), 60, 0.6 / 4, 3750, 0.0, "no observable effect"},
        {"1 % sine at 1000 Hz", 15000, sine(1.0, 0.01, 1000), 1, 0.01 / kPi, 1000, 0.01 / adv_math_svm_T_value(1000),
         "no observable effect"},
        {"5 % sine at 100 Hz", 15000, sine(1.0, 0.05, 100), 5, 0.05 / kPi, 100, 0.05 / adv_math_svm_T_value(100),
         "low risk"},
        {"constant", 15000, [](double) { return 1.3; }, 0, 0, std::nullopt, 0.0, "no observable effect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = sampled(c.rate, 15000, c.light);
        const auto s = analyze::standard_flicker(v.data(), 15000, c.rate);
        ASSERT_TRUE(s.percent_flicker.has_value());
        EXPECT_NEAR(*s.percent_flicker, c.percent, 0.05);
        ASSERT_TRUE(s.flicker_index.has_value());
        EXPECT_NEAR(*s.flicker_index, c.index, 0.002);
        EXPECT_EQ(s.dominant_hz.has_value(), c.dominant.has_value());
        if (c.dominant && s.dominant_hz) {
            EXPECT_NEAR(*s.dominant_hz, *c.dominant, 0.05);
        }
        if (c.svm >= 0) {
            EXPECT_NEAR(s.svm, c.svm, 0.01 * c.svm + 1e-3);
        }
        EXPECT_STREQ(s.ieee1789, c.region);
    }
}

TEST(AnalyzeFlicker, ComponentsOfTwoTonesASquareWaveAndDarkness)
{
    // Two tones about equally visible (C / T near 0.78 each), so that the
    // SVM depends on how they are summed.
    const auto v = sampled(15000, 15000, [](double t) {
        return 1.0 + 0.2 * std::sin(2 * kPi * 100 * t) + 0.45 * std::sin(2 * kPi * 370.5 * t + 1.0);
    });
    const auto parts = analyze::flicker_components(v.data(), 15000, 15000);
    ASSERT_GE(parts.size(), 2u);
    EXPECT_NEAR(parts[0].hz, 370.5, 0.02);
    EXPECT_NEAR(parts[0].amplitude, 0.45, 0.0045);
    EXPECT_NEAR(parts[1].hz, 100, 0.02);
    EXPECT_NEAR(parts[1].amplitude, 0.2, 0.002);
    EXPECT_NEAR(analyze::flicker_svm(parts), svm_of({{100, 0.2}, {370.5, 0.45}}), 0.005);

    // The square wave's components are its odd harmonics and nothing else.
    const auto sq = sampled(15000, 15000, square(0, 2, 100, 0.5));
    const auto harmonics = analyze::flicker_components(sq.data(), 15000, 15000);
    ASSERT_GE(harmonics.size(), 5u);
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(harmonics[static_cast<size_t>(k)].hz, 100.0 * (2 * k + 1), 0.01);
        EXPECT_NEAR(harmonics[static_cast<size_t>(k)].amplitude, 4 / (kPi * (2 * k + 1)), 0.01);
    }

    const std::vector<double> dark(15000, 0.0);
    const auto s = analyze::standard_flicker(dark.data(), 15000, 15000);
    EXPECT_FALSE(s.percent_flicker.has_value());
    EXPECT_FALSE(s.flicker_index.has_value());
    EXPECT_FALSE(s.dominant_hz.has_value());
    EXPECT_STREQ(s.ieee1789, "no observable effect");
}

TEST(AnalyzeFlicker, Ieee1789RegionsEitherSideOfTheirLines)
{
    struct Case {
        std::optional<double> hz;
        double percent;
        const char* region;
    } cases[] = {
        // Below 90 Hz: 0.01 f and 0.025 f.
        {60, 0.5, "no observable effect"}, {60, 0.7, "low risk"}, {60, 1.4, "low risk"}, {60, 1.6, "beyond low risk"},
        // 90 Hz on: 0.0333 f, and 0.08 f up to 1250 Hz.
        {100, 3.3, "no observable effect"}, {100, 3.4, "low risk"}, {100, 7.9, "low risk"},
        {100, 8.1, "beyond low risk"}, {1000, 33, "no observable effect"}, {1000, 79, "low risk"},
        {1000, 81, "beyond low risk"},
        // Above 1250 Hz always low risk; above 3000 Hz no effect.
        {2000, 100, "low risk"}, {2000, 66, "no observable effect"}, {3001, 100, "no observable effect"},
        {std::nullopt, 0, "no observable effect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.hz ? *c.hz : -1) << " Hz " << c.percent << " %");
        EXPECT_STREQ(analyze::ieee1789_region(c.hz, c.percent), c.region);
    }
}

}  // namespace

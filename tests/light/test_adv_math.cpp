// Flicker analysis on synthetic waveforms whose figures are known in closed form.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "core/globals.h"
#include "light/adv_math.h"

namespace {

constexpr double kPi = std::numbers::pi;

// t holds milliseconds and v holds volts. adv_math_get_data_1 rewrites both in place, as several
// tests check.
struct Capture {
    std::vector<double> t;
    std::vector<double> v;
};

// Sample i is taken at i/rate seconds and its time is stored in milliseconds. At the default count
// of 15000, a rate of 15000 Hz gives one second of samples, while 16972 Hz gives about 0.884 s.
Capture sampled(double rate, const std::function<double(double)>& volts, int count = 15000)
{
    Capture c;
    for (int i = 0; i < count; ++i) {
        const double s = i / rate;
        c.t.push_back(s * 1000.0);
        c.v.push_back(volts(s));
    }
    return c;
}

struct Flicker {
    double avg = 0, min = 0, max = 0, dc = 0, perc = 0, idx = 0, svm = 0;
    std::array<double, 10> freq{};
    std::array<double, 10> share{};
};

// The capture is passed by non-const reference because the analysis smooths and shifts it in
// place. Each call is expected to return 0.
Flicker analyse(Capture& c, double offset = 0.0)
{
    Flicker f;
    EXPECT_EQ(adv_math_get_data_1(c.t.data(), c.v.data(), static_cast<int>(c.v.size()), offset, &f.avg, &f.min, &f.max,
                                  &f.dc, &f.perc, &f.idx, &f.svm, f.freq.data(), f.share.data()),
              0);
    return f;
}

double square(double hz, double duty, double lo, double hi, double s)
{
    // ph is the fractional part of the elapsed cycles. The output is hi for the first duty
    // fraction of each period: at 100 Hz and 50 % duty, s = 0.003 gives ph = 0.3, so the output is
    // hi.
    const double ph = hz * s - std::floor(hz * s);
    return ph < duty ? hi : lo;
}

// Gain of the running smoothing (each window of 8 starts from the previous
// window's mean: an exponential average with alpha 1/8) at f Hz.
double smoothing_gain(double hz, double rate)
{
    const double w = 2 * kPi * hz / rate;
    const double a = 1.0 / 8.0;
    // This is the magnitude of the first-order recursion at angle w per sample. At 120 Hz and
    // 15000 Hz, w ≈ 0.0503 and the gain ≈ 0.936, so a 30 % sine is expected to show about 28.1 %
    // flicker.
    return a / std::hypot(1 - (1 - a) * std::cos(w), (1 - a) * std::sin(w));
}

// SVM of one sinusoid of modulation m under a Hann window: the bin and its
// two neighbours at half height.
double svm_of_sine(double m, double hz)
{
    // The Minkowski sum of the centre bin and its two half-height neighbours with exponent 3.7 is
    // (1 + 2·0.5^3.7)^(1/3.7) ≈ 1.039. That sum is divided by the T value at the frequency.
    return m / adv_math_svm_T_value(hz) * std::pow(1 + 2 * std::pow(0.5, 3.7), 1 / 3.7);
}

class AdvMath : public ::testing::Test {
protected:
    // The defaults are restored before each test, so the VF61 and line-filter settings changed by
    // earlier tests do not carry over.
    void SetUp() override { globals_set_defaults(); }
};

TEST_F(AdvMath, SteadyLightHasNoFlickerAndOnlyTheDcEntry)
{
    Capture c = sampled(15000, [](double) { return 1.25; });
    // A constant 1.25 V with a 0.25 V offset must come out as 1.0 V for the average, the minimum
    // and the maximum, which shows the offset was subtracted.
    Flicker f = analyse(c, 0.25);
    EXPECT_DOUBLE_EQ(f.avg, 1.0);
    EXPECT_DOUBLE_EQ(f.min, 1.0);
    EXPECT_DOUBLE_EQ(f.max, 1.0);
    // Only what leaks into the mains buckets.
    EXPECT_NEAR(f.perc, 0.0, 1e-3);
    EXPECT_NEAR(f.idx, 0.0, 1e-12);
    EXPECT_NEAR(f.svm, 0.0, 1e-3);
    // Entry 0 of the table is the DC entry: its frequency label is exactly 0.
    EXPECT_EQ(f.dc, 0.0);
    EXPECT_EQ(f.freq[0], 0.0);
    // The Hann window puts a third of the DC magnitude into bin 1, which is
    // counted in the total but never listed.
    EXPECT_NEAR(f.share[0], 200.0 / 3, 0.01);
    for (int k = 1; k < 10; ++k) {
        EXPECT_EQ(f.freq[static_cast<size_t>(k)], 0.0) << k;
        EXPECT_EQ(f.share[static_cast<size_t>(k)], 0.0) << k;
    }
}

TEST_F(AdvMath, PeriodicWaveformsGiveTheirKnownFigures)
{
    struct Case {
        const char* name;
        bool vf61;
        std::function<double(double)> volts;
        double freq1;
        double perc, perc_tol;
        double idx, idx_tol;
        double dc, dc_tol;
        double svm, svm_tol;
    };
    // For a sine of depth m, the flicker index expected is m/π ≈ 0.0955 and the duty figure is
    // 0.5.
    const double m = 0.3;
    const Case cases[] = {
        {"100 Hz square 0-2 V, 50 %", false, [](double s) { return square(100, 0.5, 0.0, 2.0, s); }, 100, 100, 0.5, 0.5,
         0.001, 0.5, 0.001, -1, 0},
        {"100 Hz square on a VF61", true, [](double s) { return square(100, 0.5, 0.0, 2.0, s); }, 100, 100, 0.5, 0.5,
         0.01, 0.5, 0.01, -1, 0},
        {"120 Hz sine, 30 %", false, [m](double s) { return 1 + m * std::sin(2 * kPi * 120 * s); }, 120,
         100 * m * smoothing_gain(120, 15000), 0.2, m / kPi, 0.001, 0.5, 0.01, svm_of_sine(m, 120), 0.01},
        // 18.75 samples high per period: the duty cycle comes out within a third of a sample.
        {"200 Hz square, 25 % duty", false, [](double s) { return square(200, 0.25, 0.0, 1.0, s); }, 200, 100, 1.0,
         0.75, 0.005, 0.25, 0.005, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_vf61(c.vf61);
        // The sample rate follows the module: 16972 Hz for VF61 and 15000 Hz otherwise. The VF61
        // case accepts wider tolerances.
        Capture cap = sampled(c.vf61 ? 16972 : 15000, c.volts);
        Flicker f = analyse(cap);
        EXPECT_EQ(f.freq[0], 0.0);
        EXPECT_EQ(f.freq[1], c.freq1);
        EXPECT_NEAR(f.perc, c.perc, c.perc_tol);
        EXPECT_NEAR(f.idx, c.idx, c.idx_tol);
        EXPECT_NEAR(f.dc, c.dc, c.dc_tol);
        // A negative svm in a case means its SVM is not checked.
        if (c.svm >= 0) {
            EXPECT_NEAR(f.svm, c.svm, c.svm * c.svm_tol);
        }
        EXPECT_LE(f.perc, 100.0);
        // Whatever the waveform, percent flicker stays at or below 100 and the ten shares add up
        // to at most 100.
        double total = 0;
        for (double s : f.share) total += s;
        EXPECT_LE(total, 100.0 + 1e-9);
    }
}

TEST_F(AdvMath, TheLineFilterDropsMainsComponentsAndTheirShare)
{
    // 60 Hz ripple with its third harmonic, as a magnetic ballast gives.
    auto ripple = [](double s) { return 1 + 0.2 * std::sin(2 * kPi * 60 * s) + 0.05 * std::sin(2 * kPi * 180 * s); };
    globals_set_line_freq_filter(false);
    Capture a = sampled(15000, ripple);
    Flicker off = analyse(a);
    globals_set_line_freq_filter(true);
    Capture b = sampled(15000, ripple);
    Flicker on = analyse(b);

    EXPECT_EQ(off.freq[1], 60.0);
    double mains_share = 0;
    for (size_t k = 0; k < 10; ++k) {
        const double label = off.freq[k];
        // In this test, labels from 40 to 70 Hz and at 150 and 180 Hz count as mains buckets.
        // Their share must be large enough to matter.
        if ((label >= 40 && label <= 70) || label == 150 || label == 180) mains_share += off.share[k];
    }
    EXPECT_GT(mains_share, 10.0);
    for (double label : on.freq) {
        EXPECT_FALSE(label >= 40 && label <= 70) << label;
        EXPECT_NE(label, 180.0);
    }
    // Less only the leakage into mains buckets too small for the table.
    EXPECT_NEAR(off.perc - on.perc, mains_share, 1e-3);
}

TEST_F(AdvMath, AboveFiveHundredHertzTheWaveformIsLeftUnsmoothed)
{
    // The 1000 Hz square runs from 0.5 to 1.5 V. With a 0.5 V offset, the expected result is the
    // same samples shifted down to run from 0 to 1 V, which shows the waveform was neither
    // smoothed nor re-timed.
    Capture c = sampled(15000, [](double s) { return square(1000, 0.5, 0.5, 1.5, s); });
    const std::vector<double> t_before = c.t;
    std::vector<double> expected = c.v;
    for (double& x : expected) x -= 0.5;
    Flicker f = analyse(c, 0.5);
    EXPECT_GT(f.freq[1], 500.0);
    EXPECT_EQ(c.v, expected);
    EXPECT_EQ(c.t, t_before);
    // The provisional figure, less the little that leaks into the mains buckets.
    EXPECT_NEAR(f.perc, 100.0, 0.5);
    EXPECT_LE(f.perc, 100.0);
}

TEST_F(AdvMath, SmoothingHoldsOneTimeStampPerWindowOfEight)
{
    Capture c = sampled(15000, [](double s) { return 1 + 0.5 * std::sin(2 * kPi * 100 * s); });
    const std::vector<double> captured = c.t;
    analyse(c);
    // 14992 is 15000 − 8. Up to that point, each time stamp must equal the captured time at its
    // index rounded down to a multiple of 8.
    for (int i = 0; i < 14992; ++i) ASSERT_EQ(c.t[static_cast<size_t>(i)], captured[static_cast<size_t>(i - i % 8)]) << i;
    // The published points still advance: one step of 8 samples each.
    EXPECT_DOUBLE_EQ(c.t[8] - c.t[0], 8 * 1000.0 / 15000);
    // Index 299 belongs to the window that starts at 296.
    EXPECT_DOUBLE_EQ(c.t[299], captured[296]);
    // And the waveform left behind is the smoothed one.
    double lo = 10, hi = 0;
    // The extremes are measured away from both ends of the capture. A 100 Hz sine of height 0.5
    // should come out at about 0.5 × 0.954 ≈ 0.477 on each side of 1.
    for (int i = 100; i < 14000; ++i) {
        lo = std::min(lo, c.v[static_cast<size_t>(i)]);
        hi = std::max(hi, c.v[static_cast<size_t>(i)]);
    }
    EXPECT_NEAR(hi - 1, 0.5 * smoothing_gain(100, 15000), 0.002);
    EXPECT_NEAR(1 - lo, 0.5 * smoothing_gain(100, 15000), 0.002);
}

TEST_F(AdvMath, TheOffsetIsRemovedAndNothingGoesBelowZero)
{
    // The square runs from 0.1 to 1.1 V with a 0.3 V offset. The low level of −0.2 V is clamped to
    // 0 and the high level is 0.8 V, so the average is about 0.4.
    Capture c = sampled(15000, [](double s) { return square(100, 0.5, 0.1, 1.1, s); });
    Flicker f = analyse(c, 0.3);
    EXPECT_EQ(f.min, 0.0);
    EXPECT_DOUBLE_EQ(f.max, 0.8);
    EXPECT_NEAR(f.avg, 0.4, 1e-3);
    for (double x : c.v) EXPECT_GE(x, 0.0);
}

TEST_F(AdvMath, DegenerateCapturesGiveFiguresNotNan)
{
    struct Case {
        const char* name;
        int count;
        double volts;
    } cases[] = {
        {"all dark", 15000, 0.0},
        {"shorter than the 3000 bins scanned", 700, 1.0},
        {"shorter than a smoothing window", 100, 1.0},
        {"one sample", 1, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture cap = sampled(15000, [&](double) { return c.volts; }, c.count);
        Flicker f = analyse(cap);
        // Each of these captures must still give finite figures, and the DC label must stay at 0.
        for (double x : {f.avg, f.min, f.max, f.dc, f.perc, f.idx, f.svm}) EXPECT_TRUE(std::isfinite(x));
        for (size_t k = 0; k < 10; ++k) {
            EXPECT_TRUE(std::isfinite(f.freq[k]));
            EXPECT_TRUE(std::isfinite(f.share[k]));
        }
        EXPECT_EQ(f.freq[0], 0.0);
    }
}

TEST_F(AdvMath, PlansAreKeptAndRepeatedCallsAgree)
{
    auto wave = [](double s) { return 1 + 0.4 * std::sin(2 * kPi * 100 * s) + 0.1 * std::sin(2 * kPi * 730 * s); };
    Capture a = sampled(15000, wave);
    Flicker first = analyse(a);
    // After the first call, the allocation counter must stay fixed, so later calls reuse what the
    // first one set up. Their results, including the rewritten waveform, must match the first call
    // exactly.
    const long made = adv_math_allocations();
    for (int round = 0; round < 3; ++round) {
        Capture b = sampled(15000, wave);
        Flicker again = analyse(b);
        EXPECT_EQ(adv_math_allocations(), made);
        EXPECT_EQ(again.perc, first.perc);
        EXPECT_EQ(again.svm, first.svm);
        EXPECT_EQ(again.freq, first.freq);
        EXPECT_EQ(again.share, first.share);
        EXPECT_EQ(b.v, a.v);
    }
}

// The SVM of a single sinusoid in closed form, closely: the Minkowski
// exponent and its inverse both show in the figure.
TEST_F(AdvMath, SvmOfASineFollowsTheVisibilityFormulaClosely)
{
    const struct {
        double m, hz;
    } cases[] = {{0.3, 120}, {1.0, 100}, {0.1, 1000}, {0.6, 306}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + " at " + std::to_string(c.hz) + " Hz");
        Capture cap = sampled(15000, [&](double s) { return 1 + c.m * std::sin(2 * kPi * c.hz * s); });
        Flicker f = analyse(cap);
        const double want = svm_of_sine(c.m, c.hz);
        // The SVM is compared with the closed form to a relative tolerance of 2e-4.
        EXPECT_NEAR(f.svm, want, want * 2e-4);
    }
}

// Two rules of the top-ten search: the entries labelled 1 and 2 (the
// window's leakage of the mean) are never listed, nor is the last 100-Hz
// bucket, on either module.
TEST_F(AdvMath, TopTenSearchSkipsTheOneAndTwoEntriesAndTheLastBucket)
{
    // Whole cycles in the capture: the tone falls on one bin.
    auto tone = [](double rate, int bin, double m) {
        // With 15000 samples, bin k holds exactly k cycles, so the tone is k·rate/15000 Hz. For
        // example, bin 2360 at 16972 Hz is about 2670.3 Hz.
        const double hz = bin * rate / 15000;
        return [=](double s) { return 1 + m * std::sin(2 * kPi * hz * s); };
    };
    auto two_tones = [](std::function<double(double)> a, std::function<double(double)> b) {
        // One is subtracted so the two tones' DC levels of 1 do not add up to 2.
        return [=](double s) { return a(s) + b(s) - 1; };
    };
    const struct {
        const char* name;
        bool vf61;
        std::function<double(double)> volts;
        double freq1;          // the strongest listed entry
        double never_listed;  // a label that must not appear
    } cases[] = {
        // The 2 Hz swing leaks half its height into 3 Hz, still below 300 Hz.
        {"a strong 2 Hz swing beside a weaker 300 Hz tone", false,
         two_tones(tone(15000, 2, 0.5), tone(15000, 300, 0.25)), 300, 2},
        {"a strong 1 Hz swing beside a weaker 300 Hz tone", false,
         two_tones(tone(15000, 1, 0.5), tone(15000, 300, 0.25)), 300, 1},
        {"VF50: a strong tone in the last bucket (bins 2801-2900)", false,
         two_tones(tone(15000, 2850, 0.5), tone(15000, 300, 0.05)), 300, 2900},
        {"VF61: a tone at the end of the last but one bucket (bins 2097-2362)", true, tone(16972, 2360, 0.3), 2600, 2900},
        {"VF61: a tone at the start of the last bucket (bins 2363-2628)", true, tone(16972, 2366, 0.3), 0, 2900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_vf61(c.vf61);
        Capture cap = sampled(c.vf61 ? 16972 : 15000, c.volts);
        Flicker f = analyse(cap);
        EXPECT_EQ(f.freq[0], 0.0);
        EXPECT_EQ(f.freq[1], c.freq1);
        for (double label : f.freq) EXPECT_NE(label, c.never_listed);
    }
}

TEST_F(AdvMath, DcPlacementAndClearing)
{
    using Table = std::array<double, 10>;
    struct Case {
        const char* name;
        Table freq, perc;
        double provisional;
        Table want_freq, want_perc;
    } cases[] = {
        {"DC found later moves to the front",
         {100, 200, 0, 300, 400, 500, 600, 700, 800, 900},
         {30, 20, 10, 5, 4, 3, 2, 1, 1, 1},
         50,
         {0, 100, 200, 300, 400, 500, 600, 700, 800, 900},
         {10, 30, 20, 5, 4, 3, 2, 1, 1, 1}},
        {"the last DC-like entry is taken",
         {0, 100, 0.005, 300, 400, 500, 600, 700, 800, 900},
         {50, 20, 10, 5, 4, 3, 2, 1, 1, 1},
         50,
         {0.005, 0, 100, 300, 400, 500, 600, 700, 800, 900},
         {10, 50, 20, 5, 4, 3, 2, 1, 1, 1}},
        {"(a) side bands below a thousandth of DC",
         {0, 100, 200, 300, 400, 500, 600, 700, 800, 900},
         {99.9, 0.09, 0.01, 0, 0, 0, 0, 0, 0, 0},
         50,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {99.9, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"(b) only the slowest entries",
         {0, 1, 2, 300, 400, 500, 600, 700, 800, 900},
         {50, 20, 10, 5, 4, 3, 2, 1, 1, 1},
         50,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {50, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"(c) fast and shallow",
         {0, 1100, 200, 300, 400, 500, 600, 700, 800, 900},
         {50, 20, 10, 5, 4, 3, 2, 1, 1, 1},
         19.9,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {50, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"fast but deep stays",
         {0, 1100, 200, 300, 400, 500, 600, 700, 800, 900},
         {50, 20, 10, 5, 4, 3, 2, 1, 1, 1},
         20.0,
         {0, 1100, 200, 300, 400, 500, 600, 700, 800, 900},
         {50, 20, 10, 5, 4, 3, 2, 1, 1, 1}},
    };
    // Each case is copied because adv_math_adj_flicker_data edits the two tables in place.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        adv_math_adj_flicker_data(c.freq.data(), c.perc.data(), c.provisional);
        EXPECT_EQ(c.freq, c.want_freq);
        EXPECT_EQ(c.perc, c.want_perc);
    }
}

TEST_F(AdvMath, Helpers)
{
    struct Round {
        int x, ten, hundred;
    } rounds[] = {{0, 0, 0}, {1, 10, 100}, {10, 10, 100}, {15, 20, 100}, {95, 100, 100}, {100, 100, 100}, {101, 110, 200}};
    for (const auto& r : rounds) {
        EXPECT_EQ(round_up_10(r.x), r.ten) << r.x;
        EXPECT_EQ(round_up_100(r.x), r.hundred) << r.x;
    }
    const double ties[] = {0.0, 3.0, 1.0, 3.0};
    // The index of the first largest value is returned, so a tie at 3.0 gives 1. When nothing is
    // positive, the result is 0.
    EXPECT_EQ(adv_math_get_max(ties, 4), 1);
    const double none[] = {0.0, 0.0, -1.0};
    EXPECT_EQ(adv_math_get_max(none, 3), 0);
    const double w[] = {2.0, 4.0, 6.0};
    // The window of 8 that starts at index 1 is cut off at the count of 3, giving the mean of 4
    // and 6, which is 5. A start equal to the count gives 0.
    EXPECT_DOUBLE_EQ(adv_math_avg(w, 1, 8, 3), 5.0);
    EXPECT_EQ(adv_math_avg(w, 3, 8, 3), 0.0);
    // For a length of 101, the window is 0 at the edge, 1 at the centre (index 50) and one half at
    // index 25.
    EXPECT_DOUBLE_EQ(adv_math_hanning(0, 101), 0.0);
    EXPECT_DOUBLE_EQ(adv_math_hanning(50, 101), 1.0);
    EXPECT_NEAR(adv_math_hanning(25, 101), 0.5, 1e-12);
    // Near 306.6 Hz the logistic term is one half; at low frequencies the
    // exponential term dominates.
    EXPECT_NEAR(adv_math_svm_T_value(306.6), 0.5, 1e-9);
    EXPECT_GT(adv_math_svm_T_value(10), adv_math_svm_T_value(100));
}

}  // namespace

namespace {

// The smoothing as defined: every window averaged in turn from the waveform
// as the earlier windows left it.
double re_flicker_by_windows(std::vector<double>& t, std::vector<double>& v)
{
    const int count = static_cast<int>(v.size());
    // The window length is count/1875: 8 for 15000 samples, 9 for 16972, and 0 below 1875. Each
    // step averages n values starting at i from v as the earlier steps left it, then overwrites
    // them with that average.
    const int n = count / 1875;
    double lo = 10.0, hi = 0.0;
    for (int i = 0; i <= count - n - 1; ++i) {
        const double a = adv_math_avg(v.data(), i, n, count);
        lo = std::min(lo, a);
        hi = std::max(hi, a);
        for (int j = i; j < i + n; ++j) v[static_cast<size_t>(j)] = a;
    }
    if (n > 0)
        for (int b = 0; b <= count - n - 1; b += n)
            for (int j = b + 1; j < b + n; ++j) t[static_cast<size_t>(j)] = t[static_cast<size_t>(b)];
    // The result is (hi − lo)/(hi + lo) × 100, or −1 when hi + lo is not positive.
    return hi + lo > 0 ? (hi - lo) / (hi + lo) * 100.0 : -1.0;
}

TEST(AdvMathSmoothing, RunningMeanEqualsWindowByWindow)
{
    // Counts 0, 1 and 1874 give a window length of 0, 1875 gives 1, and 3751 gives 2, so the edge
    // cases of the window length are all exercised.
    for (int count : {0, 1, 1874, 1875, 3751, 15000, 16972}) {
        SCOPED_TRACE(count);
        std::vector<double> t(static_cast<size_t>(count)), v(t.size());
        for (int i = 0; i < count; ++i) {
            t[static_cast<size_t>(i)] = i / 15.0;
            // The last term repeats every 13 samples and adds a fixed irregularity, so the two
            // smoothings are compared on data that is not a pure sine.
            v[static_cast<size_t>(i)] = 1.0 + 0.6 * std::sin(2 * kPi * 120 * i / 15000.0) + 0.05 * ((i * 7919) % 13) / 13.0;
        }
        auto t_ref = t, v_ref = v;
        const double want = re_flicker_by_windows(t_ref, v_ref);
        const double got = adv_math_re_flicker(t.data(), v.data(), count);
        // The two results must agree to a relative tolerance of 1e-12, and the rewritten values
        // and time stamps must match sample by sample.
        EXPECT_NEAR(got, want, 1e-12 * std::abs(want));
        for (size_t i = 0; i < v.size(); ++i) {
            ASSERT_NEAR(v[i], v_ref[i], 1e-12 * std::abs(v_ref[i])) << i;
            ASSERT_EQ(t[i], t_ref[i]) << i;
        }
    }
}

}  // namespace

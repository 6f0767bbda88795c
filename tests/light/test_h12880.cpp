// The spectrometer capture on the virtual meter: clock, start pulse, first
// video sample, wavelengths, result codes and the table corrections.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/config.h"
#include "light/h12880.h"
#include "light/pwm.h"
#include "service/calibrate.h"
#include "sim/gpio.h"
#include "sim/pwm.h"
#include "sim/spectrometer.h"
#include "tests/fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Points per capture; point j is pixel 6 + j throughout these tests, so the points cover pixels 6
// to 238.
constexpr int kPoints = 233;

// One capture's output: a wavelength and a voltage per point, plus the result code.
struct Spectrum {
    std::array<double, kPoints> nm{};
    std::array<double, kPoints> v{};
    int rc = 0;
};

class H12880 : public orvex_test::MeterTest {
protected:
    void start(const std::string& scene_json)
    {
        scene(scene_json);
        config_read();
        calibrate_init();
        h12880_init();
    }
    // Both arrays are filled with -1 first, so a test can tell whether h12880_get_spectrum wrote
    // them; the three flags are passed through in the order filter, sensitivity, zero.
    Spectrum capture(int type, double int_time_us, bool filter, bool sensitivity, bool zero)
    {
        Spectrum s;
        s.nm.fill(-1);
        s.v.fill(-1);
        s.rc = h12880_get_spectrum(type, int_time_us, s.nm.data(), s.v.data(), kPoints, filter, sensitivity, zero);
        return s;
    }
    // ST high time of the last pulse, microseconds.
    double last_st_us()
    {
        const auto& h = model<sim::Gpio>().history(46);
        for (size_t j = h.size() - 1; j >= 1; --j)
            if (h[j].level == 0 && h[j - 1].level == 1) return (h[j].t_s - h[j - 1].t_s) * 1e6;
        return -1;
    }
    // %.17g writes each double so it reads back exactly, letting table rows fall precisely on
    // computed pixel wavelengths.
    std::string table(const std::vector<std::pair<double, double>>& rows)
    {
        std::string text;
        char line[64];
        for (const auto& [x, y] : rows) {
            std::snprintf(line, sizeof line, "%.17g,%.17g\n", x, y);
            text += line;
        }
        return text;
    }
};

// Uses its own Meter instead of the fixture and uninstalls it at the end. Channel 1 maps to chip 8
// channel 0, channel 2 to chip 0 channel 1 and channel 3 to chip 8 channel 1; each setup exports,
// sets period and duty and enables the channel.
TEST(Pwm, ChannelsMapOntoTheirChipsAndChannelNumbers)
{
    orvex_test::TempDir dir;
    sim::Meter meter(dir.path());
    platform::install(&meter);
    struct Case {
        int ch, chip, n;
    } cases[] = {{1, 8, 0}, {2, 0, 1}, {3, 8, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ch);
        EXPECT_EQ(pwm_setup(c.ch, 66666, 33333), 0);
        const auto& s = meter.model<sim::Pwm>().channel(c.chip, c.n);
        EXPECT_TRUE(s.exported);
        EXPECT_EQ(s.period_ns, 66666);
        EXPECT_EQ(s.duty_ns, 33333);
        EXPECT_TRUE(s.enabled);
    }
    // Again: the kernel refuses the second export, the rest is rewritten and
    // the clock keeps running from where it started.
    const int64_t started = meter.model<sim::Pwm>().channel(8, 0).enabled_at_ns;
    EXPECT_EQ(pwm_setup(1, 58920, 29460), 0);
    EXPECT_EQ(meter.model<sim::Pwm>().channel(8, 0).period_ns, 58920);
    EXPECT_EQ(meter.model<sim::Pwm>().channel(8, 0).exports, 1);
    EXPECT_EQ(meter.model<sim::Pwm>().channel(8, 0).enabled_at_ns, started);
    // Log level 1 after the defaults makes the error for channels 0 and 4 print; both calls return
    // -1.
    globals_set_defaults();
    globals_set_log_level(1);
    for (int bad : {0, 4}) {
        std::string out = orvex_test::printed([&] { EXPECT_EQ(pwm_setup(bad, 66666, 33333), -1); });
        EXPECT_EQ(out, "Error: Unsupported PWM channel\n");
    }
    platform::install(nullptr);
}

TEST(H12880Svp, FirstVideoSampleSearch)
{
    // An idle level of 0.85 V, then the video at the 0.55 V floor.
    auto drop_at = [](int i, double slew_samples) {
        // 500 samples idle at 0.85 V that fall to 0.55 V from sample i; with slew the fall passes
        // through 0.715 V and 0.61 V before reaching 0.55 V two samples later.
        std::vector<double> v(500, 0.85);
        for (size_t k = static_cast<size_t>(i); k < v.size(); ++k) v[k] = 0.55;
        if (slew_samples > 0) {
            v[static_cast<size_t>(i)] = 0.715;
            v[static_cast<size_t>(i) + 1] = 0.61;
            for (size_t k = static_cast<size_t>(i) + 2; k < v.size(); ++k) v[k] = 0.55;
        }
        return v;
    };
    // For VF50 a drop found up to sample 89 is returned and a later one gives 0; with no floor,
    // sample 88 counts because 0.55 is below 0.9 × 0.85 = 0.765. For VF61 a drop starting between
    // 80 and 88 gives the index two samples on, and any other input gives 87.
    struct Case {
        const char* name;
        bool vf61;
        std::vector<double> v;
        double floor;
        int svp;
    } cases[] = {
        {"VF50, floor subtracted: first sample at the floor", false, drop_at(88, 0), 0.55, 88},
        {"VF50, no floor: the drop below 90 % of two samples before", false, drop_at(88, 0), 0.0, 88},
        {"VF50, drop at the end of the window", false, drop_at(89, 0), 0.0, 89},
        {"VF50, drop after the window: not found", false, drop_at(90, 0), 0.0, 0},
        {"VF50, already at the floor when the window opens", false, drop_at(40, 0), 0.55, 65},
        {"VF50, no drop at all", false, std::vector<double>(500, 1.0), 0.0, 0},
        {"VF61, slewing drop: two samples on", true, drop_at(86, 1), 0.55, 88},
        {"VF61, drop at 80", true, drop_at(80, 1), 0.0, 82},
        {"VF61, drop at 88", true, drop_at(88, 1), 0.0, 90},
        {"VF61, drop too early", true, drop_at(79, 1), 0.0, 87},
        {"VF61, drop too late", true, drop_at(89, 1), 0.0, 87},
        {"VF61, no drop", true, std::vector<double>(500, 1.0), 0.0, 87},
        {"VF61, one sample", true, std::vector<double>(1, 1.0), 0.0, 87},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h12880_get_svp(c.vf61, c.v.data(), static_cast<int>(c.v.size()), c.floor), c.svp) << c.name;
}

// Without good calibration data the wavelength is 340 + 1.77 × pixel, so pixel 6 is 340 + 10.62 =
// 350.62 nm. With it, the polynomial A0 + B1 p + B2 p² + … + B5 p⁵ at pixel 10 gives 300 + 20 + 10
// + 10 + 10 + 10 = 360 nm.
TEST(H12880Wavelength, DefaultLineOrTheFactoryPolynomial)
{
    globals_set_defaults();
    EXPECT_DOUBLE_EQ(factory_calibrated_wavelength_nm(6), 350.62);
    EXPECT_DOUBLE_EQ(factory_calibrated_wavelength_nm(0), 340.0);
    globals_set_good_nm_cal_data(true);
    globals_set_nm_adj_A0(300);
    globals_set_nm_adj_B1(2);
    globals_set_nm_adj_B2(0.1);
    globals_set_nm_adj_B3(0.01);
    globals_set_nm_adj_B4(0.001);
    globals_set_nm_adj_B5(0.0001);
    EXPECT_NEAR(factory_calibrated_wavelength_nm(10), 300 + 20 + 10 + 10 + 10 + 10, 1e-9);
}

// The pulse lasts the integration time less 48 clock periods: VF50 at 66666 ns gives 266666.7 −
// 3200 = 263466.7 us, VF61 at 58920 ns gives 100000 − 2828.16 = 97171.84 us. At or below 3200 us
// on VF50 the expected length is 0.
TEST_F(H12880, TheStartPulseLastsTheIntegrationTimeLessFortyEightClocks)
{
    struct Case {
        const char* module;
        double int_time_us;
        double st_us;
    } cases[] = {
        {"VF50", 266666.7, 263466},
        {"VF61", 100000, 97171},
        {"VF50", 3200, 0},
        {"VF50", 3000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + std::to_string(c.int_time_us));
        globals_set_vf61(std::string(c.module) == "VF61");
        start(R"({"spectrum": {"source": "blackbody"}})");
        capture(0, c.int_time_us, false, false, true);
        // Each GPIO write itself takes two port calls (4 us).
        EXPECT_GE(last_st_us(), c.st_us);
        // The upper bound leaves 5 us for the port calls of the GPIO writes.
        EXPECT_LE(last_st_us(), c.st_us + 5);
        const auto& clk = model<sim::Pwm>().channel(8, 0);
        EXPECT_TRUE(clk.enabled);
        // The clock on chip 8 channel 0 runs at 66666 ns for VF50 and at 58920 ns for VF61, each
        // with a duty of half the period.
        EXPECT_EQ(clk.period_ns, globals_get_vf61() ? 58920 : 66666);
        EXPECT_EQ(clk.duty_ns, globals_get_vf61() ? 29460 : 33333);
    }
}

// Each point's wavelength must equal both the factory wavelength and the simulator's wavelength of
// pixel 6 + j, and its volts must follow the same pixel's signal; three captures per module run at
// different clock phases.
TEST_F(H12880, EachPointIsThePixelItsWavelengthSays)
{
    for (const char* module : {"VF50", "VF61"}) {
        SCOPED_TRACE(module);
        globals_set_defaults();
        globals_set_vf61(std::string(module) == "VF61");
        start(R"({"spectrum": {"source": "blackbody", "temperature_k": 3000, "noise_volts": 0}})");
        auto& spectrometer = model<sim::Spectrometer>();
        for (int round = 0; round < 3; ++round) {
            Spectrum s = capture(0, 266666.7, false, false, true);
            ASSERT_EQ(s.rc, 0);
            EXPECT_GT(s.nm[0], 349.0);
            // Point 0 lies above 349 nm while pixel 5 lies below it, so the first point can only
            // be pixel 6.
            EXPECT_LT(factory_calibrated_wavelength_nm(5), 349.0);
            for (int j = 0; j < kPoints; ++j) {
                const auto k = static_cast<size_t>(j);
                ASSERT_DOUBLE_EQ(s.nm[k], factory_calibrated_wavelength_nm(6 + j));
                ASSERT_DOUBLE_EQ(s.nm[k], spectrometer.pixel_nm(6 + j));
            }
            // Volts over the model's relative signal is one constant: the
            // pixels are not shifted.
            const double scale = s.v[150] / spectrometer.pixel_signal(156);
            for (int j = 0; j < kPoints; ++j)
                EXPECT_NEAR(s.v[static_cast<size_t>(j)], scale * spectrometer.pixel_signal(6 + j), 2e-3) << j;
            // The next capture starts at another phase of the clock.
            platform::sleep_us(12345);
        }
    }
}

TEST_F(H12880, WithoutWavelengthCalibrationPixelSixIsTheFirst)
{
    start(R"({"spectrum": {"source": "blackbody"}})");
    globals_set_good_nm_cal_data(false);
    Spectrum s = capture(1, 266666.7, false, false, true);
    ASSERT_EQ(s.rc, 0);
    EXPECT_DOUBLE_EQ(s.nm[0], 350.62);
    // Point 232 is pixel 238 on the default line.
    EXPECT_DOUBLE_EQ(s.nm[232], 340.0 + 1.77 * 238);
}

// Traced through the cases: 0 in range, -2 saturated, -1 failed capture, and -3 when the signal is
// below twice the floor, which wins over saturation. The outputs stay unwritten when the capture
// fails or nothing rises above the floor.
TEST_F(H12880, ResultCodes)
{
    struct Case {
        const char* name;
        std::string scene;
        double floor;
        int rc;
        bool written;
    } cases[] = {
        {"in range", R"({"spectrum": {}})", 0.55, 0, true},
        {"saturated", R"({"spectrum": {"volts_per_s": 100}})", 0.55, -2, true},
        {"too weak: below twice the floor", R"({"spectrum": {"level": 0}})", 0.55, -3, true},
        {"too weak: above the floor, below twice it", R"({"spectrum": {"level": 0.5}})", 0.55, -3, true},
        {"too weak wins over saturated", R"({"spectrum": {"volts_per_s": 100}})", 2.0, -3, true},
        {"nothing above the floor: outputs left alone", R"({"spectrum": {"level": 0}})", 3.0, -3, false},
        {"capture failed", R"({"adc": {"short_buffer": 100}})", 0.55, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_defaults();
        start(c.scene);
        globals_set_h12880_floor_volts(c.floor);
        // Uncorrected: the corrections scale the values the weak test looks at.
        Spectrum s = capture(1, 266666.7, false, false, true);
        EXPECT_EQ(s.rc, c.rc);
        // nm[0] keeps its -1 fill unless the capture wrote the outputs.
        EXPECT_EQ(s.nm[0] > 349.0, c.written);
        if (c.written) {
            // Written results are scaled so that no point exceeds 1.
            EXPECT_LE(*std::max_element(s.v.begin(), s.v.end()), 1.0);
            // Samples below the floor count as no light, not as negative light.
            EXPECT_GE(*std::min_element(s.v.begin(), s.v.end()), 0.0);
        } else {
            EXPECT_EQ(s.nm[0], -1.0);
            EXPECT_EQ(s.v[0], -1.0);
        }
    }
}

// Only a sample above the saturation voltage is saturated: one at the
// converter's full scale, set as the limit, is not.
TEST_F(H12880, SaturationIsAboveTheLimit)
{
    // At 100 V/s the raw samples (zero false) reach the converter's full scale, above 3.2 V; with
    // the limit at that value the capture is not saturated, and 1 mV below it it is.
    start(R"({"spectrum": {"volts_per_s": 100}})");
    const Spectrum raw = capture(0, 266666.7, false, false, false);
    const double full_scale = *std::max_element(raw.v.begin(), raw.v.end());
    EXPECT_GT(full_scale, 3.2);
    globals_set_h12880_saturation_volts(full_scale);
    EXPECT_EQ(capture(0, 266666.7, false, false, false).rc, 0);
    globals_set_h12880_saturation_volts(full_scale - 0.001);
    EXPECT_EQ(capture(0, 266666.7, false, false, false).rc, -2);
}

// The scale comes from the pixels up to 800 nm: a stronger line beyond
// leaves the strongest point below it at 1.
TEST_F(H12880, TheMaximumIsTakenUpTo800nm)
{
    start(R"({"spectrum": {"source": "lines", "lines": [[550, 1], [830, 3]]}})");
    const Spectrum s = capture(1, 266666.7, false, false, true);
    ASSERT_EQ(s.rc, 0);
    EXPECT_DOUBLE_EQ(*std::max_element(s.v.begin(), s.v.end()), 1.0);
}

// Rows lie on the wavelengths of pixels 20, 40, 60 and 80, and the ratio to the plain capture
// equals the table value there. Between rows it is linear in wavelength, so pixel 30 gets 2 + 2 ×
// (w30 − w20)/(w40 − w20); outside 20 to 80 the ratio is 1.
TEST_F(H12880, SensitivityIsInterpolatedBetweenRowsAndAppliedOnce)
{
    start(R"({"spectrum": {"source": "blackbody", "noise_volts": 0}})");
    const double w20 = factory_calibrated_wavelength_nm(20), w40 = factory_calibrated_wavelength_nm(40),
                 w60 = factory_calibrated_wavelength_nm(60), w80 = factory_calibrated_wavelength_nm(80);
    put("/home/root/config/h12880-typ-rsp.csv", table({{w20, 2}, {w40, 4}, {w60, 4}, {w80, 1}}));
    // The tables are read by h12880_init, so it runs again after the file is written.
    h12880_init();
    const Spectrum plain = capture(0, 266666.7, false, false, true);
    Spectrum adjusted;
    // The success message needs log level 3; the level is lowered inside the lambda so only this
    // capture's output is collected.
    std::string log = orvex_test::printed([&] {
        globals_set_log_level(3);
        adjusted = capture(0, 266666.7, false, true, true);
        globals_set_log_level(0);
    });
    ASSERT_EQ(adjusted.rc, 0);
    // Turns a pixel number into its point index, pixel 6 being point 0.
    auto ratio = [&](int pixel) {
        const auto j = static_cast<size_t>(pixel - 6);
        return adjusted.v[j] / plain.v[j];
    };
    const double w30 = factory_calibrated_wavelength_nm(30);
    EXPECT_NEAR(ratio(20), 2.0, 1e-9);
    EXPECT_NEAR(ratio(40), 4.0, 1e-9) << "a sample on a row is corrected once";
    EXPECT_NEAR(ratio(30), 2.0 + 2.0 * (w30 - w20) / (w40 - w20), 1e-9);
    EXPECT_NEAR(ratio(70), 4.0 - 3.0 * (factory_calibrated_wavelength_nm(70) - w60) / (w80 - w60), 1e-9);
    EXPECT_NEAR(ratio(80), 1.0, 1e-9);
    EXPECT_NEAR(ratio(10), 1.0, 1e-12) << "below the table";
    EXPECT_NEAR(ratio(100), 1.0, 1e-12) << "above the table";
    EXPECT_THAT(log, HasSubstr("Success: Spectrometer sensitivity applied\n"));
}

// A transmittance of 2 halves the points, so the value is divided out. The table starts at 430 nm,
// yet points below 440 nm are left as they are; from 440 to 700 nm each is halved and beyond 700
// nm nothing changes.
TEST_F(H12880, AnInputFilterTableFromFourThirtyIsTrustedFromFourForty)
{
    start(R"({"spectrum": {"source": "blackbody", "noise_volts": 0}})");
    put("/home/root/config/orvex-input-filter.csv", table({{430, 2}, {500, 2}, {600, 2}, {700, 2}}));
    h12880_init();
    const Spectrum plain = capture(0, 266666.7, false, false, true);
    const Spectrum filtered = capture(0, 266666.7, true, false, true);
    ASSERT_EQ(filtered.rc, 0);
    // The counts make sure both ranges actually hold points, so the checks above cannot pass on an
    // empty range.
    int below = 0, inside = 0;
    for (size_t j = 0; j < kPoints; ++j) {
        const double nm = plain.nm[j];
        const double r = filtered.v[j] / plain.v[j];
        if (nm >= 430 && nm < 440) {
            EXPECT_DOUBLE_EQ(r, 1.0) << nm;
            ++below;
        } else if (nm >= 440 && nm <= 700) {
            EXPECT_NEAR(r, 0.5, 1e-12) << nm;
            ++inside;
        } else {
            EXPECT_DOUBLE_EQ(r, 1.0) << nm;
        }
    }
    EXPECT_GT(below, 3);
    EXPECT_GT(inside, 100);
}

// A transmittance of zero is no factor to divide by: those points stay as
// they are.
TEST_F(H12880, AZeroTransmittanceLeavesItsPointsUncorrected)
{
    start(R"({"spectrum": {"source": "blackbody", "noise_volts": 0}})");
    put("/home/root/config/orvex-input-filter.csv", table({{300, 0}, {450, 0}, {460, 0.5}, {900, 0.5}}));
    h12880_init();
    const Spectrum plain = capture(0, 266666.7, false, false, true);
    const Spectrum filtered = capture(0, 266666.7, true, false, true);
    ASSERT_EQ(filtered.rc, 0);
    // Points between 450 and 460 nm are not checked, since there the table rises from 0 to 0.5.
    for (size_t j = 0; j < kPoints; ++j) {
        const double nm = plain.nm[j];
        if (nm <= 450) {
            EXPECT_DOUBLE_EQ(filtered.v[j], plain.v[j]) << nm;
        } else if (nm >= 460) {
            EXPECT_NEAR(filtered.v[j] / plain.v[j], 2.0, 1e-12) << nm;
        }
    }
}

// Two rows at 450 nm mean a zero-width interval: points from 400 to 450 nm are doubled, the 3 from
// 450 to 500 nm is never applied, and no success message is logged.
TEST_F(H12880, AZeroWidthRowStopsTheCorrectionWhereItIsMet)
{
    start(R"({"spectrum": {"source": "blackbody", "noise_volts": 0}})");
    put("/home/root/config/h12880-typ-rsp.csv", table({{400, 2}, {450, 2}, {450, 3}, {500, 3}}));
    h12880_init();
    const Spectrum plain = capture(0, 266666.7, false, false, true);
    Spectrum adjusted;
    std::string log = orvex_test::printed([&] {
        globals_set_log_level(3);
        adjusted = capture(0, 266666.7, false, true, true);
        globals_set_log_level(0);
    });
    for (size_t j = 0; j < kPoints; ++j) {
        const double nm = plain.nm[j];
        const double r = adjusted.v[j] / plain.v[j];
        EXPECT_DOUBLE_EQ(r, nm >= 400 && nm <= 450 ? 2.0 : 1.0) << nm;
    }
    EXPECT_THAT(log, Not(HasSubstr("Spectrometer sensitivity applied")));
}

// At init a missing sensitivity table and an unusable filter table each log one error, and the
// reader returns -1 for the missing file. A capture asking for both corrections still returns 0
// but reports each as unknown.
TEST_F(H12880, MissingTablesAreReportedAndLeftOut)
{
    start(R"({"spectrum": {}})");
    std::remove(host("/home/root/config/h12880-typ-rsp.csv").c_str());
    put("/home/root/config/orvex-input-filter.csv", "350,1\n400,1\n450,1\n");  // three rows: unusable
    globals_set_log_level(1);
    std::string out = orvex_test::printed([] { h12880_init(); });
    EXPECT_EQ(out,
              "Error: Issue reading spectrometer sensitivity file\n"
              "Error: Issue reading input filter transmittance file\n");
    out = orvex_test::printed([] { EXPECT_EQ(h12880_read_wavelength_sensitivty_file(), -1); });
    EXPECT_EQ(out, "Error: Issue reading spectrometer sensitivity file\n");
    Spectrum s;
    out = orvex_test::printed([&] { s = capture(1, 266666.7, true, true, true); });
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(out, "Error: Spectrometer sensitivity unknown\nError: Input filter transmittance unknown\n");

    // The PTFE table stands in for a missing input-filter table.
    put("/home/root/config/PTFE-transmittance.csv", table({{300, 0.5}, {500, 0.5}, {700, 0.5}, {900, 0.5}}));
    out = orvex_test::printed([] { h12880_init(); });
    // After h12880_init rereads the files, a filtered capture logs nothing, so the PTFE table was
    // taken.
    out = orvex_test::printed([&] { s = capture(1, 266666.7, true, false, true); });
    EXPECT_EQ(out, "");
}

// A covered sensor gives its floor to within 2 mV, and a line below 380 nm does not count; a lit
// sensor returns more than 0.6 V. A saturated or failed capture returns the 0.53 V default.
TEST_F(H12880, DarkFloor)
{
    struct Case {
        const char* name;
        std::string scene;
        double floor;
        double tolerance;
    } cases[] = {
        {"covered", R"({"spectrum": {"level": 0, "floor_volts": 0.61}})", 0.61, 0.002},
        {"a line below 380 nm is left out",
         R"({"spectrum": {"source": "lines", "lines": [[360, 1]], "floor_volts": 0.61}})", 0.61, 0.002},
        {"a lit sensor measures its signal", R"({"spectrum": {"volts_per_s": 2}})", -1, 0},
        {"saturated: the default", R"({"spectrum": {"volts_per_s": 200}})", 0.53, 0},
        {"capture failed: the default", R"({"adc": {"short_buffer": 10}})", 0.53, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_defaults();
        start(c.scene);
        const double floor = h12880_get_floor(128000);
        // A negative expected floor marks the case that has only a lower bound.
        if (c.floor < 0) {
            EXPECT_GT(floor, 0.6);
        } else {
            EXPECT_NEAR(floor, c.floor, c.tolerance);
        }
    }
}

}  // namespace

// Spectrum processing: the measurement on the virtual meter and its pieces.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "display/st7565.h"
#include "light/specrend.h"
#include "light/spectrum.h"
#include "sensors/presence.h"
#include "service/calibrate.h"
#include "sim/gpio.h"
#include "sim/optics_data.h"
#include "sim/st7565.h"
#include "tests/fixture.h"

namespace {

using ::testing::HasSubstr;

class Spectra : public orvex_test::MeterTest {
protected:
    // start() loads the scene, reads the config, starts calibration and needs spectrum_init() to
    // return 0, in that order. An ASSERT failure here only leaves this helper, so the calling test
    // carries on.
    void start(const std::string& scene_json)
    {
        scene(scene_json);
        config_read();
        calibrate_init();
        ASSERT_EQ(spectrum_init(), 0);
    }
    // Integration times of the captures since the last call, microseconds.
    std::vector<double> st_pulses()
    {
        std::vector<double> out;
        const auto& h = model<sim::Gpio>().history(46);
        // j >= 1 keeps h[j - 1] valid; starting at seen_ still measures a pulse whose rising edge
        // was read by the previous call.
        for (size_t j = seen_; j < h.size(); ++j)
            if (j >= 1 && h[j].level == 0 && h[j - 1].level == 1) out.push_back((h[j].t_s - h[j - 1].t_s) * 1e6);
        seen_ = h.size();
        return out;
    }
    size_t seen_ = 0;
};

// Builds n CSV rows in 5 nm steps from 380, each with value 0.5. For example, rows(2) is
// "380,0.5\n385,0.5\n".
std::string rows(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i) text += std::to_string(380 + 5 * i) + ",0.5\n";
    return text;
}

TEST_F(Spectra, InitNeedsTheH12880AndReadsCurvesForTheCircadianTypes)
{
    struct Case {
        const char* name;
        const char* device;
        int device_type;
        int rc;
        std::string log;
    } cases[] = {
        {"environment monitor", "h12880", 0, 0, ""},
        {"circadian", "h12880", 10, 0, ""},
        {"lux meter: curves not read", "h12880", 1, 0, ""},
        {"no spectrometer", "None", 0, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_defaults();
        config_read();
        globals_set_spectrum_device(c.device);
        globals_set_device_type(c.device_type);
        // The pixel count is preset to 5, so the check below shows that a successful init sets 233
        // and a failed one leaves 5.
        globals_set_spectrum_pixels(5);
        globals_set_log_level(1);
        std::string out = orvex_test::printed([&] { EXPECT_EQ(spectrum_init(), c.rc); });
        EXPECT_EQ(out, c.log);
        // The type-1 case succeeds without reading the curves, and the type-0 and type-10 cases
        // read them. No case logs anything at log level 1.
        EXPECT_EQ(globals_get_spectrum_pixels(), c.rc == 0 ? 233u : 5u);
    }
}

TEST_F(Spectra, ACurveNeedsMoreThanSixtyRows)
{
    struct Case {
        int rows;
        int rc;
    } cases[] = {{0, -1}, {60, -1}, {61, 0}, {100, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        // Both curve files get the same rows; 60 is the largest count that fails and 61 the
        // smallest that succeeds. On failure each reader logs its own line, circadian first.
        put("/home/root/config/circadian.csv", rows(c.rows));
        put("/home/root/config/visual.csv", rows(c.rows));
        globals_set_log_level(1);
        std::string out = orvex_test::printed([&] {
            EXPECT_EQ(spectrum_read_circadian_file(), c.rc);
            EXPECT_EQ(spectrum_read_visual_file(), c.rc);
        });
        EXPECT_EQ(out, c.rc == 0 ? "" : "Error: Issue reading circadian curve file\nError: Issue reading visual curve file\n");
    }
}

TEST(SpectrumMath, WeightedIntegral)
{
    globals_set_defaults();
    struct Case {
        const char* name;
        std::vector<double> wl, value, scale_wl, scale;
        double want;
    } cases[] = {
        {"flat by flat", {400, 425, 450, 475, 500}, {1, 1, 1, 1, 1}, {400, 500}, {1, 1}, 100},
        {"weights interpolated; a zero weight breaks the trapezoid", {400, 450, 500}, {1, 1, 1}, {400, 500}, {0, 1}, 37.5},
        {"a point outside the curve breaks the chain", {390, 400, 410}, {1, 1, 1}, {400, 500}, {1, 1}, 10},
        {"only points outside", {300, 310, 900}, {1, 1, 1}, {400, 500}, {1, 1}, 0},
        {"no points", {}, {}, {400, 500}, {1, 1}, 0},
        {"a zero-width segment spoils it all", {400, 450, 500}, {1, 1, 1}, {400, 420, 420, 500}, {1, 1, 1, 1}, -1},
    };
    // Traces: a flat 1 from 400 to 500 gives 100. Weights 0, 0.5, 1 at 400, 450, 500: the zero
    // weight drops the first segment, leaving (0.5 + 1) / 2 × 50 = 37.5. The 390 point outside the
    // curve leaves only 400 to 410, giving 10. No points give 0, and a zero-width segment in the
    // curve gives -1.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(get_weighted_integral(c.wl.data(), c.value.data(), static_cast<int>(c.wl.size()),
                                               c.scale_wl.data(), c.scale.data(), static_cast<int>(c.scale.size())),
                         c.want)
            << c.name;
    }
}

TEST(SpectrumMath, ResamplingMeansEachBin)
{
    // With 10 nm bins [c - 5, c + 5) around c = 350, 360, and so on: bin 0 gets 345.0, 350 and
    // 354.99, whose mean is (1 + 2 + 3) / 3 = 2, while 344.9 is outside. Bin 1 gets only 355.0, so
    // 10. Bin 50 gets 849, so 7, while 855 is outside.
    const std::vector<double> wl{344.9, 345.0, 350.0, 354.99, 355.0, 849.0, 855.0};
    const std::vector<double> v{100, 1, 2, 3, 10, 7, 100};
    std::array<double, 101> out_wl{}, out{};
    EXPECT_EQ(spectrum_reduce_wl_resolution(10, wl.data(), v.data(), 7, out_wl.data(), out.data()), 51);
    EXPECT_EQ(out_wl[0], 350);
    EXPECT_EQ(out_wl[50], 850);
    EXPECT_DOUBLE_EQ(out[0], 2.0) << "[345, 355)";
    EXPECT_DOUBLE_EQ(out[1], 10.0);
    EXPECT_DOUBLE_EQ(out[2], 0.0) << "an empty bin";
    EXPECT_DOUBLE_EQ(out[50], 7.0) << "855 is outside [845, 855)";
    // The 5 nm grid has 101 bins, so both output arrays are sized for it. Its bin 0 is [347.5,
    // 352.5), which holds only 350, so 2.
    EXPECT_EQ(spectrum_reduce_wl_resolution(5, wl.data(), v.data(), 7, out_wl.data(), out.data()), 101);
    EXPECT_EQ(out_wl[1], 355);
    EXPECT_DOUBLE_EQ(out[0], 2.0) << "[347.5, 352.5)";
    const std::vector<double> wl5{347.5, 352.4, 352.5}, v5{4, 6, 9};
    // 347.5 and 352.4 both fall in bin 0, with mean (4 + 6) / 2 = 5; 352.5 starts bin 1, so 9.
    EXPECT_EQ(spectrum_reduce_wl_resolution(5, wl5.data(), v5.data(), 3, out_wl.data(), out.data()), 101);
    EXPECT_DOUBLE_EQ(out[0], 5.0) << "both ends of [347.5, 352.5)";
    EXPECT_DOUBLE_EQ(out[1], 9.0);
}

TEST(SpectrumMath, PeaksOfNormalisedSpectra)
{
    globals_set_defaults();
    // Pixel spacing of the unit and the slit's 12 nm width.
    auto spectrum = [](std::vector<std::pair<double, double>> lines, int count) {
        std::pair<std::vector<double>, std::vector<double>> s;
        for (int p = 6; p < 6 + count; ++p) {
            const double nm = sim::optics::pixel_nm(sim::optics::kWavelengthCoefficients, p);
            double v = 0;
            for (auto [at, h] : lines) v += h * std::exp(-4 * std::log(2.0) * (nm - at) * (nm - at) / 144.0);
            s.first.push_back(nm);
            s.second.push_back(v);
        }
        return s;
    };
    std::vector<std::pair<double, double>> eleven;
    // Eleven equal lines at 400, 430 and so on up to 700; only the first ten slots are filled, so
    // the 700 line is not reported.
    for (int k = 0; k < 11; ++k) eleven.emplace_back(400 + 30 * k, 1.0);
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> lines;
        int count;
        // Each peak lists two values because the peak wavelength may come out at either whole
        // number next to the line.
        std::vector<std::vector<int>> want;  // per peak: acceptable values
    } cases[] = {
        {"one line at 550", {{550, 1.0}}, 233, {{549, 550}}},
        {"two lines", {{450, 1.0}, {610, 0.6}}, 233, {{449, 450}, {609, 610}}},
        {"a line below the threshold is no peak", {{450, 1.0}, {610, 0.14}}, 233, {{449, 450}}},
        {"ten at most", eleven, 233, {{399, 400}, {429, 430}, {459, 460}, {489, 490}, {519, 520}, {549, 550},
                                       {579, 580}, {609, 610}, {639, 640}, {669, 670}}},
        {"too few points", {{360, 1.0}}, 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = spectrum(c.lines, c.count);
        // Slots start at -1, so any slot the call leaves untouched reads -1, including every slot
        // in the ten-point case.
        for (int k = 0; k < 10; ++k) globals_set_spectrum_peak_nm(k, -1);
        EXPECT_EQ(spectrum_get_peaks(s.first.data(), s.second.data(), c.count), 0);
        for (size_t k = 0; k < 10; ++k) {
            const int got = globals_get_spectrum_peak_nm(static_cast<int>(k));
            if (k < c.want.size()) {
                EXPECT_THAT(c.want[k], ::testing::Contains(got)) << k;
            } else {
                EXPECT_EQ(got, -1) << k;
            }
        }
    }
}

// A peak needs three rising points before it and three falling after it,
// each above 15 % of the largest point.
TEST(SpectrumMath, PeakNeedsThreeRisingAndThreeFallingPointsAboveFifteenPercent)
{
    globals_set_defaults();
    // 21 points, 500 to 520 nm, on a floor of 0.1.
    auto points = [](std::vector<std::pair<int, double>> set) {
        std::vector<double> v(21, 0.1);
        for (auto [i, value] : set) v[static_cast<size_t>(i)] = value;
        return v;
    };
    auto slope = [&](double top) {
        std::vector<std::pair<int, double>> set;
        // Points 6 to 14 are top - 0.001 × |i - 10|. With top 0.154 they run 0.150, 0.151 up to
        // 0.154 and back down. With top 0.150 they run 0.146 to 0.150, none above 0.150, and no
        // peak is found.
        for (int i = 6; i <= 14; ++i) set.emplace_back(i, top - 0.001 * std::abs(i - 10));
        return points(set);
    };
    struct Case {
        const char* name;
        std::vector<double> v;
        int peak_nm;  // -1: none
    } cases[] = {
        {"four steps up to 0.154 from 0.150", slope(0.154), 510},
        {"four steps up to 0.150: none above", slope(0.150), -1},
        {"three up, five down", points({{8, 0.3}, {9, 0.5}, {10, 1}, {11, 0.8}, {12, 0.6}, {13, 0.4}, {14, 0.2}}), 510},
        {"two up, five down", points({{9, 0.5}, {10, 1}, {11, 0.8}, {12, 0.6}, {13, 0.4}, {14, 0.2}}), -1},
        {"five up, two down", points({{6, 0.2}, {7, 0.4}, {8, 0.6}, {9, 0.8}, {10, 1}, {11, 0.5}}), -1},
    };
    std::vector<double> wl;
    // Index i is 500 + i nm, so index 10, the top in every case, is 510 nm.
    for (int i = 0; i < 21; ++i) wl.push_back(500 + i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int k = 0; k < 10; ++k) globals_set_spectrum_peak_nm(k, -1);
        EXPECT_EQ(spectrum_get_peaks(wl.data(), c.v.data(), 21), 0);
        EXPECT_EQ(globals_get_spectrum_peak_nm(0), c.peak_nm);
        EXPECT_EQ(globals_get_spectrum_peak_nm(1), -1);
    }
}

// A file may give any number as a wavelength: a peak beyond what an int
// holds is kept at the end of the range, not turned into garbage.
TEST(SpectrumMath, PeakAtAWavelengthBeyondAnInt)
{
    globals_set_defaults();
    std::vector<double> wl, v;
    for (int i = 0; i < 20; ++i) {
        wl.push_back(400 + 5 * i);
        // Values rise by 0.09 per step to 1.0 at index 10, then fall the same way. Both far
        // wavelengths exceed INT_MAX (about 2.147e9), and each must be stored as INT_MAX.
        v.push_back(1.0 - 0.09 * std::abs(i - 10));
    }
    for (double far : {5e44, 3e9}) {
        SCOPED_TRACE(far);
        wl[10] = far;
        globals_set_spectrum_peak_nm(0, -1);
        EXPECT_EQ(spectrum_get_peaks(wl.data(), v.data(), 20), 0);
        EXPECT_EQ(globals_get_spectrum_peak_nm(0), INT_MAX);
    }
}

TEST(SpectrumMath, AZeroSpectrumFlagsSaturation)
{
    globals_set_defaults();
    std::array<double, 233> wl{};
    for (size_t i = 0; i < wl.size(); ++i) wl[i] = 350 + 1.8 * static_cast<double>(i);
    for (int code : {-2, -3, -1}) {
        SCOPED_TRACE(code);
        // Nonzero values are set first, so the checks show that spectrum_zero resets them.
        globals_set_spectrum_value(3, 0.7);
        globals_set_circadian_m_ratio(0.4);
        spectrum_zero(code, wl.data());
        // Code -2 stores a colour temperature of 1; -3 and -1 store 0. For every code: melanopic
        // lux 0, ratio 1, spectrum values 0, wavelengths copied from the argument, and a 101-point
        // grid from 350 to 850 nm with zero values.
        EXPECT_EQ(globals_get_color_temperature(var_type::latest), code == -2 ? 1.0 : 0.0);
        EXPECT_EQ(globals_get_circadian_m_lux(var_type::latest), 0.0);
        EXPECT_EQ(globals_get_circadian_m_ratio(var_type::latest), 1.0);
        EXPECT_EQ(globals_get_spectrum_value(3), 0.0);
        EXPECT_EQ(globals_get_spectrum_wavelength(3), wl[3]);
        EXPECT_EQ(globals_get_spectrum_fixed_nm_dps(), 101u);
        EXPECT_EQ(globals_get_spectrum_fixed_nm_wl(0), 350.0);
        EXPECT_EQ(globals_get_spectrum_fixed_nm_wl(100), 850.0);
        EXPECT_EQ(globals_get_spectrum_fixed_nm_value(50), 0.0);
    }
}

// Melanopic over photopic of a spectrum, as the curves define it, on the
// ideal source.
double mp_ratio_of(double (*source)(double nm, double k), double k)
{
    // Returns NaN when the colord file cannot be read.
    std::vector<sim::optics::Sampled> cmf;
    std::string error;
    if (!sim::optics::read_colord(sim::optics::kColordCmf, cmf, error)) return NAN;
    double peak = 0;
    // The template peak is taken on a 5 nm grid and then divides each 1 nm sample, so the
    // melanopic curve tops out near 1.
    for (int nm = 380; nm <= 780; nm += 5) peak = std::max(peak, sim::optics::melanopic_template(nm));
    double c = 0, v = 0;
    for (double nm = 380; nm <= 770; nm += 1) {
        c += source(nm, k) * sim::optics::melanopic_template(nm) / peak;
        // cmf[1] is the second set in the colord file and serves as the photopic weight. Both sums
        // use the same 1 nm steps, so the step width cancels in c / v.
        v += source(nm, k) * cmf[1].at(nm);
    }
    // The 1.2176 factor is the whole ratio expected when both curves are the same.
    return c / v * 1.2176;
}

TEST_F(Spectra, AMeasurementStoresTheNormalisedSpectrumAndItsMetrics)
{
    start(R"({"spectrum": {"source": "blackbody", "temperature_k": 2856}})");
    globals_set_light_level(500.0);
    ASSERT_EQ(spectrum_get(), 0);
    EXPECT_EQ(st_pulses().size(), 10u);
    double max = 0;
    for (int i = 0; i < 232; ++i) {
        const double nm = globals_get_spectrum_wavelength(i);
        EXPECT_GT(nm, 349.0);
        if (nm >= 400 && nm <= 800) max = std::max(max, globals_get_spectrum_value(i));
    }
    // Normalised to its largest point: the last (768 nm), which the store
    // does not keep (it takes points 0 to 231); the one before is next to it.
    EXPECT_LT(max, 1.0);
    EXPECT_GT(max, 0.99);
    // The tolerance of 57 K is 2 % of 2856.
    EXPECT_NEAR(globals_get_color_temperature(var_type::latest), 2856, 57);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(globals_get_spectrum_peak_nm(k), -1) << "a rising spectrum has no peaks";

    if (std::filesystem::exists(sim::optics::kColordCmf)) {
        const double ratio = mp_ratio_of(sim::optics::planck, 2856);
        EXPECT_NEAR(globals_get_circadian_m_ratio(var_type::latest), ratio, 0.02 * ratio);
    }
    // The melanopic lux is the light level set above times the stored ratio.
    EXPECT_DOUBLE_EQ(globals_get_circadian_m_lux(var_type::latest),
                     500.0 * globals_get_circadian_m_ratio(var_type::latest));

    // The 5-nm grid in absolute irradiance: its photopic integral is the
    // light level again.
    ASSERT_EQ(globals_get_spectrum_fixed_nm_dps(), 101u);
    std::array<double, 101> wl{}, val{};
    for (int i = 0; i < 101; ++i) {
        wl[static_cast<size_t>(i)] = globals_get_spectrum_fixed_nm_wl(i);
        val[static_cast<size_t>(i)] = globals_get_spectrum_fixed_nm_value(i);
    }
    EXPECT_EQ(wl[0], 350);
    EXPECT_EQ(wl[100], 850);
    std::array<double, 100> vis_wl{}, vis{};
    // The parser returns the number of rows read, at most 100, and spectrum_read_visual_file needs
    // more than 60.
    const int n = config_parse_2d_double_csv(config_path("visual.csv").c_str(), vis_wl, vis, 100);
    ASSERT_GT(n, 60);
    // Weighting the absolute 5 nm grid by the visual curve and scaling must give back the 500 set
    // as the light level, within 1e-9.
    EXPECT_NEAR(683.002 * get_weighted_integral(wl.data(), val.data(), 101, vis_wl.data(), vis.data(), n) / 1000, 500,
                1e-9);
}

// With one curve for both weightings the ratio is the melanopic factor alone.
TEST_F(Spectra, WithOneCurveForBothTheRatioIsTheMelanopicFactor)
{
    scene(R"({"spectrum": {"source": "blackbody", "temperature_k": 4000}})");
    config_read();
    calibrate_init();
    // The flat curves must be written before spectrum_init so that it reads them. That is why this
    // test repeats start's steps instead of calling it.
    put("/home/root/config/circadian.csv", rows(80));
    put("/home/root/config/visual.csv", rows(80));
    ASSERT_EQ(spectrum_init(), 0);
    globals_set_light_level(500.0);
    ASSERT_EQ(spectrum_get(), 0);
    // With equal curves at 0.5, the melanopic and photopic integrals are equal, so the ratio is
    // only the constant factor.
    EXPECT_NEAR(globals_get_circadian_m_ratio(var_type::latest), 1.2176, 1e-12);
    EXPECT_NEAR(globals_get_circadian_m_lux(var_type::latest), 500.0 * 1.2176, 1e-9);
}

// Only 400 to 800 nm sets the scale: a stronger ultraviolet line stays above 1.
TEST_F(Spectra, TheLargestPointFrom400To800nmIsOne)
{
    // The 385 nm line is three times the 550 nm line. Scaling uses only 400 to 800 nm, so the 550
    // point becomes 1.0 and the ultraviolet points stay well above 1.5.
    start(R"({"spectrum": {"source": "lines", "lines": [[385, 3], [550, 1]]}})");
    ASSERT_EQ(spectrum_get(), 0);
    double in_range = 0, ultraviolet = 0;
    for (int i = 0; i < 232; ++i) {
        const double nm = globals_get_spectrum_wavelength(i), v = globals_get_spectrum_value(i);
        if (nm >= 400 && nm <= 800) in_range = std::max(in_range, v);
        else ultraviolet = std::max(ultraviolet, v);
    }
    EXPECT_DOUBLE_EQ(in_range, 1.0);
    EXPECT_GT(ultraviolet, 1.5);
}

// McCamy's cubic runs off for colours far from white: the stored colour
// temperature is held to 0 to 20000 K.
TEST_F(Spectra, ColourTemperatureIsHeldBetweenZeroAnd20000K)
{
    const struct {
        const char* lines;
        double cct;
    } cases[] = {
        {"[[495, 1]]", 20000},          // cyan: far above
        {"[[450, 1], [530, 0.46]]", 0},  // blue with some green: below zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        start(std::string(R"({"spectrum": {"source": "lines", "lines": )") + c.lines + "}}");
        ASSERT_EQ(spectrum_get(), 0);
        // The results are exact, 20000 and 0, because the stored value is clamped rather than
        // computed near them.
        EXPECT_EQ(globals_get_color_temperature(var_type::latest), c.cct);
    }
}

// The colour temperature is that of the spectrum resampled to 10 nm.
TEST_F(Spectra, ColourTemperatureIsOfTheTenNanometreSpectrum)
{
    // noise_volts 0 makes the spectrum repeatable, so it can be recomputed to within 0.01 K.
    start(R"({"spectrum": {"source": "lines", "lines": [[455, 1], [545, 0.8], [610, 0.6]], "noise_volts": 0}})");
    ASSERT_EQ(spectrum_get(), 0);
    // The store keeps points 0 to 231; the last one, at 768 nm, is dark here.
    std::array<double, 233> wl{}, val{};
    for (int i = 0; i < 232; ++i) {
        wl[static_cast<size_t>(i)] = globals_get_spectrum_wavelength(i);
        val[static_cast<size_t>(i)] = globals_get_spectrum_value(i);
    }
    // The missing last point is rebuilt one pixel step beyond 231 with value 0, as the stored
    // points leave it out and it is dark here.
    wl[232] = wl[231] + (wl[231] - wl[230]);
    std::array<double, 51> wl10{}, val10{};
    ASSERT_EQ(spectrum_reduce_wl_resolution(10, wl.data(), val.data(), 233, wl10.data(), val10.data()), 51);
    double cct = 0;
    ASSERT_EQ(spectrum_to_cct(wl10.data(), val10.data(), 51, &cct), 0);
    EXPECT_NEAR(globals_get_color_temperature(var_type::latest), cct, 0.01);
}

TEST_F(Spectra, OtherDeviceTypesGetNoCircadianMetrics)
{
    start(R"({"spectrum": {}})");
    // Type 2 is set after start(), so init ran under the default type and only the measurement
    // sees type 2. Its circadian values match those of spectrum_zero: 0 lux and ratio 1.
    globals_set_device_type(2);
    globals_set_light_level(500.0);
    ASSERT_EQ(spectrum_get(), 0);
    EXPECT_EQ(globals_get_circadian_m_lux(var_type::latest), 0.0);
    EXPECT_EQ(globals_get_circadian_m_ratio(var_type::latest), 1.0);
}

TEST_F(Spectra, SaturationHalvesTheIntegrationTime)
{
    struct Case {
        const char* name;
        double volts_per_s;
        int rc;
        std::vector<double> int_times_us;
    } cases[] = {
        {"bright: two halvings", 30, 0,
         {266666.7, 133333.3, 66666.7, 66666.7, 66666.7, 66666.7, 66666.7, 66666.7, 66666.7, 66666.7, 66666.7,
          66666.7}},
        {"blinding: fails below 4000 us", 1e4, -2,
         {266666.7, 133333.3, 66666.7, 33333.3, 16666.7, 8333.3, 4166.7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(std::string(R"({"spectrum": {"volts_per_s": )") + std::to_string(c.volts_per_s) + "}}");
        // Drops the pulses that start() caused, so only this measurement's pulses are counted.
        st_pulses();
        std::string out = orvex_test::printed([&] { EXPECT_EQ(spectrum_get(), c.rc); });
        const std::vector<double> got = st_pulses();
        ASSERT_EQ(got.size(), c.int_times_us.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.int_times_us[i] - 3200.0, 6.0) << i;
        if (c.rc == -2) {
            EXPECT_EQ(out, "Min Int Time = 4000\n");
            // A failure with -2 leaves the same state as spectrum_zero(-2): colour temperature 1
            // and a zero spectrum.
            EXPECT_EQ(globals_get_color_temperature(var_type::latest), 1.0);
            EXPECT_EQ(globals_get_spectrum_value(100), 0.0);
        } else {
            EXPECT_EQ(out, "");
            EXPECT_GT(globals_get_color_temperature(var_type::latest), 1000.0);
        }
    }
}

TEST_F(Spectra, FailedCapturesLeaveAZeroSpectrum)
{
    struct Case {
        const char* name;
        std::string scene;
        int rc;
        size_t captures;
    } cases[] = {
        {"too weak at once", R"({"spectrum": {"level": 0.01}})", -3, 1},
        {"capture failed", R"({"adc": {"short_buffer": 30}})", -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_defaults();
        start(c.scene);
        st_pulses();
        // Nonzero values are preset so the test shows that a failed capture zeroes them. For -3
        // and -1 the colour temperature becomes 0, not 1.
        globals_set_spectrum_value(100, 0.5);
        globals_set_color_temperature(3000);
        EXPECT_EQ(spectrum_get(), c.rc);
        EXPECT_EQ(st_pulses().size(), c.captures);
        EXPECT_EQ(globals_get_spectrum_value(100), 0.0);
        EXPECT_EQ(globals_get_color_temperature(var_type::latest), 0.0);
        EXPECT_EQ(globals_get_circadian_m_ratio(var_type::latest), 1.0);
    }
}

TEST_F(Spectra, EachFurtherCaptureHasSixTries)
{
    // The light goes out after the first capture.
    start(R"({"spectrum": {"level": [[0, 1], [0.4, 0]]}})");
    st_pulses();
    EXPECT_EQ(spectrum_get(), -3);
    // Seven pulses: the first capture succeeds and the second is tried six times before -3 is
    // returned.
    EXPECT_EQ(st_pulses().size(), 7u);
    EXPECT_EQ(globals_get_spectrum_value(100), 0.0);
    // The wavelengths stay from the successful first capture even though the values are zeroed.
    EXPECT_GT(globals_get_spectrum_wavelength(0), 349.0) << "the first capture's wavelengths";
}

TEST_F(Spectra, PresenceIsPolledBetweenCaptures)
{
    start(R"({"spectrum": {}, "gpio": {"inputs": {"38": 1}}})");
    globals_set_presence_device("EKMC16");
    ASSERT_EQ(presence_init(), 0);
    const size_t before = model<sim::Gpio>().history(82).size();
    globals_set_presence_enabled(true);
    ASSERT_EQ(spectrum_get(), 0);
    EXPECT_EQ(model<sim::Gpio>().history(82).size() - before, 10u);
}

TEST_F(Spectra, TheSpectrumIsDrawnBetweenItsRows)
{
    start(R"({"spectrum": {"source": "blackbody", "temperature_k": 6500}})");
    // Generation 2 is set before ST7565_init, and the display is started before the measurement
    // that draws on it.
    globals_set_model_generation(2);
    ST7565_init();
    ASSERT_EQ(spectrum_get(), 0);
    const sim::LcdSnapshot& lcd = model<sim::St7565>().snapshot();
    int inside = 0, outside = 0;
    for (int x = 0; x < 128; ++x)
        for (int y = 0; y < 64; ++y) {
            // Lit dots must fall only within x 11 to 126 and y 32 to 55, with more than 100 of
            // them there.
            const bool graph_area = x >= 11 && x < 127 && y >= 32 && y < 56;
            (graph_area ? inside : outside) += sim::lcd_dot(lcd, x, y) ? 1 : 0;
        }
    EXPECT_GT(inside, 100);
    EXPECT_EQ(outside, 0);
}

}  // namespace

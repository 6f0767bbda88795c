// The light and spectrum scenes of scenes/: orvex-sim takes them, and the
// meter's own measurements on them store what the algorithms give for the
// scene (light level within 2 % once ranging settles, flicker figures,
// colour temperature, peaks).
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/config.h"
#include "light/adv_math.h"
#include "light/dazud.h"
#include "light/light_level.h"
#include "light/spectrum.h"
#include "service/calibrate.h"
#include "sim/iio.h"
#include "sim/scene.h"
#include "tests/fixture.h"
#include "orvex_paths.h"

namespace {

const char* const kScenes[] = {"light-500lux",      "light-square-100hz", "light-sine-120hz", "light-mains-60hz",
                               "light-dim",         "light-bright",       "spectrum-cie-a",   "spectrum-d65",
                               "spectrum-f11",      "spectrum-line-550"};

// Builds the path from the compile-time source directory, so "light-dim" becomes <source
// dir>/scenes/light-dim.json.
std::string scene_path(const std::string& name) { return std::string(ORVEX_SOURCE_DIR) + "/scenes/" + name + ".json"; }

// Calls the getter with var_type::latest as its int selector and returns that value.
double latest(double (*get)(int)) { return get(var_type::latest); }

// Each scene starts orvex-sim as a child process for one second of virtual time, with stderr
// merged into stdout so a failure message shows everything the run printed.
TEST(LightScenes, OrvexSimRunsEachOfThem)
{
    for (const char* name : kScenes) {
        const std::string cmd =
            std::string(ORVEX_BINARY_DIR) + "/orvex-sim --for 1 --scene " + scene_path(name) + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        std::array<char, 4096> buf{};
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        // pclose gives the shell's wait status; WIFEXITED and WEXITSTATUS decode it, so a run
        // killed by a signal fails just like a non-zero exit.
        const int st = pclose(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << name << ": " << out;
        EXPECT_NE(out.find("ran 1.0 s of virtual time"), std::string::npos) << name << ": " << out;
    }
}

// The last value the console report shows for a label ("Lux : 120K").
double reported(const std::string& out, const std::string& label)
{
    // at ends up just past the colon of the last occurrence of label that is followed, after any
    // spaces, by ':'; occurrences with no colon after them leave at unchanged.
    size_t at = std::string::npos;
    // Searching again from pos + 1 lets later report lines overwrite at, so the last report wins.
    for (size_t pos = out.find(label); pos != std::string::npos; pos = out.find(label, pos + 1)) {
        const size_t colon = out.find_first_not_of(' ', pos + label.size());
        if (colon != std::string::npos && out[colon] == ':') at = colon + 1;
    }
    // A missing label gives NAN, and EXPECT_NEAR against NAN fails, so an absent line fails the
    // check.
    if (at == std::string::npos) return NAN;
    char* end = nullptr;
    // strtod skips the space after the colon: in "Lux : 120K" it reads 120 and leaves end on the
    // 'K'.
    double v = std::strtod(out.c_str() + at, &end);
    if (end == out.c_str() + at) return NAN;
    // A K suffix multiplies by 1000, so "120K" becomes 120000, the value the light-bright case
    // expects within 2400.
    if (*end == 'K') v *= 1000;
    return v;
}

TEST(LightScenes, OrvexSimReportsWhatTheMeterMeasures)
{
    struct Expect {
        const char* label;
        double value, tolerance;
    };
    // An empty devicecfg means no settings file is written; each Expect pairs a report label with
    // a value and an absolute tolerance, where 0 demands an exact match, as for Flicker Hz.
    struct Case {
        const char* scene;
        const char* devicecfg;
        std::vector<Expect> expect;
    } cases[] = {
        {"light-square-100hz",
         "",
         {{"Lux", 500, 10}, {"Flicker Percent", 100, 1}, {"Flicker Hz", 100, 0}, {"Flicker Index", 0.5, 0.01},
          {"Duty Cycle", 50, 1}}},
        {"light-sine-120hz", "", {{"Flicker Hz", 120, 0}, {"Flicker Index", 0.1, 0.01}, {"Flicker Percent", 28, 2}}},
        {"light-dim", "Use Rf 3,1\n", {{"Lux", 1.0, 0.02}, {"Rf In Use", 3, 0}}},
        {"light-bright", "", {{"Lux", 120000, 2400}, {"Rf In Use", 1, 0}}},
        {"spectrum-cie-a", "", {{"CCT", 2856, 57}}},
        {"spectrum-d65", "", {{"CCT", 6504, 130}}},
        {"spectrum-f11", "", {{"CCT", 4000, 80}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        orvex_test::TempDir dir;
        const std::string sim = std::string(ORVEX_BINARY_DIR) + "/orvex-sim --root " + dir.path() + "/m --scene " +
                                scene_path(c.scene);
        // A first short run makes the factory sandbox; the settings go in after it.
        ASSERT_EQ(std::system((sim + " --for 0.1 >/dev/null 2>&1").c_str()), 0);
        // Testing the first character skips the write for "", and the temporary ofstream closes at
        // the end of the statement, so the file is complete before the 20 s run starts.
        if (*c.devicecfg) std::ofstream(dir.path() + "/m/home/root/config/devicecfg.csv") << c.devicecfg;
        FILE* p = popen((sim + " --for 20 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        std::array<char, 4096> buf{};
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        // The exit status of this run is not checked; only the reported values are compared.
        pclose(p);
        // Each label is compared with its last report in the 20 s of output, after ranging has had
        // time to settle.
        for (const auto& e : c.expect) EXPECT_NEAR(reported(out, e.label), e.value, e.tolerance) << e.label << "\n" << out;
    }
}

class SceneTest : public orvex_test::MeterTest {
protected:
    // Sets the module on the parsed scene before the meter is configured, then runs the firmware's
    // initialisers in this sequence; spectrum_init must return 0 or the test stops.
    void load(const std::string& name, const std::string& module = "VF50")
    {
        nlohmann::json s = sim::parse_scene(orvex_test::slurp(scene_path(name)), name);
        s["module"] = module;
        meter().configure(s);
        config_read();
        globals_set_vf61(module == "VF61");
        calibrate_init();
        dazud_init();
        ASSERT_EQ(spectrum_init(), 0);
    }
    // Measures until a measurement keeps its resistor.
    void settle()
    {
        // Takes up to four measurements and returns at the first one after which the resistor
        // number is the same as before it; four changes in a row fail the test.
        for (int i = 0; i < 4; ++i) {
            const int rf = dazud_get_rf_number();
            ASSERT_EQ(light_level_get(), 0);
            if (dazud_get_rf_number() == rf) return;
        }
        FAIL() << "the resistor never settled";
    }
};

// Running smoothing of the analysis (exponential, alpha 1/8) at f Hz.
double smoothing_gain(double hz, double rate)
{
    // Gain of y += (x - y) / 8 at normalised angular frequency w: 0.125 / |1 - 0.875 e^-jw|; at
    // 120 Hz and a rate of 15000, w is about 0.0503 and the gain about 0.936.
    const double w = 2 * std::numbers::pi * hz / rate;
    return 0.125 / std::hypot(1 - 0.875 * std::cos(w), 0.875 * std::sin(w));
}

TEST_F(SceneTest, SteadyDimAndBrightLight)
{
    struct Case {
        const char* scene;
        bool use_rf_3;
        double lux;
        int rf;
        int captures;  // 1: gain x1, 3: gain x131
    } cases[] = {
        {"light-500lux", false, 500, 2, 1},
        {"light-dim", true, 1, 3, 3},
        {"light-bright", false, 120000, 1, 1},
    };
    for (const auto& c : cases) {
        for (const char* module : {"VF50", "VF61"}) {
            SCOPED_TRACE(std::string(c.scene) + " on a " + module);
            load(c.scene, module);
            globals_set_use_rf_3(c.use_rf_3);
            // before is taken at the start of each pass, so the difference below counts only the
            // captures of the last measurement, the one that kept its resistor.
            int before = 0;
            for (int i = 0; i < 4; ++i) {
                const int rf = dazud_get_rf_number();
                before = model<sim::Iio>().captures();
                ASSERT_EQ(light_level_get(), 0);
                if (dazud_get_rf_number() == rf) break;
            }
            EXPECT_EQ(model<sim::Iio>().captures() - before, c.captures);
            EXPECT_EQ(dazud_get_rf_number(), c.rf);
            // A 2 % tolerance: 500 lux allows 10, 1 lux allows 0.02, 120000 lux allows 2400.
            EXPECT_NEAR(latest(globals_get_light_level), c.lux, 0.02 * c.lux);
            EXPECT_LT(std::fabs(latest(globals_get_ll_flicker_perc)), 1.0);
            EXPECT_EQ(globals_get_flicker_freq(1), 0.0);
        }
    }
}

TEST_F(SceneTest, SquareWaveFlicker)
{
    load("light-square-100hz");
    settle();
    EXPECT_NEAR(latest(globals_get_light_level), 500, 10);
    EXPECT_NEAR(latest(globals_get_ll_flicker_perc), 100, 0.5);
    EXPECT_NEAR(latest(globals_get_ll_flicker_index), 0.5, 0.005);
    EXPECT_NEAR(latest(globals_get_ll_duty_cycle), 50, 0.5);
    EXPECT_EQ(latest(globals_get_ll_frequency), 100);
    EXPECT_EQ(globals_get_flicker_freq(0), 0);
    // Odd harmonics of the square wave follow the fundamental.
    EXPECT_EQ(globals_get_flicker_freq(2), 300);
}

TEST_F(SceneTest, SineFlickerAtThirtyPercent)
{
    // Modulation depth of the sine scene, used in each expected figure below.
    const double m = 0.3;
    load("light-sine-120hz");
    settle();
    EXPECT_NEAR(latest(globals_get_light_level), 500, 10);
    EXPECT_EQ(latest(globals_get_ll_frequency), 120);
    // 100 × 0.3 × 0.936 gives about 28.1 %, the depth reduced by the smoothing at 120 Hz.
    EXPECT_NEAR(latest(globals_get_ll_flicker_perc), 100 * m * smoothing_gain(120, 15000), 1.5);
    // For a sine of depth m, the area above the mean over the total area per period is m/π, here
    // about 0.0955.
    EXPECT_NEAR(latest(globals_get_ll_flicker_index), m / std::numbers::pi, 0.003);
    EXPECT_NEAR(latest(globals_get_ll_duty_cycle), 50, 1.5);
    // The factor (1 + 2 × 0.5^3.7)^(1/3.7) is about 1.039, applied to m over the T value at 120
    // Hz.
    const double svm = m / adv_math_svm_T_value(120) * std::pow(1 + 2 * std::pow(0.5, 3.7), 1 / 3.7);
    EXPECT_NEAR(latest(globals_get_ll_flicker_svm), svm, 0.03 * svm);
}

TEST_F(SceneTest, MainsRippleWithAndWithoutTheLineFilter)
{
    // Slot 0 holds the run without the line filter, slot 1 the run with it.
    double perc[2] = {0, 0};
    for (bool filter : {false, true}) {
        SCOPED_TRACE(filter);
        load("light-mains-60hz");
        globals_set_line_freq_filter(filter);
        settle();
        EXPECT_NEAR(latest(globals_get_light_level), 400, 8);
        bool listed = false;
        for (int k = 0; k < 10; ++k) {
            const double f = globals_get_flicker_freq(k);
            // Flags any of the first ten flicker frequencies in 40 to 70 Hz or exactly 180 Hz;
            // with the filter on, none may appear.
            listed = listed || (f >= 40 && f <= 70) || f == 180;
        }
        EXPECT_EQ(listed, !filter);
        if (!filter) {
            EXPECT_EQ(latest(globals_get_ll_frequency), 60);
        }
        perc[filter ? 1 : 0] = latest(globals_get_ll_flicker_perc);
    }
    // Without the filter: the ripple of the smoothed waveform; with it, less
    // the mains share of the spectrum.
    EXPECT_GT(perc[0], 15.0);
    // The filter must lower the flicker percentage by more than 10 points.
    EXPECT_LT(perc[1], perc[0] - 10.0);
}

TEST_F(SceneTest, ColourTemperatureOfTheCieIlluminants)
{
    struct Case {
        const char* scene;
        double cct;
    } cases[] = {{"spectrum-cie-a", 2856}, {"spectrum-d65", 6504}, {"spectrum-f11", 4000}};
    for (const auto& c : cases) {
        for (const char* module : {"VF50", "VF61"}) {
            SCOPED_TRACE(std::string(c.scene) + " on a " + module);
            load(c.scene, module);
            ASSERT_EQ(spectrum_get(), 0);
            // 2 % of 2856 K is about 57 K, the tolerance the console test also uses.
            EXPECT_NEAR(latest(globals_get_color_temperature), c.cct, 0.02 * c.cct);
        }
    }
}

TEST_F(SceneTest, AFluorescentLampShowsItsMercuryAndPhosphorLines)
{
    load("spectrum-f11");
    ASSERT_EQ(spectrum_get(), 0);
    std::vector<int> peaks;
    // Negative entries are skipped, so only peaks the analysis found are collected.
    for (int k = 0; k < 10; ++k)
        if (globals_get_spectrum_peak_nm(k) >= 0) peaks.push_back(globals_get_spectrum_peak_nm(k));
    // F11's strongest lines: 435.8 (Hg), 544/546 (Tb, Hg), 611 (Eu).
    auto near = [&](int nm) {
        // A peak within 4 nm counts, so 545 accepts 541 to 549 and covers both the 544 and 546
        // lines.
        for (int p : peaks)
            if (std::abs(p - nm) <= 4) return true;
        return false;
    };
    EXPECT_TRUE(near(436)) << ::testing::PrintToString(peaks);
    EXPECT_TRUE(near(545)) << ::testing::PrintToString(peaks);
    EXPECT_TRUE(near(611)) << ::testing::PrintToString(peaks);
}

TEST_F(SceneTest, ASingleLineAt550)
{
    load("spectrum-line-550");
    ASSERT_EQ(spectrum_get(), 0);
    // The first peak may be 549 or 550, one nanometre either way of the line; every other slot
    // must hold -1.
    EXPECT_THAT((std::vector<int>{549, 550}), ::testing::Contains(globals_get_spectrum_peak_nm(0)));
    for (int k = 1; k < 10; ++k) EXPECT_EQ(globals_get_spectrum_peak_nm(k), -1) << k;
}

TEST_F(SceneTest, BlackBodiesFrom2500To10000K)
{
    for (int kelvin : {2500, 3000, 4000, 5000, 6500, 8000, 10000}) {
        SCOPED_TRACE(kelvin);
        // Builds the scene inline, for example {"spectrum": {"source": "blackbody",
        // "temperature_k": 2500}}, then re-reads the configuration and re-initialises the spectrum
        // for each temperature.
        scene(R"({"spectrum": {"source": "blackbody", "temperature_k": )" + std::to_string(kelvin) + "}}");
        config_read();
        calibrate_init();
        ASSERT_EQ(spectrum_init(), 0);
        ASSERT_EQ(spectrum_get(), 0);
        EXPECT_NEAR(latest(globals_get_color_temperature), kelvin, 0.02 * kelvin);
    }
}

}  // namespace

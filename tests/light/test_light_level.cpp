// Light level and flicker measurement on the virtual meter.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cmath>
#include <string>

#include "core/config.h"
#include "display/st7565.h"
#include "light/dazud.h"
#include "light/light_level.h"
#include "sensors/presence.h"
#include "service/calibrate.h"
#include "sim/gpio.h"
#include "sim/iio.h"
#include "sim/photometer.h"
#include "sim/st7565.h"
#include "tests/fixture.h"
#include "tests/light/stage_volts.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Detector current per lux; the clamping test divides a current limit by it to get the level
// expected, so 1.2e-7 A gives 200 lux.
constexpr double kAmpsPerLux = 6e-10;

class LightLevel : public orvex_test::MeterTest {
protected:
    // The scene is loaded first, then config, calibration and dazud are initialised in that order;
    // the bad-factor test later repeats config_read and calibrate_init in the same order after
    // resetting the defaults.
    void start(const std::string& scene_json)
    {
        scene(scene_json);
        config_read();
        calibrate_init();
        dazud_init();
    }
    // Tests read this before and after one light_level_get, and the difference is the number of
    // gain stages captured.
    int captures() { return model<sim::Iio>().captures(); }
    // Works with any globals getter that takes an int index, always asking for its latest value.
    double latest(double (*get)(int)) { return get(var_type::latest); }
    // Measures until the resistor stops changing (at most four times).
    void settle()
    {
        // Stops as soon as one measurement leaves the resistor number unchanged; if it is still
        // changing after four measurements, the helper just returns.
        for (int i = 0; i < 4; ++i) {
            const int rf = dazud_get_rf_number();
            ASSERT_EQ(light_level_get(), 0);
            if (dazud_get_rf_number() == rf) return;
        }
    }
};

TEST_F(LightLevel, GainGoesUpOneStageAtATimeUntilThePeakFillsIt)
{
    // For each case the resistor is forced and the captures are counted. At 120000 lux on Rf 1,
    // stage 1 is enough, so there is one capture; at 5 lux on Rf 2 the firmware goes on to stage
    // 3, so there are three.
    struct Case {
        double lux;
        int rf;
        int captures;
    } cases[] = {{120000, 1, 1}, {500, 2, 1}, {50, 2, 2}, {5, 2, 3}};
    start(R"({"light": {"lux": 500}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lux);
        model<sim::Photometer>().set_lux(c.lux);
        // Forcing the resistor each time makes the capture count depend only on the stage chain,
        // not on ranging from the previous case.
        dazud_use_rf(c.rf);
        const int before = captures();
        ASSERT_EQ(light_level_get(), 0);
        EXPECT_EQ(captures() - before, c.captures);
        // The level must match within 1% whichever stage was used, so each stage's gain must be
        // divided out.
        EXPECT_NEAR(latest(globals_get_light_level), c.lux, 0.01 * c.lux);
    }
}

// The choice is made on the stage's own output, dark offset included: just
// above a threshold the stage is used, just below it the next one is taken.
TEST_F(LightLevel, EachStageIsUsedFromJustAboveItsThreshold)
{
    // The small noise keeps a voltage 4 mV from a threshold on its own side.
    start(R"({"light": {"lux": 500, "noise_volts": 0.0001}})");
    auto& photometer = model<sim::Photometer>();
    dazud_use_rf(2);
    // Each threshold is the stage output at which the next stage would reach 3 V. Stage 2 has gain
    // 17, so 17 × 3/17 = 3 V. Stage 3 sits at 131/17 times stage 2, so 51/131 × 131/17 = 3 V.
    for (const auto& [stage, threshold] : {std::pair{1, 3.0 / 17.0}, std::pair{2, 51.0 / 131.0}}) {
        const double above = orvex_test::lux_for_stage_volts(photometer, stage, threshold + 0.004, meter().now_s());
        const double below = orvex_test::lux_for_stage_volts(photometer, stage, threshold - 0.004, meter().now_s());
        // Above the threshold the capture stops at this stage, so the captures equal the stage
        // number; below it one more stage is captured.
        for (const auto& [lux, captured] : {std::pair{above, stage}, std::pair{below, stage + 1}}) {
            SCOPED_TRACE(std::to_string(lux) + " lux, stage " + std::to_string(stage) + "'s threshold");
            photometer.set_lux(lux);
            dazud_use_rf(2);
            const int before = captures();
            ASSERT_EQ(light_level_get(), 0);
            EXPECT_EQ(captures() - before, captured);
        }
    }
}

TEST_F(LightLevel, RangingSettlesOneResistorPerMeasurement)
{
    // The resistor may move only one step per measurement. At 1 lux it goes 2, then 3 when Rf 3 is
    // allowed, and stays at 2 when it is not. Bright and mid light hold Rf 1 and Rf 2 from the
    // first measurement.
    struct Case {
        const char* scene;
        bool use_rf_3;
        std::vector<int> rf_after_each;
        double lux;
    } cases[] = {
        {R"({"light": {"lux": 1, "noise_volts": 0.0001}})", true, {2, 3, 3}, 1},
        {R"({"light": {"lux": 1, "noise_volts": 0.0001}})", false, {2, 2, 2}, 1},
        {R"({"light": {"lux": 20000}})", false, {1, 1}, 20000},
        {R"({"light": {"lux": 500}})", false, {2, 2}, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        // Restarting per case resets the scene, the config and the resistor state left by the
        // previous case.
        start(c.scene);
        globals_set_use_rf_3(c.use_rf_3);
        for (int expected : c.rf_after_each) {
            ASSERT_EQ(light_level_get(), 0);
            EXPECT_EQ(dazud_get_rf_number(), expected);
        }
        // The 2% tolerance applies only to the last measurement, after ranging has settled.
        EXPECT_NEAR(latest(globals_get_light_level), c.lux, 0.02 * c.lux);
    }
}

// A square wave whose average current would keep one resistor while its
// peak asks for the other: ranging follows the peak, so the peaks never clip.
TEST_F(LightLevel, RangingFollowsThePeakCurrentNotTheAverage)
{
    // 2500 lux on average, 5000 in the bright half: 3 uA peak, 1.5 uA average.
    start(R"({"light": {"lux": 2500, "waveform": "square", "frequency_hz": 100, "duty": 0.5}})");
    // Starting on Rf 2 makes the square wave's peak force a switch down.
    dazud_use_rf(2);
    ASSERT_EQ(light_level_get(), 0);
    EXPECT_EQ(dazud_get_rf_number(), 1) << "3 uA peak is above Rf 2's 2.5 uA";
    ASSERT_EQ(light_level_get(), 0);
    EXPECT_EQ(dazud_get_rf_number(), 1) << "3 uA peak is not below Rf 1's 2 uA";
    // The level on Rf 1 is still the 2500 lux average, not the 5000 lux peak.
    EXPECT_NEAR(latest(globals_get_light_level), 2500, 25);
}

// The published waveform is light level per point at every gain stage: the
// stage's gain is taken out as it is for the level itself.
TEST_F(LightLevel, PublishedWaveformIsLightLevelAtEveryGainStage)
{
    const struct {
        double lux;
        // The capture count tells which stage produced the published points.
        int captures;  // 1: gain 1, 2: gain 17, 3: gain 131
    } cases[] = {{500, 1}, {50, 2}, {5, 3}};
    start(R"({"light": {"lux": 500}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lux);
        model<sim::Photometer>().set_lux(c.lux);
        dazud_use_rf(2);
        const int before = captures();
        // The printed output is captured here only to keep it out of the test log.
        orvex_test::printed([] { ASSERT_EQ(light_level_get(), 0); });
        ASSERT_EQ(captures() - before, c.captures);
        double sum = 0;
        // The mean of the 300 points must equal the level. At 5 lux, three captures means gain
        // 131, and if it were not taken out the mean would be about 131 times too large.
        for (int i = 0; i < 300; ++i) sum += globals_get_light_level_value(i);
        EXPECT_NEAR(sum / 300, c.lux, 0.03 * c.lux);
        EXPECT_NEAR(sum / 300, latest(globals_get_light_level), 0.03 * c.lux);
    }
}

// The detector current is clamped to its range before it becomes a level.
TEST_F(LightLevel, DetectorCurrentIsClampedToItsRange)
{
    const struct {
        const char* name;
        double lux;
        double min_a, max_a;
        double level;
    } cases[] = {
        {"within", 500, 1e-10, 1e-3, 500},
        {"above the maximum", 500, 1e-10, 1.2e-7, 1.2e-7 / kAmpsPerLux},
        {"below the minimum", 500, 4e-7, 1e-3, 0.0},
    };
    start(R"({"light": {"lux": 500}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_light_level_current_min(c.min_a);
        globals_set_light_level_current_max(c.max_a);
        // The resistor is forced again per case, so every case measures with the same stage.
        dazud_use_rf(2);
        orvex_test::printed([] { ASSERT_EQ(light_level_get(), 0); });
        // The tolerance is 1% of the lux, 5 lux, also for the case expected to be 0.
        EXPECT_NEAR(latest(globals_get_light_level), c.level, 0.01 * c.lux);
    }
}

TEST_F(LightLevel, FlickerOfASquareWaveIsStored)
{
    // At 50% duty the dark half is fully off. That gives 100% flicker, index 0.5 and 50% duty
    // cycle, with 100 Hz as the second entry of the frequency table.
    start(R"({"light": {"lux": 500, "waveform": "square", "frequency_hz": 100, "duty": 0.5}})");
    settle();
    EXPECT_NEAR(latest(globals_get_light_level), 500, 5);
    EXPECT_NEAR(latest(globals_get_ll_flicker_perc), 100, 0.5);
    EXPECT_NEAR(latest(globals_get_ll_flicker_index), 0.5, 0.005);
    EXPECT_NEAR(latest(globals_get_ll_duty_cycle), 50, 0.5);
    EXPECT_EQ(globals_get_flicker_freq(0), 0.0);
    EXPECT_EQ(globals_get_flicker_freq(1), 100.0);
    EXPECT_EQ(latest(globals_get_ll_frequency), 100.0);
    EXPECT_GT(latest(globals_get_ll_flicker_svm), 1.0);

    // The published waveform: smoothed light level per sample, time stamps
    // held per window of eight samples.
    double sum = 0;
    for (int i = 0; i < 300; ++i) {
        const double v = globals_get_light_level_value(i);
        EXPECT_GE(v, 0.0);
        // A 500 lux average at 50% duty peaks at 1000 lux; the bound allows 1% above that.
        EXPECT_LE(v, 1010.0);
        sum += v;
        // The time is in milliseconds at 15000 samples per second and is held per group of eight.
        // For example, i = 13 gives 8 × 1000 / 15000 ≈ 0.533 ms.
        EXPECT_NEAR(globals_get_light_level_time(i), (i - i % 8) * 1000.0 / 15000, 1e-5) << i;
    }
    EXPECT_NEAR(sum / 300, 500, 25) << "two whole periods average to the level";
}

TEST_F(LightLevel, BelowTenLuxFlickerIsZeroedAndBelowFiveTheSummaryToo)
{
    start(R"({"light": {"lux": 7, "waveform": "square", "frequency_hz": 100}})");
    // Log level 1 makes the status line appear in the captured output.
    globals_set_log_level(1);
    struct Case {
        double lux;
        bool summary;
        bool flicker;
    } cases[] = {{12, true, true}, {9.5, true, false}, {7, true, false}, {4.5, false, false}, {4, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lux);
        model<sim::Photometer>().set_lux(c.lux);
        dazud_use_rf(2);
        // The summary reports the table already in the store.
        for (int k = 0; k < 10; ++k) {
            // The table is seeded with frequencies 0 to 90 Hz and percentages 0 to 9, so the
            // summary values can be predicted.
            globals_set_flicker_freq(k, 10.0 * k);
            globals_set_flicker_freq_perc(k, k);
        }
        std::string out = orvex_test::printed([] { ASSERT_EQ(light_level_get(), 0); });
        for (int k = 1; k <= 5; ++k) {
            EXPECT_EQ(globals_get_fft_freq(k - 1), c.summary ? 10.0 * k : 0.0) << k;
            // The summary takes entries 1 to 5 and rescales their percentages over their sum, 15.
            // For example, k = 3 gives 3 / 15 × 100 = 20%.
            EXPECT_DOUBLE_EQ(globals_get_fft_freq_perc(k - 1), c.summary ? k / 15.0 * 100 : 0.0) << k;
        }
        if (c.flicker) {
            EXPECT_EQ(globals_get_flicker_freq(1), 100.0);
            EXPECT_GT(latest(globals_get_ll_flicker_perc), 90.0);
            EXPECT_THAT(out, Not(HasSubstr("too low")));
        } else {
            // When flicker is dropped, the whole ten-entry table is cleared, not only the
            // summarised part.
            for (int k = 0; k < 10; ++k) {
                EXPECT_EQ(globals_get_flicker_freq(k), 0.0);
                EXPECT_EQ(globals_get_flicker_freq_perc(k), 0.0);
            }
            for (auto get : {globals_get_ll_flicker_perc, globals_get_ll_flicker_index, globals_get_ll_flicker_svm,
                             globals_get_ll_duty_cycle, globals_get_ll_frequency})
                EXPECT_EQ(latest(get), 0.0);
            EXPECT_THAT(out, HasSubstr("Status: Detector current("));
            EXPECT_THAT(out, HasSubstr(") too low to compute freq, flicker, duty cycle\n"));
        }
        // The level itself is still reported at every case, down to 4 lux.
        EXPECT_NEAR(latest(globals_get_light_level), c.lux, 0.02 * c.lux);
    }
}

TEST_F(LightLevel, ABadFactorOrResistorFailsAfterPublishingTheWaveform)
{
    struct Case {
        const char* name;
        double factor;
        double rf;
        std::string says;
    } cases[] = {
        {"factor 0", 0.0, 1e6, "Error: Bad factor value 0\n"},
        {"negative factor", -6e-10, 1e6, "Error: Bad factor value -6e-10\n"},
        {"resistor 0", 6e-10, 0.0, "Error: Bad rf value 0\n"},
    };
    start(R"({"light": {"lux": 500}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Defaults, config and calibration are reset so that the previous case's bad factor or
        // resistor does not carry into this one.
        globals_set_defaults();
        config_read();
        calibrate_init();
        // Sentinels show what the failed call wrote: the level must stay 123, while the -1 times
        // must be overwritten.
        globals_set_light_level(123.0);
        for (int i = 0; i < 300; ++i) globals_set_light_level_time(i, -1.0);
        dazud_use_rf(2);  // one capture at gain 1
        globals_set_light_level_factor(c.factor);
        // All three resistors get the same value, so the outcome does not depend on which one is
        // in use.
        globals_set_rf_values(c.rf, c.rf, c.rf);
        globals_set_log_level(1);
        std::string out = orvex_test::printed([] { EXPECT_EQ(light_level_get(), -1); });
        EXPECT_EQ(out, c.says);
        EXPECT_EQ(latest(globals_get_light_level), 123.0);
        // Time stamps were written up to the last point, (296 × 1000 / 15000) ≈ 19.7 ms, even
        // though the call failed.
        EXPECT_GT(globals_get_light_level_time(299), 19.0);
        // Every 37th point is checked and must read zero.
        for (int i = 0; i < 300; i += 37) EXPECT_EQ(globals_get_light_level_value(i), 0.0) << i;
    }
}

TEST_F(LightLevel, AFailedCaptureLeavesTheStoreAlone)
{
    // The short ADC buffer makes the capture fail, so light_level_get returns -1 before anything
    // is stored.
    start(R"({"light": {"lux": 500}, "adc": {"short_buffer": 100}})");
    globals_set_light_level(42.0);
    globals_set_light_level_time(5, 7.0);
    EXPECT_EQ(light_level_get(), -1);
    EXPECT_EQ(latest(globals_get_light_level), 42.0);
    EXPECT_EQ(globals_get_light_level_time(5), 7.0);
    // After the failed capture the resistor reads Rf 1.
    EXPECT_EQ(dazud_get_rf_number(), 1);
}

TEST_F(LightLevel, OnAVf61TheCaptureRunsAt16972Hz)
{
    start(R"({"module": "VF61", "light": {"lux": 500, "waveform": "square", "frequency_hz": 100}})");
    // The flag is set after start, alongside the VF61 module in the scene.
    globals_set_vf61(true);
    settle();
    EXPECT_EQ(model<sim::Iio>().device(1).frequency, 16972u);
    EXPECT_EQ(globals_get_flicker_freq(1), 100.0);
    EXPECT_NEAR(latest(globals_get_light_level), 500, 5);
    // At 16972 Hz, index 8 is 8 × 1000 / 16972 ≈ 0.471 ms.
    EXPECT_NEAR(globals_get_light_level_time(8), 8 * 1000.0 / 16972, 1e-5);
}

TEST_F(LightLevel, PresenceIsPolledAfterEachCaptureWhenEnabled)
{
    // GPIO 38 is held high, so presence polling reads someone present.
    start(R"({"light": {"lux": 5}, "gpio": {"inputs": {"38": 1}}})");
    globals_set_presence_device("EKMC16");
    ASSERT_EQ(presence_init(), 0);
    dazud_use_rf(2);
    // Writes to GPIO 82 are counted as indicator updates, one per poll.
    auto indicator_writes = [&] { return model<sim::Gpio>().history(82).size(); };
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        globals_set_presence_enabled(enabled);
        const size_t before = indicator_writes();
        ASSERT_EQ(light_level_get(), 0);
        // At 5 lux a measurement takes three captures, so enabling presence adds three polls and
        // disabling it adds none.
        EXPECT_EQ(indicator_writes() - before, enabled ? 3u : 0u) << "three captures at 5 lux";
    }
    EXPECT_EQ(globals_get_human_presence(var_type::latest), 1.0);
}

TEST_F(LightLevel, TheResistorAndWaveformAreShownOnTheDisplay)
{
    start(R"({"light": {"lux": 500, "waveform": "sine", "frequency_hz": 50, "modulation": 0.8}})");
    globals_set_model_generation(2);
    ST7565_init();
    // Counts lit pixels in the half-open rectangle [x0, x1) × [y0, y1) of the current LCD
    // snapshot.
    auto dots = [&](int x0, int x1, int y0, int y1) {
        const sim::LcdSnapshot& lcd = model<sim::St7565>().snapshot();
        int n = 0;
        for (int x = x0; x < x1; ++x)
            for (int y = y0; y < y1; ++y) n += sim::lcd_dot(lcd, x, y) ? 1 : 0;
        return n;
    };
    // At 500 lux ranging settles on Rf 2, which is the label checked below.
    settle();
    EXPECT_GT(dots(0, 32, 48, 56), 10) << "\"Rf 2\" on text row 6";
    // Rows 40 to 47 and 56 to 63 stay blank until the graph option is set.
    EXPECT_EQ(dots(0, 128, 40, 48) + dots(0, 128, 56, 64), 0) << "no graph unless asked for";
    globals_set_graph_within_light_level(true);
    ASSERT_EQ(light_level_get(), 0);
    // Five periods of 50 Hz over 127 columns, spread over the three pages.
    EXPECT_GT(dots(0, 127, 40, 48), 10);
    EXPECT_GT(dots(0, 127, 56, 64), 10);
    // The graph uses columns 0 to 126 only.
    EXPECT_EQ(dots(127, 128, 40, 64), 0) << "columns 0 to 126";
}

}  // namespace

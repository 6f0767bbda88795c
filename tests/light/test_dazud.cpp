// The photometer front end on the virtual meter: resistor selection,
// auto-ranging and currents from single conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/config.h"
#include "light/dazud.h"
#include "service/calibrate.h"
#include "sim/gpio.h"
#include "sim/photometer.h"
#include "tests/fixture.h"
#include "tests/light/stage_volts.h"

namespace {

class Dazud : public orvex_test::MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        config_read();
        calibrate_init();
        dazud_init();
    }
    sim::Gpio& gpio() { return model<sim::Gpio>(); }
    // The writes to the three select lines after `from` in time order.
    std::vector<std::pair<int, int>> writes_since(double from)
    {
        // Each recorded write with its time, so the histories of the three lines can be merged
        // into a single sequence.
        struct W {
            double t;
            int line, level;
        };
        std::vector<W> all;
        // Only writes strictly after `from` count, so callers take `from` just before the call
        // they are testing.
        for (int line : {48, 49, 50})
            for (const auto& c : gpio().history(line))
                if (c.t_s > from) all.push_back({c.t_s, line, c.level});
        std::sort(all.begin(), all.end(), [](const W& a, const W& b) { return a.t < b.t; });
        std::vector<std::pair<int, int>> out;
        for (const auto& w : all) out.emplace_back(w.line, w.level);
        return out;
    }
};

TEST_F(Dazud, InitMakesTheSelectLinesOutputsAndSelectsRf1)
{
    for (int line : {48, 49, 50}) EXPECT_TRUE(gpio().is_output(line)) << line;
    EXPECT_EQ(dazud_get_rf_number(), 1);
    EXPECT_EQ(gpio().level(48), 1);
    EXPECT_EQ(gpio().level(49), 0);
    EXPECT_EQ(gpio().level(50), 0);
    EXPECT_DOUBLE_EQ(dazud_get_rf_value(), 3000.0);
    EXPECT_GE(meter().now_ns(), 100000000);
}

// The new resistor's line goes high first and only then do the other two go low, lower line first;
// each switch waits between 100 and 101 ms of meter time.
TEST_F(Dazud, TheNewResistorIsConnectedBeforeTheOthersAreReleased)
{
    struct Case {
        int to;
        std::vector<std::pair<int, int>> writes;
        double ohms;
    } cases[] = {
        {2, {{49, 1}, {48, 0}, {50, 0}}, 1e6},
        {3, {{50, 1}, {48, 0}, {49, 0}}, 1e7},
        {1, {{48, 1}, {49, 0}, {50, 0}}, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        const double from = meter().now_s();
        const int64_t t0 = meter().now_ns();
        dazud_use_rf(c.to);
        EXPECT_EQ(writes_since(from), c.writes);
        EXPECT_EQ(dazud_get_rf_number(), c.to);
        EXPECT_DOUBLE_EQ(dazud_get_rf_value(), c.ohms);
        EXPECT_GE(meter().now_ns() - t0, 100000000);
        EXPECT_LT(meter().now_ns() - t0, 101000000);
    }
}

// Asking for the resistor already in use returns without spending time; a number outside 1 to 3
// writes nothing and keeps Rf 1, yet still waits exactly 100 ms.
TEST_F(Dazud, TheSameResistorReturnsAtOnceAndABadNumberOnlyWaits)
{
    int64_t t0 = meter().now_ns();
    dazud_use_rf(1);
    EXPECT_EQ(meter().now_ns(), t0);
    for (int bad : {0, 4, -1}) {
        const double from = meter().now_s();
        t0 = meter().now_ns();
        dazud_use_rf(bad);
        EXPECT_TRUE(writes_since(from).empty()) << bad;
        EXPECT_EQ(dazud_get_rf_number(), 1) << bad;
        EXPECT_EQ(meter().now_ns() - t0, 100000000) << bad;
    }
}

// The thresholds form a hysteresis: Rf 1 to Rf 2 below 2 uA and back above 2.5 uA, Rf 2 to Rf 3
// below 611 pA and back above 916 pA. A current exactly at a threshold keeps the resistor.
// dazud_set_rf returns 1 when it switched and 0 when it stayed.
TEST_F(Dazud, AutoRangingFollowsTheThresholds)
{
    struct Case {
        const char* name;
        int from;
        bool use_rf_3;
        double current;
        int switched, to;
    } cases[] = {
        {"Rf 1 below 2 uA goes up", 1, false, 1.99e-6, 1, 2},
        {"Rf 1 at exactly 2 uA stays", 1, false, 2e-6, 0, 1},
        {"Rf 2 above 2.5 uA goes down", 2, false, 2.51e-6, 1, 1},
        {"Rf 2 at exactly 2.5 uA stays", 2, false, 2.5e-6, 0, 2},
        {"Rf 2 never goes to Rf 3 unless allowed", 2, false, 1e-12, 0, 2},
        {"Rf 2 below 611 pA goes to Rf 3", 2, true, 6.1e-10, 1, 3},
        {"Rf 2 at exactly 611 pA stays", 2, true, 6.11e-10, 0, 2},
        {"Rf 3 above 916 pA comes back", 3, true, 9.17e-10, 1, 2},
        {"Rf 3 at exactly 916 pA stays", 3, true, 9.16e-10, 0, 3},
        {"Rf 3 stays when Rf 3 is no longer allowed", 3, false, 1e-6, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rf 3 is allowed while the starting resistor is selected and only then set to the case's
        // value, so that value governs only the ranging decision.
        globals_set_use_rf_3(true);
        dazud_use_rf(c.from);
        globals_set_use_rf_3(c.use_rf_3);
        EXPECT_EQ(dazud_set_rf(c.current), c.switched);
        EXPECT_EQ(dazud_get_rf_number(), c.to);
    }
}

// Brighter light on a given resistor is read on an earlier gain stage; in every case the current
// must be within 1 % of lux times the model's responsivity, and the light level within 1 % of the
// lux that was set.
TEST_F(Dazud, CurrentsComeFromTheStageThatIsInRange)
{
    struct Case {
        int rf;
        double lux;
        int stage;
    } cases[] = {
        {1, 200000, 1}, {1, 20000, 2}, {2, 5000, 1}, {2, 500, 1}, {2, 50, 2}, {2, 5, 3}, {3, 1, 3},
    };
    auto& photometer = model<sim::Photometer>();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lux) + " lux on Rf " + std::to_string(c.rf));
        photometer.set_lux(c.lux);
        dazud_use_rf(c.rf);
        // With false no ranging takes place, so the resistor must stay where dazud_use_rf put it.
        const double amps = dazud_get_current(false, 100);
        EXPECT_EQ(globals_get_active_gain_stage(), c.stage);
        EXPECT_NEAR(amps, c.lux * photometer.responsivity(), 0.01 * c.lux * photometer.responsivity());
        EXPECT_EQ(dazud_get_rf_number(), c.rf) << "no ranging asked for";
        EXPECT_NEAR(dazud_get_light_level(false, 100), c.lux, 0.01 * c.lux);
    }
}

// Stage 1 is taken above 3/17 V, stage 2 above 51/131 V: just above a
// threshold that stage, just below it the next.
TEST_F(Dazud, EachStageStartsJustAboveItsThreshold)
{
    auto& photometer = model<sim::Photometer>();
    dazud_use_rf(2);
    for (const auto& [stage, threshold] : {std::pair{1, 3.0 / 17.0}, std::pair{2, 51.0 / 131.0}}) {
        for (const auto& [volts, expected] : {std::pair{threshold + 0.004, stage}, std::pair{threshold - 0.004, stage + 1}}) {
            SCOPED_TRACE(std::to_string(volts) + " V on stage " + std::to_string(stage));
            // The scene's lux is chosen so the stage sees the given voltage, 4 mV either side of
            // its threshold; for stage 1, 3/17 is about 0.1765 V, so 0.1805 V stays on stage 1 and
            // 0.1725 V moves to stage 2.
            photometer.set_lux(orvex_test::lux_for_stage_volts(photometer, stage, volts, meter().now_s()));
            dazud_get_current(false, 20);
            EXPECT_EQ(globals_get_active_gain_stage(), expected);
        }
    }
}

// 500 lux gives 500 × 6e-10 = 300 nA, below the 2 uA limit of Rf 1: the first reading is still
// taken on Rf 1, so only 5 % accuracy is expected, and the switch to Rf 2 comes after it; the
// second reading, on Rf 2, must be within 0.5 %.
TEST_F(Dazud, WithRangingTheReadingStillUsesTheOldResistor)
{
    model<sim::Photometer>().set_lux(500);
    const double amps = dazud_get_current(true, 200);
    EXPECT_NEAR(amps, 500 * 6e-10, 0.05 * 500 * 6e-10) << "read on Rf 1, coarse but right";
    EXPECT_EQ(dazud_get_rf_number(), 2);
    EXPECT_NEAR(dazud_get_current(true, 200), 500 * 6e-10, 0.005 * 500 * 6e-10);
    EXPECT_EQ(dazud_get_rf_number(), 2);
}

// Without light the result is exactly 0.0, not a small negative value.
TEST_F(Dazud, DarknessReadsZeroNotANegativeCurrent)
{
    model<sim::Photometer>().set_lux(0);
    dazud_use_rf(2);
    EXPECT_EQ(dazud_get_current(false, 50), 0.0);
}

}  // namespace

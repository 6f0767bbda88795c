// Battery meters through orvex-sim: the wake, measure, report and switch-off
// cycle of a meter on its non-rechargeable battery, the rechargeable
// battery's automatic shut-down, and the power button.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/e2e/apps_e2e.h"

namespace {

using apps_e2e::Meter;
using apps_e2e::SimRun;

// Spectrometer captures between from_s and to_s: the start pulses (GPIO 46)
// of one spectrum reading come a fraction of a second apart.
int spectrum_readings(const SimRun& r, double from_s, double to_s)
{
    int readings = 0;
    // Far in the past, so the first in-window high always counts as a reading.
    double last = -1e9;
    for (const auto& [t, level] : r.line(46)) {
        if (level != 1 || t < from_s || t > to_s) continue;
        if (t - last > 0.6) ++readings;
        last = t;
    }
    return readings;
}

// Whether the four NEBA LEDs blinked `count` times together after from_s.
int blinks(const SimRun& r, double from_s, double to_s)
{
    int lows = 0;
    for (const auto& [t, level] : r.line(81))
        if (level == 0 && t > from_s && t < to_s) ++lows;
    return lows;
}

TEST(AppsBattery, APrimaryBatteryMeterWakesMeasuresTwiceReportsAndSwitchesItselfOff)
{
    // Only the type is written, so the stored configuration has no generation or interval line.
    Meter meter("Device Type,0\n");
    // A non-rechargeable battery with a 60 s wake-up timer, run for 100 s so that a first boot,
    // its switch-off, the wake-up and a second boot all fit.
    const SimRun r = meter.run(R"({
        "bq25892": {"rechargeable": false},
        "power": {"nrbat": 1, "wake_after_s": 60}
    })", 100);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto apps = r.times("app: env");
    const auto sent = r.times("telemetry");
    const auto pulses = r.times("switch_off: 100");
    const auto off = r.times("power off: switch-off");
    const auto on = r.times("power on: wake-up timer");
    ASSERT_EQ(apps.size(), 2u) << r.out;
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(pulses.size(), 2u);
    ASSERT_EQ(off.size(), 2u);
    // Only one wake-up is expected within the 100 s run.
    ASSERT_EQ(on.size(), 1u);
    // Events of the same boot share an index in each list, so apps[boot] and sent[boot] bound that
    // boot's readings.
    for (size_t boot = 0; boot < 2; ++boot) {
        SCOPED_TRACE(boot);
        // Two measurement cycles, one report, and 5 s later the pulses: the
        // first one cuts the power.
        EXPECT_EQ(spectrum_readings(r, apps[boot], sent[boot]), 2);
        EXPECT_NEAR(pulses[boot] - sent[boot], 5.0, 0.01);
        EXPECT_NEAR(off[boot], pulses[boot], 0.01);
    }
    EXPECT_NEAR(on[0] - off[0], 60.0, 0.001);
    EXPECT_EQ(r.occurrences("Attempting shut down\n"), 2u);
    // count() returns 0 when the summary has no "pass" entry at all.
    EXPECT_EQ(r.count("pass"), 0) << "no pass ends: the meter is off first";
    EXPECT_EQ(r.summary["power_offs"], 2);
}

TEST(AppsBattery, HoldingS1AtStartReportsAtOnceAndStopsTheLowBatteryMessages)
{
    struct Case {
        const char* name;
        const char* buttons;
        size_t blinks;
        bool switch_off_pass;
        size_t low_battery_messages;
    } cases[] = {
        {"not held: the switch-off pass, then a monitor on mains power", "", 0, true, 2},
        {"held at start: five blinks and a report at the first pass", R"(, "buttons": {"S1": [[0, 2.0]]})", 5, false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Meter meter("Device Type,0\n");
        // On mains power; the battery's low line goes low after the start-up sample.
        const SimRun r = meter.run(std::string(R"({
            "bq25892": {"rechargeable": false},
            "power": {"nrbat": 0, "nrbat_low": [[0, 0], [0.5, 1]]})") + c.buttons + "}", 40);
        ASSERT_EQ(r.status, 0) << r.out;
        const double start = r.times("app: env").at(0);
        const auto sent = r.times("telemetry");
        // The 40 s run is shorter than the interval, so only the first-pass report goes out.
        ASSERT_EQ(sent.size(), 1u) << "the interval is 15 minutes";
        EXPECT_EQ(blinks(r, start, start + 6), c.blinks);
        EXPECT_EQ(r.occurrences("Attempting shut down\n"), c.switch_off_pass ? 1u : 0u);
        EXPECT_EQ(r.times("switch_off: 100").size(), c.switch_off_pass ? 1u : 0u);
        // Holds in both cases, since later passes each give one short pulse.
        EXPECT_GE(r.count("switch_off"), 3) << "one short pulse per later pass";
        EXPECT_EQ(r.times("message: Battery Low 2.").size(), c.low_battery_messages);
        EXPECT_EQ(r.summary["power_offs"], 0);
        // Two measurement cycles either way; with S1 the report ends the
        // first pass at once, with its short pulse.
        EXPECT_EQ(spectrum_readings(r, start, sent[0]), 2);
        // Exact matches: the long pulse comes 5 s after the report, while with S1 the short pulse
        // comes with the report itself.
        const auto first_pulse = r.times(c.switch_off_pass ? "switch_off: 100" : "switch_off: 1");
        ASSERT_FALSE(first_pulse.empty());
        EXPECT_NEAR(first_pulse[0] - sent[0], c.switch_off_pass ? 5.0 : 0.0, 0.01);
    }
}

TEST(AppsBattery, ThreeDarkEmptyPassesOnBatteryShutTheMeterDown)
{
    struct Case {
        const char* name;
        const char* motion;
        // Passes that looked for the shut-down condition before it came.
        size_t min_looks, max_looks;
    } cases[] = {
        {"dark and empty from the start", "0", 3, 3},
        {"somebody passes by: the count starts again", "[[0, 0], [25, 1], [26, 0]]", 4, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Meter meter("Device Type,0\n");
        // No charger input, no charging and 3.9 V, with 1.5 lux, which is under the 2 lux the
        // console message names; motion is either a constant or [time, level] pairs.
        const SimRun r = meter.run(std::string(R"({
            "bq25892": {"input": 0, "charge": 0, "battery_v": 3.9},
            "light": {"lux": 1.5},
            "ekmc16": {"motion": )") + c.motion + "}}", 60);
        ASSERT_EQ(r.status, 0) << r.out;
        const auto shutdown = r.times("shutdown: auto");
        ASSERT_EQ(shutdown.size(), 1u) << r.out;
        const std::string says = "Shutting down on lux < 2, no motion, batv = ";
        const size_t at = r.out.find(says);
        ASSERT_NE(at, std::string::npos);
        // atof reads the battery voltage printed right after the message.
        EXPECT_NEAR(std::atof(r.out.c_str() + at + says.size()), 3.9, 0.03);
        size_t looks = 0;
        // Counts the checks printed before the shut-down message; the loop ends when find gives
        // npos, which is larger than at.
        for (size_t p = r.out.find("Looking for auto-shutdown\n"); p < at; p = r.out.find("Looking for auto-shutdown\n", p + 1))
            ++looks;
        EXPECT_GE(looks, c.min_looks);
        EXPECT_LE(looks, c.max_looks);
        // Not before 20 s of running.
        EXPECT_GT(shutdown[0] - r.times("app: env").at(0), 19.0);
        // The LED countdown, then the charger cuts the battery off for good.
        const auto off = r.times("power off: battery shut-down");
        ASSERT_EQ(off.size(), 1u);
        EXPECT_NEAR(off[0] - shutdown[0], 5.0, 0.1);
        EXPECT_EQ(r.level_at(89, off[0]), 1) << "PB1 driven high first";
        // The trailing '*' makes this a prefix match, so no power-on event of any kind may follow.
        EXPECT_EQ(r.times("power on*").size(), 0u);
    }
}

TEST(AppsBattery, ThePowerButtonSwitchesTheMeterOffAndOnAgain)
{
    Meter meter("Device Type,0\n");
    // S1 held 5 s from 30 s starts the shut-down; the 0.5 s press at 60 s powers the meter back
    // on.
    const SimRun r = meter.run(R"({
        "bq25892": {"input": 0, "charge": 0, "battery_v": 3.9},
        "buttons": {"S1": [[30, 5], [60, 0.5]]}
    })", 70);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto pressed = r.times("shutdown: button");
    ASSERT_EQ(pressed.size(), 1u) << r.out;
    EXPECT_GE(pressed[0], 30.0);
    const auto off = r.times("power off: battery shut-down");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_NEAR(off[0] - pressed[0], 5.0, 0.1);
    const auto on = r.times("power on: power button");
    ASSERT_EQ(on.size(), 1u);
    // The power-on is expected within 11 ms of the 60 s press.
    EXPECT_NEAR(on[0], 60.0, 0.011);
    // Two boots and two starts of the application: the first and the one after the power button.
    EXPECT_EQ(r.summary["boots"], 2);
    EXPECT_EQ(r.times("app: env").size(), 2u);
}

}  // namespace

namespace {

TEST(AppsBattery, ALowRechargeableBatteryShutsTheMeterDownUnlessCharging)
{
    // Type 5 is the rechargeable meter and type 1 the signage monitor; says is a console line that
    // must appear.
    struct Case {
        const char* name;
        int type;
        const char* charger;
        const char* says;
        bool shuts_down;
    } cases[] = {
        {"below 3.65 V, not charging", 5, R"("input": 0, "charge": 0, "battery_v": 3.5)", "Shutting down on batv < 3.65...\n",
         true},
        {"below 3.65 V while charging", 5, R"("input": 2, "charge": 2, "battery_v": 3.5)", "Checking rbat\n", false},
        {"the signage monitor is never shut down", 1, R"("input": 0, "charge": 0, "battery_v": 3.5)", "Checking rbat\n",
         false},
        {"no battery voltage: mains power with the battery off", 5, R"("input": 0, "charge": 0, "battery_v": 2.304)",
         "RBAT device running AC power mode with RBAT switched off.\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox for each case, so files from one case never reach the next.
        Meter meter("Device Type," + std::to_string(c.type) + "\n");
        // The signage board carries power monitors instead of the sensors.
        const std::string board = c.type == 1 ? R"("ina260": [], )" : "";
        // Builds {board "bq25892": {charger}} and runs it for 12 s.
        const SimRun r = meter.run("{" + board + R"("bq25892": {)" + c.charger + "}}", 12);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.times("shutdown: low battery").size(), c.shuts_down ? 1u : 0u);
        // A low-battery shut-down shows in the summary as exactly one power-off, otherwise none.
        EXPECT_EQ(r.summary["power_offs"], c.shuts_down ? 1 : 0);
    }
}

}  // namespace

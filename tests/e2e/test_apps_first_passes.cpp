// The first passes of every application, as orvex-sim runs them: what the
// panel shows, what the console reports, and when telemetry goes out.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/e2e/apps_e2e.h"
#include "orvex_paths.h"

namespace {

using apps_e2e::config;
using apps_e2e::Meter;
using apps_e2e::SimRun;

// What every scene of this file shows the meter: 25 C (77 F with the
// factory's Fahrenheit), 40 %RH, 500 lux flickering at 100 Hz.
constexpr const char* kScene = R"({
    "hdc2080": {"temperature": 25.0, "rh": 40.0},
    "light": {"lux": 500, "waveform": "sine", "frequency_hz": 100, "modulation": 0.4}
})";

// The number after a console label, e.g. "Lux              : ".
double console_value(const SimRun& r, const std::string& label)
{
    const size_t p = r.out.rfind(label);
    return p == std::string::npos ? NAN : std::atof(r.out.c_str() + p + label.size());
}

TEST(AppsFirstPasses, EachApplicationDrawsReportsAndSendsItsFirstRecord)
{
    struct Case {
        const char* name;
        int type;
        int generation;
        double seconds;
        const char* app;  // pass counter and start event
        bool console;     // has the console report
        std::function<void(const SimRun&)> check;
    } cases[] = {
        {"environment monitor", 0, 0, 30, "env", true,
         [](const SimRun& r) {
             EXPECT_EQ(r.screen.row(1), "Tmp:77.0 Flicker");
             EXPECT_EQ(r.screen.row(2).substr(0, 12), "RH :40.0 %  ");
             EXPECT_EQ(r.screen.row(3).substr(9), "f   100");
             EXPECT_EQ(r.screen.row(4).substr(0, 4), "Lux:");
             EXPECT_NEAR(std::atof(r.screen.row(4).c_str() + 4), console_value(r, "Lux              : "), 1.0);
             EXPECT_EQ(r.screen.row(7), "Update...       ");
             EXPECT_TRUE(r.screen.inverted(7));
             // The battery meter's first pass measured twice, then tried to switch off.
             EXPECT_EQ(r.occurrences("Attempting shut down"), 1u);
             EXPECT_EQ(r.times("switch_off: 100").size(), 1u);
         }},
        {"collection monitor runs the environment monitor", 8, 0, 22, "env", true,
         [](const SimRun& r) { EXPECT_EQ(r.times("app: env").size(), 1u); }},
        {"temperature and humidity", 5, 0, 12, "rht", true,
         [](const SimRun& r) {
             EXPECT_EQ(r.screen.large_row(1), "RH 40.0%");
             EXPECT_EQ(r.screen.large_row(2), "T  77.0]");
             EXPECT_EQ(r.out.find("Lux              :"), std::string::npos);
         }},
        {"temperature, humidity and light", 11, 0, 25, "rhtl", true,
         [](const SimRun& r) {
             EXPECT_EQ(r.screen.large_row(1), "RH 40.0%");
             EXPECT_EQ(r.screen.large_row(2), "T  77.0]");
             // The resistor in use shows beside the title, never over the light level.
             EXPECT_EQ(r.screen.large_row(3).substr(0, 4), "LUX ");
             EXPECT_EQ(r.screen.row(0).substr(0, 9), "RHTL-Mode");
             EXPECT_EQ(r.screen.row(0).substr(12, 3), "Rf ");
             EXPECT_NEAR(std::atof(r.screen.large_row(3).c_str() + 4), console_value(r, "Lux              : "), 1.0);
         }},
        {"UV: no display, an alarm line for light with presence", 7, 1, 30, "uv", true,
         [](const SimRun& r) {
             // 500 lux with somebody there: the alarm is on after the
             // switch-off pass, not during it.
             const auto off = r.times("switch_off: 100");
             ASSERT_EQ(off.size(), 1u);
             EXPECT_NE(r.level_at(41, off[0]), 1);
             EXPECT_EQ(r.level_at(41, 30), 1);
         }},
        {"lux meter", 4, 0, 5, "lux", false,
         [](const SimRun& r) {
             EXPECT_EQ(r.screen.row(0), "Lux-Mode     lux");
             EXPECT_TRUE(r.screen.blank_rows(7, 7));
         }},
        {"flicker meter", 3, 0, 5, "flicker", false,
         [](const SimRun& r) {
             EXPECT_EQ(r.screen.row(0).substr(0, 15), "Flicker-ModeRf ");
             EXPECT_EQ(r.screen.row(3).substr(0, 8), "Percent ");
             EXPECT_EQ(r.screen.row(5).substr(0, 8), "Index   ");
             EXPECT_EQ(r.screen.row(7).substr(0, 8), "Dom. Hz ");
             EXPECT_EQ(r.screen.large_row(3).substr(4), " 100");
         }},
        {"spectrometer", 6, 0, 8, "spectrum", false,
         [](const SimRun& r) {
             EXPECT_EQ(r.screen.row(0), "Spectrum-Mode   ");
             EXPECT_EQ(r.screen.row(7), "  4  5  6  7  8 ");
             EXPECT_TRUE(r.screen.inverted(7));
             EXPECT_FALSE(r.screen.blank_rows(2, 6)) << "the spectrum graph";
         }},
        {"circadian meter", 10, 0, 8, "circadian", false,
         [](const SimRun& r) {
             EXPECT_EQ(r.screen.row(0), "Circadian-Mode  ");
             EXPECT_EQ(r.screen.row(1).substr(0, 4), "CCT:");
             EXPECT_EQ(r.screen.row(2).substr(0, 11), "Photopic:  ");
             EXPECT_EQ(r.screen.row(3).substr(0, 11), "Melanopic: ");
             EXPECT_EQ(r.screen.row(4).substr(0, 12), "M/P ratio:  ");
             EXPECT_EQ(r.screen.row(7), "  4  5  6  7  8 ");
             EXPECT_FALSE(r.screen.blank_rows(5, 6)) << "the spectrum graph";
         }},
        {"peak irradiance", 2, 0, 3, "peak", false,
         [](const SimRun& r) {
             EXPECT_EQ(r.screen.row(0).substr(0, 9), "Peak-Mode");
             EXPECT_EQ(r.screen.row(0).substr(11), "W/cm2");
             EXPECT_EQ(r.screen.row(7), "      Peak Irr. ");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Meter meter(config(c.type, c.generation));
        const SimRun r = meter.run(kScene, c.seconds);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.times(std::string("app: ") + c.app).size(), 1u);
        EXPECT_GE(r.count(std::string("pass:") + c.app), 1) << r.out;
        if (c.generation == 0) {
            EXPECT_TRUE(r.screen.found);
        }
        EXPECT_EQ(r.out.find("Temperature      : 77.0\n") != std::string::npos, c.console) << r.out;
        // Every application reports at its first pass.
        EXPECT_EQ(r.count("telemetry"), 1) << r.out;
        c.check(r);
    }
}

}  // namespace

namespace {

TEST(AppsFirstPasses, TelemetryGoesOutAtTheCollectionInterval)
{
    struct Case {
        const char* name;
        int type;
        double longest_pass_s;
    } cases[] = {
        {"temperature and humidity: reports after its switch-off pass", 5, 1.0},
        {"spectrometer: reports at its first pass", 6, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Meter meter(config(c.type, 1));
        const SimRun r = meter.run(kScene, 200);
        const auto sent = r.times("telemetry");
        ASSERT_EQ(sent.size(), 4u) << r.out;
        EXPECT_LT(sent[0], 10.0);
        // More than a minute apart, and no more than one pass late.
        for (size_t i = 1; i < sent.size(); ++i) {
            EXPECT_GT(sent[i] - sent[i - 1], 60.0);
            EXPECT_LT(sent[i] - sent[i - 1], 61.0 + c.longest_pass_s);
        }
    }
}

// No application: the watchdog resets the meter, which starts again with
// the stored type; a stored 99 starts as the demonstration environment
// monitor and stays up.
TEST(AppsFirstPasses, ATypeWithoutApplicationIsResetByTheWatchdog)
{
    for (int type : {9, 12}) {
        SCOPED_TRACE(type);
        Meter meter(config(type, 1));
        const SimRun r = meter.run(R"({"watchdog": {"timeout_s": 5}})", 30);
        const auto starts = r.times("no_app: " + std::to_string(type));
        ASSERT_GE(starts.size(), 2u) << r.out;
        // Each start but perhaps the last ends in a reset.
        const auto resets = r.summary["resets"].get<size_t>();
        EXPECT_GE(resets, starts.size() - 1) << r.summary["log"].dump();
        EXPECT_LE(resets, starts.size());
        EXPECT_EQ(r.count("pass:none"), 0);
        EXPECT_EQ(r.count("telemetry"), 0);
    }
}

}  // namespace

namespace {

TEST(AppsFirstPasses, TheExampleScenesOfWholeRunsAreAccepted)
{
    int scenes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ORVEX_SOURCE_DIR) + "/scenes")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("app-", 0) != 0) continue;
        SCOPED_TRACE(name);
        ++scenes;
        Meter meter;
        const SimRun r = meter.run(orvex_test::slurp(entry.path().string()), 2);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.summary["boots"], 1);
    }
    EXPECT_GE(scenes, 4);
}

}  // namespace

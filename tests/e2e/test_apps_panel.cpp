// The front panel as a user meets it, through orvex-sim: presses of a
// finger (100 to 300 ms) at times that fall inside captures and waits, and
// the screens the applications leave after every clear.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "display/fonts.h"
#include "tests/e2e/apps_e2e.h"

namespace {

using apps_e2e::config;
using apps_e2e::Meter;
using apps_e2e::Screen;
using apps_e2e::SimRun;

constexpr const char* kLabels = "  4  5  6  7  8 ";

// Whether any dot of the large font's cell (1 to 3, pages 1 to 6) is set.
bool large_cell_drawn(const Screen& s, int cell)
{
    for (int y = 8; y < 56; ++y)
        for (int x = 32 * cell; x < 32 * cell + 32; ++x)
            if (s.dots[y][x]) return true;
    return false;
}

// The large reading as drawn: digits of cells 1 to 3 ('?' for a cell that
// is no digit, ' ' for a blank one) with the point where it shows.
std::string large_text(const Screen& s)
{
    std::string out;
    for (int cell = 1; cell < 4; ++cell) {
        // The point sits on the first 4 columns of the cell after it, left
        // blank by every glyph: compare the other 28.
        if (s.dots[47][32 * cell] && s.dots[47][32 * cell + 3]) out += '.';
        bool blank = true;
        for (int y = 8; y < 56 && blank; ++y)
            for (int x = 32 * cell + 4; x < 32 * cell + 32 && blank; ++x) blank = !s.dots[y][x];
        if (blank) {
            out += ' ';
            continue;
        }
        char found = '?';
        for (int g = 0; g < 10 && found == '?'; ++g) {
            bool same = true;
            for (int page = 0; page < 6 && same; ++page)
                for (int x = 4; x < 32 && same; ++x) {
                    const auto byte = static_cast<uint8_t>(font32[static_cast<size_t>(g * 192 + page * 32 + x)]);
                    for (int bit = 0; bit < 8 && same; ++bit)
                        same = ((byte >> bit) & 1) == (s.dots[8 + 8 * page + bit][32 * cell + x] ? 1 : 0);
                }
            if (same) found = static_cast<char>('0' + g);
        }
        out += found;
    }
    return out;
}

int failures()
{
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
}

std::string rows(const Screen& s)
{
    std::string out;
    for (int r = 0; r < 8; ++r) out += "\n  |" + s.row(r) + "|";
    return out;
}

TEST(AppsPanel, AGenerationOneMeterNeverOpensTheMenu)
{
    // Without the LCD, S3 is the WAN LED line: dark while the internet is
    // down, so a menu opened by S1 waited for ever. S1 is pressed where the
    // event check does not see it (it is the power button there).
    struct Case {
        const char* name;
        int type;
        double seconds;
        std::function<void(const SimRun&)> check;
    } cases[] = {
        {"lux: measures, reports and restarts the Wi-Fi after 6 minutes", 4, 400,
         [](const SimRun& r) {
             EXPECT_GE(r.count("pass:lux"), 300);
             EXPECT_GE(r.count("telemetry"), 6);
             EXPECT_EQ(r.times("wifi_restart").size(), 1u);
         }},
        {"flicker", 3, 75, [](const SimRun& r) { EXPECT_EQ(r.count("telemetry"), 2); }},
        {"spectrum", 6, 75, [](const SimRun& r) { EXPECT_EQ(r.count("telemetry"), 2); }},
        {"circadian", 10, 75, [](const SimRun& r) { EXPECT_EQ(r.count("telemetry"), 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Meter meter(config(c.type, 1));
        const SimRun r = meter.run(R"({"network": {"internet": 0},
            "buttons": {"S1": [[20.5, 0.2], [40.5, 0.3], [60.5, 0.1]]}})",
                                   c.seconds);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.count("shutdown: button"), 0) << "the presses fell outside the event checks";
        c.check(r);
    }
}

TEST(AppsPanel, EachPressOfAFingerActsOnceInTheMonitors)
{
    // The temperature/humidity/light monitor: S2 toggles lux and foot-candles.
    // Presses of 100, 200 and 300 ms, several inside the light capture.
    const struct {
        const char* presses;
        const char* unit;
    } cases[] = {
        {"[[12.3, 0.1]]", "FC  "},
        {"[[12.3, 0.2], [15.6, 0.2]]", "LUX "},
        {"[[12.3, 0.3], [15.6, 0.3], [18.2, 0.3]]", "FC  "},
    };
    Meter meter(config(11, 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.presses);
        const SimRun r = meter.run(std::string(R"({"buttons": {"S2": )") + c.presses + "}}", 22);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.screen.large_row(3).substr(0, 4), c.unit) << rows(r.screen);
    }
}

TEST(AppsPanel, TheLargeReadingNeverShowsAStaleDigit)
{
    // 9.92 lux scales to " 9.9": the cell of its blank held the 1 of 123.
    Meter meter(config(4, 0));
    const SimRun r = meter.run(R"({"light": {"lux": [[0, 123], [4, 9.92]]}})", 8);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.screen.row(0), "Lux-Mode     lux");
    EXPECT_EQ(large_text(r.screen), " 9.9") << "no stale digit before 9.9";
}

TEST(AppsPanel, TheResistorLabelCoversNoReading)
{
    // Runs that end inside a light capture, when the label has just been drawn.
    Meter meter(config(11, 0));
    for (double seconds : {13.3, 16.6}) {
        SCOPED_TRACE(seconds);
        const SimRun r = meter.run("{}", seconds);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.screen.large_row(3).substr(0, 4), "LUX ") << rows(r.screen);
        EXPECT_EQ(r.screen.row(0).substr(0, 9), "RHTL-Mode");
        EXPECT_EQ(r.screen.row(0).substr(12, 3), "Rf ");
    }
}

TEST(AppsPanel, ScreensAreWholeAfterEveryClear)
{
    // S1 opens the menu, S3 on "<--Back" leaves it.
    const char* kMenu = R"("S1": [[2.5, 0.2]], "S3": [[5, 0.2]])";
    struct Case {
        const char* name;
        int type;
        std::string buttons;
        double seconds;
        std::function<void(const Screen&)> check;
    } cases[] = {
        {"environment monitor after the network wait", 0, "", 30,
         [](const Screen& s) { EXPECT_EQ(s.row(0).substr(0, 8), "Env-Mode"); }},
        {"collection monitor after the network wait", 8, "", 30,
         [](const Screen& s) { EXPECT_EQ(s.row(0).substr(0, 8), "Art-Mode"); }},
        {"temperature and humidity after the network wait", 5, "", 15,
         [](const Screen& s) {
             EXPECT_EQ(s.row(0).substr(0, 8), "RHT-Mode");
             EXPECT_EQ(s.large_row(1).substr(0, 3), "RH ");
         }},
        {"temperature, humidity and light after the network wait", 11, "", 25,
         [](const Screen& s) { EXPECT_EQ(s.row(0).substr(0, 9), "RHTL-Mode"); }},
        {"environment second screen after the first pass", 0, R"("S2": [[3.3, 0.2]])", 25,
         [](const Screen& s) {
             EXPECT_EQ(s.row(0).substr(0, 8), "Env-Mode");
             EXPECT_EQ(s.row(7), kLabels);
         }},
        {"environment second screen after the menu", 0, R"("S2": [[3.3, 0.2]], "S1": [[20.5, 0.2]], "S3": [[23, 0.2]])",
         23.5,
         [](const Screen& s) {
             EXPECT_EQ(s.row(0).substr(0, 8), "Env-Mode");
             EXPECT_EQ(s.row(1).substr(0, 4), "CCT:");
             EXPECT_EQ(s.row(7), kLabels);
         }},
        {"spectrum after the menu", 6, kMenu, 5.5,
         [](const Screen& s) {
             EXPECT_EQ(s.row(0), "Spectrum-Mode   ");
             EXPECT_EQ(s.row(7), kLabels);
             EXPECT_TRUE(s.inverted(7));
         }},
        {"circadian after the menu", 10, kMenu, 5.5,
         [](const Screen& s) {
             EXPECT_EQ(s.row(0), "Circadian-Mode  ");
             EXPECT_EQ(s.row(2).substr(0, 11), "Photopic:  ");
             EXPECT_EQ(s.row(7), kLabels);
         }},
        {"peak irradiance right after the menu", 2, kMenu, 5.5,
         [](const Screen& s) {
             EXPECT_EQ(s.row(0).substr(0, 9), "Peak-Mode");
             EXPECT_EQ(s.row(0).substr(11), "W/cm2");
             EXPECT_TRUE(large_cell_drawn(s, 3));
             EXPECT_EQ(s.row(7), "      Peak Irr. ");
         }},
        {"lux after the menu", 4, kMenu, 5.5,
         [](const Screen& s) {
             EXPECT_EQ(s.row(0), "Lux-Mode     lux");
             EXPECT_TRUE(large_cell_drawn(s, 3));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Meter meter(config(c.type, 0));
        const SimRun r = meter.run(R"({"buttons": {)" + c.buttons + "}}", c.seconds);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(r.screen.found) << r.out;
        const int failed_before = failures();
        c.check(r.screen);
        if (failures() > failed_before) ADD_FAILURE() << "the panel:" << rows(r.screen);
    }
}

TEST(AppsPanel, TheTitleComesBackAfterAWifiAndIotRestart)
{
    // Six minutes without the internet restart the Wi-Fi and the IoT
    // connection, which write their status over the title row.
    Meter meter(config(10, 0));
    const SimRun r = meter.run(R"({"network": {"internet": 0}})", 390);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(r.times("iot_restart").size(), 1u);
    EXPECT_EQ(r.screen.row(0), "Circadian-Mode  ") << rows(r.screen);
}

TEST(AppsPanel, TypesWithoutApplicationLeaveTheButtonsAlone)
{
    // On the board with the LCD nothing sets the buttons up for them.
    for (int type : {9, 12}) {
        SCOPED_TRACE(type);
        Meter meter(config(type, 0));
        const SimRun r = meter.run(R"({"watchdog": {"timeout_s": 5}})", 12);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_GE(r.times("no_app: " + std::to_string(type)).size(), 2u) << r.out;
        EXPECT_EQ(r.occurrences("Error: Unable to get gpio value"), 0u) << r.out;
    }
}

TEST(AppsPanel, EverySecondScreenAndItsNotice)
{
    // S2 pressed for 200 ms at 3.3 s; each run ends where the second screen
    // (or the 2-second notice) shows, or after the notice, back on the first.
    const std::string kS2 = R"({"hdc2080": {"temperature": 25.0, "rh": 40.0},
        "light": {"lux": 500, "waveform": "sine", "frequency_hz": 100, "modulation": 0.4},
        "buttons": {"S2": [[3.3, 0.2]]}})";
    auto notice = [](const Screen& s) {
        EXPECT_EQ(s.row(2).substr(0, 9), "Alternate");
        EXPECT_EQ(s.row(3).substr(0, 6), "Screen");
        EXPECT_EQ(s.row(4).substr(0, 13), "Not Supported");
    };
    struct Case {
        const char* name;
        int type;
        double seconds;
        std::function<void(const Screen&)> check;
    } cases[] = {
        {"environment: climate and light over the graph", 0, 30,
         [](const Screen& s) {
             EXPECT_EQ(s.row(1).substr(0, 4), "CCT:");
             EXPECT_EQ(s.row(1).substr(9, 3), "T :");
             EXPECT_EQ(s.row(2).substr(0, 4), "Lux:");
             EXPECT_EQ(s.row(3).substr(0, 4), "Flk:");
             EXPECT_FALSE(s.blank_rows(4, 6)) << "the spectrum graph";
             EXPECT_EQ(s.row(7), kLabels);
         }},
        {"peak irradiance: the notice", 2, 4.5, notice},
        {"peak irradiance: the held peak again right after the notice", 2, 6,
         [](const Screen& s) {
             EXPECT_NE(s.row(4).substr(0, 13), "Not Supported");
             EXPECT_TRUE(large_cell_drawn(s, 3));
         }},
        {"flicker: the strongest frequencies over the waveform", 3, 8,
         [](const Screen& s) {
             EXPECT_EQ(s.row(1).substr(0, 8), " 100Hz =");
             EXPECT_FALSE(s.blank_rows(5, 7)) << "the waveform";
         }},
        {"lux: foot-candles", 4, 8,
         [](const Screen& s) {
             EXPECT_EQ(s.row(0).substr(0, 8), "Fc-Mode ");
             EXPECT_EQ(s.row(0).substr(14), "fc");
         }},
        {"temperature and humidity: the notice", 5, 12, notice},
        {"temperature and humidity: back after the notice", 5, 15,
         [](const Screen& s) { EXPECT_EQ(s.large_row(1), "RH 40.0%"); }},
        {"spectrum: colour temperature and peaks", 6, 12,
         [](const Screen& s) {
             EXPECT_EQ(s.row(1).substr(0, 4), "CCT:");
             EXPECT_EQ(s.row(2).substr(0, 9), "Peak 0 = ");
         }},
        {"circadian: the notice", 10, 8.5, notice},
        {"circadian: back after the notice, graph and labels too", 10, 12,
         [](const Screen& s) {
             EXPECT_EQ(s.row(2).substr(0, 11), "Photopic:  ");
             EXPECT_EQ(s.row(7), kLabels);
         }},
        {"temperature, humidity and light: foot-candles", 11, 25,
         [](const Screen& s) { EXPECT_EQ(s.large_row(3).substr(0, 4), "FC  "); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Meter meter(config(c.type, 0));
        const SimRun r = meter.run(kS2, c.seconds);
        ASSERT_EQ(r.status, 0) << r.out;
        const int failed_before = failures();
        c.check(r.screen);
        if (failures() > failed_before) ADD_FAILURE() << "the panel:" << rows(r.screen);
    }
}

TEST(AppsPanel, PeakHoldKeepsAPulseUntilS3)
{
    // A 50 ms pulse at 2 s is caught by the fast readings and held; a
    // 200 ms press of S3 at 2.6 s sets the peak back to the steady light.
    // (The application's passes are microseconds long: the runs stay short.)
    const std::string kScene = R"({"light": {"lux": [[0, 20], [2, 20000], [2.05, 20]]},
        "buttons": {"S3": [[2.6, 0.2]]}})";
    Meter meter(config(2, 0));
    const SimRun held = meter.run(kScene, 2.5);
    const SimRun reset = meter.run(kScene, 3.2);
    for (const SimRun* r : {&held, &reset}) ASSERT_EQ(r->status, 0) << r->out;
    const std::string steady = large_text(reset.screen);
    EXPECT_EQ(steady.find_first_of("? "), std::string::npos) << steady;
    EXPECT_EQ(held.screen.row(0).substr(11), "W/cm2");
    EXPECT_NE(large_text(held.screen), steady) << "the pulse is held until S3";
}

}  // namespace

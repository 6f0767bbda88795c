// The application core's services, one at a time on the virtual meter:
// model numbers, mode titles, line set-up and LED sequences, the console
// report, the switch-off pulses and the event check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/app.h"
#include "apps/app_uv.h"
#include "core/globals.h"
#include "core/system.h"
#include "hw/gpio.h"
#include "sim/bq25892.h"
#include "sim/dac5571.h"
#include "sim/gpio.h"
#include "sim/watchdog.h"
#include "tests/display/panel.h"
#include "tests/fixture.h"

namespace {

using orvex_test::printed;

class AppCore : public orvex_test::MeterTest {
protected:
    // Times at which a line was written `level`, in order.
    std::vector<double> writes(int line, int level)
    {
        std::vector<double> t;
        for (const auto& c : model<sim::Gpio>().history(line))
            if (c.level == level) t.push_back(c.t_s);
        return t;
    }
    void wait_s(double s) { platform::sleep_us(static_cast<uint64_t>(s * 1e6)); }
};

// Each case sets all four inputs before deriving the name, so nothing carries over from the case
// before. The cases show what decides the name. Evaluation units get ORVEX-DEMO, plus -01 when the
// humidity chip is "Si7013". Other units get the generation after ORVEX-0 and a suffix chosen by
// type. Type 1 with an Si7013 gets the suffix -VCP-01.
TEST_F(AppCore, ModelNumbers)
{
    // One expected model name for one combination of evaluation flag, generation, device type and
    // humidity chip name.
    struct Case {
        const char* name;
        bool eval;
        int generation, type;
        const char* rh_device;
        const char* model;
    } cases[] = {
        {"demonstration unit with an Si7013", true, 1, 0, "Si7013", "ORVEX-DEMO-01"},
        {"demonstration unit", true, 0, 5, "hdc2080", "ORVEX-DEMO"},
        {"UV on generation 1", false, 1, 7, "hdc2080", "ORVEX-01-UV"},
        {"collection monitor", false, 0, 8, "hdc2080", "ORVEX-00-Coll"},
        {"type 9 has a suffix but no application", false, 1, 9, "hdc2080", "ORVEX-01-VAK"},
        {"type 12: no suffix", false, 1, 12, "hdc2080", "ORVEX-01"},
        {"a negative type: no suffix", false, 1, -1, "hdc2080", "ORVEX-01"},
        {"signage with an Si7013", false, 1, 1, "Si7013", "ORVEX-01-VCP-01"},
        {"the chip name must match exactly", false, 1, 0, "si7013", "ORVEX-01-ENV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_eval_mode(c.eval);
        globals_set_model_generation(c.generation);
        globals_set_device_type(c.type);
        globals_set_rh_device(c.rh_device);
        // The lowercase "si7013" case falls back to type 0's -ENV suffix, so the chip name is
        // compared case by case.
        app_set_model_number();
        EXPECT_EQ(globals_get_orvex_model_name(), c.model);
    }
}

// Draws into the panel model so each LCD row can be read back as 16 characters of text.
class AppTitles : public display_test::LcdTest {};

TEST_F(AppTitles, EachTypeDrawsItsTitle)
{
    // Indexed by device type 0 to 12; an empty title means the top row must stay all blanks.
    const char* titles[] = {"Env-Mode",      "",        "Peak-Mode", "Flicker-Mode",  "", "RHT-Mode", "Spectrum-Mode",
                            "UV-Mode",       "Art-Mode", "",         "Circadian-Mode", "RHTL-Mode", ""};
    for (int type = 0; type <= 12; ++type) {
        SCOPED_TRACE(type);
        // Clearing first keeps a longer title from the previous type showing through a shorter
        // one.
        ST7565_clear(0);
        globals_set_device_type(type);
        app_core_display_mode();
        std::string want = titles[type];
        // A panel row reads back as 16 columns, so "RHT-Mode" is compared as its 8 letters plus 8
        // spaces.
        want.resize(16, ' ');
        EXPECT_EQ(row(0).text, want);
        // Only type 2 writes a label on the bottom row; every other type must leave it blank.
        EXPECT_EQ(row(7).text, type == 2 ? "      Peak Irr. " : "                ");
    }
}

TEST_F(AppCore, TheNebaBoardSweepsItsLedsAtPowerOn)
{
    globals_set_device_type(0);
    const double t0 = meter().now_s();
    app_core_configure_GPIO();
    // 26 and 39 first, then 80, 81 and 82 a quarter second apart.
    const int order[] = {26, 39, 80, 81, 82};
    const double lit_at[] = {0.0, 0.25, 0.5, 0.75, 1.0};
    for (size_t i = 0; i < std::size(order); ++i) {
        SCOPED_TRACE(order[i]);
        const auto low = writes(order[i], 0);
        // Index 0 is the low written when the line is made an output; the sweep's own write is
        // index 1.
        ASSERT_EQ(low.size(), 2u) << "the direction write, then the sweep";
        EXPECT_NEAR(low[1] - t0, lit_at[i], 0.01);
        const auto high = writes(order[i], 1);
        ASSERT_EQ(high.size(), 2u);
        // The last LED lights at 1.0 s and stays for another quarter second, so every line goes
        // high at 1.25 s.
        EXPECT_NEAR(high[1] - t0, 1.25, 0.01) << "all off together after the sweep";
    }
    EXPECT_EQ(model<sim::Gpio>().level(47), 0);
    for (int line : {89, 27, 38, 88, 53}) {
        EXPECT_TRUE(model<sim::Gpio>().exported(line)) << line;
        EXPECT_FALSE(model<sim::Gpio>().is_output(line)) << line;
    }
    EXPECT_EQ(globals_get_LAN_gpio(), 26);
    EXPECT_EQ(globals_get_WAN_gpio(), 39);
    EXPECT_EQ(globals_get_NTP_gpio(), 80);
}

TEST_F(AppCore, TheTavraBoardLightsItsSixLedsInTurn)
{
    globals_set_device_type(1);
    const double t0 = meter().now_s();
    app_core_configure_GPIO();
    const int order[] = {47, 50, 53, 49, 41, 39};
    for (size_t i = 0; i < std::size(order); ++i) {
        SCOPED_TRACE(order[i]);
        const auto low = writes(order[i], 0);
        ASSERT_EQ(low.size(), 2u);
        EXPECT_NEAR(low[1] - t0, 0.25 * static_cast<double>(i), 0.01);
        EXPECT_EQ(model<sim::Gpio>().level(order[i]), 1);
    }
    for (int line : {89, 88, 46, 48}) EXPECT_FALSE(model<sim::Gpio>().is_output(line)) << line;
    EXPECT_EQ(globals_get_LAN_gpio(), 47);
    EXPECT_EQ(globals_get_WAN_gpio(), 50);
    EXPECT_EQ(globals_get_NTP_gpio(), 53);
}

// On generation 0 neither the set-up nor either LED sequence touches these lines. None of them
// moves virtual time either, so the clock still reads 0.0 s afterwards.
TEST_F(AppCore, TheBoardWithTheLcdHasNoLedsToSetUpOrBlink)
{
    globals_set_model_generation(0);
    app_core_configure_GPIO();
    app_LED_ack_sequence(3);
    app_low_rbat_sequence();
    for (int line : {26, 39, 47, 80, 81, 82, 89}) EXPECT_FALSE(model<sim::Gpio>().exported(line)) << line;
    EXPECT_EQ(meter().now_s(), 0.0);
}

TEST_F(AppCore, TheUvAlarmNeedsMoreThan250LuxWithSomebodyThere)
{
    globals_set_model_generation(1);
    globals_set_device_type(7);
    app_core_configure_GPIO();
    const struct {
        double lux, presence;
        int alarm;
    } cases[] = {{250.5, 1, 1}, {250, 1, 0}, {100000, 0, 0}, {2000, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lux) + " lux, presence " + std::to_string(c.presence));
        globals_set_light_level(c.lux);
        globals_set_human_presence(c.presence);
        app_uv_alarm_on_uv_and_presence();
        EXPECT_EQ(model<sim::Gpio>().level(41), c.alarm);
    }
}

TEST_F(AppCore, AnAcknowledgementBlinksAllLedsAndPutsThemBack)
{
    globals_set_device_type(0);
    app_core_configure_GPIO();
    gpio_set_value(26, 0);  // the LAN LED is lit
    const double t0 = meter().now_s();
    app_LED_ack_sequence(3);
    EXPECT_NEAR(meter().now_s() - t0, 3.0, 0.01);
    for (int line : {26, 39, 80, 81}) {
        SCOPED_TRACE(line);
        int lows = 0;
        for (double t : writes(line, 0)) lows += t > t0;
        EXPECT_EQ(lows, line == 26 ? 4 : 3) << "three blinks (and the restored level)";
        EXPECT_EQ(model<sim::Gpio>().level(line), line == 26 ? 0 : 1);
    }
}

// All four LEDs go low at once. They then go high one per second in the order 81, 80, 39 and 26,
// at 1, 2, 3 and 4 s. The sequence returns a further second later, at 5 s.
TEST_F(AppCore, TheLowBatteryCountdownTakesFiveSeconds)
{
    globals_set_device_type(0);
    app_core_configure_GPIO();
    const double t0 = meter().now_s();
    app_low_rbat_sequence();
    EXPECT_NEAR(meter().now_s() - t0, 5.0, 0.01);
    const int off_order[] = {81, 80, 39, 26};
    for (size_t i = 0; i < std::size(off_order); ++i) {
        SCOPED_TRACE(off_order[i]);
        // back() takes the latest write, so the direction and sweep writes from set-up do not
        // count here.
        EXPECT_NEAR(writes(off_order[i], 0).back() - t0, 0.0, 0.01);
        EXPECT_NEAR(writes(off_order[i], 1).back() - t0, 1.0 + static_cast<double>(i), 0.01);
    }
}

// Each retry prints one dot and writes two DAC codes. With 100 retries that is 200 codes
// alternating 255 and 0, about 10.3 ms apart. When told to stay on, the call prints nothing and
// writes no code.
TEST_F(AppCore, SwitchOffPulsesGoToTheDac)
{
    struct Case {
        const char* name;
        bool stay_on;
        int retries;
        std::string printed;
    } cases[] = {
        {"one pulse", false, 1, "Setting DAC LOW to HIGH\n.\n\n"},
        {"the switch-off train", false, 100, "Setting DAC LOW to HIGH\n" + std::string(100, '.') + "\n\n"},
        {"told to stay on", true, 100, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again for each case; the exact code count below needs the DAC's record to
        // start empty.
        SetUp();
        globals_set_nrbat_stay_on(c.stay_on);
        const double t0 = meter().now_s();
        EXPECT_EQ(printed([&] { app_nrbat_shutdown(c.retries); }), c.printed);
        const auto& codes = model<sim::Dac5571>().codes();
        // Two codes per retry, one pulse up and one down; none at all when told to stay on.
        ASSERT_EQ(codes.size(), c.stay_on ? 0u : 2u * static_cast<size_t>(c.retries));
        // Full scale and zero scale 10 ms apart (plus the time on the wire).
        for (size_t i = 0; i < codes.size(); ++i) {
            EXPECT_EQ(codes[i].code, i % 2 == 0 ? 255 : 0);
            if (i > 0) {
                EXPECT_NEAR(codes[i].t_s - codes[i - 1].t_s, 0.0103, 0.0005);
            }
        }
        if (!codes.empty()) {
            // The first pulse goes out within 1 ms of the call, with no wait before it.
            EXPECT_LT(codes[0].t_s - t0, 0.001);
        }
    }
}

TEST_F(AppCore, TheConsoleReportShowsTheEnabledSensors)
{
    globals_set_model_generation(0);
    globals_set_temperature_enabled(true);
    globals_set_rh_enabled(true);
    globals_set_spectrum_enabled(true);
    globals_set_light_level_enabled(true);
    globals_set_presence_enabled(true);
    globals_set_temperature(21.46);
    globals_set_rh(40.04);
    globals_set_color_temperature(4012.4);
    globals_set_light_level(523.4);
    globals_set_ll_flicker_perc(12.6);
    globals_set_ll_frequency(120);
    globals_set_ll_flicker_index(0.0456);
    globals_set_ll_flicker_svm(0.1234);
    globals_set_ll_duty_cycle(49.6);
    globals_set_human_presence(1);
    std::string out = printed(app_update_console);
    // The resistor in use is the photometer's business.
    const size_t rf = out.find("Rf In Use        : ");
    ASSERT_NE(rf, std::string::npos);
    // The erase runs from the start of the Rf line through its newline, so the remaining lines
    // join up with no gap.
    out.erase(rf, out.find('\n', rf) + 1 - rf);
    EXPECT_EQ(out, "Temperature      : 21.5\n"
                   "Relative Humidity: 40.0\n"
                   "CCT              : 4012 Lux              :  523 Flicker Percent  :  13%\n"
                   "Flicker Hz       :  120\n"
                   "Flicker Index    : 0.05\n"
                   "Flicker SVM      : 0.123\n"
                   "Duty Cycle       :  50%\n"
                   "Motion (1=Active):    1\n"
                   "Battery Voltage  :  N/A\n"
                   "\n");
}

// Above 9999 the console scales by a thousand. Lux 12345 shows as 12K, while CCT shows 12.3K. A
// lux of 99.95 keeps one decimal and rounds to 100.0, while CCT rounds the same value to 100.
TEST_F(AppCore, TheConsoleScalesLightAndColourTemperature)
{
    struct Case {
        double value;
        const char* lux;
        const char* cct;
    } cases[] = {
        {12345, "Lux              :  12K ", "CCT              : 12.3K "},
        {10000, "Lux              :  10K ", "CCT              : 10.0K "},
        {9999, "Lux              : 9999 ", "CCT              : 9999 "},
        {99.95, "Lux              : 100.0 ", "CCT              :  100 "},
        {100, "Lux              :  100 ", "CCT              :  100 "},
    };
    globals_set_model_generation(0);
    globals_set_spectrum_enabled(true);
    globals_set_light_level_enabled(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        globals_set_light_level(c.value);
        globals_set_color_temperature(c.value);
        const std::string out = printed(app_update_console);
        EXPECT_NE(out.find(c.lux), std::string::npos) << out;
        // rfind at position 0 requires the CCT field to open the report, because temperature and
        // humidity are not enabled here.
        EXPECT_EQ(out.rfind(c.cct, 0), 0u) << out;
    }
}

TEST_F(AppCore, TheConsoleShowsTheLinesOfAGenerationOneBoard)
{
    globals_set_device_type(0);
    app_core_configure_GPIO();
    gpio_set_value(26, 0);
    const std::string out = printed(app_update_console);
    // Only the LAN line was driven low after set-up; every other line in the block reads 1.
    EXPECT_NE(out.find("GPIO LAN         :    0\n"
                       "GPIO WAN         :    1\n"
                       "GPIO NETWORK TIME:    1\n"
                       "GPIO PB1         :    1\n"
                       "GPIO NRBAT LOW   :    1\n"
                       "GPIO HP LED      :    1\n"),
              std::string::npos)
        << out;
}

// One event check sends the queued message once and clears both flags. It restarts the Wi-Fi with
// five shell commands in the order listed, and it restarts the IoT link.
TEST_F(AppCore, TheEventCheckSendsQueuedMessagesAndRestartsTheWifi)
{
    globals_set_model_generation(0);
    globals_set_iot_out_message("Collection interval set to 30 minutes");
    globals_set_send_iot_message(true);
    globals_set_reset_wifi(true);
    const double t0 = meter().now_s();
    printed(app_check_events);
    EXPECT_FALSE(globals_get_send_iot_message());
    EXPECT_FALSE(globals_get_reset_wifi());
    EXPECT_EQ(meter().events().count("message: Collection interval set to 30 minutes"), 1u);
    EXPECT_EQ(meter().events().at("wifi_restart"), 1);
    EXPECT_EQ(meter().events().at("iot_restart"), 1);
    // The shell log is copied into a vector so the whole command sequence compares in one step.
    const std::vector<std::string> wifi(meter().shell_log().begin(), meter().shell_log().end());
    EXPECT_EQ(wifi, (std::vector<std::string>{"rmmod -f rtl8xxxu", "rfkill block wifi", "modprobe rtl8xxxu",
                                              "rfkill unblock wifi", "connmanctl enable wifi 2>/dev/null"}));
    // Three 5 s waits for the Wi-Fi, one for the IoT restart.
    EXPECT_NEAR(meter().now_s() - t0, 20.0, 0.05);
    // Replies posted in a burst between two checks all go, once each.
    globals_post_iot_message("Temperature units set to C");
    globals_post_iot_message("Location set to Lab 3");
    printed(app_check_events);
    printed(app_check_events);
    // at() with 1 shows neither message was lost to the other nor sent again by the second check.
    EXPECT_EQ(meter().events().at("message: Temperature units set to C"), 1);
    EXPECT_EQ(meter().events().at("message: Location set to Lab 3"), 1);
}

TEST_F(AppCore, ThePowerButtonShutsANebaBoardDown)
{
    struct Case {
        const char* name;
        int generation, type;
        bool shuts_down;
    } cases[] = {
        {"generation 1, environment monitor", 1, 0, true},
        {"signage: S1 is a service button there", 1, 1, false},
        {"the board with the LCD: S1 opens the menu", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        scene(R"({"buttons": {"S1": [[0, 10]]}})");
        globals_set_model_generation(c.generation);
        globals_set_device_type(c.type);
        app_core_configure_GPIO();
        gpio_setup(89, "in");
        printed(app_check_events);
        const double off = model<sim::Bq25892>().shut_down_at();
        if (c.shuts_down) {
            EXPECT_GE(off, 5.0) << "after the LED countdown";
            EXPECT_EQ(model<sim::Gpio>().level(89), 1);
            EXPECT_TRUE(model<sim::Gpio>().is_output(89));
            EXPECT_EQ(meter().events().count("shutdown: button"), 1u);
        } else {
            // A negative shut-down time means the charger was never told to shut down.
            EXPECT_LT(off, 0);
        }
    }
}

// A tripped watchdog always logs one forced reset. The way the run ends depends on whether the
// watchdog was opened: an open watchdog ends it with Reset, otherwise it ends with Reboot.
TEST_F(AppCore, ATrippedWatchdogStopsTheMeter)
{
    struct Case {
        const char* name;
        bool watchdog_open;
        sim::Stop::Kind stop;
    } cases[] = {
        {"the watchdog resets it", true, sim::Stop::Reset},
        {"no watchdog: an orderly reboot instead of a spin for ever", false, sim::Stop::Reboot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        scene(R"({"watchdog": {"timeout_s": 5}})");
        // Forgetting the watchdog before and after each case keeps an opened device from reaching
        // the next case or test.
        system_watchdog_forget();
        if (c.watchdog_open) {
            printed([] { system_watchdog_init(); });
            globals_set_watchdog_active(true);
        }
        globals_set_model_generation(0);
        globals_set_trip_watchdog(true);
        // Ends the run at 100 s of virtual time.
        meter().set_end_ns(100'000'000'000LL);
        // Starts at End, which neither case expects, so a check that returns without stopping
        // fails the comparison.
        sim::Stop::Kind stopped = sim::Stop::End;
        printed([&] {
            try {
                app_check_events();
            } catch (const sim::Stop& s) {
                stopped = s.kind;
            }
        });
        EXPECT_EQ(stopped, c.stop);
        EXPECT_EQ(meter().events().at("forced_reset"), 1);
        system_watchdog_forget();
    }
}

}  // namespace

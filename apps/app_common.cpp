/*
 * Shared building blocks for the application loops: sensor enabling, button handling, one
 * measurement round, the monitor loop, telemetry reporting with switch-off, and display text
 * formatting. app_common_monitor_run takes a monitor through the event check, measurement (twice
 * on its first pass), drawing, the console report, the network supervisor and the report, calling
 * the monitor's optional hooks in that order. A report is either sent when its interval has
 * passed, or, on a switch-off pass, sent once after a network wait and followed by the DAC pulses
 * that switch the meter off.
 */
#include "apps/app_common.h"

#include <cstdio>

#include "apps/app.h"
#include "core/globals.h"
#include "core/system.h"
#include "display/menu.h"
#include "display/st7565.h"
#include "hw/buttons.h"
#include "hw/log.h"
#include "light/light_level.h"
#include "net/azure_iot.h"
#include "net/wifi.h"
#include "platform/port.h"

namespace {
// The notice stays up 2 s; a switch-off pass waits 5 s after sending, and before that up to 5 s
// for the network.
constexpr uint64_t kNoticeUs = 2000000;
constexpr uint64_t kBeforeSwitchOffUs = 5000000;
constexpr int kNetworkWaitS = 5;
constexpr int kSwitchOffPulses = 100;
}  // namespace

double app_common_latest(double (*get)(int)) { return get(var_type::latest); }

// Sensors whose bit is in kept keep their flag, and every other flag is set from enabled: light
// level plus spectrum with kept 0 turns those two on and the other seven off.
void app_common_enable_sensors(unsigned enabled, unsigned kept)
{
    const struct {
        unsigned sensor;
        void (*set)(bool);
    } flags[] = {{kSensorLightLevel, globals_set_light_level_enabled},
                 {kSensorSpectrum, globals_set_spectrum_enabled},
                 {kSensorTemperature, globals_set_temperature_enabled},
                 {kSensorRh, globals_set_rh_enabled},
                 {kSensorPresence, globals_set_presence_enabled},
                 {kSensorUva, globals_set_uva_enabled},
                 {kSensorUvb, globals_set_uvb_enabled},
                 {kSensorUvi, globals_set_uvi_enabled},
                 {kSensorPowerMon, globals_set_power_mon_enabled}};
    for (const auto& f : flags)
        if ((kept & f.sensor) == 0) f.set((enabled & f.sensor) != 0);
}

// Returns 0 for nothing, 1 after the menu and a redraw, 2 after a format toggle, 3 for S2 with S3
// held or pressed, and 4 for S1 on generation 1. Only generation 0 gets the menu and the toggle. A
// toggle clears rows 1 to last_cleared_row and flips display_format between 0 and 1.
int app_common_check_buttons(const AppCommonButtons& buttons, int& display_format)
{
    const int generation = globals_get_model_generation();
    // S1 of the other board is its power button, held at start to keep a
    // battery meter on; the event check handles it as the power button.
    if (generation == 1) return buttons_S1_pressed() ? 4 : 0;
    if (generation != 0) return 0;
    if (buttons_take_press(kButtonS1)) {
        menu_main();
        app_core_redraw_screen();
        return 1;
    }
    if (buttons_take_press(kButtonS2)) {
        if (buttons_held(kButtonS3) || buttons_take_press(kButtonS3)) return 3;
        ST7565_clear_rows(1, buttons.last_cleared_row);
        display_format = 1 - display_format;
        if (buttons.after_toggle != nullptr) buttons.after_toggle(display_format);
        return 2;
    }
    return 0;
}

// Feeds the watchdog once, runs each reading in order with a button check after each (its result
// is ignored), then rebuilds the data reply from the new values.
void app_common_measure(std::span<void (*const)()> readings, int (*check_buttons)())
{
    system_watchdog_feed_if_active();
    for (auto read : readings) {
        read();
        if (check_buttons != nullptr) check_buttons();
    }
    app_set_getdata_string();
}

void app_common_monitor_run(const AppCommonMonitor& monitor, bool switch_off_pass)
{
    long long last_report = 0;
    bool first_pass = true;
    while (!globals_get_app_change_request()) {
        app_check_events();
        const int interval = globals_get_iot_update_interval_secs();
        // A battery meter measures twice before its one report.
        for (int cycle = first_pass ? 2 : 1; cycle > 0; --cycle)
            app_common_measure(monitor.readings, monitor.check_buttons);
        if (monitor.draw != nullptr) monitor.draw();
        app_update_console();
        // The presence icon is set only for monitors that draw, after the console report.
        if (monitor.draw != nullptr)
            ST7565_set_presence(static_cast<int>(app_common_latest(globals_get_human_presence)));
        app_display_network_status();
        if (monitor.after_network != nullptr) monitor.after_network();
        app_common_report(switch_off_pass, interval, last_report);
        if (monitor.after_report != nullptr) monitor.after_report(switch_off_pass);
        // Only the first pass can be a switch-off pass.
        switch_off_pass = false;
        first_pass = false;
        app_core_count_pass(monitor.pass_name);
    }
}

int app_common_pass_start()
{
    app_check_events();
    const int interval = globals_get_iot_update_interval_secs();
    system_watchdog_feed_if_active();
    return interval;
}

void app_common_light_level_get()
{
    if (light_level_get() != 0) log_log_message(1, "Error: light_level_get returned error");
}

// True only for an S2 press without S3 held, on generation 0; an S1 press opens the menu and
// returns false.
bool app_common_format_button()
{
    if (globals_get_model_generation() != 0) return false;
    if (buttons_take_press(kButtonS1)) {
        menu_main();
        app_core_redraw_screen();
        return false;
    }
    return buttons_take_press(kButtonS2) && !buttons_held(kButtonS3);
}

// With S1 held at start the LEDs blink five times and the meter stays on; otherwise this start
// switches the meter off.
bool app_common_switch_off_at_start(bool s1_held)
{
    if (!s1_held) return true;
    app_LED_ack_sequence(5);
    return false;
}

void app_common_report(bool switch_off_pass, int interval_s, long long& last_report)
{
    if (switch_off_pass) {
        std::printf("Attempting shut down\n");
        std::fflush(stdout);
        wait_for_network(kNetworkWaitS);
        // The wait ends with a cleared display.
        app_core_redraw_screen();
        last_report = app_core_now();
        azure_iot_out();
        globals_reset_telemetry_variables();
        buttons_sleep_us(kBeforeSwitchOffUs);
        app_nrbat_shutdown(kSwitchOffPulses);
        return;
    }
    // On a normal pass the report goes out only when due, one pulse follows, and the low-battery
    // message of the event check stops.
    app_common_report_due(interval_s, last_report);
    app_nrbat_shutdown(1);
    globals_set_check_for_low_nrbat(false);
}

// Sends only when more than interval_s seconds have passed, and a last_report of 0 sends at once:
// with interval 60 and last 1000, now 1060 does not send and 1061 does.
bool app_common_report_due(int interval_s, long long& last_report)
{
    const long long now = app_core_now();
    if (now - last_report <= interval_s) return false;
    azure_iot_out();
    last_report = now;
    globals_reset_telemetry_variables();
    return true;
}

void app_common_not_supported(int last_row)
{
    ST7565_display_string(0, 2, 0, "Alternate", false);
    ST7565_display_string(0, 3, 0, "Screen", false);
    ST7565_display_string(0, 4, 0, "Not Supported", false);
    buttons_sleep_us(kNoticeUs);
    ST7565_clear_rows(1, last_row);
}

// Text longer than 63 characters is cut.
std::string app_common_format(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// 12345 gives k_format with 12.345, 45 gives low_format, and 500 gives format.
std::string app_common_level(double value, const char* k_format, const char* low_format, const char* format)
{
    if (value > 9999) return app_common_format(k_format, value / 1000);
    if (value < 100) return app_common_format(low_format, value);
    return app_common_format(format, value);
}

std::string app_common_cct(double value, const char* format, const char* k_format)
{
    return value < 10000 ? app_common_format(format, value) : app_common_format(k_format, value / 1000);
}

void app_common_rh_and_temperature()
{
    const bool fahrenheit = globals_get_temperature_units() == "F";
    const std::string rh = app_common_format("RH %4.1f%%", app_common_latest(globals_get_rh));
    const std::string t =
        app_common_format(fahrenheit ? "T%6.1f]" : "T%6.1f[", app_common_latest(globals_get_temperature));
    ST7565_display_string(1, 1, 0, rh.c_str(), false);
    ST7565_display_string(1, 2, 0, t.c_str(), false);
}

void app_common_text(int row, int col, const std::string& text, bool highlight)
{
    ST7565_display_string(0, row, col, text.c_str(), highlight);
}

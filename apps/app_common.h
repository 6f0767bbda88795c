// What the measuring applications share: the sensor enables, the buttons,
// the pass of the monitors with a switch-off cycle and the opening and
// report step of the others, the "not supported" notice, and the number
// formats of the display.
#pragma once

#include <span>
#include <string>

// The wavelength labels under the spectrum graph.
constexpr const char* kAppCommonSpectrumLabels = "  4  5  6  7  8 ";
constexpr double kAppCommonLuxPerFootCandle = 10.764;

// The latest value of a store statistic.
double app_common_latest(double (*get)(int));

// The sensors an application can enable, as bit flags.
enum AppSensor : unsigned {
    kSensorLightLevel = 1u << 0,
    kSensorSpectrum = 1u << 1,
    kSensorTemperature = 1u << 2,
    kSensorRh = 1u << 3,
    kSensorPresence = 1u << 4,
    kSensorUva = 1u << 5,
    kSensorUvb = 1u << 6,
    kSensorUvi = 1u << 7,
    kSensorPowerMon = 1u << 8,
};

// Enables the sensors in `enabled` and disables every other one, except
// those in `kept`, which keep their configured values.
void app_common_enable_sensors(unsigned enabled, unsigned kept = 0);

// How the monitors' check_buttons differ.
struct AppCommonButtons {
    // S2 alone clears rows 1 .. last_cleared_row before the format toggles.
    int last_cleared_row;
    // Called with the new format after the toggle; may be null.
    void (*after_toggle)(int display_format);
};

// The check_buttons of the monitors: 0 nothing, 1 the menu was run, 2 the
// display format changed, 3 S2 and S3 together, 4 S1 held on a
// generation-1 board. Each press acts once; the menu is for the LCD board.
// After the menu the application's screen is drawn again.
int app_common_check_buttons(const AppCommonButtons& buttons, int& display_format);

// One measurement cycle: feed the watchdog, take each reading (followed by
// check_buttons unless it is null), then prepare the data reply.
void app_common_measure(std::span<void (*const)()> readings, int (*check_buttons)());

// A monitor with the battery switch-off cycle.
struct AppCommonMonitor {
    const char* pass_name;
    std::span<void (*const)()> readings;
    int (*check_buttons)();        // null: no button checks in the cycle
    void (*draw)();                // null: no screen and no presence icon
    void (*after_network)();       // null: nothing after the network supervisor
    void (*after_report)(bool switch_off_pass);  // null: nothing after the report
};

// The passes of a monitor until app_change_request is set: two measurement
// cycles in the first pass, one in every later one, the display, the
// console, the network supervisor and the report step.
void app_common_monitor_run(const AppCommonMonitor& monitor, bool switch_off_pass);

// The event check, the report interval and the watchdog feed that open a
// pass; returns the interval.
int app_common_pass_start();

// light_level_get with its failure logged.
void app_common_light_level_get();

// The menu and format buttons of the applications that test them inside
// their pass, on the LCD board: a press of S1 runs the menu and draws the
// application's screen again; true when a press of S2 alone asks for the
// other format.
bool app_common_format_button();

// The switch-off pass flag at start: false (after five blinks) when S1 is
// held at start on a generation-1 board, else true.
bool app_common_switch_off_at_start(bool s1_held);

// The report step of a monitor pass. On the switch-off pass: wait for the
// network (which clears the display; the screen is drawn again), report,
// and switch a battery meter off; otherwise report when
// more than interval_s have passed since last_report and send one short
// switch-off pulse.
void app_common_report(bool switch_off_pass, int interval_s, long long& last_report);

// The report check of the applications without a switch-off cycle.
// True when a report was sent.
bool app_common_report_due(int interval_s, long long& last_report);

// The second-screen notice: shown for 2 s, then rows 1 .. last_row cleared.
void app_common_not_supported(int last_row);

// printf of one number into a display text.
std::string app_common_format(const char* format, double value);
// A light level: k_format of value / 1000 above 9999, low_format below
// 100, else format.
std::string app_common_level(double value, const char* k_format, const char* low_format, const char* format);
// A colour temperature: format below 10000, else k_format of value / 1000.
std::string app_common_cct(double value, const char* format, const char* k_format);
// Humidity and temperature in the large font at rows 1 and 2; the
// temperature mark follows temperature_units.
void app_common_rh_and_temperature();
// Draws a text in the small font.
void app_common_text(int row, int col, const std::string& text, bool highlight = false);

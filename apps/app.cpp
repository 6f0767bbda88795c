/*
 * Runs the meter's application selection loop and the shared services that each application pass
 * calls. app_start resets the per-application flags, dispatches on the stored device type through
 * a table of start functions, and rebuilds the model name each time an application returns. One
 * file-scope CoreState holds the timestamps and flags that the network supervisor, the battery
 * checks and the screen redraw share, and app_start resets it before any application runs.
 * app_check_events is the hub of each pass: it sends queued IoT messages, runs requested Wi-Fi or
 * IoT restarts, watches the power button and batteries, and forces a reset last when the
 * trip-watchdog flag is set.
 */
#include "apps/app.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "apps/app_circadian.h"
#include "apps/app_common.h"
#include "apps/app_environmental_monitor.h"
#include "apps/app_flicker.h"
#include "apps/app_laser_peak_irradiance.h"
#include "apps/app_lux.h"
#include "apps/app_rht.h"
#include "apps/app_rhtl.h"
#include "apps/app_signage_monitor.h"
#include "apps/app_spectrum.h"
#include "apps/app_uv.h"
#include "core/globals.h"
#include "core/system.h"
#include "display/menu.h"
#include "display/st7565.h"
#include "hw/buttons.h"
#include "hw/gpio.h"
#include "hw/log.h"
#include "light/dazud.h"
#include "light/light_level.h"
#include "light/spectrum.h"
#include "net/azure_iot.h"
#include "net/d2d.h"
#include "net/wifi.h"
#include "platform/port.h"
#include "sensors/bq25892.h"
#include "sensors/dac5571.h"
#include "sensors/presence.h"
#include "sensors/rh.h"
#include "sensors/temperature.h"
#include "sensors/uva.h"
#include "sensors/uvb.h"
#include "sensors/uvi.h"

namespace {

// Network supervisor limits, seconds.
constexpr long long kInternetProbeS = 60;
// Wi-Fi restarts measure from the last good probe or the last restart, but the device reset
// measures from the last good probe only, so a long outage can restart the Wi-Fi twice (past 360 s
// and past about 720 s) before the reset past 780 s.
constexpr long long kWifiRestartS = 360;
// The IoT connection is rebuilt once an hour whether or not the internet is up.
constexpr long long kIotRefreshS = 3600;
constexpr long long kOutageResetS = 780;
// Rechargeable-battery limits.
constexpr long long kRbatCheckS = 60;
// Auto shut-down is not considered in the first 19 s after app_start.
constexpr long long kAutoShutdownAfterS = 19;
// A reading below 2.31 V is taken as the battery being switched off while the meter runs on
// external power, so it never leads to a low-battery shut-down.
constexpr double kRbatSwitchedOffV = 2.31;
constexpr double kRbatLowV = 3.65;
// The count must exceed 2, so three dark, empty checks in a row are needed.
constexpr double kDarkLux = 2.0;
constexpr int kDarkEmptyPasses = 2;

// A start-up LED sweep step lasts 250 ms; the restart stages wait 5 s each.
constexpr uint64_t kLedStepUs = 250000;
constexpr uint64_t kRestartWaitUs = 5000000;

// The two generation-1 variants: TAVRA (signage, device type 1) and NEBA.
constexpr int kTavraOutputs[] = {47, 50, 53, 49, 41, 39};
constexpr int kTavraInputs[] = {89, 88, 46, 48};
constexpr int kNebaBlink[] = {26, 39, 80, 81};
constexpr int kNebaSweep[] = {26, 39, 80, 81, 82};
// An input read as the power button on the non-TAVRA generation-1 board; battery_shut_down turns
// it into an output driven high.
constexpr int kPowerButton = 89;
constexpr int kNrbatLow = 27;
constexpr int kNrbatLowLed = 81;
constexpr int kPresenceLed = 82;

// Both tables are indexed by device type 0 to 11; a null title means the type draws no mode title,
// and types outside the range get neither suffix nor title.
constexpr int kDeviceTypes = 12;
constexpr const char* kSuffix[kDeviceTypes] = {"-ENV", "-VCP",  "-LPI", "-Flck", "-Lux",  "-RHT",
                                               "-Spec", "-UV",  "-Coll", "-VAK", "-Circ", "-RHTL"};
constexpr const char* kTitle[kDeviceTypes] = {"Env-Mode",  nullptr,    "Peak-Mode", "Flicker-Mode",
                                              nullptr,     "RHT-Mode", "Spectrum-Mode", "UV-Mode",
                                              "Art-Mode",  nullptr,    "Circadian-Mode", "RHTL-Mode"};

// Size of the data-reply buffer passed to d2d_getdata, terminator included.
constexpr size_t kReplySize = 10000;

// Times are seconds from app_core_now. A last_internet_check of 0 forces an immediate probe, while
// the good-internet times start at now, so an outage is counted from start-up at the earliest.
struct CoreState {
    long long last_internet_check = 0;
    long long last_good_internet_check = 0;
    long long last_good_internet_time = 0;
    long long last_iot_connect_refresh = 0;
    long long last_rbat_low_check = 0;
    long long start_time = 0;
    bool got_LAN = false;
    bool internet_connected = false;
    bool using_rbat = false;
    double rbat_batv = 0.0;
    // Consecutive auto-shutdown checks that found the room dark and empty; any other result sets
    // it back to 0.
    int auto_rbat_shut_down_cond_count = 0;
};
CoreState core;
// Set by the running application and cleared before each application starts, so a redraw never
// outlives its application.
void (*g_redraw)() = nullptr;

bool generation_1() { return globals_get_model_generation() == 1; }
bool tavra() { return globals_get_device_type() == 1; }

// Called between the long steps of restarts and switch-offs so that the watchdog stays fed through
// them.
void feed() { system_watchdog_feed_if_active(); }

void sleep_ms(uint64_t ms) { platform::sleep_us(ms * 1000); }

void set_lines(const int* lines, size_t n, int level)
{
    for (size_t i = 0; i < n; ++i) gpio_set_value(lines[i], level);
}

// Records "kind: detail"; for example event_with("app", "rht") records "app: rht".
void event_with(const char* kind, const std::string& detail)
{
    const std::string name = std::string(kind) + ": " + detail;
    platform::event(name.c_str());
}

// The charger cuts the battery off; line 89 goes high first so that the
// button cannot hold the charger awake.
void battery_shut_down(const char* why)
{
    event_with("shutdown", why);
    gpio_setup(kPowerButton, "out");
    gpio_set_value(kPowerButton, 1);
    // On generation-1 boards this sequence takes about 5 s before the charger is told to cut
    // power.
    app_low_rbat_sequence();
    bq25892_shut_down(0);
}

// Types without an application are reset by the watchdog, and start again
// with the type stored: 99 then starts as the demonstration unit of the
// environment monitor. Waiting replies still go out first.
constexpr double kReplyDrainS = 10;

void run_no_application(int type)
{
    char msg[64];
    std::snprintf(msg, sizeof msg, "Error: No application for device type %d", type);
    log_log_message(1, msg);
    event_with("no_app", std::to_string(type));
    // This first event check sends the messages queued so far, before the drain and the reset.
    app_check_events();
    // The reply to the command that set the type goes before the reset.
    feed();
    azure_iot_drain(kReplyDrainS);
    // The following app_check_events sees this flag and calls system_forced_reset.
    globals_set_trip_watchdog(true);
    app_check_events();
}

void run_application(int type)
{
    struct App {
        const char* name;
        void (*start)();
    };
    // Indexed by device type. Types 0 and 8 both run the environment monitor, and type 9 has no
    // entry, so it takes the no-application path.
    static const App apps[kDeviceTypes] = {
        {"env", app_environtmental_monitor_start},
        {"sign", app_sign_monitor_start},
        {"peak", app_laser_peak_irradiance_start},
        {"flicker", app_flicker_start},
        {"lux", app_lux_start},
        {"rht", app_rht_start},
        {"spectrum", app_spectrum_start},
        {"uv", app_uv_start},
        {"env", app_environtmental_monitor_start},
        {nullptr, nullptr},
        {"circadian", app_circadian_start},
        {"rhtl", app_rhtl_start},
    };
    // Out-of-range types such as 99 take the same path as the empty entry.
    if (type < 0 || type >= kDeviceTypes || apps[type].start == nullptr) {
        run_no_application(type);
        return;
    }
    event_with("app", apps[type].name);
    apps[type].start();
}

}  // namespace

long long app_core_now() { return platform::realtime_ns() / 1000000000LL; }

void app_core_count_pass(const char* app)
{
    platform::event("pass");
    platform::event((std::string("pass:") + app).c_str());
}

void app_start()
{
    // The state is cleared before the timers are set. last_internet_check and last_rbat_low_check
    // stay 0, so the first network status call probes at once and the first rechargeable-battery
    // check runs on the first event check.
    core = CoreState{};
    core.last_internet_check = 0;
    core.last_good_internet_check = app_core_now();
    core.last_good_internet_time = app_core_now();
    core.last_iot_connect_refresh = app_core_now();
    core.last_rbat_low_check = 0;
    core.start_time = app_core_now();

    app_set_model_number();
    // Read once. For the whole run it decides whether the event check watches the rechargeable or
    // the non-rechargeable battery.
    core.using_rbat = bq25892_rbat_mode(0);
    // Each turn runs one application until it returns on an app-change request. Flags and redraw
    // are cleared first so that no screen setup of the previous application carries over, and the
    // model name is rebuilt because the device type may have changed.
    for (;;) {
        globals_set_app_change_request(false);
        globals_set_graph_within_spectrum(false);
        globals_set_graph_within_light_level(false);
        g_redraw = nullptr;
        // Puts the resistor label back at row 6, column 0; an application such as the circadian
        // meter moves it.
        light_level_set_rf_label(6, 0);
        run_application(globals_get_device_type());
        app_set_model_number();
        ST7565_clear(0);
    }
}

// In normal mode, generation 1 with type 5 gives the prefix, then "-01" from %02d, then "-RHT". A
// matching humidity device adds a further "-01" in either mode.
void app_set_model_number()
{
    std::string name;
    if (globals_get_eval_mode()) {
        name = "ORVEX-DEMO";
    } else {
        char base[32];
        std::snprintf(base, sizeof base, "ORVEX-%02d", globals_get_model_generation());
        name = base;
        const int type = globals_get_device_type();
        // Types with no suffix entry, such as 99, keep the bare generation name.
        if (type >= 0 && type < kDeviceTypes) name += kSuffix[type];
    }
    if (globals_get_rh_device() == "Si7013") name += "-01";
    globals_set_orvex_model_name(name);
}

// Only generation-1 boards have these lines; other boards return at once. TAVRA drives all six
// outputs high, drives each low in turn 250 ms apart (1.5 s), then sets them high again, and
// records the lines that app_display_network_status drives as indicators.
void app_core_configure_GPIO()
{
    if (!generation_1()) return;
    if (tavra()) {
        for (int line : kTavraOutputs) gpio_setup(line, "out");
        for (int line : kTavraInputs) gpio_setup(line, "in");
        set_lines(kTavraOutputs, std::size(kTavraOutputs), 1);
        for (int line : kTavraOutputs) {
            gpio_set_value(line, 0);
            platform::sleep_us(kLedStepUs);
        }
        set_lines(kTavraOutputs, std::size(kTavraOutputs), 1);
        globals_set_LAN_gpio(47);
        globals_set_WAN_gpio(50);
        globals_set_NTP_gpio(53);
        return;
    }
    const struct {
        int line;
        const char* dir;
    } setup[] = {{47, "out"}, {26, "out"}, {39, "out"}, {80, "out"}, {81, "out"},
                 {89, "in"},  {27, "in"},  {38, "in"},  {82, "out"}, {41, "out"}};
    for (const auto& s : setup) gpio_setup(s.line, s.dir);
    gpio_set_value(47, 0);
    gpio_setup(88, "in");
    gpio_setup(53, "in");
    set_lines(kNebaSweep, std::size(kNebaSweep), 1);
    gpio_set_value(26, 0);
    platform::sleep_us(kLedStepUs);
    gpio_set_value(39, 0);
    for (int line : {80, 81, 82}) {
        platform::sleep_us(kLedStepUs);
        gpio_set_value(line, 0);
    }
    platform::sleep_us(kLedStepUs);
    set_lines(kNebaSweep, std::size(kNebaSweep), 1);
    globals_set_LAN_gpio(26);
    globals_set_WAN_gpio(39);
    globals_set_NTP_gpio(80);
}

// Buttons are always initialised; each sensor only when its enabled flag is set, which
// applications do through app_common_enable_sensors before calling this.
void app_core_initialize_devices()
{
    log_log_message(3, "Status: Initializing Devices");
    buttons_init();
    if (globals_get_light_level_enabled()) {
        dazud_init();
        light_level_init();
    }
    if (globals_get_spectrum_enabled()) spectrum_init();
    if (globals_get_uva_enabled()) uva_init();
    if (globals_get_uvb_enabled()) uvb_init();
    if (globals_get_uvi_enabled()) uvi_init();
    if (globals_get_temperature_enabled()) temperature_init();
    if (globals_get_rh_enabled()) rh_init();
    if (globals_get_presence_enabled()) presence_init();
}

void app_core_display_mode()
{
    const int type = globals_get_device_type();
    // Out-of-range types and the types with a null title (1, 4 and 9) draw nothing; type 2 also
    // labels row 7.
    if (type < 0 || type >= kDeviceTypes || kTitle[type] == nullptr) return;
    ST7565_display_string(0, 0, 0, kTitle[type], false);
    if (type == 2) ST7565_display_string(0, 7, 6, "Peak Irr.", false);
}

void app_core_set_redraw(void (*redraw)()) { g_redraw = redraw; }

void app_core_redraw_screen()
{
    // The LAN and network icons are then drawn from the last known state, without probing the
    // network.
    if (g_redraw != nullptr)
        g_redraw();
    else
        app_core_display_mode();
    // A full clear takes the icon row too.
    ST7565_set_LAN(core.got_LAN ? 1 : 0);
    ST7565_set_network(core.internet_connected ? 1 : 0);
}

void app_check_events()
{
    // Queued messages go out first, so anything queued before a restart or forced reset is sent
    // before it.
    for (const std::string& text : globals_take_iot_messages()) azure_send_message(text.c_str());
    // Each request flag is cleared after its action; a Wi-Fi reset ends with an IoT restart as
    // well.
    if (globals_get_reset_wifi()) {
        app_reset_wifi();
        globals_set_reset_wifi(false);
    }
    if (globals_get_reset_iot()) {
        menu_update_iot_config_strings();
        globals_set_reset_iot(false);
        app_core_redraw_screen();
    }
    // Line 89 is read only where it is the power button: on the LCD board
    // the application reads S1, and without an application it is not set up.
    if (generation_1() && !tavra() && buttons_S1_pressed()) battery_shut_down("button");
    if (core.using_rbat) {
        app_check_for_low_bat_shutdown();
        app_check_for_rbat_auto_shutdown();
    } else if (globals_get_model_generation() != 0 && globals_get_check_for_low_nrbat()) {
        if (globals_get_nrbat_low())
            azure_send_message("Low Battery 1");
        else if (gpio_get_value(kNrbatLow) == 0)
            azure_send_message("Battery Low 2.");
    }
    // The reset comes last, after this pass's messages have been sent.
    if (globals_get_trip_watchdog()) {
        platform::event("forced_reset");
        system_forced_reset();
    }
}

void app_display_network_status()
{
    // The LAN icon is updated on every call. The internet is probed only while the LAN is up and
    // more than 60 s have passed; between probes the last result stands.
    const bool had_LAN = core.got_LAN;
    core.got_LAN = wifi_state_online();
    ST7565_set_LAN(core.got_LAN ? 1 : 0);
    // A network that has just come up is probed at once.
    if (!had_LAN && core.got_LAN) core.last_internet_check = 0;

    const long long now = app_core_now();
    if (!core.got_LAN) {
        core.internet_connected = false;
        // The network LEDs exist on generation-1 boards only; on the board
        // with the LCD line 39 is the S3 button.
        if (generation_1()) {
            gpio_set_value(globals_get_NTP_gpio(), 1);
            gpio_set_value(globals_get_WAN_gpio(), 1);
        }
    } else if (now - core.last_internet_check > kInternetProbeS) {
        core.internet_connected = network_internet_connectivity();
        network_time_on();
        core.last_internet_check = now;
    }
    ST7565_set_network(core.internet_connected ? 1 : 0);

    // A good result resets both outage timers. Example: last good probe at 1000, failing after
    // that: the Wi-Fi restarts once now exceeds 1360, and the reset flag is set once now exceeds
    // 1780.
    if (core.internet_connected) {
        core.last_good_internet_check = now;
        core.last_good_internet_time = now;
        // The hourly IoT refresh runs in both branches, online or not.
        if (now - core.last_iot_connect_refresh > kIotRefreshS) {
            app_reset_iot();
            core.last_iot_connect_refresh = now;
        }
        return;
    }
    if (now - core.last_good_internet_check > kWifiRestartS) {
        app_reset_wifi();
        core.last_good_internet_check = now;
    }
    if (now - core.last_iot_connect_refresh > kIotRefreshS) {
        app_reset_iot();
        core.last_iot_connect_refresh = now;
    }
    if (now - core.last_good_internet_time > kOutageResetS) {
        azure_send_message("Lost Internet for too long.  Reseting device.");
        // The reset happens in the next app_check_events, after the message above.
        globals_set_trip_watchdog(true);
    }
}

// Blanks row 0 and shows a status, shuts down the IoT client, waits 5 s through buttons_sleep_us,
// and starts it again with the firmware version string, feeding the watchdog around each slow
// step.
void app_reset_iot()
{
    platform::event("iot_restart");
    const std::string version = "orvex v" + globals_get_firmware_version();
    ST7565_display_string(0, 0, 0, "               ", false);
    ST7565_display_string(0, 0, 0, "Resetting IoT  ", false);
    feed();
    azure_iot_shutdown();
    feed();
    buttons_sleep_us(kRestartWaitUs);
    feed();
    azure_iot_initialize(version.c_str());
    ST7565_display_string(0, 0, 0, "               ", false);
    // The blanked row held the mode title.
    app_core_redraw_screen();
}

// Unloads the Wi-Fi driver module and blocks the radio, waits 5 s, reloads and unblocks, waits 5
// s, runs the enable command and waits again, then restarts IoT. With the IoT wait this is about
// 20 s of sleeps plus the commands' own time.
void app_reset_wifi()
{
    platform::event("wifi_restart");
    ST7565_display_string(0, 0, 0, "Initialize WiFi ", false);
    feed();
    platform::shell("rmmod -f rtl8xxxu");
    platform::shell("rfkill block wifi");
    feed();
    buttons_sleep_us(kRestartWaitUs);
    feed();
    platform::shell("modprobe rtl8xxxu");
    platform::shell("rfkill unblock wifi");
    feed();
    buttons_sleep_us(kRestartWaitUs);
    platform::shell(WIFI_ENABLE_COMMAND);
    feed();
    buttons_sleep_us(kRestartWaitUs);
    app_reset_iot();
}

void app_check_for_low_bat_shutdown()
{
    // Runs at most once every 60 s. Readings under 2.31 V are ignored. From 2.31 V up to below
    // 3.65 V the meter shuts down only when it is not charging and is not a TAVRA unit: 3.50 V
    // while discharging shuts down, and 3.50 V while charging does not.
    const long long now = app_core_now();
    if (now - core.last_rbat_low_check <= kRbatCheckS) return;
    core.last_rbat_low_check = now;
    std::printf("Checking rbat\n");
    core.rbat_batv = bq25892_get_battery_voltage(0);
    if (core.rbat_batv < kRbatSwitchedOffV) {
        std::printf("RBAT device running AC power mode with RBAT switched off.\n");
        return;
    }
    if (core.rbat_batv >= kRbatLowV) return;
    if (!bq25892_charging(0) && !tavra()) {
        std::printf("Shutting down on batv < 3.65...\n");
        std::fflush(stdout);
        battery_shut_down("low battery");
    }
}

void app_check_for_rbat_auto_shutdown()
{
    // After the first 19 s this runs on every event check, with no 60 s spacing, and is skipped
    // while charging. A check counts when the latest lux is under 2 and presence is exactly 0. The
    // third such check in a row (count 3 > 2) shuts down a non-TAVRA unit.
    if (app_core_now() - core.start_time <= kAutoShutdownAfterS) return;
    // Read here so the console shows the voltage even between low-battery checks.
    core.rbat_batv = bq25892_get_battery_voltage(0);
    if (bq25892_charging(0)) {
        std::printf("NOT looking for auto-shutdown\n");
        return;
    }
    std::printf("Looking for auto-shutdown\n");
    if (globals_get_light_level(var_type::latest) < kDarkLux && globals_get_human_presence(var_type::latest) == 0.0) {
        ++core.auto_rbat_shut_down_cond_count;
    } else {
        core.auto_rbat_shut_down_cond_count = 0;
        return;
    }
    if (core.auto_rbat_shut_down_cond_count > kDarkEmptyPasses && !tavra()) {
        std::printf("Shutting down on lux < 2, no motion, batv = %4.2f...\n", core.rbat_batv);
        std::fflush(stdout);
        battery_shut_down("auto");
    }
}

// Does nothing when the stay-on flag is set. Each pulse drives the DAC to full scale and then to
// zero for 10 ms each; app_common_report asks for 100 pulses on a switch-off pass and 1 after a
// normal report.
void app_nrbat_shutdown(int retries)
{
    if (globals_get_nrbat_stay_on()) return;
    event_with("switch_off", std::to_string(retries));
    std::printf("Setting DAC LOW to HIGH\n");
    std::fflush(stdout);
    for (int i = 0; i < retries; ++i) {
        std::printf(".");
        std::fflush(stdout);
        dac5571_set_full_scale(0);
        sleep_ms(10);
        dac5571_set_zero_scale(0);
        sleep_ms(10);
        feed();
        // Two seconds of pulses on a meter that stays on: keep presses.
        buttons_poll();
    }
    std::printf("\n\n");
    std::fflush(stdout);
}

// Saves each LED's level, blinks all of them off and on count times at one cycle per second, then
// writes back only the saved values that are 0 or 1. saved is sized for the six TAVRA lines, the
// larger set.
void app_LED_ack_sequence(int count)
{
    if (!generation_1()) return;
    const int* leds = tavra() ? kTavraOutputs : kNebaBlink;
    const size_t n = tavra() ? std::size(kTavraOutputs) : std::size(kNebaBlink);
    int saved[std::size(kTavraOutputs)] = {};
    for (size_t i = 0; i < n; ++i) saved[i] = gpio_get_value(leds[i]);
    for (int k = 0; k < count; ++k) {
        set_lines(leds, n, 0);
        sleep_ms(500);
        set_lines(leds, n, 1);
        sleep_ms(500);
    }
    for (size_t i = 0; i < n; ++i)
        if (saved[i] == 0 || saved[i] == 1) gpio_set_value(leds[i], saved[i]);
}

// Turns the four LEDs off together, then lights 81, 80, 39 and 26 one per second and waits a last
// second, 5 s in all.
void app_low_rbat_sequence()
{
    if (!generation_1()) return;
    set_lines(kNebaBlink, std::size(kNebaBlink), 0);
    for (int line : {81, 80, 39, 26}) {
        sleep_ms(1000);
        gpio_set_value(line, 1);
    }
    sleep_ms(1000);
}

bool app_core_get_nrbat_low()
{
    gpio_setup(kNrbatLow, "in");
    if (gpio_get_value(kNrbatLow) == 1) return false;
    // Three slow blinks tell the user at power-on that the battery is low.
    gpio_setup(kNrbatLowLed, "out");
    for (int i = 0; i < 3; ++i) {
        gpio_set_value(kNrbatLowLed, 1);
        sleep_ms(1000);
        gpio_set_value(kNrbatLowLed, 0);
        sleep_ms(1000);
    }
    return true;
}

void app_get_light_level()
{
    if (!globals_get_light_level_enabled()) return;
    // Up to 10 tries. On a generation-1 board each failure blinks the LEDs for about 5 s, so a
    // failing sensor can hold the pass for about 50 s.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (light_level_get() == 0) return;
        if (generation_1()) app_LED_ack_sequence(5);
    }
}

void app_get_temperature()
{
    if (globals_get_temperature_enabled() && temperature_get() != 0)
        log_log_message(1, "Error: temperature_get returned error");
}

void app_get_rh()
{
    if (globals_get_rh_enabled() && rh_get() != 0) log_log_message(1, "Error: rh_get returned error");
}

void app_get_presence()
{
    if (globals_get_presence_enabled() && presence_get() != 0) log_log_message(1, "Error: presence_get returned error");
}

void app_get_spectrum()
{
    if (!globals_get_spectrum_enabled()) return;
    const int rc = spectrum_get();
    if (rc != 0) {
        std::printf("Spectrum_get returned %d\n", rc);
        log_log_message(1, "Error: spectrum_get returned error");
    }
}

// The buffer is filled with a placeholder object before d2d_getdata writes to it, and replaced by
// an error object when the call returns nonzero. Static storage keeps the 10000 bytes off the
// stack.
void app_set_getdata_string()
{
    static char buffer[kReplySize];
    std::memset(buffer, 0, sizeof buffer);
    std::snprintf(buffer, sizeof buffer, "%s", "{ \"aaa\": \"bbb\" }");
    if (d2d_getdata(buffer, static_cast<int>(kReplySize)) != 0)
        std::snprintf(buffer, sizeof buffer, "%s", "{ \"Response\": \"Error\" }");
    // Whatever the builder left, the stored reply ends inside the buffer.
    buffer[kReplySize - 1] = '\0';
    globals_set_getdata_reply(buffer);
}

// Values are scaled as on the display: a CCT of 12500 prints as 12.5K, and lux above 9999 prints
// in thousands. Battery voltage is the last value read by the rechargeable checks, 0.00 until the
// first.
void app_update_console()
{
    if (globals_get_temperature_enabled())
        std::printf("Temperature      : %4.1f\n", app_common_latest(globals_get_temperature));
    if (globals_get_rh_enabled()) std::printf("Relative Humidity: %4.1f\n", app_common_latest(globals_get_rh));
    if (globals_get_spectrum_enabled()) {
        const double cct = app_common_latest(globals_get_color_temperature);
        if (cct < 10000)
            std::printf("CCT              : %4.0f ", cct);
        else
            std::printf("CCT              : %4.1fK ", cct / 1000);
    }
    if (globals_get_light_level_enabled()) {
        const double lux = app_common_latest(globals_get_light_level);
        if (lux > 9999)
            std::printf("Lux              : %3.0fK ", lux / 1000);
        else if (lux < 100)
            std::printf("Lux              : %4.1f ", lux);
        else
            std::printf("Lux              : %4.0f ", lux);
        std::printf("Flicker Percent  : %3.0f%%\n", app_common_latest(globals_get_ll_flicker_perc));
        std::printf("Flicker Hz       : %4.0f\n", app_common_latest(globals_get_ll_frequency));
        std::printf("Flicker Index    : %4.2f\n", app_common_latest(globals_get_ll_flicker_index));
        std::printf("Flicker SVM      : %5.3f\n", app_common_latest(globals_get_ll_flicker_svm));
        std::printf("Duty Cycle       : %3.0f%%\n", app_common_latest(globals_get_ll_duty_cycle));
        std::printf("Rf In Use        : %4d\n", dazud_get_rf_number());
    }
    if (globals_get_presence_enabled())
        std::printf("Motion (1=Active): %4.0f\n", app_common_latest(globals_get_human_presence));
    if (globals_get_model_generation() != 0) {
        std::printf("GPIO LAN         : %4d\n", gpio_get_value(globals_get_LAN_gpio()));
        std::printf("GPIO WAN         : %4d\n", gpio_get_value(globals_get_WAN_gpio()));
        std::printf("GPIO NETWORK TIME: %4d\n", gpio_get_value(globals_get_NTP_gpio()));
        std::printf("GPIO PB1         : %4d\n", gpio_get_value(kPowerButton));
        std::printf("GPIO NRBAT LOW   : %4d\n", gpio_get_value(kNrbatLow));
        std::printf("GPIO HP LED      : %4d\n", gpio_get_value(kPresenceLed));
    }
    if (core.using_rbat)
        std::printf("Battery Voltage  : %4.2f\n", core.rbat_batv);
    else
        std::printf("Battery Voltage  :  N/A\n");
    std::printf("\n");
    std::fflush(stdout);
}

int app_core_kbhit()
{
    // The console is the operator's terminal, not a device of the meter, so
    // it is switched directly rather than through the port.
    termios old_mode{};
    // When stdin is not a terminal the mode change is skipped and only the non-blocking read is
    // used.
    const bool tty = tcgetattr(STDIN_FILENO, &old_mode) == 0;
    if (tty) {
        termios raw = old_mode;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    // Non-blocking for this one getchar only; the flags and the terminal mode are both restored
    // before returning.
    const int old_flags = fcntl(STDIN_FILENO, F_GETFL, 0);
    fcntl(STDIN_FILENO, F_SETFL, old_flags | O_NONBLOCK);
    const int ch = std::getchar();
    if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &old_mode);
    fcntl(STDIN_FILENO, F_SETFL, old_flags);
    // EOF here means that no key was waiting; clearing it lets later reads work. A key that was
    // read is pushed back so the caller still gets it.
    if (ch == EOF) {
        std::clearerr(stdin);
        return 0;
    }
    std::ungetc(ch, stdin);
    return 1;
}

/*
 * Runs the temperature, humidity and light monitor on the shared monitor loop. draw puts the
 * climate values in large rows 1 and 2 and the light level in large row 3. display_format, toggled
 * by the shared button check, picks lux or foot-candles.
 */
#include "apps/app_rhtl.h"

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "display/st7565.h"
#include "light/light_level.h"

namespace {


int display_format = 0;

// Both units use the same rows, so S2 clears rows 1 to 7.
constexpr AppCommonButtons kButtons{7, nullptr};

int check_buttons() { return app_common_check_buttons(kButtons, display_format); }

constexpr void (*const kReadings[])() = {app_get_light_level, app_get_temperature, app_get_rh, app_get_presence};

void large(int row, const std::string& text) { ST7565_display_string(1, row, 0, text.c_str(), false); }

void draw()
{
    app_common_rh_and_temperature();
    const double lux = app_common_latest(globals_get_light_level);
    if (display_format == 0)
        large(3, app_common_level(lux, "LUX %3.0fK", "LUX %4.1f", "LUX %4.0f"));
    else
        large(3, app_common_level(lux / kAppCommonLuxPerFootCandle, "FC  %3.0fK", "FC  %4.1f", "FC  %4.0f"));
}

void redraw()
{
    app_core_display_mode();
    draw();
}

}  // namespace

void app_rhtl_start()
{
    app_common_enable_sensors(kSensorLightLevel | kSensorTemperature | kSensorRh | kSensorPresence);
    app_core_initialize_devices();
    display_format = 0;
    app_core_display_mode();
    app_core_set_redraw(redraw);
    // The large rows fill the screen below the title; the resistor in use
    // goes beside the title instead of over the light level.
    light_level_set_rf_label(0, 12);

    const bool switch_off_pass = app_common_switch_off_at_start(check_buttons() == 4);
    // After the network supervisor the buttons are checked once more. The result is dropped, but a
    // menu run or format toggle still takes effect there.
    const AppCommonMonitor monitor{"rhtl", kReadings, check_buttons, draw, [] { check_buttons(); }, nullptr};
    app_common_monitor_run(monitor, switch_off_pass);
}

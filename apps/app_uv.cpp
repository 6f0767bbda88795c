/*
 * Runs the UV application, which has no display, through the common monitor loop.
 * alarm_after_report is the last hook of the monitor and drives the alarm line from the latest
 * light level and presence.
 */
#include "apps/app_uv.h"

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "hw/buttons.h"
#include "hw/gpio.h"

namespace {
constexpr int kAlarmLine = 41;
constexpr double kAlarmLux = 250.0;

constexpr void (*const kReadings[])() = {app_get_light_level, app_get_temperature, app_get_rh, app_get_presence};
}  // namespace

void app_uv_alarm_on_uv_and_presence()
{
    // Both must hold; a light level of 300 with no presence, or exactly 250 with presence, leaves
    // the line low.
    const bool alarm = globals_get_light_level(var_type::latest) > kAlarmLux &&
                       globals_get_human_presence(var_type::latest) == 1.0;
    gpio_set_value(kAlarmLine, alarm ? 1 : 0);
}

namespace {
// The switch-off pass leaves the alarm line alone.
void alarm_after_report(bool switch_off_pass)
{
    if (!switch_off_pass) app_uv_alarm_on_uv_and_presence();
}
}  // namespace

void app_uv_start()
{
    app_common_enable_sensors(kSensorLightLevel | kSensorTemperature | kSensorRh | kSensorPresence);
    app_core_initialize_devices();

    // No screen of its own, so nothing to draw again after a clear.
    app_core_set_redraw([] {});
    // S1 counts only on generation 1 boards.
    const bool s1_held = globals_get_model_generation() == 1 && buttons_S1_pressed();
    const bool switch_off_pass = app_common_switch_off_at_start(s1_held);
    const AppCommonMonitor monitor{"uv", kReadings, nullptr, nullptr, nullptr, alarm_after_report};
    app_common_monitor_run(monitor, switch_off_pass);
}

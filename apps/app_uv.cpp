#include "apps/app_uv.h"

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "core/system.h"
#include "hw/buttons.h"
#include "hw/gpio.h"

namespace {
constexpr int kAlarmLine = 41;
constexpr double kAlarmLux = 250.0;
}  // namespace

void app_uv_alarm_on_uv_and_presence()
{
    const bool alarm = globals_get_light_level(var_type::latest) > kAlarmLux &&
                       globals_get_human_presence(var_type::latest) == 1.0;
    gpio_set_value(kAlarmLine, alarm ? 1 : 0);
}

void app_uv_start()
{
    globals_set_spectrum_enabled(false);
    globals_set_uva_enabled(false);
    globals_set_uvb_enabled(false);
    globals_set_uvi_enabled(false);
    globals_set_power_mon_enabled(false);
    globals_set_light_level_enabled(true);
    globals_set_temperature_enabled(true);
    globals_set_rh_enabled(true);
    globals_set_presence_enabled(true);
    app_core_initialize_devices();

    const bool s1_held = globals_get_model_generation() == 1 && buttons_S1_pressed();
    bool switch_off_pass = app_common_switch_off_at_start(s1_held);
    long long last_report = 0;
    bool first_pass = true;
    while (!globals_get_app_change_request()) {
        app_check_events();
        const int interval = globals_get_iot_update_interval_secs();
        for (int cycle = first_pass ? 2 : 1; cycle > 0; --cycle) {
            system_watchdog_feed_if_active();
            app_get_light_level();
            app_get_temperature();
            app_get_rh();
            app_get_presence();
            app_set_getdata_string();
        }
        app_update_console();
        app_display_network_status();
        app_common_report(switch_off_pass, interval, last_report);
        if (!switch_off_pass) app_uv_alarm_on_uv_and_presence();
        switch_off_pass = false;
        first_pass = false;
        app_core_count_pass("uv");
    }
}

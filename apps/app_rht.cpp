#include "apps/app_rht.h"

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "core/system.h"
#include "display/menu.h"
#include "display/st7565.h"
#include "hw/buttons.h"
#include "platform/port.h"

namespace {

constexpr uint64_t kSecondReplyUs = 250000;

int display_format = 0;

double latest(double (*get)(int)) { return get(var_type::latest); }

int check_buttons()
{
    const int generation = globals_get_model_generation();
    if (generation == 0) {
        if (buttons_S1_pressed()) {
            menu_main();
            app_core_display_mode();
            return 1;
        }
        if (buttons_S2_pressed()) {
            if (buttons_S3_pressed()) return 3;
            ST7565_clear_rows(1, 7);
            display_format = 1 - display_format;
            return 2;
        }
        return 0;
    }
    if (generation == 1 && buttons_S1_pressed()) return 4;
    return 0;
}

void measure()
{
    system_watchdog_feed_if_active();
    app_get_temperature();
    check_buttons();
    app_get_rh();
    check_buttons();
    app_get_presence();
    check_buttons();
    app_set_getdata_string();
}

void draw()
{
    if (display_format == 1) {
        app_common_not_supported(7);
        display_format = 0;
        return;
    }
    const bool fahrenheit = globals_get_temperature_units() == "F";
    const std::string rh = app_common_format("RH %4.1f%%", latest(globals_get_rh));
    const std::string t = app_common_format(fahrenheit ? "T%6.1f]" : "T%6.1f[", latest(globals_get_temperature));
    ST7565_display_string(1, 1, 0, rh.c_str(), false);
    ST7565_display_string(1, 2, 0, t.c_str(), false);
}

}  // namespace

void app_rht_start()
{
    globals_set_light_level_enabled(false);
    globals_set_spectrum_enabled(false);
    globals_set_uva_enabled(false);
    globals_set_uvb_enabled(false);
    globals_set_uvi_enabled(false);
    globals_set_power_mon_enabled(false);
    globals_set_temperature_enabled(true);
    globals_set_rh_enabled(true);
    globals_set_presence_enabled(true);
    app_core_initialize_devices();
    display_format = 0;
    app_core_display_mode();

    bool switch_off_pass = app_common_switch_off_at_start(check_buttons() == 4);
    long long last_report = 0;
    bool first_pass = true;
    while (!globals_get_app_change_request()) {
        app_check_events();
        const int interval = globals_get_iot_update_interval_secs();
        for (int cycle = first_pass ? 2 : 1; cycle > 0; --cycle) measure();
        draw();
        app_update_console();
        ST7565_set_presence(static_cast<int>(latest(globals_get_human_presence)));
        app_display_network_status();
        platform::sleep_us(kSecondReplyUs);
        app_set_getdata_string();
        app_common_report(switch_off_pass, interval, last_report);
        switch_off_pass = false;
        first_pass = false;
        app_core_count_pass("rht");
    }
}

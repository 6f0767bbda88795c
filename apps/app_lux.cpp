#include "apps/app_lux.h"

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "core/system.h"
#include "display/menu.h"
#include "display/st7565.h"
#include "hw/buttons.h"
#include "hw/log.h"
#include "light/light_level.h"

namespace {
constexpr double kLuxPerFootCandle = 10.764;
}  // namespace

void app_lux_start()
{
    globals_set_spectrum_enabled(false);
    globals_set_temperature_enabled(false);
    globals_set_rh_enabled(false);
    globals_set_presence_enabled(false);
    globals_set_uva_enabled(false);
    globals_set_uvb_enabled(false);
    globals_set_uvi_enabled(false);
    globals_set_power_mon_enabled(false);
    globals_set_light_level_enabled(true);
    app_core_initialize_devices();

    int display_format = 0;
    long long last_report = 0;
    while (!globals_get_app_change_request()) {
        app_check_events();
        const int interval = globals_get_iot_update_interval_secs();
        system_watchdog_feed_if_active();
        if (light_level_get() != 0) log_log_message(1, "Error: light_level_get returned error");

        const double lux = globals_get_light_level(var_type::latest);
        if (display_format == 0) {
            app_common_text(0, 0, "Lux-Mode");
            ST7565_display_large_number(lux, "lux");
        } else {
            app_common_text(0, 0, "Fc-Mode");
            ST7565_display_large_number(lux / kLuxPerFootCandle, "fc");
        }
        app_display_network_status();

        if (buttons_S1_pressed()) {
            menu_main();
            app_core_display_mode();
        } else if (buttons_S2_pressed() && !buttons_S3_pressed()) {
            ST7565_clear(0);
            display_format = 1 - display_format;
        }
        app_common_report_due(interval, last_report);
        app_core_count_pass("lux");
    }
}

/*
 * Runs the light meter loop, showing the latest light level in large digits: lux in format 0,
 * foot-candles in format 1. draw serves both each pass and the redraw after the menu, so one
 * function keeps title and number together.
 */
#include "apps/app_lux.h"

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "display/st7565.h"

namespace {

int display_format = 0;

void draw()
{
    const double lux = globals_get_light_level(var_type::latest);
    if (display_format == 0) {
        app_common_text(0, 0, "Lux-Mode");
        ST7565_display_large_number(lux, "lux");
    } else {
        app_common_text(0, 0, "Fc-Mode");
        // For example, 1076.4 lux shows as 100 fc.
        ST7565_display_large_number(lux / kAppCommonLuxPerFootCandle, "fc");
    }
}

}  // namespace

void app_lux_start()
{
    app_common_enable_sensors(kSensorLightLevel);
    app_core_initialize_devices();
    display_format = 0;
    app_core_set_redraw(draw);

    long long last_report = 0;
    while (!globals_get_app_change_request()) {
        const int interval = app_common_pass_start();
        app_common_light_level_get();
        draw();
        app_display_network_status();

        if (app_common_format_button()) {
            // Needed because "Lux-Mode" is one character longer than "Fc-Mode", and its last
            // letter would otherwise stay on row 0.
            ST7565_clear(0);
            display_format = 1 - display_format;
            // The other unit at once, not after the next capture.
            app_core_redraw_screen();
        }
        app_common_report_due(interval, last_report);
        app_core_count_pass("lux");
    }
}

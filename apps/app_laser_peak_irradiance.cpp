#include "apps/app_laser_peak_irradiance.h"

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "display/menu.h"
#include "display/st7565.h"
#include "hw/buttons.h"
#include "light/dazud.h"
#include "net/wifi.h"

namespace {

constexpr int kFastReadings = 5000;
constexpr long long kRedrawS = 60;

// One reading on the range in use, without ranging: a pulse must not be
// lost to a resistor change.
double reading() { return dazud_get_light_level(false, 1); }

int display_format = 0;
double held_max = 0.0;

void draw_peak() { ST7565_display_large_number(held_max, "W/cm2"); }

// After the menu the held peak shows at once, not at the next refresh.
void redraw()
{
    app_core_display_mode();
    if (display_format == 0) draw_peak();
}

}  // namespace

void app_laser_peak_irradiance_start()
{
    app_common_enable_sensors(kSensorLightLevel);
    app_core_initialize_devices();
    app_core_display_mode();
    display_format = 0;
    held_max = 0.0;
    app_core_set_redraw(redraw);

    bool refresh = true;
    long long last_report = 0;
    long long last_redraw = app_core_now();
    while (!globals_get_app_change_request()) {
        const int interval = app_common_pass_start();

        if (refresh) {
            refresh = false;
            if (display_format == 0) {
                draw_peak();
                ST7565_set_network(network_internet_connectivity() ? 1 : 0);
            } else {
                app_common_not_supported(6);
                display_format = 0;
                // The notice cleared the reading: back at once, not in 60 s.
                draw_peak();
            }
            app_display_network_status();
        }

        double r = reading();
        if (r > held_max) {
            held_max = r;
            globals_set_light_level(r);
            refresh = true;
            // Follow the pulse while it lasts; its top may come later.
            for (int n = 0; n < kFastReadings; ++n) {
                r = reading();
                if (r > held_max) {
                    held_max = r;
                    globals_set_light_level(r);
                }
                if (r < held_max / 2) break;
            }
        }

        // One press of one button per pass; the others wait for the next.
        if (globals_get_model_generation() != 0) {
            // No menu, screens or reset button without the LCD.
        } else if (buttons_take_press(kButtonS1)) {
            menu_main();
            app_core_redraw_screen();
        } else if (buttons_take_press(kButtonS2)) {
            ST7565_clear_rows(1, 6);
            display_format = 1 - display_format;
            refresh = true;
        } else if (buttons_take_press(kButtonS3)) {
            held_max = 0.0;
            refresh = true;
        }

        const long long now = app_core_now();
        if (now - last_redraw >= kRedrawS) {
            refresh = true;
            last_redraw = now;
        }
        // A new peak starts with every report, and the screen shows it.
        if (app_common_report_due(interval, last_report)) {
            held_max = 0.0;
            refresh = true;
        }
        app_core_count_pass("peak");
    }
}

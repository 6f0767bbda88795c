#include "apps/app_environmental_monitor.h"

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "core/system.h"
#include "display/menu.h"
#include "display/st7565.h"
#include "hw/buttons.h"
#include "hw/log.h"

namespace {

constexpr const char* kLabels = "  4  5  6  7  8 ";

int display_format = 0;

double latest(double (*get)(int)) { return get(var_type::latest); }

int check_buttons()
{
    const int generation = globals_get_model_generation();
    if (generation == 0) {
        if (buttons_S1_pressed()) {
            menu_main();
            return 1;
        }
        if (buttons_S2_pressed()) {
            if (buttons_S3_pressed()) return 3;
            ST7565_clear_rows(1, 6);
            display_format = 1 - display_format;
            globals_set_graph_within_spectrum(display_format == 1);
            if (display_format == 1) {
                app_common_text(7, 0, kLabels);
                globals_set_spectrum_graph_start_row(4);
                globals_set_spectrum_graph_end_row(6);
            }
            return 2;
        }
        return 0;
    }
    // The power button itself is the event check's business.
    if (generation == 1 && buttons_S1_pressed()) return 4;
    return 0;
}

void measure()
{
    system_watchdog_feed_if_active();
    app_get_light_level();
    check_buttons();
    app_get_temperature();
    check_buttons();
    app_get_rh();
    check_buttons();
    app_get_presence();
    check_buttons();
    app_get_spectrum();
    check_buttons();
    app_set_getdata_string();
}

std::string cct_text() { return app_common_cct(latest(globals_get_color_temperature), "CCT:%4.0f ", "CCT:%4.1fK "); }

std::string lux_text()
{
    return app_common_level(latest(globals_get_light_level), "Lux:%3.0fK ", "Lux:%4.1f ", "Lux:%4.0f ");
}

void draw()
{
    if (display_format == 0) {
        app_common_text(7, 0, "Update...       ", true);
        app_common_text(1, 0, app_common_format("Tmp:%4.1f ", latest(globals_get_temperature)));
        app_common_text(2, 0, app_common_format("RH :%4.1f ", latest(globals_get_rh)));
        app_common_text(3, 0, cct_text());
        app_common_text(4, 0, lux_text());
        app_common_text(1, 9, "Flicker");
        app_common_text(2, 9, app_common_format("%%  %4.1f", latest(globals_get_ll_flicker_perc)));
        app_common_text(3, 9, app_common_format("f  %4.0f", latest(globals_get_ll_frequency)));
        app_common_text(4, 9, app_common_format("I  %4.2f", latest(globals_get_ll_flicker_index)));
        app_common_text(5, 9, app_common_format("SVM%3.2f", latest(globals_get_ll_flicker_svm)));
        app_common_text(6, 9, app_common_format("DC %3.0f%%", latest(globals_get_ll_duty_cycle)));
        return;
    }
    // The spectrum graph below is drawn by the spectrum reading.
    app_common_text(0, 10, "Update", true);
    app_common_text(1, 0, cct_text());
    app_common_text(1, 9, app_common_format("T :%4.1f", latest(globals_get_temperature)));
    app_common_text(2, 0, lux_text());
    app_common_text(2, 9, app_common_format("RH:%4.1f", latest(globals_get_rh)));
    app_common_text(3, 0, app_common_format("Flk:%3.0f%% ", latest(globals_get_ll_flicker_perc)));
    app_common_text(3, 9, app_common_format("f :%4.0f", latest(globals_get_ll_frequency)));
}

}  // namespace

void app_environtmental_monitor_start()
{
    globals_set_light_level_enabled(true);
    globals_set_spectrum_enabled(true);
    globals_set_temperature_enabled(true);
    globals_set_rh_enabled(true);
    globals_set_presence_enabled(true);
    globals_set_power_mon_enabled(false);
    app_core_initialize_devices();
    log_log_message(3, "Status: Starting Scan");
    display_format = 0;
    globals_set_graph_within_spectrum(false);
    app_core_display_mode();

    bool switch_off_pass = app_common_switch_off_at_start(check_buttons() == 4);
    long long last_report = 0;
    bool first_pass = true;
    while (!globals_get_app_change_request()) {
        app_check_events();
        const int interval = globals_get_iot_update_interval_secs();
        // A battery meter measures twice before its one report.
        for (int cycle = first_pass ? 2 : 1; cycle > 0; --cycle) measure();
        draw();
        app_update_console();
        ST7565_set_presence(static_cast<int>(latest(globals_get_human_presence)));
        app_display_network_status();
        if (display_format == 1) app_common_text(0, 10, "      ");
        app_common_report(switch_off_pass, interval, last_report);
        switch_off_pass = false;
        first_pass = false;
        app_core_count_pass("env");
    }
}

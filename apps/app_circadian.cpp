#include "apps/app_circadian.h"

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "light/light_level.h"

namespace {


int display_format = 0;

// The spectrum reading draws its graph in rows 5 and 6 under these labels.
void graph_on()
{
    globals_set_spectrum_graph_start_row(5);
    globals_set_spectrum_graph_end_row(6);
    globals_set_graph_within_spectrum(true);
    app_common_text(7, 0, kAppCommonSpectrumLabels);
}

void after_toggle(int format)
{
    globals_set_graph_within_spectrum(format == 0);
    if (format == 0) graph_on();
}

constexpr AppCommonButtons kButtons{7, after_toggle};

int check_buttons() { return app_common_check_buttons(kButtons, display_format); }

void draw_values()
{
    app_common_text(1, 0, app_common_cct(app_common_latest(globals_get_color_temperature), "CCT:%4.0f", "CCT:%4.1fK"));
    app_common_text(2, 0, app_common_level(app_common_latest(globals_get_light_level), "Photopic:  %3.0fK",
                                           "Photopic:  %4.1f", "Photopic:  %4.0f"));
    app_common_text(3, 0, app_common_level(app_common_latest(globals_get_circadian_m_lux), "Melanopic: %3.0fK",
                                           "Melanopic: %4.1f", "Melanopic: %4.0f"));
    app_common_text(4, 0, app_common_format("M/P ratio:  %4.2f", app_common_latest(globals_get_circadian_m_ratio)));
}

// The graph itself comes back with the next reading.
void redraw()
{
    app_core_display_mode();
    if (display_format == 0) {
        graph_on();
        draw_values();
    }
}

void draw()
{
    if (display_format == 1) {
        app_common_not_supported(7);
        // Back on the main screen its graph comes back too, and the values
        // at once rather than after the next readings.
        display_format = 0;
        graph_on();
        draw_values();
        return;
    }
    draw_values();
}

}  // namespace

void app_circadian_start()
{
    app_common_enable_sensors(kSensorLightLevel | kSensorSpectrum);
    app_core_initialize_devices();
    display_format = 0;
    app_core_display_mode();
    graph_on();
    app_core_set_redraw(redraw);
    // Rows 5 and 6 hold the graph; the resistor in use goes beside the
    // short colour temperature instead.
    light_level_set_rf_label(1, 12);

    long long last_report = 0;
    while (!globals_get_app_change_request()) {
        app_core_count_pass("circadian");
        const int interval = app_common_pass_start();
        // A button ends the pass at once, so the screen answers quickly.
        app_get_light_level();
        if (check_buttons() != 0) continue;
        app_get_spectrum();
        if (check_buttons() != 0) continue;
        draw();
        app_display_network_status();
        app_common_report_due(interval, last_report);
    }
}

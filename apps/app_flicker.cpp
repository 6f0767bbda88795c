/*
 * Runs the flicker meter in its own loop, with no switch-off cycle. Each pass opens with the
 * shared event, interval and watchdog step, then captures the light level, draws, shows the
 * network state, tests the format button and reports when the interval has run out.
 * display_format, shared by draw and the loop, picks between a large-font summary and a table of
 * the four strongest frequencies with their shares.
 */
#include "apps/app_flicker.h"

#include <cstdio>

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "display/st7565.h"
#include "light/light_level.h"

namespace {

constexpr int kShownFrequencies = 4;

// Font 1 is the large font, used for the three summary values.
void large(int row, int col, const std::string& text) { ST7565_display_string(1, row, col, text.c_str(), false); }

// Capped at 100: 150 gives "100%". Below 10 it keeps one decimal, e.g. 4.56 gives "4.6%".
// Otherwise it shows no decimals, e.g. 37.4 gives " 37%".
std::string percent_text(double perc)
{
    if (perc > 100) return app_common_format("%3.0f%%", 100.0);
    if (perc < 10) return app_common_format("%3.1f%%", perc);
    return app_common_format("%3.0f%%", perc);
}

int display_format = 0;

void draw()
{
    if (display_format == 0) {
        app_common_text(3, 0, "Percent");
        // Small labels sit in rows 3, 5 and 7, and the large values in large rows 1 to 3 from
        // column 4.
        large(1, 4, percent_text(globals_get_ll_flicker_perc(var_type::latest)));
        app_common_text(5, 0, "Index");
        large(2, 4, app_common_format("%4.2f", globals_get_ll_flicker_index(var_type::latest)));
        app_common_text(7, 0, "Dom. Hz");
        large(3, 4, app_common_format("%4.0f", globals_get_flicker_freq(1)));
        return;
    }
    // Shares are relative to the four shown frequencies only. Strengths 30, 10, 5 and 5 sum to 50
    // and show as 60, 20, 10 and 10 %.
    double sum = 0.0;
    for (int i = 1; i <= kShownFrequencies; ++i) sum += globals_get_flicker_freq_perc(i);
    // When every strength is zero this avoids a division by zero, and each share prints 0.
    if (sum <= 0) sum = 0.0001;
    for (int i = 1; i <= kShownFrequencies; ++i) {
        char text[40];
        std::snprintf(text, sizeof text, "%4.0fHz =%3.0f%%", globals_get_flicker_freq(i),
                      globals_get_flicker_freq_perc(i) / sum * 100.0);
        app_common_text(i, 0, text);
    }
}

void redraw()
{
    app_core_display_mode();
    draw();
}

}  // namespace

void app_flicker_start()
{
    app_common_enable_sensors(kSensorLightLevel);
    app_core_initialize_devices();
    app_core_display_mode();
    display_format = 0;
    app_core_set_redraw(redraw);
    // The second screen gives rows 5 to 7 to the waveform; the resistor in
    // use goes beside the title on both.
    light_level_set_rf_label(0, 12);

    long long last_report = 0;
    while (!globals_get_app_change_request()) {
        const int interval = app_common_pass_start();
        app_common_light_level_get();
        draw();
        app_display_network_status();

        if (app_common_format_button()) {
            // The layouts share no rows, so rows 1 to 7 are cleared and only the title row stays.
            ST7565_clear_rows(1, 7);
            display_format = 1 - display_format;
            // The second screen leaves the lower rows to the waveform.
            globals_set_graph_within_light_level(display_format == 1);
        }
        // The return value is unused here; nothing in this meter restarts on a report.
        app_common_report_due(interval, last_report);
        app_core_count_pass("flicker");
    }
}

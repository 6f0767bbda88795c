/*
 * Runs the environment monitor by handing a monitor description to the shared pass loop, which
 * calls check_buttons, draw and blank_update_mark in turn. display_format is shared by all of them
 * and by redraw. It picks between a text layout of climate, light and flicker values and a compact
 * block above the spectrum graph. after_toggle runs after each format toggle so that the graph
 * settings follow the format. redraw is registered so the screen comes back after the menu without
 * the "Update" mark.
 */
#include "apps/app_environmental_monitor.h"

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "hw/log.h"

namespace {


// 0 is the full text layout and 1 the compact layout over the spectrum graph; only the shared
// button check (through kButtons) and the start function change it.
int display_format = 0;

// Format 1 has the spectrum graph in rows 4 to 6 under the labels.
void after_toggle(int format)
{
    // Set on every toggle, so returning to format 0 also switches the graph off.
    globals_set_graph_within_spectrum(format == 1);
    if (format == 1) {
        app_common_text(7, 0, kAppCommonSpectrumLabels);
        globals_set_spectrum_graph_start_row(4);
        globals_set_spectrum_graph_end_row(6);
    }
}

// S2 clears rows 1 to 6. Row 7 is then rewritten either by after_toggle (labels, format 1) or by
// draw's "Update..." line (format 0).
constexpr AppCommonButtons kButtons{6, after_toggle};

// Adapter with the int() signature that the start-up check and AppCommonMonitor need.
int check_buttons() { return app_common_check_buttons(kButtons, display_format); }

// The shared cycle takes these in this order and runs check_buttons after each one.
constexpr void (*const kReadings[])() = {app_get_light_level, app_get_temperature, app_get_rh, app_get_presence,
                                          app_get_spectrum};

std::string cct_text()
{
    // Below 10000 it shows whole kelvin, e.g. 6500 gives "CCT:6500 ", and from there thousands,
    // e.g. 12000 gives "CCT:12.0K ".
    return app_common_cct(app_common_latest(globals_get_color_temperature), "CCT:%4.0f ", "CCT:%4.1fK ");
}

std::string lux_text()
{
    // For example, 25000 gives "Lux: 25K ", 50.3 gives "Lux:50.3 " and 500 gives "Lux: 500 ".
    return app_common_level(app_common_latest(globals_get_light_level), "Lux:%3.0fK ", "Lux:%4.1f ", "Lux:%4.0f ");
}

void draw()
{
    // Format 0 puts climate and light in columns 0 to 8 and the five flicker values in column 9,
    // rows 1 to 6, with the highlighted mark in row 7.
    if (display_format == 0) {
        app_common_text(7, 0, "Update...       ", true);
        app_common_text(1, 0, app_common_format("Tmp:%4.1f ", app_common_latest(globals_get_temperature)));
        app_common_text(2, 0, app_common_format("RH :%4.1f ", app_common_latest(globals_get_rh)));
        app_common_text(3, 0, cct_text());
        app_common_text(4, 0, lux_text());
        app_common_text(1, 9, "Flicker");
        // The doubled percent sign prints one literal "%".
        app_common_text(2, 9, app_common_format("%%  %4.1f", app_common_latest(globals_get_ll_flicker_perc)));
        app_common_text(3, 9, app_common_format("f  %4.0f", app_common_latest(globals_get_ll_frequency)));
        app_common_text(4, 9, app_common_format("I  %4.2f", app_common_latest(globals_get_ll_flicker_index)));
        app_common_text(5, 9, app_common_format("SVM%3.2f", app_common_latest(globals_get_ll_flicker_svm)));
        app_common_text(6, 9, app_common_format("DC %3.0f%%", app_common_latest(globals_get_ll_duty_cycle)));
        return;
    }
    // The spectrum graph below is drawn by the spectrum reading.
    app_common_text(0, 10, "Update", true);
    // Format 1 writes only rows 0 to 3, leaving rows 4 to 6 to the graph and row 7 to its labels.
    app_common_text(1, 0, cct_text());
    app_common_text(1, 9, app_common_format("T :%4.1f", app_common_latest(globals_get_temperature)));
    app_common_text(2, 0, lux_text());
    app_common_text(2, 9, app_common_format("RH:%4.1f", app_common_latest(globals_get_rh)));
    app_common_text(3, 0, app_common_format("Flk:%3.0f%% ", app_common_latest(globals_get_ll_flicker_perc)));
    app_common_text(3, 9, app_common_format("f :%4.0f", app_common_latest(globals_get_ll_frequency)));
}

void blank_update_mark()
{
    // Runs as the after_network step; only format 1 has its mark at row 0, column 10, so format
    // 0's row 7 line stays.
    if (display_format == 1) app_common_text(0, 10, "      ");
}

// Between passes: no "Update" mark.
void redraw()
{
    // The mode is set before the labels and values are written, and the mark is blanked last,
    // after draw has put it back.
    app_core_display_mode();
    if (display_format == 1) app_common_text(7, 0, kAppCommonSpectrumLabels);
    draw();
    blank_update_mark();
}

}  // namespace

void app_environtmental_monitor_start()
{
    // UV sensors are in the kept set, so they keep their configured values rather than being
    // disabled.
    app_common_enable_sensors(kSensorLightLevel | kSensorSpectrum | kSensorTemperature | kSensorRh | kSensorPresence,
                              kSensorUva | kSensorUvb | kSensorUvi);
    app_core_initialize_devices();
    log_log_message(3, "Status: Starting Scan");
    display_format = 0;
    // Matches format 0, which has no graph.
    globals_set_graph_within_spectrum(false);
    app_core_display_mode();
    app_core_set_redraw(redraw);

    // A return of 4 means S1 was held at start on a generation-1 board; this single check happens
    // before any pass.
    const bool switch_off_pass = app_common_switch_off_at_start(check_buttons() == 4);
    const AppCommonMonitor monitor{"env", kReadings, check_buttons, draw, blank_update_mark, nullptr};
    app_common_monitor_run(monitor, switch_off_pass);
}

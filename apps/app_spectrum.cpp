/*
 * Runs the spectrometer application until an app change is requested. Each pass handles events,
 * feeds the watchdog, takes a spectrum reading, shows network status and sends a report when one
 * is due. The format button switches display_format between the graph view (0) and the colour
 * temperature and peaks view (1). display_format is shared by the loop, the redraw callback and
 * both screens. The graph flag in globals follows that view, so the reading draws only in graph
 * mode.
 */
#include "apps/app_spectrum.h"

#include <cstdio>

#include "apps/app.h"
#include "apps/app_common.h"
#include "core/globals.h"
#include "core/system.h"
#include "display/st7565.h"
#include "hw/log.h"
#include "light/spectrum.h"

namespace {

constexpr const char* kBlankRow = "                ";
constexpr int kShownPeaks = 5;

int display_format = 0;

// The spectrum reading draws its graph in rows 2 to 6 under these labels.
void graph_screen()
{
    globals_set_spectrum_graph_start_row(2);
    globals_set_spectrum_graph_end_row(6);
    globals_set_graph_within_spectrum(true);
    app_common_text(7, 0, kAppCommonSpectrumLabels, true);
}

void peaks_screen()
{
    app_common_text(1, 0, app_common_cct(globals_get_color_temperature(var_type::latest), "CCT:%4.0f", "CCT:%4.1fK"));
    for (int i = 0; i < kShownPeaks; ++i) {
        const int nm = globals_get_spectrum_peak_nm(i);
        char text[32];
        // A peak of 0 or less prints blanks, so a row left over from an earlier pass with more
        // peaks is cleared.
        if (nm > 0)
            std::snprintf(text, sizeof text, "Peak %1d = %3dnm", i, nm);
        else
            std::snprintf(text, sizeof text, "%s", kBlankRow);
        app_common_text(2 + i, 0, text);
    }
}

// The graph itself comes back with the next reading.
void redraw()
{
    app_core_display_mode();
    if (display_format == 0)
        graph_screen();
    else
        peaks_screen();
}

}  // namespace

void app_spectrum_start()
{
    app_common_enable_sensors(kSensorSpectrum);
    app_core_initialize_devices();
    app_core_display_mode();
    display_format = 0;
    graph_screen();
    app_core_set_redraw(redraw);

    long long last_report = 0;
    const int interval = globals_get_iot_update_interval_secs();
    while (!globals_get_app_change_request()) {
        app_check_events();
        system_watchdog_feed_if_active();
        if (spectrum_get() != 0) log_log_message(1, "Error: spectrum_get returned error");
        // The peaks text is repainted on every pass, since the reading draws nothing in this view.
        if (display_format == 1) peaks_screen();
        app_display_network_status();

        if (app_common_format_button()) {
            // Rows 1 to 7 are cleared first so the old view does not show through the new one.
            ST7565_clear_rows(1, 7);
            display_format = 1 - display_format;
            globals_set_graph_within_spectrum(display_format == 0);
            if (display_format == 0) graph_screen();
        }
        app_common_report_due(interval, last_report);
        app_core_count_pass("spectrum");
    }
}

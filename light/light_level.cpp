/*
 * Measures light level and flicker from a photodiode amplifier whose three gain stages feed
 * separate ADC inputs. light_level_get captures a waveform on the x1 stage, then recaptures on x17
 * and x131 while the peak stays low enough, and works from the last capture's analysis. The mean
 * volts divided by gain and Rf give the detector current, and that divided by the calibration
 * factor gives the light level. g_time and g_volts are shared by every capture, so the graph and
 * the stored time series always show the stage finally chosen. The peak current goes to
 * dazud_set_rf to range the next measurement.
 */
#include "light/light_level.h"

#include <array>
#include <cstdio>

#include "core/globals.h"
#include "display/st7565.h"
#include "hw/adcin.h"
#include "hw/log.h"
#include "light/adv_math.h"
#include "light/dazud.h"
#include "sensors/presence.h"

namespace {

// Samples per capture: one second at kRateVf50, and about 0.88 s (15000 / 16972) at kRateVf61.
constexpr int kCount = 15000;
// Screen place of the "Rf n" label, changed only by light_level_set_rf_label.
int g_rf_row = 6;
int g_rf_col = 0;
constexpr unsigned kRateVf50 = 15000;
constexpr unsigned kRateVf61 = 16972;

// Gain stages x1, x17, x131 and their ADC inputs.
constexpr std::array<int, 3> kStageCh{3, 2, 1};
constexpr std::array<double, 3> kStageGain{1.0, 17.0, 131.0};
// Switching thresholds in volts. A peak under 3/17 V on x1 would stay under 3 V on x17. A peak
// under 51/131 V on x17 would stay under 3 V on x131, since 51/131 × 131/17 = 3.
constexpr double kStage1Min = 3.0 / 17.0;
constexpr double kStage2Min = 51.0 / 131.0;

// Below these light levels the spectrum and the flicker figures mean nothing.
constexpr double kFftSummaryMinLux = 5.0;
constexpr double kFlickerMinLux = 10.0;

std::array<double, kCount> g_time;
std::array<double, kCount> g_volts;

// Results of one analysed capture. freq[1] is taken as the main flicker frequency, both for the
// graph and for the stored light frequency.
struct Analysis {
    double avg = 0, min = 0, max = 0, dc = 0, perc = 0, idx = 0, svm = 0;
    std::array<double, ADV_MATH_TOP_N> freq{};
    std::array<double, ADV_MATH_TOP_N> freq_perc{};
};

// Dark output of a stage with resistor rf; 0 while no resistor is selected.
double dark(int stage, int rf)
{
    // rf runs from 1 to 3, and the calibration tables are indexed rf - 1.
    if (rf < 1 || rf > 3) return 0.0;
    switch (stage) {
    case 1: return globals_get_tia_gain1_dark(rf - 1);
    case 2: return globals_get_tia_gain2_dark(rf - 1);
    default: return globals_get_tia_gain3_dark(rf - 1);
    }
}

// Captures kCount samples from the stage's ADC input into g_time and g_volts and analyses them
// against that stage's dark output. Returns -1 on any ADC failure and leaves a as it was. stage
// must be 1 to 3.
int capture_stage(int stage, int rf, unsigned rate, Analysis& a)
{
    const int ch = kStageCh[static_cast<size_t>(stage - 1)];
    if (adcin_setup_adc_in_with_trigger(ch, 0, rate, kCount) != 0) return -1;
    if (adcin_drain_triggered_buffer(ch, 0, rate, g_time.data(), g_volts.data(), kCount) != 0) return -1;
    adv_math_get_data_1(g_time.data(), g_volts.data(), kCount, dark(stage, rf), &a.avg, &a.min, &a.max, &a.dc,
                        &a.perc, &a.idx, &a.svm, a.freq.data(), a.freq_perc.data());
    // Presence is polled after every capture, so ranging through all three stages polls it three
    // times.
    if (globals_get_presence_enabled()) presence_get();
    return 0;
}

}  // namespace

int light_level_init() { return 0; }

void light_level_set_rf_label(int row, int col)
{
    g_rf_row = row;
    g_rf_col = col;
}

int light_level_get()
{
    log_log_message(3, "Status: Entering light_level_get");
    // The sample rate follows the device variant while kCount stays fixed, so the capture length
    // changes with it.
    const unsigned rate = globals_get_vf61() ? kRateVf61 : kRateVf50;
    const int rf = dazud_get_rf_number();

    char text[32];
    std::snprintf(text, sizeof text, "Rf %1d", rf);
    ST7565_display_string(0, g_rf_row, g_rf_col, text, false);

    // Start at gain 1 and go up while the peak would not fill the next stage.
    Analysis a;
    int stage = 1;
    if (capture_stage(stage, rf, rate, a) != 0) return -1;
    // Example: a dark output of 0.02 V and a peak of 0.10 V sum to 0.12 V, below 0.176 V, so x17
    // is tried; the x17 reading is then tested against 0.389 V.
    if (dark(1, rf) + a.max < kStage1Min) {
        stage = 2;
        if (capture_stage(stage, rf, rate, a) != 0) return -1;
        if (dark(2, rf) + a.max < kStage2Min) {
            stage = 3;
            if (capture_stage(stage, rf, rate, a) != 0) return -1;
        }
    }
    const double gain = kStageGain[static_cast<size_t>(stage - 1)];

    if (globals_get_graph_within_light_level()) {
        // Five periods of the main flicker frequency.
        const double f = a.freq[1];
        int points = kCount;
        if (f > 0) {
            // Counts the samples in five periods at 15000 per second: 100 Hz gives 0.01 × 15000 ×
            // 5 = 750 points. Above about 586 Hz the count falls under 128 and is raised to 128.
            // With a frequency of 0 the whole capture is drawn.
            const double n = 1.0 / f * kCount * 5;
            points = n < kCount ? static_cast<int>(n) : kCount;
        }
        if (points < 128) points = 128;
        ST7565_draw_graph(g_volts.data(), points, 5, 7, 0, 127, false);
    }

    const double rf_ohms = dazud_get_rf_value();
    const double factor = globals_get_light_level_factor();
    const int dps = globals_get_light_over_time_dps();
    // The time series is written before Rf and the factor are checked. When either is not positive
    // its values are 0, and the call then returns -1.
    for (int i = 0; i < dps && i < kCount; ++i) {
        globals_set_light_level_time(i, g_time[static_cast<size_t>(i)]);
        const bool usable = gain > 0 && rf_ohms > 0 && factor > 0;
        globals_set_light_level_value(i, usable ? g_volts[static_cast<size_t>(i)] / gain / rf_ohms / factor : 0.0);
    }

    char msg[160];
    if (rf_ohms <= 0) {
        std::snprintf(msg, sizeof msg, "Error: Bad rf value %g", rf_ohms);
        log_log_message(1, msg);
        return -1;
    }

    double current = a.avg / gain / rf_ohms;
    if (current < 0) current = 0.0;
    // Currents below the configured minimum read as 0, and currents above the maximum are held at
    // the maximum.
    if (current < globals_get_light_level_current_min()) current = 0.0;
    if (current > globals_get_light_level_current_max()) current = globals_get_light_level_current_max();
    std::snprintf(msg, sizeof msg, "Status: Detector current = %g", current);
    log_log_message(3, msg);

    if (factor <= 0) {
        std::snprintf(msg, sizeof msg, "Error: Bad factor value %g", factor);
        log_log_message(1, msg);
        return -1;
    }
    const double light = current / factor;

    // The FFT summary reports the previous measurement's table, still in the store.
    if (light < kFftSummaryMinLux) {
        for (int k = 0; k < 5; ++k) {
            globals_set_fft_freq(k, 0.0);
            globals_set_fft_freq_perc(k, 0.0);
        }
    } else {
        // Rescales the percentages of entries 1 to 5 to total 100: 40, 20, 10, 5 and 5 sum to 80
        // and become 50, 25, 12.5, 6.25 and 6.25. The 0.01 floor keeps an all-zero table at zero
        // instead of dividing by zero.
        double s = 0.0;
        for (int k = 1; k <= 5; ++k) s += globals_get_flicker_freq_perc(k);
        if (s <= 0) s = 0.01;
        for (int k = 1; k <= 5; ++k) {
            globals_set_fft_freq(k - 1, globals_get_flicker_freq(k));
            globals_set_fft_freq_perc(k - 1, globals_get_flicker_freq_perc(k) / s * 100.0);
        }
    }

    // Between 5 and 10 lux, the summary above still comes from the previous table while this
    // measurement's frequencies are stored as zero.
    if (light < kFlickerMinLux) {
        a.freq.fill(0.0);
        a.freq_perc.fill(0.0);
        a.dc = 0.0;
        a.perc = 0.0;
        a.idx = 0.0;
        a.svm = 0.0;
        std::snprintf(msg, sizeof msg, "Status: Detector current(%g) too low to compute freq, flicker, duty cycle",
                      current);
        log_log_message(1, msg);
    }

    // Range on the peak current, for the next measurement.
    dazud_set_rf(a.max / gain / rf_ohms);

    globals_set_light_level(light);
    // The analysed duty cycle is scaled by 100 for the store.
    globals_set_ll_duty_cycle(a.dc * 100.0);
    globals_set_ll_flicker_perc(a.perc);
    globals_set_ll_flicker_index(a.idx);
    globals_set_ll_flicker_svm(a.svm);
    for (int k = 0; k < ADV_MATH_TOP_N; ++k) {
        globals_set_flicker_freq(k, a.freq[static_cast<size_t>(k)]);
        globals_set_flicker_freq_perc(k, a.freq_perc[static_cast<size_t>(k)]);
    }
    // Entry 1, just written from a.freq[1], becomes the reported light frequency.
    globals_set_ll_frequency(globals_get_flicker_freq(1));
    return 0;
}

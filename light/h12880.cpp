/*
 * Captures one frame of the spectrometer's video signal and turns it into a wavelength-calibrated
 * spectrum. h12880_init loads a sensitivity table and an input filter table from CSV files,
 * falling back to a PTFE transmittance table when the filter file fails. h12880_get_spectrum
 * drives the sensor: a PWM channel supplies the clock, ST is held high on a GPIO for the
 * integration time, and the ADC buffer is drained into shared capture arrays. It then finds where
 * video starts, assigns wavelengths, applies the tables and copies out count points from the first
 * sample above 349 nm. h12880_measure_floor and h12880_get_floor reuse it to average the dark
 * level between 380 and 800 nm.
 */
#include "light/h12880.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "core/config.h"
#include "core/globals.h"
#include "hw/adcin.h"
#include "hw/buttons.h"
#include "hw/gpio.h"
#include "hw/log.h"
#include "light/pwm.h"
#include "platform/port.h"

namespace {

constexpr int kStGpio = 46;
constexpr int kClkPwm = 1;
constexpr int kVideoCh = 0;
constexpr int kPixels = 287;  // pixels 1..287 get wavelengths
constexpr double kSpectrumStartNm = 349.0;
constexpr double kMaxNm = 800.0;
// Offset used when h12880_get_svp finds no start of video and returns 0.
constexpr int kSvpDefault = 89;
// The sensor adds 48 clock periods to the ST high time.
constexpr double kStExtraClocks = 48.0;

struct Timing {
    unsigned rate;
    int period_ns;
    int duty_ns;
};
// Each Timing holds the ADC rate in Hz and the clock period and high time in ns. For example,
// 66666 ns is about 1/15000 s and 58920 ns about 1/16972 s, so the ADC samples once per sensor
// clock.
constexpr Timing kVf50{15000, 66666, 33333};
constexpr Timing kVf61{16972, 58920, 29460};

// Row limits passed to the CSV reader. Both tables have 250-entry arrays, so the sensitivity table
// uses only its first 100.
constexpr int kSensCapacity = 100;
constexpr int kFilterCapacity = 250;

struct Table {
    std::array<double, kFilterCapacity> x{};
    std::array<double, kFilterCapacity> y{};
    int points = 0;
    // read is set only while points holds more than 3 finite rows.
    bool read = false;
};
// wl / sens / sens_data_points / sensitivity_data_read, and
// filter_wl / filter_trans / filter_trans_data_points / filter_trans_data_read.
Table g_sens;
Table g_filter;

// Capture buffers shared across calls: time stamps, raw volts, per-sample wavelength (0 outside
// the pixel range) and corrected volts.
std::array<double, H12880_CAPTURE> g_time;
std::array<double, H12880_CAPTURE> g_raw;
std::array<double, H12880_CAPTURE> g_nm;
std::array<double, H12880_CAPTURE> g_volts;

int read_table(const char* name, Table& t, int capacity, const char* error)
{
    const std::string path = config_path(name);
    const int n = config_parse_2d_double_csv(path.c_str(), std::span<double>(t.x.data(), static_cast<size_t>(capacity)),
                                             std::span<double>(t.y.data(), static_cast<size_t>(capacity)), capacity);
    // A table with "nan" or "inf" in it would spoil every capture it corrects.
    const bool finite = n > 3 && std::all_of(t.x.begin(), t.x.begin() + n, [](double v) { return std::isfinite(v); }) &&
                        std::all_of(t.y.begin(), t.y.begin() + n, [](double v) { return std::isfinite(v); });
    if (finite) {
        t.points = n;
        t.read = true;
        return 0;
    }
    // A reader called again (the verification does) must not leave an empty
    // table marked as loaded: the corrections would index row -1.
    t.points = 0;
    t.read = false;
    if (error) log_log_message(1, error);
    return -1;
}

// Linear interpolation of the table at each sample's wavelength; multiplies
// (or divides by positive factors). False when a zero-width segment stops it.
bool apply_table(const Table& t, double lower_limit, bool divide)
{
    // A sample whose wavelength is below lower_limit or past the table's last x keeps its value.
    const int n = t.points;
    for (int i = 0; i < H12880_CAPTURE; ++i) {
        const double x = g_nm[static_cast<size_t>(i)];
        if (x < lower_limit || x > t.x[static_cast<size_t>(n - 1)]) continue;
        for (int k = 0; k + 1 < n; ++k) {
            const double x0 = t.x[static_cast<size_t>(k)];
            const double x1 = t.x[static_cast<size_t>(k + 1)];
            // A repeated x anywhere before the matching segment ends the whole pass. Samples
            // already corrected stay corrected, and the caller only skips its success log.
            if (x1 == x0) return false;
            if (x0 <= x && x <= x1) {
                const double y0 = t.y[static_cast<size_t>(k)];
                const double y1 = t.y[static_cast<size_t>(k + 1)];
                // For example, x0 = 400, y0 = 0.5, x1 = 410, y1 = 0.7 at x = 405 gives f = 0.6.
                const double f = y0 + (y1 - y0) / (x1 - x0) * (x - x0);
                double& v = g_volts[static_cast<size_t>(i)];
                // When dividing, a factor that is not positive is skipped, which leaves that
                // sample uncorrected.
                if (!divide) v *= f;
                else if (f > 0) v /= f;
                break;
            }
        }
    }
    return true;
}

}  // namespace

int h12880_read_wavelength_sensitivty_file()
{
    return read_table("h12880-typ-rsp.csv", g_sens, kSensCapacity, "Error: Issue reading spectrometer sensitivity file");
}

int h12880_read_input_filter_file()
{
    return read_table("orvex-input-filter.csv", g_filter, kFilterCapacity,
                      "Error: Issue reading input filter transmittance file");
}

int h12880_read_PTFE_transmittance_file()
{
    return read_table("PTFE-transmittance.csv", g_filter, kFilterCapacity, nullptr);
}

void h12880_init()
{
    g_sens.read = false;
    g_filter.read = false;
    // read_table already sets each flag; these assignments repeat its result.
    g_sens.read = h12880_read_wavelength_sensitivty_file() == 0;
    g_filter.read = h12880_read_input_filter_file() == 0;
    // The PTFE table fills the same slot only when the input filter file failed.
    if (!g_filter.read) g_filter.read = h12880_read_PTFE_transmittance_file() == 0;
}

double factory_calibrated_wavelength_nm(int pixel_num)
{
    const double p = pixel_num;
    // Without good calibration data, a linear default is used; for example, pixel 100 gives 340 +
    // 177 = 517 nm.
    if (!globals_get_good_nm_cal_data()) return 340.0 + 1.77 * p;
    return globals_get_nm_adj_A0() + globals_get_nm_adj_B1() * p + globals_get_nm_adj_B2() * p * p +
           globals_get_nm_adj_B3() * p * p * p + globals_get_nm_adj_B4() * p * p * p * p +
           globals_get_nm_adj_B5() * p * p * p * p * p;
}

int h12880_get_svp(bool is_vf61, const double* voltage, int count, double floor_v)
{
    if (!is_vf61) {
        // Searches samples 65..89 for the first whose floor-corrected value is not positive or is
        // below 90% of the sample two before it. Returns 0 when none is found, and the caller then
        // uses 89.
        for (int i = 65; i <= 89 && i < count; ++i) {
            const double v = voltage[i] - floor_v;
            const double w = voltage[i - 2] - floor_v;
            if (v <= 0 || (w > 0 && v / w < 0.9)) return i;
        }
        return 0;
    }
    for (int i = 1; i < count; ++i) {
        // Uses uncorrected volts: the first drop below 98% of the previous sample decides. A drop
        // at index 80..88 returns i + 2, and anything else returns 87.
        if (voltage[i - 1] > 0 && voltage[i] / voltage[i - 1] < 0.98) return (i >= 80 && i <= 88) ? i + 2 : 87;
    }
    return 87;
}

int h12880_get_spectrum(int type, double int_time_us, double* wavelength, double* ret_value, int count,
                        bool filter_adjusted, bool sensitivity_adjusted, bool zero_adjusted)
{
    const bool vf61 = globals_get_vf61();
    const Timing& tm = vf61 ? kVf61 : kVf50;

    gpio_setup(kStGpio, "out");
    gpio_set_value(kStGpio, 0);
    pwm_setup(kClkPwm, tm.period_ns, tm.duty_ns);

    // The ADC is armed for H12880_CAPTURE samples at the clock rate. A setup failure returns -1
    // before ST is raised.
    if (adcin_setup_adc_in_with_trigger(kVideoCh, 0, tm.rate, H12880_CAPTURE) != 0) return -1;
    platform::sleep_us(300);
    adcin_setup_up_buffer(kVideoCh, H12880_CAPTURE);

    // ST high for the integration time less what the sensor adds itself.
    const double st_us = int_time_us - (kStExtraClocks / tm.rate) * 1000000.0;
    // With kVf50 the 48 clocks are 48/15000 s = 3200 µs, so a 10000 µs integration holds ST high
    // for 6800 µs. Shorter times clamp to 0.
    gpio_set_value(kStGpio, 1);
    buttons_sleep_us(st_us > 0 ? static_cast<uint64_t>(st_us) : 0);
    gpio_set_value(kStGpio, 0);

    // Conversion is triggered after ST falls; a drain failure returns -1.
    if (adcin_trigger_and_drain_buffer(kVideoCh, 0, tm.rate, g_time.data(), g_raw.data(), H12880_CAPTURE) != 0)
        return -1;

    const double floor_v = zero_adjusted ? globals_get_h12880_floor_volts() : 0.0;
    int svp = h12880_get_svp(vf61, g_raw.data(), H12880_CAPTURE, floor_v);
    if (svp == 0) svp = kSvpDefault;

    const double saturation = globals_get_h12880_saturation_volts();
    int result = 0;
    for (int i = 0; i < H12880_CAPTURE; ++i) {
        const auto k = static_cast<size_t>(i);
        // Sample i gets the wavelength of pixel i - svp when it is one of the 287 pixels after
        // svp. For example, svp 89 maps samples 90..376 to pixels 1..287.
        g_nm[k] = (i > svp && i <= svp + kPixels) ? factory_calibrated_wavelength_nm(i - svp) : 0.0;
        // -2 marks saturation in any raw sample, but processing continues and a later -3 overrides
        // it.
        if (g_raw[k] > saturation) result = -2;
        const double v = g_raw[k] - floor_v;
        g_volts[k] = v > 0 ? v : 0.0;
    }

    if (sensitivity_adjusted) {
        if (!g_sens.read) {
            log_log_message(1, "Error: Spectrometer sensitivity unknown");
        } else if (apply_table(g_sens, g_sens.x[0], false)) {
            log_log_message(3, "Success: Spectrometer sensitivity applied");
        }
    }
    if (filter_adjusted) {
        if (!g_filter.read) {
            log_log_message(1, "Error: Input filter transmittance unknown");
        } else {
            // A table that starts at 430 nm is not trusted below 440 nm.
            const double first = g_filter.x[0];
            const double lower = (first > 429.0 && first < 431.0) ? 440.0 : first;
            if (apply_table(g_filter, lower, true)) log_log_message(3, "Success: Input filter transmittance applied");
        }
    }

    double maximum = 0.0;
    int index_offset = -1;
    for (int i = 0; i < H12880_CAPTURE; ++i) {
        const auto k = static_cast<size_t>(i);
        // The maximum is taken over samples at or below 800 nm, which includes samples with
        // wavelength 0 outside the pixel range.
        if (g_nm[k] <= kMaxNm && g_volts[k] > maximum) maximum = g_volts[k];
        if (index_offset < 0 && g_nm[k] > kSpectrumStartNm) index_offset = i;
    }
    if (index_offset < 0) index_offset = 0;
    // An all-zero corrected signal returns -3 before any output is written.
    if (maximum <= 0) return -3;

    for (int j = 0; j < count; ++j) {
        const int i = index_offset + j;
        // A wavelength calibration that starts late must not read past the capture.
        const bool inside = i < H12880_CAPTURE;
        wavelength[j] = inside ? g_nm[static_cast<size_t>(i)] : 0.0;
        if (type == 0) ret_value[j] = inside ? g_volts[static_cast<size_t>(i)] : 0.0;
        else if (type == 1) ret_value[j] = inside ? g_volts[static_cast<size_t>(i)] / maximum : 0.0;
    }

    // A peak below twice the stored floor still fills the outputs but returns -3.
    // h12880_measure_floor accepts this code because it measures with no floor subtracted.
    if (maximum < 2.0 * globals_get_h12880_floor_volts()) return -3;
    return result;
}

int h12880_measure_floor(int int_time_us, double& volts)
{
    std::array<double, 233> nm{};
    std::array<double, 233> v{};
    // Reads raw volts with no floor, filter or sensitivity correction. If -3 came before the
    // outputs were filled, the arrays stay zero and the function returns -1 below.
    const int r = h12880_get_spectrum(0, int_time_us, nm.data(), v.data(), 233, false, false, false);
    if (r != 0 && r != -3) return r;
    double sum = 0.0;
    int n = 0;
    for (size_t i = 0; i < nm.size(); ++i) {
        if (nm[i] > 380.0 && nm[i] < 800.0) {
            sum += v[i];
            ++n;
        }
    }
    if (n == 0) return -1;
    volts = sum / n;
    return 0;
}

double h12880_get_floor(int int_time_us)
{
    // 0.53 V is returned whenever the measurement fails.
    double volts = 0.53;
    return h12880_measure_floor(int_time_us, volts) == 0 ? volts : 0.53;
}

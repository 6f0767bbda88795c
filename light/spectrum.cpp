/*
 * Produces the stored spectral readings. spectrum_get starts at an integration time of 16 mains
 * cycles and halves it while the spectrometer reports saturation. It then averages ten captures at
 * that time, normalises the mean to its highest point in 400-800 nm, and derives colour
 * temperature, circadian figures and peaks from it. The full spectrum and its 5-nm resampling go
 * to the store. The 5-nm grid is then scaled to absolute irradiance using the latest light level
 * in the store, which also sets melanopic lux. The circadian and visual curves are loaded from
 * files by spectrum_init and kept in g_circadian and g_visual.
 */
#include "light/spectrum.h"

#include <array>
#include <climits>
#include <cstdio>
#include <span>

#include "core/config.h"
#include "core/globals.h"
#include "display/st7565.h"
#include "hw/log.h"
#include "light/h12880.h"
#include "light/specrend.h"
#include "sensors/presence.h"

namespace {

// Rows a curve file may hold; a curve with fewer than 61 rows is not used.
constexpr int kCurveCapacity = 100;
constexpr int kCurveMinRows = 61;
constexpr int kCaptures = 10;
constexpr int kTries = 6;
constexpr double kMinIntTimeUs = 4000.0;
// Lumens per watt at the photopic peak.
constexpr double kLuminousEfficacy = 683.002;
constexpr double kMelanopicFactor = 1.2176;
constexpr double kMaxCct = 20000.0;
// Fraction of the normalised maximum that a sample must exceed to count toward a peak.
constexpr double kPeakThreshold = 0.15;
constexpr int kMaxPeaks = 10;

// Points in the spectra handled here; the circadian integral, the 5-nm resampling and
// spectrum_zero each read this many entries.
int pixel_count = SPECTRUM_POINTS;

struct Curve {
    std::array<double, kCurveCapacity> wl{};
    std::array<double, kCurveCapacity> scale{};
    int dps = 0;
    bool read = false;
};
Curve g_circadian;  // wl_circadian, circadian_scale, circadian_dps, circadian_scale_read
Curve g_visual;     // wl_visual, visual_scale, visual_dps, visual_scale_read

// Loads a two-column wavelength and scale curve. dps keeps the number of rows read even when there
// are too few, but read is set only with at least 61 rows. Otherwise it logs the error and returns
// -1.
int read_curve(const char* name, Curve& c, const char* error)
{
    const std::string path = config_path(name);
    const int n = config_parse_2d_double_csv(path.c_str(), std::span<double>(c.wl), std::span<double>(c.scale),
                                             kCurveCapacity);
    c.dps = n > 0 ? n : 0;
    c.read = n >= kCurveMinRows;
    if (c.read) return 0;
    log_log_message(1, error);
    return -1;
}

bool uses_circadian(int device_type) { return device_type == 0 || device_type == 10; }

void poll_presence()
{
    if (globals_get_presence_enabled()) presence_get();
}

// The melanopic ratio is the circadian integral divided by the visual integral, times 1.2176, and
// melanopic lux is the latest light level times that ratio. Example: integrals of 0.5 and 1.0 give
// 0.6088, so 500 lux gives about 304 melanopic lux. Without the right device type or both curves,
// the ratio is 1 and melanopic lux is 0.
void spectrum_get_circadian(const double* wl, const double* val)
{
    if (uses_circadian(globals_get_device_type()) && g_circadian.read && g_visual.read) {
        const double c = get_weighted_integral(wl, val, pixel_count, g_circadian.wl.data(), g_circadian.scale.data(),
                                               g_circadian.dps);
        const double v =
            get_weighted_integral(wl, val, pixel_count, g_visual.wl.data(), g_visual.scale.data(), g_visual.dps);
        const double ratio = v > 0 ? c / v * kMelanopicFactor : 0.0;
        globals_set_circadian_m_ratio(ratio);
        globals_set_circadian_m_lux(globals_get_light_level(var_type::latest) * ratio);
        return;
    }
    globals_set_circadian_m_lux(0.0);
    globals_set_circadian_m_ratio(1.0);
}

// Scales the 5-nm grid to absolute spectral irradiance: its photopic
// integral times 683.002 / 1000 then equals the light level.
void spectrum_adjust_for_W_cm2()
{
    // A visual curve with too few rows leaves the grid unscaled.
    if (g_visual.dps < kCurveMinRows) return;
    const int n = static_cast<int>(globals_get_spectrum_fixed_nm_dps());
    std::array<double, SPECTRUM_POINTS> wl{};
    std::array<double, SPECTRUM_POINTS> val{};
    for (int i = 0; i < n && i < SPECTRUM_POINTS; ++i) {
        wl[static_cast<size_t>(i)] = globals_get_spectrum_fixed_nm_wl(i);
        val[static_cast<size_t>(i)] = globals_get_spectrum_fixed_nm_value(i);
    }
    // Example: a photopic integral of 0.5 gives s = 341.5. At 500 lux each value is multiplied by
    // 500 / 341.5 × 1000 ≈ 1464, after which 0.5 × 1464 × 683.002 / 1000 = 500.
    const double s = kLuminousEfficacy * get_weighted_integral(wl.data(), val.data(), n, g_visual.wl.data(),
                                                               g_visual.scale.data(), g_visual.dps);
    // No overlap with the curve, or a zero-width curve segment (which gives -1), leaves the grid
    // as it was.
    if (s <= 0) return;
    const double lux = globals_get_light_level(var_type::latest);
    for (int i = 0; i < n && i < SPECTRUM_POINTS; ++i)
        globals_set_spectrum_fixed_nm_value(i, lux * val[static_cast<size_t>(i)] / s * 1000.0);
}

}  // namespace

int spectrum_read_circadian_file()
{
    return read_curve("circadian.csv", g_circadian, "Error: Issue reading circadian curve file");
}

int spectrum_read_visual_file() { return read_curve("visual.csv", g_visual, "Error: Issue reading visual curve file"); }

int spectrum_init()
{
    // Curves are loaded before the device check, so they are read even when spectrum_init then
    // returns -1.
    if (uses_circadian(globals_get_device_type())) {
        g_circadian.read = spectrum_read_circadian_file() == 0;
        g_visual.read = spectrum_read_visual_file() == 0;
    }
    if (globals_get_spectrum_device() != "h12880") return -1;
    pixel_count = SPECTRUM_POINTS;
    globals_set_spectrum_pixels(SPECTRUM_POINTS);
    globals_set_spectrum_fixed_nm_dps(SPECTRUM_POINTS);
    h12880_init();
    return 0;
}

int spectrum_device_get(double int_time_us, double* wavelength, double* ret_value)
{
    // Type 1: each capture comes back already divided by its own maximum, with filter, sensitivity
    // and zero corrections applied.
    return h12880_get_spectrum(1, int_time_us, wavelength, ret_value, SPECTRUM_POINTS, true, true, true);
}

int spectrum_get()
{
    // 50 Hz gives 320000 µs and 60 Hz gives 266667 µs. At 50 Hz the tries are 320000, 160000 and
    // so on down to 5000 µs; halving to 2500 falls below 4000 and returns -2 after seven captures.
    double int_time = 16000000.0 / globals_get_line_frequency();
    // A failed first capture may leave the wavelengths unwritten.
    std::array<double, SPECTRUM_POINTS> wl{};
    std::array<double, SPECTRUM_POINTS> val{};

    for (;;) {
        const int r = spectrum_device_get(int_time, wl.data(), val.data());
        if (r == 0) break;
        // Any failure other than saturation ends the measurement at once with a zeroed store.
        if (r != -2) {
            spectrum_zero(r, wl.data());
            return r;
        }
        int_time /= 2.0;
        if (int_time < kMinIntTimeUs) {
            spectrum_zero(-2, wl.data());
            std::printf("Min Int Time = %d\n", static_cast<int>(kMinIntTimeUs));
            std::fflush(stdout);
            return -2;
        }
        poll_presence();
    }
    poll_presence();

    std::array<double, SPECTRUM_POINTS> wl_n{};
    std::array<double, SPECTRUM_POINTS> val_n{};
    // Nine more captures at the settled time, each given up to six tries. Their wavelengths are
    // discarded, and the first capture's are kept.
    for (int n = 1; n < kCaptures; ++n) {
        for (int t = 1;; ++t) {
            const int r = spectrum_device_get(int_time, wl_n.data(), val_n.data());
            if (r == 0) break;
            if (t == kTries) {
                // A failure after six tries zeroes the store, using the first capture's
                // wavelengths.
                spectrum_zero(r, wl.data());
                return r;
            }
            poll_presence();
        }
        for (size_t i = 0; i < val.size(); ++i) val[i] += val_n[i];
        poll_presence();
    }

    double maximum = 0.0;
    for (size_t i = 0; i < val.size(); ++i) {
        val[i] /= kCaptures;
        // The maximum comes only from 400-800 nm, so points outside that band can exceed 1 after
        // normalising.
        if (wl[i] >= 400.0 && wl[i] <= 800.0 && val[i] > maximum) maximum = val[i];
    }
    // An all-zero mean is left unnormalised.
    if (maximum > 0)
        for (double& v : val) v /= maximum;

    if (globals_get_graph_within_spectrum())
        ST7565_draw_graph(val.data(), SPECTRUM_POINTS, globals_get_spectrum_graph_start_row(),
                          globals_get_spectrum_graph_end_row(), 11, 127, false);

    std::array<double, SPECTRUM_FIXED_POINTS> wl10{};
    std::array<double, SPECTRUM_FIXED_POINTS> val10{};
    // CCT uses the 10-nm means, 51 points from 350 to 850 nm. If spectrum_to_cct fails, cct stays
    // 0 and 0 is stored.
    const int n10 = spectrum_reduce_wl_resolution(10, wl.data(), val.data(), SPECTRUM_POINTS, wl10.data(), val10.data());
    double cct = 0.0;
    spectrum_to_cct(wl10.data(), val10.data(), n10, &cct);
    if (cct < 0) cct = 0.0;
    if (cct > kMaxCct) cct = kMaxCct;
    globals_set_color_temperature(cct);

    spectrum_get_circadian(wl.data(), val.data());

    // Peak slots not filled afterwards read -1.
    for (int k = 0; k < kMaxPeaks; ++k) globals_set_spectrum_peak_nm(k, -1);
    spectrum_get_peaks(wl.data(), val.data(), SPECTRUM_POINTS);

    for (int i = 0; i < SPECTRUM_POINTS; ++i) {
        globals_set_spectrum_wavelength(i, wl[static_cast<size_t>(i)]);
        globals_set_spectrum_value(i, val[static_cast<size_t>(i)]);
    }
    // The 5-nm grid must be stored before spectrum_adjust_for_W_cm2, which reads it back and
    // rescales it in place.
    spectrum_set_to_fixed_wl(wl.data(), val.data());
    spectrum_adjust_for_W_cm2();
    return 0;
}

// For each input point, the curve is linearly interpolated in the first segment holding the point,
// so curve wavelengths must be ascending; that weight is multiplied by the spectrum value. A point
// outside the curve gets -1. A trapezoid is added only when this point and the previous one both
// have positive weight: 500 and 505 nm with weights 0.4 and 0.6 add 5 × 0.5 = 2.5.
double get_weighted_integral(const double* wl_in, const double* spectrum_in, int count_in, const double* wl_scale,
                             const double* spectrum_scale, int count_scale)
{
    double sum = 0.0;
    double w_prev = -1.0;
    for (int i = 0; i < count_in; ++i) {
        const double x = wl_in[i];
        double w = -1.0;
        if (count_scale >= 1 && wl_scale[0] <= x && x <= wl_scale[count_scale - 1]) {
            for (int k = 0; k + 1 < count_scale; ++k) {
                const double x0 = wl_scale[k];
                const double x1 = wl_scale[k + 1];
                // A zero-width segment met before the point's own segment abandons the whole
                // integral.
                if (x1 == x0) return -1.0;
                if (x0 <= x && x <= x1) {
                    const double y = spectrum_scale[k] + (spectrum_scale[k + 1] - spectrum_scale[k]) / (x1 - x0) * (x - x0);
                    w = y * spectrum_in[i];
                    break;
                }
            }
        }
        if (i >= 1 && w_prev > 0 && w > 0) sum += (x - wl_in[i - 1]) * (w_prev + w) / 2.0;
        w_prev = w;
    }
    log_log_message(3, "Success: Weighted integral calculated");
    return sum;
}

// Bins are half-open: at nm_inc 5 the 350 nm bin takes 347.5 ≤ wl < 352.5, so a sample on a
// boundary falls in the upper bin. An empty bin outputs 0. The outputs need floor(500 / nm_inc) +
// 1 entries, and nm_inc below 1 outputs nothing.
int spectrum_reduce_wl_resolution(int nm_inc, const double* in_wl, const double* in_data, int in_len, double* out_wl,
                                  double* out_data)
{
    if (nm_inc < 1) return 0;
    const double half = nm_inc / 2.0;
    int n = 0;
    for (int c = 350; c <= 850; c += nm_inc) {
        double sum = 0.0;
        int used = 0;
        for (int i = 0; i < in_len; ++i) {
            if (c - half <= in_wl[i] && in_wl[i] < c + half) {
                sum += in_data[i];
                ++used;
            }
        }
        out_wl[n] = c;
        out_data[n] = used > 0 ? sum / used : 0.0;
        ++n;
    }
    return n;
}

void spectrum_set_to_fixed_wl(const double* wl, const double* val)
{
    std::array<double, SPECTRUM_FIXED_POINTS> wl5{};
    std::array<double, SPECTRUM_FIXED_POINTS> val5{};
    const int n = spectrum_reduce_wl_resolution(5, wl, val, pixel_count, wl5.data(), val5.data());
    globals_set_spectrum_fixed_nm_dps(static_cast<unsigned>(n));
    for (int i = 0; i < n; ++i) {
        globals_set_spectrum_fixed_nm_wl(i, wl5[static_cast<size_t>(i)]);
        globals_set_spectrum_fixed_nm_value(i, val5[static_cast<size_t>(i)]);
    }
}

namespace {

// A wavelength as whole nanometres; one beyond an int (a file's, not the
// spectrometer's) is held at the end of the range rather than overflowing.
int whole_nm(double wl)
{
    // A NaN fails both tests and maps to INT_MIN.
    if (!(wl > static_cast<double>(INT_MIN))) return INT_MIN;
    if (!(wl < static_cast<double>(INT_MAX))) return INT_MAX;
    return static_cast<int>(wl);
}

}  // namespace

// Moves a centre i from 5 to count - 6. Samples in i-4..i that exceed 0.15 and their left
// neighbour count as rising; samples in i..i+4 that exceed 0.15 and their right neighbour count as
// falling. More than two of each makes a peak, named by the highest sample above 0.15 in i-4..i+4.
// With count 10 or less nothing is found, and the return is always 0.
int spectrum_get_peaks(const double* wl, const double* vals, int count)
{
    if (count - 5 <= 5) return 0;
    int peaks = 0;
    int i = 5;
    while (i < count - 5) {
        double max = 0.0;
        int nm = 0;
        int rising = 0;
        int falling = 0;
        for (int j = i - 4; j <= i && j < count; ++j) {
            if (vals[j] > max && vals[j] > kPeakThreshold) {
                max = vals[j];
                nm = whole_nm(wl[j]);
                if (vals[j] > vals[j - 1]) ++rising;
            } else if (vals[j] > vals[j - 1] && vals[j] > kPeakThreshold) {
                ++rising;
            }
        }
        // j stops before count - 1 so that vals[j + 1] stays in range.
        for (int j = i; j <= i + 4 && j < count - 1; ++j) {
            if (vals[j] > max && vals[j] > kPeakThreshold) {
                max = vals[j];
                nm = whole_nm(wl[j]);
                if (vals[j] > vals[j + 1]) ++falling;
            } else if (vals[j] > vals[j + 1] && vals[j] > kPeakThreshold) {
                ++falling;
            }
        }
        if (rising > 2 && falling > 2) {
            globals_set_spectrum_peak_nm(peaks, nm);
            if (++peaks == kMaxPeaks) break;
            // After a peak the centre moves six samples on, so the next window starts past this
            // centre.
            i += 6;
        } else {
            i += 1;
        }
    }
    return 0;
}

// Stores the given wavelengths with zero values for pixel_count points, so wavelength must hold
// that many. It also stores a zero 5-nm grid of 101 points.
void spectrum_zero(int ret_val, const double* wavelength)
{
    for (int i = 0; i < pixel_count; ++i) {
        globals_set_spectrum_wavelength(i, wavelength[i]);
        globals_set_spectrum_value(i, 0.0);
    }
    globals_set_color_temperature(ret_val == -2 ? 1.0 : 0.0);
    globals_set_circadian_m_lux(0.0);
    globals_set_circadian_m_ratio(1.0);
    // The 5-nm grid of an all-zero spectrum.
    globals_set_spectrum_fixed_nm_dps(SPECTRUM_FIXED_POINTS);
    for (int i = 0; i < SPECTRUM_FIXED_POINTS; ++i) {
        globals_set_spectrum_fixed_nm_wl(i, 350.0 + 5.0 * i);
        globals_set_spectrum_fixed_nm_value(i, 0.0);
    }
}

#include "light/adv_math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <kiss_fft.h>
#include <numbers>
#include <vector>

#include "core/globals.h"
#include "hw/log.h"

namespace {

// The SVM transform always spans one second at 15 kHz.
constexpr int kSvmN = 15000;
constexpr int kTableMax = 3000;
constexpr int kLast10HzEnd = 500;
constexpr int kFirst100HzBin = 501;

struct Variant {
    int scan_size;
    double frequency_factor;
    int start_10_hz_idx;
    int bucket_size_10;
    int bucket_size_100;
};
constexpr Variant kVf50{3000, 1.0, 11, 10, 100};
constexpr Variant kVf61{2654, 1.13, 18, 9, 266};

// One forward transform of a fixed size with its Hanning window, kept for
// the next call of the same size.
struct Fft {
    int nfft = 0;
    kiss_fft_cfg cfg = nullptr;
    std::vector<kiss_fft_cpx> in;
    std::vector<kiss_fft_cpx> out;
    std::vector<double> window;
};

Fft g_main;  // nfft = count
Fft g_svm;   // nfft = 15000, used only when count differs
long g_allocations = 0;

std::array<double, kTableMax> g_results;
std::array<double, kTableMax> g_labels;
std::array<double, kTableMax> g_values;

// SVM thresholds per bin for the last scale used.
int g_svm_scale = 0;
std::vector<double> g_svm_threshold;

bool fft_prepare(Fft& f, int nfft)
{
    if (f.nfft == nfft && f.cfg) return true;
    if (f.cfg) kiss_fft_free(f.cfg);
    f.cfg = kiss_fft_alloc(nfft, 0, nullptr, nullptr);
    f.nfft = f.cfg ? nfft : 0;
    if (!f.cfg) return false;
    f.in.assign(static_cast<size_t>(nfft), kiss_fft_cpx{0.0f, 0.0f});
    f.out.assign(static_cast<size_t>(nfft), kiss_fft_cpx{0.0f, 0.0f});
    f.window.resize(static_cast<size_t>(nfft));
    // A window one sample long is that sample (the formula would divide 0 by 0).
    for (int i = 0; i < nfft; ++i) f.window[static_cast<size_t>(i)] = nfft > 1 ? adv_math_hanning(i, nfft) : 1.0;
    ++g_allocations;
    return true;
}

// Windowed, mean-normalised forward transform of the first `count` samples
// (zero beyond them); `avg_e` is the caller's normalising mean.
void fft_run(Fft& f, const double* voltage, int count, double avg_e)
{
    for (int i = 0; i < f.nfft; ++i) {
        double x = 0.0;
        if (avg_e > 0 && i < count) x = (voltage[i] / avg_e) * f.window[static_cast<size_t>(i)];
        f.in[static_cast<size_t>(i)] = kiss_fft_cpx{static_cast<float>(x), 0.0f};
    }
    kiss_fft(f.cfg, f.in.data(), f.out.data());
}

// Squares summed in single precision, the root taken in double.
double magnitude(const kiss_fft_cpx& c)
{
    const float sq = c.r * c.r + c.i * c.i;
    return std::sqrt(static_cast<double>(sq));
}

double sum_of(const double* voltage, int count)
{
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += voltage[i];
    return sum;
}

bool is_line_frequency(int label) { return (label >= 40 && label <= 70) || label == 150 || label == 180; }

// Fills g_labels/g_values from g_results; returns the number of entries and
// adds the dropped mains components to `line_component`.
int adv_math_bucketize(const Variant& v, bool line_filter, double& line_component)
{
    int n = 0;
    auto add = [&n](double label, double value) {
        g_labels[static_cast<size_t>(n)] = label;
        g_values[static_cast<size_t>(n)] = value;
        ++n;
    };
    auto group = [](int start, int size, double& mean_bin) {
        double sum = 0.0;
        for (int k = start; k < start + size; ++k) sum += g_results[static_cast<size_t>(k)];
        mean_bin = (start + (start + size - 1)) / 2.0;
        return sum;
    };

    for (int k = 0; k < v.start_10_hz_idx && n < kTableMax; ++k) add(k, g_results[static_cast<size_t>(k)]);

    int start = v.start_10_hz_idx;
    int end = 0;
    do {
        if (n >= kTableMax) return n;
        end = start + v.bucket_size_10;
        double mean_bin = 0.0;
        const double sum = group(start, v.bucket_size_10, mean_bin);
        const int label = round_up_10(static_cast<int>(mean_bin * v.frequency_factor));
        if (line_filter && is_line_frequency(label)) line_component += sum;
        else add(label, sum);
        start = end;
    } while (end <= kLast10HzEnd);

    start = kFirst100HzBin;
    do {
        if (n >= kTableMax) return n;
        end = start + v.bucket_size_100;
        double mean_bin = 0.0;
        const double sum = group(start, v.bucket_size_100, mean_bin);
        add(round_up_100(static_cast<int>(mean_bin * v.frequency_factor)), sum);
        start = end;
    } while (end < v.scan_size - v.bucket_size_100);
    return n;
}

// Spectrum of the corrected waveform and its ten strongest entries.
void adv_math_top_10_fft(const double* voltage, int count, const Variant& v, bool line_filter, double* freq,
                         double* perc, double& line_share)
{
    const double avg_e = sum_of(voltage, count) / count;
    const bool ok = fft_prepare(g_main, count);
    if (ok) fft_run(g_main, voltage, count, avg_e);

    double total = 0.0;
    for (int k = 0; k < v.scan_size; ++k) {
        // Bins the transform does not have (short captures) count as empty.
        const double m = ok && k < g_main.nfft ? magnitude(g_main.out[static_cast<size_t>(k)]) : 0.0;
        g_results[static_cast<size_t>(k)] = m;
        total += m;
    }

    double line_component = 0.0;
    const int n = adv_math_bucketize(v, line_filter, line_component);
    // A flat-zero waveform has no spectrum: no share to report rather than 0/0.
    line_share = total > 0 ? line_component / total : 0.0;

    // The last 100-Hz bucket is never a candidate.
    const int search = n - 1;
    for (int i = 0; i < search; ++i) {
        const double label = g_labels[static_cast<size_t>(i)];
        if (label > 0.5 && label < 2.5) g_values[static_cast<size_t>(i)] = 0.0;
    }
    const double rest = total - line_component;
    for (int k = 0; k < ADV_MATH_TOP_N; ++k) {
        const int idx = adv_math_get_max(g_values.data(), search);
        freq[k] = g_labels[static_cast<size_t>(idx)];
        perc[k] = rest > 0 ? g_values[static_cast<size_t>(idx)] / rest * 100.0 : 0.0;
        g_values[static_cast<size_t>(idx)] = 0.0;
    }
}

const std::vector<double>& svm_thresholds(int scale, int first, int last)
{
    if (g_svm_scale != scale) {
        g_svm_scale = scale;
        g_svm_threshold.assign(static_cast<size_t>(last + 1), 0.0);
        const double step = 1.0 / scale;
        for (int i = first; i <= last; ++i) g_svm_threshold[static_cast<size_t>(i)] = adv_math_svm_T_value(i * step);
        ++g_allocations;
    }
    return g_svm_threshold;
}

double adv_math_get_svm(const double* voltage, int count)
{
    const int scale = kSvmN / count;
    const int first = 80 * scale;
    // Bins above the transform's own size do not exist.
    const int last = std::min({2010 * scale, 3000 * scale - 1, kSvmN - 1});
    if (scale < 1 || first > last) return 0.0;

    const Fft* f = &g_main;
    if (count != kSvmN) {
        // The same transform as the top ten when count is 15000; otherwise
        // its own, zero-padded.
        const double avg_e = sum_of(voltage, std::min(count, kSvmN)) / static_cast<double>(kSvmN);
        if (!fft_prepare(g_svm, kSvmN)) return 0.0;
        fft_run(g_svm, voltage, count, avg_e);
        f = &g_svm;
    } else if (g_main.nfft != kSvmN) {
        return 0.0;
    }

    const std::vector<double>& threshold = svm_thresholds(scale, first, last);
    const double x0 = magnitude(f->out[0]);
    double sum = 0.0;
    for (int i = first; i <= last; ++i) {
        const double xi = magnitude(f->out[static_cast<size_t>(i)]);
        const double c = (xi > 0 && x0 > 0) ? 2.0 * xi / x0 : 0.0;
        sum += std::pow(c / threshold[static_cast<size_t>(i)], 3.7);
    }
    return sum > 0 ? std::pow(sum, 0.27027) : 0.0;
}

}  // namespace

double adv_math_hanning(int i, int nn) { return 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / (nn - 1))); }

double adv_math_svm_T_value(double freq)
{
    return 1.0 / (1.0 + std::exp(-0.00518 * (freq - 306.6))) + 20.0 * std::exp(-freq / 10.0);
}

int round_up_10(int x) { return x % 10 == 0 ? x : x + (10 - x % 10); }

int round_up_100(int x) { return x % 100 == 0 ? x : x + (100 - x % 100); }

int adv_math_get_max(const double* values, int count)
{
    double max = 0.0;
    int idx = 0;
    for (int i = 0; i < count; ++i) {
        if (values[i] > max) {
            max = values[i];
            idx = i;
        }
    }
    return idx;
}

void adv_math_adj_flicker_data(double* freq, double* perc, double flicker_perc)
{
    int dc_idx = -1;
    for (int k = 0; k < ADV_MATH_TOP_N; ++k)
        if (freq[k] < 0.01) dc_idx = k;
    if (dc_idx > 0) {
        const double f = freq[dc_idx];
        const double p = perc[dc_idx];
        for (int j = dc_idx; j > 0; --j) {
            freq[j] = freq[j - 1];
            perc[j] = perc[j - 1];
        }
        freq[0] = f;
        perc[0] = p;
    }
    const bool no_side_bands = freq[0] < 0.5 && perc[0] > 0 && perc[1] / perc[0] < 0.001;
    const bool only_slow = freq[1] < 3.0 && freq[2] < 3.0;
    const bool only_fast_and_shallow = freq[0] < 0.5 && freq[1] > 1000.0 && flicker_perc < 20.0;
    if (no_side_bands || only_slow || only_fast_and_shallow) {
        for (int k = 1; k < ADV_MATH_TOP_N; ++k) {
            freq[k] = 0.0;
            perc[k] = 0.0;
        }
    }
}

double adv_math_avg(const double* values, int start, int n, int count)
{
    double sum = 0.0;
    int used = 0;
    for (int j = start; j < start + n; ++j) {
        if (j >= count) continue;
        sum += values[j];
        ++used;
    }
    return used > 0 ? sum / used : 0.0;
}

// Percent flicker of the running-mean waveform (windows of n samples);
// leaves the smoothed waveform in `voltage` and holds one time stamp per
// window of n samples.
double adv_math_re_flicker(double* time_stamp, double* voltage, int count)
{
    const int n = count / 1875;
    double lo = 10.0;
    double hi = 0.0;
    const int last = count - n - 1;
    if (n <= 0) {
        // Empty windows average to zero.
        if (last >= 0) lo = hi = 0.0;
    } else if (last >= 0) {
        // Each window is averaged after the previous one has been written
        // over its first n - 1 samples, so window i holds n - 1 copies of the
        // previous mean and one new sample: a running mean in O(1) a step.
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += voltage[j];
        double a = sum / n;
        // Multiplied by constants rather than divided: the division on the
        // chain from one mean to the next was most of the analysis's cost.
        const double keep = static_cast<double>(n - 1) / n;
        const double take = 1.0 / n;
        for (int i = 0;; ++i) {
            if (a < lo) lo = a;
            if (a > hi) hi = a;
            voltage[i] = a;
            if (i == last) break;
            a = keep * a + take * voltage[i + n];
        }
        // The last window's mean also covers its other n - 1 samples.
        for (int j = last + 1; j < last + n; ++j) voltage[j] = a;
    }
    if (n > 0) {
        for (int b = 0; b <= count - n - 1; b += n)
            for (int j = b + 1; j < b + n; ++j) time_stamp[j] = time_stamp[b];
    }
    return hi + lo > 0 ? (hi - lo) / (hi + lo) * 100.0 : -1.0;
}

long adv_math_allocations() { return g_allocations; }

int adv_math_get_data_1(double* time_stamp, double* voltage, int count, double voltage_offset, double* avg_val,
                        double* min_val, double* max_val, double* dc_val, double* flicker_perc, double* flicker_idx,
                        double* flicker_svm, double* flicker_freq, double* flicker_freq_perc)
{
    const Variant& v = globals_get_vf61() ? kVf61 : kVf50;

    // Basic statistics on the offset-corrected waveform.
    double lo = 10.0;
    double hi = 0.0;
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        double x = voltage[i] - voltage_offset;
        if (x < 0) x = 0.0;
        voltage[i] = x;
        sum += x;
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    const double avg = sum / count;
    const double provisional = hi + lo > 0 ? (hi - lo) / (hi + lo) * 100.0 : -1.0;

    int above = 0;
    double area_above = 0.0;
    double area_below = 0.0;
    for (int i = 0; i < count; ++i) {
        const double x = voltage[i];
        if (x > avg) {
            ++above;
            area_above += x - avg;
            area_below += avg;
        } else {
            area_below += x;
        }
    }
    const double area = area_above + area_below;
    double index = area > 0 ? area_above / area : -1.0;
    if (index > 1.0) index = 1.0;

    *avg_val = avg;
    *min_val = lo;
    *max_val = hi;
    *dc_val = static_cast<double>(above) / count;
    *flicker_perc = provisional;
    *flicker_idx = index;

    double line_share = 0.0;
    adv_math_top_10_fft(voltage, count, v, globals_get_line_freq_filter(), flicker_freq, flicker_freq_perc,
                        line_share);
    adv_math_adj_flicker_data(flicker_freq, flicker_freq_perc, provisional);
    *flicker_svm = adv_math_get_svm(voltage, count);

    double p = provisional;
    if (flicker_freq[0] <= 500 && flicker_freq[1] <= 500 && count >= 500) p = adv_math_re_flicker(time_stamp, voltage, count);

    double final_perc = p - line_share * 100.0;
    if (final_perc > 100.0) final_perc = 100.0;
    *flicker_perc = final_perc;

    log_log_message(3, "Success: adv_math_get_data_1");
    return 0;
}

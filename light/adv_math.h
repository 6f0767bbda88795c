// Flicker analysis of one captured light waveform: statistics, the ten
// strongest flicker frequencies (kiss_fft, single precision), SVM and the
// percent flicker of the smoothed waveform.
#pragma once

// Frequency table sizes: entry 0 is the DC term.
inline constexpr int ADV_MATH_TOP_N = 10;

// Analyses `count` samples (count >= 1). `voltage` is replaced by the
// offset-corrected waveform (smoothed when the smoothing step runs) and
// `time_stamp` then holds one time per smoothing window. Always returns 0.
int adv_math_get_data_1(double* time_stamp, double* voltage, int count, double voltage_offset, double* avg_val,
                        double* min_val, double* max_val, double* dc_val, double* flicker_perc, double* flicker_idx,
                        double* flicker_svm, double* flicker_freq, double* flicker_freq_perc);

double adv_math_hanning(int i, int nn);
// SVM visibility threshold T(f).
double adv_math_svm_T_value(double freq);

int round_up_10(int x);
int round_up_100(int x);
// Index of the largest of the first `count` values; ties keep the earliest,
// and 0 when none is above 0.
int adv_math_get_max(const double* values, int count);
// Moves the DC entry to the front and clears entries 1..9 when the table
// holds no real flicker; `flicker_perc` is the provisional percent flicker.
void adv_math_adj_flicker_data(double* flicker_freq, double* flicker_freq_perc, double flicker_perc);
// Mean of values[start .. start+n-1], counting only indexes below `count`.
double adv_math_avg(const double* values, int start, int n, int count);
// Percent flicker of the running mean over windows of count / 1875 samples,
// each window averaged after the previous one was written over it; leaves
// the smoothed waveform in `voltage` and one time stamp per window.
double adv_math_re_flicker(double* time_stamp, double* voltage, int count);

// FFT plans and work buffers made or grown so far; they are kept between
// calls, so this stays put once the first analysis of a size has run.
long adv_math_allocations();

// Spectral readings: averaged, normalised spectra from the spectrometer,
// the 5-nm irradiance grid, colour temperature, peaks and the circadian
// (melanopic) metrics.
#pragma once

// Points of every spectrum.
inline constexpr int SPECTRUM_POINTS = 233;
// The 5-nm grid, 350 to 850 nm.
inline constexpr int SPECTRUM_FIXED_POINTS = 101;

int spectrum_init();
int spectrum_read_circadian_file();
int spectrum_read_visual_file();

// One normalised, fully corrected capture of 233 points.
int spectrum_device_get(double int_time_us, double* wavelength, double* ret_value);
// The full measurement into the store: 0, or the failing capture's code.
int spectrum_get();

// Integral of the spectrum weighted by a curve (trapezoids between
// neighbouring points that both lie inside the curve's range); -1.0 when
// the curve has a zero-width segment.
double get_weighted_integral(const double* wl_in, const double* spectrum_in, int count_in, const double* wl_scale,
                             const double* spectrum_scale, int count_scale);
// Means over nm_inc-wide bins centred on 350, 350 + nm_inc, ... 850; returns
// the number of output points (51 at 10 nm, 101 at 5 nm).
int spectrum_reduce_wl_resolution(int nm_inc, const double* in_wl, const double* in_data, int in_len, double* out_wl,
                                  double* out_data);
// Stores the spectrum resampled to the 5-nm grid.
void spectrum_set_to_fixed_wl(const double* wl, const double* val);
// Stores up to ten peak wavelengths (whole nm) of a normalised spectrum.
int spectrum_get_peaks(const double* wl, const double* vals, int count);
// Stores a zero spectrum after a failed measurement (colour temperature 1.0
// flags saturation).
void spectrum_zero(int ret_val, const double* wavelength);

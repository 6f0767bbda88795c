// Colour of a sampled spectrum: CIE 1931 chromaticity and the correlated
// colour temperature (McCamy's approximation).
#pragma once

// 0 with *cct set; -1 when count < 1 or the spectrum has no X + Y + Z
// (*cct untouched).
int spectrum_to_cct(const double* wavelength, const double* rel_value, int count, double* cct);

// The chromaticity that spectrum_to_cct works from; same rules and results.
int spectrum_to_xy(const double* wavelength, const double* rel_value, int count, double* x, double* y);

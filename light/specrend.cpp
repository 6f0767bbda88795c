/*
 * Turns a sampled spectrum into CIE 1931 chromaticity and a correlated colour temperature.
 * spectrum_to_xy sums value times colour-matching row into X, Y and Z, then normalises them to x
 * and y. spectrum_to_cct puts x and y through McCamy's cubic.
 */
#include "light/specrend.h"

#include "light/cie_colour_match.h"

int spectrum_to_xy(const double* wavelength, const double* rel_value, int count, double* x, double* y)
{
    if (count < 1) return -1;
    double sx = 0.0;
    double sy = 0.0;
    double sz = 0.0;
    for (int i = 0; i < count; ++i) {
        // Each point takes the table row at or below it: no interpolation.
        // Truncation toward zero: 375 nm (-1) is out, 377 nm (-0.6) takes row 0.
        const double d = (wavelength[i] - 380.0) / 5.0;
        // The negated test also drops a NaN wavelength.
        if (!(d > -1.0 && d < CIE_COLOUR_MATCH_ROWS)) continue;
        const int k = static_cast<int>(d);
        sx += rel_value[i] * cie_colour_match[k][0];
        sy += rel_value[i] * cie_colour_match[k][1];
        sz += rel_value[i] * cie_colour_match[k][2];
    }
    const double s = sx + sy + sz;
    if (s == 0.0) return -1;
    *x = sx / s;
    *y = sy / s;
    return 0;
}

int spectrum_to_cct(const double* wavelength, const double* rel_value, int count, double* cct)
{
    double x = 0.0;
    double y = 0.0;
    if (spectrum_to_xy(wavelength, rel_value, count, &x, &y) != 0) return -1;
    // Example: x 0.3127 and y 0.3290 give n = 0.1348 and a temperature of about 6505 K.
    const double n = (x - 0.332) / (0.1858 - y);
    *cct = 449.0 * n * n * n + 3525.0 * n * n + 6823.3 * n + 5520.33;
    return 0;
}

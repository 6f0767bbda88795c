// Colour and melanopic metrics of a spectrum by their published methods:
// CIE 1931 chromaticity from the full observer, CCT and Duv by Ohno's
// method, the ANSI C78.377 tolerance quadrangles and the melanopic EDI of
// CIE S 026.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace analyze {

// A spectrum or a weighting curve: wavelengths (nm, rising) and values,
// linear between points and 0 outside them.
struct Curve {
    std::vector<double> nm;
    std::vector<double> value;
    double at(double wavelength) const;
};

// The integration grid over the observer's 360-830 nm: CIE 15's summation
// at the observer's own 5 nm steps for a spectrum given on them (or on
// coarser multiples of 5 nm), 1 nm steps between interpolated points for a
// finer or irregular one (a spectrometer's pixels).
inline constexpr double kGridStartNm = 360.0;
inline constexpr double kGridEndNm = 830.0;
int grid_step(const Curve& spectrum);

// Sum over the grid of `a`'s step of a(nm) * b(nm) * step.
double grid_integral(const Curve& a, const Curve& b);

// The CIE 1931 observer and D65 as curves.
const Curve& cie_xbar();
const Curve& cie_ybar();
const Curve& cie_zbar();
const Curve& cie_d65();

struct Chromaticity {
    double X = 0, Y = 0, Z = 0;
    double x = 0, y = 0;  // CIE 1931
    double u = 0, v = 0;  // CIE 1960 UCS, the plane of CCT and Duv
};
// False when X + Y + Z is not positive.
bool chromaticity(const Curve& spectrum, Chromaticity& out);

std::array<double, 2> xy_of_uv(double u, double v);
std::array<double, 2> uv_of_xy(double x, double y);

// CIE 1960 (u, v) of a Planckian radiator, from the same observer and grid.
std::array<double, 2> planck_uv(double kelvin);
// The point at distance `duv` from the Planckian locus at `kelvin`, along
// its normal; positive above the locus (towards green).
std::array<double, 2> uv_of_cct_duv(double kelvin, double duv);

inline constexpr double kCctLowK = 1000.0;
inline constexpr double kCctHighK = 100000.0;
// Beyond this distance from the locus a CCT means nothing.
inline constexpr double kDuvLimit = 0.05;

struct Cct {
    double kelvin = 0;
    double duv = 0;
};
// Ohno's method: nearest point of a Planckian table in 1 % steps, the table
// refined around it until its steps are 0.01 %, then the triangular
// solution. None outside 1000-100000 K.
std::optional<Cct> cct_ohno(double u, double v);

// ANSI C78.377 nominal CCTs and their quadrangles: the CCT range (centre
// +- tolerance) and the Duv band (centre +- 0.006), with straight edges in
// the CIE 1931 diagram between the four corners.
struct Quadrangle {
    int nominal_k;
    double cct_k;
    double cct_tolerance_k;
    double duv;
};
inline constexpr double kQuadrangleDuvTolerance = 0.006;
inline constexpr std::array<Quadrangle, 10> kAnsiQuadrangles{{
    {2200, 2238, 102, 0.000},
    {2500, 2460, 120, 0.000},
    {2700, 2725, 145, 0.000},
    {3000, 3045, 175, 0.000},
    {3500, 3465, 245, 0.000},
    {4000, 3985, 275, 0.001},
    {4500, 4503, 243, 0.001},
    {5000, 5028, 283, 0.002},
    {5700, 5665, 355, 0.002},
    {6500, 6530, 510, 0.003},
}};
// Corners in CIE 1931 (x, y), going round.
std::array<std::array<double, 2>, 4> quadrangle_corners(const Quadrangle& q);
// The nominal CCT of the quadrangle holding (x, y), if any.
std::optional<int> ansi_quadrangle(double x, double y);

// Melanopic daylight efficacy ratio: the melanopic-to-photopic ratio of the
// spectrum over that of D65, both with the given action spectrum. The
// melanopic EDI (lux) is the illuminance times this. None when the spectrum
// has no photopic content.
std::optional<double> melanopic_der(const Curve& spectrum, const Curve& melanopic);

}  // namespace analyze

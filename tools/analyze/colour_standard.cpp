/*
 * Computes colour quantities of spectra held as sampled Curve points: the CIE 1931 observer and
 * the D65 illuminant come from one table, read through linear interpolation, and sums run over a
 * grid of whole nanometres from kGridStartNm to kGridEndNm. A spectrum summed against the observer
 * gives XYZ, then xy and CIE 1960 uv; the Planckian locus comes from sim::optics::planck on the
 * same grid. cct_ohno searches cached and refined tables of locus points for the nearest
 * temperature and its signed distance, and ansi_quadrangle tests xy against quadrangles built from
 * temperature and distance. Tables, grid and corners are function-local statics built on first
 * use.
 */
#include "tools/analyze/colour_standard.h"

#include <algorithm>
#include <cmath>

#include "sim/optics_data.h"
#include "tools/analyze/cie_tables.h"

namespace analyze {

double Curve::at(double wavelength) const
{
    // Zero outside the sampled range and for an empty curve; written as !(wavelength >= front) so
    // that a NaN wavelength also gives zero.
    if (nm.empty() || !(wavelength >= nm.front()) || wavelength > nm.back()) return 0.0;
    const auto hi = std::lower_bound(nm.begin(), nm.end(), wavelength);
    const auto k = static_cast<size_t>(hi - nm.begin());
    // lower_bound finds the first sample at or above wavelength; an exact hit, or the first sample
    // itself, needs no interpolation.
    if (nm[k] == wavelength || k == 0) return value[k];
    const double f = (wavelength - nm[k - 1]) / (nm[k] - nm[k - 1]);
    // Example: nm {400, 405}, value {1, 3}; at 402, k = 1, f = 0.4 and the result is 1 + 2 × 0.4 =
    // 1.8.
    return value[k - 1] + (value[k] - value[k - 1]) * f;
}

namespace {

// One point per whole nanometre, both ends included.
constexpr int kGridPoints = static_cast<int>(kGridEndNm - kGridStartNm) + 1;

// Columns 0 to 2 are the observer's x, y and z functions and column 3 is D65, as the accessors
// below use them; wavelengths are rebuilt from start and step.
Curve table_column(int column)
{
    Curve c;
    for (int k = 0; k < CIE_TABLE_ROWS; ++k) {
        c.nm.push_back(CIE_TABLE_START_NM + CIE_TABLE_STEP_NM * k);
        c.value.push_back(cie_1931_d65[k][column]);
    }
    return c;
}

// The observer on the grid, computed once.
struct Grid {
    std::array<double, kGridPoints> x{}, y{}, z{};
    // Sampling the three curves once lets chromaticity and planck_uv sum plain arrays instead of
    // interpolating at every point.
    Grid()
    {
        for (int i = 0; i < kGridPoints; ++i) {
            const double nm = kGridStartNm + i;
            x[static_cast<size_t>(i)] = cie_xbar().at(nm);
            y[static_cast<size_t>(i)] = cie_ybar().at(nm);
            z[static_cast<size_t>(i)] = cie_zbar().at(nm);
        }
    }
};

const Grid& grid()
{
    // A function-local static is built once, on the first call, with thread-safe initialisation.
    static const Grid g;
    return g;
}

std::array<double, 2> uv_of_xyz(double X, double Y, double Z)
{
    // CIE 1960 uv from XYZ; d is zero for an all-zero XYZ, which chromaticity rules out before
    // calling.
    const double d = X + 15.0 * Y + 3.0 * Z;
    return {4.0 * X / d, 6.0 * Y / d};
}

double distance(const std::array<double, 2>& a, double u, double v)
{
    return std::hypot(a[0] - u, a[1] - v);
}

}  // namespace

const Curve& cie_xbar()
{
    static const Curve c = table_column(0);
    return c;
}
const Curve& cie_ybar()
{
    static const Curve c = table_column(1);
    return c;
}
const Curve& cie_zbar()
{
    static const Curve c = table_column(2);
    return c;
}
const Curve& cie_d65()
{
    static const Curve c = table_column(3);
    return c;
}

int grid_step(const Curve& spectrum)
{
    for (const double nm : spectrum.nm)
        if (std::fabs(nm / 5.0 - std::round(nm / 5.0)) > 1e-9) return 1;
    return 5;
}

double grid_integral(const Curve& a, const Curve& b)
{
    // The step comes from the first curve only, so the measured spectrum or D65 goes first and the
    // observer or melanopic curve second.
    const int step = grid_step(a);
    double sum = 0;
    for (int i = 0; i < kGridPoints; i += step) {
        const double nm = kGridStartNm + i;
        // Each sample stands for step nanometres, so a 5 nm grid sums one point in five, each
        // weighted by five.
        sum += a.at(nm) * b.at(nm) * step;
    }
    return sum;
}

bool chromaticity(const Curve& spectrum, Chromaticity& out)
{
    const Grid& g = grid();
    const int step = grid_step(spectrum);
    double X = 0, Y = 0, Z = 0;
    for (int i = 0; i < kGridPoints; i += step) {
        const double s = spectrum.at(kGridStartNm + i);
        X += s * g.x[static_cast<size_t>(i)];
        Y += s * g.y[static_cast<size_t>(i)];
        Z += s * g.z[static_cast<size_t>(i)];
    }
    const double sum = X + Y + Z;
    // A zero or NaN total leaves out untouched and returns false.
    if (!(sum > 0)) return false;
    out.X = X;
    out.Y = Y;
    out.Z = Z;
    out.x = X / sum;
    out.y = Y / sum;
    const auto uv = uv_of_xyz(X, Y, Z);
    out.u = uv[0];
    out.v = uv[1];
    return true;
}

std::array<double, 2> xy_of_uv(double u, double v)
{
    // Inverse of uv_of_xy: both use the CIE 1960 relation between xy and uv.
    const double d = 2.0 * u - 8.0 * v + 4.0;
    return {3.0 * u / d, 2.0 * v / d};
}

std::array<double, 2> uv_of_xy(double x, double y)
{
    const double d = -2.0 * x + 12.0 * y + 3.0;
    return {4.0 * x / d, 6.0 * y / d};
}

std::array<double, 2> planck_uv(double kelvin)
{
    const Grid& g = grid();
    double X = 0, Y = 0, Z = 0;
    // Every 1 nm grid point is used here, whatever step a measured spectrum would get.
    for (int i = 0; i < kGridPoints; ++i) {
        const double s = sim::optics::planck(kGridStartNm + i, kelvin);
        X += s * g.x[static_cast<size_t>(i)];
        Y += s * g.y[static_cast<size_t>(i)];
        Z += s * g.z[static_cast<size_t>(i)];
    }
    return uv_of_xyz(X, Y, Z);
}

std::array<double, 2> uv_of_cct_duv(double kelvin, double duv)
{
    const auto p = planck_uv(kelvin);
    const auto lo = planck_uv(kelvin * 0.9999);
    const auto hi = planck_uv(kelvin * 1.0001);
    // Points 0.01 % either side give the tangent and (−dv, du) its normal, turned so that nv ≥ 0:
    // positive duv moves to higher v, the same sign cct_ohno gives.
    double nu = -(hi[1] - lo[1]);
    double nv = hi[0] - lo[0];
    const double len = std::hypot(nu, nv);
    if (nv < 0) {
        nu = -nu;
        nv = -nv;
    }
    return {p[0] + duv * nu / len, p[1] + duv * nv / len};
}

namespace {

// Parallel arrays: uv[i] is the locus point at kelvin[i], kelvin ascending.
struct PlanckTable {
    std::vector<double> kelvin;
    std::vector<std::array<double, 2>> uv;
    void add(double k)
    {
        kelvin.push_back(k);
        uv.push_back(planck_uv(k));
    }
};

// The coarse table is the same for every colour: built once, as it is most
// of the cost of a search.
const PlanckTable& coarse_planck_table()
{
    static const PlanckTable table = [] {
        PlanckTable t;
        // Steps of 1 %; the 1.0001 factor still adds a value that reaches kCctHighK only up to
        // rounding.
        for (double k = kCctLowK; k <= kCctHighK * 1.0001; k *= 1.01) t.add(k);
        return t;
    }();
    return table;
}

}  // namespace

std::optional<Cct> cct_ohno(double u, double v)
{
    // The table in 1 % steps, then refined around its nearest point.
    const PlanckTable* table = &coarse_planck_table();
    PlanckTable fine;
    // Each pass finds the nearest table point; while its neighbours lie more than 0.02 % of its
    // temperature apart, a 21-point table spanning them, ten times finer than the last, replaces
    // the table and the search repeats.
    for (;;) {
        const std::vector<double>& t = table->kelvin;
        const std::vector<std::array<double, 2>>& uv = table->uv;
        const bool refined = table == &fine;
        size_t best = 0;
        double best_d = INFINITY;
        for (size_t i = 0; i < t.size(); ++i) {
            const double d = distance(uv[i], u, v);
            if (d < best_d) {
                best_d = d;
                best = i;
            }
        }
        if (best == 0 || best + 1 == t.size()) {
            // Nearest at an end of the whole range: outside it. (A refined
            // table spans both neighbours of an inner nearest point.)
            if (!refined) return std::nullopt;
            // Clamping keeps both neighbours inside the refined table.
            best = std::clamp<size_t>(best, 1, t.size() - 2);
        }
        const double lo = t[best - 1];
        const double hi = t[best + 1];
        if ((hi - lo) / t[best] > 2e-4) {
            PlanckTable finer;
            for (int i = 0; i <= 20; ++i) finer.add(lo + (hi - lo) * i / 20.0);
            fine = std::move(finer);
            table = &fine;
            continue;
        }
        // Triangular solution between the neighbours of the nearest point.
        const double d0 = distance(uv[best - 1], u, v);
        const double d2 = distance(uv[best + 1], u, v);
        const double l = std::hypot(uv[best + 1][0] - uv[best - 1][0], uv[best + 1][1] - uv[best - 1][1]);
        // x is how far along the chord from the lower neighbour the point projects, by the law of
        // cosines: with l = 2, d0 = 0.5, d2 = 1.5, x = (0.25 − 2.25 + 4) / 4 = 0.5, a quarter of
        // the way, and the temperature is interpolated by that same fraction.
        const double x = (d0 * d0 - d2 * d2 + l * l) / (2.0 * l);
        const double kelvin = lo + (hi - lo) * x / l;
        const auto at = planck_uv(kelvin);
        // Positive when the point lies above the locus in v.
        const double duv = std::copysign(distance(at, u, v), v - at[1]);
        return Cct{kelvin, duv};
    }
}

std::array<std::array<double, 2>, 4> quadrangle_corners(const Quadrangle& q)
{
    const double t_lo = q.cct_k - q.cct_tolerance_k;
    const double t_hi = q.cct_k + q.cct_tolerance_k;
    const double d_lo = q.duv - kQuadrangleDuvTolerance;
    const double d_hi = q.duv + kQuadrangleDuvTolerance;
    std::array<std::array<double, 2>, 4> out{};
    // Corners in order around the quadrangle, low temperature and high duv first, so consecutive
    // corners form its edges.
    const std::array<std::array<double, 2>, 4> td{{{t_lo, d_hi}, {t_hi, d_hi}, {t_hi, d_lo}, {t_lo, d_lo}}};
    for (size_t i = 0; i < 4; ++i) {
        const auto uv = uv_of_cct_duv(td[i][0], td[i][1]);
        out[i] = xy_of_uv(uv[0], uv[1]);
    }
    return out;
}

std::optional<int> ansi_quadrangle(double x, double y)
{
    // Fixed corners, each three points on the Planckian locus: worked out once.
    static const auto corners = [] {
        std::array<std::array<std::array<double, 2>, 4>, kAnsiQuadrangles.size()> all{};
        for (size_t i = 0; i < all.size(); ++i) all[i] = quadrangle_corners(kAnsiQuadrangles[i]);
        return all;
    }();
    for (size_t n = 0; n < kAnsiQuadrangles.size(); ++n) {
        const Quadrangle& q = kAnsiQuadrangles[n];
        const auto& c = corners[n];
        int positive = 0;
        int negative = 0;
        for (size_t i = 0; i < 4; ++i) {
            const auto& a = c[i];
            const auto& b = c[(i + 1) % 4];
            // The sign of the cross product gives the side of edge a→b the point lies on; inside a
            // convex quadrangle all signs agree, and a zero, on an edge, counts with either.
            const double cross = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
            if (cross > 0) ++positive;
            if (cross < 0) ++negative;
        }
        // The first quadrangle in table order that holds the point wins.
        if (positive == 0 || negative == 0) return q.nominal_k;
    }
    return std::nullopt;
}

std::optional<double> melanopic_der(const Curve& spectrum, const Curve& melanopic)
{
    // The spectrum's photopic integral uses ybar; the D65 integrals scale the ratio so that D65
    // itself scores 1.
    const double v = grid_integral(spectrum, cie_ybar());
    const double v65 = grid_integral(cie_d65(), cie_ybar());
    const double m65 = grid_integral(cie_d65(), melanopic);
    // No result when the spectrum has no photopic content or D65 none under the melanopic curve,
    // instead of dividing by zero.
    if (!(v > 0) || !(m65 > 0)) return std::nullopt;
    return grid_integral(spectrum, melanopic) / v / (m65 / v65);
}

}  // namespace analyze

// The published colour metrics of orvex-analyze: the CIE illuminants and
// blackbodies against published values and an independent computation,
// the ANSI C78.377 quadrangles against their published corners, and the
// melanopic ratio against a direct integration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "sim/optics_data.h"
#include "tools/analyze/colour_standard.h"

namespace {

using analyze::Curve;

Curve curve(double from, double to, double step, const std::function<double(double)>& f)
{
    Curve c;
    for (double nm = from; nm <= to + 1e-9; nm += step) {
        c.nm.push_back(nm);
        c.value.push_back(f(nm));
    }
    return c;
}

// CIE illuminant A by its defining formula.
double illuminant_a(double nm)
{
    const double c2 = 1.435e7;
    return 100.0 * std::pow(560.0 / nm, 5) * std::expm1(c2 / (2848.0 * 560.0)) / std::expm1(c2 / (2848.0 * nm));
}

std::vector<sim::optics::Sampled> colord(const std::string& path)
{
    std::vector<sim::optics::Sampled> sets;
    std::string error;
    EXPECT_TRUE(sim::optics::read_colord(path, sets, error)) << error;
    return sets;
}

// x, y by CIE 15's summation at the observer's own 5 nm steps, read straight
// from colord-data: another path than the analyser's 1 nm grid.
std::array<double, 2> xy_by_summation(const std::function<double(double)>& spd)
{
    static const auto cmf = colord(sim::optics::kColordCmf);
    double X = 0, Y = 0, Z = 0;
    for (double nm = 360; nm <= 830; nm += 5) {
        X += spd(nm) * cmf[0].at(nm);
        Y += spd(nm) * cmf[1].at(nm);
        Z += spd(nm) * cmf[2].at(nm);
    }
    return {X / (X + Y + Z), Y / (X + Y + Z)};
}

TEST(AnalyzeColour, CieIlluminantsAAndD65)
{
    const auto d65_sets = colord(std::string(sim::optics::kColordIlluminants) + "CIE-D65.sp");
    ASSERT_EQ(d65_sets.size(), 1u);
    const auto& d65 = d65_sets[0];
    struct Case {
        const char* name;
        Curve spd;
        double x, y, cct, duv;
        int quadrangle;
    } cases[] = {
        // CIE 15: A is x 0.44757, y 0.40745, CCT 2856 K on the locus; D65 is
        // x 0.31271, y 0.32902, CCT 6504 K, Duv +0.0032.
        {"A", curve(300, 830, 5, illuminant_a), 0.44757, 0.40745, 2856, 0.0, 2700},
        {"D65", curve(300, 830, 5, [&](double nm) { return d65.at(nm); }), 0.31271, 0.32902, 6504, 0.0032, 6500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        analyze::Chromaticity ch;
        ASSERT_TRUE(analyze::chromaticity(c.spd, ch));
        EXPECT_NEAR(ch.x, c.x, 1e-4);
        EXPECT_NEAR(ch.y, c.y, 1e-4);
        const auto cct = analyze::cct_ohno(ch.u, ch.v);
        ASSERT_TRUE(cct.has_value());
        EXPECT_NEAR(cct->kelvin, c.cct, 1.5);
        EXPECT_NEAR(cct->duv, c.duv, 1e-4);
        EXPECT_EQ(analyze::ansi_quadrangle(ch.x, ch.y), std::optional<int>(c.quadrangle));
    }
}

TEST(AnalyzeColour, BlackbodiesSitOnTheLocusAtTheirTemperature)
{
    for (double t : {1200.0, 2000.0, 2700.0, 3000.0, 4000.0, 5000.0, 6500.0, 10000.0, 25000.0}) {
        auto planck = [t](double nm) { return sim::optics::planck(nm, t); };
        const auto sum = xy_by_summation(planck);
        // On the observer's 5 nm steps, and on a spectrometer's 1.8 nm ones.
        for (double step : {5.0, 1.8}) {
            SCOPED_TRACE(testing::Message() << t << " K every " << step << " nm");
            analyze::Chromaticity ch;
            ASSERT_TRUE(analyze::chromaticity(curve(350, 850, step, planck), ch));
            EXPECT_NEAR(ch.x, sum[0], 1e-4);
            EXPECT_NEAR(ch.y, sum[1], 1e-4);
            const auto cct = analyze::cct_ohno(ch.u, ch.v);
            ASSERT_TRUE(cct.has_value());
            EXPECT_NEAR(cct->kelvin, t, std::max(0.5, t * 1e-4));
            EXPECT_NEAR(cct->duv, 0.0, 1e-5);
        }
    }
    // Published points of the Planckian locus (CIE 1931 x, y).
    struct Point {
        double t, x, y;
    } published[] = {{2000, 0.5267, 0.4133}, {3000, 0.4369, 0.4041}, {5000, 0.3451, 0.3516}, {6500, 0.3135, 0.3236}};
    for (const auto& p : published) {
        SCOPED_TRACE(p.t);
        const auto uv = analyze::planck_uv(p.t);
        const auto xy = analyze::xy_of_uv(uv[0], uv[1]);
        EXPECT_NEAR(xy[0], p.x, 2e-4);
        EXPECT_NEAR(xy[1], p.y, 2e-4);
    }
}

TEST(AnalyzeColour, CctAndDuvOffTheLocusAndOutOfRange)
{
    struct Case {
        double t, duv;
    } cases[] = {{2700, 0.02}, {3500, -0.015}, {6000, 0.004}, {15000, -0.03}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t << " K, Duv " << c.duv);
        const auto uv = analyze::uv_of_cct_duv(c.t, c.duv);
        const auto cct = analyze::cct_ohno(uv[0], uv[1]);
        ASSERT_TRUE(cct.has_value());
        EXPECT_NEAR(cct->kelvin, c.t, c.t * 1e-4);
        EXPECT_NEAR(cct->duv, c.duv, 1e-6);
    }
    // Deep red and deep blue points lie beyond the ends of the table.
    const auto red = analyze::planck_uv(800);
    EXPECT_FALSE(analyze::cct_ohno(red[0], red[1]).has_value());
    const auto blue = analyze::planck_uv(300000);
    EXPECT_FALSE(analyze::cct_ohno(blue[0], blue[1]).has_value());
}

TEST(AnalyzeColour, AnsiQuadranglesMatchTheirPublishedCorners)
{
    // Corners (x, y) as tabulated in ANSI C78.377, going round.
    struct Case {
        int nominal;
        double corners[4][2];
    } cases[] = {
        {2700, {{0.4813, 0.4319}, {0.4562, 0.4260}, {0.4373, 0.3893}, {0.4593, 0.3944}}},
        {3000, {{0.4562, 0.4260}, {0.4299, 0.4165}, {0.4147, 0.3814}, {0.4373, 0.3893}}},
        {4000, {{0.4006, 0.4044}, {0.3736, 0.3874}, {0.3670, 0.3578}, {0.3898, 0.3716}}},
        {6500, {{0.3205, 0.3481}, {0.3028, 0.3304}, {0.3068, 0.3113}, {0.3221, 0.3261}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nominal);
        const analyze::Quadrangle* q = nullptr;
        for (const auto& k : analyze::kAnsiQuadrangles)
            if (k.nominal_k == c.nominal) q = &k;
        ASSERT_NE(q, nullptr);
        const auto corners = analyze::quadrangle_corners(*q);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(corners[static_cast<size_t>(i)][0], c.corners[i][0], 6e-4) << "corner " << i;
            EXPECT_NEAR(corners[static_cast<size_t>(i)][1], c.corners[i][1], 6e-4) << "corner " << i;
        }
    }
    struct Point {
        double t, duv;
        std::optional<int> nominal;
    } points[] = {{3045, 0.0, 3000},        {3045, 0.0055, 3000}, {3045, 0.0065, std::nullopt},
                  {3045, -0.0065, std::nullopt}, {2600, 0.0, 2700}, {2200, 0.001, 2200},
                  {5028, 0.0075, 5000},     {8000, 0.0, std::nullopt}, {1800, 0.0, std::nullopt}};
    for (const auto& p : points) {
        SCOPED_TRACE(testing::Message() << p.t << " K, Duv " << p.duv);
        const auto uv = analyze::uv_of_cct_duv(p.t, p.duv);
        const auto xy = analyze::xy_of_uv(uv[0], uv[1]);
        EXPECT_EQ(analyze::ansi_quadrangle(xy[0], xy[1]), p.nominal);
    }
}

TEST(AnalyzeColour, MelanopicRatioAgainstADirectIntegration)
{
    // An action spectrum typed from a formula, given as a 5 nm file would be.
    auto action = [](double nm) { return std::exp(-0.5 * std::pow((nm - 490.0) / 40.0, 2)); };
    const Curve mel = curve(380, 780, 5, action);
    const auto cmf = colord(sim::optics::kColordCmf);
    const auto d65 = colord(std::string(sim::optics::kColordIlluminants) + "CIE-D65.sp")[0];
    // Fine trapezoids over each curve as given (linear between its points).
    auto ratio = [&](const std::function<double(double)>& spd) {
        double m = 0, v = 0;
        for (double nm = 380; nm <= 780; nm += 0.1) {
            const double k = std::floor((nm - 380) / 5 + 1e-9);
            const double f = (nm - 380 - 5 * k) / 5;
            const double a = action(380 + 5 * k);
            const double b = action(std::min(780.0, 380 + 5 * k + 5));
            m += spd(nm) * (a + (b - a) * f);
        }
        for (double nm = 360; nm <= 830; nm += 0.1) v += spd(nm) * cmf[1].at(nm);
        return m / v;
    };
    const double d65_ratio = ratio([&](double nm) { return d65.at(nm); });
    struct Case {
        const char* name;
        std::function<double(double)> spd;
    } cases[] = {
        {"A", illuminant_a},
        {"D65", [&](double nm) { return d65.at(nm); }},
        {"blackbody 10000 K", [](double nm) { return sim::optics::planck(nm, 10000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto der = analyze::melanopic_der(curve(360, 830, 5, c.spd), mel);
        ASSERT_TRUE(der.has_value());
        EXPECT_NEAR(*der, ratio(c.spd) / d65_ratio, 0.004 * *der);
    }
    // No light in the photopic band: no ratio.
    EXPECT_FALSE(analyze::melanopic_der(curve(300, 355, 5, [](double) { return 1.0; }), mel).has_value());
}

}  // namespace

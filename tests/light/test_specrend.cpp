// Colour temperature of sampled spectra, and the tables generated from public data.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "light/cie_colour_match.h"
#include "light/specrend.h"
#include "sim/optics_data.h"
#include "tests/fixture.h"
#include "orvex_paths.h"

namespace {

// Grid holds a sampled spectrum as two parallel arrays, wavelengths and values, and count() gives
// their length as the int that the spectrum functions take.
struct Grid {
    std::vector<double> nm;
    std::vector<double> value;
    int count() const { return static_cast<int>(nm.size()); }
};

// The 51-point grid the spectrum processing hands over (10 nm, 350-850).
Grid grid(double (*f)(double nm, double param), double param)
{
    Grid s;
    // The bounds are inclusive, so the grid has (850 - 350) / 10 + 1 = 51 points and each one
    // calls f with the same param.
    for (int nm = 350; nm <= 850; nm += 10) {
        s.nm.push_back(nm);
        s.value.push_back(f(nm, param));
    }
    return s;
}

// An equal-energy spectrum: every wavelength gets 1.0, and the param argument is ignored.
double flat(double, double) { return 1.0; }

TEST(Specrend, TheTableIsTheCie1931Observer)
{
    // Rows named by the definition of the table.
    EXPECT_EQ(cie_colour_match[0][0], 0.0014);
    EXPECT_EQ(cie_colour_match[0][1], 0.0000);
    EXPECT_EQ(cie_colour_match[0][2], 0.0065);
    // The cases further down map 380 nm to row 0 and 385 nm to row 1, so rows are 5 nm apart and
    // row 35 is 555 nm, where the Y column reaches exactly 1.0. EXPECT_EQ compares the doubles
    // exactly, so the table literals must be these values.
    EXPECT_EQ(cie_colour_match[35][0], 0.5121);
    EXPECT_EQ(cie_colour_match[35][1], 1.0000);
    EXPECT_EQ(cie_colour_match[35][2], 0.0057);
}

TEST(Specrend, AFlatSpectrumIsNearlyTheEqualEnergyPoint)
{
    // Only the grid points from 380 to 770 nm fall on rows with colour; 350 to 370 are skipped and
    // 780 adds zeros. That sums every second 5-nm row, so the point lands near 1/3 but not on it,
    // and 5457 K is the cubic at that point.
    Grid s = grid(flat, 0);
    double x = 0, y = 0, cct = 0;
    ASSERT_EQ(spectrum_to_xy(s.nm.data(), s.value.data(), s.count(), &x, &y), 0);
    EXPECT_NEAR(x, 0.33338, 5e-6);
    EXPECT_NEAR(y, 0.33344, 5e-6);
    ASSERT_EQ(spectrum_to_cct(s.nm.data(), s.value.data(), s.count(), &cct), 0);
    EXPECT_NEAR(cct, 5457, 1);
}

TEST(Specrend, BlackBodiesComeOutWithinTwoPercent)
{
    // The tolerance scales with the temperature: 50 K at 2500 K and 200 K at 10000 K. The streamed
    // kelvin names the failing case.
    for (double kelvin : {2500.0, 2856.0, 4000.0, 5000.0, 6500.0, 8000.0, 10000.0}) {
        Grid s = grid(sim::optics::planck, kelvin);
        double cct = 0;
        ASSERT_EQ(spectrum_to_cct(s.nm.data(), s.value.data(), s.count(), &cct), 0);
        EXPECT_NEAR(cct, kelvin, 0.02 * kelvin) << kelvin;
    }
}

// Single wavelengths lie far from the black-body locus, where every term of
// McCamy's cubic shows: the values are the cubic at each table row's xy.
TEST(Specrend, CctIsMcCamysCubicOfTheChromaticity)
{
    const struct {
        double nm;
        double cct;
    } cases[] = {{460.0, 1631.135}, {500.0, 15107.152}, {600.0, 1768.660}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nm);
        const double one = 1.0;
        double cct = 0;
        // A one-point spectrum is passed as the addresses of two scalars, each read as an array of
        // length 1.
        ASSERT_EQ(spectrum_to_cct(&c.nm, &one, 1, &cct), 0);
        EXPECT_NEAR(cct, c.cct, 0.01);
    }
}

TEST(Specrend, EachPointTakesTheRowAtOrBelowIt)
{
    // A single point has the chromaticity of the row it uses.
    auto xy_of_row = [](int k) {
        // x = X / (X + Y + Z) and y = Y / (X + Y + Z) of the row, the exact chromaticity a
        // one-point spectrum at that row must give.
        const double s = cie_colour_match[k][0] + cie_colour_match[k][1] + cie_colour_match[k][2];
        return std::pair{cie_colour_match[k][0] / s, cie_colour_match[k][1] / s};
    };
    struct Case {
        double nm;
        // From the cases: 375 is skipped but 375.5 uses row 0, and 384.9 stays on row 0 while 385
        // moves to row 1. 0 and 1e300 sit beyond both ends, the second far beyond any int index.
        int row;  // -1: skipped
    } cases[] = {{375.0, -1}, {375.5, 0}, {377.0, 0}, {380.0, 0}, {384.9, 0}, {385.0, 1},
                 {552.0, 34}, {779.9, 79}, {780.0, 80}, {785.0, -1}, {0.0, -1}, {1e300, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nm);
        // Sentinels that show whether the functions wrote their outputs; -7 must survive each
        // failing call.
        double x = -1, y = -1, cct = -7;
        const double one = 1.0;
        const int rc = spectrum_to_xy(&c.nm, &one, 1, &x, &y);
        // The 780 nm row rounds to zeros: it adds nothing, as a skipped point.
        const bool adds = c.row >= 0 && cie_colour_match[c.row][0] + cie_colour_match[c.row][1] > 0;
        // A point that adds no colour makes both functions return -1, and neither touches the
        // output.
        if (!adds) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(spectrum_to_cct(&c.nm, &one, 1, &cct), -1);
            EXPECT_EQ(cct, -7) << "left untouched";
            continue;
        }
        ASSERT_EQ(rc, 0);
        auto [rx, ry] = xy_of_row(c.row);
        EXPECT_DOUBLE_EQ(x, rx);
        EXPECT_DOUBLE_EQ(y, ry);
    }
}

TEST(Specrend, NoLightOrNoPointsGiveMinusOneAndLeaveTheResult)
{
    Grid s = grid(flat, 0);
    // An all-zero spectrum and a count of 0 must each give -1, with cct keeping its 1234.
    for (double& v : s.value) v = 0;
    double cct = 1234;
    EXPECT_EQ(spectrum_to_cct(s.nm.data(), s.value.data(), s.count(), &cct), -1);
    EXPECT_EQ(spectrum_to_cct(s.nm.data(), s.value.data(), 0, &cct), -1);
    EXPECT_EQ(cct, 1234);
}

// The generated tables are regenerated here and must match what is
// committed, so nobody edits them by hand.
TEST(LightTables, CommittedTablesAreWhatTheGeneratorMakes)
{
    // The generator reads the colord colour-matching file, so without it there is nothing to
    // regenerate from.
    if (!std::filesystem::exists(sim::optics::kColordCmf)) GTEST_SKIP() << "colord-data is not installed";
    std::string text, error;
    // Each source function fills text, or error on failure. The text must equal the committed file
    // byte for byte, so formatting changes count too.
    ASSERT_TRUE(sim::optics::cie_table_source(text, error)) << error;
    EXPECT_EQ(text, orvex_test::slurp(std::string(ORVEX_SOURCE_DIR) + "/light/cie_colour_match.h"));
    // The same text string is reused, and its content is replaced by the second table.
    ASSERT_TRUE(sim::optics::factory_files_source(text, error)) << error;
    EXPECT_EQ(text, orvex_test::slurp(std::string(ORVEX_SOURCE_DIR) + "/sim/data/factory_files.inc"));
}

TEST(LightTables, ColordFilesAreCheckedLineByLine)
{
    // Each case writes its file into the scratch directory; the "missing" case writes nothing, so
    // the path does not exist.
    orvex_test::TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        std::string says;
    } cases[] = {
        {"missing", "", "cannot be read"},
        {"short row", "SPECTRAL_START_NM 380\nSPECTRAL_END_NM 390\nSPECTRAL_BANDS 3\nBEGIN_DATA\n1 2\nEND_DATA\n",
         ":5: expected 3 numbers"},
        {"no header", "BEGIN_DATA\n1 2 3\nEND_DATA\n", ":2: data before a valid"},
        {"no end", "SPECTRAL_START_NM 380\nSPECTRAL_END_NM 390\nSPECTRAL_BANDS 3\nBEGIN_DATA\n1 2 3\n", "no BEGIN_DATA"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.path() + "/" + c.name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before read_colord opens it.
        if (!c.text.empty()) std::ofstream(path) << c.text;
        std::vector<sim::optics::Sampled> sets;
        std::string error;
        EXPECT_FALSE(sim::optics::read_colord(path, sets, error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
    const std::string good = dir.path() + "/good";
    // 380 to 390 nm in 3 bands puts the values 1, 2, 3 at 380, 385 and 390.
    std::ofstream(good) << "SPECTRAL_START_NM 380\nSPECTRAL_END_NM 390\nSPECTRAL_BANDS 3\nBEGIN_DATA\n1 2 3\nEND_DATA\n";
    std::vector<sim::optics::Sampled> sets;
    std::string error;
    ASSERT_TRUE(sim::optics::read_colord(good, sets, error)) << error;
    // 382.5 lies halfway between the 1 at 380 and the 2 at 385, so linear interpolation gives 1.5.
    // A wavelength below the start gives 0.
    EXPECT_DOUBLE_EQ(sets[0].at(382.5), 1.5);
    EXPECT_EQ(sets[0].at(379.0), 0.0);
}

}  // namespace

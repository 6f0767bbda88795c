// The glyph tables are the generator's output from Debian's console fonts,
// never edited by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "display/fonts.h"
#include "tests/fixture.h"
#include "orvex_paths.h"

namespace {

TEST(Fonts, TheCommittedTablesAreWhatTheGeneratorMakes)
{
    const char* fonts[] = {"Lat15-VGA8.psf.gz", "Lat15-TerminusBold16.psf.gz", "Lat15-TerminusBold24x12.psf.gz"};
    for (const char* f : fonts)
        if (!std::filesystem::exists(std::string("/usr/share/consolefonts/") + f))
            GTEST_SKIP() << "console-setup-linux is not installed (" << f << ")";
    if (std::system("python3 --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";

    orvex_test::TempDir dir;
    const std::string out = dir.path() + "/fonts.cpp";
    const std::string cmd = std::string("python3 ") + ORVEX_SOURCE_DIR + "/tools/fontgen/fontgen.py -o " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string committed = orvex_test::slurp(std::string(ORVEX_SOURCE_DIR) + "/display/fonts.cpp");
    EXPECT_FALSE(committed.empty());
    EXPECT_TRUE(orvex_test::slurp(out) == committed)
        << "display/fonts.cpp differs from what tools/fontgen/fontgen.py makes; run it rather than editing the table";
}

// Column bytes of one 8 x 8 glyph.
std::array<uint8_t, 8> glyph8(int code)
{
    std::array<uint8_t, 8> g{};
    for (size_t x = 0; x < 8; ++x) g[x] = static_cast<uint8_t>(font8[static_cast<size_t>(code - FONT8_FIRST) * 8 + x]);
    return g;
}

int dots(const std::array<uint8_t, 8>& g)
{
    int n = 0;
    for (uint8_t b : g) n += __builtin_popcount(b);
    return n;
}

TEST(Fonts, TheSpecialMarksOfTheSmallFont)
{
    EXPECT_EQ(dots(glyph8(FONT8_BLANK)), 0);
    // The cursor: a filled block of 5 x 6 dots.
    const auto block = glyph8(127);
    int columns = 0;
    for (uint8_t b : block)
        if (b) {
            ++columns;
            EXPECT_EQ(__builtin_popcount(b), 6);
        }
    EXPECT_EQ(columns, 5);
    // '^' is a superscript 2: all of it in the upper half of the cell.
    const auto two = glyph8('^');
    EXPECT_GT(dots(two), 0);
    for (uint8_t b : two) EXPECT_EQ(b & 0xE0, 0);
    // Every other code from 33 on draws something, and the three arrows differ.
    for (int code = FONT8_FIRST; code <= FONT8_LAST; ++code) {
        if (code != FONT8_BLANK) {
            EXPECT_GT(dots(glyph8(code)), 0) << code;
        }
    }
    EXPECT_NE(glyph8(128), glyph8(129));
    EXPECT_NE(glyph8(129), glyph8(130));
    EXPECT_NE(glyph8(128), glyph8(130));
}

TEST(Fonts, TheLargeFontsDrawOnlyTheirCharacters)
{
    const std::string drawn = "%-./0123456789:;=ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]";
    for (int code = FONT16_FIRST; code <= FONT16_LAST; ++code) {
        int n = 0;
        for (size_t i = 0; i < 32; ++i) n += font16[static_cast<size_t>(code - FONT16_FIRST) * 32 + i] != 0;
        EXPECT_EQ(n > 0, drawn.find(static_cast<char>(code)) != std::string::npos) << code;
    }
    for (size_t g = 0; g < 11; ++g) {
        int n = 0;
        for (size_t i = 0; i < 192; ++i) n += font32[g * 192 + i] != 0;
        EXPECT_GT(n, 0) << g;
    }
    // Every entry is a byte.
    for (uint16_t w : font8) EXPECT_LE(w, 0xFF);
    for (uint16_t w : font16) EXPECT_LE(w, 0xFF);
    for (uint16_t w : font32) EXPECT_LE(w, 0xFF);
}

}  // namespace

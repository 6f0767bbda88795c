// The ST7565 driver, observed through the controller model of the virtual meter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "display/st7565.h"
#include "hw/buttons.h"
#include "hw/i2c.h"
#include "sim/gpio.h"
#include "sim/spidev.h"
#include "tests/display/panel.h"

namespace {

using display_test::LcdTest;
using display_test::read_row;

// Lit dots of the panel inside a rectangle.
int dots(const sim::LcdSnapshot& lcd, int x0, int y0, int x1, int y1)
{
    // Sums sim::lcd_dot over the half-open rectangle x0 ≤ x < x1, y0 ≤ y < y1, so the whole panel
    // is dots(p, 0, 0, 128, 64).
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += sim::lcd_dot(lcd, x, y);
    return n;
}

TEST_F(LcdTest, InitialisationResetsTheControllerSendsTheSetUpAndClearsEverything)
{
    // The fixture has already run the driver's initialisation, so the log holds its whole stream:
    // these nine set-up commands, then a clear.
    const std::vector<uint8_t> setup = {0xAF, 0xA2, 0xA0, 0xC0, 0x23, 0x2F, 0x81, 0x30, 0x40};
    std::vector<uint8_t> expected = setup;
    // The clear addresses each of 9 pages with three commands (0xB0 plus the page, then 0x10 and
    // 0x00) and streams 128 data bytes into it. That makes 9 × 128 = 1152 data bytes, and 9 pages
    // is one more than the 64 dot rows fill.
    for (int page = 0; page < 9; ++page) expected.insert(expected.end(), {static_cast<uint8_t>(0xB0 + page), 0x10, 0x00});
    EXPECT_EQ(lcd().commands(), expected);
    EXPECT_EQ(lcd().data_bytes(), 9 * 128);
    EXPECT_TRUE(lcd().unknown_commands().empty());

    // Reset: driven 1, held 0.5 s, then a pulse low of at least 5 us.
    const auto& reset = model<sim::Gpio>().history(88);
    ASSERT_EQ(reset.size(), 4u);  // the export as an output drives it low first
    EXPECT_EQ(reset[1].level, 1);
    EXPECT_EQ(reset[2].level, 0);
    EXPECT_EQ(reset[3].level, 1);
    // Only lower bounds are checked, so a driver that waits longer still passes.
    EXPECT_GE(reset[2].t_s - reset[1].t_s, 0.5);
    EXPECT_GE(reset[3].t_s - reset[2].t_s, 5e-6);

    const auto& spi = model<sim::Spidev>();
    // SPI mode 1 at 50 MHz, as recorded by the spidev model from the driver's set-up.
    EXPECT_EQ(spi.mode, 1);
    EXPECT_EQ(spi.max_speed_hz, 50000000u);
    const auto& p = panel();
    EXPECT_TRUE(p.display_on);
    // The panel model keeps what the set-up commands configured, and after the clear every one of
    // the 128 × 64 dots is off.
    EXPECT_EQ(p.contrast, 48);
    EXPECT_EQ(p.bias, 9);
    EXPECT_EQ(p.power, 7);
    EXPECT_EQ(p.regulator, 3);
    EXPECT_EQ(dots(p, 0, 0, 128, 64), 0);
}

TEST_F(LcdTest, GenerationOneSendsNothingFromAnyOperation)
{
    // 130 zeroed samples give the graph call something to read, since nothing is drawn anyway.
    const double points[130] = {};
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"init", [] { ST7565_init(); }},
        {"clear", [] { ST7565_clear(1); }},
        {"clear_rows", [] { ST7565_clear_rows(0, 7); }},
        {"clear_partial", [] { ST7565_clear_partial(0, 7, 0, 128, 1); }},
        {"presence", [] { ST7565_set_presence(1); }},
        {"LAN", [] { ST7565_set_LAN(1); }},
        {"network", [] { ST7565_set_network(1); }},
        {"char_8", [] { ST7565_display_char_8(0, 0, 'A', true); }},
        {"char_16", [] { ST7565_display_char_16(0, 0, 'A', true); }},
        {"char_32", [] { EXPECT_EQ(ST7565_display_char_32(0, 'A'), 0); }},
        {"string", [] { ST7565_display_string(0, 0, 0, "text", false); }},
        {"decimal_point", [] { ST7565_display_decimal_point(1); }},
        {"large_number", [] { ST7565_display_large_number(-12.5, "lux"); }},
        {"graph", [&] { ST7565_draw_graph(points, 130, 5, 7, 0, 128, false); }},
        {"descriptors", [] { buttons_descriptors("a", "b", "c"); }},
        {"sensor error", [] { i2c_send_command_byte(0, 0x77, 0x01); }},
    };
    // The generation is switched only after the fixture's initialisation. The SPI log length and
    // pin 47's write count taken here are the baseline.
    globals_set_model_generation(1);
    const size_t transfers = model<sim::Spidev>().log().size();
    const size_t a0_writes = model<sim::Gpio>().history(47).size();
    // Each operation must leave both counts unchanged. This includes the I2C failure, which
    // otherwise puts the sensor error on the panel.
    for (const auto& [name, op] : operations) {
        op();
        EXPECT_EQ(model<sim::Spidev>().log().size(), transfers) << name;
        EXPECT_EQ(model<sim::Gpio>().history(47).size(), a0_writes) << name;
    }
}

// Positive values come back as three significant digits with an SI prefix: 0.0123 gives "12.3" "m"
// and 5000 gives "5.00" "K". From a million up they clamp to "999" "K", 999.4 stays "999" instead
// of becoming "1.00" "K", and both 0 and 1e-15 give "0.00" "p". Negative values keep two decimals
// of the scaled number, so -12.3 gives "-12.30" and -2000000 gives "-2000.00" "K".
TEST(AdjustScaleAndUnits, ThreeSignificantDigitsAndAPrefix)
{
    const struct {
        double in;
        const char* text;
        const char* prefix;
    } cases[] = {
        {0, "0.00", "p"},       {0.5, "500", "m"},        {5, "5.00", " "},        {5000, "5.00", "K"},
        {2000000, "999", "K"},  {12.3, "12.3", " "},      {999.4, "999", " "},     {1000, "1.00", "K"},
        {0.0123, "12.3", "m"},  {1.5e-6, "1.50", "u"},    {4e-9, "4.00", "n"},     {1e-15, "0.00", "p"},
        {-5, "-5.00", " "},     {-12.3, "-12.30", " "},   {-2000000, "-2000.00", "K"},
    };
    for (const auto& c : cases) {
        std::string text, prefix;
        // The return is 0 in every case, including the clamped and negative ones.
        EXPECT_EQ(adjust_scale_and_units(c.in, text, prefix), 0);
        EXPECT_EQ(text, c.text) << c.in;
        EXPECT_EQ(prefix, c.prefix) << c.in;
    }
    // A huge negative value keeps every digit rather than overrunning a buffer.
    std::string text, prefix;
    adjust_scale_and_units(-1e300, text, prefix);
    EXPECT_GT(text.size(), 290u);
}

TEST_F(LcdTest, StringsKeepToTheirSetsLimitsAndStopAtAMissingGlyph)
{
    // Data bytes are counted from here so the fixture's own clear is left out.
    const long before = lcd().data_bytes();
    // Set 0 is the 8-dot font: 16 cells across 128 columns, 8 data bytes each. The 20-character
    // string therefore stops after 'P' and sends 16 × 8 bytes.
    EXPECT_EQ(ST7565_display_string(0, 0, 0, "ABCDEFGHIJKLMNOPQRST", false), 0);
    EXPECT_EQ(row(0).text, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(lcd().data_bytes() - before, 16 * 8);

    // Set 2 has a glyph for '1' but none for 'A'. The call draws the '1' into its 32-column cell,
    // spanning dot rows 8 to 55, then returns -1 without sending anything for the 'A'.
    EXPECT_EQ(ST7565_display_string(2, 0, 0, "1A", false), -1);
    EXPECT_GT(dots(panel(), 0, 8, 32, 56), 0);    // the 1 in cell 0
    EXPECT_EQ(dots(panel(), 32, 8, 128, 56), 0);  // nothing for the A

    const long after = lcd().data_bytes();
    // Set 3, an empty string and a '.' for the 32-dot font all send no data, and only the last
    // reports -1.
    EXPECT_EQ(ST7565_display_string(3, 0, 0, "x", false), 0);
    EXPECT_EQ(ST7565_display_string(0, 2, 0, "", false), 0);
    EXPECT_EQ(ST7565_display_char_32(0, '.'), -1);
    EXPECT_EQ(lcd().data_bytes(), after);

    // Set 1 keeps to 8 characters; set 2 to 4.
    ST7565_clear(0);
    ST7565_display_string(1, 3, 0, "ABCDEFGHIJ", false);
    // Each clear(0) adds 9 × 128 bytes. Subtracting it leaves set 1 sending 8 characters of 32
    // bytes, its 16 × 16 glyphs.
    EXPECT_EQ(lcd().data_bytes() - after - 9 * 128, 8 * 32);
    ST7565_clear(0);
    ST7565_display_string(2, 0, 0, "123456", false);
    // Set 2 keeps to 4 digits of 192 bytes each: 32 columns × 6 pages, the 48 rows seen for the
    // '1' above.
    EXPECT_EQ(lcd().data_bytes() - after - 2 * 9 * 128 - 8 * 32, 4 * 192);
}

TEST_F(LcdTest, CodesWithoutAGlyphDrawBlankCells)
{
    const struct {
        const char* name;
        int set;
        const char* text;
    } cases[] = {
        {"space in set 0", 0, " "},       {"code 131 in set 0", 0, "\x83"}, {"backquote in set 0", 0, "`"},
        {"space in set 1", 1, " "},       {"lower case in set 1", 1, "a"},  {"'<' in set 1", 1, "<"},
        {"code 200 in set 1", 1, "\xC8"},
    };
    for (const auto& c : cases) {
        // The panel is lit all over first, so a blank cell must be written as zeros rather than
        // skipped.
        ST7565_clear(1);
        EXPECT_EQ(ST7565_display_string(c.set, 0, 0, c.text, false), 0) << c.name;
        // Set 0 cells are 8 × 8 and set 1 cells 16 × 16. The 8 × 8 block just right of the cell
        // must stay fully lit, at 64 dots.
        const int w = c.set == 0 ? 8 : 16;
        EXPECT_EQ(dots(panel(), 0, 0, w, w), 0) << c.name;
        EXPECT_EQ(dots(panel(), w, 0, w + 8, 8), 64) << c.name << ": drew past its cell";
    }
}

TEST_F(LcdTest, CharactersOffTheGridAreNotSent)
{
    const long before = lcd().data_bytes();
    // Column 16, row 9 and column -1 lie outside the 16 × 8 grid of the 8-dot font. Row 4 lies
    // outside the four rows of the 16-dot font, and cell 4 outside the four cells of the 32-dot
    // digits.
    ST7565_display_char_8(0, 16, 'A', false);
    ST7565_display_char_8(9, 0, 'A', false);
    ST7565_display_char_8(0, -1, 'A', false);
    ST7565_display_char_16(4, 0, 'A', false);
    ST7565_display_char_32(4, '1');
    EXPECT_EQ(lcd().data_bytes(), before);
    // A label longer than the line starts at column 0 instead of off the screen.
    ST7565_display_large_number(1, "a-very-long-unit-text");
    // The label is cut at the right edge, showing one blank cell and its first 15 characters.
    EXPECT_EQ(row(0).text, " a-very-long-uni");
    EXPECT_TRUE(lcd().unknown_commands().empty());
}

TEST_F(LcdTest, FontSamples)
{
    std::string all;
    // Codes 33 to 130 are 98 characters, so the seven rows of 16 hold them all, with row 6 taking
    // only the last two.
    for (int code = 33; code <= 130; ++code) all += static_cast<char>(code);
    for (int r = 0; r < 7; ++r) ST7565_display_string(0, r, 0, all.substr(static_cast<size_t>(16 * r), 16).c_str(), false);
    ST7565_display_string(0, 7, 0, "Highlight m^2", true);
    display_test::expect_golden(panel(), "font8");
    // Every printable code reads back as itself.
    for (int r = 0; r < 6; ++r) {
        // Rows 0 to 5 are compared. The backquote has no glyph in set 0 and reads back as a blank.
        std::string expect = all.substr(static_cast<size_t>(16 * r), 16);
        std::replace(expect.begin(), expect.end(), '`', ' ');
        EXPECT_EQ(row(r).text, expect);
    }
    // Highlighting inverts exactly the 13 cells of the text, not the rest of the row.
    EXPECT_EQ(row(7).inverted, "*************   ");

    const struct {
        const char* golden;
        const char* rows[4];
    } big[] = {
        {"font16-a", {"%-./0123", "456789:;", "=ABCDEFG", "HIJKLMNO"}},
        {"font16-b", {"PQRSTUVW", "XYZ[\\]", "LUX 23.5", "TEMP 72F"}},
    };
    for (const auto& f : big) {
        ST7565_clear(0);
        // Set 1 fits 8 characters in each of 4 rows, and the last row of each sample is drawn
        // inverted.
        for (int r = 0; r < 4; ++r) ST7565_display_string(1, r, 0, f.rows[r], r == 3);
        display_test::expect_golden(panel(), f.golden);
    }
    // Set 2 fits four digits across the panel, so the ten digits and the minus sign are split over
    // three screens.
    for (const char* digits : {"0123", "4567", "89-"}) {
        ST7565_clear(0);
        EXPECT_EQ(ST7565_display_string(2, 0, 0, digits, false), 0);
        display_test::expect_golden(panel(), std::string("font32-") + digits);
    }
}

TEST_F(LcdTest, LargeNumbers)
{
    const struct {
        const char* golden;
        double number;
        const char* units;
    } cases[] = {
        {"large-5.00-lux", 5, "lux"},         {"large-12.3m-lux", 0.0123, "lux"}, {"large-123-lux", 123.4, "lux"},
        {"large-999K-lux", 2e6, "lux"},       {"large-0.00p-A", 0, "A"},          {"large-minus-42.5", -42.5, "W/m^2"},
        {"large-minus-1.50m", -0.0015, "A"},
    };
    for (const auto& c : cases) {
        ST7565_clear(0);
        ST7565_display_large_number(c.number, c.units);
        display_test::expect_golden(panel(), c.golden);
    }
    // Drawn over other readings, a number looks the same as on a clear
    // screen: the minus cell is cleared and a moved point is drawn again.
    ST7565_clear(0);
    for (double before : {-0.0123, 123.4, 9.99}) {
        ST7565_display_large_number(before, "lux");
        ST7565_display_large_number(5, "lux");
        display_test::expect_golden(panel(), "large-5.00-lux");
    }
    // 9.92 scales to " 9.9": the blank first cell must not keep the 1 of
    // 123 ("19.9"), nor the 8 of a negative reading's 888.
    ST7565_clear(0);
    ST7565_display_large_number(9.92, "lux");
    display_test::expect_golden(panel(), "large-9.9-lux");
    // Each earlier reading leaves something in the first cell: a 1, a minus with 8s, or a 0.
    for (double before : {123.0, -888.0, 0.0}) {
        ST7565_display_large_number(before, "lux");
        ST7565_display_large_number(9.92, "lux");
        display_test::expect_golden(panel(), "large-9.9-lux");
    }
}

TEST_F(LcdTest, DecimalPointAndIcons)
{
    // Position 2 puts a 4 × 5 block at x 64 to 67 and y 46 to 50, the left edge of the third
    // 32-column cell. Nothing else lights.
    ST7565_display_decimal_point(2);
    EXPECT_EQ(dots(panel(), 64, 46, 68, 51), 4 * 5);
    EXPECT_EQ(dots(panel(), 0, 0, 128, 64), 4 * 5);

    const struct {
        const char* name;
        int (*set)(int);
        int column;
    } icons[] = {{"presence", ST7565_set_presence, 4}, {"LAN", ST7565_set_LAN, 69}, {"network", ST7565_set_network, 80}};
    for (const auto& icon : icons) {
        // Icons are kept apart from the dot RAM. Setting one lights its icon at the given column
        // but leaves the dot count at the point's 20.
        icon.set(1);
        EXPECT_TRUE(sim::lcd_icon(panel(), icon.column)) << icon.name;
        EXPECT_EQ(dots(panel(), 0, 0, 128, 64), 4 * 5) << icon.name << " touched the dots";
    }
    for (const auto& icon : icons) {
        icon.set(0);
        EXPECT_FALSE(sim::lcd_icon(panel(), icon.column)) << icon.name;
    }
    // A clear also sets every icon to its fill value: clear(1) turns all three on and clear(0)
    // turns them off.
    ST7565_clear(1);
    for (const auto& icon : icons) EXPECT_TRUE(sim::lcd_icon(panel(), icon.column)) << icon.name;
    ST7565_clear(0);
    for (const auto& icon : icons) EXPECT_FALSE(sim::lcd_icon(panel(), icon.column)) << icon.name;
}

TEST_F(LcdTest, ClearsTouchOnlyTheirPagesAndColumns)
{
    ST7565_clear(1);
    // Pages 2 to 3 are dot rows 16 to 31, and the other 48 rows stay lit.
    ST7565_clear_rows(2, 3);
    EXPECT_EQ(dots(panel(), 0, 16, 128, 32), 0);
    EXPECT_EQ(dots(panel(), 0, 0, 128, 16) + dots(panel(), 0, 32, 128, 64), 128 * 48);
    // With the first page after the last, nothing is cleared, so page 5 keeps all 1024 of its
    // dots.
    ST7565_clear_rows(5, 4);
    EXPECT_EQ(dots(panel(), 0, 40, 128, 48), 128 * 8);

    ST7565_clear(1);
    // Pages 1 to 2 and columns 10 to 19 clear a 10 × 16 block, because the end column is
    // exclusive.
    ST7565_clear_partial(1, 2, 10, 20, 0);
    EXPECT_EQ(dots(panel(), 10, 8, 20, 24), 0);
    EXPECT_EQ(dots(panel(), 0, 0, 128, 64), 128 * 64 - 10 * 16);
    ST7565_clear(0);
    // Filling with 1 follows the same ranges: the last 8 columns of page 7 light 64 dots.
    ST7565_clear_partial(7, 7, 120, 128, 1);
    EXPECT_EQ(dots(panel(), 120, 56, 128, 64), 64);

    // Each page is one run: addressed once, then streamed.
    const size_t commands = lcd().commands().size();
    ST7565_clear(0);
    EXPECT_EQ(lcd().commands().size() - commands, 9u * 3u);
}

TEST(AverageLineValue, EntriesPastTheEndCountAsZero)
{
    const double p[] = {1, 2, 3, 4};
    const struct {
        int start, n;
        double mean;
    } cases[] = {{0, 1, 1}, {0, 2, 1.5}, {1, 3, 3}, {3, 2, 2}, {4, 2, 0}, {0, 8, 1.25}};
    // Takes the mean of n entries from start, counting those past the 4 given as 0. So {3, 2} is
    // (4 + 0) / 2 = 2, {0, 8} is 10 / 8 = 1.25, and {4, 2} reads nothing real and gives 0.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(ST7565_average_line_value(p, 4, c.start, c.n), c.mean) << c.start << "+" << c.n;
}

TEST_F(LcdTest, Graphs)
{
    std::vector<double> wave(512);
    // 512 samples of a sine with a period of 170 samples, between 0.2 and 1.8. It is drawn into
    // pages 5 to 7 over the full width, and, zero-based, into pages 0 to 3 over columns 11 to 126.
    for (size_t i = 0; i < wave.size(); ++i) wave[i] = 1.0 + 0.8 * std::sin(2 * M_PI * static_cast<double>(i) / 170.0);
    wave[40] = std::numeric_limits<double>::quiet_NaN();  // ignored for the scale
    ST7565_draw_graph(wave.data(), 512, 5, 7, 0, 128, false);
    ST7565_draw_graph(wave.data(), 512, 0, 3, 11, 127, true);
    display_test::expect_golden(panel(), "graph");

    // One dot per column at most, and every column within the scale has one.
    const struct {
        const char* name;
        std::vector<double> points;
        bool zero_base;
        int lit_columns;
    } cases[] = {
        {"ramp", [] { std::vector<double> v(128); for (int i = 0; i < 128; ++i) v[static_cast<size_t>(i)] = i; return v; }(), false, 128},
        {"constant", std::vector<double>(256, 3.5), false, 128},
        {"constant zero", std::vector<double>(256, 0.0), true, 128},
        {"fewer points than columns", std::vector<double>(100, 1.0), false, 0},
    };
    for (const auto& c : cases) {
        ST7565_clear(0);
        // The ramp and both constants light every column, even 256 points over 128 columns. With
        // 100 points for 128 columns nothing is drawn.
        ST7565_draw_graph(c.points.data(), static_cast<int>(c.points.size()), 5, 7, 0, 128, c.zero_base);
        int lit = 0;
        for (int x = 0; x < 128; ++x) {
            // Dot rows 40 to 63 are pages 5 to 7, where every case is drawn.
            const int n = dots(panel(), x, 40, x + 1, 64);
            EXPECT_LE(n, 1) << c.name << " column " << x;
            lit += n;
        }
        EXPECT_EQ(lit, c.lit_columns) << c.name;
    }
    // A constant series lies across the middle of its pages.
    ST7565_clear(0);
    ST7565_draw_graph(cases[1].points.data(), 256, 5, 7, 0, 128, false);
    // A flat series lands in page 6, dot rows 48 to 55, the middle of pages 5 to 7, with one dot
    // in each of the 128 columns.
    EXPECT_EQ(dots(panel(), 0, 48, 128, 56), 128);

    const long before = lcd().data_bytes();
    // An empty column range (20 to 20) and a page range given backwards send no data.
    ST7565_draw_graph(wave.data(), 512, 5, 7, 20, 20, false);
    ST7565_draw_graph(wave.data(), 512, 7, 5, 0, 128, false);
    EXPECT_EQ(lcd().data_bytes(), before);
}

TEST_F(LcdTest, ButtonLabelsAreRightAlignedAndInverted)
{
    ST7565_display_string(0, 5, 0, "keep this row", false);
    // The three labels go to rows 3, 5 and 7 in the last three columns, inverted, including the
    // leading space of " Up". The empty middle label leaves row 5 as it was drawn.
    buttons_descriptors(" Up", "", "Ent");
    EXPECT_EQ(row(3).text, "              Up");
    EXPECT_EQ(row(3).inverted, "             ***");
    EXPECT_EQ(row(5).text, "keep this row   ");
    EXPECT_EQ(row(7).text, "             Ent");
    EXPECT_EQ(row(7).inverted, "             ***");
}

TEST_F(LcdTest, AFailedI2cWriteShowsSensorError)
{
    // Stdout is captured so the failed write's log line stays out of the test output.
    testing::internal::CaptureStdout();
    globals_set_log_level(1);
    // The I2C model has nothing to answer at 0x5A, so the write returns 1 and the failure puts
    // "Sensor Error" on row 0, inverted over its 12 cells.
    EXPECT_EQ(i2c_set_register_1_byte(0, 0x5A, 0x10, 1), 1);  // nothing at 0x5A
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(row(0).text, "Sensor Error    ");
    EXPECT_EQ(row(0).inverted, "************    ");
}

}  // namespace

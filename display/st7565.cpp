/*
 * Drives the ST7565 LCD over SPI. Every draw sends a page and column address as commands, then
 * streams data bytes, one per column, each holding the eight dot rows of a page. Pages 0 to 7 hold
 * dots and page 8 the icon row. Text comes in an 8 x 8 font on one page, a 16 x 16 font on two
 * pages, and 32 x 48 digits on pages 1 to 6. On generation-1 boards the ST7565_ drawing routines
 * return 0 without sending anything.
 */
#include "display/st7565.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/globals.h"
#include "display/fonts.h"
#include "hw/gpio.h"
#include "hw/spi.h"
#include "platform/port.h"

namespace {

// GPIO lines set up as outputs in ST7565_init; only kReset is toggled in this file.
constexpr int kChipSelect = 53;
constexpr int kReset = 88;
constexpr int kA0 = 47;

constexpr int kColumns = 128;  // visible columns
constexpr int kPages = 9;      // 8 dot pages and the icon row
constexpr int kIconPage = 8;
constexpr int kLargeCells = 4;  // cells of the 32 x 48 font; cell 0 holds the sign

// Commands.
constexpr unsigned char kSetPage = 0xB0;
constexpr unsigned char kSetColumnHigh = 0x10;
constexpr unsigned char kSetColumnLow = 0x00;
constexpr unsigned char kInitSequence[] = {
    0xAF,        // display on
    0xA2,        // bias 1/9
    0xA0,        // segment order normal
    0xC0,        // common order normal
    0x23,        // regulator resistor ratio 3
    0x2F,        // booster, regulator and follower on
    0x81, 0x30,  // contrast 48
    0x40,        // start line 0
};

constexpr unsigned kResetHoldUs = 500000;
constexpr unsigned kResetPulseUs = 5;

// The large reading's decimal point: a 4-column dot on dot rows 46-50.
constexpr int kPointWidth = 4;
constexpr unsigned char kPointUpper = 0xC0;  // page 5
constexpr unsigned char kPointLower = 0x07;  // page 6

// Graph dots by the eighth of the page band the value falls in, bottom first.
constexpr unsigned char kGraphDot[] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// The board of generation 1 has no LCD.
bool absent() { return globals_get_model_generation() == 1; }

void command(unsigned char byte) { spi_xmit_OLED(byte, 0); }
void data(unsigned char byte) { spi_xmit_OLED(byte, 1); }

// Every run of data is addressed once: page, then column.
void address(int page, int column)
{
    command(static_cast<unsigned char>(kSetPage + page));
    // The column goes in two commands of four bits each: column 40 is sent as 0x10 + 2 and then
    // 0x00 + 8.
    command(static_cast<unsigned char>(kSetColumnHigh + (column >> 4)));
    command(static_cast<unsigned char>(kSetColumnLow + (column & 0x0F)));
}

// Whether a run of width columns at (page, column) lies on the display;
// runs that do not are not sent, so a wayward position never turns into a
// different command byte.
bool on_display(int page, int column, int width)
{
    return page >= 0 && page < kPages && column >= 0 && column + width <= kColumns;
}

void fill(int page, int start_col, int end_col, unsigned char byte)
{
    // Unlike on_display, fill clips the column range to the display instead of dropping it; an
    // off-display page or an empty range sends nothing.
    start_col = std::max(start_col, 0);
    end_col = std::min(end_col, kColumns);
    if (page < 0 || page >= kPages || start_col >= end_col) return;
    address(page, start_col);
    for (int c = start_col; c < end_col; ++c) data(byte);
}

void glyph_run(int page, int column, const uint16_t* bytes, int width, bool highlight)
{
    address(page, column);
    for (int i = 0; i < width; ++i) {
        // Font data is held in 16-bit words; only the low byte is a column, and highlighting
        // inverts it.
        auto byte = static_cast<unsigned char>(bytes[i] & 0xFF);
        data(highlight ? static_cast<unsigned char>(~byte) : byte);
    }
}

int font32_glyph(int ascii_no)
{
    // The large font has only digits, at indices 0 to 9, and the minus sign at index 10; any other
    // character gives -1.
    if (ascii_no >= '0' && ascii_no <= '9') return ascii_no - '0';
    if (ascii_no == '-') return 10;
    return -1;
}

int set_icon(int column, int val)
{
    if (absent()) return 0;
    address(kIconPage, column);
    data(static_cast<unsigned char>(val & 0xFF));
    return 0;
}

}  // namespace

int ST7565_init()
{
    if (absent()) return 0;
    gpio_setup(kChipSelect, "out");
    gpio_setup(kReset, "out");
    gpio_setup(kA0, "out");
    spi_init();
    // Reset is held high for half a second, pulsed low for 5 microseconds and released before the
    // set-up commands are sent.
    gpio_set_value(kReset, 1);
    platform::sleep_us(kResetHoldUs);
    gpio_set_value(kReset, 0);
    platform::sleep_us(kResetPulseUs);
    gpio_set_value(kReset, 1);
    for (unsigned char byte : kInitSequence) command(byte);
    return ST7565_clear(0);
}

int ST7565_clear(int turn_on)
{
    if (absent()) return 0;
    // Only turn_on == 1 lights the pages; any other value blanks them. Page 8 is included, so the
    // icons are cleared too.
    for (int page = 0; page < kPages; ++page) fill(page, 0, kColumns, turn_on == 1 ? 0xFF : 0x00);
    return 0;
}

int ST7565_clear_rows(int start_row, int end_row)
{
    if (absent()) return 0;
    for (int page = start_row; page <= end_row; ++page) fill(page, 0, kColumns, 0x00);
    return 0;
}

int ST7565_clear_partial(int start_page, int end_page, int start_col, int end_col, int turn_on)
{
    if (absent()) return 0;
    // Pages are inclusive but end_col is exclusive: (1, 6, 32, 64) clears columns 32 to 63 of
    // pages 1 to 6.
    for (int page = start_page; page <= end_page; ++page) fill(page, start_col, end_col, turn_on == 1 ? 0xFF : 0x00);
    return 0;
}

int ST7565_set_presence(int val) { return set_icon(ST7565_ICON_PRESENCE, val); }
int ST7565_set_LAN(int val) { return set_icon(ST7565_ICON_LAN, val); }
int ST7565_set_network(int val) { return set_icon(ST7565_ICON_NETWORK, val); }

int ST7565_display_char_8(int row, int col, int ascii_no, bool highlight)
{
    // Text columns are 8 pixels wide, so column c starts at pixel 8c; characters outside the font
    // become the blank.
    if (absent() || !on_display(row, 8 * col, 8)) return 0;
    if (ascii_no < FONT8_FIRST || ascii_no > FONT8_LAST) ascii_no = FONT8_BLANK;
    glyph_run(row, 8 * col, &font8[static_cast<size_t>(ascii_no - FONT8_FIRST) * 8], 8, highlight);
    return 0;
}

int ST7565_display_char_16(int row, int col, int ascii_no, bool highlight)
{
    // Row r takes pages 2r and 2r + 1, the upper half first: row 3 uses pages 6 and 7, while row 4
    // would need page 9 and is skipped.
    if (absent() || !on_display(2 * row + 1, 16 * col, 16)) return 0;
    if (ascii_no < FONT16_FIRST || ascii_no > FONT16_LAST) ascii_no = FONT16_BLANK;
    const uint16_t* glyph = &font16[static_cast<size_t>(ascii_no - FONT16_FIRST) * 32];
    glyph_run(2 * row, 16 * col, glyph, 16, highlight);
    glyph_run(2 * row + 1, 16 * col, glyph + 16, 16, highlight);
    return 0;
}

int ST7565_display_char_32(int col, int ascii_no)
{
    if (absent()) return 0;
    int glyph = font32_glyph(ascii_no);
    // An unsupported character fails with -1 before the position check, even for an off-display
    // column.
    if (glyph < 0) return -1;
    if (!on_display(1, 32 * col, 32)) return 0;
    for (int page = 0; page < 6; ++page)
        glyph_run(1 + page, 32 * col, &font32[static_cast<size_t>(glyph) * 192 + static_cast<size_t>(page) * 32], 32,
                  false);
    return 0;
}

int ST7565_display_string(int char_set, int row, int start_col, const char* disp_string, bool highlight)
{
    if (absent() || !disp_string) return 0;
    // 16, 8 and 4 characters fill the 128 columns in the 8-, 16- and 32-pixel sets; longer text is
    // cut.
    static constexpr size_t kMaxChars[] = {16, 8, 4};
    if (char_set < 0 || char_set > 2) return 0;
    const size_t n = strnlen(disp_string, kMaxChars[char_set]);
    for (size_t i = 0; i < n; ++i) {
        const int col = start_col + static_cast<int>(i);
        const int ch = static_cast<unsigned char>(disp_string[i]);
        int rc = 0;
        switch (char_set) {
        case 0: rc = ST7565_display_char_8(row, col, ch, highlight); break;
        case 1: rc = ST7565_display_char_16(row, col, ch, highlight); break;
        default: rc = ST7565_display_char_32(col, ch); break;
        }
        // Only the large set can fail, so a character without a large glyph stops the rest of the
        // string.
        if (rc != 0) return rc;
    }
    return 0;
}

int ST7565_display_decimal_point(int pos)
{
    if (absent() || !on_display(5, 32 * pos, kPointWidth)) return 0;
    address(5, 32 * pos);
    for (int i = 0; i < kPointWidth; ++i) data(kPointUpper);
    address(6, 32 * pos);
    for (int i = 0; i < kPointWidth; ++i) data(kPointLower);
    return 0;
}

int adjust_scale_and_units(double number_in, std::string& scaled_num_str_out, std::string& units_prefix)
{
    static constexpr const char* kPrefix[] = {"K", " ", "m", "u", "n", "p"};
    // The value is divided by 1000 and then multiplied by 1000 per step until it reaches 1, at
    // most five steps: 2500 gives 2.50 with "K", 42 gives 42.0 with " ", 0.5 gives 500 with "m",
    // and 0 runs all five steps to 0.00 with "p".
    const double x = number_in / 1000.0;
    const double a = std::fabs(x);
    double scale = 1.0;
    int step = 0;
    while (a * scale < 1.0 && step < 5) {
        ++step;
        scale *= 1000.0;
    }
    double y = x * scale;
    const char* format = "%4.2f";
    if (y > 9.9) format = "%4.1f";
    // Values over 999 are held at 999: 1,500,000 becomes "999" with "K".
    if (y > 999.0) y = 999.0;
    if (y > 99.9) format = "%3.0f";
    // Large negative inputs keep all their digits; size the text for them.
    const int n = std::snprintf(nullptr, 0, format, y);
    scaled_num_str_out.assign(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
    std::snprintf(scaled_num_str_out.data(), scaled_num_str_out.size(), format, y);
    scaled_num_str_out.resize(static_cast<size_t>(std::max(n, 0)));
    units_prefix = kPrefix[step];
    return 0;
}

int ST7565_display_large_number(double number, const char* units)
{
    if (absent()) return 0;
    // Cell 0, which holds the sign, is cleared and the minus drawn there, so the digits that
    // follow show the magnitude.
    ST7565_clear_partial(1, 6, 0, 31, 0);
    if (number < 0) {
        ST7565_display_string(2, 0, 0, "-", false);
        number = -number;
    }
    std::string text;
    std::string prefix;
    adjust_scale_and_units(number, text, prefix);
    const std::string unit_text = prefix + (units ? units : "");
    ST7565_display_string(0, 0, std::max(0, 16 - static_cast<int>(unit_text.size())), unit_text.c_str(), false);

    int shift = 0;
    int point = -1;
    bool drawn[kLargeCells] = {};
    for (size_t k = 0; k < text.size(); ++k) {
        // Character k goes to cell k + 1, one cell less once the point is passed, since the point
        // takes no cell: for "2.50" the 2 lands in cell 1, the point at column 64, and 5 and 0 in
        // cells 2 and 3.
        const int i = static_cast<int>(k) + 1;
        const char c = text[k];
        if (c >= '0' && c <= '9') {
            ST7565_display_char_32(i - shift, c);
            if (i - shift < kLargeCells) drawn[i - shift] = true;
        } else if (c == '.') {
            point = i;
            ST7565_display_decimal_point(i);
            shift = 1;
        }
    }
    // A cell the text leaves out (the blank of " 9.9") must not keep the
    // digit of the previous reading.
    for (int cell = 1; cell < kLargeCells; ++cell)
        if (!drawn[cell]) ST7565_clear_partial(1, 6, 32 * cell, 32 * cell + 32, 0);
    // The digit after the point clears the point's columns; draw it again.
    if (point >= 0) ST7565_display_decimal_point(point);
    return 0;
}

double ST7565_average_line_value(const double* points, int count, int start, int n)
{
    double sum = 0.0;
    for (int i = start; i < start + n; ++i)
        if (i >= 0 && i < count) sum += points[i];
    // Indices outside the series add nothing but still count in n; the graph calls this only with
    // n above 0.
    return sum / n;
}

int ST7565_draw_graph(const double* points, int count, int start_page, int end_page, int start_col, int end_col,
                      bool zero_base)
{
    if (absent() || end_page < start_page || end_col <= start_col || !points) return 0;
    double y_max = -std::numeric_limits<double>::infinity();
    double y_min = std::numeric_limits<double>::infinity();
    for (int i = 0; i < count; ++i) {
        // A column whose mean takes in a NaN compares false below and stays blank.
        if (std::isnan(points[i])) continue;
        y_max = std::max(y_max, points[i]);
        y_min = std::min(y_min, points[i]);
    }
    if (zero_base) y_min = 0.0;
    // A constant series would fill every page band at once; give it a band
    // around its value so it is drawn once, across the middle.
    if (y_max == y_min) {
        y_max += 1.0;
        y_min -= 1.0;
    }
    // Points are shared out by integer division, so a remainder at the end is not drawn: 300
    // points over 128 columns use 2 each, the first 256.
    const int count_per_col = count / (end_col - start_col);
    const double range_per_page = (y_max - y_min) / (end_page - start_page + 1);
    for (int page = start_page; page <= end_page; ++page) {
        const double upper = y_max - (page - start_page) * range_per_page;
        const double lower = upper - range_per_page;
        if (!on_display(page, start_col, end_col - start_col)) continue;
        address(page, start_col);
        for (int col = start_col; col < end_col; ++col) {
            unsigned char byte = 0x00;
            // Fewer points than columns leave the graph blank.
            if (count_per_col > 0) {
                const double mean =
                    ST7565_average_line_value(points, count, (col - start_col) * count_per_col, count_per_col);
                if (lower <= mean && mean <= upper) {
                    const double f = (mean - lower) / (upper - lower);
                    // The position within the band picks one of eight dot rows; a mean equal to
                    // the band's top gives f = 1, clamped to row 7.
                    const int eighth = std::clamp(static_cast<int>(f * 8.0), 0, 7);
                    byte = kGraphDot[eighth];
                }
            }
            data(byte);
        }
    }
    return 0;
}

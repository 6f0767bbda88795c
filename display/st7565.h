// The ST7565 graphic LCD: 128 x 64 dots in pages of 8 rows, plus the icon
// row (page 8). No frame buffer: every call writes the controller's display
// memory through spi_xmit_OLED, and what is drawn stays until overwritten.
// On model_generation 1 (the board without the LCD) every drawing call does
// nothing and returns 0.
#pragma once

#include <string>

// Icon columns of page 8.
inline constexpr int ST7565_ICON_PRESENCE = 4;
inline constexpr int ST7565_ICON_LAN = 69;
inline constexpr int ST7565_ICON_NETWORK = 80;

int ST7565_init();
int ST7565_clear(int turn_on);
int ST7565_clear_rows(int start_row, int end_row);
int ST7565_clear_partial(int start_page, int end_page, int start_col, int end_col, int turn_on);

int ST7565_set_presence(int val);
int ST7565_set_LAN(int val);
int ST7565_set_network(int val);

// Character sets: 0 is 8 x 8 on 8 rows of 16 columns, 1 is 16 x 16 on 4 rows
// of 8 columns, 2 is 32 x 48 in 4 cells on pages 1-6 (digits and '-' only).
int ST7565_display_char_8(int row, int col, int ascii_no, bool highlight);
int ST7565_display_char_16(int row, int col, int ascii_no, bool highlight);
// -1 (nothing drawn) for a character other than a digit or '-'.
int ST7565_display_char_32(int col, int ascii_no);
// Draws at most 16, 8 or 4 characters; returns 0, or -1 from the first
// character that has no glyph (set 2), where it stops.
int ST7565_display_string(int char_set, int row, int start_col, const char* disp_string, bool highlight);
int ST7565_display_decimal_point(int pos);

// Three significant digits and a one-letter prefix (K, ' ', m, u, n, p) for
// the value / 1000.
int adjust_scale_and_units(double number_in, std::string& scaled_num_str_out, std::string& units_prefix);
int ST7565_display_large_number(double number, const char* units);

int ST7565_draw_graph(const double* points, int count, int start_page, int end_page, int start_col, int end_col,
                      bool zero_base);
// Mean of points[start .. start + n - 1]; entries at or beyond count add
// nothing but still count in the divisor n (n >= 1).
double ST7565_average_line_value(const double* points, int count, int start, int n);

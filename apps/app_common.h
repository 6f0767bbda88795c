// What the measuring applications share: the start-up button test and the
// report step of the monitors with a switch-off cycle, the "not supported"
// notice, and the number formats of the display.
#pragma once

#include <string>

// The switch-off pass flag at start: false (after five blinks) when S1 is
// held at start on a generation-1 board, else true.
bool app_common_switch_off_at_start(bool s1_held);

// The report step of a monitor pass. On the switch-off pass: wait for the
// network, report, and switch a battery meter off; otherwise report when
// more than interval_s have passed since last_report and send one short
// switch-off pulse.
void app_common_report(bool switch_off_pass, int interval_s, long long& last_report);

// The report check of the applications without a switch-off cycle.
// True when a report was sent.
bool app_common_report_due(int interval_s, long long& last_report);

// The second-screen notice: shown for 2 s, then rows 1 .. last_row cleared.
void app_common_not_supported(int last_row);

// printf of one number into a display text.
std::string app_common_format(const char* format, double value);
// A light level: k_format of value / 1000 above 9999, low_format below
// 100, else format.
std::string app_common_level(double value, const char* k_format, const char* low_format, const char* format);
// A colour temperature: format below 10000, else k_format of value / 1000.
std::string app_common_cct(double value, const char* format, const char* k_format);
// Draws a text in the small font.
void app_common_text(int row, int col, const std::string& text, bool highlight = false);

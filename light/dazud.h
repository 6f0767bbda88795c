// The photometer front end: the transimpedance amplifier's feedback
// resistor (Rf 1-3 on GPIO 48-50), its auto-ranging, and detector currents
// from single conversions of the three gain stages.
#pragma once

int dazud_init();
// Selects Rf 1, 2 or 3 and waits for the amplifier to settle (100 ms);
// returns at once when rf_num is already selected.
void dazud_use_rf(int rf_num);
int dazud_get_rf_number();
// Ohms of the active resistor (0.0 while none is selected).
double dazud_get_rf_value();
// Auto-ranging on a measured current (A): 1 if it switched, else 0.
int dazud_set_rf(double current);
// Mean detector current (A) of `count` single conversions; with auto_range
// the result also picks the resistor for the next reading.
double dazud_get_current(bool auto_range, int count);
double dazud_get_light_level(bool auto_range, int count);

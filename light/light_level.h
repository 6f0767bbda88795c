// Light level and flicker: ranges the photometer's gain stages, captures one
// second of waveform, analyses it and stores the readings.
#pragma once

int light_level_init();
// 0 on success, -1 when a capture fails or Rf / the calibration factor is
// not positive.
int light_level_get();

// Where light_level_get shows the feedback resistor in use ("Rf n", 8-dot
// font). Row 6, column 0 unless a screen needs that place for a reading.
void light_level_set_rf_label(int row, int col);

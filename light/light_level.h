// Light level and flicker: ranges the photometer's gain stages, captures one
// second of waveform, analyses it and stores the readings.
#pragma once

int light_level_init();
// 0 on success, -1 when a capture fails or Rf / the calibration factor is
// not positive.
int light_level_get();

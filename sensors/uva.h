// UVA reading from the configured UV sensor into the device state store.
#pragma once

// 0 when the configured device is "VEML6075" (then initialised), else -1.
int uva_init();
// The driver's result, or -1 for an unknown device; the reading is stored
// only after a successful read.
int uva_get();

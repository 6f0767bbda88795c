// The light meter (device type 4): lux or foot-candles in large digits.
#pragma once

// Returns when app_change_request is set.
void app_lux_start();

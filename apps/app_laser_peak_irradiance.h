// The peak irradiance meter (device type 2): holds the highest single
// reading of the photometer on a fixed range, for pulsed sources.
#pragma once

// Returns when app_change_request is set.
void app_laser_peak_irradiance_start();

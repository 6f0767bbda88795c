// The spectrometer (device type 6): the spectrum graph, or the colour
// temperature and the peaks.
#pragma once

// Returns when app_change_request is set.
void app_spectrum_start();

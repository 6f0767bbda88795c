// Human presence from the configured detector (AK9753 or EKMC16), held for
// a few seconds after the last motion, into the store and onto the display.
#pragma once

// "ak9753" or "EKMC16" (GPIO 38 in, GPIO 82 out at 1); 0, or -1 for any
// other name.
int presence_init();
// One update; 0, the driver's code, or -1 for an unknown device.
int presence_get();
// 1 while presence is held: from each detection until 6 s later.
int presence_with_hysteresis(int present_now);

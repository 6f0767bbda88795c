// The circadian meter (device type 10): colour temperature, photopic and
// melanopic light and their ratio over the spectrum graph.
#pragma once

// Returns when app_change_request is set.
void app_circadian_start();

// The flicker meter (device type 3): percent flicker, flicker index and
// the dominant frequency, or the four strongest frequencies.
#pragma once

// Returns when app_change_request is set.
void app_flicker_start();

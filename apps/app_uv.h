// The UV application (device type 7): no display; an alarm line for light
// and presence together.
#pragma once

// Returns when app_change_request is set.
void app_uv_start();
// Line 41 high while the light level is above 250 with presence.
void app_uv_alarm_on_uv_and_presence();

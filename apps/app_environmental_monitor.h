// The environment monitor (device types 0 and 8): light, flicker, spectrum,
// climate and presence, with the battery meters' switch-off cycle.
#pragma once

// Returns when app_change_request is set.
void app_environtmental_monitor_start();

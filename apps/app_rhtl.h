// The temperature, humidity and light monitor (device type 11).
#pragma once

// Returns when app_change_request is set.
void app_rhtl_start();

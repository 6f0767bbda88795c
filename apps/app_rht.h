// The temperature and humidity monitor (device type 5).
#pragma once

// Returns when app_change_request is set.
void app_rht_start();

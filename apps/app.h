// The application core: line set-up, the battery-low input and the
// application selection loop.
#pragma once

bool app_core_get_nrbat_low();
void app_core_configure_GPIO();
// Checks the run-time requests once per pass; a forced reset never returns.
void app_core_check_events();
// Draws the mode title of the current device type.
void app_core_display_mode();
// The application selection loop; never returns.
[[noreturn]] void app_start();

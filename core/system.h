// The hardware watchdog and the forced reset.
#pragma once

int system_watchdog_init();
int system_watchdog_open(const char* watchdog_device);
int system_watchdog_hwfeed();
// Feeds the watchdog when it is active: the call every long loop makes.
void system_watchdog_feed_if_active();
// Stops feeding so that the watchdog resets the device; never returns.
[[noreturn]] void system_forced_reset();
// Drops the handle without closing it, as a restart of the firmware does.
// Only the tests of the virtual meter call it.
void system_watchdog_forget();

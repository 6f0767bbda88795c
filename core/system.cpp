/*
 * Keeps one open watchdog handle in watchdog_fd. system_watchdog_init opens /dev/watchdog and
 * feeds it once. Later feeds go through system_watchdog_hwfeed, gated by the global active flag in
 * system_watchdog_feed_if_active. system_forced_reset simply stops feeding.
 */
#include "core/system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/watchdog.h>

#include "core/globals.h"
#include "hw/log.h"
#include "platform/port.h"

namespace {
// -1 means not open; a second open is refused while this holds a handle.
int watchdog_fd = -1;
}

int system_watchdog_open(const char* watchdog_device)
{
    if (watchdog_fd != -1) {
        std::fprintf(stderr, "Watchdog already opened\n");
        return -1;
    }
    int fd = platform::open(watchdog_device, O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "Could not open %s: %s\n", watchdog_device, std::strerror(errno));
        return fd;
    }
    watchdog_fd = fd;
    return fd;
}

int system_watchdog_hwfeed()
{
    if (watchdog_fd < 0) {
        log_log_message(1, "Watchdog must be opened first!");
        std::fprintf(stderr, "Watchdog must be opened first!\n");
        return -1;
    }
    int dummy = 0;
    int rc = platform::ioctl(watchdog_fd, WDIOC_KEEPALIVE, &dummy);
    if (rc < 0) {
        // errno is saved across the logging so that system_watchdog_init can still report the
        // ioctl's error from it.
        int err = errno;
        log_log_message(1, "Could not pat watchdog");
        std::fprintf(stderr, "Could not pat watchdog: %s\n", std::strerror(err));
        errno = err;
    }
    return rc;
}

int system_watchdog_init()
{
    std::printf("Open WatchDog\n");
    std::fflush(stdout);
    int fd = system_watchdog_open("/dev/watchdog");
    if (fd < 0) return fd;
    int rc = system_watchdog_hwfeed();
    if (rc < 0) std::fprintf(stderr, "Could not init watchdog: %s\n", std::strerror(errno));
    return rc;
}

void system_watchdog_feed_if_active()
{
    if (globals_get_watchdog_active()) system_watchdog_hwfeed();
}

void system_forced_reset()
{
    std::fflush(stdout);
    // Without an open watchdog nothing would ever reset the device, and it
    // would sit here for good: restart it in an orderly way instead.
    if (watchdog_fd < 0) {
        log_log_message(1, "Error: Watchdog not open, rebooting instead");
        platform::reboot();
    }
    // Nothing is fed here, so an open watchdog expires and resets the device.
    for (;;) platform::sleep_us(1000000);
}

void system_watchdog_forget() { watchdog_fd = -1; }

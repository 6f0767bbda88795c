/*
 * Selects a presence detector from its configured name and turns its per-call detections into a
 * held presence value. presence_init must run first: it sets presence_device and resets the hold
 * state. presence_get then reads the AK9753 or the EKMC16 motion line and passes the result
 * through presence_with_hysteresis. It stores that result in the globals and shows the stored
 * latest value on the display.
 */
#include "sensors/presence.h"

#include <cstdint>
#include <string>

#include "core/globals.h"
#include "display/st7565.h"
#include "hw/gpio.h"
#include "hw/log.h"
#include "platform/port.h"
#include "sensors/ak9753.h"

namespace {

enum Device { kNone = 0, kAk9753 = 1, kEkmc16 = 2 };

// EKMC16: motion output (1 = motion) and the line driven with 1 - presence.
constexpr int kEkmc16Gpio = 38;
constexpr int kIndicatorGpio = 82;

constexpr int64_t kHoldNs = 6'000'000'000;

int presence_device = kNone;
// True from a detection until a call finds more than 6 s have passed since it.
bool hp = false;
// Monotonic time in nanoseconds, so that "6 s later" is exact.
int64_t last_new_motion = 0;

}  // namespace

int presence_init()
{
    const std::string name = globals_get_presence_device();
    hp = false;
    last_new_motion = 0;
    if (name == "ak9753") {
        presence_device = kAk9753;
        // The driver's result is ignored, so 0 is returned even when its configuration fails.
        ak9753_initialize(0);
        return 0;
    }
    if (name == "EKMC16") {
        presence_device = kEkmc16;
        gpio_setup(kEkmc16Gpio, "in");
        gpio_setup(kIndicatorGpio, "out");
        // The line starts at 1, which is the value 1 - presence gives with no presence.
        gpio_set_value(kIndicatorGpio, 1);
        return 0;
    }
    presence_device = kNone;
    return -1;
}

int presence_with_hysteresis(int present_now)
{
    const int64_t now = platform::monotonic_ns();
    if (present_now == 1) {
        last_new_motion = now;
        hp = true;
        return 1;
    }
    if (!hp) return 0;
    // After a detection at 0 s, a call at 6.0 s still returns 1 and a call at 6.1 s clears hp. The
    // hold ends only when a call is made.
    if (now - last_new_motion <= kHoldNs) return 1;
    hp = false;
    return 0;
}

int presence_get()
{
    int result = 0;
    if (presence_device == kAk9753) {
        int detected = 0;
        int rc = ak9753_get_human_presence(0, &detected);
        if (rc != 0) return rc;
        // The AK9753 driver applies its own 60 s hold first, so its detections are held by both.
        result = presence_with_hysteresis(detected);
    } else if (presence_device == kEkmc16) {
        // A read failure (-1) counts as no motion.
        result = presence_with_hysteresis(gpio_get_value(kEkmc16Gpio) == 1 ? 1 : 0);
        gpio_set_value(kIndicatorGpio, 1 - result);
    } else {
        log_log_message(1, "Error: Bad human presence device.");
        return -1;
    }
    globals_set_human_presence(result);
    // The display shows the value read back from the store, not result itself.
    ST7565_set_presence(static_cast<int>(globals_get_human_presence(var_type::latest)));
    return 0;
}

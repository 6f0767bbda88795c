/*
 * Maps the configured humidity-device name to one entry of the driver table and forwards reads to
 * that driver. rh_init must run first: it sets rh_device and initialises the chosen driver on bus
 * 0. rh_get finds the same entry again by rh_device.
 */
#include "sensors/rh.h"

#include <array>
#include <cmath>
#include <string>

#include "core/globals.h"
#include "hw/log.h"
#include "sensors/Si7013.h"
#include "sensors/hdc2080.h"

namespace {

enum Device { kNone = 0, kSi7013 = 1, kHdc2080 = 2 };

struct Driver {
    const char* name;
    Device device;
    int (*initialize)(int);
    int (*get)(int, double*);
};
constexpr std::array<Driver, 2> kDrivers{{
    {"Si7013", kSi7013, Si7013_initialize, Si7013_get_rh},
    {"hdc2080", kHdc2080, hdc2080_initialize, hdc2080_get_rh},
}};

int rh_device = kNone;

}  // namespace

int rh_init()
{
    const std::string name = globals_get_rh_device();
    rh_device = kNone;
    for (const auto& d : kDrivers) {
        if (name == d.name) {
            rh_device = d.device;
            // The driver's result is ignored.
            d.initialize(0);
            return 0;
        }
    }
    return -1;
}

int rh_get()
{
    const Driver* driver = nullptr;
    for (const auto& d : kDrivers)
        if (d.device == rh_device) driver = &d;
    if (!driver) {
        log_log_message(1, "Error: Bad RH device.");
        return -1;
    }
    double value = 0.0;
    int rc = driver->get(0, &value);
    if (rc != 0) return rc;
    // A non-finite value is dropped, yet 0 is still returned.
    if (std::isfinite(value)) globals_set_rh(value);
    return 0;
}

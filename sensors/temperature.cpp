/*
 * Picks the temperature chip from its configured name through a driver table, reads it in Celsius
 * and stores the value in the configured unit. temperature_init must run before temperature_get.
 * temperature_set_units also rescales the statistics gathered so far to the new unit.
 */
#include "sensors/temperature.h"

#include <array>
#include <cmath>
#include <string>

#include "core/globals.h"
#include "core/globals_stats.h"
#include "hw/log.h"
#include "sensors/Si7013.h"
#include "sensors/ak9753.h"
#include "sensors/hdc2080.h"

namespace {

enum Device { kNone = 0, kSi7013 = 1, kAk9753 = 2, kHdc2080 = 3 };

struct Driver {
    const char* name;
    Device device;
    int (*initialize)(int);
    int (*get)(int, double*);
};
constexpr std::array<Driver, 3> kDrivers{{
    {"Si7013", kSi7013, Si7013_initialize, Si7013_get_temperature},
    {"ak9753", kAk9753, ak9753_initialize, ak9753_get_temperature},
    {"hdc2080", kHdc2080, hdc2080_initialize, hdc2080_get_temperature},
}};

int temperature_device = kNone;

const Driver* driver()
{
    for (const auto& d : kDrivers)
        if (d.device == temperature_device) return &d;
    return nullptr;
}

}  // namespace

int temperature_init()
{
    const std::string name = globals_get_temperature_device();
    temperature_device = kNone;
    for (const auto& d : kDrivers) {
        if (name == d.name) {
            temperature_device = d.device;
            // The driver's result is ignored.
            d.initialize(0);
            return 0;
        }
    }
    return -1;
}

int temperature_get()
{
    const Driver* d = driver();
    if (!d) {
        log_log_message(1, "Error: Bad temperature device.");
        return -1;
    }
    double celsius = 0.0;
    int rc = d->get(0, &celsius);
    if (rc != 0) return rc;
    // When the unit is "F", 25 C is stored as 77. Any other unit string keeps Celsius.
    const double value = globals_get_temperature_units() == "F" ? 32.0 + 1.8 * celsius : celsius;
    // A non-finite value is not stored, yet 0 is still returned.
    if (std::isfinite(value)) globals_set_temperature(value);
    return 0;
}

void temperature_set_units(std::string_view units)
{
    // Anything but "F" is Celsius, as for the readings.
    const bool was_f = globals_get_temperature_units() == "F";
    const bool is_f = units == "F";
    // The factor and offset passed are those of C = 5/9 * F - 160/9, so 77 F becomes 25 C.
    if (was_f && !is_f) globals_convert_temperature(5.0 / 9.0, -32.0 * 5.0 / 9.0);
    else if (!was_f && is_f) globals_convert_temperature(1.8, 32.0);
    // The unit is stored last, so the comparisons above see the old unit.
    globals_set_temperature_units(units);
}

/*
 * Reads UVB from the VEML6075 driver, divides it by the stored UVB factor and saves it in the
 * globals; uvb_get reads nothing until uvb_init has matched the configured device name.
 */
#include "sensors/uvb.h"

#include <cmath>

#include "core/globals.h"
#include "hw/log.h"
#include "sensors/veml6075.h"

namespace {

constexpr const char* kDeviceName = "VEML6075";

int uvb_device = 0;

}  // namespace

int uvb_init()
{
    uvb_device = globals_get_uvb_device() == kDeviceName ? 1 : 0;
    if (!uvb_device) return -1;
    veml6075_initialize(0);
    return 0;
}

int uvb_get()
{
    if (!uvb_device) {
        log_log_message(1, "Error: Bad UVB device.");
        return -1;
    }
    double uva = 0.0, uvb = 0.0, uvi = 0.0;
    int rc = veml6075_get_uvabi(0, &uva, &uvb, &uvi);
    if (rc != 0) return rc;
    double reading = uvb / globals_get_uvb_factor();
    // Non-finite results, such as those from a zero factor, are not stored, so the previous value
    // stays.
    if (std::isfinite(reading)) globals_set_uvb(reading);
    return 0;
}

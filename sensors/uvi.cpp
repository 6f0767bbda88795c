/*
 * Reads the UV index from the VEML6075 driver and saves it in the globals; uvi_get reads nothing
 * until uvi_init has matched the configured device name.
 */
#include "sensors/uvi.h"

#include <cmath>

#include "core/globals.h"
#include "hw/log.h"
#include "sensors/veml6075.h"

namespace {

constexpr const char* kDeviceName = "VEML6075";

int uvi_device = 0;

}  // namespace

int uvi_init()
{
    uvi_device = globals_get_uvi_device() == kDeviceName ? 1 : 0;
    if (!uvi_device) return -1;
    veml6075_initialize(0);
    return 0;
}

int uvi_get()
{
    if (!uvi_device) {
        log_log_message(1, "Error: Bad UVI device.");
        return -1;
    }
    double uva = 0.0, uvb = 0.0, uvi = 0.0;
    int rc = veml6075_get_uvabi(0, &uva, &uvb, &uvi);
    if (rc != 0) return rc;
    // A non-finite index leaves the stored value as it was.
    if (std::isfinite(uvi)) globals_set_uvi(uvi);
    return 0;
}

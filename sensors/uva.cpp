#include "sensors/uva.h"

#include <cmath>

#include "core/globals.h"
#include "hw/log.h"
#include "sensors/veml6075.h"

namespace {

constexpr const char* kDeviceName = "VEML6075";
// Readings below this are noise of the compensation, shown as none.
constexpr double kFloor = 100.0;

int uva_device = 0;

}  // namespace

int uva_init()
{
    uva_device = globals_get_uva_device() == kDeviceName ? 1 : 0;
    if (!uva_device) return -1;
    veml6075_initialize(0);
    return 0;
}

int uva_get()
{
    if (!uva_device) {
        log_log_message(1, "Error: Bad UVA device.");
        return -1;
    }
    double uva = 0.0, uvb = 0.0, uvi = 0.0;
    int rc = veml6075_get_uvabi(0, &uva, &uvb, &uvi);
    if (rc != 0) return rc;
    double reading = uva / globals_get_uva_factor();
    if (reading < kFloor) reading = 0.0;
    // A zero calibration factor would give no usable number.
    if (std::isfinite(reading)) globals_set_uva(reading);
    return 0;
}

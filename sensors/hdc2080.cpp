#include "sensors/hdc2080.h"

#include <cstdint>

#include "core/globals.h"
#include "hw/i2c.h"
#include "hw/log.h"
#include "platform/port.h"

namespace {

// Every climate chip is on bus 0, whatever the caller says.
constexpr int kBus = 0;
constexpr unsigned char kAddr = 0x40;

constexpr unsigned char kRegTemperatureLow = 0x00;
constexpr unsigned char kRegTemperatureHigh = 0x01;
constexpr unsigned char kRegHumidityLow = 0x02;
constexpr unsigned char kRegHumidityHigh = 0x03;
constexpr unsigned char kRegMeasurementConfig = 0x0F;
// MEAS_TRIG with MEAS_CONF 00: temperature and humidity, 14 bits each.
constexpr unsigned char kStartMeasurement = 0x01;
constexpr uint64_t kMeasurementWaitUs = 50000;

// Whether the data registers hold a finished measurement: the chip clears
// MEAS_TRIG when it is done, and until its first measurement they hold
// power-on zeros (-40 C, 0 %RH), which are no reading.
bool g_measured = false;

bool measurement_done()
{
    unsigned char config = 0;
    if (i2c_get_register_bytes(kBus, kAddr, kRegMeasurementConfig, &config, 1) != 0) return false;
    return (config & kStartMeasurement) == 0;
}

// Two single-byte reads, low then high.
bool read_word(unsigned char low_reg, unsigned char high_reg, unsigned& raw)
{
    unsigned char low = 0, high = 0;
    if (i2c_get_register_bytes(kBus, kAddr, low_reg, &low, 1) != 0) return false;
    if (i2c_get_register_bytes(kBus, kAddr, high_reg, &high, 1) != 0) return false;
    raw = high * 256u + low;
    return true;
}

}  // namespace

int hdc2080_initialize(int)
{
    g_measured = false;
    return 0;
}

int hdc2080_get_temperature(int, double* val)
{
    unsigned raw = 0;
    if (i2c_set_register_1_byte(kBus, kAddr, kRegMeasurementConfig, kStartMeasurement) != 0) {
        log_log_message(1, "Error: Unable to read temperature sensor");
        return 1;
    }
    platform::sleep_us(kMeasurementWaitUs);
    g_measured = measurement_done();
    if (!g_measured || !read_word(kRegTemperatureLow, kRegTemperatureHigh, raw)) {
        log_log_message(1, "Error: Unable to read temperature sensor");
        return 1;
    }
    *val = -40.0 + 165.0 * raw / 65536.0 + globals_get_temperature_offset() * 5.0 / 9.0;
    return 0;
}

int hdc2080_get_rh(int, double* val)
{
    unsigned raw = 0;
    if (!g_measured || !measurement_done() || !read_word(kRegHumidityLow, kRegHumidityHigh, raw)) {
        log_log_message(1, "Error: Unable to read RH sensor");
        return 1;
    }
    *val = 100.0 * raw / 65536.0 + globals_get_rh_offset();
    return 0;
}

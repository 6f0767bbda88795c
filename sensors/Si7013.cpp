#include "sensors/Si7013.h"

#include <array>
#include <cstdint>

#include "core/globals.h"
#include "hw/i2c.h"
#include "hw/log.h"
#include "platform/port.h"

namespace {

// Every climate chip is on bus 0, whatever the caller says.
constexpr int kBus = 0;
constexpr unsigned char kAddr = 0x40;

constexpr unsigned char kCmdWriteUser1 = 0xE6;
constexpr unsigned char kUser1Setting = 0x02;
// Measurements without clock stretching, and how long each is given.
constexpr unsigned char kCmdMeasureTemperature = 0xF3;
constexpr uint64_t kTemperatureWaitUs = 100000;
constexpr unsigned char kCmdMeasureRh = 0xF5;
constexpr uint64_t kRhWaitUs = 50000;

// Result: MSB, LSB, CRC. The low bits of the LSB are status, not data.
constexpr int kResultBytes = 3;
constexpr unsigned kTemperatureMask = 0xFC;
constexpr unsigned kRhMask = 0xF0;

// CRC-8, x^8 + x^5 + x^4 + 1, initial value 0.
constexpr uint32_t kCrcPolynomial = 0x131;

constexpr double kRhMax = 100.0;
constexpr double kRhLow = 0.01;
constexpr double kRhLowReading = 0.1;

// The result's CRC divides the whole 24 bits with no remainder.
bool crc_ok(const std::array<unsigned char, kResultBytes>& r)
{
    uint32_t rem = static_cast<uint32_t>(r[0]) << 16 | static_cast<uint32_t>(r[1]) << 8 | r[2];
    uint32_t divisor = kCrcPolynomial << 15;  // top bit at bit 23
    for (int bit = 23; bit >= 8; --bit) {
        if (rem & (1u << bit)) rem ^= divisor;
        divisor >>= 1;
    }
    return rem == 0;
}

// Starts a measurement, waits for it and reads the 16-bit result.
int measure(unsigned char cmd, uint64_t wait_us, unsigned mask, const char* crc_error, unsigned& raw)
{
    if (i2c_send_command_byte(kBus, kAddr, cmd) != 0) return -1;
    platform::sleep_us(wait_us);
    std::array<unsigned char, kResultBytes> r{};
    if (i2c_get_bytes(kBus, kAddr, r.data(), kResultBytes) != 0) return -1;
    if (!crc_ok(r)) {
        log_log_message(1, crc_error);
        return -2;
    }
    raw = r[0] * 256u + (r[1] & mask);
    return 0;
}

}  // namespace

int Si7013_initialize(int)
{
    i2c_set_register_1_byte(kBus, kAddr, kCmdWriteUser1, kUser1Setting);
    return 0;
}

int Si7013_get_temperature(int, double* val)
{
    unsigned raw = 0;
    int rc = measure(kCmdMeasureTemperature, kTemperatureWaitUs, kTemperatureMask, "Error: Bad Si7013 Temp CRC", raw);
    if (rc != 0) return rc;
    *val = -46.85 + 175.72 * raw / 65536.0 + globals_get_temperature_offset() * 5.0 / 9.0;
    return 0;
}

int Si7013_get_rh(int, double* val)
{
    unsigned raw = 0;
    int rc = measure(kCmdMeasureRh, kRhWaitUs, kRhMask, "Error: Bad Si7013 RH CRC", raw);
    if (rc != 0) return rc;
    double rh = -6.0 + 125.0 * raw / 65536.0 + globals_get_rh_offset();
    if (rh > kRhMax) rh = kRhMax;
    if (rh < kRhLow) rh = kRhLowReading;
    *val = rh;
    return 0;
}

/*
 * Drives an INA260 current, voltage and power monitor whose bus and address the caller passes on
 * each call. Each getter reads one 16-bit register through read_register, most significant byte
 * first, and multiplies the raw count by that register's fixed LSB. ina260_initialize only writes
 * the fixed configuration through ina260_set_config. No state is kept between calls.
 */
#include "sensors/ina260.h"

#include "hw/i2c.h"

namespace {

// 16-bit registers, most significant byte first.
constexpr unsigned char kRegConfig = 0x00;
constexpr unsigned char kRegCurrent = 0x01;
constexpr unsigned char kRegBusVoltage = 0x02;
constexpr unsigned char kRegPower = 0x03;
[[maybe_unused]] constexpr unsigned char kRegManufacturerId = 0xFE;

// 128 averages, 1.1 ms voltage and current conversions, continuous.
constexpr unsigned kConfig = 0x6927;

// Raw 800 is 1.0 A.
constexpr double kCurrentLsb = 0.00125;  // A
// Raw 10000 is 12.5 V.
constexpr double kVoltageLsb = 0.00125;  // V
// Raw 150 is 1.5 W.
constexpr double kPowerLsb = 0.01;       // W
constexpr unsigned kSignBit = 0x8000;

bool read_register(int bus, unsigned char addr, unsigned char reg, unsigned& raw)
{
    return i2c_get_register_word(bus, addr, reg, &raw, true) == 0;
}

}  // namespace

int ina260_initialize(int i2c_bus_num, unsigned char device_addr)
{
    return ina260_set_config(i2c_bus_num, device_addr, kConfig);
}

int ina260_set_config(int i2c_bus_num, unsigned char bus_addr, unsigned int config)
{
    // 0x6927 is sent as 0x69 then 0x27.
    const auto msb = static_cast<unsigned char>((config >> 8) & 0xFF);
    const auto lsb = static_cast<unsigned char>(config & 0xFF);
    // Any nonzero I2C result becomes 1.
    return i2c_set_register_2_bytes(i2c_bus_num, bus_addr, kRegConfig, msb, lsb) == 0 ? 0 : 1;
}

int ina260_get_bus_voltage(int i2c_bus_num, unsigned char bus_addr, double* volts)
{
    unsigned raw = 0;
    if (!read_register(i2c_bus_num, bus_addr, kRegBusVoltage, raw)) return 1;
    *volts = raw * kVoltageLsb;
    return 0;
}

int ina260_get_current(int i2c_bus_num, unsigned char bus_addr, double* amps)
{
    unsigned raw = 0;
    if (!read_register(i2c_bus_num, bus_addr, kRegCurrent, raw)) return 1;
    // A reversed segment current is not a reading.
    if (raw & kSignBit) return 2;
    *amps = raw * kCurrentLsb;
    return 0;
}

int ina260_get_power(int i2c_bus_num, unsigned char bus_addr, double* watts)
{
    unsigned raw = 0;
    // The power register is scaled as unsigned, with no sign test.
    if (!read_register(i2c_bus_num, bus_addr, kRegPower, raw)) return 1;
    *watts = raw * kPowerLsb;
    return 0;
}

#include "sensors/bq25892.h"

#include <cstdint>
#include <cstdio>

#include "hw/i2c.h"
#include "hw/log.h"
#include "platform/port.h"

namespace {

constexpr unsigned char kAddr = 0x6B;

// REG00 input source control: input current limit.
constexpr unsigned char kRegInput = 0x00;
constexpr unsigned char kInputLowCurrent = 0x06;
constexpr unsigned char kInputHighCurrent = 0x64;
// REG02 ADC control: one conversion started by writing 0x9D; bit 7 stays
// set while it runs.
constexpr unsigned char kRegAdc = 0x02;
constexpr unsigned char kAdcStart = 0x9D;
constexpr unsigned char kAdcBusy = 0x80;
constexpr uint64_t kConversionWaitUs = 1000;
constexpr int kMaxPolls = 1000;
// REG06 charge voltage.
constexpr unsigned char kRegChargeVoltage = 0x06;
constexpr unsigned char kChargeVoltage = 0x5F;
// REG09 control: bit 5 set disconnects the battery (BATFET off).
constexpr unsigned char kRegControl = 0x09;
constexpr unsigned char kBatfetOff = 0x20;
constexpr unsigned char kShutDown = 0x64;
// REG0B status: input source in bits 7:5, charge status in bits 4:3.
constexpr unsigned char kRegStatus = 0x0B;
constexpr unsigned char kInputSourceMask = 0xE0;
constexpr unsigned char kChargeStatusMask = 0x18;
constexpr unsigned char kChargeDone = 0x18;
// REG0E battery voltage in bits 6:0.
constexpr unsigned char kRegBatteryVoltage = 0x0E;
constexpr unsigned char kBatteryVoltageMask = 0x7F;
constexpr double kBatteryVoltageBase = 2.304;
constexpr double kBatteryVoltageSpan = 2.544;
constexpr double kBatteryVoltageSteps = 127.0;
// What the voltage reads when no conversion result can be had.
constexpr double kNoVoltage = 9.99;

bool low_current_mode = false;

bool read_register(unsigned char reg, unsigned char& value)
{
    return i2c_get_register_bytes(0, kAddr, reg, &value, 1) == 0;
}

int write_register(unsigned char reg, unsigned char value) { return i2c_set_register_1_byte(0, kAddr, reg, value); }

bool charge_done(unsigned char status) { return (status & kChargeStatusMask) == kChargeDone; }

// Polls the conversion; false when it never finishes.
bool conversion_finished()
{
    for (int poll = 0; poll < kMaxPolls; ++poll) {
        unsigned char adc = kAdcBusy;
        // An unreadable register counts as still busy.
        if (read_register(kRegAdc, adc) && (adc & kAdcBusy) == 0) return true;
    }
    return false;
}

}  // namespace

int bq25892_initialize(int)
{
    write_register(kRegInput, kInputLowCurrent);
    write_register(kRegChargeVoltage, kChargeVoltage);
    low_current_mode = true;
    return 0;
}

bool bq25892_rbat_mode(int i2c_bus_num)
{
    unsigned char value = 0;
    if (!read_register(kRegAdc, value)) return false;
    bq25892_initialize(i2c_bus_num);
    if (!read_register(kRegControl, value)) return false;
    return (value & kBatfetOff) == 0;
}

int bq25892_shut_down(int) { return write_register(kRegControl, kShutDown); }

bool bq25892_charging(int)
{
    unsigned char status = 0;
    if (!read_register(kRegStatus, status)) return false;
    if (charge_done(status) && !low_current_mode) {
        write_register(kRegInput, kInputLowCurrent);
        low_current_mode = true;
    }
    return (status & kInputSourceMask) != 0;
}

double bq25892_get_battery_voltage(int)
{
    double volts = kNoVoltage;
    write_register(kRegAdc, kAdcStart);
    platform::sleep_us(kConversionWaitUs);
    if (conversion_finished()) {
        unsigned char code = 0;
        // A failed read is no reading, not 2.304 V.
        if (read_register(kRegBatteryVoltage, code))
            volts = kBatteryVoltageBase + (code & kBatteryVoltageMask) / kBatteryVoltageSteps * kBatteryVoltageSpan;
        else
            log_log_message(1, "Error: Unable to read battery voltage");
    }

    unsigned char status = 0;
    if (!read_register(kRegStatus, status)) {
        log_log_message(1, "Error: Unable to read charge status");
        return volts;
    }
    // High current while charging; low again once charge_done is seen by
    // bq25892_charging.
    if (!charge_done(status) && low_current_mode) {
        write_register(kRegInput, kInputHighCurrent);
        low_current_mode = false;
    }
    std::printf("Charge mode = %s\n", low_current_mode ? "Low" : "High");
    std::fflush(stdout);
    return volts;
}

/*
 * Reads an AK9753 infrared sensor on bus 0 and turns changes in its first IR channel into a
 * presence flag that is held for a time. ak9753_initialize waits for power-up, writes the three
 * configuration registers and clears the detection state. ak9753_set_ir_sensor_values fills
 * ir_current_level through read_data. ak9753_get_human_presence refreshes those levels and
 * compares channel 1 with the value seen on the previous call. The detection state lives in
 * file-scope variables that every caller shares.
 */
#include "sensors/ak9753.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/globals.h"
#include "hw/i2c.h"
#include "hw/log.h"
#include "platform/port.h"

namespace {

// Every AK9753 access is on bus 0, whatever the caller says.
constexpr int kBus = 0;
constexpr unsigned char kAddr = 0x64;

// Status registers: ST1 and INTST before the data, ST2 after it.
constexpr unsigned char kRegSt1 = 0x04;
constexpr unsigned char kRegIntst = 0x05;
constexpr unsigned char kRegSt2 = 0x10;
// Data: signed 16 bits, low byte first.
constexpr std::array<unsigned char, 4> kRegIrLow{0x06, 0x08, 0x0A, 0x0C};
constexpr unsigned char kRegTemperatureLow = 0x0E;

// Soft reset (CNTL2), continuous mode 0 (ECNTL1), interrupts off (EINTEN).
constexpr std::array<std::pair<unsigned char, unsigned char>, 3> kInitWrites{{
    {0x1D, 0x01},
    {0x1C, 0x0C},
    {0x1B, 0x00},
}};
constexpr uint64_t kPowerUpWaitUs = 3000;

// Degrees C = (count + 18048) / 512 - 10.
constexpr double kTemperatureCountOffset = 18048.0;
// This is 1/512. A count of 0 gives 18048 / 512 - 10 = 25.25 degrees C before the user offset.
constexpr double kTemperatureScale = 0.001953125;
constexpr double kTemperatureBase = -10.0;

constexpr int kHysteresisSecs = 60;
constexpr int64_t kNsPerSec = 1'000'000'000;

std::array<double, 4> ir_current_level{};
double ir_level = 0.0;
double ir_level_last = 0.0;
bool state_is_present = false;
// Set to the time of the last jump above the threshold. Presence is cleared only once this is more
// than hysteresis_time seconds old.
int64_t last_present_time = 0;  // monotonic nanoseconds
int hysteresis_time = kHysteresisSecs;

bool read_byte(unsigned char reg, unsigned char& value)
{
    return i2c_get_register_bytes(kBus, kAddr, reg, &value, 1) == 0;
}

// Low byte, then high byte, as a signed count.
bool read_signed(unsigned char low_reg, int& value)
{
    unsigned char low = 0, high = 0;
    if (!read_byte(low_reg, low) || !read_byte(static_cast<unsigned char>(low_reg + 1), high)) return false;
    // The bytes are joined as an unsigned 16-bit value and then reinterpreted as int16_t, so high
    // 0xFF and low 0xFE give -2.
    value = static_cast<int16_t>(static_cast<uint16_t>(high << 8 | low));
    return true;
}

// ST1 and INTST open a data read; ST2 ends it.
bool read_data(unsigned char first_low_reg, std::span<int> counts)
{
    unsigned char status = 0;
    // Only the success of each status read matters; the byte values are overwritten and never
    // checked.
    if (!read_byte(kRegSt1, status) || !read_byte(kRegIntst, status)) return false;
    // Count i comes from first_low_reg + 2 * i, so IR1 .. IR4 are at 0x06 .. 0x0C. A failed read
    // stops the loop with counts only partly written.
    for (size_t i = 0; i < counts.size(); ++i)
        if (!read_signed(static_cast<unsigned char>(first_low_reg + 2 * i), counts[i])) return false;
    return read_byte(kRegSt2, status);
}

}  // namespace

int ak9753_initialize(int)
{
    platform::sleep_us(kPowerUpWaitUs);
    int rc = 0;
    // rc keeps only the result of the last write, so a failure of an earlier write is not
    // reported.
    for (const auto& [reg, value] : kInitWrites) rc = i2c_set_register_1_byte(kBus, kAddr, reg, value);
    ir_current_level = {};
    ir_level = 0.0;
    ir_level_last = 0.0;
    state_is_present = false;
    last_present_time = 0;
    hysteresis_time = kHysteresisSecs;
    return rc;
}

int ak9753_set_ir_sensor_values(int)
{
    std::array<int, kRegIrLow.size()> counts{};
    // A failed read would otherwise look like a jump of the IR level.
    if (!read_data(kRegIrLow[0], counts)) {
        log_log_message(1, "Error: Unable to read AK9753 IR sensor");
        return 1;
    }
    // Copying only after the whole read has succeeded keeps the previous levels when a read fails.
    for (size_t i = 0; i < counts.size(); ++i) ir_current_level[i] = counts[i];
    return 0;
}

std::array<double, 4> ak9753_get_ir_levels() { return ir_current_level; }

int ak9753_get_human_presence(int i2c_bus_num, int* val)
{
    // On failure this returns 1 and leaves *val, ir_level and ir_level_last untouched.
    int rc = ak9753_set_ir_sensor_values(i2c_bus_num);
    if (rc != 0) return rc;
    ir_level = ir_current_level[0];
    const double threshold = globals_get_hp_relative_threshold_count();
    const int64_t now = platform::monotonic_ns();
    // Both directions are tested, so this is an absolute difference against a strict threshold.
    // With threshold 50, last 1000 and now 940, the difference is 60 and presence is set.
    if (ir_level - ir_level_last > threshold || ir_level_last - ir_level > threshold) {
        state_is_present = true;
        last_present_time = now;
    } else if (now - last_present_time > hysteresis_time * kNsPerSec) {
        // A jump at 0 s followed by quiet readings still reports 1 at 59 s. The first quiet call
        // more than 60 s after the jump reports 0.
        state_is_present = false;
    }
    *val = state_is_present ? 1 : 0;
    // Updated on every call, so only the change between consecutive calls counts. A slow drift
    // never exceeds the threshold.
    ir_level_last = ir_level;
    return 0;
}

int ak9753_get_temperature(int, double* val)
{
    std::array<int, 1> count{};
    if (!read_data(kRegTemperatureLow, count)) {
        log_log_message(1, "Error: Unable to read AK9753 temperature");
        return 1;
    }
    *val = (count[0] + kTemperatureCountOffset) * kTemperatureScale + kTemperatureBase +
           globals_get_temperature_offset() * 5.0 / 9.0;
    return 0;
}

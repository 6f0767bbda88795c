/*
 * Controls TCA9548 multiplexers by sending one control byte to 0x70 plus the multiplexer number.
 * Multiplexer and channel numbers are range-checked before anything is sent.
 */
#include "sensors/tca9548.h"

#include "hw/i2c.h"
#include "hw/log.h"

namespace {

// Address pins A2..A0 give 0x70 .. 0x77.
constexpr unsigned char kBaseAddr = 0x70;
constexpr int kMaxTcaNum = 7;
// The control byte has one bit per channel; bit 0 is channel 1.
constexpr int kChannels = 8;
constexpr unsigned char kAllOff = 0x00;

int send_control(int bus, int tca_num, unsigned char control)
{
    if (tca_num < 0 || tca_num > kMaxTcaNum) {
        log_log_message(1, "Error: Bad TCA9548 number");
        return -1;
    }
    return i2c_send_command_byte(bus, static_cast<unsigned char>(kBaseAddr + tca_num), control) == 0 ? 0 : 1;
}

}  // namespace

int tca9548_initialize(int i2c_bus_num, int tca_num) { return send_control(i2c_bus_num, tca_num, kAllOff); }

int tca9548_select_channel(int i2c_bus_num, int tca_num, int channel)
{
    if (channel < 0 || channel > kChannels) {
        log_log_message(1, "Error: Bad TCA9548 channel");
        return -1;
    }
    // Channel 3 gives 1 << 2 = 0x04. Each write replaces the whole previous selection.
    const auto control = static_cast<unsigned char>(channel == 0 ? kAllOff : 1u << (channel - 1));
    return send_control(i2c_bus_num, tca_num, control);
}

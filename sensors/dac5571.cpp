#include "sensors/dac5571.h"

#include "hw/i2c.h"

namespace {

constexpr unsigned char kAddr = 0x4C;

// Two bytes: 0 0 PD1 PD0 D7 D6 D5 D4, then D3 D2 D1 D0 x x x x; PD = 00 is
// normal operation.
struct Code {
    unsigned char first;
    unsigned char second;
};
constexpr Code kFullScale{0x0F, 0xF0};
constexpr Code kZeroScale{0x00, 0x00};

int send(int bus, Code code) { return i2c_set_register_1_byte(bus, kAddr, code.first, code.second) == 0 ? 0 : 1; }

}  // namespace

int dac5571_initialize(int) { return 0; }

int dac5571_set_full_scale(int i2c_bus_num) { return send(i2c_bus_num, kFullScale); }

int dac5571_set_zero_scale(int i2c_bus_num) { return send(i2c_bus_num, kZeroScale); }

// AK9753 four-channel infrared sensor at 0x64 on bus 0: presence from
// changes of the IR1 count, and the chip's own temperature.
#pragma once

#include <array>

// Configures continuous measurement and clears the detection state; the
// result of the last configuration write.
int ak9753_initialize(int i2c_bus_num);
// Reads IR1 .. IR4; 0, or 1 when the chip cannot be read (levels kept).
int ak9753_set_ir_sensor_values(int i2c_bus_num);
// The IR1 .. IR4 counts of the last successful read.
std::array<double, 4> ak9753_get_ir_levels();
// 1 in *val while presence is detected; 0, or 1 on a failed read.
int ak9753_get_human_presence(int i2c_bus_num, int* val);
// Degrees C with the user offset; 0, or 1 on a failed read.
int ak9753_get_temperature(int i2c_bus_num, double* val);

// DAC5571 8-bit DAC at 0x4C (the switch-off line of non-rechargeable
// battery meters).
#pragma once

// Nothing to set up; returns 0.
int dac5571_initialize(int i2c_bus_num);
// Output code 0xFF / 0x00; 0 or 1.
int dac5571_set_full_scale(int i2c_bus_num);
int dac5571_set_zero_scale(int i2c_bus_num);

// Si7013 temperature and humidity sensor at 0x40 on bus 0.
#pragma once

// Writes user register 1; returns 0.
int Si7013_initialize(int i2c_bus_num);
// Degrees C with the user offset; 0, -1 (I2C failure) or -2 (bad CRC).
int Si7013_get_temperature(int i2c_bus_num, double* val);
// %RH with the user offset, limited to 0.1 .. 100; 0, -1 or -2.
int Si7013_get_rh(int i2c_bus_num, double* val);

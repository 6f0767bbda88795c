// HDC2080 temperature and humidity sensor at 0x40 on bus 0.
#pragma once

// Nothing to set up; returns 0.
int hdc2080_initialize(int i2c_bus_num);
// Starts a temperature and humidity measurement and reads the temperature
// (degrees C with the user offset); 0 or 1.
int hdc2080_get_temperature(int i2c_bus_num, double* val);
// Humidity of the last measurement (%RH with the user offset); 0 or 1.
int hdc2080_get_rh(int i2c_bus_num, double* val);

// INA260 current, voltage and power monitor (address given by the caller).
// Results: 0, 1 on an I2C failure, 2 for a negative current; the output is
// written only on 0.
#pragma once

// Configuration 0x6927; 0 or 1.
int ina260_initialize(int i2c_bus_num, unsigned char device_addr);
int ina260_set_config(int i2c_bus_num, unsigned char bus_addr, unsigned int config);
int ina260_get_bus_voltage(int i2c_bus_num, unsigned char bus_addr, double* volts);
int ina260_get_current(int i2c_bus_num, unsigned char bus_addr, double* amps);
int ina260_get_power(int i2c_bus_num, unsigned char bus_addr, double* watts);

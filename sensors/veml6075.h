// VEML6075 UVA/UVB light sensor: compensated UVA, UVB and UV index with
// automatic integration time.
#pragma once

// 0, 1 (sensor not found), 2 (bad ID) or 3 (configuration write failed).
int veml6075_initialize(int i2c_bus_num);
// Writes the current integration-time index; 0 or 3.
int veml6075_set_integration_time(int i2c_bus_num);
// Compensated UVA and UVB (counts at the shortest integration time) and the
// UV index; 0, or 1 with no output written.
int veml6075_get_uvabi(int i2c_bus_num, double* uva_ret, double* uvb_ret, double* uvi_ret);

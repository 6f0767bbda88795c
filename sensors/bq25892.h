// BQ25892 battery charger at 0x6B: battery mode, charge state, charge
// current mode, battery voltage and shut-down.
#pragma once

// Low input current and the charge voltage; returns 0.
int bq25892_initialize(int i2c_bus_num);
// True when the unit runs on its rechargeable battery (BATFET on); false
// when the charger does not answer.
bool bq25892_rbat_mode(int i2c_bus_num);
// Disconnects the battery; the write's result.
int bq25892_shut_down(int i2c_bus_num);
// True while an input source is present; drops to low-current mode once
// charging is done.
bool bq25892_charging(int i2c_bus_num);
// Volts; 9.99 when no conversion result can be had. Prints the charge mode.
double bq25892_get_battery_voltage(int i2c_bus_num);

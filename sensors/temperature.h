// Temperature from the configured chip into the device state store.
#pragma once

#include <string_view>

// Picks the driver from temperature_device ("Si7013", "ak9753", "hdc2080")
// and initialises it; 0, or -1 for any other name.
int temperature_init();
// Reads and stores the temperature in temperature_units ("F" or Celsius);
// 0, the driver's code, or -1 for an unknown device.
int temperature_get();

// Sets temperature_units and converts the temperature statistic gathered so
// far to it, so that a report after the change averages one unit only.
void temperature_set_units(std::string_view units);

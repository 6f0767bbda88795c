// Relative humidity from the configured chip into the device state store.
#pragma once

// Picks the driver from rh_device ("Si7013", "hdc2080") and initialises it;
// 0, or -1 for any other name.
int rh_init();
// Reads and stores the humidity; 0, the driver's code, or -1 for an
// unknown device.
int rh_get();

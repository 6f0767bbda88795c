// TCA9548 eight-channel I2C multiplexer at 0x70 + tca_num.
#pragma once

// All channels off; 0 or 1.
int tca9548_initialize(int i2c_bus_num, int tca_num);
// Connects channel 1 .. 8 alone, or none for 0; 0, 1 on an I2C failure,
// -1 for a multiplexer or channel number out of range (nothing sent).
int tca9548_select_channel(int i2c_bus_num, int tca_num, int channel);

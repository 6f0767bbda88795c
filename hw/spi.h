// The graphic LCD's SPI link: /dev/spidev1.0, chip select on GPIO 53,
// command/data select (A0) on GPIO 47.
#pragma once

int spi_init();
int spi_xmit_OLED(unsigned char byte_val, int data_flag);

// I2C through i2c-dev: one combined I2C_RDWR request per transaction,
// up to 20 attempts. All return 0 on success and 1 on failure.
#pragma once

int i2c_get_register_word(int bus_num, unsigned char addr, unsigned char reg, unsigned int* val, bool msb_first);
int i2c_get_register_bytes(int bus_num, unsigned char addr, unsigned char reg, unsigned char* bytes, int count);
int i2c_get_bytes(int bus_num, unsigned char addr, unsigned char* buf, int count);
int i2c_set_register_word(int bus_num, unsigned char addr, unsigned char reg, unsigned int value);
int i2c_set_register_1_byte(int bus_num, unsigned char addr, unsigned char reg, unsigned char value);
int i2c_set_register_2_bytes(int bus_num, unsigned char addr, unsigned char reg, unsigned char value1, unsigned char value2);
int i2c_send_command_byte(int bus_num, unsigned char addr, unsigned char cmd);

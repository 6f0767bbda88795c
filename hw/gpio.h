// GPIO lines through sysfs, addressed by kernel GPIO number.
#pragma once

int gpio_setup(int gpio_num, const char* dir_str);
int gpio_export_gpio(int gpio_num);
int gpio_unexport_gpio(int gpio_num);
int gpio_set_direction(int gpio_num, const char* dir_str);
int gpio_set_value(int gpio_num, int logic_value);
int gpio_get_value(int gpio_num);

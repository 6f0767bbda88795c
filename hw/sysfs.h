// Whole-attribute access to sysfs files.
#pragma once

int sysfs_get_int(const char* sysfs_fn);
int sysfs_set_int(const char* sysfs_fn, int set_val);
// get_ca must hold at least 101 characters.
int sysfs_get_char_array(const char* sysfs_fn, char* get_ca);
int sysfs_set_char_array(const char* sysfs_fn, const char* set_ca);

// Cloud-to-device commands: short text commands that change settings, ask
// for single values or start maintenance actions. Run on the IoT client's
// thread.
#pragma once

// 0 done (also for replies that report a bad variable or an unknown
// command), -1 bad value or empty message, -2 missing argument, -3 value out
// of range.
int c2d_process_command(const char* text);
// Factory settings; the Wi-Fi network too unless keep_wifi is "KEEPWIFI".
int c2d_set_defaults(const char* keep_wifi);
// 0, or -2 for a URL without a usable file name.
int c2d_update_firmware(const char* url);
int c2d_copy_config_file(const char* url);

// Cloud-to-device commands: short text commands that change settings, ask
// for single values or start maintenance actions. Run on the IoT client's
// thread.
#pragma once

#include <string>

// 0 done (also for replies that report a bad variable or an unknown
// command), -1 bad value or empty message, -2 missing argument (or a
// refused download), -3 value out of range.
int c2d_process_command(const char* text);
// At the start of normal operation: no wrong access code counts yet, and
// a code shorter than 8 characters is logged as one that can be guessed.
void c2d_init();
// Factory settings; the Wi-Fi network too unless keep_wifi is "KEEPWIFI".
int c2d_set_defaults(const char* keep_wifi);
// 0 when the download was taken (the meter then restarts); -2 for a URL or
// file name that is refused, a failed download, a firmware whose
// signature does not verify, or a release older than the running firmware
// unless allow_older (nothing is kept, no restart).
int c2d_update_firmware(const char* url, bool allow_older = false);
// 0 when the file was copied into the configuration directory (the meter
// then restarts); -2 when the URL or file name is refused, the download
// fails or the file is over 64 KB (nothing is kept, no restart).
int c2d_copy_config_file(const char* url);

// The command as it may be shown in a console or a log: an access code and
// a Wi-Fi passphrase are masked.
std::string c2d_mask_command(const char* text);

// Files of the configuration directory that the commands use. The access
// codes file (mode 0600) holds the records "Firmware update code",
// "Config copy code" and "System reset code"; while a code is not set its
// command does not exist. The firmware key is the PEM public key that
// signs firmware downloads.
inline constexpr char C2D_ACCESS_CODES_FILE[] = "accesscodes.csv";
inline constexpr char C2D_FIRMWARE_KEY_FILE[] = "firmware-key.pem";

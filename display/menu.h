// The set-up menu opened with S1 on a unit with the LCD: device, hardware
// and network information, Wi-Fi, temperature unit, IoT location strings,
// the mains-line filter and, on evaluation units, the application.
#pragma once

#include <string>

// Runs the main menu until the user backs out, then redraws the
// application's mode line.
void menu_main();
void menu_setup_wifi();
// Store the IoT strings (identity and location, or the location only) and
// restart the IoT connection.
void menu_update_iot_strings();
void menu_update_iot_config_strings();

// The IP Info screen for the given network state; ssid is empty when the
// name could not be had.
void menu_draw_ip_info(bool network, bool internet, const std::string& ssid, bool have_ssid, const std::string& ip);

// Wi-Fi and network state: connman, its provisioning file and the system
// tools whose output the firmware reads back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Access-point tables: at most this many entries of at most 199 characters.
inline constexpr int WIFI_MAX_APS = 100;
inline constexpr int WIFI_AP_TEXT = 200;
// The menu's pick list offers at most this many networks.
inline constexpr int WIFI_MENU_APS = 50;
// connman's provisioning file for the meter's network.
inline constexpr char WIFI_CONNMAN_CONFIG[] = "/var/lib/connman/orvex.config";
// Switching the radio on. Its complaint "Error wifi: Already enabled",
// whenever the radio was on, is no fault and would read as one on the
// console: connman's standard error is dropped.
inline constexpr char WIFI_ENABLE_COMMAND[] = "connmanctl enable wifi 2>/dev/null";

// Stands for "no passphrase" where a passphrase is expected (24 characters).
extern const char* const kWifiNoPassphrase;

// Reads connman's service list: the Wi-Fi services' names and identifiers,
// at most min(capacity, 100). The number of entries, or -1 when the file
// cannot be opened.
int wifi_parse_access_points(const char* file, std::vector<std::string>& names, std::vector<std::string>& ids,
                             int capacity);
// Scans and lists the access points (reloading the driver when connman
// gives no list); the number found.
int wifi_get_aps(std::vector<std::string>& names, std::vector<std::string>& ids);
// The visible access points as JSON for the direct method: 0, 1 (max_size
// above 5000) or 2 (the text would not fit; buffer untouched).
int wifi_access_points_to_json(char* json_string, int max_size);
// The longest network name a Wi-Fi network has, and the longest passphrase
// (63 characters, or a key of 64 hexadecimal digits): connman refuses a
// longer one, and the meter would lose the network it has.
inline constexpr size_t WIFI_MAX_SSID = 32;
inline constexpr size_t WIFI_MAX_PASSPHRASE = 63;
// True when the name and the passphrase are within those lengths.
bool wifi_credentials_fit(std::string_view ssid, std::string_view passphrase);
// Writes connman's provisioning file for a network: 0, or -1 when it cannot
// be written, a text holds a control character or is too long. The
// no-passphrase placeholder (or an empty passphrase) leaves the passphrase out.
int wifi_write_config_file(const char* ssid, const char* passphrase);
// Clears connman's stored networks and settings.
void wifi_forget();
// Menu dialogs: choose a scanned network, or type its name and passphrase.
void wifi_connect();
void wifi_set_ssid_pw_manually();
// True when connman reports the state online or ready; drives the LAN LED.
bool wifi_state_online();
// 0 with the connected network's name; -1 file not readable, -2 more than
// one line, -3 no network.
int wifi_get_ssid(std::string& out);
// The IPv4 address of eth0, else of wlan0, else "N/A".
void network_get_ip_address(std::string& out);
// True when the internet is reachable (the probe host resolves); prints
// "Success" or "Failed" and drives the WAN LED.
bool network_internet_connectivity();
// True when the system reports network time on; drives the NTP LED.
bool network_time_on();
// True when the system reports the clock synchronised.
bool network_NTP_synchronized();
// True when the host name resolves.
bool network_lookup_host(const char* host);
// Waits up to `seconds` for the network (reloading the Wi-Fi driver when it
// does not come), then up to 30 s for network time.
void wait_for_network(int seconds);

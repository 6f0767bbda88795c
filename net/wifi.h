// Wi-Fi and network state.
#pragma once

#include <string>

int wifi_forget();
// Menu dialogs: choose a scanned network, or type its name and passphrase.
void wifi_connect();
void wifi_set_ssid_pw_manually();
// True when connman reports the state online or ready.
bool wifi_state_online();
// 0 with the connected network's name; -1 file not readable, -2 more than
// one line, -3 no network.
int wifi_get_ssid(std::string& out);
// The IPv4 address of eth0, else of wlan0, else "N/A".
void network_get_ip_address(std::string& out);
// True when the probe host name resolves.
bool network_internet_connectivity();

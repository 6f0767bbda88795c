#include "net/wifi.h"

// The Wi-Fi module comes with the network work; until then the meter has no
// network and these answer so.
int wifi_forget() { return 0; }

void wifi_connect() {}

void wifi_set_ssid_pw_manually() {}

bool wifi_state_online() { return false; }

int wifi_get_ssid(std::string& out)
{
    out.clear();
    return -3;
}

void network_get_ip_address(std::string& out) { out = "N/A"; }

bool network_internet_connectivity() { return false; }

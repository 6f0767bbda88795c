#include "net/wifi.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/globals.h"
#include "core/system.h"
#include "display/st7565.h"
#include "hw/gpio.h"
#include "platform/port.h"

// Most of the Wi-Fi module comes with the network work; until then the
// dialogs do nothing, and the state questions the application core asks
// each pass run connman and timedatectl as the meter does.

namespace {

constexpr int kNetworkTimeWaitS = 30;
constexpr int kDriverReloads = 5;

// Runs a tool into a scratch file of the configuration directory and tells
// whether any line of its output contains one of the phrases.
bool tool_says(const char* command, const char* file, std::initializer_list<std::string_view> phrases)
{
    const std::string path = config_path(file);
    platform::shell((std::string(command) + " > " + path).c_str());
    std::string text;
    if (!platform::read_file(path.c_str(), text)) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string_view line(text.data() + pos, nl - pos);
        for (auto phrase : phrases)
            if (line.find(phrase) != std::string_view::npos) return true;
        pos = nl + 1;
    }
    return false;
}

// LEDs light low; only generation-1 boards have them.
void led(int line, bool on)
{
    if (globals_get_model_generation() == 1) gpio_set_value(line, on ? 0 : 1);
}

void reload_driver_and_enable()
{
    platform::shell("rmmod -f rtl8xxxu");
    platform::shell("rfkill block wifi");
    platform::sleep_us(2000000);
    platform::shell("modprobe rtl8xxxu");
    platform::shell("rfkill unblock wifi");
    platform::sleep_us(2000000);
    platform::shell("connmanctl enable wifi");
    platform::sleep_us(5000000);
}

}  // namespace

// Stand-ins until the network work lands.
const char* const kWifiNoPassphrase = "<<no-passphrase-given>>!";

int wifi_write_config_file(const char*, const char*) { return -1; }

int wifi_access_points_to_json(char* json_string, int max_size)
{
    if (max_size > 5000) return 1;
    std::snprintf(json_string, static_cast<size_t>(max_size), "{ \"AccessPoints\": [] }");
    return 0;
}

bool network_NTP_synchronized() { return false; }

bool network_lookup_host(const char* host)
{
    std::string address;
    return host && platform::lookup_host(host, address) == 0;
}

int wifi_forget() { return 0; }

void wifi_connect() {}

void wifi_set_ssid_pw_manually() {}

bool wifi_state_online()
{
    const bool online = tool_says("connmanctl state", "networkstate.txt", {"online", "ready"});
    led(globals_get_LAN_gpio(), online);
    return online;
}

int wifi_get_ssid(std::string& out)
{
    out.clear();
    return -3;
}

void network_get_ip_address(std::string& out) { out = "N/A"; }

bool network_internet_connectivity()
{
    // Stand-in until the host-name lookup is in the port: connman's own
    // internet check, which turns its state from "ready" to "online".
    const bool reachable = tool_says("connmanctl state", "networkstate.txt", {"online"});
    std::printf("%s\n", reachable ? "Success" : "Failed");
    std::fflush(stdout);
    led(globals_get_WAN_gpio(), reachable);
    return reachable;
}

bool network_time_on()
{
    const bool on = tool_says("timedatectl", "timedatectl.txt", {"Network time on: yes"});
    led(globals_get_NTP_gpio(), on);
    return on;
}

void wait_for_network(int seconds)
{
    platform::shell("connmanctl enable wifi");
    std::printf("Waiting for Network...\n");
    std::fflush(stdout);
    ST7565_display_string(0, 3, 0, "Waiting for", false);
    ST7565_display_string(0, 4, 0, "Network...     ", false);
    bool online = false;
    for (int s = 0; s < seconds && !online; ++s) {
        online = wifi_state_online();
        if (online) break;
        system_watchdog_feed_if_active();
        platform::sleep_us(1000000);
    }
    for (int round = 0; round < kDriverReloads && !online; ++round) {
        reload_driver_and_enable();
        online = wifi_state_online();
        system_watchdog_feed_if_active();
    }
    std::printf("Waiting for Network Time...\n");
    std::fflush(stdout);
    ST7565_display_string(0, 3, 0, "Waiting for", false);
    ST7565_display_string(0, 4, 0, "Network Time...", false);
    for (int s = 0; s < kNetworkTimeWaitS && !network_time_on(); ++s) {
        system_watchdog_feed_if_active();
        platform::sleep_us(1000000);
    }
    std::printf("Disabling wlan0 power save...\n");
    std::fflush(stdout);
    platform::shell("iw dev wlan0 set power_save off");
    ST7565_clear(0);
}

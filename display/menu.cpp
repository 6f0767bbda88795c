/*
 * Runs the set-up menu on the LCD. menu_main loops over a pick list and dispatches each choice.
 * Info screens draw their lines and block until S3; choice screens store the pick in the globals
 * and the configuration file. Edits of the location strings write all IoT strings to the
 * configuration and then restart the IoT connection, feeding the watchdog around its five-second
 * pause. Each screen clears or overwrites the LCD itself.
 */
#include "display/menu.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "apps/app.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/globals_stats.h"
#include "sensors/temperature.h"
#include "core/system.h"
#include "display/st7565.h"
#include "display/ui.h"
#include "hw/buttons.h"
#include "hw/sysfs.h"
#include "net/azure_iot.h"
#include "net/wifi.h"
#include "platform/port.h"

namespace {

constexpr int kTextInput = 50;  // up to 49 characters
constexpr unsigned kIotRestartWaitUs = 5000000;
// The information screens look at S3 this often; a press outlasts it.
constexpr unsigned kIdlePollUs = 10000;

using Item = char[UI_ITEM_SIZE];

// Positions in menu_main's item list; the order must match that array, since ui_pick_list's result
// is compared with these.
enum MainItem { kBack, kInfo, kHwInfo, kIpInfo, kSetupWifi, kUnitsOrModel, kLocation, kLatitude, kLongitude, kLineFilter };

// The application list: item text and the device type it selects.
const struct {
    const char* text;
    // Numbers stored by globals_set_device_type; choose_application offsets the pick by one
    // because item 0 of its list is Back.
    int device_type;
} kApplications[] = {
    {"Env. Monitor", 0}, {"Laser Peak", 2}, {"Flicker", 3}, {"Lux/Fc", 4},       {"Temp/RH", 5},
    {"Temp/RH/Lux", 11}, {"Spectrum", 6},   {"UVA", 7},     {"Collections", 8}, {"Circadian", 10},
};

void line(int row, const char* format, const std::string& value)
{
    char text[UI_ITEM_SIZE];
    // The text is cut at UI_ITEM_SIZE - 1 characters and drawn from column 0 in the 8-pixel font.
    std::snprintf(text, sizeof text, format, value.c_str());
    ST7565_display_string(0, row, 0, text, false);
}

// The information screens stay until S3.
void wait_for_exit()
{
    buttons_descriptors("", "", "Exit");
    buttons_drop_presses();
    for (;;) {
        // The loop feeds the watchdog itself, since it can wait any length of time.
        system_watchdog_feed_if_active();
        if (buttons_take_press(kButtonS3)) return;
        platform::sleep_us(kIdlePollUs);
    }
}

std::string read_attribute(const char* path)
{
    char text[128] = "";
    if (sysfs_get_char_array(path, text) != 0) return "";
    std::string s = text;
    // Sysfs values end in a newline; it is removed so it does not reach the LCD.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::string without_colons(std::string s)
{
    // A MAC such as "aa:bb:cc:dd:ee:ff" becomes the 12 characters "aabbccddeeff", which fit a
    // 16-column line where the 17-character form would be cut.
    s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
    return s;
}

void show_info()
{
    ST7565_clear(0);
    const std::string id = globals_get_iot_id();
    // Each format pads to 16 characters, the width of an 8-pixel row, so the right-aligned value
    // overwrites the earlier text.
    line(0, "FW Ver:%9s", globals_get_firmware_version());
    line(1, "%s", "Model Number:");
    line(2, "%16s", globals_get_orvex_model_name());
    // The identity is shown from its second character on.
    line(3, "ID:%13s", id.empty() ? id : id.substr(1));
    line(4, "Loc:%12s", globals_get_iot_location());
    line(5, "Long:  %9s", globals_get_iot_longitude());
    line(6, "Lat :  %9s", globals_get_iot_latitude());
    wait_for_exit();
}

void show_hw_info()
{
    const std::string eth = without_colons(read_attribute("/sys/class/net/eth0/address"));
    const std::string wlan = without_colons(read_attribute("/sys/class/net/wlan0/address"));
    const std::string host = read_attribute("/proc/sys/kernel/hostname");
    ST7565_clear(0);
    ST7565_display_string(0, 0, 0, "HW Info", true);
    line(1, "%s", "Host Name:");
    line(2, "%16s", host);
    line(3, "%s", "Ethernet MAC:");
    line(4, "%16s", eth);
    line(5, "%s", "WiFi MAC:");
    line(6, "%16s", wlan);
    wait_for_exit();
}

void show_ip_info()
{
    std::string ip;
    network_get_ip_address(ip);
    const bool network = wifi_state_online();
    const bool internet = network_internet_connectivity();
    std::string ssid;
    const bool have_ssid = wifi_get_ssid(ssid) == 0;
    menu_draw_ip_info(network, internet, ssid, have_ssid, ip);
    wait_for_exit();
}

void choose_temperature_units()
{
    static const Item items[] = {"<--Back", "C", "F"};
    const int choice = ui_pick_list(0, 7, "Temp Units:", items, 3);
    if (choice < 0) {
        ST7565_clear(0);
        return;
    }
    // items[choice] is passed as the unit text, so the entries "C" and "F" are what
    // temperature_set_units receives.
    temperature_set_units(items[choice]);
    config_write_config_file();
}

void choose_application()
{
    // Item 0 is Back and the rest copy kApplications in order, so pick i maps to kApplications[i -
    // 1].
    Item items[1 + std::size(kApplications)] = {"<--Back"};
    for (size_t i = 0; i < std::size(kApplications); ++i)
        std::snprintf(items[i + 1], UI_ITEM_SIZE, "%s", kApplications[i].text);
    const int choice = ui_pick_list(0, 7, "Select App:", items, static_cast<int>(std::size(items)));
    if (choice < 1) {
        ST7565_clear(0);
        return;
    }
    globals_set_device_type(kApplications[choice - 1].device_type);
    globals_set_app_change_request(true);
}

void choose_line_filter()
{
    static const Item items[] = {"<--Back", "On", "Off"};
    const int choice = ui_pick_list(0, 7, "Line Filter:", items, 3);
    if (choice < 0) {
        ST7565_clear(0);
        return;
    }
    // Item 1 (On) enables the filter, and the setting is saved to the configuration file at once.
    globals_set_line_freq_filter(choice == 1);
    config_write_config_file();
}

// A location string typed in; a cancelled or empty entry changes nothing.
void enter_location_text(const char* prompt, void (*store)(const char*))
{
    char text[kTextInput] = "";
    if (ui_text_box_2(prompt, kTextInput, false, text) != 0 || text[0] == '\0') return;
    store(text);
    // Storing then writes every IoT string to the configuration and restarts the IoT connection.
    menu_update_iot_strings();
}

void restart_iot()
{
    ST7565_display_string(0, 0, 0, "Resetting IoT ", false);
    // The watchdog is fed on both sides of the five-second pause, so the shutdown and wait
    // together do not let it expire.
    system_watchdog_feed_if_active();
    azure_iot_shutdown();
    platform::sleep_us(kIotRestartWaitUs);
    system_watchdog_feed_if_active();
    // The version text is rebuilt in the same "orvex v" form that orvex_main gave the first
    // initialization.
    const std::string version = "orvex v" + globals_get_firmware_version();
    azure_iot_initialize(version.c_str());
    // Only readings taken: right after start, or right after a report, the
    // statistics are empty and would go out as zeros.
    if (globals_telemetry_has_samples()) azure_iot_out();
    globals_post_iot_message("IoT Initialize");
    // Fourteen blanks, the length of "Resetting IoT ", erase that notice.
    ST7565_display_string(0, 0, 0, "              ", false);
}

}  // namespace

void menu_draw_ip_info(bool network, bool internet, const std::string& ssid, bool have_ssid, const std::string& ip)
{
    ST7565_clear(0);
    ST7565_display_string(0, 0, 0, "IP Info", true);
    // Both texts fill the 16 columns, so a shorter one never leaves letters of the other behind.
    ST7565_display_string(0, 1, 0, network ? "Network:     Yes" : "Network:      No", false);
    ST7565_display_string(0, 2, 0, internet ? "Internet:    Yes" : "Internet:     No", false);
    line(3, "%s", "SSID:");
    if (have_ssid)
        line(4, "%16s", ssid);
    else
        ST7565_display_string(0, 4, 0, "             N/A", false);
    line(5, "%s", "IP Address:");
    line(6, "%16s", ip);
}

void menu_main()
{
    // The menu lives on the LCD; a board without it has no S2 and S3 to
    // answer it (its line 39 is an LED), so it would wait for ever.
    if (globals_get_model_generation() != 0) return;
    for (;;) {
        // Rebuilt each pass, so the kUnitsOrModel entry returns to "Temp Units" if evaluation mode
        // is turned off meanwhile.
        Item items[] = {"<--Back",  "Info",         "HW Info",  "IP Info",   "Setup WiFi",
                        "Temp Units", "Set Location", "Set Lat.", "Set Long.", "Line Filter"};
        const bool eval = globals_get_eval_mode();
        if (eval) std::snprintf(items[kUnitsOrModel], UI_ITEM_SIZE, "%s", "Set Model");
        const int choice = ui_pick_list(0, 7, "Select Item:", items, static_cast<int>(std::size(items)));
        if (choice < 0) break;
        switch (choice) {
        case kInfo: show_info(); break;
        case kHwInfo: show_hw_info(); break;
        case kIpInfo: show_ip_info(); break;
        case kSetupWifi: menu_setup_wifi(); break;
        // In evaluation mode the same position chooses the application instead of the temperature
        // unit.
        case kUnitsOrModel: eval ? choose_application() : choose_temperature_units(); break;
        case kLocation: enter_location_text("Location:", globals_set_iot_location); break;
        case kLatitude: enter_location_text("Latitude:", globals_set_iot_latitude); break;
        case kLongitude: enter_location_text("Longitude:", globals_set_iot_longitude); break;
        case kLineFilter: choose_line_filter(); break;
        default: break;
        }
    }
    ST7565_clear(0);
    // Clearing and then redrawing restores the application's screen that the menu drew over.
    app_core_display_mode();
}

void menu_setup_wifi()
{
    static const Item items[] = {"<--Back", "Scan Networks", "Set SSID/PW", "Forget WiFi"};
    switch (ui_pick_list(0, 7, "Select:", items, 4)) {
    case 1: wifi_connect(); break;
    case 2: wifi_set_ssid_pw_manually(); break;
    case 3: wifi_forget(); break;
    // Back, or any other result, only clears the screen.
    default: ST7565_clear(0); break;
    }
}

void menu_update_iot_strings()
{
    config_write_iot_device_info(globals_get_iot_id().c_str(), globals_get_iot_connection_string().c_str(),
                                 globals_get_iot_location().c_str(), globals_get_iot_latitude().c_str(),
                                 globals_get_iot_longitude().c_str());
    restart_iot();
}

void menu_update_iot_config_strings()
{
    // Unlike menu_update_iot_strings, only the location strings are written before the restart.
    config_write_iot_config_info(globals_get_iot_location().c_str(), globals_get_iot_latitude().c_str(),
                                 globals_get_iot_longitude().c_str());
    restart_iot();
}

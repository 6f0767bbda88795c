#include "net/wifi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/globals.h"
#include "core/system.h"
#include "display/st7565.h"
#include "display/ui.h"
#include "hw/gpio.h"
#include "hw/log.h"
#include "net/azure_iot.h"
#include "net/reply_text.h"
#include "platform/port.h"

const char* const kWifiNoPassphrase = "<<no-passphrase-given>>!";

namespace {

constexpr int kNetworkTimeWaitS = 30;
constexpr int kDriverReloads = 5;
constexpr int kCheckOnlineTries = 30;
constexpr int kJsonMaxSize = 5000;
constexpr int kJsonReserve = 100;
constexpr int kJsonPiece = 100;  // one quoted name, terminator included
constexpr size_t kLinePiece = 1023;
constexpr int kPasswordInput = 50;  // up to 49 characters
constexpr int kSsidInput = 200;     // up to 199 characters
constexpr uint64_t kSecond = 1000000;

constexpr char kServicesFile[] = "services.txt";
constexpr char kNetworkStateFile[] = "networkstate.txt";
constexpr char kSsidFile[] = "ssid.txt";
constexpr char kTimedatectlFile[] = "timedatectl.txt";

// The tool output files are shared by the application thread and the IoT
// client's thread: a question and the read of its answer go together, so
// neither thread reads the other's half-written file.
std::mutex tool_mutex;
// The provisioning file and forgetting are not interleaved either.
std::mutex connman_mutex;

// Runs a tool with its output redirected into a scratch file of the
// configuration directory and reads that back. Call with tool_mutex held.
bool ask_locked(const char* command, const char* file, std::string& text)
{
    const std::string path = config_path(file);
    platform::shell((std::string(command) + " > " + path).c_str());
    return platform::read_file(path.c_str(), text);
}

bool ask(const char* command, const char* file, std::string& text)
{
    std::lock_guard g(tool_mutex);
    return ask_locked(command, file, text);
}

// Splits text into lines as fgets with a buffer of 1024 would.
template <class Fn> void for_each_line(const std::string& text, Fn fn)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        end = std::min(end, pos + kLinePiece);
        std::string_view line(text.data() + pos, end - pos);
        pos = end;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (!fn(line)) return;
    }
}

bool any_line_contains(const std::string& text, std::initializer_list<std::string_view> phrases)
{
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        for (auto phrase : phrases)
            if (line.find(phrase) != std::string_view::npos) found = true;
        return !found;
    });
    return found;
}

// LEDs light low; only generation-1 boards have them.
void led(int line, bool on)
{
    if (globals_get_model_generation() == 1) gpio_set_value(line, on ? 0 : 1);
}

void wait_s(int seconds) { platform::sleep_us(static_cast<uint64_t>(seconds) * kSecond); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// connmanctl's status columns: favourite, autoconnect and state, then a blank.
bool is_flags_column(std::string_view s)
{
    if (s.size() < 4 || s[3] != ' ') return false;
    for (size_t i = 0; i < 3; ++i)
        if (!std::strchr("*AORacdf ", s[i])) return false;
    return true;
}

std::string cut(std::string_view s) { return std::string(s.substr(0, WIFI_AP_TEXT - 1)); }

// One line of "connmanctl services": flags, the name (which may hold
// blanks) and the service identifier, last. Only Wi-Fi services count;
// hidden networks have no name and are left out.
bool parse_service_line(std::string_view line, std::string& name, std::string& id)
{
    size_t end = line.size();
    while (end > 0 && is_blank(line[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !is_blank(line[start - 1])) --start;
    const std::string_view identifier = line.substr(start, end - start);
    if (identifier.find("wifi") == std::string_view::npos) return false;
    std::string_view rest = line.substr(0, start);
    if (is_flags_column(rest))
        rest.remove_prefix(4);
    else
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
    if (rest.empty()) return false;
    name = cut(rest);
    id = cut(identifier);
    return true;
}

// connman reads its files as key files: a backslash starts an escape and
// blanks after "=" are dropped, so both are escaped to come through.
std::string key_file_value(const char* s)
{
    std::string out;
    for (const char* p = s; *p; ++p) {
        if (*p == '\\') out += "\\\\";
        else if (*p == ' ' && p == s) out += "\\s";
        else out += *p;
    }
    return out;
}

bool has_control_character(const char* s)
{
    for (; *s; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none
// (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
size_t utf8_sequence(const std::string& s, size_t i)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

// A network name as a JSON string of at most kJsonPiece - 1 characters,
// never cut inside an escape or a UTF-8 sequence. A name is bytes; those
// that are no UTF-8 become U+FFFD, as the hub takes only UTF-8 JSON.
std::string json_quoted(const std::string& name)
{
    std::string out = "\"";
    for (size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::string piece;
        size_t used = 1;
        if (c == '"' || c == '\\') {
            piece = {'\\', name[i]};
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            piece = esc;
        } else if (c < 0x80) {
            piece = std::string(1, name[i]);
        } else if ((used = utf8_sequence(name, i)) > 0) {
            piece = name.substr(i, used);
        } else {
            used = 1;
            piece = "\\ufffd";
        }
        if (out.size() + piece.size() + 1 > static_cast<size_t>(kJsonPiece - 1)) break;
        out += piece;
        i += used;
    }
    return out + "\"";
}

void reload_driver_and_enable()
{
    platform::event("driver_reload");
    platform::shell("rmmod -f rtl8xxxu");
    platform::shell("rfkill block wifi");
    wait_s(2);
    platform::shell("modprobe rtl8xxxu");
    platform::shell("rfkill unblock wifi");
    wait_s(2);
    platform::shell(WIFI_ENABLE_COMMAND);
    wait_s(5);
}

int list_services(std::vector<std::string>& names, std::vector<std::string>& ids)
{
    std::lock_guard g(tool_mutex);
    const std::string path = config_path(kServicesFile);
    platform::shell(("connmanctl services > " + path).c_str());
    return wifi_parse_access_points(path.c_str(), names, ids, WIFI_MAX_APS);
}

std::string firmware_text() { return "orvex v" + globals_get_firmware_version(); }

// Joins the chosen network: provisioning file, Wi-Fi and IoT restart, then
// up to 30 s for connman to attach.
void join_network(const char* name, const char* passphrase, const std::string& firmware)
{
    const char* pass = passphrase[0] == '\0' ? kWifiNoPassphrase : passphrase;
    if (wifi_write_config_file(name, pass) != 0) return;

    ST7565_display_string(0, 0, 0, "Resetting WiFi", false);
    platform::shell("connmanctl disable wifi");
    wait_s(5);
    system_watchdog_feed_if_active();
    platform::shell(WIFI_ENABLE_COMMAND);
    wait_s(5);
    system_watchdog_feed_if_active();

    ST7565_display_string(0, 0, 0, "Resetting IoT ", false);
    azure_iot_shutdown();
    wait_s(5);
    system_watchdog_feed_if_active();
    azure_iot_initialize(firmware.c_str());

    ST7565_display_string(0, 0, 0, "Checking IoT  ", false);
    for (int i = 0; i < kCheckOnlineTries; ++i) {
        if (wifi_state_online()) break;
        system_watchdog_feed_if_active();
        wait_s(1);
    }
    ST7565_display_string(0, 0, 0, "              ", false);
}

}  // namespace

int wifi_parse_access_points(const char* file, std::vector<std::string>& names, std::vector<std::string>& ids,
                             int capacity)
{
    names.clear();
    ids.clear();
    std::string text;
    if (!file || !platform::read_file(file, text)) {
        log_log_message(1, "Error: Cannot open file for reading in wifi_parse_access_points");
        return -1;
    }
    // The tables hold at most 100 entries, whatever a caller asks for.
    const size_t limit = static_cast<size_t>(std::clamp(capacity, 0, WIFI_MAX_APS));
    for_each_line(text, [&](std::string_view line) {
        if (names.size() >= limit) return false;
        std::string name, id;
        if (parse_service_line(line, name, id)) {
            names.push_back(std::move(name));
            ids.push_back(std::move(id));
        }
        return true;
    });
    return static_cast<int>(names.size());
}

int wifi_get_aps(std::vector<std::string>& names, std::vector<std::string>& ids)
{
    platform::event("wifi_scan");
    {
        // No list left over from an earlier scan may pass for this one.
        std::lock_guard g(tool_mutex);
        platform::shell(("rm -f " + config_path(kServicesFile)).c_str());
    }
    platform::shell("connmanctl scan wifi");
    wait_s(5);
    int n = list_services(names, ids);
    if (n >= 0) return n;

    // connman gave no list: reload the Wi-Fi driver and scan again.
    platform::event("driver_reload");
    system_watchdog_feed_if_active();
    platform::shell("rmmod -f rtl8xxxu");
    platform::shell("rfkill block wifi");
    wait_s(3);
    platform::shell("modprobe rtl8xxxu");
    platform::shell("rfkill unblock wifi");
    wait_s(3);
    platform::shell("connmanctl scan wifi");
    system_watchdog_feed_if_active();
    wait_s(15);
    system_watchdog_feed_if_active();
    return list_services(names, ids);
}

int wifi_access_points_to_json(char* json_string, int max_size)
{
    if (!json_string) return 2;
    std::vector<std::string> names, ids;
    const int n = wifi_get_aps(names, ids);
    if (n < 1) {
        static constexpr char kNone[] = "{\"AccessPoints\":[\"None\"] }";
        if (max_size < static_cast<int>(sizeof kNone)) return 2;
        std::memcpy(json_string, kNone, sizeof kNone);
        return 0;
    }
    if (max_size > kJsonMaxSize) return 1;
    const long usable = static_cast<long>(max_size) - kJsonReserve;
    std::string text;
    auto append = [&](const std::string& piece) {
        text += piece;
        return static_cast<long>(text.size()) <= usable;
    };
    if (!append("{ ") || !append("\"AccessPoints\":[")) return 2;
    for (int i = 0; i < n; ++i)
        if ((i > 0 && !append(",")) || !append(json_quoted(names[static_cast<size_t>(i)]))) return 2;
    if (!append("] } ")) return 2;
    std::memcpy(json_string, text.c_str(), text.size() + 1);
    return 0;
}

bool wifi_credentials_fit(std::string_view ssid, std::string_view passphrase)
{
    if (ssid.size() > WIFI_MAX_SSID) return false;
    if (passphrase.size() <= WIFI_MAX_PASSPHRASE) return true;
    return passphrase.size() == WIFI_MAX_PASSPHRASE + 1 &&
           passphrase.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

int wifi_write_config_file(const char* ssid, const char* passphrase)
{
    if (!ssid || !passphrase) return -1;
    // A line break would add lines of our choosing to connman's file.
    if (has_control_character(ssid) || has_control_character(passphrase)) {
        log_log_message(1, "Error: Network name or passphrase holds a control character");
        return -1;
    }
    if (!wifi_credentials_fit(ssid, passphrase)) {
        log_log_message(1, "Error: Network name or passphrase too long");
        return -1;
    }
    const bool with_passphrase = std::strcmp(passphrase, kWifiNoPassphrase) != 0 && passphrase[0] != '\0';
    auto lines = [&](const std::string& name, const std::string& shown_passphrase) {
        std::string s = "[service_orvex]\nType=wifi\nName=" + name + "\n";
        if (with_passphrase) s += "Passphrase=" + shown_passphrase + "\n";
        s += "Hidden=true\nIPv4=dhcp\nFavorite=true\nAutoConnect=true\n";
        return s;
    };
    {
        std::lock_guard g(connman_mutex);
        // Readable by root only: it holds the passphrase.
        if (!platform::replace_file(WIFI_CONNMAN_CONFIG, lines(key_file_value(ssid), key_file_value(passphrase)), 0600)) {
            log_log_message(1, "Error: Cannot open orvex.config file for writing");
            return -1;
        }
    }
    // The console never shows the passphrase. A name past ASCII may hold C1
    // controls or stray bytes: shown escaped; otherwise as the file has it.
    const bool plain = std::all_of(ssid, ssid + std::strlen(ssid), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::fputs(lines(plain ? key_file_value(ssid) : console_escape(ssid), "********").c_str(), stdout);
    std::fflush(stdout);
    platform::event((std::string("wifi_config: ") + ssid).c_str());
    log_log_message(3, "Success: Connman config file written");
    return 0;
}

void wifi_forget()
{
    std::lock_guard g(connman_mutex);
    platform::event("wifi_forget");
    // Forced: nothing stored to forget is no fault to report.
    platform::shell("rm -f /var/lib/connman/orvex.config");
    platform::shell("rm -rf /var/lib/connman/*");
}

void wifi_connect()
{
    const std::string firmware = firmware_text();
    ST7565_clear(0);
    ST7565_display_string(0, 0, 0, "Searching for", false);
    ST7565_display_string(0, 1, 0, "Networks...", false);

    std::vector<std::string> names, ids;
    const int found = std::clamp(wifi_get_aps(names, ids), 0, WIFI_MENU_APS);
    auto items = std::make_unique<char[][UI_ITEM_SIZE]>(static_cast<size_t>(found) + 1);
    std::snprintf(items[0], UI_ITEM_SIZE, "%s", "<--Back");
    for (int i = 0; i < found; ++i)
        std::snprintf(items[i + 1], UI_ITEM_SIZE, "%s", names[static_cast<size_t>(i)].c_str());
    const int choice = ui_pick_list(0, 7, "Select Network:", items.get(), found + 1);
    ST7565_clear(0);
    if (choice < 1) return;

    char password[kPasswordInput] = "";
    if (ui_text_box_2("WiFi Password:", kPasswordInput, false, password) != 0) return;
    join_network(items[choice], password, firmware);
}

void wifi_set_ssid_pw_manually()
{
    const std::string firmware = firmware_text();
    char ssid[kSsidInput] = "";
    if (ui_text_box_2("WiFi SSID:", kSsidInput, false, ssid) != 0 || ssid[0] == '\0') return;
    char password[kPasswordInput] = "";
    if (ui_text_box_2("WiFi Password:", kPasswordInput, false, password) != 0) return;
    join_network(ssid, password, firmware);
}

bool wifi_state_online()
{
    std::string text;
    const bool online = ask("connmanctl state", kNetworkStateFile, text) && any_line_contains(text, {"online", "ready"});
    led(globals_get_LAN_gpio(), online);
    return online;
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// iw prints the bytes of a name that are not printable, a backslash, and a
// blank at either end as \xNN: the name is those bytes again. A NUL stays
// written out, as it would end the text.
std::string iw_unescape(std::string_view text)
{
    std::string name;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            const int hi = hex_digit(text[i + 2]);
            const int lo = hex_digit(text[i + 3]);
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                name += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        name += text[i];
    }
    return name;
}

}  // namespace

int wifi_get_ssid(std::string& out)
{
    out.clear();
    std::string text;
    if (!ask("iw dev wlan0 link | sed -n 's/.*SSID: //p'", kSsidFile, text)) {
        log_log_message(1, "Error: Cannot open file for reading in SSID");
        return -1;
    }
    int lines = 0;
    std::string name;
    for_each_line(text, [&](std::string_view line) {
        ++lines;
        // iw escapes blanks at either end, so the line is the whole name.
        name = iw_unescape(line);
        return true;
    });
    if (lines == 0) return -3;
    if (lines > 1) {
        log_log_message(1, "Error: Too many lines in SSID file");
        return -2;
    }
    if (name.find_first_not_of(" \t") == std::string::npos) return -3;
    out = name;
    return 0;
}

void network_get_ip_address(std::string& out)
{
    for (const char* ifname : {"eth0", "wlan0"}) {
        std::string address;
        if (platform::interface_address(ifname, address) == 0 && !address.empty() && address != "0.0.0.0") {
            out = address;
            return;
        }
    }
    out = "N/A";
}

bool network_lookup_host(const char* host)
{
    std::string address;
    return host && host[0] && platform::lookup_host(host, address) == 0;
}

bool network_internet_connectivity()
{
    const bool reachable = network_lookup_host(globals_get_internet_probe_host().c_str());
    std::printf("%s\n", reachable ? "Success" : "Failed");
    std::fflush(stdout);
    led(globals_get_WAN_gpio(), reachable);
    return reachable;
}

bool network_time_on()
{
    std::string text;
    const bool on = ask("timedatectl", kTimedatectlFile, text) && any_line_contains(text, {"Network time on: yes"});
    led(globals_get_NTP_gpio(), on);
    return on;
}

bool network_NTP_synchronized()
{
    std::string text;
    return ask("timedatectl", kTimedatectlFile, text) && any_line_contains(text, {"NTP synchronized: yes"});
}

void wait_for_network(int seconds)
{
    platform::event("network_wait");
    platform::shell(WIFI_ENABLE_COMMAND);
    std::printf("Waiting for Network...\n");
    std::fflush(stdout);
    ST7565_display_string(0, 3, 0, "Waiting for", false);
    ST7565_display_string(0, 4, 0, "Network...     ", false);
    bool online = false;
    for (int s = 0; s < seconds; ++s) {
        online = wifi_state_online();
        if (online) break;
        system_watchdog_feed_if_active();
        wait_s(1);
    }
    for (int round = 0; round < kDriverReloads && !online; ++round) {
        reload_driver_and_enable();
        online = wifi_state_online();
        system_watchdog_feed_if_active();
    }
    platform::event(online ? "network_up" : "network_absent");
    std::printf("Waiting for Network Time...\n");
    std::fflush(stdout);
    ST7565_display_string(0, 3, 0, "Waiting for", false);
    ST7565_display_string(0, 4, 0, "Network Time...", false);
    for (int s = 0; s < kNetworkTimeWaitS && !network_time_on(); ++s) {
        system_watchdog_feed_if_active();
        wait_s(1);
    }
    std::printf("Disabling wlan0 power save...\n");
    std::fflush(stdout);
    platform::shell("iw dev wlan0 set power_save off");
    ST7565_clear(0);
}

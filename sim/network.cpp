/*
 * Models the meter's connectivity (wifi through connman, a wired link, internet, NTP and DNS) from
 * scene timelines sampled at virtual seconds. The constructor registers shell handlers for
 * connmanctl, rmmod, modprobe, rfkill, timedatectl and iw, plus the meter's interface-address,
 * lookup and route hooks, and a teardown that stops the cloud relay. joined() decides the wifi
 * link: the radio must be usable and the LAN up, then the strongest access point in reach that a
 * connman file in the sandbox knows, with the right passphrase, is joined once join_s seconds have
 * passed. attached(), online() and cloud_reachable() build on it, and known() rereads the sandbox
 * on every call, stamping when each entry first appeared.
 */
#include "sim/network.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/procfs.h"
#include "sim/system_tools.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

// Stands for "never" in risen_at, so a check such as t >= since + join_s stays false while a
// timeline is down.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Both the default access point and the stored connman service written by populate use this name,
// so a fresh meter can join it.
constexpr char kFactorySsid[] = "orvex-net";
constexpr char kConnmanDir[] = "/var/lib/connman";

// Time of the latest rise of a timeline to `threshold` or above at or
// before t (-inf when it has been up from the start, +inf while down).
double risen_at(const Timeline& tl, double t, double threshold = 0.5)
{
    // Example: initial 0 and points (10,1), (20,0), (30,1) give +inf at t=25 and 30 at t=35. A
    // point at exactly t counts.
    bool up = tl.initial >= threshold;
    double since = up ? -kInf : kInf;
    for (const auto& [pt, v] : tl.points) {
        if (pt > t) break;
        const bool now_up = v >= threshold;
        // Only a rising edge moves the time; while the timeline stays up the earlier rise is kept.
        if (now_up && !up) since = pt;
        if (!now_up) since = kInf;
        up = now_up;
    }
    return since;
}

// A signal above zero is in reach.
constexpr double kInReach = 1e-9;

std::string clock_text(int64_t realtime_ns, const char* format)
{
    const time_t secs = static_cast<time_t>(realtime_ns / 1000000000LL);
    struct tm tm {};
    // gmtime_r gives UTC whatever the host's time zone, matching the "UTC" that timedatectl
    // prints.
    gmtime_r(&secs, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// Two lowercase digits per byte, e.g. "ab" becomes "6162"; connman's SSID key and service ids use
// this form.
std::string hex(const std::string& s)
{
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

std::string without_colons(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
    return s;
}

// 32-bit FNV-1a: the same name always gives the same value, so the made-up hardware address and
// looked-up address of a name never change between runs.
uint32_t name_hash(const std::string& s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

// The access point's hardware address, made up from its name.
std::string bssid(const std::string& ssid)
{
    const uint32_t h = name_hash(ssid);
    char b[32];
    // Top byte first: a hash of 0x12345678 gives a0:b1:12:34:56:78.
    std::snprintf(b, sizeof b, "a0:b1:%02x:%02x:%02x:%02x", h >> 24, (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff);
    return b;
}

// iw prints a network name with blanks at either end, backslashes and
// unprintable bytes escaped.
std::string iw_escaped(const std::string& ssid)
{
    std::string out;
    for (size_t i = 0; i < ssid.size(); ++i) {
        const auto c = static_cast<unsigned char>(ssid[i]);
        // Printable ASCII other than the blank and the backslash is kept as it is.
        if (c > ' ' && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else if (c == ' ' && i != 0 && i + 1 != ssid.size()) {
            out += ' ';
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%.2x", c);
            out += b;
        }
    }
    return out;
}

// connman's key files: [section] then Key=Value lines, values with the
// escapes \s, \n, \t, \r and \\ and leading blanks dropped.
std::vector<std::pair<std::string, std::map<std::string, std::string>>> key_file(const std::string& path)
{
    // Sections come back in file order, a repeated section name as a separate entry; within a
    // section a later key replaces an earlier one.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> sections;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        // Lets files with CRLF line ends be read.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Lines before the first section header are dropped by the check on sections below.
        if (line.front() == '[' && line.back() == ']') {
            sections.emplace_back(line.substr(1, line.size() - 2), std::map<std::string, std::string>{});
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || sections.empty()) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::string raw = line.substr(eq + 1);
        raw.erase(0, raw.find_first_not_of(' '));
        // The key file's escapes; a value with another one is not taken.
        std::string value;
        bool bad = false;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\') {
                value += raw[i];
                continue;
            }
            // A backslash at the very end reads as '\0', which counts as a bad escape.
            const char e = i + 1 < raw.size() ? raw[++i] : '\0';
            if (e == 's') value += ' ';
            else if (e == 'n') value += '\n';
            else if (e == 't') value += '\t';
            else if (e == 'r') value += '\r';
            else if (e == '\\') value += '\\';
            else bad = true;
        }
        // An unknown escape drops the whole line, so "Name=a\qb" leaves any earlier Name in place.
        if (!bad) sections.back().second[key] = value;
    }
    return sections;
}

// A basic regular expression of literals, "." and "*" (and "^", "$" at
// the ends): enough for the scripts the firmware gives sed.
struct Atom {
    // c is the literal, any marks '.', star marks an atom followed by '*'.
    char c;
    bool any, star;
};

// Returns the index just past the match, or npos; with to_end the match must finish at the end of
// s. Starred atoms backtrack through recursion.
size_t match_here(const std::vector<Atom>& re, size_t ri, bool to_end, const std::string& s, size_t si)
{
    if (ri == re.size()) return !to_end || si == s.size() ? si : std::string::npos;
    const Atom& a = re[ri];
    auto fits = [&](size_t k) { return k < s.size() && (a.any || s[k] == a.c); };
    if (a.star) {
        // Longest first, as sed matches.
        size_t k = si;
        while (fits(k)) ++k;
        // j starts at k and counts down to si inclusive: for s="aaab", an a* at 0 gives k=3 and
        // tries 3, 2, 1, 0.
        for (size_t j = k + 1; j-- > si;) {
            const size_t r = match_here(re, ri + 1, to_end, s, j);
            if (r != std::string::npos) return r;
        }
        return std::string::npos;
    }
    return fits(si) ? match_here(re, ri + 1, to_end, s, si + 1) : std::string::npos;
}

// "sed -n 's/RE/TEXT/p'" over the lines of `in`: the lines where RE
// matched, with the first match replaced.
bool sed_substitute(const std::vector<std::string>& argv, const std::string& in, std::string& out)
{
    // Anything but exactly sed, -n and a script is refused; the iw handler then answers 127.
    if (argv.size() != 3 || argv[0] != "sed" || argv[1] != "-n") return false;
    const std::string& script = argv[2];
    if (script.size() < 4 || script[0] != 's') return false;
    // Any character after 's' is the delimiter, e.g. "s|x|y|p".
    const char delim = script[1];
    std::vector<std::string> parts(1);
    for (size_t i = 2; i < script.size(); ++i) {
        // An escaped delimiter becomes a literal delimiter within the part.
        if (script[i] == '\\' && i + 1 < script.size() && script[i + 1] == delim) {
            parts.back() += delim;
            ++i;
        } else if (script[i] == delim) {
            parts.emplace_back();
        } else {
            parts.back() += script[i];
        }
    }
    // Only a pattern, a replacement and the flag "p" are taken: "s/a/b/p" splits into a, b, p,
    // while "s/a/b/gp" is refused; a replacement with & or a backslash is refused too.
    if (parts.size() != 3 || parts[2] != "p" || parts[1].find_first_of("&\\") != std::string::npos) return false;
    std::string text = parts[0];
    const bool anchored = !text.empty() && text[0] == '^';
    if (anchored) text.erase(0, 1);
    const bool to_end = !text.empty() && text.back() == '$';
    if (to_end) text.pop_back();
    std::vector<Atom> re;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '*' at the start or after a starred atom is taken as a literal '*'.
        if (text[i] == '*' && !re.empty() && !re.back().star) {
            re.back().star = true;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            re.push_back({text[++i], false, false});
        } else if (std::string("[]").find(text[i]) != std::string::npos) {
            return false;
        } else {
            re.push_back({text[i], text[i] == '.', false});
        }
    }
    // Example: "s/.*signal: //p" on "\tsignal: -53 dBm" backtracks the .* until "signal: " fits
    // and prints "-53 dBm".
    std::istringstream lines(in);
    std::string line;
    while (std::getline(lines, line)) {
        // Starts are tried up to line.size() so a pattern that can match empty still matches at
        // the end; only the first match is replaced.
        for (size_t start = 0; start <= line.size(); ++start) {
            const size_t end = match_here(re, 0, to_end, line, start);
            if (end != std::string::npos) {
                // Lines with no match print nothing, as with -n.
                out += line.substr(0, start) + parts[1] + line.substr(end) + "\n";
                break;
            }
            // An anchored pattern is tried at position 0 only.
            if (anchored) break;
        }
    }
    return true;
}

bool is_address_literal(const std::string& name)
{
    // Sixteen bytes hold either an IPv4 or an IPv6 address.
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

Network::Network(Meter& meter) : Model(meter)
{
    // Every timeline starts up except the cable and the services failure, and one access point at
    // signal 70 is in reach.
    lan.initial = 1;
    internet.initial = 1;
    ntp.initial = 1;
    ethernet.initial = 0;
    dns.initial = 1;
    services_fail.initial = 0;
    AccessPoint factory;
    factory.ssid = kFactorySsid;
    factory.signal.initial = 70;
    networks.push_back(factory);

    // Replaces the plain technology switch of SystemTools with connman as
    // a whole; the switch itself stays where it was.
    SystemTools& tools = meter.model<SystemTools>();
    // Each subcommand is recognised only with its exact argument count; anything else gets
    // "Unknown command" and status 1.
    meter.on_shell("connmanctl", [this, &tools](const std::vector<std::string>& argv, std::string& out) {
        const double t = meter_.now_s();
        if (argv.size() == 3 && (argv[1] == "enable" || argv[1] == "disable") && argv[2] == "wifi") {
            const bool on = argv[1] == "enable";
            // A repeat enable or disable fails and leaves the state alone.
            if (on == tools.wifi_enabled) {
                out = std::string("Error wifi: ") + (on ? "Already enabled" : "Already disabled") + "\n";
                return 1;
            }
            // Usability is taken before the change so radio_changed stamps usable_since_ only on a
            // turn from unusable to usable, from which joining waits join_s.
            const bool was = radio_usable();
            tools.wifi_enabled = on;
            radio_changed(was);
            out = std::string(on ? "Enabled" : "Disabled") + " wifi\n";
            return 0;
        }
        if (argv.size() == 2 && argv[1] == "state") {
            out = "  State = " + state(t) + "\n  OfflineMode = False\n  SessionMode = False\n";
            return 0;
        }
        if (argv.size() == 3 && argv[1] == "scan" && argv[2] == "wifi") {
            if (!radio_usable()) {
                out = "Error /net/connman/technology/wifi: No carrier\n";
                return 1;
            }
            // Scans are only counted; what is in reach does not depend on them.
            ++scans;
            out = "Scan completed for wifi\n";
            return 0;
        }
        if (argv.size() == 2 && argv[1] == "services") {
            // A connmanctl that cannot be started leaves no output at all.
            if (services_fail.at(t) >= 0.5) return -1;
            out = services(t);
            return 0;
        }
        out = "Error '" + (argv.size() > 1 ? argv[1] : std::string()) + "': Unknown command\n";
        return 1;
    });
    meter.on_shell("rmmod", [this](const std::vector<std::string>& argv, std::string& out) {
        // Only the last argument is looked at, so options before the module name are ignored.
        if (argv.back() != "rtl8xxxu") {
            out = "rmmod: ERROR: Module " + argv.back() + " is not currently loaded\n";
            return 1;
        }
        const bool was = radio_usable();
        driver_loaded = false;
        radio_changed(was);
        return 0;
    });
    meter.on_shell("modprobe", [this](const std::vector<std::string>& argv, std::string& out) {
        if (argv.back() != "rtl8xxxu") {
            out = "modprobe: FATAL: Module " + argv.back() + " not found\n";
            return 1;
        }
        const bool was = radio_usable();
        // driver_reloads counts only loads that follow an unload.
        if (!driver_loaded) ++driver_reloads;
        driver_loaded = true;
        radio_changed(was);
        return 0;
    });
    meter.on_shell("rfkill", [this](const std::vector<std::string>& argv, std::string& out) {
        if (argv.size() != 3 || (argv[1] != "block" && argv[1] != "unblock") || argv[2] != "wifi") {
            out = "rfkill: unknown command\n";
            return 1;
        }
        const bool was = radio_usable();
        blocked = argv[1] == "block";
        radio_changed(was);
        return 0;
    });
    meter.on_shell("timedatectl", [this](const std::vector<std::string>& argv, std::string& out) {
        if (argv.size() != 1) {
            // argv holds the program name, so a size other than 1 means argv[1] exists.
            out = "Unknown operation " + argv[1] + "\n";
            return 1;
        }
        const double t = meter_.now_s();
        const int64_t now = meter_.realtime_ns();
        // "Network time on" follows the ntp timeline; "synchronized" also needs the meter online.
        const bool time_on = ntp.at(t) >= 0.5;
        out = "      Local time: " + clock_text(now, "%a %Y-%m-%d %H:%M:%S UTC") + "\n" +
              "  Universal time: " + clock_text(now, "%a %Y-%m-%d %H:%M:%S UTC") + "\n" +
              "        RTC time: " + clock_text(now, "%a %Y-%m-%d %H:%M:%S") + "\n" +
              "       Time zone: UTC (UTC, +0000)\n" + " Network time on: " + (time_on ? "yes" : "no") + "\n" +
              "NTP synchronized: " + (time_on && online(t) ? "yes" : "no") + "\n" + " RTC in local TZ: no\n";
        return 0;
    });
    meter.on_shell("iw", [this](const std::vector<std::string>& all, std::string& out) {
        // A pipe into sed: iw's output goes through the substitution.
        const auto pipe = std::find(all.begin(), all.end(), "|");
        const std::vector<std::string> argv(all.begin(), pipe);
        std::string text;
        int status = 1;
        // With the driver unloaded, any "iw dev" command fails with ENODEV before the other
        // checks.
        if (!driver_loaded && argv.size() >= 3 && argv[1] == "dev") {
            text = "command failed: No such device (-19)\n";
        } else if (argv.size() == 4 && argv[1] == "dev" && argv[2] == "wlan0" && argv[3] == "link") {
            text = iw_link(meter_.now_s());
            status = 0;
        } else if (argv.size() == 6 && argv[1] == "dev" && argv[2] == "wlan0" && argv[3] == "set" &&
                   argv[4] == "power_save" && (argv[5] == "on" || argv[5] == "off")) {
            // The setting is only kept and reported back by "get power_save".
            power_save = argv[5] == "on";
            status = 0;
        } else if (argv.size() == 5 && argv[1] == "dev" && argv[2] == "wlan0" && argv[3] == "get" &&
                   argv[4] == "power_save") {
            text = std::string("Power save: ") + (power_save ? "on" : "off") + "\n";
            status = 0;
        } else {
            text = "iw: this command is not known to the virtual meter\n";
        }
        if (pipe == all.end()) {
            out = text;
            return status;
        }
        // The shell's status of a pipe is that of its last command.
        if (!sed_substitute(std::vector<std::string>(pipe + 1, all.end()), text, out)) {
            out = "sh: only \"sed -n 's/RE/TEXT/p'\" follows a pipe on the virtual meter\n";
            return 127;
        }
        return 0;
    });
    meter.on_interface_address([this](const std::string& ifname, std::string& address) {
        const double t = meter_.now_s();
        // An interface answers only while attached, with the address from the scene.
        if (ifname == "eth0" && ethernet_attached(t)) address = eth0_address;
        else if (ifname == "wlan0" && wifi_attached(t)) address = wlan0_address;
        else return false;
        return true;
    });
    meter.on_lookup([this](const std::string& name, std::string& address) {
        // The resolver answers these without asking the network.
        if (name == "localhost") {
            address = "127.0.0.1";
            return true;
        }
        if (is_address_literal(name)) {
            address = name;
            return true;
        }
        const double t = meter_.now_s();
        // Other names need an empty-free name, the meter online and the dns timeline up.
        if (name.empty() || !online(t) || dns.at(t) < 0.5) return false;
        const size_t dot = name.rfind('.');
        // A name without a dot, or ending in ".invalid", never resolves.
        if (dot == std::string::npos || name.substr(dot) == ".invalid") return false;
        // hash % 254 + 1 keeps the last part within 1 to 254.
        address = "198.51.100." + std::to_string(name_hash(name) % 254 + 1);
        return true;
    });
    meter.on_route([this](std::string& host, int& port) {
        // The relay is made on the first route; its reachability check runs from the relay's own
        // threads, so it takes the meter's lock before reading the models.
        if (!relay_)
            relay_ = std::make_unique<CloudRelay>(
                [this] { return meter_.with_lock([this] { return cloud_reachable(meter_.now_s()); }); });
        const int local = relay_->port_for(host, port);
        // A negative port means the relay does not carry this destination, and host and port stay
        // as they were.
        if (local < 0) return;
        host = "127.0.0.1";
        port = local;
    });
    meter.on_teardown([this] {
        // Stops the relay's threads before any model is destroyed.
        if (relay_) relay_->stop();
    });
}

void Network::configure(Section& scene)
{
    // Without a "network" object every default stays; absent keys keep the constructor's values.
    auto s = scene.object("network");
    if (!s) return;
    lan = s->timeline("lan", lan.initial, 0, 1);
    internet = s->timeline("internet", internet.initial, 0, 1);
    ntp = s->timeline("ntp", ntp.initial, 0, 1);
    ethernet = s->timeline("ethernet", ethernet.initial, 0, 1);
    dns = s->timeline("dns", dns.initial, 0, 1);
    services_fail = s->timeline("services_fail", services_fail.initial, 0, 1);
    join_s = s->number("join_s", join_s, 0, 600);
    for (auto [key, address] : {std::pair{"eth0_address", &eth0_address}, std::pair{"wlan0_address", &wlan0_address}}) {
        *address = s->text(key, *address);
        unsigned char buf[4];
        // Both addresses must be dotted IPv4; inet_pton answers 1 only for such text.
        if (inet_pton(AF_INET, address->c_str(), buf) != 1) s->fail(key, "expected an IPv4 address such as 192.168.1.20");
    }
    if (const nlohmann::json* list = s->raw("networks")) {
        if (!list->is_array() || list->size() > 200) s->fail("networks", "expected a list of at most 200 networks");
        // A scene list replaces the default access point entirely, so the factory network is in
        // reach only if listed.
        networks.clear();
        for (size_t i = 0; i < list->size(); ++i) {
            Section n((*list)[i], s->path() + ".networks[" + std::to_string(i) + "]");
            AccessPoint ap;
            ap.ssid = n.text("ssid", "");
            if (ap.ssid.empty() || ap.ssid.size() > 32) n.fail("ssid", "expected a network name of 1 to 32 bytes");
            for (unsigned char c : ap.ssid)
                if (c < 0x20 || c == 0x7f) n.fail("ssid", "a network name here holds no control characters");
            // Compared with the entries already accepted, so the second of two equal names is the
            // one reported.
            for (const auto& other : networks)
                if (other.ssid == ap.ssid) n.fail("ssid", "\"" + ap.ssid + "\" is given twice");
            ap.passphrase = n.text("passphrase", "");
            // An empty passphrase stands for an open network.
            if (!ap.passphrase.empty() && (ap.passphrase.size() < 8 || ap.passphrase.size() > 63))
                n.fail("passphrase", "expected 8 to 63 characters (WPA), or no passphrase for an open network");
            for (unsigned char c : ap.passphrase)
                if (c < 0x20 || c >= 0x7f) n.fail("passphrase", "expected printable ASCII characters");
            ap.signal = n.timeline("signal", 70, 0, 100);
            ap.hidden = n.flag("hidden", false);
            n.finish();
            networks.push_back(std::move(ap));
        }
    }
    s->finish();
}

void Network::populate(const std::string& root)
{
    const std::string dir = root + kConnmanDir;
    fs::create_directories(dir);
    // Wifi starts enabled, and the factory network is stored as a favourite that connects on its
    // own, without a passphrase, so known() lists it from the first call.
    std::ofstream(dir + "/settings") << "[global]\nOfflineMode=false\n\n[WiFi]\nEnable=true\n";
    AccessPoint factory;
    factory.ssid = kFactorySsid;
    // The factory point is open and not hidden, so its id ends in the hex name and
    // "_managed_none".
    const std::string id = service_id(factory);
    fs::create_directories(dir + "/" + id);
    std::ofstream(dir + "/" + id + "/settings") << "[" << id << "]\nName=" << kFactorySsid << "\nSSID=" << hex(kFactorySsid)
                                                << "\nFavorite=true\nAutoConnect=true\n";
}

std::string Network::service_id(const AccessPoint& ap) const
{
    // Example: wlan0 MAC 00:11:22:33:44:55 and an open network "ab" give
    // "wifi_001122334455_6162_managed_none".
    const std::string mac = without_colons(meter_.model<Procfs>().mac_wlan0);
    return "wifi_" + mac + "_" + (ap.hidden ? std::string("hidden") : hex(ap.ssid)) + "_managed_" +
           (ap.passphrase.empty() ? "none" : "psk");
}

std::vector<Network::Known> Network::known()
{
    std::vector<Known> list;
    const std::string dir = meter_.host_path(kConnmanDir);
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
    // Sorting makes the order of known entries the same on every host.
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
        // A regular "*.config" file is a provisioning file; only its "service_" sections with
        // Type=wifi count.
        const bool provisioning = p.extension() == ".config" && fs::is_regular_file(p, ec);
        const bool stored = fs::is_regular_file(p / "settings", ec);
        if (!provisioning && !stored) continue;
        for (const auto& [section, keys] : key_file((provisioning ? p : p / "settings").string())) {
            if (provisioning && (section.rfind("service_", 0) != 0 || !keys.count("Type") || keys.at("Type") != "wifi"))
                continue;
            if (!keys.count("Name") || keys.at("Name").empty()) continue;
            Known k;
            k.name = keys.at("Name");
            k.has_passphrase = keys.count("Passphrase") > 0;
            if (k.has_passphrase) k.passphrase = keys.at("Passphrase");
            list.push_back(k);
        }
    }
    std::map<std::string, double> since;
    const double now = meter_.now_s();
    for (const auto& k : list) {
        // The key joins name and passphrase, with "1" or "0" telling an empty passphrase from
        // none, so a changed passphrase is a new entry and restarts the join wait.
        const std::string key = k.name + '\n' + (k.has_passphrase ? "1" + k.passphrase : "0");
        auto it = known_since_.find(key);
        // On the first call every entry counts as known from the start; later new entries are
        // stamped now, and entries gone from the sandbox are forgotten because the map is rebuilt.
        since[key] = it != known_since_.end() ? it->second : storage_seen_ ? now : -kInf;
    }
    known_since_ = std::move(since);
    storage_seen_ = true;
    return list;
}

bool Network::radio_usable() const
{
    return meter_.model<SystemTools>().wifi_enabled && driver_loaded && !blocked;
}

void Network::radio_changed(bool was_usable)
{
    // Only a turn to usable moves the stamp; a radio that stays usable keeps it.
    if (!was_usable && radio_usable()) usable_since_ = meter_.now_s();
}

const Network::AccessPoint* Network::joined(double t)
{
    // The pointer returned points into networks, so it holds only until configure replaces that
    // list.
    if (!radio_usable() || lan.at(t) < 0.5) return nullptr;
    const auto knows = known();
    const AccessPoint* best = nullptr;
    for (const auto& ap : networks) {
        const double signal = ap.signal.at(t);
        // A point is skipped unless it is stronger than the best so far, so of two equal signals
        // the earlier in the list wins.
        if (signal <= 0 || (best && signal <= best->signal.at(t))) continue;
        for (const auto& k : knows) {
            if (k.name != ap.ssid) continue;
            // A protected network takes its own passphrase only.
            if (!ap.passphrase.empty() && (!k.has_passphrase || k.passphrase != ap.passphrase)) continue;
            const std::string key = k.name + '\n' + (k.has_passphrase ? "1" + k.passphrase : "0");
            // known() has just stored this key, so the lookup finds its time. The wait runs from
            // the latest of the four times: with join_s 5, radio usable at 0, LAN and signal up
            // from the start and the entry known since 12, the meter joins at t ≥ 17. Any of them
            // down gives +inf and no join.
            const double since =
                std::max({usable_since_, risen_at(lan, t), risen_at(ap.signal, t, kInReach), known_since_[key]});
            if (t >= since + join_s) {
                best = &ap;
                break;
            }
        }
    }
    return best;
}

bool Network::wifi_attached(double t) { return joined(t) != nullptr; }

// The cable waits join_s from its latest plug-in; while unplugged risen_at is +inf.
bool Network::ethernet_attached(double t) const { return t >= risen_at(ethernet, t) + join_s; }

bool Network::attached(double t) { return wifi_attached(t) || ethernet_attached(t); }

bool Network::online(double t) { return attached(t) && internet.at(t) >= 0.5; }

bool Network::cloud_reachable(double t) { return online(t) && dns.at(t) >= 0.5; }

std::string Network::state(double t)
{
    // "idle" when no link is up, "ready" when attached without internet, "online" otherwise.
    if (!attached(t)) return "idle";
    return online(t) ? "online" : "ready";
}

std::string Network::services(double t)
{
    struct Line {
        int rank;  // connected, then favourites, then the rest
        double signal;
        std::string text;
    };
    std::vector<Line> lines;
    // 'O' or 'R' depends only on the internet timeline, not on DNS.
    const char state_flag = internet.at(t) >= 0.5 ? 'O' : 'R';
    auto line = [](char fav, char autoconnect, char st, const std::string& name, const std::string& id) {
        char head[8];
        std::snprintf(head, sizeof head, "%c%c%c ", fav, autoconnect, st);
        std::string name_col = name;
        // Names are padded to 20 columns; longer names are not cut.
        if (name_col.size() < 20) name_col.resize(20, ' ');
        return std::string(head) + name_col + " " + id + "\n";
    };
    if (ethernet.at(t) >= 0.5) {
        const bool up = ethernet_attached(t);
        const std::string id = "ethernet_" + without_colons(meter_.model<Procfs>().mac_eth0) + "_cable";
        // The wired line appears while the cable is in, ranked first once attached.
        lines.push_back({up ? 0 : 1, 100, line('*', 'A', up ? state_flag : ' ', "Wired", id)});
    }
    if (radio_usable() && lan.at(t) >= 0.5) {
        const AccessPoint* now = joined(t);
        // favourite marks any stored entry with the name, whatever its passphrase.
        const auto knows = known();
        for (const auto& ap : networks) {
            const double signal = ap.signal.at(t);
            if (signal <= 0) continue;
            const bool favourite =
                std::any_of(knows.begin(), knows.end(), [&](const Known& k) { return k.name == ap.ssid; });
            const bool connected = now == &ap;
            // A hidden network has no name until connman has joined it.
            const std::string name = ap.hidden && !connected ? "" : ap.ssid;
            lines.push_back({connected ? 0 : favourite ? 1 : 2, signal,
                             line(favourite ? '*' : ' ', favourite ? 'A' : ' ', connected ? state_flag : ' ', name,
                                  service_id(ap))});
        }
    }
    // Stable, so lines of equal rank and signal keep the scene's order.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.signal > b.signal;
    });
    std::string out;
    for (const auto& l : lines) out += l.text;
    return out;
}

std::string Network::iw_link(double t)
{
    const AccessPoint* ap = joined(t);
    if (!ap) return "Not connected.\n";
    // Example: signal 70 gives -95 + 42 = -53 dBm; 71 gives -52.4, which truncates to -52.
    const int dbm = static_cast<int>(-95 + 0.6 * ap->signal.at(t));
    return "Connected to " + bssid(ap->ssid) + " (on wlan0)\n\tSSID: " + iw_escaped(ap->ssid) +
           "\n\tfreq: 2437\n\tRX: 48213 bytes (391 packets)\n\tTX: 9120 bytes (77 packets)\n\tsignal: " +
           std::to_string(dbm) + " dBm\n\trx bitrate: 65.0 MBit/s MCS 7\n\ttx bitrate: 72.2 MBit/s MCS 7 short GI\n\n"
           "\tbss flags:\tshort-preamble short-slot-time\n\tdtim period:\t1\n\tbeacon int:\t100\n";
}

}  // namespace sim

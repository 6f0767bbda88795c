#include "sim/network.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "sim/system_tools.h"

namespace sim {

namespace {

// Time of the latest rise of a 0/1 timeline to 1 at or before t (-inf when
// it has been 1 from the start).
double risen_at(const Timeline& tl, double t)
{
    double since = tl.initial >= 0.5 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    bool up = tl.initial >= 0.5;
    for (const auto& [pt, v] : tl.points) {
        if (pt > t) break;
        const bool now_up = v >= 0.5;
        if (now_up && !up) since = pt;
        if (!now_up) since = std::numeric_limits<double>::infinity();
        up = now_up;
    }
    return since;
}

std::string clock_text(int64_t realtime_ns, const char* format)
{
    const time_t secs = static_cast<time_t>(realtime_ns / 1000000000LL);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

}  // namespace

Network::Network(Meter& meter) : Model(meter)
{
    lan.initial = 1;
    internet.initial = 1;
    ntp.initial = 1;
    // Replaces the plain technology switch of SystemTools with connman as
    // a whole; the switch itself stays where it was.
    SystemTools& tools = meter.model<SystemTools>();
    meter.on_shell("connmanctl", [this, &tools](const std::vector<std::string>& argv, std::string& out) {
        if (argv.size() == 3 && (argv[1] == "enable" || argv[1] == "disable") && argv[2] == "wifi") {
            const bool on = argv[1] == "enable";
            if (on == tools.wifi_enabled) {
                out = std::string("Error wifi: ") + (on ? "Already enabled" : "Already disabled") + "\n";
                return 1;
            }
            const bool was = radio_usable();
            tools.wifi_enabled = on;
            radio_changed(was);
            out = std::string(on ? "Enabled" : "Disabled") + " wifi\n";
            return 0;
        }
        if (argv.size() == 2 && argv[1] == "state") {
            out = "  State = " + state(meter_.now_s()) + "\n  OfflineMode = False\n  SessionMode = False\n";
            return 0;
        }
        out = "Error '" + (argv.size() > 1 ? argv[1] : std::string()) + "': Unknown command\n";
        return 1;
    });
    meter.on_shell("rmmod", [this](const std::vector<std::string>& argv, std::string& out) {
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
            out = "Unknown operation " + argv[1] + "\n";
            return 1;
        }
        const double t = meter_.now_s();
        const int64_t now = meter_.realtime_ns();
        const bool time_on = ntp.at(t) >= 0.5;
        out = "      Local time: " + clock_text(now, "%a %Y-%m-%d %H:%M:%S UTC") + "\n" +
              "  Universal time: " + clock_text(now, "%a %Y-%m-%d %H:%M:%S UTC") + "\n" +
              "        RTC time: " + clock_text(now, "%a %Y-%m-%d %H:%M:%S") + "\n" +
              "       Time zone: UTC (UTC, +0000)\n" + " Network time on: " + (time_on ? "yes" : "no") + "\n" +
              "NTP synchronized: " + (time_on && online(t) ? "yes" : "no") + "\n" + " RTC in local TZ: no\n";
        return 0;
    });
    meter.on_shell("iw", [](const std::vector<std::string>& argv, std::string& out) {
        if (argv.size() == 6 && argv[1] == "dev" && argv[2] == "wlan0" && argv[3] == "set" && argv[4] == "power_save" &&
            (argv[5] == "on" || argv[5] == "off"))
            return 0;
        out = "iw: this command is not known to the virtual meter\n";
        return 1;
    });
}

void Network::configure(Section& scene)
{
    auto s = scene.object("network");
    if (!s) return;
    lan = s->timeline("lan", lan.initial, 0, 1);
    internet = s->timeline("internet", internet.initial, 0, 1);
    ntp = s->timeline("ntp", ntp.initial, 0, 1);
    join_s = s->number("join_s", join_s, 0, 600);
    s->finish();
}

bool Network::radio_usable() const
{
    return meter_.model<SystemTools>().wifi_enabled && driver_loaded && !blocked;
}

void Network::radio_changed(bool was_usable)
{
    if (!was_usable && radio_usable()) usable_since_ = meter_.now_s();
}

bool Network::attached(double t) const
{
    if (!radio_usable()) return false;
    const double since = std::max(usable_since_, risen_at(lan, t));
    return t >= since + join_s;
}

bool Network::online(double t) const { return attached(t) && internet.at(t) >= 0.5; }

std::string Network::state(double t) const
{
    if (!attached(t)) return "idle";
    return online(t) ? "online" : "ready";
}

}  // namespace sim

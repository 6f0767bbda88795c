/*
 * Serves /proc/cpuinfo, the kernel host name and the eth0 and wlan0 MAC address files as read-only
 * text built from fields that configure sets. The constructor mounts the three paths with the
 * meter. file builds each text into one buffer, and exists and open both answer through it.
 */
#include "sim/procfs.h"

#include <cerrno>
#include <cctype>

namespace sim {

Procfs::Procfs(Meter& meter) : Model(meter)
{
    meter.mount("/proc/cpuinfo", this);
    meter.mount("/proc/sys/kernel/hostname", this);
    meter.mount("/sys/class/net/", this);
}

std::string Procfs::cpuinfo(bool vf61)
{
    // A VF61 has the Cortex-M4 beside the A5 and reports its own BogoMIPS.
    std::string s = "processor\t: 0\n"
                    "model name\t: ARMv7 Processor rev 1 (v7l)\n";
    // Of all the cpuinfo lines, only the BogoMIPS line depends on the module.
    s += vf61 ? "BogoMIPS\t: 331.77\n" : "BogoMIPS\t: 264.00\n";
    s += "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpd32\n"
         "CPU implementer\t: 0x41\n"
         "CPU architecture: 7\n"
         "CPU variant\t: 0x0\n"
         "CPU part\t: 0xc05\n"
         "CPU revision\t: 1\n\n"
         "Hardware\t: Freescale Vybrid VF5xx/VF6xx (Device Tree)\n"
         "Revision\t: 0000\n"
         "Serial\t\t: 0000000000000000\n";
    return s;
}

// Six lower-case hex pairs separated by colons, as sysfs prints them.
static bool is_mac(const std::string& s)
{
    // Example: "00:14:2d:4f:a1:07" has 17 characters, with a colon at every third position.
    // Capital hex digits are rejected.
    if (s.size() != 17) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool colon = i % 3 == 2;
        if (colon ? s[i] != ':' : !(std::isdigit(static_cast<unsigned char>(s[i])) || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return true;
}

void Procfs::configure(Section& scene)
{
    vf61 = scene.choice("module", "VF50", {"VF50", "VF61"}) == "VF61";
    hostname = scene.text("hostname", hostname);
    // Host names must have 1 to 63 characters.
    if (hostname.empty() || hostname.size() > 63) scene.fail("hostname", "expected 1 to 63 characters");
    // The "mac" object is optional, and each address defaults to its current value.
    if (auto mac = scene.object("mac")) {
        mac_eth0 = mac->text("eth0", mac_eth0);
        mac_wlan0 = mac->text("wlan0", mac_wlan0);
        if (!is_mac(mac_eth0)) mac->fail("eth0", "expected a MAC address such as 00:14:2d:4f:a1:07");
        if (!is_mac(mac_wlan0)) mac->fail("wlan0", "expected a MAC address such as 00:14:2d:4f:a1:08");
        mac->finish();
    }
}

const std::string* Procfs::file(const std::string& path) const
{
    // The returned pointer refers to this per-thread buffer, so it stays valid only until the same
    // thread calls file again.
    static thread_local std::string text;
    if (path == "/proc/cpuinfo") {
        // With cpuinfo_present false the file is missing. A non-empty cpuinfo_text replaces the
        // built text.
        if (!cpuinfo_present) return nullptr;
        text = cpuinfo_text.empty() ? cpuinfo(vf61) : cpuinfo_text;
    }
    else if (path == "/proc/sys/kernel/hostname") text = hostname + "\n";
    else if (path == "/sys/class/net/eth0/address") text = mac_eth0 + "\n";
    else if (path == "/sys/class/net/wlan0/address") text = mac_wlan0 + "\n";
    else return nullptr;
    return &text;
}

bool Procfs::exists(const std::string& path) { return file(path) != nullptr; }

std::unique_ptr<Node> Procfs::open(const std::string& path, int)
{
    const std::string* text = file(path);
    // Sets ENOENT for the caller when file has no text for the path; the open flags are ignored.
    if (!text) {
        errno = ENOENT;
        return nullptr;
    }
    return std::make_unique<AttrNode>(*text, nullptr);
}

}  // namespace sim

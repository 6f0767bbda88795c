/*
 * Decides whether the firmware may start on this machine. host_is_meter checks the device tree's
 * compatible list and then the Hardware line of /proc/cpuinfo, both under a root prefix.
 * host_may_run_firmware accepts a meter or the override value, and otherwise prints the reason and
 * refuses.
 */
#include "core/host.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

namespace {

// A missing or unreadable file yields an empty string, which matches no entry below.
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    if (f) ss << f.rdbuf();
    return ss.str();
}

}  // namespace

bool host_is_meter(const std::string& root)
{
    // The device tree names the SoC first among NUL-separated entries.
    const std::string compatible = slurp(root + "/proc/device-tree/compatible");
    size_t pos = 0;
    while (pos < compatible.size()) {
        const size_t end = compatible.find('\0', pos);
        // The last entry may lack a closing NUL; it then runs to the end of the text.
        const std::string_view entry(compatible.data() + pos, (end == std::string::npos ? compatible.size() : end) - pos);
        for (std::string_view soc : {"fsl,vf500", "fsl,vf510", "fsl,vf600", "fsl,vf610"})
            if (entry == soc) return true;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    // Kernels of the module's board-file days say it in /proc/cpuinfo.
    std::istringstream cpuinfo(slurp(root + "/proc/cpuinfo"));
    // Each line is checked, so the Hardware line may sit anywhere in the file.
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("Hardware", 0) == 0 && line.find("Vybrid VF5xx/VF6xx") != std::string::npos) return true;
    return false;
}

bool host_may_run_firmware(const std::string& root, const char* any_host)
{
    if (host_is_meter(root)) return true;
    // Only the exact text "1" overrides; "true" or "01" do not.
    if (any_host && std::string_view(any_host) == "1") return true;
    std::fprintf(stderr,
                 "orvex: this machine is not a meter (no VF50/VF61 module), and the firmware would take over its\n"
                 "watchdog, Wi-Fi and network. Run it on the virtual meter with orvex-sim, or set %s=1 to run it\n"
                 "here anyway.\n",
                 ORVEX_ANY_HOST_ENV);
    return false;
}

/*
 * Registers two shell commands with the meter. "sync" only counts its calls and succeeds.
 * "connmanctl enable wifi" or "connmanctl disable wifi" sets wifi_enabled, and returns status 1
 * with an error if Wi-Fi is already in that state. Any other connmanctl call fails as an unknown
 * command.
 */
#include "sim/system_tools.h"

namespace sim {

SystemTools::SystemTools(Meter& meter) : Model(meter)
{
    meter.on_shell("sync", [this](const std::vector<std::string>&, std::string&) {
        ++syncs;
        return 0;
    });
    meter.on_shell("connmanctl", [this](const std::vector<std::string>& argv, std::string& out) {
        if (argv.size() == 3 && (argv[1] == "enable" || argv[1] == "disable") && argv[2] == "wifi") {
            bool on = argv[1] == "enable";
            if (on == wifi_enabled) {
                out = std::string("Error wifi: ") + (on ? "Already enabled" : "Already disabled") + "\n";
                return 1;
            }
            wifi_enabled = on;
            out = std::string(on ? "Enabled" : "Disabled") + " wifi\n";
            return 0;
        }
        out = "Error '" + (argv.size() > 1 ? argv[1] : std::string()) + "': Unknown command\n";
        return 1;
    });
}

}  // namespace sim

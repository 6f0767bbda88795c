// A virtual meter for the targets that need the firmware's shell and
// program runs answered: a sandbox of its own with factory files, access
// codes set, and a download the config copy can fetch.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "apps/app.h"
#include "core/globals.h"
#include "sim/meter.h"

namespace fuzz {

inline sim::Meter& virtual_meter()
{
    static std::unique_ptr<sim::Meter> meter;
    static std::string root;
    if (meter) return *meter;
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-fuzz-meter-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    std::atexit([] {
        meter.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    meter = std::make_unique<sim::Meter>(root);
    meter->configure(nlohmann::json::parse(R"({
        "downloads": {
            "https://updates.example.com/cfg/devicecfg.csv": { "text": "Device Type,4\n" },
            "https://updates.example.com/fw/orvex-3.2.7": { "text": "firmware" },
            "https://updates.example.com/fw/orvex-3.2.7.sig": { "text": "signature" }
        },
        "network": { "networks": [ { "ssid": "Office Net", "passphrase": "Garden-42", "signal": 80 } ] }
    })"));
    meter->populate();
    {
        std::ofstream codes(root + "/home/root/config/accesscodes.csv");
        codes << "Firmware update code,fw-7Q\nConfig copy code,cfg-7Q\nSystem reset code,reset-7Q\n";
    }
    platform::install(meter.get());
    globals_set_defaults();
    app_core_configure_GPIO();
    return *meter;
}

}  // namespace fuzz

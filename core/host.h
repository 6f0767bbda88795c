// Whether the machine orvex was started on is a meter. The firmware drives
// the watchdog, Wi-Fi and network of the machine it runs on (rmmod, rfkill,
// connmanctl), which must not happen to a PC by mistake.
#pragma once

#include <string>

// Set to 1 to run orvex on a machine that is not a meter anyway.
inline constexpr const char* ORVEX_ANY_HOST_ENV = "ORVEX_ANY_HOST";

// True when the processor is a Vybrid VF5xx/VF6xx, the SoC of the meter's
// VF50/VF61 modules, by its device tree or /proc/cpuinfo under root (""
// for this machine). Reads the real files, not the port: it asks about the
// machine itself, never about a virtual meter.
bool host_is_meter(const std::string& root = "");

// True when orvex may go on: on a meter, or when any_host (the variable's
// value, or nullptr) is "1". Otherwise says why on standard error.
bool host_may_run_firmware(const std::string& root, const char* any_host);

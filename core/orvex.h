// The firmware's entry point and module detection.
#pragma once

#include <string>

// The whole program: start-up, then a service mode or normal operation.
int orvex_main(int argc, char** argv);
bool is_vf61();

inline constexpr const char* ORVEX_VERSION = "3.2.6";

// The run mode the command line selects.
enum class RunMode { Normal, Dark, VerifyConfig, LightFactor, UvFactors, RhtOffsets, PtfeTransmittance, ForgetWifi, InputOptic };
RunMode orvex_decode_options(int argc, char** argv);

// Left by the meter's launcher when it rolled a firmware update back; the
// start message carries it once.
inline constexpr const char* ORVEX_ROLLBACK_NOTE = "/home/root/config/rollback.txt";
// The note as one line of printable text (empty when there is none); the
// file is removed.
std::string orvex_take_rollback_note();

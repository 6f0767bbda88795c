// The firmware's entry point and module detection.
#pragma once

// The whole program: start-up, then a service mode or normal operation.
int orvex_main(int argc, char** argv);
bool is_vf61();

inline constexpr const char* ORVEX_VERSION = "3.2.6";

// The run mode the command line selects.
enum class RunMode { Normal, Dark, VerifyConfig, LightFactor, UvFactors, RhtOffsets, PtfeTransmittance, ForgetWifi, InputOptic };
RunMode orvex_decode_options(int argc, char** argv);

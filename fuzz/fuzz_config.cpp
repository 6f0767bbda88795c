// The configuration readers: key/value files (device configuration, IoT
// identity and location, hub settings, offsets, sign set points), the
// two-column numeric tables and the wavelength table by serial number.
#include <array>
#include <cstdlib>

#include "core/config.h"
#include "core/globals.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/memory_port.h"
#include "light/h12880.h"
#include "light/spectrum.h"
#include "net/azure_iot.h"
#include "net/iot_sas.h"
#include "service/calibrate.h"

namespace {
const char* const kFiles[] = {
    "devicecfg.csv",  "rht-cal.csv",        "tavrasetpoints.csv",     "azureid.csv",  "azurecfg.csv",
    "iothub.csv",     "accesscodes.csv",    "rtgomdark.csv",          "h12880-nm-cal.csv",
    "h12880dark.csv", "h12880-typ-rsp.csv", "orvex-input-filter.csv", "PTFE-transmittance.csv",
    "circadian.csv",  "visual.csv",         "C12880-nm-cal-file1.csv",
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sim::MemPort& port = fuzz::memory_port();
    if (size < 1) return 0;
    // The first byte picks the reader, the rest is its file.
    const std::string in = fuzz::text(data + 1, size - 1);
    port.reset();
    for (const char* name : kFiles) port.files[config_path(name)] = in;
    globals_set_defaults();

    switch (data[0] % 6) {
    case 0: {
        config_read();
        // What was read is written back, and that file reads back to itself.
        config_write_config_file();
        const std::string written = port.files[config_path("devicecfg.csv")];
        globals_set_defaults();
        config_read();
        config_write_config_file();
        if (port.files[config_path("devicecfg.csv")] != written) std::abort();
        break;
    }
    case 1: {
        double under = 0, over = 0;
        std::array<double, TAVRA_SEGMENTS> v{}, i{}, p{};
        config_read_tavra_setpoints(under, over, v, i, p);
        calibrate_obtain_rht_cal();
        break;
    }
    case 2: {
        initialize_iot_config();
        iot_connection_info conn;
        std::string why;
        iot_parse_connection_string(globals_get_iot_connection_string(), conn, why);
        break;
    }
    case 3:
        calibrate_obtain_dazud_dark_data();
        calibrate_obtain_h12880_nm_cal();
        calibrate_obtain_h12880_dark_data();
        break;
    case 4: {
        // The serial looked up is the table's own header line, which the reader skips.
        std::string serial, rest;
        fuzz::split_first_line(in, serial, rest);
        globals_set_c12880ma_sn(serial);
        calibrate_obtain_c12880ma_nm_cal_with_sn();
        break;
    }
    default:
        h12880_read_wavelength_sensitivty_file();
        h12880_read_input_filter_file();
        h12880_read_PTFE_transmittance_file();
        spectrum_read_circadian_file();
        spectrum_read_visual_file();
    }
    return 0;
}

/*
 * Starts the firmware. orvex_main reads the command line, records the version, loads defaults and
 * the configuration, and brings up the LCD, Wi-Fi and calibration. It then either runs one service
 * routine and returns, or arms the watchdog, announces the start over IoT and hands control to the
 * application. is_vf61 tells the two modules apart by the BogoMIPS line of /proc/cpuinfo.
 * orvex_take_rollback_note consumes the launcher's note, so only the first start message after a
 * roll-back carries it.
 */
#include "core/orvex.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "apps/app.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/system.h"
#include "display/st7565.h"
#include "hw/adcin.h"
#include "hw/log.h"
#include "light/dazud.h"
#include "net/azure_iot.h"
#include "net/wifi.h"
#include "platform/port.h"
#include "service/calibrate.h"
#include "service/testing.h"

namespace {
// The note names a file of up to 200 characters and why it was rolled back.
constexpr size_t kRollbackNoteMax = 300;
}  // namespace

RunMode orvex_decode_options(int argc, char** argv)
{
    // Only a lone two-character switch selects a mode: "-c" gives Dark, while "-cx", "c", two
    // arguments or an unknown letter all fall back to Normal.
    if (argc != 2 || std::strlen(argv[1]) != 2 || argv[1][0] != '-') return RunMode::Normal;
    switch (argv[1][1]) {
    case 'c': return RunMode::Dark;
    case 'v': return RunMode::VerifyConfig;
    case 'l': return RunMode::LightFactor;
    case 'u': return RunMode::UvFactors;
    case 't': return RunMode::RhtOffsets;
    case 'p': return RunMode::PtfeTransmittance;
    case 'f': return RunMode::ForgetWifi;
    case 's': return RunMode::InputOptic;
    default: return RunMode::Normal;
    }
}

bool is_vf61()
{
    std::string text;
    if (!platform::read_file("/proc/cpuinfo", text)) {
        log_log_message(1, "Error: Cannot open cpu info file for reading");
        // A failure to read the file counts as a VF61, as does a malformed BogoMIPS line.
        return true;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        // Every BogoMIPS line is tested, so any one matching the value below is enough.
        if (line.find("BogoMIPS") == std::string::npos) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon + 1 == line.size()) {
            log_log_message(1, "Error: Malformed BogoMIPS value");
            return true;
        }
        std::string value = line.substr(colon + 1);
        // The blank after the colon is not part of the value.
        if (!value.empty() && value.substr(1) == "331.77") return true;
    }
    return false;
}

std::string orvex_take_rollback_note()
{
    std::string text;
    if (!platform::read_file(ORVEX_ROLLBACK_NOTE, text)) return {};
    // Told once: the launcher writes a new note for a new roll-back.
    platform::unlink(ORVEX_ROLLBACK_NOTE);
    std::string note;
    for (char c : text) {
        // Stops at the first newline or after 300 characters and turns anything outside printable
        // ASCII into '?': "ok\tx\nmore" becomes "ok?x".
        if (c == '\n' || note.size() >= kRollbackNoteMax) break;
        note += c >= ' ' && c <= '~' ? c : '?';
    }
    return note;
}

static void run_service_mode(RunMode mode)
{
    switch (mode) {
    case RunMode::Dark: calibrate_dark(1); break;
    case RunMode::VerifyConfig: testing_verify_config(1); break;
    case RunMode::LightFactor: calibrate_light_level_factor(1); break;
    case RunMode::UvFactors: calibrate_uv_factors(1); break;
    case RunMode::RhtOffsets: calibrate_rht_offsets(1); break;
    case RunMode::PtfeTransmittance: calibrate_ptfe_transmittance(1); break;
    case RunMode::ForgetWifi: wifi_forget(); break;
    case RunMode::InputOptic: calibrate_input_optic_spectrum(); break;
    case RunMode::Normal: break;
    }
}

int orvex_main(int argc, char** argv)
{
    RunMode mode = orvex_decode_options(argc, argv);

    char version_text[50];
    std::snprintf(version_text, sizeof version_text, "orvex v%s", ORVEX_VERSION);
    globals_set_firmware_version(ORVEX_VERSION);
    std::printf("%s\n", version_text);

    globals_set_defaults();
    globals_set_nrbat_low(app_core_get_nrbat_low());

    if (is_vf61()) {
        std::printf("VF61\n");
        globals_set_vf61(true);
    } else {
        std::printf("VF50\n");
    }
    std::fflush(stdout);

    globals_set_device_type(0);
    config_read();
    // Nothing else brings the LCD out of reset; the generation is known
    // only once the configuration is read.
    if (globals_get_model_generation() == 0) ST7565_init();

    platform::shell(WIFI_ENABLE_COMMAND);
    for (int ch = 0; ch < 4; ++ch) adcin_tear_down_adcin_trigger(ch, 0);

    calibrate_init();
    dazud_init();

    globals_set_log_level(1);

    // Service modes return here, before the watchdog is opened in this function.
    if (mode != RunMode::Normal) {
        run_service_mode(mode);
        std::fflush(stdout);
        return 0;
    }

    system_watchdog_init();
    azure_iot_initialize(version_text);
    char start_message[100];
    std::snprintf(start_message, sizeof start_message, "Starting: %s", version_text);
    const std::string note = orvex_take_rollback_note();
    // The temporary built for a note lives until the end of this full expression, so its c_str
    // stays valid for the call; with a note the message reads "Starting: orvex v3.2.6 (note)".
    azure_send_message(note.empty() ? start_message : (std::string(start_message) + " (" + note + ")").c_str());
    // Calls of system_watchdog_feed_if_active do nothing until this flag is set, after the
    // watchdog was opened and fed once above.
    globals_set_watchdog_active(true);
    app_core_configure_GPIO();
    app_start();
    return 0;
}

// orvex-powercut: writes the meter's configuration over and over, the way
// cloud commands, calibrations and the menus do, on a virtual meter whose
// sandbox is a real directory, so that scripts/powercut.sh can kill it at
// any moment and check that every file is its old or its new version.
//
//   orvex-powercut ROOT LOG [--once]
//
// LOG gets one line per event, each appended with a single write:
//   ready                   start-up is over, the writes begin
//   begin FILE N HEX        version N of FILE is about to be written; HEX
//                           is what the file holds once it is
//   end FILE N              version N written
//   fail FILE N             the writer reported a failure
// --once writes each file once and exits.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include "core/config.h"
#include "core/globals.h"
#include "net/c2d.h"
#include "net/wifi.h"
#include "sim/mem_port.h"
#include "sim/meter.h"

namespace {

int g_log = -1;

void log_line(const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(g_log, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(3);
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string number(double x)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", x);
    return buf;
}

struct Writer {
    const char* file;  // meter path
    // Writes version n through the firmware; true when it reported success.
    std::function<bool(long n)> write;
};

// Every version starts from the same store, so that it is the same bytes
// on the memory port and on the sandbox.
const Writer kWriters[] = {
    {"/home/root/config/devicecfg.csv",
     [](long n) {
         // Settings changed by cloud commands; the factor makes each version unique.
         globals_set_light_level_factor(1e-12 * static_cast<double>(n + 1));
         std::string command;
         switch (n % 3) {
         case 0: command = "setcollectioninterval " + std::to_string(1 + n % 60); break;
         case 1: command = std::string("settemperatureunits ") + (n % 2 ? "C" : "F"); break;
         default: command = "setcalfactor lightlevel " + number(1e-10 * static_cast<double>(n + 1));
         }
         return c2d_process_command(command.c_str()) == 0;
     }},
    {"/home/root/config/rtgomdark.csv",
     [](long n) {
         // The dark calibration's result.
         for (int i = 0; i < 3; ++i) {
             globals_set_tia_gain1_dark(i, 0.01 + 1e-6 * static_cast<double>(n) + i);
             globals_set_tia_gain2_dark(i, 0.17 + 1e-6 * static_cast<double>(n) + i);
             globals_set_tia_gain3_dark(i, 1.31 + 1e-6 * static_cast<double>(n) + i);
         }
         return config_write_dazud_dark() == 0;
     }},
    {"/home/root/config/h12880dark.csv",
     [](long n) {
         globals_set_h12880_floor_volts(0.5 + 1e-6 * static_cast<double>(n));
         return config_write_h12880_dark() == 0;
     }},
    {"/home/root/config/rht-cal.csv",
     [](long n) {
         // The hygrometer calibration's result.
         globals_set_temperature_offset(-1.0 + 1e-4 * static_cast<double>(n));
         globals_set_rh_offset(2.0 - 1e-4 * static_cast<double>(n));
         return config_write_rht_offsets() == 0;
     }},
    {"/home/root/config/azurecfg.csv",
     [](long n) {
         // The location, as the menu's "Set Location" stores it.
         const std::string location = "Bench " + std::to_string(n);
         return config_write_iot_config_info(location.c_str(), "45.50", "-73.57") == 0;
     }},
    {"/var/lib/connman/orvex.config",
     [](long n) {
         // The provisioning file, from the cloud's Wi-Fi command.
         const std::string command = "setwifissidpw Net-" + std::to_string(n) + " Passphrase-" + std::to_string(n);
         return c2d_process_command(command.c_str()) == 0;
     }},
};

// What version n of a file holds, made on the memory port.
std::string expected(const Writer& w, long n)
{
    sim::MemPort mem;
    platform::install(&mem);
    globals_set_defaults();
    const bool ok = w.write(n);
    auto it = mem.files.find(w.file);
    if (!ok || it == mem.files.end()) {
        std::fprintf(stderr, "orvex-powercut: %s version %ld cannot be made in memory\n", w.file, n);
        std::exit(3);
    }
    return it->second;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--once") != 0)) {
        std::fputs("usage: orvex-powercut ROOT LOG [--once]\n", stderr);
        return 2;
    }
    const bool once = argc == 4;
    const std::string root = argv[1];
    g_log = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (g_log < 0) {
        std::fprintf(stderr, "orvex-powercut: cannot open %s: %s\n", argv[2], std::strerror(errno));
        return 2;
    }
    std::error_code ec;
    const bool fresh = !std::filesystem::exists(root + "/home/root/config", ec);
    sim::Meter meter(root);
    if (fresh) meter.populate();

    globals_set_log_level(1);
    // Versions go on from where the last run was cut.
    long n = std::strtol(std::getenv("ORVEX_POWERCUT_FIRST") ? std::getenv("ORVEX_POWERCUT_FIRST") : "0", nullptr, 10);
    log_line("ready");
    for (;; ++n) {
        for (const Writer& w : kWriters) {
            const std::string bytes = expected(w, n);
            platform::install(&meter);
            globals_set_defaults();
            log_line("begin " + std::string(w.file) + " " + std::to_string(n) + " " + hex(bytes));
            log_line((w.write(n) ? "end " : "fail ") + std::string(w.file) + " " + std::to_string(n));
        }
        if (once) break;
    }
    platform::install(nullptr);
    return 0;
}

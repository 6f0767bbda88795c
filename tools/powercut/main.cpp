// orvex-powercut: writes the meter's configuration over and over, the way
// cloud commands, calibrations and the menus do, and works its outbox the
// way the IoT link does (records stored, the oldest acknowledged, the file
// compacted when it fills), on a virtual meter whose sandbox is a real
// directory, so that scripts/powercut.sh can kill it at any moment and
// check that every file is its old or its new version and that the outbox
// lost and damaged nothing. The sandbox's files are written a few bytes
// per call, as a flash takes them page by page, so that a kill can leave a
// record half-written.
//
//   orvex-powercut ROOT LOG [--once]
//   orvex-powercut ROOT --outbox
//
// LOG gets one line per event, each appended with a single write:
//   ready                   start-up is over (the outbox opened), the writes begin
//   begin FILE N HEX        version N of FILE is about to be written; HEX
//                           is what the file holds once it is
//   end FILE N              version N written
//   fail FILE N             the writer reported a failure
//   add M HEX               record M (bag "n=M", body HEX) is about to be
//                           stored; three after each round N of files,
//                           numbered 3N to 3N+2
//   stored ID M             record M stored under id ID
//   ack ID                  record ID is about to be acknowledged
//   acked ID                record ID acknowledged (gone)
// --once writes each file once, stores three records and exits. --outbox opens
// the outbox as the next start would and prints what it would send, one
// "record ID BAGHEX BODYHEX" line each, then "stats DAMAGED CUT DROPPED"
// (on a copy of the file: the sandbox keeps it as it was cut).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <string>
#include <unistd.h>

#include "core/config.h"
#include "core/globals.h"
#include "net/c2d.h"
#include "net/outbox.h"
#include "net/wifi.h"
#include "sim/mem_port.h"
#include "sim/meter.h"

namespace {

int g_log = -1;

// Small, so that it is compacted every few records.
constexpr size_t kOutboxBytes = 4096;
// Records waiting at most: the link keeps up, and nothing is ever dropped.
constexpr size_t kWaiting = 3;
// Records stored after each round of configuration writes.
constexpr long kRecordsPerRound = 3;

// Files written a few bytes per call, as the flash takes them: a kill can
// land inside a record.
class ChoppyMeter : public sim::Meter {
public:
    using sim::Meter::Meter;
    ssize_t write(int fd, const void* buf, size_t n) override
    {
        // A page takes its time to program: a kill lands inside a write often.
        ::usleep(20);
        return sim::Meter::write(fd, buf, std::min<size_t>(n, 16));
    }
};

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

// Record n's body: its number and a length that varies, so that frames
// start anywhere in the file's pages.
std::string record_body(long n)
{
    std::string body = "{\"n\":" + std::to_string(n) + ",\"pad\":\"";
    body.append(static_cast<size_t>(17 + (n * 7919) % 380), static_cast<char>('a' + n % 26));
    return body + "\"}";
}

// Stores record n, then acknowledges the oldest while more than kWaiting wait.
void work_outbox(long n)
{
    const std::string body = record_body(n);
    log_line("add " + std::to_string(n) + " " + hex(body));
    const uint64_t id = outbox_add("n=" + std::to_string(n), body);
    if (id == 0) {
        log_line("fail outbox " + std::to_string(n));
        return;
    }
    log_line("stored " + std::to_string(id) + " " + std::to_string(n));
    while (outbox_get_stats().count > kWaiting) {
        const uint64_t oldest = outbox_peek(1)[0].id;
        log_line("ack " + std::to_string(oldest));
        outbox_ack(oldest);
        log_line("acked " + std::to_string(oldest));
    }
}

int list_outbox(const std::string& root)
{
    // On a copy: the sandbox's file stays as the cut left it, for the next
    // run to open.
    std::string copy = (std::filesystem::temp_directory_path() / "orvex-powercut-XXXXXX").string();
    if (!mkdtemp(copy.data())) return 3;
    std::error_code ec;
    std::filesystem::create_directories(copy + OUTBOX_DIRECTORY, ec);
    std::filesystem::copy_file(root + OUTBOX_FILE, copy + OUTBOX_FILE, ec);
    sim::Meter meter(copy);
    platform::install(&meter);
    globals_set_log_level(0);
    outbox_open(OUTBOX_FILE, kOutboxBytes);
    for (const auto& r : outbox_peek(100000)) std::printf("record %llu %s %s\n", static_cast<unsigned long long>(r.id), hex(r.bag).c_str(), hex(r.body).c_str());
    const outbox_stats st = outbox_get_stats();
    std::printf("stats %llu %zu %llu\n", static_cast<unsigned long long>(st.damaged), st.cut_bytes,
                static_cast<unsigned long long>(st.dropped));
    outbox_close();
    platform::install(nullptr);
    std::filesystem::remove_all(copy, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[2], "--outbox") == 0) return list_outbox(argv[1]);
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--once") != 0)) {
        std::fputs("usage: orvex-powercut ROOT LOG [--once]\n       orvex-powercut ROOT --outbox\n", stderr);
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
    ChoppyMeter meter(root);
    if (fresh) meter.populate();

    globals_set_log_level(1);
    // As at the meter's start: a torn tail is cut here.
    platform::install(&meter);
    outbox_open(OUTBOX_FILE, kOutboxBytes);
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
        platform::install(&meter);
        for (long j = 0; j < kRecordsPerRound; ++j) work_outbox(n * kRecordsPerRound + j);
        if (once) break;
    }
    platform::install(nullptr);
    return 0;
}

/*
 * Runs the firmware as a series of boots, each one a forked child that calls orvex_main on the
 * meter built once in the parent. A boot can end in several ways: main returns, a Stop is thrown,
 * the power is cut, or the child crashes. Parent and child share two anonymous mappings. Shared
 * carries the clock, the way the boot ended and the last display image. Journal collects events
 * and output-line changes across all boots. The parent's loop reads Shared after each child exits
 * and decides whether to boot again and from what time. It then turns the journal into a
 * RunSummary, writes the requested picture and JSON, and removes a temporary sandbox.
 */
#include "sim/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/orvex.h"
#include "net/azure_iot.h"
#include "net/iot_link.h"
#include "sim/gpio.h"
#include "sim/journal.h"
#include "sim/meter.h"
#include "sim/network.h"
#include "sim/power.h"
#include "sim/st7565.h"

namespace sim {

namespace {

// What a boot leaves for the next one and for the summary.
struct Shared {
    // Virtual time in nanoseconds. The parent sets it before a boot, and the child writes it back
    // only after main has ended.
    int64_t now_ns;
    int stop;  // -1 main returned, else Stop::Kind
    int exit_status;
    double power_off_s;  // -1, or when the boot lost its power
    // Holds at most 31 characters of the reason plus the terminating NUL, as cut by snprintf in
    // boot.
    char power_off_why[32];
    LcdSnapshot lcd;  // the display at the end of the boot
    bool mid_line;    // the boot's console ended inside a line
};

// The boot's standard output, passed on to the console as it is, with the
// last byte kept: a boot cut short (a power cut during the switch-off's
// progress dots) leaves its line open, and the run's own lines must not be
// glued to it.
// Written by whichever thread flushes stdout (the IoT client's too).
std::atomic<char> g_last_out{'\n'};

// Writes the whole buffer and retries on EINTR. On a later failure it reports the bytes already
// written, or -1 when none went out. The last byte is recorded only on full success.
ssize_t console_write(void*, const char* buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(STDOUT_FILENO, buf + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(w);
    }
    if (n > 0) g_last_out.store(buf[n - 1], std::memory_order_relaxed);
    return static_cast<ssize_t>(n);
}

void track_console()
{
    cookie_io_functions_t io{};
    io.write = console_write;
    // Replaces stdout with a cookie stream, so that every later stdout write by any thread passes
    // through console_write and updates g_last_out.
    if (FILE* f = fopencookie(nullptr, "w", io)) {
        // Buffered as the console was: by line on a terminal.
        setvbuf(f, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
        // Flushes pending output through the old stream first, so that nothing buffered is lost or
        // reordered by the swap.
        std::fflush(stdout);
        stdout = f;
    }
}

// Starts the run's own line on a line of its own.
void own_line(Shared& shared)
{
    // Ends an open firmware line first, so that "orvex-sim:" messages start at the left margin.
    if (shared.mid_line) std::printf("\n");
    shared.mid_line = false;
}

// Runs in the child only and never returns. Everything the parent needs comes back through Shared
// and Journal, and the process ends with _exit.
[[noreturn]] void boot(JournaledMeter& meter, Shared& shared, Journal& journal, int boot_number, const RunOptions& o)
{
    // The clock continues from where the previous boot or power-on left it, and every boot stops
    // at the same absolute end of the run.
    meter.set_now_ns(shared.now_ns);
    meter.set_end_ns(static_cast<int64_t>(o.seconds * 1e9));
    meter.set_main_thread();
    meter.set_realtime(o.realtime);
    meter.set_pace(o.pace);
    azure_iot_set_library_path([&meter](const std::string& path) { return meter.host_path(path); });
    azure_iot_set_route([&meter](std::string& host, int& port) { meter.route(host, port); });
    meter.journal = &journal;
    meter.boot = boot_number;
    platform::install(&meter);
    track_console();
    std::vector<std::string> args{"orvex"};
    args.insert(args.end(), o.firmware_args.begin(), o.firmware_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Shared still holds the previous boot's outcome, so both fields are reset before main runs.
    shared.stop = -1;
    shared.power_off_s = -1;
    try {
        shared.exit_status = orvex_main(static_cast<int>(args.size()), argv.data());
    } catch (const Stop& s) {
        shared.stop = s.kind;
    }
    // The end of a run is no event of the meter's: what its outbox holds
    // still goes while the hub can be reached. After a reset or a power
    // cut it waits on the flash for the next start, as on the meter.
    const bool power_cut = meter.model<Power>().off_at >= 0;
    // Drains the IoT outbox only when the boot ended normally and the power stayed on.
    if ((shared.stop == -1 || shared.stop == Stop::End) && !power_cut) {
        Network& network = meter.model<Network>();
        // Asks the network model under the meter's lock, since the IoT client's thread may still
        // be using it.
        const bool reachable = meter.with_lock([&] { return network.cloud_reachable(meter.now_s()); });
        if (!reachable || !azure_iot_drain(o.drain_s)) {
            const iot_link_stats st = iot_link_get_stats();
            if (st.queued > 0)
                std::fprintf(stderr,
                             "orvex-sim: %zu messages for the IoT Hub wait in the outbox (%ld connection attempts, "
                             "%ld connections, %s at the end%s)\n",
                             st.queued, st.attempts, st.connects, st.connected ? "connected" : "not connected",
                             reachable ? "" : ", the hub out of reach");
        }
    }
    // _exit does not flush stdio, so both streams are flushed here, and the last console byte is
    // read only after the flush.
    std::fflush(stdout);
    std::fflush(stderr);
    shared.mid_line = g_last_out.load(std::memory_order_relaxed) != '\n';
    const Power& power = meter.model<Power>();
    if (power.off_at >= 0) {
        shared.power_off_s = power.off_at;
        std::snprintf(shared.power_off_why, sizeof shared.power_off_why, "%s", power.off_why.c_str());
    }
    // Writes the clock back only at this point, so a child killed by a signal leaves now_ns at the
    // time its boot began.
    shared.now_ns = meter.now_ns();
    St7565& lcd = meter.model<St7565>();
    // The third argument is true when the display received any data bytes or commands during this
    // boot.
    journal.add_lines(meter.model<Gpio>(), boot_number, lcd.data_bytes() > 0 || !lcd.commands().empty());
    shared.lcd = lcd.snapshot();
    _exit(0);
}

// Maps one T shared between parent and children, so values written by a child survive its exit.
// Returns null when mmap fails, with errno set.
template <class T> T* shared_map()
{
    // Anonymous pages come zeroed, and only those written take memory: the
    // journal's megabytes cost what a run logs, not their size.
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return static_cast<T*>(p);
}

}  // namespace

// Sets up the scene, the sandbox and the shared mappings, then loops over boots until a normal
// end, a crash, a fork failure or a power-off with no power-on before the end. Every error before
// the first boot returns 2.
int run(const RunOptions& o, RunSummary& summary)
{
    nlohmann::json scene = nlohmann::json::object();
    std::string scene_name = o.scene_file.empty() ? "default scene" : o.scene_file;
    if (!o.scene_file.empty()) {
        std::ifstream f(o.scene_file);
        if (!f) {
            std::fprintf(stderr, "orvex-sim: cannot read scene file %s: %s\n", o.scene_file.c_str(), std::strerror(errno));
            return 2;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        try {
            scene = parse_scene(ss.str(), o.scene_file);
        } catch (const SceneError& e) {
            std::fprintf(stderr, "orvex-sim: %s\n", e.what());
            return 2;
        }
    }

    std::string root = o.root;
    bool fresh = false;
    std::error_code ec;
    if (root.empty()) {
        // mkdtemp fills in the XXXXXX in place and creates the directory, so tmpl becomes the
        // sandbox path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-sim-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            std::fprintf(stderr, "orvex-sim: cannot create a sandbox: %s\n", std::strerror(errno));
            return 2;
        }
        root = tmpl;
        fresh = true;
    } else {
        // A named root is made absolute and loses any trailing slash. It counts as fresh when it
        // has no home/root/config yet, so the files of an earlier run are reused.
        root = std::filesystem::absolute(root, ec).lexically_normal().string();
        if (!root.empty() && root.back() == '/') root.pop_back();
        fresh = !std::filesystem::exists(root + "/home/root/config", ec);
        std::filesystem::create_directories(root, ec);
        if (ec) {
            std::fprintf(stderr, "orvex-sim: cannot create sandbox %s: %s\n", root.c_str(), ec.message().c_str());
            return 2;
        }
    }
    summary.root = root;

    JournaledMeter meter(root, o.seed);
    try {
        meter.configure(scene);
    } catch (const SceneError& e) {
        std::fprintf(stderr, "orvex-sim: %s: %s\n", scene_name.c_str(), e.what());
        // A sandbox is removed on failure only when it was created here, never a root the caller
        // named.
        if (o.root.empty()) std::filesystem::remove_all(root, ec);
        return 2;
    }
    // Only a fresh sandbox is filled with the meter's files. An existing one keeps its state from
    // earlier runs.
    if (fresh) meter.populate();

    auto* shared = shared_map<Shared>();
    auto* journal = shared_map<Journal>();
    if (!shared || !journal) {
        std::fprintf(stderr, "orvex-sim: mmap: %s\n", std::strerror(errno));
        if (o.root.empty()) std::filesystem::remove_all(root, ec);
        return 2;
    }
    const double end_s = o.seconds;
    auto seconds = [](int64_t ns) { return static_cast<double>(ns) * 1e-9; };

    for (;;) {
        // Flushes before fork, so that buffered text is not copied into the child and printed
        // twice.
        std::fflush(stdout);
        std::fflush(stderr);
        // Logs the boot under the number it is about to get: the first boot is 1.
        journal->note(seconds(shared->now_ns), summary.boots + 1, "boot");
        pid_t pid = fork();
        if (pid < 0) {
            std::fprintf(stderr, "orvex-sim: fork: %s\n", std::strerror(errno));
            break;
        }
        if (pid == 0) boot(meter, *shared, *journal, summary.boots + 1, o);
        ++summary.boots;
        int status = 0;
        // Keeps waiting when a signal interrupts waitpid, so the status is always that of this
        // child.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The time the boot ended, or the time it began when it crashed before writing back the
        // clock.
        const double at = seconds(shared->now_ns);
        // A child that did not exit normally ends the whole run. The signal number is printed, or
        // 0 when none is known.
        if (!WIFEXITED(status)) {
            own_line(*shared);
            std::fprintf(stderr, "orvex-sim: the firmware crashed (signal %d) at %.3f s\n",
                         WIFSIGNALED(status) ? WTERMSIG(status) : 0, at);
            summary.crashed = true;
            break;
        }
        // A watchdog reset or a reboot starts the next boot at once, from the clock the child
        // left.
        if (shared->stop == Stop::Reset) {
            ++summary.resets;
            journal->note(at, summary.boots, "watchdog reset");
            own_line(*shared);
            std::printf("orvex-sim: watchdog reset at %.3f s\n", at);
            continue;
        }
        if (shared->stop == Stop::Reboot) {
            ++summary.reboots;
            journal->note(at, summary.boots, "reboot");
            own_line(*shared);
            std::printf("orvex-sim: reboot at %.3f s\n", at);
            continue;
        }
        if (shared->power_off_s >= 0) {
            // The meter is off until something switches it on again.
            ++summary.power_offs;
            const std::string why = shared->power_off_why;
            journal->note(shared->power_off_s, summary.boots, "power off: " + why);
            own_line(*shared);
            std::printf("orvex-sim: power off (%s) at %.3f s\n", why.c_str(), shared->power_off_s);
            std::string how;
            // next_on gives the time the meter is switched on again, or a negative value when
            // nothing does so before end_s. In that case the clock jumps to the end.
            const double on = meter.model<Power>().next_on(shared->power_off_s, why, end_s, how);
            if (on >= 0) {
                journal->note(on, summary.boots, "power on: " + how);
                std::printf("orvex-sim: power on (%s) at %.3f s\n", how.c_str(), on);
                shared->now_ns = static_cast<int64_t>(on * 1e9);
                continue;
            }
            shared->now_ns = static_cast<int64_t>(end_s * 1e9);
            break;
        }
        // Main's return value counts only when main itself returned. A Stop at the end of time
        // gives 0.
        summary.exit_status = shared->stop == -1 ? shared->exit_status : 0;
        break;
    }
    summary.virtual_s = seconds(shared->now_ns);
    // Kinds with an empty name are unused slots in the journal.
    for (const auto& k : journal->kinds)
        if (k.name[0]) summary.events[k.name] = k.count;
    for (int i = 0; i < journal->entries; ++i) summary.log.emplace_back(journal->entry[i].t_s, journal->entry[i].text);
    summary.log_truncated = journal->entries_truncated;
    for (int i = 0; i < journal->changes; ++i)
        summary.lines[journal->change[i].line].emplace_back(journal->change[i].t_s, journal->change[i].level);
    summary.lines_truncated = journal->changes_truncated;
    // Copies what is still needed out of the mappings before unmapping them.
    const LcdSnapshot lcd = shared->lcd;
    const bool mid_line = shared->mid_line;
    munmap(shared, sizeof *shared);
    munmap(journal, sizeof *journal);

    // A sandbox made for this run alone goes with it, unless asked for.
    if (o.root.empty() && !o.keep) {
        std::filesystem::remove_all(root, ec);
        summary.root_removed = !ec;
    }

    // Starts the display text on a new line when the last boot left its console mid-line.
    if (o.lcd_text) std::printf("%s%s", mid_line ? "\n" : "", lcd_text(lcd).c_str());
    std::string png_error;
    if (!o.lcd_png.empty() && !lcd_write_png(lcd, o.lcd_png, png_error)) {
        std::fprintf(stderr, "orvex-sim: cannot write %s: %s\n", o.lcd_png.c_str(), png_error.c_str());
        return 2;
    }

    // Checks the stream after close, so that a failed final flush also gives an error.
    if (!o.summary_file.empty()) {
        std::ofstream f(o.summary_file);
        if (f) f << summary_json(summary) << "\n";
        f.close();
        if (!f) {
            std::fprintf(stderr, "orvex-sim: cannot write %s: %s\n", o.summary_file.c_str(), std::strerror(errno));
            return 2;
        }
    }
    return 0;
}

std::string summary_json(const RunSummary& summary)
{
    nlohmann::json lines = nlohmann::json::object();
    // JSON object keys are texts, so line numbers become keys such as "12", each holding its
    // [time, level] pairs.
    for (const auto& [line, changes] : summary.lines) lines[std::to_string(line)] = changes;
    nlohmann::json j = {{"virtual_s", summary.virtual_s},
                        {"boots", summary.boots},
                        {"resets", summary.resets},
                        {"reboots", summary.reboots},
                        {"power_offs", summary.power_offs},
                        {"crashed", summary.crashed},
                        {"events", summary.events},
                        {"log", summary.log},
                        {"log_truncated", summary.log_truncated},
                        {"lines", lines},
                        {"lines_truncated", summary.lines_truncated},
                        {"root", summary.root},
                        {"root_removed", summary.root_removed}};
    // Logged texts are the firmware's and may hold bytes that are not UTF-8
    // (a location from the cloud): shown as U+FFFD, never a throw.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Prints the headline counts first. Counts of kinds never seen are 0.
void print_summary(const RunSummary& s)
{
    auto count = [&](const char* name) {
        auto it = s.events.find(name);
        return it == s.events.end() ? 0L : it->second;
    };
    std::printf("\norvex-sim: ran %.1f s of virtual time: %ld passes, %d resets", s.virtual_s, count("pass"), s.resets);
    if (s.reboots) std::printf(", %d reboots", s.reboots);
    if (s.power_offs) std::printf(", %d power-offs", s.power_offs);
    std::printf("\n");
    std::string passes;
    for (const auto& [name, n] : s.events)
        if (name.rfind("pass:", 0) == 0) passes += (passes.empty() ? "" : ", ") + name.substr(5) + " " + std::to_string(n);
    if (!passes.empty()) std::printf("orvex-sim: passes by application: %s\n", passes.c_str());
    std::printf("orvex-sim: telemetry %ld, messages %ld, shut-downs %ld, switch-offs %ld, forced resets %ld\n",
                count("telemetry"), count("message"), count("shutdown"), count("switch_off"), count("forced_reset"));
    static const char* const headline[] = {"pass", "telemetry", "message", "shutdown", "switch_off", "forced_reset"};
    std::string others;
    // Lists every other kind that is neither a per-application pass nor named in the headline.
    for (const auto& [name, n] : s.events) {
        if (name.rfind("pass:", 0) == 0 || std::find(std::begin(headline), std::end(headline), name) != std::end(headline))
            continue;
        others += (others.empty() ? "" : ", ") + name + " " + std::to_string(n);
    }
    if (!others.empty()) std::printf("orvex-sim: events: %s\n", others.c_str());
    if (s.log_truncated || s.lines_truncated) std::printf("orvex-sim: the run's log is cut short (too many entries)\n");
    if (s.crashed) std::printf("orvex-sim: the firmware crashed\n");
    if (s.root_removed)
        std::printf("orvex-sim: the meter's files were in a fresh sandbox, removed at the end (--keep keeps it, "
                    "--root DIR names one)\n");
    else
        std::printf("orvex-sim: the meter's files are in %s (configuration in %s/home/root/config)\n", s.root.c_str(),
                    s.root.c_str());
}

}  // namespace sim

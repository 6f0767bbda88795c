#include "sim/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/orvex.h"
#include "sim/meter.h"
#include "sim/st7565.h"

namespace sim {

namespace {

// What a boot leaves for the next one and for the summary.
struct Shared {
    int64_t now_ns;
    int stop;  // -1 main returned, else Stop::Kind
    int exit_status;
    struct {
        char name[48];
        long count;
    } events[64];
    LcdSnapshot lcd;  // the display at the end of the boot
};

void add_events(Shared& s, const std::map<std::string, long>& events)
{
    for (const auto& [name, count] : events) {
        for (auto& e : s.events) {
            if (e.name[0] == 0) std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
            if (name == e.name) {
                e.count += count;
                break;
            }
        }
    }
}

[[noreturn]] void boot(Meter& meter, Shared& shared, const RunOptions& o)
{
    meter.set_now_ns(shared.now_ns);
    meter.set_end_ns(static_cast<int64_t>(o.seconds * 1e9));
    meter.set_main_thread();
    meter.set_realtime(o.realtime);
    platform::install(&meter);
    std::vector<std::string> args{"orvex"};
    args.insert(args.end(), o.firmware_args.begin(), o.firmware_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    shared.stop = -1;
    try {
        shared.exit_status = orvex_main(static_cast<int>(args.size()), argv.data());
    } catch (const Stop& s) {
        shared.stop = s.kind;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    shared.now_ns = meter.now_ns();
    add_events(shared, meter.events());
    shared.lcd = meter.model<St7565>().snapshot();
    _exit(0);
}

}  // namespace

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
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-sim-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            std::fprintf(stderr, "orvex-sim: cannot create a sandbox: %s\n", std::strerror(errno));
            return 2;
        }
        root = tmpl;
        fresh = true;
    } else {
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

    Meter meter(root, o.seed);
    try {
        meter.configure(scene);
    } catch (const SceneError& e) {
        std::fprintf(stderr, "orvex-sim: %s: %s\n", scene_name.c_str(), e.what());
        if (o.root.empty()) std::filesystem::remove_all(root, ec);
        return 2;
    }
    if (fresh) meter.populate();

    auto* shared = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        std::fprintf(stderr, "orvex-sim: mmap: %s\n", std::strerror(errno));
        return 2;
    }
    std::memset(shared, 0, sizeof *shared);

    for (;;) {
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            std::fprintf(stderr, "orvex-sim: fork: %s\n", std::strerror(errno));
            break;
        }
        if (pid == 0) boot(meter, *shared, o);
        ++summary.boots;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status)) {
            std::fprintf(stderr, "orvex-sim: the firmware crashed (signal %d) at %.3f s\n",
                         WIFSIGNALED(status) ? WTERMSIG(status) : 0, static_cast<double>(shared->now_ns) * 1e-9);
            summary.crashed = true;
            break;
        }
        if (shared->stop == Stop::Reset) {
            ++summary.resets;
            std::printf("orvex-sim: watchdog reset at %.3f s\n", static_cast<double>(shared->now_ns) * 1e-9);
            continue;
        }
        if (shared->stop == Stop::Reboot) {
            ++summary.reboots;
            std::printf("orvex-sim: reboot at %.3f s\n", static_cast<double>(shared->now_ns) * 1e-9);
            continue;
        }
        summary.exit_status = shared->stop == -1 ? shared->exit_status : 0;
        break;
    }
    summary.virtual_s = static_cast<double>(shared->now_ns) * 1e-9;
    for (const auto& e : shared->events)
        if (e.name[0]) summary.events[e.name] = e.count;
    const LcdSnapshot lcd = shared->lcd;
    munmap(shared, sizeof *shared);

    if (o.lcd_text) std::printf("%s", lcd_text(lcd).c_str());
    std::string png_error;
    if (!o.lcd_png.empty() && !lcd_write_png(lcd, o.lcd_png, png_error)) {
        std::fprintf(stderr, "orvex-sim: cannot write %s: %s\n", o.lcd_png.c_str(), png_error.c_str());
        return 2;
    }

    if (!o.summary_file.empty()) {
        nlohmann::json j = {{"virtual_s", summary.virtual_s}, {"boots", summary.boots},   {"resets", summary.resets},
                            {"reboots", summary.reboots},     {"crashed", summary.crashed}, {"events", summary.events},
                            {"root", summary.root}};
        std::ofstream(o.summary_file) << j.dump(2) << "\n";
    }
    return 0;
}

void print_summary(const RunSummary& s)
{
    auto count = [&](const char* name) {
        auto it = s.events.find(name);
        return it == s.events.end() ? 0L : it->second;
    };
    std::printf("\norvex-sim: ran %.1f s of virtual time: %ld passes, %d resets", s.virtual_s, count("pass"), s.resets);
    if (s.reboots) std::printf(", %d reboots", s.reboots);
    std::printf("\n");
    std::string others;
    for (const auto& [name, n] : s.events)
        if (name != "pass") others += (others.empty() ? "" : ", ") + name + " " + std::to_string(n);
    if (!others.empty()) std::printf("orvex-sim: events: %s\n", others.c_str());
    if (s.crashed) std::printf("orvex-sim: the firmware crashed\n");
    std::printf("orvex-sim: the meter's files are in %s (configuration in %s/home/root/config)\n", s.root.c_str(), s.root.c_str());
}

}  // namespace sim

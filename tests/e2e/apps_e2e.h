// Whole runs of the applications through orvex-sim: a meter sandbox with
// its device configuration, a scene, and what the run left: the console,
// the run summary (events with their times, output lines over time) and the
// LCD as a person sees it, read back into text.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/command.h"
#include "display/fonts.h"
#include "tests/fixture.h"
#include "orvex_paths.h"

namespace apps_e2e {

// devicecfg.csv for an application (device type) on a board generation,
// collecting every minute.
inline std::string config(int type, int generation)
{
    return "Device Type," + std::to_string(type) + "\nModel Generation," + std::to_string(generation) +
           "\nCollection Interval (mins),1\n";
}

// The panel read off "--lcd-text": 64 rows of 128 dots and the icons.
struct Screen {
    bool found = false;
    bool dots[64][128] = {};
    bool presence = false, lan = false, network = false;

    // The 16 cells of a row of the 8-dot font ('?' where no glyph matches).
    std::string row(int r) const { return cells(r, 8, 16); }
    // The 8 cells of a row of the 16-dot font (rows 0 to 3).
    std::string large_row(int r) const { return cells(r, 16, 8); }
    // Whether any cell of the small-font row is drawn inverted.
    bool inverted(int r) const
    {
        for (int c = 0; c < 16; ++c)
            if (match8(r, c, true) != 0) return true;
        return false;
    }
    bool blank_rows(int first, int last) const
    {
        for (int y = 8 * first; y < 8 * (last + 1); ++y)
            for (bool d : dots[y])
                if (d) return false;
        return true;
    }

private:
    uint8_t column(int page, int x) const
    {
        uint8_t b = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (dots[8 * page + bit][x]) b = static_cast<uint8_t>(b | 1 << bit);
        return b;
    }
    char match8(int r, int c, bool inverted) const
    {
        bool blank = true;
        for (int x = 0; x < 8 && blank; ++x) blank = column(r, 8 * c + x) == (inverted ? 0xFF : 0);
        if (blank) return ' ';
        for (int code = FONT8_FIRST; code <= FONT8_LAST; ++code) {
            bool same = true;
            for (int x = 0; x < 8 && same; ++x) {
                auto g = static_cast<uint8_t>(font8[static_cast<size_t>(code - FONT8_FIRST) * 8 + static_cast<size_t>(x)]);
                if (inverted) g = static_cast<uint8_t>(~g);
                same = g == column(r, 8 * c + x);
            }
            if (same) return code == FONT8_BLANK ? ' ' : static_cast<char>(code);
        }
        return 0;
    }
    char match16(int r, int c) const
    {
        bool blank = true;
        for (int x = 0; x < 16 && blank; ++x) blank = column(2 * r, 16 * c + x) == 0 && column(2 * r + 1, 16 * c + x) == 0;
        if (blank) return ' ';
        for (int code = FONT16_FIRST; code <= FONT16_LAST; ++code) {
            bool same = true;
            const size_t g = static_cast<size_t>(code - FONT16_FIRST) * 32;
            for (int x = 0; x < 16 && same; ++x)
                same = static_cast<uint8_t>(font16[g + static_cast<size_t>(x)]) == column(2 * r, 16 * c + x) &&
                       static_cast<uint8_t>(font16[g + 16 + static_cast<size_t>(x)]) == column(2 * r + 1, 16 * c + x);
            if (same) return code == FONT16_BLANK ? ' ' : static_cast<char>(code);
        }
        return '?';
    }
    std::string cells(int r, int size, int n) const
    {
        std::string out;
        for (int c = 0; c < n; ++c) {
            char ch = size == 8 ? match8(r, c, false) : match16(r, c);
            if (size == 8 && ch == 0) ch = match8(r, c, true);
            out += ch == 0 ? '?' : ch;
        }
        return out;
    }
};

inline Screen read_screen(const std::string& out)
{
    Screen s;
    const size_t head = out.rfind("display on | icons:");
    if (head == std::string::npos) return s;
    const size_t eol = out.find('\n', head);
    const std::string header = out.substr(head, eol - head);
    s.presence = header.find("presence on") != std::string::npos;
    s.lan = header.find("LAN on") != std::string::npos;
    s.network = header.find("network on") != std::string::npos;
    size_t pos = out.find('\n', eol + 1) + 1;  // past the top border
    for (int y = 0; y < 64; y += 2) {
        size_t p = out.find('|', pos) + 1;
        for (int x = 0; x < 128; ++x) {
            // " " or a three-byte half block: upper, lower or full.
            if (out[p] == ' ') {
                ++p;
                continue;
            }
            const unsigned char last = static_cast<unsigned char>(out[p + 2]);
            s.dots[y][x] = last == 0x80 || last == 0x88;
            s.dots[y + 1][x] = last == 0x84 || last == 0x88;
            p += 3;
        }
        pos = out.find('\n', p) + 1;
    }
    s.found = true;
    return s;
}

struct SimRun {
    int status = -1;
    std::string out;
    nlohmann::json summary;
    Screen screen;

    long count(const std::string& kind) const { return summary["events"].value(kind, 0L); }
    // Times of the log entries that are exactly `text`, or start with it
    // when it ends in '*'.
    std::vector<double> times(const std::string& text) const
    {
        std::vector<double> t;
        const bool prefix = !text.empty() && text.back() == '*';
        const std::string key = prefix ? text.substr(0, text.size() - 1) : text;
        for (const auto& e : summary["log"]) {
            const std::string s = e[1].get<std::string>();
            if (prefix ? s.rfind(key, 0) == 0 : s == key) t.push_back(e[0].get<double>());
        }
        return t;
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> m;
        for (const auto& e : summary["log"]) {
            const std::string s = e[1].get<std::string>();
            if (s.rfind("message: ", 0) == 0) m.push_back(s.substr(9));
        }
        return m;
    }
    // The output line's levels over the run: [time, level] at each change.
    std::vector<std::pair<double, int>> line(int n) const
    {
        std::vector<std::pair<double, int>> out;
        const std::string key = std::to_string(n);
        if (summary["lines"].contains(key))
            for (const auto& c : summary["lines"][key]) out.emplace_back(c[0].get<double>(), c[1].get<int>());
        return out;
    }
    // The level of an output line at t (-1 before its first write).
    int level_at(int n, double t) const
    {
        int level = -1;
        for (const auto& [ct, l] : line(n))
            if (ct <= t) level = l;
        return level;
    }
    size_t occurrences(const std::string& text) const
    {
        size_t n = 0;
        for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
        return n;
    }
};

// A meter sandbox that keeps its files from run to run.
class Meter {
public:
    explicit Meter(const std::string& devicecfg = "")
    {
        // A first, short run lays down the factory files.
        run_sim("--root " + root() + " --for 0.001");
        if (!devicecfg.empty()) config_file("devicecfg.csv", devicecfg);
    }
    std::string root() const { return dir_.path() + "/meter"; }
    void config_file(const std::string& name, const std::string& text) const
    {
        std::ofstream(root() + "/home/root/config/" + name) << text;
    }
    std::string file(const std::string& meter_path) const { return orvex_test::slurp(root() + meter_path); }

    SimRun run(const std::string& scene, double seconds, const std::string& more = "") const
    {
        const std::string scene_path = dir_.path() + "/scene.json";
        const std::string summary_path = dir_.path() + "/summary.json";
        std::ofstream(scene_path) << scene;
        std::filesystem::remove(summary_path);
        char for_s[32];
        std::snprintf(for_s, sizeof for_s, "%g", seconds);
        SimRun r = run_sim("--root " + root() + " --scene " + scene_path + " --for " + for_s + " --summary " +
                        summary_path + " --lcd-text " + more);
        const std::string s = orvex_test::slurp(summary_path);
        if (!s.empty()) r.summary = nlohmann::json::parse(s);
        r.screen = read_screen(r.out);
        return r;
    }

private:
    static SimRun run_sim(const std::string& args)
    {
        const std::string cmd = std::string(ORVEX_BINARY_DIR) + "/orvex-sim " + args + " 2>&1";
        SimRun r;
        orvex_test::CommandResult c = orvex_test::run_command(cmd);
        r.status = c.status;
        r.out = std::move(c.out);
        return r;
    }
    orvex_test::TempDir dir_;
};

}  // namespace apps_e2e

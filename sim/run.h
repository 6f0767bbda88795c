// A run of the firmware on the virtual meter: each boot is a child process,
// so a watchdog reset starts again from main with nothing left over but
// the sandbox and the clock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct RunOptions {
    std::string root;        // sandbox; a fresh one when empty
    bool keep = false;       // keep the fresh sandbox after the run
    std::string scene_file;  // empty: the default scene
    double seconds = 60.0;   // virtual time to run
    uint64_t seed = 1;
    bool realtime = false;
    double pace = 0;           // virtual seconds per real second at most (0: no limit)
    double drain_s = 15;       // real seconds the end of a run waits for the IoT client's queue
    std::string summary_file;  // JSON summary, when given
    std::string lcd_png;       // the last boot's display as a picture, when given
    bool lcd_text = false;     // and as text on standard output
    std::vector<std::string> firmware_args;
};

struct RunSummary {
    double virtual_s = 0;
    int boots = 0;
    int resets = 0;
    int reboots = 0;
    int power_offs = 0;
    bool crashed = false;
    int exit_status = 0;  // of the last boot, when main returned
    // Events counted by kind ("message: Sign ok" counts as "message").
    std::map<std::string, long> events;
    // Every event and every boot, reset and power cut, with its time.
    std::vector<std::pair<double, std::string>> log;
    bool log_truncated = false;
    // Levels written to the output lines, by line: [time, level] at each change.
    std::map<int, std::vector<std::pair<double, int>>> lines;
    bool lines_truncated = false;
    std::string root;
    bool root_removed = false;  // a fresh sandbox, removed at the end
};

// Runs the firmware; returns 0, or 2 for bad options or scene, or when a
// file asked for (picture, summary) cannot be written (with a message on
// standard error). A fresh sandbox is removed at the end unless kept.
int run(const RunOptions& options, RunSummary& summary);

// The summary as the JSON text of --summary; texts that are not UTF-8 are
// shown with U+FFFD.
std::string summary_json(const RunSummary& summary);

// Prints the summary for people.
void print_summary(const RunSummary& summary);

}  // namespace sim

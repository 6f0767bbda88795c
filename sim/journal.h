// What a whole run of orvex-sim keeps for its summary, across the boots'
// child processes (it lives in memory they share): every event the firmware
// named with its virtual time, counts by kind, and the levels written to
// the output lines (the LEDs among them) over time.
//
// An event name is "<kind>" or "<kind>: <detail>"; counts go by kind, the
// log keeps the whole name (cut to JournalEntry::kText - 1 characters).
// Passes ("pass", "pass:<app>") are counted but not logged.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "sim/meter.h"

namespace sim {

class Gpio;

struct JournalEntry {
    static constexpr size_t kText = 240;
    double t_s;
    int boot;
    char text[kText];
};

struct LineChange {
    double t_s;
    int boot;
    int line;
    int level;
};

struct Journal {
    static constexpr int kKinds = 128;
    static constexpr int kEntries = 20000;
    static constexpr int kChanges = 100000;

    struct Kind {
        char name[48];
        long count;
    } kinds[kKinds];
    int entries;
    bool entries_truncated;
    JournalEntry entry[kEntries];
    int changes;
    bool changes_truncated;
    LineChange change[kChanges];

    // Counts the event by kind and logs it (passes only counted).
    void record(double t_s, int boot, std::string_view name);
    // Logs a line of the run itself (a reset, a power cut) without counting.
    void note(double t_s, int boot, std::string_view text);
    // The output lines of one boot, each write that changed the level.
    // Lines 47, 53 and 88 are the LCD's A0, chip select and reset when the
    // LCD was in use, and are left out then.
    void add_lines(const Gpio& gpio, int boot, bool lcd_in_use);
};

// "message: Sign ok" -> "message"; a name without ": " is its own kind.
std::string_view event_kind(std::string_view name);

// The meter of a run: every event also goes to the journal with its time.
class JournaledMeter : public Meter {
public:
    using Meter::Meter;
    void event(const char* name) override;
    void sleep_us(uint64_t microseconds) override;
    // Paces virtual time to at most `factor` times real time from now on
    // (0: as fast as it goes), on the calling thread.
    void set_pace(double factor);
    Journal* journal = nullptr;
    int boot = 0;

private:
    std::mutex journal_lock_;
    double pace_ = 0;
    int64_t pace_virtual0_ = 0;
    std::chrono::steady_clock::time_point pace_real0_;
    std::thread::id pace_thread_;
};

}  // namespace sim

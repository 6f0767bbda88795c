#include "sim/journal.h"

#include <algorithm>
#include <cstring>

#include "sim/gpio.h"

namespace sim {

std::string_view event_kind(std::string_view name)
{
    const size_t colon = name.find(": ");
    return colon == std::string_view::npos ? name : name.substr(0, colon);
}

void Journal::note(double t_s, int boot, std::string_view text)
{
    if (entries >= kEntries) {
        entries_truncated = true;
        return;
    }
    JournalEntry& e = entry[entries++];
    e.t_s = t_s;
    e.boot = boot;
    const size_t n = std::min(text.size(), JournalEntry::kText - 1);
    std::memcpy(e.text, text.data(), n);
    e.text[n] = '\0';
}

void Journal::record(double t_s, int boot, std::string_view name)
{
    const std::string_view kind = event_kind(name).substr(0, sizeof kinds[0].name - 1);
    for (auto& k : kinds) {
        if (k.name[0] == '\0') {
            std::memcpy(k.name, kind.data(), kind.size());
            k.name[kind.size()] = '\0';
        }
        if (kind == k.name) {
            ++k.count;
            break;
        }
    }
    // Passes come too often to log (the peak-irradiance pass is one reading).
    if (kind == "pass" || kind.rfind("pass:", 0) == 0) return;
    note(t_s, boot, name);
}

void Journal::add_lines(const Gpio& gpio, int boot, bool lcd_in_use)
{
    for (int line = 0; line < Gpio::kLines; ++line) {
        if (lcd_in_use && (line == 47 || line == 53 || line == 88)) continue;
        int last = -1;
        for (const auto& c : gpio.history(line)) {
            if (c.level == last) continue;
            last = c.level;
            if (changes >= kChanges) {
                changes_truncated = true;
                return;
            }
            change[changes++] = {c.t_s, boot, line, c.level};
        }
    }
}

void JournaledMeter::event(const char* name)
{
    Meter::event(name);
    if (!journal) return;
    std::lock_guard g(journal_lock_);
    journal->record(now_s(), boot, name);
}

}  // namespace sim

namespace sim {

void JournaledMeter::set_pace(double factor)
{
    pace_ = factor > 0 ? factor : 0;
    pace_virtual0_ = now_ns();
    pace_real0_ = std::chrono::steady_clock::now();
    pace_thread_ = std::this_thread::get_id();
}

void JournaledMeter::sleep_us(uint64_t microseconds)
{
    if (pace_ > 0 && std::this_thread::get_id() == pace_thread_) {
        // The wake-up is due when real time has caught up with virtual time.
        const double ahead = static_cast<double>(now_ns() + static_cast<int64_t>(microseconds) * 1000 - pace_virtual0_);
        std::this_thread::sleep_until(pace_real0_ + std::chrono::nanoseconds(static_cast<int64_t>(ahead / pace_)));
    }
    Meter::sleep_us(microseconds);
}

}  // namespace sim

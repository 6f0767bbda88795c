#include "sim/journal.h"

#include <algorithm>
#include <cstring>

#include "sim/gpio.h"

namespace sim {

namespace {

// The head of at most max bytes that does not end inside a UTF-8
// character: a cut before a continuation byte moves back to the start of
// its character.
std::string_view head(std::string_view text, size_t max)
{
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

}  // namespace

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
    const std::string_view kept = head(text, JournalEntry::kText - 1);
    std::memcpy(e.text, kept.data(), kept.size());
    e.text[kept.size()] = '\0';
}

void Journal::record(double t_s, int boot, std::string_view name)
{
    const std::string_view kind = head(event_kind(name), sizeof kinds[0].name - 1);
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

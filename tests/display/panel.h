// Helpers of the display tests: a fixture with the LCD board's meter, a
// reader of the 8-dot text grid, golden frames and a button script.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/globals.h"
#include "display/fonts.h"
#include "display/st7565.h"
#include "hw/buttons.h"
#include "sim/gpio.h"
#include "sim/st7565.h"
#include "tests/fixture.h"
#include "orvex_paths.h"

namespace display_test {

// The 8-dot text grid as read off the panel: the character of each cell
// ('?' when no glyph matches) and whether it is drawn inverted.
struct TextRow {
    std::string text;       // 16 characters; blank cells are ' '
    std::string inverted;   // '*' under inverted cells, else ' '
};

inline TextRow read_row(const sim::LcdSnapshot& lcd, int row)
{
    TextRow out;
    for (int col = 0; col < 16; ++col) {
        uint8_t cell[8];
        for (int x = 0; x < 8; ++x) {
            cell[x] = 0;
            for (int b = 0; b < 8; ++b)
                if (sim::lcd_dot(lcd, 8 * col + x, 8 * row + b)) cell[x] |= static_cast<uint8_t>(1 << b);
        }
        char found = '?';
        char inv = ' ';
        for (int code = FONT8_FIRST; code <= FONT8_LAST && found == '?'; ++code) {
            for (int pass = 0; pass < 2 && found == '?'; ++pass) {
                bool match = true;
                for (int x = 0; x < 8 && match; ++x) {
                    auto g = static_cast<uint8_t>(font8[static_cast<size_t>(code - FONT8_FIRST) * 8 + static_cast<size_t>(x)]);
                    if (pass == 1) g = static_cast<uint8_t>(~g);
                    match = g == cell[x];
                }
                if (match) {
                    found = code == FONT8_BLANK ? ' ' : static_cast<char>(code);
                    inv = pass == 1 ? '*' : ' ';
                }
            }
        }
        out.text += found;
        out.inverted += inv;
    }
    return out;
}

inline std::string golden_path(const std::string& name)
{
    return std::string(ORVEX_SOURCE_DIR) + "/tests/golden/" + name + ".pbm";
}

// Compares the panel with tests/golden/<name>.pbm and names the rows that
// differ. ORVEX_UPDATE_GOLDEN=1 writes the frame instead (look at it first).
inline void expect_golden(const sim::LcdSnapshot& lcd, const std::string& name)
{
    const std::string actual = sim::lcd_pbm(lcd);
    if (std::getenv("ORVEX_UPDATE_GOLDEN")) {
        std::ofstream(golden_path(name)) << actual;
        return;
    }
    const std::string expected = orvex_test::slurp(golden_path(name));
    ASSERT_FALSE(expected.empty()) << "no golden frame " << golden_path(name);
    if (expected == actual) return;
    std::istringstream e(expected), a(actual);
    std::string el, al, report;
    for (int line = 0; std::getline(e, el) && std::getline(a, al); ++line)
        if (el != al) report += "line " + std::to_string(line + 1) + "\n  golden " + el + "\n  drawn  " + al + "\n";
    ADD_FAILURE() << "the panel differs from " << golden_path(name) << ":\n" << report;
}

enum Button { S1 = 0, S2 = 1, S3 = 2 };
inline constexpr int kButtonLines[] = {sim::St7565::kS1, sim::St7565::kS2, sim::St7565::kS3};

// One step of a script: buttons held together for hold_s (none: an idle
// wait), or a snapshot of the panel under a name.
struct Step {
    unsigned buttons;  // bit per Button
    double hold_s;
    std::string snapshot;
};
// Presses as fingers make them: a tap is down for 150 ms, and every press
// is followed by a release of kReleaseS before the next step.
inline constexpr double kTapS = 0.15;
inline constexpr double kReleaseS = 0.15;
inline constexpr double kLeadS = 0.03;
inline Step tap(Button b) { return {1u << b, kTapS, ""}; }
inline Step press(Button b, double seconds) { return {1u << b, seconds, ""}; }
inline Step hold(Button b, double seconds) { return {1u << b, seconds, ""}; }
inline Step both(Button a, Button b) { return {(1u << a) | (1u << b), kTapS, ""}; }
inline Step idle(double seconds) { return {0, seconds, ""}; }
inline Step snap(std::string name) { return {0, 0, std::move(name)}; }
inline std::vector<Step> repeat(int n, const std::vector<Step>& steps)
{
    std::vector<Step> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), steps.begin(), steps.end());
    return out;
}
inline std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Plays steps on the buttons for their own lengths of virtual time. A step
// starts kLeadS after the first button read once the release after the
// previous press is over, so a script does not depend on how long the firmware takes
// to draw; the firmware sees each press only as often as it looks.
class ButtonScript {
public:
    ButtonScript(sim::Meter& meter, std::vector<Step> steps) : state_(std::make_shared<State>())
    {
        state_->steps = std::move(steps);
        state_->lcd = &meter.model<sim::St7565>();
        for (int b = 0; b < 3; ++b)
            meter.model<sim::Gpio>().drive(kButtonLines[b], [s = state_, b](double t) { return s->level(b, t); });
    }
    // Whether every step has begun (the last press may end the widget).
    bool done() const { return steps_played() == state_->steps.size(); }
    size_t steps_played() const { return state_->next + (state_->started >= 0 ? 1 : 0); }
    const sim::LcdSnapshot& frame(const std::string& name) const { return state_->frames.at(name); }
    bool has_frame(const std::string& name) const { return state_->frames.count(name) > 0; }

private:
    struct State {
        std::vector<Step> steps;
        size_t next = 0;
        double started = -1;
        double ready = 0;
        sim::St7565* lcd = nullptr;
        std::map<std::string, sim::LcdSnapshot> frames;

        int level(int button, double t)
        {
            while (next < steps.size() && t >= ready) {
                const Step& s = steps[next];
                if (!s.snapshot.empty()) {
                    frames[s.snapshot] = lcd->snapshot();
                    ++next;
                    continue;
                }
                // A press begins a moment after the read that finds the script
                // ready, so the screen that read belongs to is up by then.
                if (started < 0) started = t + kLeadS;
                if (t < started) return 1;
                if (t < started + s.hold_s) return (s.buttons >> button) & 1 ? 0 : 1;
                ready = started + s.hold_s + (s.buttons != 0 ? kReleaseS : 0);
                started = -1;
                ++next;
            }
            return 1;
        }
    };
    std::shared_ptr<State> state_;
};

// The meter of a board with the LCD, its controller initialised.
class LcdTest : public orvex_test::MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        globals_set_model_generation(0);
        ST7565_init();
        buttons_init();
    }
    sim::St7565& lcd() { return model<sim::St7565>(); }
    const sim::LcdSnapshot& panel() { return lcd().snapshot(); }
    TextRow row(int r) { return read_row(panel(), r); }

    // Runs a modal call; a script that never lets it return fails the test
    // after two minutes of virtual time instead of hanging.
    bool modal(const std::function<void()>& fn, double limit_s = 120)
    {
        meter().set_end_ns(meter().now_ns() + static_cast<int64_t>(limit_s * 1e9));
        try {
            fn();
        } catch (const sim::Stop& stop) {
            if (stop.kind == sim::Stop::Reset)
                ADD_FAILURE() << "the watchdog reset the meter";
            else
                ADD_FAILURE() << "the widget was still waiting after " << limit_s << " s of virtual time";
            meter().set_end_ns(-1);
            return false;
        }
        meter().set_end_ns(-1);
        return true;
    }
};

}  // namespace display_test

#include "hw/buttons.h"

#include <algorithm>
#include <cstring>

#include "core/globals.h"
#include "display/st7565.h"
#include "hw/gpio.h"
#include "platform/port.h"

namespace {

constexpr int kS1 = 89;
constexpr int kS2 = 38;
constexpr int kS3 = 39;
constexpr int kLines[] = {kS1, kS2, kS3};
constexpr int kTextColumns = 16;

// A press shorter than a finger can make is well above this; polling in
// waits at this step sees every press.
constexpr uint64_t kPollStepUs = 20000;
// Contacts bounce for a few milliseconds: a line back down this soon after
// a release continues the same press.
constexpr int64_t kBounceNs = 10000000;
// Presses noted and not yet taken, per button; more are not kept.
constexpr int kMaxPending = 4;

struct Button {
    bool down = false;
    int64_t down_since_ns = 0;
    int64_t up_since_ns = 0;
    int pending = 0;
};

// Only the LCD board's buttons are polled for presses; on the other board
// line 39 is an LED and S1 is the power button of the event check.
bool g_polled = false;
Button g_buttons[3];

// Buttons read 0 while pressed; a line that cannot be read is not pressed.
bool pressed(int gpio_num) { return gpio_get_value(gpio_num) == 0; }

bool valid(int button) { return button >= kButtonS1 && button <= kButtonS3; }

// Draws one label, inverted, in the 8-pixel font at (row, col).
static void show_descriptor(int row, int col, const char* text) { ST7565_display_string(0, row, col, text, true); }

}  // namespace

void buttons_reset()
{
    for (auto& b : g_buttons) b = Button{};
    g_polled = false;
}

int buttons_init()
{
    int rc = gpio_setup(kS1, "in");
    buttons_reset();
    // S2 and S3 exist only on the board with the graphic LCD.
    if (globals_get_model_generation() == 0) {
        if (gpio_setup(kS2, "in") != 0) rc = -1;
        if (gpio_setup(kS3, "in") != 0) rc = -1;
        // A button already down counts as pressed at the first poll, so S1
        // held through the start still opens the menu.
        g_polled = true;
    }
    return rc;
}

bool buttons_S1_pressed() { return pressed(kS1); }
bool buttons_S2_pressed() { return pressed(kS2); }
bool buttons_S3_pressed() { return pressed(kS3); }

void buttons_poll()
{
    if (!g_polled) return;
    const int64_t now = platform::monotonic_ns();
    for (int i = 0; i < 3; ++i) {
        Button& b = g_buttons[i];
        const bool down = pressed(kLines[i]);
        if (down && !b.down) {
            // A bounce right after a release belongs to the press before it.
            if (b.up_since_ns == 0 || now - b.up_since_ns >= kBounceNs) {
                b.down_since_ns = now;
                b.pending = std::min(b.pending + 1, kMaxPending);
            }
        } else if (!down && b.down) {
            b.up_since_ns = now;
        }
        b.down = down;
    }
}

bool buttons_take_press(int button)
{
    if (!valid(button)) return false;
    buttons_poll();
    Button& b = g_buttons[button];
    if (b.pending == 0) return false;
    --b.pending;
    return true;
}

bool buttons_held(int button) { return valid(button) && g_buttons[button].down; }

uint64_t buttons_held_us(int button)
{
    if (!buttons_held(button)) return 0;
    const int64_t held = platform::monotonic_ns() - g_buttons[button].down_since_ns;
    return held > 0 ? static_cast<uint64_t>(held / 1000) : 0;
}

void buttons_drop_presses()
{
    buttons_poll();
    for (auto& b : g_buttons) b.pending = 0;
}

void buttons_sleep_us(uint64_t microseconds)
{
    // Short waits stay exact: they time hardware, and no press fits in them.
    if (!g_polled || microseconds < kPollStepUs) {
        platform::sleep_us(microseconds);
        return;
    }
    const int64_t end = platform::monotonic_ns() + static_cast<int64_t>(microseconds) * 1000;
    for (;;) {
        buttons_poll();
        const int64_t left = end - platform::monotonic_ns();
        if (left <= 0) return;
        platform::sleep_us(std::min<uint64_t>(kPollStepUs, static_cast<uint64_t>((left + 999) / 1000)));
    }
}

void buttons_descriptors(const char* b1, const char* b2, const char* b3)
{
    const struct {
        int row;
        const char* text;
    } labels[] = {{3, b1}, {5, b2}, {7, b3}};
    for (const auto& label : labels) {
        if (!label.text || label.text[0] == '\0') continue;
        int col = kTextColumns - static_cast<int>(std::strlen(label.text));
        show_descriptor(label.row, col, label.text);
    }
}

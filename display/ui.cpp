#include "display/ui.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/globals.h"
#include "core/system.h"
#include "display/st7565.h"
#include "hw/buttons.h"
#include "platform/port.h"

text_box_selection selection_chars[UI_SELECTIONS];
int max_sel_idx = 0;

namespace {

constexpr int kTextColumns = 16;
constexpr int kItemWidth = 13;  // "%-13s": every list row rewrites at least this much

// Waits of the widgets, in microseconds.
constexpr unsigned kListStepWaitVf61 = 50000;
constexpr unsigned kTextBoxMoveWait = 100000;
constexpr unsigned kTextBoxActionWait = 250000;

// A held up or down button repeats its move once it has been held this
// long, so that a finger's press of a few hundred milliseconds moves once.
constexpr int64_t kRepeatDelayNs = 500000000;
constexpr int64_t kListRepeatNs = 150000000;
constexpr int64_t kTextBoxRepeatNs = 100000000;
// With nothing pressed the widgets look again after this wait rather than
// at once, leaving the processor to the IoT client; a press outlasts it.
constexpr unsigned kIdlePollWait = 10000;

// The text box: the input line, and the grid of selections 14 to a row from row 3.
constexpr int kInputRow = 1;
constexpr int kGridRow = 3;
constexpr int kGridColumns = 14;
constexpr int kLastColumn = kTextColumns - 1;
constexpr int kFunctionChar = 0x60;  // drawn blank by the 8-dot font

enum Function { kCharacter = 0, kLower = 1, kUpper = 2, kDigits = 3, kDelete = 4, kEscape = 5, kDone = 6 };

const struct {
    const char* text;
    int row;
    int col;
} kFunctions[] = {
    {"abc", 6, 0}, {"ABC", 6, 4}, {"123", 6, 8}, {"<--", 7, 0}, {"ESC", 7, 4}, {"DONE", 7, 8},
};

bool is_exit(const char* item) { return std::strcmp(item, "Exit") == 0 || std::strcmp(item, "<--Back") == 0; }

// One move per press of an up or down button, and repeated moves while a
// press that this widget took is held.
class Stepper {
public:
    Stepper(int button, int64_t repeat_ns) : button_(button), repeat_ns_(repeat_ns) {}
    bool step()
    {
        const int64_t now = platform::monotonic_ns();
        if (buttons_take_press(button_)) {
            own_ = true;
            next_ns_ = now + kRepeatDelayNs;
            return true;
        }
        if (!own_ || !buttons_held(button_)) {
            own_ = false;
            return false;
        }
        if (now < next_ns_) return false;
        next_ns_ = now + repeat_ns_;
        return true;
    }

private:
    int button_;
    int64_t repeat_ns_;
    bool own_ = false;  // the held press began in this widget
    int64_t next_ns_ = 0;
};

void draw_item(int row, const char* item, bool highlight)
{
    char line[UI_ITEM_SIZE + kItemWidth];
    std::snprintf(line, sizeof line, "%-13.*s", static_cast<int>(strnlen(item, UI_ITEM_SIZE - 1)), item);
    ST7565_display_string(0, row, 0, line, highlight);
}

void draw_entry(int index, bool highlight)
{
    const text_box_selection& e = selection_chars[index];
    ST7565_display_string(0, e.row, e.col, e.text, highlight);
}

void show_at_cursor(int cursor, int index) { ST7565_display_char_8(kInputRow, cursor, selection_chars[index].char_ascii, true); }

// Select a set: blank the grid rows first (not the button labels on the
// right), so that no character of a larger set stays on the screen.
void load_set(int set)
{
    ST7565_clear_partial(kGridRow, kGridRow + 2, 0, 8 * kGridColumns, 0);
    ui_tb2_set_selections(set);
    ui_tb2_display_selections();
}

// The input line: the whole text while it fits, else its last 15
// characters with the cursor in the last column.
void draw_input(const std::string& entered)
{
    if (entered.size() < static_cast<size_t>(kTextColumns))
        ST7565_display_string(0, kInputRow, 0, entered.c_str(), false);
    else
        ST7565_display_string(0, kInputRow, 0, entered.substr(entered.size() - kLastColumn).c_str(), false);
}

}  // namespace

int ui_init() { return 0; }

void ui_tb2_set_special_functions(int start_index)
{
    for (int i = 0; i < 6; ++i) {
        text_box_selection& e = selection_chars[start_index + i];
        std::snprintf(e.text, sizeof e.text, "%s", kFunctions[i].text);
        e.char_ascii = kFunctionChar;
        e.row = kFunctions[i].row;
        e.col = kFunctions[i].col;
        e.special_function = i + 1;
    }
    max_sel_idx = start_index + 5;
}

void ui_tb2_set_selections(int selection_index)
{
    std::string chars;
    if (selection_index == 1) {
        for (char c = 'A'; c <= 'Z'; ++c) chars += c;
    } else if (selection_index == 2) {
        // No letters, no space and no backquote.
        for (char c = '0'; c <= '9'; ++c) chars += c;
        for (char c = '!'; c <= '/'; ++c) chars += c;
        for (char c = ':'; c <= '@'; ++c) chars += c;
        for (char c = '['; c <= '_'; ++c) chars += c;
        for (char c = '{'; c <= '~'; ++c) chars += c;
    } else {
        for (char c = 'a'; c <= 'z'; ++c) chars += c;
    }
    const int n = static_cast<int>(chars.size());
    for (int k = 0; k < n; ++k) {
        text_box_selection& e = selection_chars[k];
        e.text[0] = chars[static_cast<size_t>(k)];
        e.text[1] = '\0';
        e.char_ascii = static_cast<unsigned char>(chars[static_cast<size_t>(k)]);
        e.row = kGridRow + k / kGridColumns;
        e.col = k % kGridColumns;
        e.special_function = kCharacter;
    }
    ui_tb2_set_special_functions(n);
    for (int k = max_sel_idx + 1; k < UI_SELECTIONS; ++k) selection_chars[k] = {{0}, -1, 0, 0, 0};
}

void ui_tb2_display_selections()
{
    for (int k = 0; k < UI_SELECTIONS && selection_chars[k].char_ascii != -1; ++k) draw_entry(k, false);
}

int ui_pick_list(int start_row, int end_row, const char* descriptive_text, const char (*items)[UI_ITEM_SIZE],
                 int max_menu_items)
{
    if (!items || max_menu_items <= 0) return -1;
    const int rows = std::max(1, std::min(end_row - start_row, max_menu_items));
    const int first_row = start_row + 1;
    int active = 0;
    int top = 0;  // item shown on the first list row

    auto draw_rows = [&] {
        for (int r = 0; r < rows && top + r < max_menu_items; ++r) draw_item(first_row + r, items[top + r], top + r == active);
    };

    ST7565_clear(0);
    ST7565_display_string(0, start_row, 0, descriptive_text, false);
    draw_rows();
    buttons_descriptors(" Up", " Dn", "Ent");
    buttons_drop_presses();

    Stepper up(kButtonS1, kListRepeatNs);
    Stepper down(kButtonS2, kListRepeatNs);
    for (;;) {
        system_watchdog_feed_if_active();
        const bool s1 = up.step();
        const bool s2 = down.step();
        const bool s3 = buttons_take_press(kButtonS3);
        const int was_active = active;
        const int was_top = top;
        // Up and down together cancel out.
        if (s1 && !s2 && active > 0) {
            --active;
            top = std::min(top, active);
        }
        if (s2 && !s1 && active < max_menu_items - 1) {
            ++active;
            top = std::max(top, active - rows + 1);
        }
        if (s3 && is_exit(items[active])) return -1;
        if (active != was_active) {
            if (top != was_top) {
                draw_rows();
            } else {
                draw_item(first_row + was_active - top, items[was_active], false);
                draw_item(first_row + active - top, items[active], true);
                if (globals_get_vf61()) platform::sleep_us(kListStepWaitVf61);
            }
        }
        if (s3) return active;
        if (active == was_active) platform::sleep_us(kIdlePollWait);
    }
}

int ui_text_box_2(const char* prompt, int input_length, bool numeric, char* text)
{
    ST7565_clear(0);
    ST7565_display_string(0, 0, 0, prompt, true);
    ST7565_display_string(0, kInputRow, 0, "                ", false);
    buttons_descriptors("-", "+", "Sel");
    load_set(numeric ? 2 : 0);

    int sel = 0;
    int cursor = 0;
    std::string entered;
    draw_entry(sel, true);
    show_at_cursor(cursor, sel);
    buttons_drop_presses();

    auto select = [&](int next) {
        draw_entry(sel, false);
        sel = next;
        draw_entry(sel, true);
        show_at_cursor(cursor, sel);
        buttons_sleep_us(kTextBoxMoveWait);
    };

    Stepper previous(kButtonS1, kTextBoxRepeatNs);
    Stepper next(kButtonS2, kTextBoxRepeatNs);
    for (;;) {
        for (;;) {
            system_watchdog_feed_if_active();
            bool moved = false;
            if (previous.step()) {
                select(sel == 0 ? max_sel_idx : sel - 1);
                moved = true;
            }
            if (next.step()) {
                select(sel == max_sel_idx ? 0 : sel + 1);
                moved = true;
            }
            if (buttons_take_press(kButtonS3)) break;
            if (!moved) platform::sleep_us(kIdlePollWait);
        }
        const text_box_selection& e = selection_chars[sel];
        switch (e.special_function) {
        case kCharacter:
            if (static_cast<int>(entered.size()) < input_length - 1) {
                ST7565_display_char_8(kInputRow, cursor, e.char_ascii, false);
                entered += static_cast<char>(e.char_ascii);
                if (cursor < kLastColumn) ++cursor;
            }
            draw_input(entered);
            show_at_cursor(cursor, sel);
            break;
        case kLower:
        case kUpper:
        case kDigits:
            load_set(e.special_function - 1);
            sel = 0;
            draw_entry(sel, true);
            show_at_cursor(cursor, sel);
            break;
        case kDelete:
            if (!entered.empty()) entered.pop_back();
            ST7565_display_char_8(kInputRow, cursor, ' ', false);
            if (entered.size() <= static_cast<size_t>(kGridColumns))
                cursor = std::max(0, cursor - 1);
            else
                cursor = kLastColumn;
            draw_input(entered);
            show_at_cursor(cursor, sel);
            break;
        case kEscape:
            if (text && input_length > 0) text[0] = '\0';
            ST7565_clear(0);
            return -1;
        default:  // kDone
            if (text && input_length > 0) {
                const size_t n = std::min(entered.size(), static_cast<size_t>(input_length - 1));
                std::memcpy(text, entered.data(), n);
                text[n] = '\0';
            }
            ST7565_clear(0);
            return 0;
        }
        buttons_sleep_us(kTextBoxActionWait);
    }
}

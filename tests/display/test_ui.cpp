// The pick list and the text box, driven by scripted button presses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/system.h"
#include "display/ui.h"
#include "tests/display/panel.h"

namespace {

using namespace display_test;

// Fills a fixed-width item array in the form ui_pick_list takes. snprintf cuts any text longer
// than UI_ITEM_SIZE - 1 and always ends it with a terminator.
std::unique_ptr<char[][UI_ITEM_SIZE]> make_items(const std::vector<std::string>& texts)
{
    auto items = std::make_unique<char[][UI_ITEM_SIZE]>(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) std::snprintf(items[i], UI_ITEM_SIZE, "%s", texts[i].c_str());
    return items;
}

class PickList : public LcdTest {
protected:
    // Plays the steps against the meter while ui_pick_list runs inside modal(), and hands the
    // script back so the test can read its snapped frames afterwards. The result starts at -2, a
    // value none of these tests expect, and the script must have played every step.
    int pick(const std::vector<std::string>& texts, int start_row, int end_row, std::vector<Step> steps,
             std::unique_ptr<ButtonScript>& script)
    {
        auto items = make_items(texts);
        script = std::make_unique<ButtonScript>(meter(), std::move(steps));
        int result = -2;
        modal([&] { result = ui_pick_list(start_row, end_row, "Pick one:", items.get(), static_cast<int>(texts.size())); });
        EXPECT_TRUE(script->done()) << "played " << script->steps_played() << " steps";
        return result;
    }
};

TEST_F(PickList, AShortListUsesOnlyItsRowsAndStopsAtItsEnds)
{
    std::unique_ptr<ButtonScript> s;
    // S1 on the first item and the third S2 on the last item both do nothing. The list therefore
    // ends on Three, and S3 returns index 2.
    const int r = pick({"One", "Two", "Three"}, 0, 7,
                       {snap("start"), tap(S1), tap(S2), tap(S2), tap(S2), snap("last"), tap(S3)}, s);
    EXPECT_EQ(r, 2);
    const auto& start = s->frame("start");
    // Row 0 is the title and the items take rows 1 to 3. The labels stay on rows 3, 5 and 7, and
    // row 4 is blank because there is no fourth item.
    EXPECT_EQ(read_row(start, 0).text, "Pick one:       ");
    EXPECT_EQ(read_row(start, 1).text, "One             ");
    // The selected item is inverted over 13 cells, the width left of the three label cells.
    EXPECT_EQ(read_row(start, 1).inverted, "*************   ");
    EXPECT_EQ(read_row(start, 3).text, "Three         Up");
    EXPECT_EQ(read_row(start, 3).inverted, "             ***");
    EXPECT_EQ(read_row(start, 4).text, std::string(16, ' '));
    EXPECT_EQ(read_row(start, 5).text, "              Dn");
    EXPECT_EQ(read_row(start, 7).text, "             Ent");
    const auto& last = s->frame("last");
    EXPECT_EQ(read_row(last, 1).inverted, "                ");
    // When the selection sits on a row that also carries a label, the whole row is inverted.
    EXPECT_EQ(read_row(last, 3).inverted, "****************");
    EXPECT_EQ(read_row(last, 4).text, std::string(16, ' '));
}

TEST_F(PickList, ChoosingBackOrExitReturnsMinusOne)
{
    const struct {
        const char* item;
        int result;
    } cases[] = {{"<--Back", -1}, {"Exit", -1}, {"Exit now", 1}, {"Back", 1}};
    // Only the exact texts "<--Back" and "Exit" give -1. An item that merely contains or shortens
    // them returns its index, 1.
    for (const auto& c : cases) {
        std::unique_ptr<ButtonScript> s;
        EXPECT_EQ(pick({"First", c.item, "Last"}, 0, 7, {tap(S2), tap(S3)}, s), c.result) << c.item;
    }
}

TEST_F(PickList, ALongListScrollsOneItemAtATime)
{
    std::vector<std::string> texts;
    for (int i = 1; i <= 12; ++i) texts.push_back("Item " + std::to_string(i));
    std::unique_ptr<ButtonScript> s;
    // Nine S2 take the selection from Item 1 to Item 10, and the seven item rows then show Items 4
    // to 10. Eight S1 bring it back to Item 2 at the top, showing Items 2 to 8, and S3 returns 1.
    const int r = pick(texts, 0, 7,
                       repeat(9, {tap(S2)}) + std::vector<Step>{snap("down")} + repeat(8, {tap(S1)}) +
                           std::vector<Step>{snap("up"), tap(S3)},
                       s);
    EXPECT_EQ(r, 1);
    const auto& down = s->frame("down");
    expect_golden(down, "picklist-scrolled");
    EXPECT_EQ(read_row(down, 1).text.substr(0, 13), "Item 4       ");
    EXPECT_EQ(read_row(down, 7).text.substr(0, 13), "Item 10      ");
    EXPECT_EQ(read_row(down, 7).inverted.substr(0, 13), "*************");
    const auto& up = s->frame("up");
    EXPECT_EQ(read_row(up, 1).text.substr(0, 13), "Item 2       ");
    EXPECT_EQ(read_row(up, 1).inverted.substr(0, 13), "*************");
    EXPECT_EQ(read_row(up, 7).text.substr(0, 13), "Item 8       ");
}

TEST_F(PickList, UpAndDownTogetherCancelOut)
{
    std::unique_ptr<ButtonScript> s;
    // S1 and S2 pressed together move nothing: the first run stays on b (1), the second on a (0).
    EXPECT_EQ(pick({"a", "b", "c"}, 0, 7, {tap(S2), both(S1, S2), tap(S3)}, s), 1);
    EXPECT_EQ(pick({"a", "b", "c"}, 0, 7, {both(S1, S2), tap(S3)}, s), 0);
}

TEST_F(PickList, TheFasterModuleWaitsAfterEachStep)
{
    for (bool vf61 : {false, true}) {
        SCOPED_TRACE(vf61);
        globals_set_vf61(vf61);
        // S2 down from 0.1 s to 0.25 s, S3 from 0.5 s; the reads of S2 show
        // when the list looked again after its step.
        std::vector<double> reads;
        auto& gpio = model<sim::Gpio>();
        const double t0 = static_cast<double>(meter().now_ns()) * 1e-9;
        // S1 is held at 1, never pressed, because a line reading 0 counts as down.
        gpio.drive(sim::St7565::kS1, [](double) { return 1; });
        // Every read of S2 is logged with its time since t0, so the gaps between reads show when
        // the list looked at the buttons.
        gpio.drive(sim::St7565::kS2, [&reads, t0](double t) {
            reads.push_back(t - t0);
            return t - t0 >= 0.1 && t - t0 < 0.25 ? 0 : 1;
        });
        gpio.drive(sim::St7565::kS3, [t0](double t) { return t - t0 >= 0.5 && t - t0 < 0.65 ? 0 : 1; });
        auto items = make_items({"a", "b", "c"});
        int result = -2;
        modal([&] { result = ui_pick_list(0, 7, "Pick one:", items.get(), 3); });
        // One S2 step from a, then S3 at 0.5 s, gives 1.
        EXPECT_EQ(result, 1);
        // Within a look the lines are read microseconds apart; the first
        // pause after the step is the list's wait (vf61) or its idle look.
        auto it = std::find_if(reads.begin(), reads.end(), [](double t) { return t >= 0.1; });
        ASSERT_NE(it, reads.end());
        while (it + 1 != reads.end() && *(it + 1) - *it < 0.001) ++it;
        ASSERT_NE(it + 1, reads.end());
        // The search starts at the first read at or after 0.1 s, which sees the press. The loop
        // skips to the last read less than 1 ms after the one before, so this gap is the pause: at
        // least 50 ms with vf61 and under 50 ms without.
        const double gap = *(it + 1) - *it;
        if (vf61)
            EXPECT_GE(gap, 0.05);
        else
            EXPECT_LT(gap, 0.05);
    }
}

TEST_F(PickList, EachPressOfAFingerMovesOneStep)
{
    // Presses of 100, 200 and 300 ms, as fingers make them.
    for (double press_s : {0.1, 0.2, 0.3}) {
        SCOPED_TRACE(press_s);
        std::unique_ptr<ButtonScript> s;
        // For each press length, three S2 and one S1 from a end on c, index 2. Presses this long
        // must still move only once each.
        EXPECT_EQ(pick({"a", "b", "c", "d", "e", "f"}, 0, 7,
                       {press(S2, press_s), press(S2, press_s), press(S2, press_s), press(S1, press_s),
                        press(S3, press_s)},
                       s),
                  2);
    }
}

TEST_F(PickList, AHeldButtonRepeatsAfterAPause)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) texts.push_back("Item " + std::to_string(i));
    const struct {
        double hold_s;
        int lowest, highest;
    } cases[] = {
        {0.45, 1, 1},    // shorter than the pause: one step
        {1.2, 5, 7},     // one step, then one every 150 ms after the first 500 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hold_s);
        std::unique_ptr<ButtonScript> s;
        // With 500 ms before the first repeat and 150 ms between repeats, 1.2 s gives about 1 +
        // 0.7 / 0.15 ≈ 5.7 steps. The range 5 to 7 allows for timing.
        const int r = pick(texts, 0, 7, {hold(S2, c.hold_s), tap(S3)}, s);
        EXPECT_GE(r, c.lowest);
        EXPECT_LE(r, c.highest);
    }
}

TEST_F(PickList, APressHeldFromBeforeTheListIsNotItsOwn)
{
    // S3 chose something on the screen before and is still down when the
    // list opens; S2 too: neither acts, nor repeats, until pressed again.
    auto& gpio = model<sim::Gpio>();
    const double t0 = static_cast<double>(meter().now_ns()) * 1e-9;
    gpio.drive(sim::St7565::kS1, [](double) { return 1; });
    // S2 is down until 1.5 s and again from 2 to 2.15 s. S3 is down until 0.3 s and again from 3
    // to 3.15 s. buttons_init runs with both already down.
    gpio.drive(sim::St7565::kS2, [t0](double t) { return t - t0 < 1.5 || (t - t0 >= 2 && t - t0 < 2.15) ? 0 : 1; });
    gpio.drive(sim::St7565::kS3, [t0](double t) { return t - t0 < 0.3 || (t - t0 >= 3 && t - t0 < 3.15) ? 0 : 1; });
    buttons_init();
    auto items = make_items({"a", "b", "c", "d"});
    int result = -2;
    modal([&] { result = ui_pick_list(0, 7, "Pick one:", items.get(), 4); });
    // Only the second S2 press and the second S3 press act, so the list moves once and returns 1.
    // Had the held S3 counted, it would have returned 0.
    EXPECT_EQ(result, 1);
}

TEST_F(PickList, WaitingKeepsTheWatchdogFed)
{
    // A 1-second watchdog against a 3-second idle wait, so the list must feed it while it waits
    // for the tap.
    scene(R"({"watchdog": {"timeout_s": 1}})");
    orvex_test::printed([] { system_watchdog_init(); });
    globals_set_watchdog_active(true);
    std::unique_ptr<ButtonScript> s;
    EXPECT_EQ(pick({"a", "b"}, 0, 7, {idle(3), tap(S3)}, s), 0);
    system_watchdog_forget();
}

class TextBox : public LcdTest {
protected:
    int enter(int input_length, bool numeric, std::vector<Step> steps, std::string& text,
              std::unique_ptr<ButtonScript>& script)
    {
        // The buffer is input_length plus 8 bytes, at least 9, prefilled with 'z' and ended with a
        // terminator. After the box returns, text is read up to the first terminator, so each
        // expected string shows both what the box wrote and that it ended it.
        script = std::make_unique<ButtonScript>(meter(), std::move(steps));
        std::vector<char> buf(static_cast<size_t>(std::max(input_length, 1)) + 8, 'z');
        buf.back() = '\0';
        int result = -2;
        modal([&] { result = ui_text_box_2("Name:", input_length, numeric, buf.data()); });
        EXPECT_TRUE(script->done()) << "played " << script->steps_played() << " steps";
        text = buf.data();
        return result;
    }
};

TEST_F(TextBox, TwentyCharactersScrollTheInputLine)
{
    std::unique_ptr<ButtonScript> s;
    std::string text;
    // a to t, then "<--" (entry 29), then DONE (entry 31).
    const int r = enter(50, false,
                        repeat(20, {tap(S3), tap(S2)}) + std::vector<Step>{snap("twenty")} + repeat(9, {tap(S2)}) +
                            std::vector<Step>{tap(S3), snap("deleted"), tap(S2), tap(S2), tap(S3)},
                        text, s);
    // Twenty pairs of S3 and S2 enter a to t and leave 'u' selected. Nine more S2 reach entry 29,
    // S3 deletes the t, and two S2 reach DONE.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(text, "abcdefghijklmnopqrs");
    const auto& twenty = s->frame("twenty");
    expect_golden(twenty, "textbox-20");
    EXPECT_EQ(read_row(twenty, 0).text, "Name:           ");
    EXPECT_EQ(read_row(twenty, 0).inverted, "*****           ");
    // The input row shows the last 15 characters, and its inverted last cell previews the selected
    // entry, 'u'.
    EXPECT_EQ(read_row(twenty, 1).text, "fghijklmnopqrstu");
    EXPECT_EQ(read_row(twenty, 1).inverted, "               *");
    const auto& deleted = s->frame("deleted");
    // After the delete the row moves back one character, and the cursor is blank because the
    // selected entry is the "<--" function.
    EXPECT_EQ(read_row(deleted, 1).text, "efghijklmnopqrs ");
    EXPECT_EQ(read_row(deleted, 1).inverted, "               *");
    // Row 7 lists the function entries, with the selected one, "<--", inverted.
    EXPECT_EQ(read_row(deleted, 7).text.substr(0, 12), "<-- ESC DONE");
    EXPECT_EQ(read_row(deleted, 7).inverted.substr(0, 12), "***         ");
    // The box leaves the screen clear.
    for (int row = 0; row < 8; ++row) EXPECT_EQ(read_row(panel(), row).text, std::string(16, ' '));
}

TEST_F(TextBox, DeletingBackBelowFifteenCharacters)
{
    std::unique_ptr<ButtonScript> s;
    std::string text;
    // Sixteen 'a's, then delete three times (entry 29 is reached from 0 with S1 three times).
    const int r = enter(50, false,
                        repeat(16, {tap(S3)}) + std::vector<Step>{snap("sixteen"), tap(S1), tap(S1), tap(S1)} +
                            repeat(3, {tap(S3)}) + std::vector<Step>{snap("thirteen"), tap(S2), tap(S2), tap(S3)},
                        text, s);
    // S1 moves backwards and wraps, so from entry 0 it goes 31, 30, 29.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(text, std::string(13, 'a'));
    // Sixteen characters overflow the 15 shown, so the row is 15 'a's with the cursor cell
    // previewing the selected 'a'.
    EXPECT_EQ(read_row(s->frame("sixteen"), 1).text, std::string(15, 'a') + "a");
    EXPECT_EQ(read_row(s->frame("sixteen"), 1).inverted, std::string(15, ' ') + "*");
    // 13 characters: the cursor (showing the blank function mark) follows them.
    EXPECT_EQ(read_row(s->frame("thirteen"), 1).text.substr(0, 14), std::string(13, 'a') + " ");
    EXPECT_EQ(read_row(s->frame("thirteen"), 1).inverted, std::string(13, ' ') + "*  ");
}

TEST_F(TextBox, EndingsAndLimits)
{
    const struct {
        const char* name;
        int input_length;
        std::vector<Step> steps;
        int result;
        const char* text;
    } cases[] = {
        {"length 1 takes nothing", 1, {tap(S3), tap(S3), tap(S1), tap(S3)}, 0, ""},
        {"length 3 takes two", 3, {tap(S3), tap(S2), tap(S3), tap(S2), tap(S3), tap(S1), tap(S1), tap(S1), tap(S3)}, 0, "ab"},
        {"ESC after characters", 50, {tap(S3), tap(S3), tap(S1), tap(S1), tap(S3)}, -1, ""},
        {"DONE with nothing", 50, {tap(S1), tap(S3)}, 0, ""},
        {"deleting from an empty line", 50, {tap(S1), tap(S1), tap(S1), tap(S3), tap(S2), tap(S2), tap(S3)}, 0, ""},
        {"sets: A, b, 1",
         50,
         repeat(5, {tap(S1)}) + std::vector<Step>{tap(S3), tap(S3)} + repeat(6, {tap(S1)}) +
             std::vector<Step>{tap(S3), tap(S2), tap(S3)} + repeat(5, {tap(S1)}) +
             std::vector<Step>{tap(S3), tap(S2), tap(S3), tap(S1), tap(S1), tap(S3)},
         0,
         "Ab1"},
    };
    // In the last case, five S1 from entry 0 reach 27, and S3 there switches to capitals with 'A'
    // selected. Each switch selects the first entry of the new set, which is why a single S2 then
    // picks 'b' in the letters and '1' in the signs, and two S1 from '1' wrap to DONE at 46.
    for (const auto& c : cases) {
        std::unique_ptr<ButtonScript> s;
        std::string text;
        // With length 1 there is room only for the terminator, so both S3 are ignored. With length
        // 3 the S3 on 'c' is ignored and three S1 from 'c' reach DONE, leaving "ab". ESC empties
        // the buffer and returns -1.
        EXPECT_EQ(enter(c.input_length, false, c.steps, text, s), c.result) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

TEST_F(TextBox, SwitchingFromSignsToLettersSelectsA)
{
    std::unique_ptr<ButtonScript> s;
    std::string text;
    // Entry 41 of the signs is "abc"; entry 31 of the letters is DONE.
    const int r = enter(50, true,
                        std::vector<Step>{snap("signs")} + repeat(6, {tap(S1)}) +
                            std::vector<Step>{tap(S3), snap("letters"), tap(S3), tap(S1), tap(S3)},
                        text, s);
    // With numeric set, the box opens in the signs with '0' selected. Six S1 wrap from 0 to 41,
    // "abc", which switches to the letters with 'a' selected. S3 enters it, and S1 wraps to 31,
    // DONE.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(text, "a");
    const auto& signs = s->frame("signs");
    // The rightmost column keeps '-' on row 3 and '+' on row 5 in both sets.
    EXPECT_EQ(read_row(signs, 3).text, "0123456789!\"#$ -");
    EXPECT_EQ(read_row(signs, 4).text, "%&'()*+,-./:;<  ");
    EXPECT_EQ(read_row(signs, 5).text, "=>?@[\\]^_{|}~  +");
    EXPECT_EQ(read_row(signs, 1).inverted[0], '*');
    EXPECT_EQ(read_row(signs, 1).text[0], '0');
    const auto& letters = s->frame("letters");
    EXPECT_EQ(read_row(letters, 3).text, "abcdefghijklmn -");
    EXPECT_EQ(read_row(letters, 3).inverted, "*              *");
    EXPECT_EQ(read_row(letters, 4).text, "opqrstuvwxyz    ");
    // Nothing of the larger set is left behind.
    EXPECT_EQ(read_row(letters, 5).text, "               +");
    EXPECT_EQ(read_row(letters, 1).text[0], 'a');
}

TEST(TextBoxGrid, EntriesOfTheThreeSets)
{
    const struct {
        int set;
        int index;
        const char* text;
        int ascii, row, col, function;
    } cases[] = {
        {0, 0, "a", 'a', 3, 0, 0},      {0, 13, "n", 'n', 3, 13, 0},   {0, 14, "o", 'o', 4, 0, 0},
        {0, 25, "z", 'z', 4, 11, 0},    {0, 26, "abc", 0x60, 6, 0, 1}, {0, 31, "DONE", 0x60, 7, 8, 6},
        {1, 0, "A", 'A', 3, 0, 0},      {1, 28, "123", 0x60, 6, 8, 3}, {2, 9, "9", '9', 3, 9, 0},
        {2, 10, "!", '!', 3, 10, 0},    {2, 14, "%", '%', 4, 0, 0},    {2, 40, "~", '~', 5, 12, 0},
        {2, 44, "<--", 0x60, 7, 0, 4},  {2, 45, "ESC", 0x60, 7, 4, 5},
    };
    for (const auto& c : cases) {
        // ui_tb2_set_selections rebuilds the shared selection_chars and max_sel_idx for one set.
        // Function entries carry 0x60 in char_ascii and a nonzero special_function: 1 "abc", 3
        // "123", 4 "<--", 5 "ESC", 6 "DONE".
        ui_tb2_set_selections(c.set);
        const auto& e = selection_chars[c.index];
        const std::string where = "set " + std::to_string(c.set) + " entry " + std::to_string(c.index);
        EXPECT_STREQ(e.text, c.text) << where;
        EXPECT_EQ(e.char_ascii, c.ascii) << where;
        EXPECT_EQ(e.row, c.row) << where;
        EXPECT_EQ(e.col, c.col) << where;
        EXPECT_EQ(e.special_function, c.function) << where;
    }
    // The last entry is 31 in sets 0 and 1 and 46 in set 2. The slot after it and the array's last
    // slot both hold -1.
    const int last[] = {31, 31, 46};
    for (int set = 0; set < 3; ++set) {
        ui_tb2_set_selections(set);
        EXPECT_EQ(max_sel_idx, last[set]);
        EXPECT_EQ(selection_chars[max_sel_idx + 1].char_ascii, -1);
        EXPECT_EQ(selection_chars[UI_SELECTIONS - 1].char_ascii, -1);
    }
    // Set 2 has no letters, space or backquote.
    ui_tb2_set_selections(2);
    // Entries 0 to 40 are the signs. The entries above them include function entries such as 44
    // and 45, whose char_ascii is the backquote.
    for (int i = 0; i <= 40; ++i) {
        const int c = selection_chars[i].char_ascii;
        EXPECT_FALSE(std::isalpha(c) || c == ' ' || c == '`') << i;
    }
}

TEST_F(TextBox, EachPressEntersOrMovesOnce)
{
    // A press longer than the box's own waits still acts once; holding S2
    // past the pause walks on: held 0.75 s it moves at 0, 0.5, 0.6 and
    // 0.7 s, from 'a' to 'e' (each time 50 ms away from one move more or
    // less). Five S1 from 'e' wrap round to DONE.
    const struct {
        const char* name;
        std::vector<Step> steps;
        const char* text;
    } cases[] = {
        {"300 ms presses",
         {press(S3, 0.3), press(S2, 0.3), press(S3, 0.3), press(S1, 0.3), press(S1, 0.3), press(S3, 0.3)}, "ab"},
        {"a held S2", std::vector<Step>{hold(S2, 0.75), tap(S3)} + repeat(5, {tap(S1)}) + std::vector<Step>{tap(S3)}, "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ButtonScript> s;
        std::string text;
        // In the 300 ms case the box enters 'a', moves to 'b' and enters it, then two S1 go from
        // 'b' to 'a' and round to DONE, giving "ab".
        EXPECT_EQ(enter(50, false, c.steps, text, s), 0);
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace

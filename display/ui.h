// The two modal widgets on the 8-dot text grid (8 rows x 16 columns), driven
// by the buttons S1 (up / previous), S2 (down / next) and S3 (enter /
// select): a pick list and an on-screen text box. Both poll the buttons
// until the user finishes and keep the watchdog fed meanwhile.
#pragma once

// Pick-list items are fixed text slots of this size.
inline constexpr int UI_ITEM_SIZE = 200;

// The index of the chosen item, or -1 when the chosen item is "Exit" or
// "<--Back" (or the list is empty).
int ui_pick_list(int start_row, int end_row, const char* descriptive_text, const char (*items)[UI_ITEM_SIZE],
                 int max_menu_items);

// 0 with the entered text (at most input_length - 1 characters) in text,
// which holds at least input_length characters; -1 with text empty when the
// user cancels. numeric starts on the digits and signs instead of a-z.
int ui_text_box_2(const char* prompt, int input_length, bool numeric, char* text);

// One entry of the text box's selection grid.
struct text_box_selection {
    char text[6];
    int char_ascii;  // -1 marks an unused entry
    int row;
    int col;
    int special_function;  // 0 for a character, else 1-6 (abc, ABC, 123, <--, ESC, DONE)
};

inline constexpr int UI_SELECTIONS = 56;
extern text_box_selection selection_chars[UI_SELECTIONS];
extern int max_sel_idx;

// Fills the grid with set 0 (a-z), 1 (A-Z) or 2 (digits and signs) and the
// six function entries.
void ui_tb2_set_selections(int selection_index);
void ui_tb2_set_special_functions(int start_index);
void ui_tb2_display_selections();

int ui_init();

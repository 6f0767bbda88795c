// The three push buttons, read 0 while pressed; polled, not debounced.
//
// Besides the plain line reads there are presses: a press is noted once,
// when its line is first seen down after being up, and waits until it is
// taken. A held button therefore acts once, and a short press made while
// the firmware was busy (a light capture, a notice) still acts afterwards,
// as long as the busy code waits with buttons_sleep_us.
#pragma once

#include <cstdint>

int buttons_init();
// Stops polling and forgets every button's state, as at power-on: a new
// virtual meter in the same process starts without its predecessor's.
void buttons_reset();
bool buttons_S1_pressed();
bool buttons_S2_pressed();
bool buttons_S3_pressed();
void buttons_descriptors(const char* b1, const char* b2, const char* b3);

enum ButtonId { kButtonS1 = 0, kButtonS2 = 1, kButtonS3 = 2 };

// Reads the buttons of the LCD board and notes new presses. Does nothing
// until buttons_init has set them up on that board.
void buttons_poll();
// Polls, then takes one noted press of the button; false when there is none.
bool buttons_take_press(int button);
// Whether the button was down at the last poll.
bool buttons_held(int button);
// How long the button has been down, in microseconds (0 when up).
uint64_t buttons_held_us(int button);
// Forgets every noted press, e.g. when a new screen opens: a press made
// before the user could see it is not meant for it.
void buttons_drop_presses();
// Sleeps, polling the buttons every few tens of milliseconds meanwhile.
void buttons_sleep_us(uint64_t microseconds);

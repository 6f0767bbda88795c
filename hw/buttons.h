// The three push buttons, read 0 while pressed; polled, not debounced.
#pragma once

int buttons_init();
bool buttons_S1_pressed();
bool buttons_S2_pressed();
bool buttons_S3_pressed();
void buttons_descriptors(const char* b1, const char* b2, const char* b3);

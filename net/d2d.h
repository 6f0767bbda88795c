// Direct-method replies: the device description and the latest readings as
// JSON text.
#pragma once

// Builds the device description into json_string (max_size bytes): 0, 1
// (max_size too large) or 2 (the text would not fit; buffer untouched).
int d2d_getinfo(char* json_string, int max_size);
// Builds the latest-readings reply into json_string (max_size bytes): 0, 1
// (max_size too large) or 2 (the text would not fit; buffer untouched).
int d2d_getdata(char* json_string, int max_size);

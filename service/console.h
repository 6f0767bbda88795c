// The operator's side of the service modes: prompts are printed on standard
// output, keys and typed answers come from standard input (a terminal on the
// meter, or a script piped in).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Waits for a key, feeding the watchdog meanwhile, then reads and discards
// the typed line. False when standard input has ended or the line is
// unreadable (Ctrl-D on a terminal): nobody can answer, so the procedure
// ends without storing anything.
bool console_wait_for_key();

// One typed line without its line end; nothing at the end of input, for a
// line holding a NUL byte (which also ends it), or when the line is longer
// than max_chars (a cut-off answer would be a wrong one).
std::optional<std::string> console_read_line(std::size_t max_chars);

// A number typed on one line of up to 9 characters, converted like strtod;
// nothing when the line holds no finite number.
std::optional<double> console_read_number();

// printf and flush, so that a piped console shows progress as it happens.
void console_say(const char* format, ...) __attribute__((format(printf, 1, 2)));

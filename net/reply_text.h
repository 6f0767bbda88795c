// JSON reply texts built piece by piece into a caller's buffer, the way the
// direct-method replies are made: each piece is at most 99 characters, the
// text may grow to the caller's maximum size less 100, and a text that
// outgrows it is not delivered at all (the caller's buffer stays as it was).
//
// Whatever a value holds, the text stays JSON: texts are escaped inside
// their quotes and cut (whole characters, never inside an escape) so that
// their piece fits, and a number that is not finite is written as null.
#pragma once

#include <string>
#include <string_view>

class ReplyText {
public:
    static constexpr size_t kPieceMax = 99;
    // The room the builder leaves below the caller's maximum size.
    static constexpr int kReserve = 100;

    explicit ReplyText(int max_size);

    // A piece as it is (cut to kPieceMax), then the length test.
    void add(std::string_view piece);
    // A piece written without a length test of its own ("]," after an
    // array); the next append tests.
    void add_untested(std::string_view piece);
    // prefix "TEXT" suffix, with the text escaped and cut to fit the piece.
    void add_text(std::string_view prefix, std::string_view text, std::string_view suffix);
    // prefix "NUMBER" suffix with the number printed by a printf format for
    // one double, or prefix null suffix when it is not finite.
    void add_number(std::string_view prefix, const char* format, double value, std::string_view suffix);
    // prefix "N" suffix with an integer.
    void add_integer(std::string_view prefix, long long value, std::string_view suffix);
    // One array element: the number in the format, or null.
    void add_element(const char* format, double value);
    // One array element converted to an integer (truncated toward zero).
    void add_integer_element(double value);

    // True once the text outgrew the usable length.
    bool too_long() const { return too_long_; }
    const std::string& text() const { return text_; }
    // Copies the text with its terminator into buffer: 0, or 2 when it
    // outgrew the usable length (buffer untouched).
    int deliver(char* buffer) const;

private:
    void append(std::string_view piece, bool test);

    std::string text_;
    long long usable_;
    bool too_long_ = false;
};

// The text escaped for the inside of a JSON string: quotes, backslashes and
// control characters escaped, bytes that are not UTF-8 replaced by U+FFFD;
// never longer than max_bytes and never cut inside a character or an
// escape.
std::string json_escape(std::string_view text, size_t max_bytes = std::string::npos);

// The longest head of text of at most max_bytes that does not end inside a
// UTF-8 character.
std::string_view utf8_head(std::string_view text, size_t max_bytes);

// Text from outside (the cloud, a downloaded file) as it may be shown on the
// console: control characters (C0, DEL and the C1 range), bytes that are
// not UTF-8 and backslashes are written as escapes (a line break as \n,
// ESC as \x1b, a backslash as two), so no such text moves the cursor,
// sends the terminal a command or starts a line of its own.
std::string console_escape(std::string_view text);

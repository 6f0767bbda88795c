/*
 * Checks and cuts UTF-8 text and escapes it for JSON or the console, and builds JSON replies in a
 * ReplyText. utf8_length is the one validator behind utf8_head, console_escape and json_escape; a
 * byte it rejects is handled as a single character. ReplyText cuts each piece to kPieceMax and
 * checks the whole text against usable_. The first check that fails freezes the text, and deliver
 * then refuses to copy it.
 */
#include "net/reply_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Length of the well-formed UTF-8 character at the start of s, or 0.
size_t utf8_length(std::string_view s)
{
    // Callers pass a non-empty view, so reading s[0] is in range.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    // Lead bytes 0xC0, 0xC1, 0xF5 to 0xFF and bare continuation bytes (0x80 to 0xBF) all fall to
    // the final else and return 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    // The narrowed second-byte range rejects forms such as E0 9F 80: its 0x9F is below 0xA0, so it
    // would be an overlong encoding.
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

}  // namespace

std::string_view utf8_head(std::string_view text, size_t max_bytes)
{
    size_t end = 0;
    while (end < text.size()) {
        size_t n = utf8_length(text.substr(end));
        // A malformed byte still moves the head forward, so the head can end just after an invalid
        // byte, but a valid sequence is kept whole or left out.
        if (n == 0) n = 1;  // a stray byte is a character of its own here
        // For "aé" (61 C3 A9) with max_bytes 2, 'a' brings end to 1, then 1 + 2 > 2 stops the loop
        // and the head is "a".
        if (end + n > max_bytes) break;
        end += n;
    }
    return text.substr(0, end);
}

std::string console_escape(std::string_view text)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
            ++pos;
            continue;
        }
        if (c >= 0x80) {
            // A whole character past the C1 controls (U+0080 to U+009F).
            const size_t n = utf8_length(text.substr(pos));
            // C2 followed by 80..9F encodes U+0080..U+009F, so these fall through and come out
            // byte by byte: U+0085 becomes "\xc2\x85", because 0x85 alone is not valid UTF-8.
            const bool c1 = c == 0xC2 && n == 2 && static_cast<unsigned char>(text[pos + 1]) < 0xA0;
            if (n > 0 && !c1) {
                out.append(text.substr(pos, n));
                pos += n;
                continue;
            }
        }
        // Reached for C0 controls, DEL, backslash, C1 lead bytes and every byte utf8_length
        // rejects.
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char x[8];
            std::snprintf(x, sizeof x, "\\x%02x", c);
            out += x;
        }
        }
        ++pos;
    }
    return out;
}

std::string json_escape(std::string_view text, size_t max_bytes)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        std::string piece;
        // used counts the input bytes consumed and piece is their output, so a lone bad byte (used
        // 1) can still produce six output bytes.
        size_t used = 1;
        if (c == '"') {
            piece = "\\\"";
        } else if (c == '\\') {
            piece = "\\\\";
        } else if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            piece = u;
        } else if (c < 0x80) {
            piece.assign(1, static_cast<char>(c));
        } else {
            used = utf8_length(text.substr(pos));
            if (used == 0) {
                used = 1;
                piece = "\\ufffd";
            } else {
                piece.assign(text.substr(pos, used));
            }
        }
        // A piece is added whole or not at all, so no escape or character is ever split. The loop
        // also stops at the first piece that does not fit, even if a later one would.
        if (out.size() + piece.size() > max_bytes) break;
        out += piece;
        pos += used;
    }
    return out;
}

// With max_size below kReserve, usable_ is negative, so the first tested append marks the text too
// long.
ReplyText::ReplyText(int max_size) : usable_(static_cast<long long>(max_size) - kReserve) {}

void ReplyText::append(std::string_view piece, bool test)
{
    // After the text is marked too long, every later piece is dropped. The text keeps the piece
    // that went over.
    if (too_long_) return;
    text_.append(piece.substr(0, kPieceMax));
    // text_.size() includes untested pieces, so they are counted at the next tested append.
    if (test && static_cast<long long>(text_.size()) > usable_) too_long_ = true;
}

void ReplyText::add(std::string_view piece) { append(piece, true); }

void ReplyText::add_untested(std::string_view piece) { append(piece, false); }

void ReplyText::add_text(std::string_view prefix, std::string_view text, std::string_view suffix)
{
    // Leaves room for the two quotes. With prefix "\"name\":" (7 bytes) and suffix "," the frame
    // is 10 and the escaped text gets 89 bytes. A frame of kPieceMax or more leaves no room for
    // text.
    const size_t frame = prefix.size() + 2 + suffix.size();
    const size_t room = frame < kPieceMax ? kPieceMax - frame : 0;
    std::string piece(prefix);
    piece += '"';
    piece += json_escape(text, room);
    piece += '"';
    piece += suffix;
    add(piece);
}

void ReplyText::add_number(std::string_view prefix, const char* format, double value, std::string_view suffix)
{
    std::string piece(prefix);
    // Finite numbers are quoted as JSON strings; other values become a bare, unquoted null.
    if (std::isfinite(value)) {
        char number[64];
        std::snprintf(number, sizeof number, format, value);
        piece += '"';
        piece += number;
        piece += '"';
    } else {
        piece += "null";
    }
    piece += suffix;
    add(piece);
}

void ReplyText::add_integer(std::string_view prefix, long long value, std::string_view suffix)
{
    std::string piece(prefix);
    piece += '"';
    piece += std::to_string(value);
    piece += '"';
    piece += suffix;
    add(piece);
}

void ReplyText::add_element(const char* format, double value)
{
    // Array elements are unquoted, unlike the values from add_number.
    if (!std::isfinite(value)) {
        add("null");
        return;
    }
    char number[64];
    std::snprintf(number, sizeof number, format, value);
    add(number);
}

void ReplyText::add_integer_element(double value)
{
    if (!std::isfinite(value)) {
        add("null");
        return;
    }
    // Truncated toward zero, as an integer conversion does; values beyond
    // an int are printed whole rather than converted out of range.
    char number[64];
    std::snprintf(number, sizeof number, "%.0f", std::trunc(value));
    // -0.7 truncates to -0.0 and prints as "-0", which is written as "0"; 2.9 becomes "2".
    add(std::strcmp(number, "-0") == 0 ? "0" : number);
}

int ReplyText::deliver(char* buffer) const
{
    if (too_long_) return 2;
    // Copies text_.size() + 1 bytes, the terminator included.
    std::memcpy(buffer, text_.c_str(), text_.size() + 1);
    return 0;
}

/*
 * Reads two-column numeric text files into parallel vectors, and works out sampling facts from a
 * time column. read_pairs reads the file one bounded line at a time through a fixed buffer. It
 * refuses over-long lines and control bytes before any parsing, trims each line, and parses the
 * two comma-separated halves with parse_number until max_rows rows are stored. read_sampling then
 * checks that a time column rises strictly and has no gap wider than `gaps_allowed` mean
 * intervals, and derives the rate from the first-to-last span. printable escapes names and text
 * before they are echoed in messages.
 */
#include "tools/analyze/input.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace analyze {

// Each byte below 0x20, and 0x7f, becomes four characters, so a tab comes out as "\x09"; bytes
// from 0x80 up pass through unchanged.
std::string printable(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", b);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Only spaces and tabs are removed; a trailing '\r' is dropped by read_pairs before this runs.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

enum class Number { ok, bad, not_finite };

// A leading '+' is stripped because from_chars refuses it. Trailing text such as "1.5x" is bad.
// "1e999" overflows to not_finite, and "inf" or "nan" parse but fail isfinite.
Number parse_number(std::string_view text, double& value)
{
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return Number::bad;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return Number::not_finite;
    if (ec != std::errc() || p != text.data() + text.size()) return Number::bad;
    return std::isfinite(value) ? Number::ok : Number::not_finite;
}

}  // namespace

bool read_pairs(const std::string& path, const char* shape, size_t max_rows, std::vector<double>& a,
                std::vector<double>& b, std::string& error)
{
    const std::string name = printable(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    // Room for kMaxLineBytes, a '\r', and the terminator getline writes.
    std::array<char, kMaxLineBytes + 2> buf{};
    int number = 0;
    auto fail = [&](const std::string& why) {
        error = name + ":" + std::to_string(number) + ": " + why;
        return false;
    };
    for (;;) {
        in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
        // gcount includes the newline getline extracted, which is why the length below subtracts
        // one unless end-of-file ended the line.
        const std::streamsize got = in.gcount();
        if (in.bad()) return fail(std::string("read error: ") + std::strerror(errno));
        // Nothing read at end of file: the previous line ended with a newline, or the file is
        // empty.
        if (got == 0 && in.eof()) break;
        ++number;
        // getline filled the buffer without reaching a newline.
        if (in.fail() && !in.eof())
            return fail("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        size_t length = static_cast<size_t>(got) - (in.eof() ? 0 : 1);
        if (length > 0 && buf[length - 1] == '\r') --length;
        // A line that fits the buffer only because its last byte is not a '\r' is still one byte
        // too long.
        if (length > kMaxLineBytes) return fail("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        const std::string_view line(buf.data(), length);
        // Checked before the line can appear in any message, so no control byte reaches the
        // terminal; tabs are allowed.
        for (size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                char what[96];
                std::snprintf(what, sizeof what, "control byte 0x%02x in column %zu; the line is not shown", c, i + 1);
                return fail(what);
            }
        }
        const std::string_view body = trim(line);
        // Blank and '#' lines are skipped but still counted, so `number` matches the file's own
        // line numbers.
        if (body.empty() || body.front() == '#') continue;
        const size_t comma = body.find(',');
        double x = 0;
        double y = 0;
        // Only the first comma splits the line, so "1,2,3" fails on its second half "2,3".
        const Number nx = comma == std::string_view::npos ? Number::bad : parse_number(body.substr(0, comma), x);
        const Number ny = comma == std::string_view::npos ? Number::bad : parse_number(body.substr(comma + 1), y);
        // A non-finite value is reported before a shape error.
        if (nx == Number::not_finite || ny == Number::not_finite)
            return fail("not a finite number in \"" + std::string(line) + "\"");
        if (nx != Number::ok || ny != Number::ok)
            return fail("expected \"" + std::string(shape) + "\", got \"" + std::string(line) + "\"");
        // Checked before the push, so exactly max_rows rows are accepted.
        if (a.size() == max_rows) return fail("more than " + std::to_string(max_rows) + " lines");
        a.push_back(x);
        b.push_back(y);
        // The last line had no newline, so there is nothing more to read.
        if (in.eof()) break;
    }
    if (a.empty()) {
        error = name + ": no \"" + std::string(shape) + "\" lines";
        return false;
    }
    return true;
}

bool read_sampling(const std::vector<double>& time_ms, double gaps_allowed, Sampling& out, std::string& error)
{
    const size_t n = time_ms.size();
    // Reset first, so a failure still leaves `samples` set and every other field at its default.
    out = Sampling{};
    out.samples = n;
    if (n < 2) {
        error = "one sample has no sampling rate";
        return false;
    }
    for (size_t i = 1; i < n; ++i)
        if (!(time_ms[i] > time_ms[i - 1])) {
            char what[160];
            std::snprintf(what, sizeof what, "time of sample %zu (%.9g ms) is not after the one before (%.9g ms)", i + 1,
                          time_ms[i], time_ms[i - 1]);
            error = what;
            return false;
        }
    // The mean interval comes from the span: 15000 samples over 999.933 ms give 0.0667 ms, so
    // rate_hz is 15000.
    const double mean_ms = (time_ms[n - 1] - time_ms[0]) / static_cast<double>(n - 1);
    for (size_t i = 1; i < n; ++i) {
        const double dt = time_ms[i] - time_ms[i - 1];
        // With gaps_allowed 4 and a 0.0667 ms mean, any interval above 0.2667 ms is refused.
        if (dt > gaps_allowed * mean_ms) {
            char what[160];
            std::snprintf(what, sizeof what, "a gap of %.6g ms before sample %zu, where samples are %.6g ms apart", dt,
                          i + 1, mean_ms);
            error = what;
            return false;
        }
        if (dt < 0.5 * mean_ms || dt > 1.5 * mean_ms) out.even = false;
    }
    out.rate_hz = 1000.0 / mean_ms;
    // n intervals rather than n - 1: the span plus one interval.
    out.seconds = static_cast<double>(n) * mean_ms / 1000.0;
    return true;
}

}  // namespace analyze

// Reading the files orvex-analyze is given: two numbers a line, checked
// before anything is analysed, and the time column of a light capture.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace analyze {

// Longer lines are refused rather than read into memory.
inline constexpr size_t kMaxLineBytes = 256;

// Text safe to echo on a terminal: bytes below 0x20 and 0x7f as \xNN.
std::string printable(std::string_view text);

// Reads "a,b" lines (blank lines and lines starting with '#' skipped). Every
// number must be finite; a line with a control byte is refused without being
// echoed. False with a message naming the file and line.
bool read_pairs(const std::string& path, const char* shape, size_t max_rows, std::vector<double>& a,
                std::vector<double>& b, std::string& error);

// What a capture's time column says about it.
struct Sampling {
    size_t samples = 0;
    double rate_hz = 0;   // from the span of the time column
    double seconds = 0;   // first to last sample plus one interval
    bool even = true;     // every interval within half of the mean interval
};

// Times must rise; `gaps_allowed` is the longest interval accepted, in mean
// intervals. False with a message naming the sample.
bool read_sampling(const std::vector<double>& time_ms, double gaps_allowed, Sampling& out, std::string& error);

}  // namespace analyze

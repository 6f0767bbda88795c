// What every fuzz target shares: a quiet console and the input as text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace fuzz {

// The firmware reports on standard output; libFuzzer on standard error.
inline void quiet_console()
{
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        std::fflush(stdout);
        ::dup2(null, 1);
        ::close(null);
    }
}

inline std::string text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// The first line, and what follows it.
inline void split_first_line(const std::string& in, std::string& first, std::string& rest)
{
    const size_t nl = in.find('\n');
    first = in.substr(0, nl);
    rest = nl == std::string::npos ? std::string() : in.substr(nl + 1);
}

}  // namespace fuzz

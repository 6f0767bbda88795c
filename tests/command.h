// Runs a program of the build from the tests, as a shell command line.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace orvex_test {

struct CommandResult {
    int status = -1;  // the exit status; -1 when it could not run or did not exit
    std::string out;  // what it wrote on standard output
};

inline CommandResult run_command(const std::string& command_line)
{
    CommandResult r;
    FILE* p = popen(command_line.c_str(), "r");
    if (!p) return r;
    std::array<char, 65536> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace orvex_test

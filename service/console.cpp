#include "service/console.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

#include "apps/app.h"
#include "core/globals.h"
#include "core/system.h"
#include "platform/port.h"

namespace {

constexpr int kPollMs = 100;
constexpr std::size_t kNumberChars = 9;

// Whether standard input is readable without blocking (data, end of file
// or a hang-up all count).
bool input_ready()
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

void console_say(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
    std::fflush(stdout);
}

bool console_wait_for_key()
{
    std::fflush(stdout);
    for (;;) {
        if (app_core_kbhit()) break;
        if (globals_get_watchdog_active()) system_watchdog_hwfeed();
        // Readable yet no key: the input is at its end (a closed pipe, the
        // end of a script). Looked at twice, so a key that arrives between
        // the two looks is not taken for the end.
        if (input_ready() && !app_core_kbhit()) return false;
        if (app_core_kbhit()) break;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        ::poll(&p, 1, kPollMs);
    }
    // Ctrl-D (or a NUL in a script) is no key: nobody is answering.
    if (!console_read_line(1u << 20)) return false;
    // The virtual meter follows the operator's steps (a cover fitted
    // before the second confirmation, for instance).
    platform::event("operator");
    return true;
}

std::optional<std::string> console_read_line(std::size_t max_chars)
{
    std::fflush(stdout);
    std::string line;
    // A NUL byte ends the line and spoils it: it is what a terminal hands
    // over for Ctrl-D (its end-of-file mark) once the key poll has switched
    // it out of line mode, and in a piped answer it is no text either. The
    // line ends there, so the answers after it stay answers.
    bool spoilt = false;
    for (;;) {
        const int c = std::getc(stdin);
        if (c == EOF) {
            // A read interrupted or refused while non-blocking is tried again.
            if (std::ferror(stdin) && (errno == EINTR || errno == EAGAIN)) {
                std::clearerr(stdin);
                pollfd p{STDIN_FILENO, POLLIN, 0};
                ::poll(&p, 1, kPollMs);
                continue;
            }
            std::clearerr(stdin);
            // The end of input is no line; a last line without its line end
            // still is one.
            if (line.empty()) return std::nullopt;
            break;
        }
        if (c == '\0') {
            spoilt = true;
            break;
        }
        if (c == '\n') break;
        // Only the length matters past the limit.
        if (line.size() <= max_chars + 1) line += static_cast<char>(c);
    }
    if (spoilt) return std::nullopt;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max_chars) return std::nullopt;
    return line;
}

std::optional<double> console_read_number()
{
    const auto line = console_read_line(kNumberChars);
    if (!line) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(line->c_str(), &end);
    if (end == line->c_str() || !std::isfinite(v)) return std::nullopt;
    return v;
}

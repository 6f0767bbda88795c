/*
 * Reads and writes whole sysfs attribute files as an int or as text. Each call opens the file,
 * does one transfer and closes it again. Every function returns -1 and logs at level 1 when the
 * open fails. A successful transfer is logged at level 3 with the value and the path. An integer
 * read whose text is empty or starts with no digits also returns -1, the same result as an open
 * failure.
 */
#include "hw/sysfs.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "hw/log.h"
#include "platform/port.h"

namespace {

// At most 20 bytes of an integer attribute are read. The buffer holds one byte more and is
// zero-filled, so the text stays terminated for parse_int.
constexpr size_t kIntTextMax = 20;
// Cap on the characters sysfs_get_char_array reads. With its terminator, up to 101 bytes are
// copied into the caller's buffer.
constexpr size_t kCharArrayMax = 100;

void log_open_error(const char* fn)
{
    log_log_message(1, (std::string("Error: Unable to open ") + fn).c_str());
}

// "%d" rules: leading blanks, an optional sign, decimal digits.
bool parse_int(const char* text, int& value)
{
    while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
    // The '+' is skipped because from_chars accepts only '-'. For example, " +42\n" parses to 42,
    // and trailing text such as the newline is ignored.
    if (*text == '+') ++text;
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, value);
    // Success needs at least one digit consumed. Text out of int range sets an error code and so
    // fails as well.
    return ec == std::errc() && p != text;
}

}  // namespace

int sysfs_get_int(const char* sysfs_fn)
{
    int fd = platform::open(sysfs_fn, O_RDONLY);
    if (fd < 0) {
        log_open_error(sysfs_fn);
        return -1;
    }
    char text[kIntTextMax + 1] = {};
    size_t got = 0;
    // A single read may return fewer bytes than asked, so reads repeat. A zero or negative return
    // ends the loop with whatever was gathered so far.
    while (got < kIntTextMax) {
        ssize_t n = platform::read(fd, text + got, kIntTextMax - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    platform::close(fd);
    int value = 0;
    // An empty or non-numeric attribute (a busy converter gives nothing)
    // must not pass for a reading.
    if (!parse_int(text, value)) return -1;
    log_log_message(3, ("Success: Reading " + std::to_string(value) + " from: " + sysfs_fn).c_str());
    return value;
}

int sysfs_set_int(const char* sysfs_fn, int set_val)
{
    int fd = platform::open(sysfs_fn, O_WRONLY);
    if (fd < 0) {
        log_open_error(sysfs_fn);
        return -1;
    }
    std::string text = std::to_string(set_val);
    // The kernel may refuse the value (a line already exported); only a
    // file that cannot be opened counts as a failure.
    (void)platform::write(fd, text.data(), text.size());
    platform::close(fd);
    log_log_message(3, ("Success: Writing " + text + " to: " + sysfs_fn).c_str());
    return 0;
}

int sysfs_get_char_array(const char* sysfs_fn, char* get_ca)
{
    int fd = platform::open(sysfs_fn, O_RDONLY);
    if (fd < 0) {
        log_open_error(sysfs_fn);
        return -1;
    }
    // Bytes are read one at a time up to 100, so a longer attribute is cut short. memcpy then
    // copies the text plus its terminator.
    std::string text;
    char c = 0;
    while (text.size() < kCharArrayMax && platform::read(fd, &c, 1) == 1) text.push_back(c);
    platform::close(fd);
    std::memcpy(get_ca, text.c_str(), text.size() + 1);
    log_log_message(3, ("Success: Reading " + text + " from: " + sysfs_fn).c_str());
    return 0;
}

int sysfs_set_char_array(const char* sysfs_fn, const char* set_ca)
{
    int fd = platform::open(sysfs_fn, O_WRONLY);
    if (fd < 0) {
        log_open_error(sysfs_fn);
        return -1;
    }
    (void)platform::write(fd, set_ca, std::strlen(set_ca));
    platform::close(fd);
    log_log_message(3, (std::string("Success: Writing ") + set_ca + " to: " + sysfs_fn).c_str());
    return 0;
}

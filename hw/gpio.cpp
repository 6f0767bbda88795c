/*
 * Drives GPIO lines through the sysfs files under /sys/class/gpio: it exports and unexports line
 * numbers, sets direction and value, and reads a value. LinePath builds each per-line path in a
 * fixed buffer without heap allocation. write_attr does the writing and reports only whether the
 * file could be opened. A line must be exported before its direction and value files exist. Errors
 * are logged at level 1; gpio_setup returns -1 on failure, the other writers return 1.
 */
#include "hw/gpio.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>

#include "hw/log.h"
#include "hw/sysfs.h"
#include "platform/port.h"

namespace {

constexpr const char* kExport = "/sys/class/gpio/export";
constexpr const char* kUnexport = "/sys/class/gpio/unexport";

// "/sys/class/gpio/gpio<n>/<attr>", built on the stack: the LCD sets its
// lines thousands of times a second.
class LinePath {
public:
    LinePath(int gpio_num, std::string_view attr)
    {
        constexpr std::string_view kPrefix = "/sys/class/gpio/gpio";
        char* p = std::copy(kPrefix.begin(), kPrefix.end(), text_);
        // The number may run only up to kNumberEnd, which leaves room for any int including a
        // minus sign.
        p = std::to_chars(p, text_ + kNumberEnd, gpio_num).ptr;
        *p++ = '/';
        // The attribute is cut to whatever still fits before the last byte, which is kept for the
        // terminator.
        const size_t n = std::min(attr.size(), static_cast<size_t>(text_ + sizeof text_ - 1 - p));
        p = std::copy_n(attr.data(), n, p);
        *p = '\0';
    }
    const char* c_str() const { return text_; }

private:
    // 20 is the length of the prefix; an int takes at most 11 characters.
    static constexpr size_t kNumberEnd = 20 + 12;  // the prefix and any int
    char text_[64];
};

// Opens a GPIO attribute for writing and writes the text; false only when
// the file cannot be opened (a refused write is the kernel's business).
bool write_attr(const char* path, std::string_view text)
{
    int fd = platform::open(path, O_WRONLY);
    if (fd < 0) return false;
    (void)platform::write(fd, text.data(), text.size());
    platform::close(fd);
    return true;
}

}  // namespace

int gpio_setup(int gpio_num, const char* dir_str)
{
    if (sysfs_set_int(kExport, gpio_num) != 0) return -1;
    if (sysfs_set_char_array(LinePath(gpio_num, "direction").c_str(), dir_str) != 0) return -1;
    log_log_message(3, "Success: GPIO configured");
    return 0;
}

int gpio_export_gpio(int gpio_num)
{
    log_log_message(3, "Attempting to export gpio");
    if (!write_attr(kExport, std::to_string(gpio_num))) {
        log_log_message(1, "Error: Unable to export");
        return 1;
    }
    log_log_message(3, "Success: gpio export");
    return 0;
}

int gpio_unexport_gpio(int gpio_num)
{
    log_log_message(3, "Attempting to unexport gpio");
    if (!write_attr(kUnexport, std::to_string(gpio_num))) {
        log_log_message(1, "Error: Unable to unexport");
        return 1;
    }
    log_log_message(3, "Success: gpio unexport");
    return 0;
}

int gpio_set_direction(int gpio_num, const char* dir_str)
{
    const LinePath path(gpio_num, "direction");
    log_log_message(3, path.c_str());
    if (!write_attr(path.c_str(), dir_str)) {
        log_log_message(1, "Error: Unable to set gpio direction");
        return 1;
    }
    log_log_message(3, "Success: gpio direction set");
    return 0;
}

int gpio_set_value(int gpio_num, int logic_value)
{
    // Only 0 and 1 are written; anything else returns 2 and leaves the line untouched.
    if (logic_value != 0 && logic_value != 1) return 2;
    const LinePath path(gpio_num, "value");
    log_log_message(3, path.c_str());
    if (!write_attr(path.c_str(), logic_value ? "1" : "0")) {
        log_log_message(1, "Error: Unable to set gpio value");
        return 1;
    }
    log_log_message(3, "Success: gpio value set");
    return 0;
}

int gpio_get_value(int gpio_num)
{
    const LinePath path(gpio_num, "value");
    log_log_message(3, path.c_str());
    int fd = platform::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        log_log_message(1, "Error: Unable to get gpio value");
        return -1;
    }
    char c = 0;
    (void)platform::read(fd, &c, 1);
    platform::close(fd);
    // Only a leading '1' reads as 1. '0', any other byte or an empty read give 0, and a file that
    // cannot be opened gives -1.
    if (c == '1') return 1;
    log_log_message(3, "Success: gpio value get");
    return 0;
}

/*
 * Talks to I2C devices through /dev/i2c-N; each call is one combined transaction of write and read
 * messages passed to I2C_RDWR. transfer opens the bus, issues the request and closes it again on
 * every attempt, and reports only how the last attempt ended. finish_read and finish_write turn
 * that outcome into 0 or 1 and the log lines. A failed write is also shown on the LCD as "Sensor
 * Error"; a failed read only goes to the log. Register reads send the register byte and read back
 * within the same transaction.
 */
#include "hw/i2c.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <span>
#include <string>
#include <vector>

#include "display/st7565.h"
#include "hw/log.h"
#include "platform/port.h"

namespace {

constexpr int kAttempts = 20;
// The largest message i2c-dev accepts.
constexpr int kMaxMessage = 8192;

// Kept apart so the log can tell a bus that could not be opened from a transfer the kernel
// refused.
enum class Outcome { Ok, OpenFailed, TransferFailed };

// "Sensor Error" at the top left of the LCD after a failed write.
static void show_sensor_error() { ST7565_display_string(0, 0, 0, "Sensor Error", true); }

// One combined transaction, retried up to 20 times without delay; each
// attempt opens the bus, issues one I2C_RDWR request and closes it again.
Outcome transfer(int bus_num, std::span<i2c_msg> msgs)
{
    const std::string path = "/dev/i2c-" + std::to_string(bus_num);
    bool last_open_failed = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int fd = platform::open(path.c_str(), O_RDWR);
        // A failed open is retried like a refused transfer. Only the final attempt decides the
        // result: if attempts 1 to 19 opened but failed and attempt 20 could not open, the result
        // is OpenFailed.
        if (fd < 0) {
            last_open_failed = true;
            continue;
        }
        last_open_failed = false;
        i2c_rdwr_ioctl_data data{msgs.data(), static_cast<uint32_t>(msgs.size())};
        int rc = platform::ioctl(fd, I2C_RDWR, &data);
        platform::close(fd);
        // Any non-negative ioctl result counts as success.
        if (rc >= 0) return Outcome::Ok;
    }
    return last_open_failed ? Outcome::OpenFailed : Outcome::TransferFailed;
}

i2c_msg write_msg(unsigned char addr, std::span<uint8_t> bytes)
{
    // Flags 0 mark a write. The length is cast to 16 bits, which kMaxMessage keeps in range.
    return i2c_msg{addr, 0, static_cast<uint16_t>(bytes.size()), bytes.data()};
}

i2c_msg read_msg(unsigned char addr, std::span<uint8_t> bytes)
{
    return i2c_msg{addr, I2C_M_RD, static_cast<uint16_t>(bytes.size()), bytes.data()};
}

int finish_read(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok:
        log_log_message(3, "Success: i2c read");
        return 0;
    case Outcome::OpenFailed:
        log_log_message(1, "Error: Unable to open i2c bus");
        return 1;
    case Outcome::TransferFailed:
        break;
    }
    log_log_message(1, "Error: Unable to read i2c data");
    return 1;
}

std::string hex(unsigned value)
{
    // Callers pass single address or register bytes, which print as at most two hex digits.
    char text[8];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// where: " at address %x" or " at address %x register %x".
int finish_write(Outcome outcome, const std::string& where)
{
    if (outcome == Outcome::Ok) {
        log_log_message(3, "Success: i2c write");
        return 0;
    }
    // Example: a write to address 0x3c, register 0x10, that could not be transferred logs "Error:
    // Unable to write i2c data at address 3c register 10".
    std::string msg = outcome == Outcome::OpenFailed ? "Error: Unable to open i2c bus" : "Error: Unable to write i2c data";
    log_log_message(1, (msg + where).c_str());
    show_sensor_error();
    return 1;
}

int write_register(int bus_num, unsigned char addr, unsigned char reg, std::span<uint8_t> bytes)
{
    std::array<i2c_msg, 1> msgs{write_msg(addr, bytes)};
    // reg is already the first of bytes; it is passed again only for the log text.
    return finish_write(transfer(bus_num, msgs), " at address " + hex(addr) + " register " + hex(reg));
}

}  // namespace

int i2c_get_register_word(int bus_num, unsigned char addr, unsigned char reg, unsigned int* val, bool msb_first)
{
    std::array<uint8_t, 1> out{reg};
    std::array<uint8_t, 2> in{};
    std::array<i2c_msg, 2> msgs{write_msg(addr, out), read_msg(addr, in)};
    Outcome outcome = transfer(bus_num, msgs);
    // *val is written only on success. Example: in = {0x12, 0x34} gives 0x1234 = 4660 with
    // msb_first and 0x3412 = 13330 without.
    if (outcome == Outcome::Ok) *val = msb_first ? in[0] * 256u + in[1] : in[1] * 256u + in[0];
    return finish_read(outcome);
}

int i2c_get_register_bytes(int bus_num, unsigned char addr, unsigned char reg, unsigned char* bytes, int count)
{
    // A length the bus cannot carry never reaches it.
    if (count < 0 || count > kMaxMessage) return finish_read(Outcome::TransferFailed);
    std::array<uint8_t, 1> out{reg};
    // Reads into a scratch vector and copies out only on success, so bytes is left unchanged on
    // failure; it must hold count bytes. A count of 0 sends an empty read message.
    std::vector<uint8_t> in(static_cast<size_t>(count));
    std::array<i2c_msg, 2> msgs{write_msg(addr, out), read_msg(addr, in)};
    Outcome outcome = transfer(bus_num, msgs);
    if (outcome == Outcome::Ok) std::copy(in.begin(), in.end(), bytes);
    return finish_read(outcome);
}

int i2c_get_bytes(int bus_num, unsigned char addr, unsigned char* buf, int count)
{
    // Bounded like the register read, but no register byte is sent first.
    if (count < 0 || count > kMaxMessage) return finish_read(Outcome::TransferFailed);
    std::vector<uint8_t> in(static_cast<size_t>(count));
    std::array<i2c_msg, 1> msgs{read_msg(addr, in)};
    Outcome outcome = transfer(bus_num, msgs);
    if (outcome == Outcome::Ok) std::copy(in.begin(), in.end(), buf);
    return finish_read(outcome);
}

int i2c_set_register_word(int bus_num, unsigned char addr, unsigned char reg, unsigned int value)
{
    // Low byte first: value 0x1234 sends reg, 0x34, 0x12. Bits above the lowest 16 are dropped.
    std::array<uint8_t, 3> bytes{reg, static_cast<uint8_t>(value & 0xff), static_cast<uint8_t>((value >> 8) & 0xff)};
    return write_register(bus_num, addr, reg, bytes);
}

int i2c_set_register_1_byte(int bus_num, unsigned char addr, unsigned char reg, unsigned char value)
{
    std::array<uint8_t, 2> bytes{reg, value};
    return write_register(bus_num, addr, reg, bytes);
}

int i2c_set_register_2_bytes(int bus_num, unsigned char addr, unsigned char reg, unsigned char value1, unsigned char value2)
{
    std::array<uint8_t, 3> bytes{reg, value1, value2};
    return write_register(bus_num, addr, reg, bytes);
}

int i2c_send_command_byte(int bus_num, unsigned char addr, unsigned char cmd)
{
    std::array<uint8_t, 1> bytes{cmd};
    std::array<i2c_msg, 1> msgs{write_msg(addr, bytes)};
    // A single byte with no register, so a failure logs only the address.
    return finish_write(transfer(bus_num, msgs), " at address " + hex(addr));
}

/*
 * Sends single bytes to the display controller over /dev/spidev1.0, with chip select and the A0
 * command/data line driven as GPIO lines. spi_init configures the device for mode 1, 8-bit words
 * and 50 MHz, then clocks out one zero byte. spi_xmit_OLED then opens the device for each byte and
 * relies on those settings. Each failure goes through fail, which prints the system's error text
 * and returns -1.
 */
#include "hw/spi.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>

#include "hw/gpio.h"
#include "platform/port.h"

namespace {

constexpr const char* kDevice = "/dev/spidev1.0";
constexpr int kChipSelect = 53;  // active low, driven by software
constexpr int kA0 = 47;          // 0 command, 1 display data
constexpr uint8_t kMode = SPI_MODE_1;
constexpr uint8_t kBitsPerWord = 8;
constexpr uint32_t kSpeedHz = 50000000;
constexpr uint16_t kInitDelayUs = 20;

// Prints the failure with the system's error text, leaves chip select
// low and closes the device if it was open.
int fail(const char* prefix, int fd)
{
    // errno is saved first, because the GPIO write and the close below can change it.
    int err = errno;
    gpio_set_value(kChipSelect, 0);
    if (fd >= 0) platform::close(fd);
    size_t len = std::strlen(prefix);
    // Example: "Can't open device " ends in a space and is printed directly before the error text,
    // while "can't set spi mode" gets ": " added.
    const char* sep = len > 0 && prefix[len - 1] == ' ' ? "" : ": ";
    std::printf("%s%s%s\n", prefix, sep, std::strerror(err));
    std::fflush(stdout);
    return -1;
}

bool transfer_byte(int fd, uint8_t byte_val, uint32_t speed_hz, uint8_t bits, uint16_t delay_us)
{
    uint8_t tx = byte_val;
    uint8_t rx = 0;
    spi_ioc_transfer xfer{};
    xfer.tx_buf = reinterpret_cast<uintptr_t>(&tx);
    xfer.rx_buf = reinterpret_cast<uintptr_t>(&rx);
    xfer.len = 1;
    xfer.speed_hz = speed_hz;
    xfer.bits_per_word = bits;
    xfer.delay_usecs = delay_us;
    // SPI_IOC_MESSAGE returns the number of bytes transferred, so at least 1 means the byte went
    // out. The byte received in exchange is discarded.
    return platform::ioctl(fd, SPI_IOC_MESSAGE(1), &xfer) >= 1;
}

}  // namespace

int spi_init()
{
    gpio_set_value(kChipSelect, 0);
    int fd = platform::open(kDevice, O_RDWR);
    if (fd < 0) return fail("Can't open device ", -1);

    uint8_t mode = kMode;
    // Each setting is written and then read back into the same variable. Any failed ioctl stops
    // here, and fail leaves chip select low.
    if (platform::ioctl(fd, SPI_IOC_WR_MODE, &mode) == -1) return fail("can't set spi mode", fd);
    if (platform::ioctl(fd, SPI_IOC_RD_MODE, &mode) == -1) return fail("can't get spi mode", fd);
    uint8_t bits = kBitsPerWord;
    if (platform::ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) == -1) return fail("can't set bits per word", fd);
    if (platform::ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits) == -1) return fail("can't get bits per word", fd);
    uint32_t speed = kSpeedHz;
    if (platform::ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) == -1) return fail("can't set max speed hz", fd);
    if (platform::ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) == -1) return fail("can't get max speed hz", fd);

    if (!transfer_byte(fd, 0x00, kSpeedHz, kBitsPerWord, kInitDelayUs)) return fail("can't send spi message", fd);

    platform::close(fd);
    gpio_set_value(kChipSelect, 1);
    return 0;
}

int spi_xmit_OLED(unsigned char byte_val, int data_flag)
{
    // A0 is set before chip select goes low, so the controller sees the command or data level from
    // the start of the byte. A data_flag other than 0 or 1 is refused by gpio_set_value, and A0
    // keeps its previous level.
    gpio_set_value(kA0, data_flag);
    gpio_set_value(kChipSelect, 0);
    int fd = platform::open(kDevice, O_RDWR);
    if (fd < 0) return fail("Can't open device ", -1);
    // Zero speed, word size and delay: the settings made by spi_init apply.
    if (!transfer_byte(fd, byte_val, 0, 0, 0)) return fail("can't send spi message", fd);
    platform::close(fd);
    // Raising chip select ends the byte; on failure, fail leaves it low instead.
    gpio_set_value(kChipSelect, 1);
    return 0;
}

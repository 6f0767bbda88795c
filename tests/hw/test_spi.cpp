/*
 * Tests SPI setup and single-byte transfers against the simulated spidev and GPIO models. SetUp
 * makes the chip-select line an output driven high and the A0 line an output. Tests compare the
 * device settings and the transfer log with the GPIO level history, using timestamps to check the
 * order of events: A0 is set, chip select goes low, the transfer happens, then chip select goes
 * high. The fault tests install a FaultPort that fails one open or ioctl, then check the printed
 * step and system error, the -1 return, and that chip select is left low.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <linux/spi/spidev.h>
#include <string>

#include "hw/gpio.h"
#include "hw/spi.h"
#include "sim/gpio.h"
#include "sim/spidev.h"
#include "tests/fixture.h"
#include "tests/hw/fault_port.h"

namespace {

constexpr int kChipSelect = 53;
constexpr int kA0 = 47;

class Spi : public orvex_test::MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        // Under the Linux sysfs GPIO convention, the direction "high" makes the line an output at
        // level 1.
        ASSERT_EQ(gpio_setup(kChipSelect, "high"), 0);
        ASSERT_EQ(gpio_setup(kA0, "out"), 0);
    }
    sim::Spidev& spi() { return model<sim::Spidev>(); }
    sim::Gpio& gpio() { return model<sim::Gpio>(); }
};

TEST_F(Spi, InitSetsModeWordSizeAndSpeedAndSendsOneZeroByte)
{
    EXPECT_EQ(spi_init(), 0);
    EXPECT_EQ(spi().mode, SPI_MODE_1);
    EXPECT_EQ(spi().bits_per_word, 8);
    EXPECT_EQ(spi().max_speed_hz, 50000000u);

    // Init makes exactly one transfer: a single zero byte at the configured 50 MHz, 8 bits per
    // word, with a 20 µs delay.
    ASSERT_EQ(spi().log().size(), 1u);
    const auto& x = spi().log()[0];
    EXPECT_EQ(x.tx, std::vector<uint8_t>{0x00});
    EXPECT_EQ(x.speed_hz, 50000000u);
    EXPECT_EQ(x.bits, 8);
    EXPECT_EQ(x.delay_us, 20);

    // Chip select framed the transfer: low before it, high after it.
    const auto& cs = gpio().history(kChipSelect);
    // The guard makes sure the last two history entries, the fall and the rise around the
    // transfer, exist before they are indexed.
    ASSERT_GE(cs.size(), 2u);
    const auto& low = cs[cs.size() - 2];
    const auto& high = cs.back();
    EXPECT_EQ(low.level, 0);
    EXPECT_EQ(high.level, 1);
    EXPECT_LT(low.t_s, x.t_s);
    EXPECT_LT(x.t_s, high.t_s);
}

TEST_F(Spi, ByteTransferSetsA0ThenFramesTheByteWithChipSelect)
{
    ASSERT_EQ(spi_init(), 0);
    // Zero per-transfer settings must leave the device's own in force.
    spi().max_speed_hz = 1000000;
    const struct {
        const char* name;
        unsigned char byte;
        int data_flag;
    } cases[] = {{"command", 0xaf, 0}, {"display data", 0x5a, 1}, {"command again", 0x40, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spi_xmit_OLED(c.byte, c.data_flag), 0);
        const auto& x = spi().log().back();
        EXPECT_EQ(x.tx, std::vector<uint8_t>{c.byte});
        EXPECT_EQ(x.speed_hz, 1000000u);
        EXPECT_EQ(x.bits, 8);
        // Byte transfers ask for no delay, unlike the single transfer made by init.
        EXPECT_EQ(x.delay_us, 0);

        const auto& a0 = gpio().history(kA0).back();
        const auto& cs = gpio().history(kChipSelect);
        const auto& low = cs[cs.size() - 2];
        const auto& high = cs.back();
        EXPECT_EQ(a0.level, c.data_flag);
        EXPECT_EQ(low.level, 0);
        EXPECT_EQ(high.level, 1);
        // A0 must settle before chip select falls, so the device sees the command/data choice for
        // the whole byte.
        EXPECT_LT(a0.t_s, low.t_s);
        EXPECT_LT(low.t_s, x.t_s);
        EXPECT_LT(x.t_s, high.t_s);
    }
}

// Each case installs its own FaultPort in front of the meter.
class SpiFaults : public Spi {};

TEST_F(SpiFaults, InitFailuresPrintTheStepAndTheSystemErrorAndLeaveChipSelectLow)
{
    const struct {
        const char* name;
        // For ioctl cases, the printed text is the name of the failing step followed by the system
        // error text for err.
        unsigned long request;  // 0: the open fails
        int err;
        const char* printed;
    } cases[] = {
        {"open", 0, ENOENT, "Can't open device No such file or directory\n"},
        {"set mode", SPI_IOC_WR_MODE, EINVAL, "can't set spi mode: Invalid argument\n"},
        {"get mode", SPI_IOC_RD_MODE, EIO, "can't get spi mode: Input/output error\n"},
        {"set bits", SPI_IOC_WR_BITS_PER_WORD, EINVAL, "can't set bits per word: Invalid argument\n"},
        {"get bits", SPI_IOC_RD_BITS_PER_WORD, EIO, "can't get bits per word: Input/output error\n"},
        {"set speed", SPI_IOC_WR_MAX_SPEED_HZ, EINVAL, "can't set max speed hz: Invalid argument\n"},
        {"get speed", SPI_IOC_RD_MAX_SPEED_HZ, EIO, "can't get max speed hz: Input/output error\n"},
        {"message", SPI_IOC_MESSAGE(1), EIO, "can't send spi message: Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new FaultPort is built and installed on each pass, so each case fails exactly one
        // step.
        orvex_test::FaultPort port(meter());
        if (c.request == 0) port.fail_open("/dev/spidev1.0", c.err);
        else port.fail_ioctl(c.request, c.err);
        platform::install(&port);
        // Chip select is driven high first. A final level of 0 then shows that the failing call
        // itself left the line low.
        ASSERT_EQ(gpio_set_value(kChipSelect, 1), 0);
        std::string out = orvex_test::printed([] { EXPECT_EQ(spi_init(), -1); });
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(gpio().level(kChipSelect), 0);
    }
}

TEST_F(SpiFaults, ByteTransferFailuresLeaveChipSelectLow)
{
    const struct {
        const char* name;
        bool open_fails;
        const char* printed;
    } cases[] = {
        {"open", true, "Can't open device No such file or directory\n"},
        {"message", false, "can't send spi message: Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvex_test::FaultPort port(meter());
        if (c.open_fails) port.fail_open("/dev/spidev1.0", ENOENT);
        else port.fail_ioctl(SPI_IOC_MESSAGE(1), EIO);
        platform::install(&port);
        ASSERT_EQ(gpio_set_value(kChipSelect, 1), 0);
        std::string out = orvex_test::printed([] { EXPECT_EQ(spi_xmit_OLED(0x81, 0), -1); });
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(gpio().level(kChipSelect), 0);
        // In neither case does any transfer reach the spidev model's log.
        EXPECT_TRUE(spi().log().empty());
    }
}

}  // namespace

// The ST7565 controller model and the buttons of the scene.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hw/gpio.h"
#include "hw/spi.h"
#include "platform/port.h"
#include "sim/gpio.h"
#include "tests/display/panel.h"

namespace {

using display_test::LcdTest;

// Sends each byte as a command (second argument 0), and data below sends with 1. Both go through
// the firmware's own SPI routine, so the model sees the lines as the firmware sets them.
void commands(std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes) spi_xmit_OLED(b, 0);
}
void data(std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes) spi_xmit_OLED(b, 1);
}

// One byte on the wire with the lines as they are, chip select untouched.
void raw_byte(uint8_t b)
{
    // Opens the SPI device directly instead of calling spi_xmit_OLED, so no GPIO line is changed
    // around the byte and whatever the test set stays in force. ASSERT_GE in a void helper returns
    // only from here, and the caller goes on.
    int fd = platform::open("/dev/spidev1.0", O_RDWR);
    ASSERT_GE(fd, 0);
    spi_ioc_transfer x{};
    x.tx_buf = reinterpret_cast<uintptr_t>(&b);
    x.len = 1;
    platform::ioctl(fd, SPI_IOC_MESSAGE(1), &x);
    platform::close(fd);
}

TEST_F(LcdTest, TheCommandsChangeWhatThePanelShows)
{
    // A dot at memory page 0, column 4, bit 0 and one at page 1, column 0, bit 0.
    commands({0xB0, 0x10, 0x04});
    data({0x01});
    commands({0xB1, 0x10, 0x00});
    data({0x01});
    // Each case starts from the same memory contents and from the state restored at the top of the
    // loop, then adds its own commands. lit lists every dot expected, and the count check makes
    // sure no other dot is on.
    const struct {
        const char* name;
        std::vector<uint8_t> cmds;
        std::vector<std::pair<int, int>> lit;  // the dots the panel shows
    } cases[] = {
        {"normal", {}, {{4, 0}, {0, 8}}},
        {"segment order reversed", {0xA1}, {{127, 0}}},  // memory column 131 - x; column 0 is off the panel
        {"common order reversed", {0xC8}, {{4, 63}, {0, 55}}},
        {"start line 8", {0x48}, {{0, 0}, {4, 56}}},
        {"display off", {0xAE}, {}},
    };
    for (const auto& c : cases) {
        commands({0xAF, 0xA0, 0xC0, 0x40, 0xA6, 0xA4});
        for (uint8_t b : c.cmds) spi_xmit_OLED(b, 0);
        int lit = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 128; ++x) lit += sim::lcd_dot(panel(), x, y);
        EXPECT_EQ(lit, static_cast<int>(c.lit.size())) << c.name;
        for (auto [x, y] : c.lit) EXPECT_TRUE(sim::lcd_dot(panel(), x, y)) << c.name << " at " << x << "," << y;
    }
    // 0xA7 inverts what is shown: the dot at (4,0) goes dark and the unlit (5,0) lights, while
    // memory is unchanged.
    commands({0xAF, 0xA7});
    EXPECT_FALSE(sim::lcd_dot(panel(), 4, 0));
    EXPECT_TRUE(sim::lcd_dot(panel(), 5, 0));
    // 0xA5 lights every dot whatever memory holds, so (100,50), never set in memory, shows. 0xA4
    // returns to the memory contents.
    commands({0xA6, 0xA5});
    EXPECT_TRUE(sim::lcd_dot(panel(), 100, 50));
    commands({0xA4});
    EXPECT_FALSE(sim::lcd_dot(panel(), 100, 50));
    EXPECT_TRUE(lcd().unknown_commands().empty());
}

TEST_F(LcdTest, SettingsColumnsAndUnknownCommands)
{
    // The argument bytes 0x12, 0x01 and 0x00 are taken with their commands. The unknown-command
    // list checked later holds only the two bytes sent there, so none of these counted as unknown.
    commands({0x81, 0x12, 0xA3, 0x2C, 0x25, 0xAD, 0x01, 0xF8, 0x00, 0xE3});
    EXPECT_EQ(panel().contrast, 0x12);
    EXPECT_EQ(panel().bias, 7);
    EXPECT_EQ(panel().power, 4);
    EXPECT_EQ(panel().regulator, 5);

    // Read-modify-write returns to its column; the counter stops at the last column.
    commands({0xB2, 0x10, 0x02, 0xE0});
    data({0xFF, 0xFF});
    commands({0xEE});
    data({0x00});
    EXPECT_FALSE(sim::lcd_dot(panel(), 2, 16));
    EXPECT_TRUE(sim::lcd_dot(panel(), 3, 16));
    // Column bytes 0x18 0x03 give 131, the last column. 0x01 lands there and, since the counter
    // stops, 0x02 and 0x04 overwrite it, leaving 0x04.
    commands({0xB3, 0x18, 0x03});
    data({0x01, 0x02, 0x04});
    EXPECT_EQ(panel().ram[3][131], 0x04);

    // Both bytes are logged as unknown in the order sent.
    commands({0xB9, 0xFE});
    EXPECT_EQ(lcd().unknown_commands(), (std::vector<uint8_t>{0xB9, 0xFE}));
    // The next data byte is counted but stored nowhere: no page holds 0xFF at column 131, where
    // the counter stood.
    const long before = lcd().data_bytes();
    data({0xFF});  // page 9 does not exist
    EXPECT_EQ(lcd().data_bytes(), before + 1);
    for (const auto& page : panel().ram) EXPECT_NE(page[131], 0xFF);
}

TEST_F(LcdTest, BytesCountOnlyWithChipSelectLowAndResetHigh)
{
    // Page 0, column 0, so a byte stored as data lands in ram[0][0].
    commands({0xB0, 0x10, 0x00});
    const long ignored = lcd().ignored_bytes();
    // With GPIO 53 high the byte is seen on the wire but only counted as ignored, and memory stays
    // 0.
    gpio_set_value(47, 1);
    gpio_set_value(53, 1);
    raw_byte(0xFF);
    EXPECT_EQ(panel().ram[0][0], 0);
    EXPECT_EQ(lcd().ignored_bytes(), ignored + 1);

    // With GPIO 53 low and GPIO 47 still high, 0x81 is stored in memory rather than acted on as a
    // command.
    gpio_set_value(53, 0);
    raw_byte(0x81);
    EXPECT_EQ(panel().ram[0][0], 0x81);

    // A reset pulse: the registers start over, the memory stays.
    const int resets = lcd().resets();
    gpio_set_value(88, 0);
    // While GPIO 88 is low the byte reaches nothing, so ram[0][1], where the counter now stood,
    // stays 0.
    raw_byte(0x55);  // ignored while reset is low
    EXPECT_EQ(panel().ram[0][1], 0);
    gpio_set_value(88, 1);
    // The rising edge counts one reset and clears settings such as display on, while ram[0][0]
    // keeps 0x81.
    EXPECT_EQ(lcd().resets(), resets + 1);
    EXPECT_FALSE(panel().display_on);
    EXPECT_EQ(panel().ram[0][0], 0x81);
}

TEST_F(LcdTest, TextAndPbmPictures)
{
    // "Hi" and the LAN icon give the text picture both dots and an icon to show.
    ST7565_display_string(0, 0, 0, "Hi", false);
    ST7565_set_LAN(1);
    const std::string text = sim::lcd_text(panel());
    EXPECT_EQ(text.rfind("display on | icons: presence off, LAN on, network off\n", 0), 0u) << text;
    // The picture decodes back to the dots: two rows per line in half blocks.
    std::vector<std::string> lines;
    // Splits at each newline; any text after the final newline is dropped.
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) lines.push_back(text.substr(pos, nl - pos));
    // Header, one more line before the picture, 32 picture lines of two dot rows each, and one
    // line after.
    ASSERT_EQ(lines.size(), 1u + 1u + 32u + 1u);
    for (int y = 0; y < 64; y += 2) {
        const std::string& l = lines[static_cast<size_t>(2 + y / 2)];
        std::vector<std::string> cells;
        // The first and last characters of a picture line frame it and are skipped. An ASCII space
        // takes one byte, and each half block takes three in UTF-8.
        for (size_t i = 1; i < l.size() - 1;) {
            const size_t n = static_cast<unsigned char>(l[i]) < 0x80 ? 1 : 3;
            cells.push_back(l.substr(i, n));
            i += n;
        }
        ASSERT_EQ(cells.size(), 128u);
        for (int x = 0; x < 128; ++x) {
            const bool up = sim::lcd_dot(panel(), x, y), down = sim::lcd_dot(panel(), x, y + 1);
            // Each cell encodes a dot pair: both lit gives a full block, upper only the upper
            // half, lower only the lower half, and neither a space.
            const char* expect = up ? (down ? "\u2588" : "\u2580") : (down ? "\u2584" : " ");
            EXPECT_EQ(cells[static_cast<size_t>(x)], expect) << x << "," << y;
        }
    }

    const std::string pbm = sim::lcd_pbm(panel());
    // Plain PBM, 128 wide and 65 high: the 64 dot rows plus one row for the icons.
    EXPECT_EQ(pbm.rfind("P1\n128 65\n", 0), 0u);
    // The icon row is the last 128 digits before the final newline, hence size minus 129. With
    // only LAN on, only position 69 is 1.
    const std::string icon_row = pbm.substr(pbm.size() - 129, 128);
    EXPECT_EQ(icon_row, std::string(69, '0') + "1" + std::string(58, '0'));

    // Once the display is off, the header reports it off and every icon off, although LAN was set
    // on.
    commands({0xAE});
    EXPECT_EQ(sim::lcd_text(panel()).rfind("display off | icons: presence off, LAN off, network off\n", 0), 0u);
}

TEST_F(LcdTest, PngPicture)
{
    // Every dot lit, with the presence icon off.
    ST7565_clear(1);
    ST7565_set_presence(0);
    const std::string path = dir_.path() + "/lcd.png";
    std::string error;
    ASSERT_TRUE(sim::lcd_write_png(panel(), path, error)) << error;

    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << img.message;
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
    // 4 pixels per dot, framed, with a strip for the icons above the dots.
    EXPECT_GT(img.width, 512u);
    EXPECT_GT(img.height, 256u + 20u);
    // Sum of red, green and blue, from 0 to 765: lit dots read under 200 and bare glass over 400.
    auto brightness = [&](unsigned x, unsigned y) {
        const uint8_t* p = &px[(y * img.width + x) * 3];
        return p[0] + p[1] + p[2];
    };
    // The middle of the picture is a lit dot; lit neighbours run together.
    const unsigned cx = img.width / 2, cy = img.height - 12 - 8 - 128;
    EXPECT_LT(brightness(cx + 1, cy + 1), 200);
    EXPECT_LT(brightness(cx + 3, cy + 3), 200);
    // Beside an unlit column the gap shows the glass.
    ST7565_clear_partial(0, 7, 65, 66, 0);
    ASSERT_TRUE(sim::lcd_write_png(panel(), path, error)) << error;
    png_image again{};
    again.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&again, path.c_str()));
    again.format = PNG_FORMAT_RGB;
    ASSERT_TRUE(png_image_finish_read(&again, nullptr, px.data(), 0, nullptr));
    EXPECT_LT(brightness(cx + 1, cy + 1), 200);
    EXPECT_GT(brightness(cx + 3, cy + 1), 400);

    // Writing into a missing directory fails and fills error with a message.
    EXPECT_FALSE(sim::lcd_write_png(panel(), dir_.path() + "/no/such/dir/lcd.png", error));
    EXPECT_FALSE(error.empty());
}

class ButtonScene : public orvex_test::MeterTest {};

TEST_F(ButtonScene, PressesHoldTheirLinesLow)
{
    // S1 is pressed at 2.0 s for 0.3 s and at 3.0 s for 1 s, and S3 from 0 for 0.5 s. The cases
    // read S1, S2 and S3 on GPIO 89, 38 and 39, where a held button reads 0.
    scene(R"({"buttons": {"S1": [[2.0, 0.3], [3.0, 1]], "S3": [[0, 0.5]]}})");
    const struct {
        double t;
        int s1, s2, s3;
    } cases[] = {{0, 1, 1, 0}, {0.49, 1, 1, 0}, {0.5, 1, 1, 1}, {1.99, 1, 1, 1}, {2.0, 0, 1, 1},
                 {2.29, 0, 1, 1}, {2.3, 1, 1, 1}, {3.5, 0, 1, 1}, {4.0, 1, 1, 1}};
    auto& gpio = model<sim::Gpio>();
    // A press covers its start up to but not including its end: S3 is low at 0.49 and high at 0.5,
    // and S1 is low at 2.29 and high at 2.3. 3.5 lies within the second S1 press.
    for (const auto& c : cases) {
        meter().set_now_ns(static_cast<int64_t>(c.t * 1e9));
        EXPECT_EQ(gpio.level(89), c.s1) << c.t;
        EXPECT_EQ(gpio.level(38), c.s2) << c.t;
        EXPECT_EQ(gpio.level(39), c.s3) << c.t;
    }
}

TEST_F(ButtonScene, BadPressesAreRefusedByName)
{
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"buttons": {"S4": [[1, 1]]}})", "scene key \"buttons.S4\": unknown key"},
        {R"({"buttons": {"S1": 3}})", "scene key \"buttons.S1\": expected a list of presses"},
        {R"({"buttons": {"S1": [3]}})", "scene key \"buttons.S1\": press 1 3: expected [seconds, hold seconds]"},
        {R"({"buttons": {"S2": [[1, "x"]]}})", "scene key \"buttons.S2\": press 1 [1,\"x\"]: expected"},
        {R"({"buttons": {"S1": [[-1, 0.1]]}})", "press 1 [-1,0.1]: the time must be 0 or more seconds"},
        {R"({"buttons": {"S3": [[1, 0]]}})", "scene key \"buttons.S3\": press 1 [1,0]: the hold must be above 0"},
        {R"({"buttons": {"S1": [[1, 1], [1.5, 0.1]]}})", "press 2 [1.5,0.1]: starts before the press before it has ended"},
        {R"({"buttons": {"S1": [[2, 1]], "S3": [[1, 1], [0.5, 1]]}})", "scene key \"buttons.S3\": press 2"},
        {R"({"gpio": {"inputs": {"89": 0}}, "buttons": {"S1": [[1, 1]]}})",
         "scene key \"buttons.S1\": GPIO 89 is also driven by gpio.inputs"},
        {R"({"buttons": [[1, 1]]})", "scene key \"buttons\": expected an object"},
    };
    // A new Meter for each case, so each JSON is configured alone. The expected message need only
    // appear somewhere in what().
    for (const auto& c : cases) {
        try {
            sim::Meter m(dir_.path());
            m.configure(nlohmann::json::parse(c.json));
            // Reached only when configure accepted the bad scene.
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const sim::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace

// orvex-sim's display output and the example display scenes, as a person runs them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sys/wait.h>

#include "tests/command.h"
#include "tests/display/panel.h"
#include "orvex_paths.h"

namespace {

using Result = orvex_test::CommandResult;

// Runs the built simulator with the given arguments. The "2>&1" folds its error output into r.out,
// which is where BadRequestsAreRefused looks for the refusal messages.
Result orvex_sim(const std::string& args)
{
    return orvex_test::run_command(std::string(ORVEX_BINARY_DIR) + "/orvex-sim " + args + " 2>&1");
}

// A sandbox of the board with the LCD.
std::string lcd_board(const orvex_test::TempDir& dir)
{
    // The sandbox holds one config file whose single row sets the model generation to 0. The
    // driver tests show that generation 1 sends nothing to the panel.
    const std::string root = dir.path() + "/meter";
    std::filesystem::create_directories(root + "/home/root/config");
    std::ofstream(root + "/home/root/config/devicecfg.csv") << "Model Generation,0\n";
    return root;
}

// The panel back from --lcd-text: the header, then 32 lines of half blocks.
std::optional<sim::LcdSnapshot> decode(const std::string& out)
{
    // Returns nullopt when this header is missing, as it is for a panel that is off, whose header
    // begins "display off" instead.
    const size_t start = out.find("display on | icons:");
    if (start == std::string::npos) return std::nullopt;
    sim::LcdSnapshot lcd{};
    lcd.display_on = true;
    size_t pos = out.find('\n', start) + 1;  // header
    pos = out.find('\n', pos) + 1;           // top frame
    // Each text line carries two dot rows, y and y + 1, so 32 lines cover the 64 rows of the
    // panel.
    for (int y = 0; y < 64; y += 2) {
        const size_t nl = out.find('\n', pos);
        // Drops one byte at each end of the line, the side frame, leaving only the cells.
        const std::string line = out.substr(pos + 1, nl - pos - 2);
        pos = nl + 1;
        int x = 0;
        // A blank is one byte, and any other cell is taken as a three-byte UTF-8 block, so i
        // advances by 1 or 3 while x advances by one cell each time.
        for (size_t i = 0; i < line.size() && x < 128; ++x) {
            int bits = 0;
            if (line[i] == ' ') {
                i += 1;
            } else {
                const std::string c = line.substr(i, 3);
                // The upper half block lights row y, the lower half block lights y + 1, and
                // anything else is read as both.
                bits = c == "\u2580" ? 1 : c == "\u2584" ? 2 : 3;
                i += 3;
            }
            // The RAM is paged: dot row y lives in page y / 8 at bit y % 8. For the line holding
            // rows 10 and 11, both land in page 1, at bits 2 and 3.
            if (bits & 1) lcd.ram[y / 8][x] |= static_cast<uint8_t>(1 << (y % 8));
            if (bits & 2) lcd.ram[(y + 1) / 8][x] |= static_cast<uint8_t>(1 << ((y + 1) % 8));
        }
    }
    return lcd;
}

std::string scene_path(const char* name) { return std::string(ORVEX_SOURCE_DIR) + "/scenes/" + name; }

TEST(OrvexSimLcd, TheExampleScenesOpenTheMenuScreens)
{
    const struct {
        const char* scene;
        int row;
        const char* text;
    } cases[] = {
        {"display-menu.json", 0, "Select Item:    "},
        {"display-menu.json", 4, "IP Info         "},
        {"display-hw-info.json", 0, "HW Info         "},
        {"display-hw-info.json", 2, "      orvex-0001"},
        {"display-hw-info.json", 4, "    00142d4fa107"},
        {"display-text-box.json", 0, "Location:       "},
    };
    // Keyed by scene name, so later cases for the same scene read their rows from the cached panel
    // instead of running the simulator again.
    std::map<std::string, sim::LcdSnapshot> panels;  // one run per scene
    for (const auto& c : cases) {
        if (!panels.count(c.scene)) {
            orvex_test::TempDir dir;
            const auto r = orvex_sim("--root " + lcd_board(dir) + " --scene " + scene_path(c.scene) + " --for 16 --lcd-text");
            ASSERT_EQ(r.status, 0) << r.out;
            const auto lcd = decode(r.out);
            ASSERT_TRUE(lcd) << r.out;
            panels[c.scene] = *lcd;
        }
        // Rows are 16 cells of the 8-dot font, so each expected text is padded to 16 characters.
        EXPECT_EQ(display_test::read_row(panels[c.scene], c.row).text, c.text) << c.scene;
    }
}

TEST(OrvexSimLcd, PictureOfTheLastBoot)
{
    orvex_test::TempDir dir;
    const std::string png = dir.path() + "/lcd.png";
    const auto r = orvex_sim("--root " + lcd_board(dir) + " --scene " + scene_path("display-hw-info.json") +
                             " --for 16 --lcd-png " + png);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string bytes = orvex_test::slurp(png);
    // More than 24 bytes, so the width and height read below lie inside the file.
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Reads a big-endian 32-bit value, the byte order PNG uses.
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    // Width sits at offset 16 and height at 20, after the 8-byte signature and the IHDR chunk's
    // 4-byte length and 4-byte type. At 4 pixels per dot along each axis, 128 × 4 = 512 and 64 × 4
    // = 256.
    EXPECT_GE(be32(16), 512);  // 4 pixels per dot
    EXPECT_GE(be32(20), 256);
}

TEST(OrvexSimLcd, ABoardWithoutTheLcdLeavesItOff)
{
    // With no --root the LCD sandbox above is absent, and the header reports the panel and all
    // three icons off.
    const auto r = orvex_sim("--for 3 --lcd-text");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("display off | icons: presence off, LAN off, network off\n"), std::string::npos) << r.out;
}

TEST(OrvexSimLcd, BadRequestsAreRefused)
{
    orvex_test::TempDir dir;
    const std::string bad_scene = dir.path() + "/bad.json";
    // The second number of the press is its hold, and -0.5 is refused while the scene is read.
    std::ofstream(bad_scene) << R"({"buttons": {"S2": [[1, -0.5]]}})";
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"--lcd-png", "orvex-sim: --lcd-png needs a file"},
        {"--for 1 --lcd-png " + dir.path() + "/no/such/dir/lcd.png", "orvex-sim: cannot write " + dir.path() + "/no/such/dir/lcd.png: "},
        {"--scene " + bad_scene, "scene key \"buttons.S2\": press 1 [1,-0.5]: the hold must be above 0 seconds"},
    };
    // Each case must end with status 2 and print its message. The unwritable path is matched only
    // up to the colon, because the reason that follows comes from the system.
    for (const auto& c : cases) {
        const auto r = orvex_sim(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    }
}

}  // namespace

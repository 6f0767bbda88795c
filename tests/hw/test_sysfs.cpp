/*
 * Tests the sysfs helpers against files in the simulated filesystem: files are prepared with put()
 * and read back with file(). SetUp raises the log level to 3 so success lines print, and tests
 * that expect only error lines lower it to 1. The tests cover integer parsing, the 100-character
 * limit on text reads, the exact bytes written, errors for a missing file, and a GPIO export the
 * kernel model refuses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "hw/sysfs.h"
#include "sim/gpio.h"
#include "tests/fixture.h"

namespace {

class Sysfs : public orvex_test::MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        globals_set_log_level(3);
    }
    static constexpr const char* kAttr = "/home/root/attr";
    static constexpr const char* kMissing = "/home/root/missing";
};

TEST_F(Sysfs, GetIntParsesLikePercentD)
{
    const struct {
        const char* name;
        const char* text;
        int value;
    } cases[] = {
        {"number and newline", "42\n", 42},
        {"leading blanks and minus", "  -7\n", -7},
        {"plus sign", "+5", 5},
        {"trailing text", "16972 Hz", 16972},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(kAttr, c.text);
        std::string out = orvex_test::printed([&] { EXPECT_EQ(sysfs_get_int(kAttr), c.value); });
        EXPECT_EQ(out, "Success: Reading " + std::to_string(c.value) + " from: " + kAttr + "\n");
    }
}

TEST_F(Sysfs, GetIntOfTextWithoutANumberIsAFailure)
{
    // Text with no number returns -1 and prints nothing, not even an error line at level 3.
    for (const char* text : {"", "\n", "abc"}) {
        SCOPED_TRACE(text);
        put(kAttr, text);
        std::string out = orvex_test::printed([&] { EXPECT_EQ(sysfs_get_int(kAttr), -1); });
        EXPECT_EQ(out, "");
    }
}

TEST_F(Sysfs, EveryOperationOnAMissingFileFailsNamingIt)
{
    // The sentinel text shows that a failed get leaves the caller's buffer unchanged. The "get
    // text" lambda captures the buffer by reference.
    char text[101] = "untouched";
    const struct {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"get int", [] { return sysfs_get_int(kMissing); }},
        {"set int", [] { return sysfs_set_int(kMissing, 1); }},
        {"get text", [&] { return sysfs_get_char_array(kMissing, text); }},
        {"set text", [] { return sysfs_set_char_array(kMissing, "x"); }},
    };
    // Error lines still print at level 1.
    globals_set_log_level(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = orvex_test::printed([&] { EXPECT_EQ(c.call(), -1); });
        EXPECT_EQ(out, std::string("Error: Unable to open ") + kMissing + "\n");
    }
    EXPECT_STREQ(text, "untouched");
}

TEST_F(Sysfs, GetCharArrayKeepsTheNewlineAndStopsAt100Characters)
{
    const std::string long_text = std::string(100, 'a') + std::string(50, 'b');
    const struct {
        const char* name;
        std::string file;
        std::string expected;
    } cases[] = {
        {"trigger name", "sysfstrig0\n", "sysfstrig0\n"},
        {"empty", "", ""},
        {"exactly 100", std::string(100, 'c'), std::string(100, 'c')},
        {"150 characters", long_text, long_text.substr(0, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(kAttr, c.file);
        // 101 bytes hold 100 characters plus the terminator. The buffer is filled with 'x' first,
        // so the string comparison relies on a terminator written right after the text that was
        // read.
        char text[101];
        std::memset(text, 'x', sizeof text);
        std::string out = orvex_test::printed([&] { EXPECT_EQ(sysfs_get_char_array(kAttr, text), 0); });
        EXPECT_EQ(std::string(text), c.expected);
        // The success line contains the text exactly as read, so a trailing newline in the file
        // shows up inside the printed line.
        EXPECT_EQ(out, "Success: Reading " + c.expected + " from: " + kAttr + "\n");
    }
}

TEST_F(Sysfs, SetWritesTheTextWithoutTerminatorOrNewline)
{
    put(kAttr, "");
    std::string out = orvex_test::printed([&] { EXPECT_EQ(sysfs_set_int(kAttr, -15000), 0); });
    // The file holds exactly the decimal digits, with no newline and no terminating NUL.
    EXPECT_EQ(file(kAttr), "-15000");
    EXPECT_EQ(out, std::string("Success: Writing -15000 to: ") + kAttr + "\n");

    put(kAttr, "");
    out = orvex_test::printed([&] { EXPECT_EQ(sysfs_set_char_array(kAttr, "out"), 0); });
    EXPECT_EQ(file(kAttr), "out");
    EXPECT_EQ(out, std::string("Success: Writing out to: ") + kAttr + "\n");
}

TEST_F(Sysfs, ARefusedWriteIsNotAFailure)
{
    // The kernel refuses exporting a line twice; the file was opened, so it counts as done.
    globals_set_log_level(1);
    ASSERT_EQ(sysfs_set_int("/sys/class/gpio/export", 48), 0);
    EXPECT_EQ(sysfs_set_int("/sys/class/gpio/export", 48), 0);
    EXPECT_TRUE(model<sim::Gpio>().exported(48));
}

}  // namespace

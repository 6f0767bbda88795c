/*
 * Checks the sysfs GPIO helpers and the button layer against the simulated GPIO model. Scenes give
 * input lines either a fixed level or a list of time and level steps on the virtual clock. The
 * model records each change of an output line, which levels() reduces to its sequence of levels.
 * Button tests move the virtual clock and call buttons_poll, buttons_sleep_us or
 * buttons_take_press to see which presses are noted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/buttons.h"
#include "hw/gpio.h"
#include "sim/gpio.h"
#include "tests/fixture.h"

namespace {

class Gpio : public orvex_test::MeterTest {
protected:
    sim::Gpio& gpio() { return model<sim::Gpio>(); }
    // Levels of the line's recorded changes, oldest first.
    std::vector<int> levels(int line)
    {
        std::vector<int> out;
        for (const auto& c : gpio().history(line)) out.push_back(c.level);
        return out;
    }
};

TEST_F(Gpio, SetupExportsTheLineAndSetsItsDirection)
{
    globals_set_log_level(3);
    std::string out = orvex_test::printed([] { EXPECT_EQ(gpio_setup(48, "out"), 0); });
    EXPECT_TRUE(gpio().exported(48));
    EXPECT_TRUE(gpio().is_output(48));
    EXPECT_EQ(out,
              "Success: Writing 48 to: /sys/class/gpio/export\n"
              "Success: Writing out to: /sys/class/gpio/gpio48/direction\n"
              "Success: GPIO configured\n");

    // Set up again, as every start does: the refused export is harmless.
    globals_set_log_level(1);
    // The line is already exported; setup still returns 0 and the direction changes.
    EXPECT_EQ(gpio_setup(48, "in"), 0);
    EXPECT_FALSE(gpio().is_output(48));
}

TEST_F(Gpio, ExportAndUnexport)
{
    globals_set_log_level(3);
    std::string out = orvex_test::printed([] { EXPECT_EQ(gpio_export_gpio(82), 0); });
    EXPECT_EQ(out, "Attempting to export gpio\nSuccess: gpio export\n");
    EXPECT_TRUE(gpio().exported(82));
    out = orvex_test::printed([] { EXPECT_EQ(gpio_unexport_gpio(82), 0); });
    EXPECT_EQ(out, "Attempting to unexport gpio\nSuccess: gpio unexport\n");
    EXPECT_FALSE(gpio().exported(82));
}

TEST_F(Gpio, ValuesAreWrittenToOutputLines)
{
    ASSERT_EQ(gpio_setup(41, "out"), 0);
    globals_set_log_level(3);
    std::string out = orvex_test::printed([] {
        EXPECT_EQ(gpio_set_value(41, 1), 0);
        EXPECT_EQ(gpio_set_value(41, 0), 0);
    });
    // The direction write drives the line low first.
    EXPECT_EQ(levels(41), (std::vector<int>{0, 1, 0}));
    // Each set logs the value file's path before its Success line.
    EXPECT_EQ(out,
              "/sys/class/gpio/gpio41/value\nSuccess: gpio value set\n"
              "/sys/class/gpio/gpio41/value\nSuccess: gpio value set\n");
}

TEST_F(Gpio, ValuesOtherThanZeroOrOneAreRefusedWithoutTouchingTheLine)
{
    ASSERT_EQ(gpio_setup(41, "out"), 0);
    const auto before = gpio().history(41).size();
    for (int v : {2, -1, 10}) {
        SCOPED_TRACE(v);
        int64_t t = meter().now_ns();  // every device call costs virtual time
        // Anything but 0 or 1 returns 2. It prints nothing, uses no virtual time and adds no line
        // change.
        std::string out = orvex_test::printed([&] { EXPECT_EQ(gpio_set_value(41, v), 2); });
        EXPECT_EQ(meter().now_ns(), t);
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(gpio().history(41).size(), before);
}

TEST_F(Gpio, LinesNotExportedFailWithTheirMessages)
{
    globals_set_log_level(1);
    const struct {
        const char* name;
        std::function<int()> call;
        int result;
        const char* message;
    } cases[] = {
        {"set value", [] { return gpio_set_value(50, 1); }, 1, "Error: Unable to set gpio value\n"},
        {"set direction", [] { return gpio_set_direction(50, "out"); }, 1, "Error: Unable to set gpio direction\n"},
        {"get value", [] { return gpio_get_value(50); }, -1, "Error: Unable to get gpio value\n"},
        {"setup of a line the kernel lacks", [] { return gpio_setup(500, "in"); }, -1,
         "Error: Unable to open /sys/class/gpio/gpio500/direction\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = orvex_test::printed([&] { EXPECT_EQ(c.call(), c.result); });
        EXPECT_EQ(out, c.message);
    }
}

TEST_F(Gpio, GetValueReadsTheLine)
{
    scene(R"({"gpio": {"inputs": {"27": 0, "89": 1}}})");
    ASSERT_EQ(gpio_setup(27, "in"), 0);
    ASSERT_EQ(gpio_setup(89, "in"), 0);
    ASSERT_EQ(gpio_setup(46, "out"), 0);
    // Writing "high" as the direction makes the line an output driven to 1, which reads back as 1.
    ASSERT_EQ(gpio_set_direction(46, "high"), 0);
    EXPECT_EQ(gpio_get_value(27), 0);
    EXPECT_EQ(gpio_get_value(89), 1);
    EXPECT_EQ(gpio_get_value(46), 1);
}

// Reuses the Gpio helpers under a separate test suite name.
class Buttons : public Gpio {};

TEST_F(Buttons, InitConfiguresS2AndS3OnlyOnTheLcdBoard)
{
    const struct {
        int generation;
        bool s2_s3;
    } cases[] = {{0, true}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.generation);
        for (int line : {89, 38, 39}) {
            // Unexporting first makes each generation start with none of the three lines exported.
            if (gpio().exported(line)) {
                ASSERT_EQ(gpio_unexport_gpio(line), 0);
            }
        }
        globals_set_model_generation(c.generation);
        EXPECT_EQ(buttons_init(), 0);
        EXPECT_TRUE(gpio().exported(89));
        EXPECT_FALSE(gpio().is_output(89));
        EXPECT_EQ(gpio().exported(38), c.s2_s3);
        EXPECT_EQ(gpio().exported(39), c.s2_s3);
    }
}

TEST_F(Buttons, PressedWhileTheLineReadsZero)
{
    // S1 pressed from 1 s to 2 s, S3 held from the start, S2 never.
    scene(R"({"gpio": {"inputs": {"89": [[0, 1], [1, 0], [2, 1]], "39": 0}}})");
    globals_set_model_generation(0);
    ASSERT_EQ(buttons_init(), 0);
    const struct {
        double t_s;
        bool s1, s2, s3;
    } cases[] = {{0.5, false, false, true}, {1.5, true, false, true}, {2.5, false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t_s);
        meter().set_now_ns(static_cast<int64_t>(c.t_s * 1e9));
        EXPECT_EQ(buttons_S1_pressed(), c.s1);
        EXPECT_EQ(buttons_S2_pressed(), c.s2);
        EXPECT_EQ(buttons_S3_pressed(), c.s3);
    }
}

TEST_F(Buttons, AButtonWhoseValueFileCannotBeOpenedIsNotPressed)
{
    // Held down, but never exported: there is no value file to read.
    scene(R"({"gpio": {"inputs": {"89": 0, "38": 0, "39": 0}}})");
    EXPECT_FALSE(buttons_S1_pressed());
    EXPECT_FALSE(buttons_S2_pressed());
    EXPECT_FALSE(buttons_S3_pressed());
}

TEST_F(Buttons, APressIsNotedOnceAndKeptUntilTaken)
{
    // S2: a 150 ms press inside a 1-second wait; a press at 1.2 s whose
    // contact bounces 4 ms after the release; a 2-second hold; a press at
    // 4.1 s. S3 held from before the buttons were set up.
    scene(R"({"gpio": {"inputs": {"38": [[0, 1], [0.3, 0], [0.45, 1], [1.2, 0], [1.3, 1], [1.304, 0], [1.306, 1],
                                         [1.5, 0], [3.5, 1], [4.1, 0], [4.2, 1]],
                                  "39": 0}}})");
    globals_set_model_generation(0);
    ASSERT_EQ(buttons_init(), 0);
    EXPECT_TRUE(buttons_take_press(kButtonS3)) << "down at the first look is a press";
    EXPECT_FALSE(buttons_take_press(kButtonS3)) << "and only one";
    EXPECT_FALSE(buttons_take_press(kButtonS2));

    // The wait polls the lines, so the press from 0.3 s to 0.45 s is caught.
    buttons_sleep_us(1000000);
    EXPECT_TRUE(buttons_take_press(kButtonS2)) << "made during the wait, kept for after it";
    EXPECT_FALSE(buttons_take_press(kButtonS2));

    // The polls see S2 down at 1.25 s, up at 1.302 s, down again at 1.305 s and up at 1.31 s.
    for (int64_t t_us : {1250000, 1302000, 1305000, 1310000}) {
        meter().set_now_ns(t_us * 1000);
        buttons_poll();
    }
    EXPECT_TRUE(buttons_take_press(kButtonS2));
    EXPECT_FALSE(buttons_take_press(kButtonS2)) << "the bounce is the same press";

    meter().set_now_ns(2'000'000'000);
    // No poll ran since 1.31 s, yet the hold begun at 1.5 s is taken here, so take_press looks at
    // the line itself.
    EXPECT_TRUE(buttons_take_press(kButtonS2));
    meter().set_now_ns(2'500'000'000);
    EXPECT_TRUE(buttons_held(kButtonS2));
    // Measured from 2.0 s, when the hold was first seen, not from 1.5 s: 2.5 - 2.0 = 0.5 s.
    EXPECT_NEAR(static_cast<double>(buttons_held_us(kButtonS2)), 500000.0, 1000.0);
    meter().set_now_ns(3'000'000'000);
    EXPECT_FALSE(buttons_take_press(kButtonS2)) << "a hold is one press";

    // Presses noted before a new screen opened are not meant for it.
    meter().set_now_ns(4'000'000'000);
    // At 4.0 s the line is up (released at 3.5 s); at 4.15 s it is down (pressed at 4.1 s). This
    // press is noted and then dropped.
    buttons_poll();
    meter().set_now_ns(4'150'000'000);
    buttons_poll();
    buttons_drop_presses();
    EXPECT_FALSE(buttons_take_press(kButtonS2));
}

TEST_F(Buttons, OnlyTheLcdBoardIsPolledForPresses)
{
    // On generation 1 line 39 is the WAN LED: lit (0) it must not read as S3.
    scene(R"({"gpio": {"inputs": {"89": 0, "38": 0, "39": 0}}})");
    globals_set_model_generation(1);
    ASSERT_EQ(buttons_init(), 0);
    // No press is noted even though every line reads 0.
    for (int b : {kButtonS1, kButtonS2, kButtonS3}) EXPECT_FALSE(buttons_take_press(b)) << b;
    const int64_t t0 = meter().now_ns();
    buttons_sleep_us(500000);
    // The 0.5 s wait still advances the virtual clock by 0.5 s, give or take 0.1 ms.
    EXPECT_NEAR(static_cast<double>(meter().now_ns() - t0), 5e8, 1e5);
}

}  // namespace

// Presence through the EKMC16 on GPIO 38 and the AK9753 model: the
// detector's threshold and 60-second hysteresis, the 6-second hold, GPIO 82.
#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <string>
#include <vector>

#include "sensors/ak9753.h"
#include "sensors/presence.h"
#include "sim/ak9753.h"
#include "sim/gpio.h"
#include "tests/sensors/sensor_fixture.h"

namespace {

using orvex_test::printed;

// SetUp sets the AK9753 relative threshold to 50 counts. indicator reads GPIO 82, which the tests
// expect at 1 when nobody is present and at 0 when someone is.
class Presence : public orvex_test::SensorTest {
protected:
    void SetUp() override
    {
        SensorTest::SetUp();
        globals_set_hp_relative_threshold_count(50.0);
    }
    static double stored() { return globals_get_human_presence(var_type::latest); }
    int indicator() { return model<sim::Gpio>().level(82); }
    // presence_get at time t; the stored value afterwards.
    int presence_at(double t)
    {
        wait_until(t);
        EXPECT_EQ(presence_get(), 0);
        return static_cast<int>(stored());
    }
};

// Motion is high from 10 s to 10.5 s and is seen only by the reading at 10.2 s. Presence holds
// until 6 s after that reading, at 16.2 s, not 6 s after the motion ended at 10.5 s. So 16.199 is
// present and 16.201 is absent.
TEST_F(Presence, Ekmc16MotionIsHeldForSixSeconds)
{
    scene(R"({"ekmc16": {"motion": [[0, 0], [10, 1], [10.5, 0]]}})");
    globals_set_presence_device("EKMC16");
    ASSERT_EQ(presence_init(), 0);
    auto& gpio = model<sim::Gpio>();
    EXPECT_FALSE(gpio.is_output(38));
    EXPECT_TRUE(gpio.is_output(82));
    EXPECT_EQ(indicator(), 1);

    const struct {
        double t;
        int present;
    } readings[] = {
        {5.0, 0}, {10.2, 1},   // seen high once
        {11.2, 1}, {14.2, 1}, {16.199, 1},  // up to 6 s later
        {16.201, 0}, {30.0, 0},  // absent just after 6 s
    };
    for (const auto& r : readings) {
        SCOPED_TRACE("t = " + std::to_string(r.t));
        EXPECT_EQ(presence_at(r.t), r.present);
        // At each reading the indicator is the inverse of presence.
        EXPECT_EQ(indicator(), 1 - r.present);
    }
}

TEST_F(Presence, Ekmc16LineThatCannotBeReadIsNoMotion)
{
    scene(R"({"ekmc16": {"motion": 1}})");
    globals_set_presence_device("EKMC16");
    ASSERT_EQ(presence_init(), 0);
    // After init, GPIO 38 is unexported through the platform's sysfs file, so the next read of its
    // value fails. That failure prints one error line and counts as no motion, with presence 0 and
    // indicator 1, even though the scene has motion on.
    int fd = platform::open("/sys/class/gpio/unexport", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::write(fd, "38", 2), 2);
    platform::close(fd);
    int present = -1;
    EXPECT_EQ(printed([&] { present = presence_at(1.0); }), "Error: Unable to get gpio value\n");
    EXPECT_EQ(present, 0);
    EXPECT_EQ(indicator(), 1);
}

TEST_F(Presence, Ak9753ChangeMustExceedTheThreshold)
{
    const struct {
        const char* name;
        double step;  // change of IR1 between two readings
        int present;
    } cases[] = {
        {"rise by exactly the threshold", 50, 0},
        {"rise by the threshold plus one", 51, 1},
        {"fall by exactly the threshold", -50, 0},
        {"fall by the threshold plus one", -51, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        scene(R"({"ak9753": {"ir": 0, "presence": [[0, 0], [1, 1]], "presence_count": )" + std::to_string(c.step) +
              "}}");
        ASSERT_EQ(ak9753_initialize(0), 0);
        int val = -1;
        wait_until(0.5);
        ASSERT_EQ(ak9753_get_human_presence(0, &val), 0);
        EXPECT_EQ(val, 0);
        wait_until(1.5);
        ASSERT_EQ(ak9753_get_human_presence(0, &val), 0);
        EXPECT_EQ(val, c.present);
    }
}

// Someone seen only from the other channels' corners is no change: presence
// follows IR1 alone.
TEST_F(Presence, Ak9753FollowsIr1Only)
{
    scene(R"({"ak9753": {"ir": 0}})");
    auto& chip = model<sim::Ak9753>();
    ASSERT_EQ(ak9753_initialize(0), 0);
    int val = -1;
    wait_until(0.5);
    ASSERT_EQ(ak9753_get_human_presence(0, &val), 0);
    EXPECT_EQ(val, 0);
    // The other three channels jump by 448 to 613 counts, each far above the threshold, and
    // presence stays 0. Only when IR1 moves by 500 does it turn 1.
    chip.channel_offset = {0, 537, 448, 613};
    wait_until(1.5);
    ASSERT_EQ(ak9753_get_human_presence(0, &val), 0);
    EXPECT_EQ(val, 0);
    chip.channel_offset = {500, 537, 448, 613};
    wait_until(2.5);
    ASSERT_EQ(ak9753_get_human_presence(0, &val), 0);
    EXPECT_EQ(val, 1);
}

TEST_F(Presence, Ak9753SlowDriftNeverCounts)
{
    // IR1 climbs by 40 counts a second, read once a second, for a minute.
    std::string drift = "[";
    // Builds [[0, 0], [1, 40], ..., [60, 2400]]. Only the first entry has no leading comma.
    for (int t = 0; t <= 60; ++t) drift += (t ? ", [" : "[") + std::to_string(t) + ", " + std::to_string(40 * t) + "]";
    drift += "]";
    scene(R"({"ak9753": {"ir": )" + drift + "}}");
    ASSERT_EQ(ak9753_initialize(0), 0);
    // The readings are one second apart, so each sees a change of 40, below the threshold of 50.
    // IR1 still rises by 2400 in all, as the last check confirms.
    for (int t = 0; t <= 60; ++t) {
        wait_until(t + 0.5);
        int val = -1;
        ASSERT_EQ(ak9753_get_human_presence(0, &val), 0);
        EXPECT_EQ(val, 0) << "t = " << t;
    }
    EXPECT_EQ(model<sim::Ak9753>().ir_count(60.5), 2400);
}

TEST_F(Presence, Ak9753HoldsSixtySecondsThenTheSixSecondHold)
{
    // Someone walks in at 1 s and stays still.
    scene(R"({"ak9753": {"presence": [[0, 0], [1, 1]]}})");
    // The same AK9753 timing is checked through presence_init and presence_get, where the
    // detector's 60 s and the 6 s hold add up.
    globals_set_presence_device("ak9753");
    ASSERT_EQ(presence_init(), 0);
    const struct {
        double t;
        int present;
    } readings[] = {
        {0.5, 0}, {1.5, 1},        // the change at 1 s
        {30, 1}, {61.499, 1},      // up to 60 s after it the detector still says present
        {61.501, 1},               // the detector lets go; the hold keeps it
        {67.498, 1}, {67.5, 0},    // 6 s after the detector's last "present" at 61.499
    };
    for (const auto& r : readings) {
        SCOPED_TRACE("t = " + std::to_string(r.t));
        EXPECT_EQ(presence_at(r.t), r.present);
    }
}

TEST_F(Presence, Ak9753ReadsTheStatusRegistersAroundTheData)
{
    globals_set_presence_device("ak9753");
    ASSERT_EQ(presence_init(), 0);
    auto& chip = model<sim::Ak9753>();
    // Soft reset, continuous mode, interrupts off, in this order.
    std::vector<std::pair<int, int>> init;
    // Only writes that carry data are kept, as (register, first byte) pairs.
    for (const auto& a : chip.accesses())
        if (a.write && !a.bytes.empty()) init.emplace_back(a.reg, a.bytes[0]);
    EXPECT_EQ(init, (std::vector<std::pair<int, int>>{{0x1D, 0x01}, {0x1C, 0x0C}, {0x1B, 0x00}}));
    EXPECT_TRUE(chip.measuring());
    chip.clear_accesses();
    ASSERT_EQ(presence_get(), 0);
    std::vector<int> read;
    for (const auto& a : chip.accesses())
        if (!a.write) read.push_back(a.reg);
    // Each presence reading reads register 0x04 first, then 0x05 through 0x0D, then 0x10, each
    // once and nothing else.
    EXPECT_EQ(read, (std::vector<int>{0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x10}));
}

// Each channel is its own register pair: the model gives the four different
// counts, negative ones included, and a failed read keeps the last ones.
TEST_F(Presence, Ak9753ReadsEachChannelFromItsOwnRegisters)
{
    auto& chip = model<sim::Ak9753>();
    // The offsets are set once and stay in effect across the three scenes, as every expected level
    // shows. IR1's offset is 0 and the others' are 37, -52 and 113, so ir -200 gives -200, -163,
    // -252 and -87.
    chip.channel_offset = {0, 37, -52, 113};
    const struct {
        const char* scene;
        std::array<double, 4> levels;
    } cases[] = {
        {R"({"ak9753": {"ir": 1000}})", {1000, 1037, 948, 1113}},
        {R"({"ak9753": {"ir": -200}})", {-200, -163, -252, -87}},
        {R"({"ak9753": {"ir": 0, "presence": 1, "presence_count": 600}})", {600, 637, 548, 713}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        scene(c.scene);
        ASSERT_EQ(ak9753_initialize(0), 0);
        wait_s(0.1);
        // ak9753_set_ir_sensor_values reads all four channels into the levels that
        // ak9753_get_ir_levels returns.
        ASSERT_EQ(ak9753_set_ir_sensor_values(0), 0);
        EXPECT_EQ(ak9753_get_ir_levels(), c.levels);
    }
    // With register 12 NAKing, the read returns 1, and the levels stay those of the third case:
    // 600, 637, 548 and 713.
    scene(R"({"ak9753": {"ir": 5, "fault": {"nak_register": 12}}})");
    globals_set_log_level(1);
    printed([] { EXPECT_EQ(ak9753_set_ir_sensor_values(0), 1); });
    EXPECT_EQ(ak9753_get_ir_levels(), cases[2].levels);
}

TEST_F(Presence, FailuresLeaveTheStoredPresenceUnchanged)
{
    const struct {
        const char* name;
        const char* device;
        const char* scene;
        int code;
        const char* message;
    } cases[] = {
        {"AK9753 absent", "ak9753", R"({"ak9753": {"presence": 1, "fault": {"absent": [[0, 0], [5, 1]]}}})", 1,
         "Error: Unable to read AK9753 IR sensor"},
        {"AK9753 IR3 NAKs", "ak9753", R"({"ak9753": {"presence": 1, "fault": {"nak_register": [[0, -1], [5, 10]]}}})", 1,
         "Error: Unable to read AK9753 IR sensor"},
        {"unknown device", "PIR", R"({})", -1, "Error: Bad human presence device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        scene(c.scene);
        globals_set_presence_device(c.device);
        presence_init();
        globals_set_human_presence(1.0);
        wait_until(6);
        int rc = 0;
        std::string out = printed([&] { rc = presence_get(); });
        EXPECT_EQ(rc, c.code);
        EXPECT_NE(out.find(std::string(c.message) + "\n"), std::string::npos) << out;
        EXPECT_EQ(stored(), 1.0);
    }
}

// 24.5 C is a count of 34.5 × 512 - 18048 = -384, and -10 C is -18048. The tolerance of 1/512 is
// one count. With register 15 NAKing, the call returns 1, prints its error and leaves val at -99.
TEST_F(Presence, Ak9753Temperature)
{
    // (count + 18048) / 512 - 10 degrees C, across the chip's range.
    for (double celsius : {-10.0, 0.0, 24.5, 59.9}) {
        SCOPED_TRACE(celsius);
        SetUp();
        scene(R"({"ak9753": {"temperature": )" + std::to_string(celsius) + "}}");
        ASSERT_EQ(ak9753_initialize(0), 0);
        double val = -99;
        ASSERT_EQ(ak9753_get_temperature(0, &val), 0);
        EXPECT_NEAR(val, celsius, 1.0 / 512);
    }
    // Failing reads give no temperature.
    scene(R"({"ak9753": {"fault": {"nak_register": 15}}})");
    double val = -99;
    std::string out = printed([&] { EXPECT_EQ(ak9753_get_temperature(0, &val), 1); });
    EXPECT_NE(out.find("Error: Unable to read AK9753 temperature\n"), std::string::npos) << out;
    EXPECT_EQ(val, -99);
}

}  // namespace

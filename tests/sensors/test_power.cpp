// The charger, power monitors, multiplexers and DAC through their models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/i2c.h"
#include "sensors/bq25892.h"
#include "sensors/dac5571.h"
#include "sensors/ina260.h"
#include "sensors/tca9548.h"
#include "sim/bq25892.h"
#include "sim/dac5571.h"
#include "sim/ina260.h"
#include "sim/tca9548.h"
#include "tests/sensors/sensor_fixture.h"

namespace {

using orvex_test::printed;
using Bytes = std::vector<uint8_t>;

// Fixture for the BQ25892 charger tests. chip gives the simulated charger, so tests can inspect
// its registers and the writes the driver made.
class Charger : public orvex_test::SensorTest {
protected:
    sim::Bq25892& chip() { return model<sim::Bq25892>(); }
    // Values written to REG00 (input current limit), in order.
    std::vector<int> input_writes()
    {
        std::vector<int> out;
        // Only the first byte of each write is kept, which is the value written to REG00.
        for (const auto& w : chip().writes(0x00)) out.push_back(w.at(0));
        return out;
    }
};

// The 0.015 V tolerance covers the chip's 20 mV steps and the driver's step of 2.544 / 127, about
// 20.03 mV, which drifts slightly from the chip's step across the range.
TEST_F(Charger, BatteryVoltageFollowsTheBattery)
{
    for (double volts : {2.4, 3.3, 3.65, 4.2, 4.8}) {
        SCOPED_TRACE(volts);
        SetUp();
        scene(R"({"bq25892": {"battery_v": )" + std::to_string(volts) + "}}");
        double v = 0;
        // The read is wrapped in printed, which captures its console output. The text is not
        // checked here.
        printed([&] { v = bq25892_get_battery_voltage(0); });
        // The chip counts 20 mV steps; the driver scales 127 steps to 2.544 V.
        EXPECT_NEAR(v, volts, 0.015);
        EXPECT_EQ(chip().reg(0x02) & 0x80, 0);
    }
}

// The register's seven bits span 2.304 V to 4.848 V in 127 steps: the ends
// and a step in the middle, each exact, whatever the thermal-regulation bit
// above them says.
TEST_F(Charger, BatteryVoltageCodesScaleOverTheWholeSpan)
{
    // reads is 2.304 + code × 2.544 / 127. Code 1 gives 2.3240315 and code 64 gives 2.304 +
    // 1.2820157 = 3.5860157. Code 127 gives 4.848 even though the battery sits on the chip's 4.844
    // V step.
    const struct {
        double battery_v;  // on a 20 mV step of the chip
        int code;
        double reads;
        int thermal;
    } cases[] = {
        {2.304, 0, 2.304, 0},
        {2.324, 1, 2.3240314961, 1},
        {3.584, 64, 3.5860157480, 0},
        {4.844, 127, 4.848, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        SetUp();
        scene(R"({"bq25892": {"battery_v": )" + std::to_string(c.battery_v) + R"(, "thermal": )" +
              std::to_string(c.thermal) + "}}");
        double v = 0;
        printed([&] { v = bq25892_get_battery_voltage(0); });
        // The register holds the code in its low seven bits and the thermal bit on top, so code
        // 127 with thermal 1 is 0xFF. The reading must still be exact, so it depends only on the
        // low seven bits.
        EXPECT_EQ(chip().reg(0x0E), c.code | c.thermal << 7);
        EXPECT_NEAR(v, c.reads, 1e-9);
    }
}

// The accesses made by bq25892_initialize are cleared, so only the read's traffic is counted. With
// the conversion stuck, the driver polls register 0x02 exactly 1000 times, never reads 0x0E,
// writes 0x02 once with 0x9D and returns 9.99. With charge status 2 it still prints the high-mode
// line.
TEST_F(Charger, ConversionThatNeverFinishesGivesTheSentinelAfterAThousandPolls)
{
    scene(R"({"bq25892": {"battery_v": 3.9, "charge": 2, "fault": {"stuck": 1}}})");
    bq25892_initialize(0);
    chip().clear_accesses();
    double v = 0;
    std::string out = printed([&] { v = bq25892_get_battery_voltage(0); });
    EXPECT_EQ(v, 9.99);
    EXPECT_EQ(chip().reads(0x02), 1000);
    EXPECT_EQ(chip().reads(0x0E), 0);
    EXPECT_EQ(chip().writes(0x02), (std::vector<Bytes>{{0x9D}}));
    EXPECT_EQ(out, "Charge mode = High\n");
}

// The steps share one scene and one setup, so the charge mode and the REG00 writes build up from
// step to step. A voltage read while charging in low mode switches to high and prints the mode.
// bq25892_charging silently switches to low when it sees done. Each switch to high writes 0x64 and
// each switch to low writes 0x06.
TEST_F(Charger, ChargeModeSwitchesAndTheirConsoleLines)
{
    // Charge status over time: fast charging, done from 10 s, charging
    // again from 20 s.
    scene(R"({"bq25892": {"charge": [[0, 2], [10, 3], [20, 2]]}})");
    ASSERT_EQ(bq25892_initialize(0), 0);
    const struct {
        const char* name;
        double t;
        bool voltage;  // bq25892_get_battery_voltage, else bq25892_charging
        const char* printed;
        std::vector<int> input_writes;  // REG00 so far, after the initial 0x06
    } steps[] = {
        {"charging in low-current mode switches to high", 1, true, "Charge mode = High\n", {0x64}},
        {"charging in high-current mode stays", 2, true, "Charge mode = High\n", {0x64}},
        {"done in high-current mode is still high", 11, true, "Charge mode = High\n", {0x64}},
        {"done seen by charging drops to low", 12, false, "", {0x64, 0x06}},
        {"done in low-current mode", 13, true, "Charge mode = Low\n", {0x64, 0x06}},
        {"done seen again changes nothing", 14, false, "", {0x64, 0x06}},
        {"charging again switches to high", 21, true, "Charge mode = High\n", {0x64, 0x06, 0x64}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // The steps are listed in increasing time, so wait_until only moves the virtual clock
        // forward.
        wait_until(s.t);
        std::string out = printed([&] {
            if (s.voltage) bq25892_get_battery_voltage(0);
            else EXPECT_TRUE(bq25892_charging(0));
        });
        EXPECT_EQ(out, s.printed);
        // The REG00 history always starts with the 0x06 that bq25892_initialize wrote, followed by
        // the writes of the steps so far.
        std::vector<int> expected{0x06};
        expected.insert(expected.end(), s.input_writes.begin(), s.input_writes.end());
        EXPECT_EQ(input_writes(), expected);
    }
    // Over the whole run, register 0x06 is written exactly once, with 0x5F.
    EXPECT_EQ(chip().writes(0x06), (std::vector<Bytes>{{0x5F}}));
}

// Charging depends on the input source alone. Input 0 is not charging even while the charge status
// reads done. Any nonzero input counts as charging, including on-the-go with charge status 0.
TEST_F(Charger, ChargingMeansAnInputSource)
{
    const struct {
        const char* name;
        int input;
        int charge;
        bool charging;
    } cases[] = {
        {"no input", 0, 0, false},
        {"no input while the charge status still reads done", 0, 3, false},
        {"USB host, fast charging", 1, 2, true},
        {"adapter, done", 2, 3, true},
        {"on-the-go", 7, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        scene(R"({"bq25892": {"input": )" + std::to_string(c.input) + R"(, "charge": )" + std::to_string(c.charge) + "}}");
        EXPECT_EQ(bq25892_charging(0), c.charging);
    }
}

TEST_F(Charger, BatteryModeAndShutDown)
{
    const struct {
        const char* name;
        const char* scene;
        bool rbat;
    } cases[] = {
        {"rechargeable battery", R"({"bq25892": {"rechargeable": true}})", true},
        {"battery disconnected", R"({"bq25892": {"rechargeable": false}})", false},
        {"no charger", R"({"bq25892": {"fault": {"absent": 1}}})", false},
        {"control register NAKs", R"({"bq25892": {"fault": {"nak_register": 9}}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        scene(c.scene);
        // rbat starts true, so a false result must come from the call. An absent charger or a NAK
        // on register 9 gives false, just as a disconnected battery does.
        bool rbat = true;
        printed([&] { rbat = bq25892_rbat_mode(0); });
        EXPECT_EQ(rbat, c.rbat);
    }
    // A fresh setup for the shutdown. After 2 s on the virtual clock, bq25892_shut_down writes
    // 0x64 to register 0x09 once, and the model records the shutdown at that time.
    SetUp();
    wait_s(2);
    EXPECT_EQ(bq25892_shut_down(0), 0);
    EXPECT_EQ(chip().writes(0x09), (std::vector<Bytes>{{0x64}}));
    EXPECT_NEAR(chip().shut_down_at(), 2.0, 0.01);
}

// Register 14 is 0x0E, the register the voltage comes from. When it NAKs, the read prints its
// error and returns the same 9.99 as a stuck conversion.
TEST_F(Charger, UnreadableVoltageIsNoReading)
{
    scene(R"({"bq25892": {"battery_v": 3.4, "fault": {"nak_register": 14}}})");
    double v = 0;
    std::string out = printed([&] { v = bq25892_get_battery_voltage(0); });
    EXPECT_EQ(v, 9.99);
    EXPECT_NE(out.find("Error: Unable to read battery voltage\n"), std::string::npos) << out;
}

// A signage board: two multiplexers, monitors on some of their channels.
constexpr const char* kSignage = R"({"ina260": [
    {"mux": 0, "channel": 1, "address": 64, "volts": 12.0, "amps": 0.5},
    {"mux": 0, "channel": 3, "address": 64, "volts": [[0, 24.0], [10, 23.5]], "amps": [[0, 1.25], [10, -0.5]]},
    {"mux": 1, "channel": 8, "address": 79, "volts": 5.0, "amps": -40.96},
    {"mux": 1, "channel": 2, "address": 70, "volts": 12.0, "amps": 0.1, "fault": {"nak_register": 3}}
  ]})";

// Every signage test starts with the scene loaded and both multiplexers, 0 and 1, initialized. A
// monitor is reached only after connect selects its channel.
class Signage : public orvex_test::SensorTest {
protected:
    void SetUp() override
    {
        SensorTest::SetUp();
        scene(kSignage);
        ASSERT_EQ(tca9548_initialize(0, 0), 0);
        ASSERT_EQ(tca9548_initialize(0, 1), 0);
    }
    // Selects the monitor's channel, configures it and waits for a result.
    void connect(int mux, int channel, unsigned char addr)
    {
        ASSERT_EQ(tca9548_select_channel(0, mux, channel), 0);
        ASSERT_EQ(ina260_initialize(0, addr), 0);
        wait_s(0.3);  // 128 averages of 2 x 1.1 ms
    }
};

// Channel 0 writes 0, turning every channel off. Channel n writes the single bit n - 1, so channel
// 3 is 0x04 and channel 8 is 0x80. Each select is exactly one write, and the model's control
// register ends up holding that byte.
TEST_F(Signage, ChannelBytes)
{
    auto& mux = model<sim::Tca9548>().mux(1);
    for (int channel = 0; channel <= 8; ++channel) {
        SCOPED_TRACE(channel);
        mux.clear_accesses();
        ASSERT_EQ(tca9548_select_channel(0, 1, channel), 0);
        const uint8_t expected = channel == 0 ? 0 : static_cast<uint8_t>(1 << (channel - 1));
        ASSERT_EQ(mux.accesses().size(), 1u);
        EXPECT_EQ(mux.accesses()[0].bytes, Bytes{expected});
        EXPECT_EQ(mux.control, expected);
    }
    // Numbers outside the chip's range send nothing.
    mux.clear_accesses();
    // Channel 9, channel -1 and multiplexer 8 are each rejected with -1 before any bus access. A
    // bad channel and a bad multiplexer number print different messages.
    std::string out = printed([&] {
        EXPECT_EQ(tca9548_select_channel(0, 1, 9), -1);
        EXPECT_EQ(tca9548_select_channel(0, 1, -1), -1);
        EXPECT_EQ(tca9548_select_channel(0, 8, 1), -1);
    });
    EXPECT_TRUE(mux.accesses().empty());
    EXPECT_EQ(out, "Error: Bad TCA9548 channel\nError: Bad TCA9548 channel\nError: Bad TCA9548 number\n");
}

TEST_F(Signage, MonitorsAnswerOnlyOnTheirSelectedChannel)
{
    // Every address on every channel, as the signage search does.
    std::vector<std::tuple<int, int, int>> found;
    // Console logging is turned off for the scan, since most probed addresses have no monitor.
    globals_set_log_to_console(false);
    for (int mux = 0; mux < 2; ++mux) {
        for (int channel = 1; channel <= 8; ++channel) {
            ASSERT_EQ(tca9548_select_channel(0, mux, channel), 0);
            // Each of the 16 addresses from 64 to 79 is tried on each channel. A successful
            // initialize records a monitor there.
            for (int addr = 64; addr <= 79; ++addr)
                if (ina260_initialize(0, static_cast<unsigned char>(addr)) == 0) found.emplace_back(mux, channel, addr);
        }
        // Selecting channel 0 disconnects mux 0 before mux 1 is scanned. Otherwise the two
        // monitors at 64 behind mux 0 would still be reachable during mux 1's scan.
        ASSERT_EQ(tca9548_select_channel(0, mux, 0), 0);
    }
    // Each of the four monitors is found only behind its own channel. The monitor at 70 counts
    // even though its register 3 NAKs, since initialize touches only register 0x00.
    EXPECT_EQ(found, (std::vector<std::tuple<int, int, int>>{{0, 1, 64}, {0, 3, 64}, {1, 2, 70}, {1, 8, 79}}));
    for (const auto& m : model<sim::Ina260Monitors>().monitors()) {
        // Each monitor's only write to register 0x00 is the configuration 0x6927, sent high byte
        // first.
        EXPECT_EQ(m->writes(0x00), (std::vector<Bytes>{{0x69, 0x27}}));
        EXPECT_EQ(m->config(), 0x6927);
    }
}

TEST_F(Signage, ReadingsOfASegment)
{
    // The channel-3 monitor starts at 24 V and 1.25 A, so power is 24 × 1.25 = 30 W. The voltage
    // and current tolerances are 0.00125.
    connect(0, 3, 64);
    double v = 0, i = 0, p = 0;
    ASSERT_EQ(ina260_get_bus_voltage(0, 64, &v), 0);
    ASSERT_EQ(ina260_get_current(0, 64, &i), 0);
    ASSERT_EQ(ina260_get_power(0, 64, &p), 0);
    EXPECT_NEAR(v, 24.0, 0.00125);
    EXPECT_NEAR(i, 1.25, 0.00125);
    EXPECT_NEAR(p, 30.0, 0.01);
    // The monitor on channel 1 at the same address has its own values.
    connect(0, 1, 64);
    ASSERT_EQ(ina260_get_bus_voltage(0, 64, &v), 0);
    EXPECT_NEAR(v, 12.0, 0.00125);
}

// value starts at 123.0 and must still hold it after every failure. -40.96 A is -32768 steps of
// 1.25 mA, and the monitor returns it as 0x8000. The channel-3 current turns to -0.5 A at 10 s and
// is read at 11 s. Both negative currents return 2. A NAK on the power register and a read with
// nothing connected each return 1.
TEST_F(Signage, NegativeCurrentAndFailuresLeaveTheValueUnchanged)
{
    const struct {
        const char* name;
        int mux, channel;
        unsigned char addr;
        double at;
        int (*get)(int, unsigned char, double*);
        int code;
    } cases[] = {
        {"current register 0x8000", 1, 8, 79, 0, ina260_get_current, 2},
        {"reversed current", 0, 3, 64, 11, ina260_get_current, 2},
        {"power register NAKs", 1, 2, 70, 0, ina260_get_power, 1},
        {"channel switched off", 0, 0, 64, 0, ina260_get_bus_voltage, 1},
    };
    globals_set_log_to_console(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // SetUp turns console logging back on, so it is switched off again for each case.
        globals_set_log_to_console(false);
        // A channel of 0 skips connect, so no channel is selected and the monitor cannot answer.
        if (c.channel) connect(c.mux, c.channel, c.addr);
        wait_until(c.at);
        double value = 123.0;
        EXPECT_EQ(c.get(0, c.addr, &value), c.code);
        EXPECT_EQ(value, 123.0);
    }
    // The register that reads 0x8000.
    SetUp();
    // The raw current register of the mux-1, channel-8 monitor is read directly to confirm the
    // 0x8000 word behind the first case.
    connect(1, 8, 79);
    unsigned raw = 0;
    ASSERT_EQ(i2c_get_register_word(0, 79, 0x01, &raw, true), 0);
    EXPECT_EQ(raw, 0x8000u);
}

// At 10 s the scene's current turns to -0.5 A, but the registers still hold the conversion that
// ended before the change. 0.3 s later a full conversion has ended, and the negative current makes
// the read return 2.
TEST_F(Signage, ResultsHoldUntilTheNextConversionEnds)
{
    connect(0, 3, 64);
    wait_until(10.0);
    double i = 0;
    // Just after the change the last conversion still holds the old current.
    ASSERT_EQ(ina260_get_current(0, 64, &i), 0);
    EXPECT_NEAR(i, 1.25, 0.00125);
    wait_s(0.3);
    EXPECT_EQ(ina260_get_current(0, 64, &i), 2);
}

// The test builds its own meter in a temporary directory instead of using a fixture, installs it
// as the platform and removes it at the end. Initialization writes no code. Each full-scale and
// zero-scale call writes 255 or 0 with power-down 0, so three rounds leave six codes and an output
// of 0.
TEST(Dac, CodesWrittenInOrder)
{
    orvex_test::TempDir dir;
    sim::Meter meter(dir.path());
    platform::install(&meter);
    EXPECT_EQ(dac5571_initialize(0), 0);
    EXPECT_TRUE(meter.model<sim::Dac5571>().codes().empty());
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(dac5571_set_full_scale(0), 0);
        platform::sleep_us(10000);
        EXPECT_EQ(dac5571_set_zero_scale(0), 0);
        platform::sleep_us(10000);
    }
    std::vector<int> codes;
    for (const auto& c : meter.model<sim::Dac5571>().codes()) {
        codes.push_back(c.code);
        EXPECT_EQ(c.power_down, 0);
    }
    EXPECT_EQ(codes, (std::vector<int>{255, 0, 255, 0, 255, 0}));
    EXPECT_EQ(meter.model<sim::Dac5571>().output(), 0);
    platform::install(nullptr);
}

}  // namespace

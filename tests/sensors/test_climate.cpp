// Temperature and humidity through the Si7013, HDC2080 and AK9753 models:
// conversions, offsets, units, limits and faults.
#include <gtest/gtest.h>

#include <string>

#include "sensors/Si7013.h"
#include "sensors/hdc2080.h"
#include "sensors/rh.h"
#include "sensors/temperature.h"
#include "sim/hdc2080.h"
#include "sim/si7013.h"
#include "tests/sensors/sensor_fixture.h"

namespace {

using orvex_test::printed;

// Fixture for the climate tests. Each test or case picks a chip and a scene through use, then
// reads the latest values that temperature_get and rh_get leave in the globals.
class Climate : public orvex_test::SensorTest {
protected:
    // Configures the chip and both quantities for it.
    void use(const std::string& chip, const std::string& scene_json)
    {
        // The scene is loaded before the devices are named and initialized, so the init calls
        // already talk to the simulated chips it describes.
        scene(scene_json);
        globals_set_temperature_device(chip);
        globals_set_rh_device(chip);
        ASSERT_EQ(temperature_init(), 0);
        // Here the AK9753 is only a temperature device. rh_init with it returns -1, as
        // UnknownDevicesDisableTheQuantities shows, so RH is left uninitialized for that chip.
        if (chip != "ak9753") {
            ASSERT_EQ(rh_init(), 0);
        }
    }
    // Both read the stored latest values rather than calling a driver. They show what the last
    // successful get stored, and they stay as they were after a failed one.
    static double temperature() { return globals_get_temperature(var_type::latest); }
    static double rh() { return globals_get_rh(var_type::latest); }
};

// Steps of the chips' results: 14-bit temperature, 12-bit (Si7013) or
// 14-bit (HDC2080) humidity.
constexpr double kTemperatureTol = 0.02;
constexpr double kRhTol = 0.04;

// Offsets are in Fahrenheit degrees and are applied before conversion to the chosen unit. 21.5 C
// is 21.5 × 1.8 + 32 = 70.7 F. A 9 F offset is 5 C, giving 26.5 C or 79.7 F. On the HDC2080, -18 F
// is -10 C, so 30 C reads 20 C. Any unit string other than "F", such as "K", leaves the reading in
// Celsius.
TEST_F(Climate, TemperatureOffsetsAndUnits)
{
    const struct {
        const char* name;
        const char* chip;
        double celsius;
        double offset_f;
        const char* units;
        double expected;
    } cases[] = {
        {"Si7013 Celsius", "Si7013", 21.5, 0, "C", 21.5},
        {"Si7013 Fahrenheit", "Si7013", 21.5, 0, "F", 70.7},
        {"Si7013 9 F offset is 5 C", "Si7013", 21.5, 9, "C", 26.5},
        {"Si7013 9 F offset in Fahrenheit", "Si7013", 21.5, 9, "F", 79.7},
        {"HDC2080 Celsius", "hdc2080", -12.25, 0, "C", -12.25},
        {"HDC2080 Fahrenheit", "hdc2080", -12.25, 0, "F", 9.95},
        {"HDC2080 negative offset", "hdc2080", 30, -18, "C", 20},
        {"HDC2080 9 F offset in Fahrenheit", "hdc2080", 30, 9, "F", 95},
        {"AK9753 Celsius", "ak9753", 25, 0, "C", 25},
        {"AK9753 9 F offset in Fahrenheit", "ak9753", 25, 9, "F", 86},
        {"a unit other than F is Celsius", "hdc2080", 30, 0, "K", 30},
    };
    // SetUp is called again for every case, so each case configures its scene and chip after a
    // fresh fixture setup instead of on top of the previous case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The scene key is lowercase "si7013", while the device name the driver accepts is
        // "Si7013". The other chips use the same string for both.
        std::string key = c.chip == std::string("Si7013") ? "si7013" : c.chip;
        use(c.chip, "{\"" + key + "\": {\"temperature\": " + std::to_string(c.celsius) + "}}");
        globals_set_temperature_offset(c.offset_f);
        globals_set_temperature_units(c.units);
        ASSERT_EQ(temperature_get(), 0);
        // One Celsius step of the chip is 1.8 Fahrenheit degrees, so readings in F get a tolerance
        // wider by that factor.
        const double tol = std::string(c.units) == "F" ? 1.8 * kTemperatureTol : kTemperatureTol;
        EXPECT_NEAR(temperature(), c.expected, tol);
    }
}

// The Si7013 clamps humidity with its offset included. 47.3 - 2.5 = 44.8 is kept, -3 gives 0.1,
// and 98 + 5 = 103 gives 100. The HDC2080 keeps whatever the offset gives: 99 + 5 = 104 and 1 - 4
// = -3.
TEST_F(Climate, HumidityLimitsAndOffsets)
{
    const struct {
        const char* name;
        const char* chip;
        double rh;
        double offset;
        double expected;
    } cases[] = {
        {"Si7013 mid range", "Si7013", 47.3, 0, 47.3},
        {"Si7013 with offset", "Si7013", 47.3, -2.5, 44.8},
        {"Si7013 -3 % is 0.1 %", "Si7013", -3, 0, 0.1},
        {"Si7013 offset below zero is 0.1 %", "Si7013", 1, -4, 0.1},
        // 1 % reads 0.988 %: these land either side of the 0.01 % limit.
        {"Si7013 0.008 % is 0.1 %", "Si7013", 1, -0.98, 0.1},
        {"Si7013 0.038 % is kept", "Si7013", 1, -0.95, 0.038},
        {"Si7013 104 % is 100 %", "Si7013", 104, 0, 100},
        {"Si7013 offset above 100 is 100 %", "Si7013", 98, 5, 100},
        {"Si7013 100.5 % is 100 %", "Si7013", 99, 1.5, 100},
        {"HDC2080 mid range", "hdc2080", 62.5, 0, 62.5},
        {"HDC2080 has no upper limit", "hdc2080", 99, 5, 104},
        {"HDC2080 has no lower limit", "hdc2080", 1, -4, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::string key = c.chip == std::string("Si7013") ? "si7013" : c.chip;
        use(c.chip, "{\"" + key + "\": {\"rh\": " + std::to_string(c.rh) + "}}");
        globals_set_rh_offset(c.offset);
        // The HDC2080's humidity comes from the measurement the temperature
        // reading starts.
        ASSERT_EQ(temperature_get(), 0);
        ASSERT_EQ(rh_get(), 0);
        EXPECT_NEAR(rh(), c.expected, kRhTol);
    }
}

// The low bits of a Si7013 result are status (bit 1 marks humidity), not
// data: the reading is that of the 14-bit temperature or 12-bit humidity word.
TEST_F(Climate, Si7013ReadingsLeaveOutTheStatusBits)
{
    // Each temperature is paired with a humidity 30 above it, so the two words carry different
    // codes.
    for (double x : {-20.0, 23.7, 61.3}) {
        SCOPED_TRACE(x);
        SetUp();
        use("Si7013",
            "{\"si7013\": {\"temperature\": " + std::to_string(x) + ", \"rh\": " + std::to_string(x + 30) + "}}");
        globals_set_temperature_units("C");
        ASSERT_EQ(temperature_get(), 0);
        ASSERT_EQ(rh_get(), 0);
        // The expected values come from the model's raw codes, with the two low bits of
        // temperature and the four low bits of humidity masked off, passed through the chip's
        // conversion formulas. The 1e-9 tolerance leaves no room for the masked bits to count.
        const unsigned t_word = sim::Si7013::temperature_code(x) & 0xFFFC;
        const unsigned rh_word = sim::Si7013::rh_code(x + 30) & 0xFFF0;
        EXPECT_NEAR(temperature(), -46.85 + 175.72 * t_word / 65536.0, 1e-9);
        EXPECT_NEAR(rh(), -6.0 + 125.0 * rh_word / 65536.0, 1e-9);
    }
}

// Humidity rises from 30 % at 0 s to 70 % at 10 s. The rh_get at 11 s still gives 30 %, from the
// measurement the temperature reading at 0 s started. Only after a new temperature_get does rh_get
// see 70 %.
TEST_F(Climate, Hdc2080HumidityIsThatOfTheLastTemperatureReading)
{
    use("hdc2080", R"({"hdc2080": {"rh": [[0, 30], [10, 70]]}})");
    ASSERT_EQ(temperature_get(), 0);
    wait_until(11);
    ASSERT_EQ(rh_get(), 0);
    EXPECT_NEAR(rh(), 30, kRhTol);
    ASSERT_EQ(temperature_get(), 0);
    ASSERT_EQ(rh_get(), 0);
    EXPECT_NEAR(rh(), 70, kRhTol);
}

// A chip that never converts holds its power-on zeros (-40 C, 0 %RH): no
// data ready is no reading, from the first try on.
TEST_F(Climate, Hdc2080ThatNeverConvertsGivesNoReading)
{
    use("hdc2080", R"({"hdc2080": {"temperature": 22, "rh": 45, "fault": {"stuck": 1}}})");
    // The stored values are set first, so the failed reads can be seen to keep them rather than
    // storing the chip's -40 C and 0 %.
    globals_set_temperature(71.0);
    globals_set_rh(44.0);
    EXPECT_EQ(rh_get(), 1);  // nothing measured yet
    // Repeated tries keep failing. Each one returns 1 for both quantities, since data ready never
    // comes.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(temperature_get(), 1);
        EXPECT_EQ(rh_get(), 1);
    }
    EXPECT_EQ(temperature(), 71.0);
    EXPECT_EQ(rh(), 44.0);
}

TEST_F(Climate, Si7013IsSetUpAndMeasuresWithItsCommands)
{
    // Right after init the user register holds 0x02. The accesses are then cleared so that only
    // the two measurements' traffic is checked.
    use("Si7013", R"({"si7013": {}})");
    auto& chip = model<sim::Si7013>();
    EXPECT_EQ(chip.user_register(), 0x02);
    chip.clear_accesses();
    ASSERT_EQ(temperature_get(), 0);
    ASSERT_EQ(rh_get(), 0);
    // Each measurement is one command and one 3-byte read after its wait.
    std::vector<std::pair<int, size_t>> seen;
    // Only acknowledged accesses are kept, so reads the chip refuses are not listed. Each entry
    // pairs the command byte with 0 for a write or with the byte count for a read. 0xF3 belongs to
    // the temperature reading, which comes first, and 0xF5 to the humidity reading.
    for (const auto& a : chip.accesses())
        if (a.acked) seen.emplace_back(a.reg, a.write ? 0 : a.bytes.size());
    EXPECT_EQ(seen, (std::vector<std::pair<int, size_t>>{{0xF3, 0}, {0xF3, 3}, {0xF5, 0}, {0xF5, 3}}));
    // On the virtual clock, the first measurement's read comes at least 100 ms after its command.
    EXPECT_GE(chip.accesses()[1].t_s - chip.accesses()[0].t_s, 0.100);
}

// Each fault switches on at 5 s, when the scene also moves temperature from 20 to 30 C and
// humidity from 40 to 60 %. The reads at 0 s succeed. A failing read at 6 s must keep the 0 s
// value, which differs from what a successful read would store. Si7013 failures return -1 or -2,
// and HDC2080 failures return 1.
TEST_F(Climate, FaultsLeaveTheReadingsUnchanged)
{
    const struct {
        const char* name;
        const char* chip;
        const char* fault;
        int temperature_code;
        const char* temperature_message;
        int rh_code;
        const char* rh_message;
    } cases[] = {
        {"Si7013 bad CRC", "Si7013", R"("bad_crc": [[0, 0], [5, 1]])", -2, "Error: Bad Si7013 Temp CRC", -2,
         "Error: Bad Si7013 RH CRC"},
        // A measurement that never ends NAKs every read: an I2C failure.
        {"Si7013 stuck", "Si7013", R"("stuck": [[0, 0], [5, 1]])", -1, "Error: Unable to read i2c data", -1,
         "Error: Unable to read i2c data"},
        {"Si7013 absent", "Si7013", R"("absent": [[0, 0], [5, 1]])", -1, "Error: Unable to write i2c data at address 40",
         -1, "Error: Unable to write i2c data at address 40"},
        {"HDC2080 absent", "hdc2080", R"("absent": [[0, 0], [5, 1]])", 1, "Error: Unable to read temperature sensor", 1,
         "Error: Unable to read RH sensor"},
        // A conversion that never ends leaves the data registers as they
        // were: no new reading of either.
        {"HDC2080 stuck", "hdc2080", R"("stuck": [[0, 0], [5, 1]])", 1, "Error: Unable to read temperature sensor", 1,
         "Error: Unable to read RH sensor"},
        {"HDC2080 humidity register NAKs", "hdc2080", R"("nak_register": [[0, -1], [5, 3]])", 0, "", 1,
         "Error: Unable to read RH sensor"},
        {"HDC2080 temperature register NAKs", "hdc2080", R"("nak_register": [[0, -1], [5, 0]])", 1,
         "Error: Unable to read temperature sensor", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::string key = c.chip == std::string("Si7013") ? "si7013" : c.chip;
        use(c.chip, "{\"" + key + R"(": {"temperature": [[0, 20], [5, 30]], "rh": [[0, 40], [5, 60]], "fault": {)" +
                        c.fault + "}}}");
        ASSERT_EQ(temperature_get(), 0);
        ASSERT_EQ(rh_get(), 0);
        const double t0 = temperature(), rh0 = rh();
        wait_until(6);
        // rc starts at 99, a code no case expects, so a lambda that never ran would show.
        int rc = 99;
        std::string out = printed([&] { rc = temperature_get(); });
        EXPECT_EQ(rc, c.temperature_code);
        // The message and the unchanged value are checked only for a quantity whose read failed. A
        // case with code 0 and an empty message expects that read to succeed at 6 s.
        if (rc != 0) {
            EXPECT_NE(out.find(c.temperature_message), std::string::npos) << out;
            EXPECT_EQ(temperature(), t0);
        }
        out = printed([&] { rc = rh_get(); });
        EXPECT_EQ(rc, c.rh_code);
        if (rc != 0) {
            EXPECT_NE(out.find(c.rh_message), std::string::npos) << out;
            EXPECT_EQ(rh(), rh0);
        }
    }
}

// Lowercase "si7013" for temperature and "ak9753" for humidity are both unknown to the inits,
// which return -1. Each later get prints its bad-device line, returns -1 and leaves the stored
// 12.0 and 34.0 untouched.
TEST_F(Climate, UnknownDevicesDisableTheQuantities)
{
    globals_set_temperature_device("si7013");
    globals_set_rh_device("ak9753");
    EXPECT_EQ(temperature_init(), -1);
    EXPECT_EQ(rh_init(), -1);
    globals_set_temperature(12.0);
    globals_set_rh(34.0);
    int rc = 0;
    EXPECT_EQ(printed([&] { rc = temperature_get(); }), "Error: Bad temperature device.\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(printed([&] { rc = rh_get(); }), "Error: Bad RH device.\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(temperature(), 12.0);
    EXPECT_EQ(rh(), 34.0);
}

}  // namespace

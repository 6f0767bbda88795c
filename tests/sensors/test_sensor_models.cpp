// The chip models themselves: scene keys, who sits where on the bus, and
// the conversion timing the drivers rely on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "hw/i2c.h"
#include "sim/ak9753.h"
#include "sim/bq25892.h"
#include "sim/dac5571.h"
#include "sim/ekmc16.h"
#include "sim/hdc2080.h"
#include "sim/i2c_bus.h"
#include "sim/ina260.h"
#include "sim/si7013.h"
#include "sim/tca9548.h"
#include "sim/veml6075.h"
#include "tests/sensors/sensor_fixture.h"
#include "orvex_paths.h"

namespace {

using orvex_test::printed;

class SensorModels : public orvex_test::SensorTest {
protected:
    // Gives each test the simulated I2C bus through the fixture's model lookup, so a test can ask
    // which chip answers at an address.
    sim::I2cBus& bus() { return model<sim::I2cBus>(); }
};

// Each case configures its scene on a new Meter and must get a SceneError whose message contains
// the key path in names; a scene that configures without throwing is a failure. The match is a
// substring search, so "\"bq25892.charge\"" passes whatever text follows the key.
TEST_F(SensorModels, BadScenesAreRefusedNamingTheKey)
{
    const struct {
        const char* name;
        const char* json;
        const char* names;
    } cases[] = {
        {"both climate chips", R"({"hdc2080": {}, "si7013": {}})", "\"si7013\": only one of si7013 and hdc2080"},
        {"unknown chip key", R"({"veml6075": {"uvc": 1}})", "\"veml6075.uvc\": unknown key"},
        {"fault the chip cannot have", R"({"veml6075": {"fault": {"bad_crc": 1}}})", "\"veml6075.fault.bad_crc\": unknown key"},
        {"charge status out of range", R"({"bq25892": {"charge": 4}})", "\"bq25892.charge\""},
        {"monitor address out of range", R"({"ina260": [{"address": 80}]})", "\"ina260.0.address\""},
        {"two monitors at one place", R"({"ina260": [{"address": 70}, {"address": 70}]})", "\"ina260.1.address\""},
        {"monitor on a missing multiplexer", R"({"tca9548": [{}], "ina260": [{"mux": 1}]})", "\"ina260\": monitor at address 64"},
        {"monitors not a list", R"({"ina260": {"mux": 0}})", "\"ina260\": expected a list"},
        {"EKMC16 and a GPIO 38 input", R"({"gpio": {"inputs": {"38": 1}}, "ekmc16": {}})", "\"ekmc16\": GPIO 38"},
        {"nak register out of range", R"({"ak9753": {"fault": {"nak_register": 256}}})", "\"ak9753.fault.nak_register\""},
    };
    for (const auto& c : cases) {
        // A separate Meter per case, on the fixture's directory, so one refused scene cannot
        // affect the next.
        sim::Meter fresh(dir_.path());
        try {
            fresh.configure(nlohmann::json::parse(c.json));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const sim::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// Configures every file in the source tree's scenes directory whose name starts with "sensors-",
// each on its own Meter, and counts them.
TEST_F(SensorModels, ExampleScenesAreAccepted)
{
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ORVEX_SOURCE_DIR) + "/scenes")) {
        const std::string name = entry.path().filename().string();
        // rfind with start position 0 can only match at index 0, so this is a prefix test.
        if (name.rfind("sensors-", 0) != 0) continue;
        SCOPED_TRACE(name);
        sim::Meter fresh(dir_.path());
        EXPECT_NO_THROW(fresh.configure(sim::parse_scene(orvex_test::slurp(entry.path().string()), name)));
        ++n;
    }
    // Without this the test would pass when no "sensors-" scene exists at all.
    EXPECT_GT(n, 0);
}

TEST_F(SensorModels, WhoAnswersWhere)
{
    const struct {
        const char* name;
        const char* scene;
        const char* at_0x40;  // "hdc2080", "si7013" or ""
        bool dac;
        size_t muxes;
    } cases[] = {
        {"default meter", "{}", "hdc2080", true, 0},
        {"Si7013 meter", R"({"si7013": {}})", "si7013", true, 0},
        {"signage board", R"({"ina260": [{"address": 64}]})", "", false, 2},
        {"signage board that names its climate chip", R"({"ina260": [], "hdc2080": {}})", "hdc2080", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again for each case before that case's scene is applied.
        SetUp();
        scene(c.scene);
        sim::I2cChip* at40 = bus().find(0x40);
        // Compares the chip found at 0x40 with the two climate models the fixture holds. Any other
        // answer, nullptr included, gives "". The signage case puts an INA260 at address 64, which
        // is 0x40, so it expects "".
        const std::string who = at40 == static_cast<sim::I2cChip*>(&model<sim::Hdc2080>())  ? "hdc2080"
                                : at40 == static_cast<sim::I2cChip*>(&model<sim::Si7013>()) ? "si7013"
                                                                                              : "";
        EXPECT_EQ(who, c.at_0x40);
        EXPECT_EQ(bus().find(0x4C) != nullptr, c.dac);
        // The signage cases expect two multiplexers although their scenes name no tca9548.
        EXPECT_EQ(model<sim::Tca9548>().count(), c.muxes);
        // The last three addresses must answer in every case.
        EXPECT_NE(bus().find(0x10), nullptr);
        EXPECT_NE(bus().find(0x64), nullptr);
        EXPECT_NE(bus().find(0x6B), nullptr);
    }
}

// The expected counts trace as follows. At 50 ms, a light of 1000 reads 100 counts, a factor of
// 0.1. At 800 ms the integration is 16 times longer, so 1000 reads 1600. Conversions started near
// 0.06 s end near 0.86, 1.66 and 2.46 s, so only the last one sees 3000 and reads 3000 × 0.1 × 16
// = 4800.
TEST_F(SensorModels, Veml6075KeepsTheLastConversionUntilTheNextEnds)
{
    auto& chip = model<sim::Veml6075>();
    chip.light.dark = 0;
    chip.light.uva.points = {{0, 1000}, {2, 3000}};
    unsigned uva = 0;
    // Shut down at power-up: no data.
    ASSERT_EQ(i2c_get_register_word(0, 0x10, 0x07, &uva, false), 0);
    EXPECT_EQ(uva, 0u);
    ASSERT_EQ(i2c_set_register_word(0, 0x10, 0x00, 0x00), 0);  // on, 50 ms
    wait_s(0.06);
    ASSERT_EQ(i2c_get_register_word(0, 0x10, 0x07, &uva, false), 0);
    EXPECT_EQ(uva, 100u);
    // 800 ms from about 0.06 s: the 50 ms result stays until the first long
    // conversion ends; each result is the light at its end.
    ASSERT_EQ(i2c_set_register_word(0, 0x10, 0x00, 0x40), 0);
    const struct {
        double t;
        unsigned uva;
    } reads[] = {{0.5, 100}, {1.0, 1600}, {2.2, 1600}, {2.5, 4800}};
    for (const auto& r : reads) {
        wait_until(r.t);
        ASSERT_EQ(i2c_get_register_word(0, 0x10, 0x07, &uva, false), 0);
        EXPECT_EQ(uva, r.uva) << "t = " << r.t;
    }
    // Saturation clips at full scale.
    chip.light.uva.points = {{0, 1e6}};
    // 1e6 × 0.1 × 16 = 1.6e6 counts, more than 16 bits hold, once an 800 ms conversion has ended
    // within these 0.9 s.
    wait_s(0.9);
    ASSERT_EQ(i2c_get_register_word(0, 0x10, 0x07, &uva, false), 0);
    EXPECT_EQ(uva, 65535u);
}

TEST_F(SensorModels, Si7013NaksUntilItsMeasurementIsDoneAndSendsItsCrc)
{
    scene(R"({"si7013": {"temperature": 25}})");
    // Logging to the console is switched off before the reads that are expected to be refused.
    globals_set_log_to_console(false);
    std::array<unsigned char, 3> r{};
    ASSERT_EQ(i2c_send_command_byte(0, 0x40, 0xF3), 0);
    EXPECT_EQ(i2c_get_bytes(0, 0x40, r.data(), 3), 1);  // 20 attempts in well under 10.8 ms
    wait_s(0.011);
    ASSERT_EQ(i2c_get_bytes(0, 0x40, r.data(), 3), 0);
    // The first byte is the high byte of the code.
    const uint16_t code = static_cast<uint16_t>(r[0] << 8 | r[1]);
    EXPECT_EQ(code, sim::Si7013::temperature_code(25));
    // One code step is 175.72 / 65536, about 0.0027 °C, so the tolerance spans a few steps.
    EXPECT_NEAR(-46.85 + 175.72 * code / 65536.0, 25.0, 0.011);
    EXPECT_EQ(r[2], sim::Si7013::crc8(r[0], r[1]));
    // The result is read once.
    EXPECT_EQ(i2c_get_bytes(0, 0x40, r.data(), 3), 1);
}

TEST_F(SensorModels, Bq25892ConversionTakesItsTime)
{
    scene(R"({"bq25892": {"battery_v": [[0, 3.0], [0.005, 4.0]]}})");
    // Register 0x02 is read back with bit 0x80 set right after this write and clear 11 ms later.
    ASSERT_EQ(i2c_set_register_1_byte(0, 0x6B, 0x02, 0x9D), 0);
    unsigned char adc = 0, batv = 0;
    ASSERT_EQ(i2c_get_register_bytes(0, 0x6B, 0x02, &adc, 1), 0);
    EXPECT_EQ(adc & 0x80, 0x80);
    wait_s(0.011);
    ASSERT_EQ(i2c_get_register_bytes(0, 0x6B, 0x02, &adc, 1), 0);
    EXPECT_EQ(adc & 0x80, 0);
    // The voltage at the end of the conversion.
    ASSERT_EQ(i2c_get_register_bytes(0, 0x6B, 0x0E, &batv, 1), 0);
    EXPECT_EQ(batv, sim::Bq25892::battery_code(4.0));
    // Checks the helper battery_code against the literal 85 as well.
    EXPECT_EQ(batv, 85);  // (4.0 - 2.304) / 20 mV, rounded
}

}  // namespace

// The sensor-enable helper the applications share: the listed sensors on,
// every other one off, and the kept ones left as configured.
#include <gtest/gtest.h>

#include <array>

#include "apps/app_common.h"
#include "core/globals.h"

namespace {

using Flags = std::array<bool, 9>;

// Sets all nine enable flags, in the same order that flags() reads them.
void set_all(bool on)
{
    globals_set_light_level_enabled(on);
    globals_set_spectrum_enabled(on);
    globals_set_temperature_enabled(on);
    globals_set_rh_enabled(on);
    globals_set_presence_enabled(on);
    globals_set_uva_enabled(on);
    globals_set_uvb_enabled(on);
    globals_set_uvi_enabled(on);
    globals_set_power_mon_enabled(on);
}

Flags flags()
{
    return {globals_get_light_level_enabled(), globals_get_spectrum_enabled(), globals_get_temperature_enabled(),
            globals_get_rh_enabled(),          globals_get_presence_enabled(), globals_get_uva_enabled(),
            globals_get_uvb_enabled(),         globals_get_uvi_enabled(),      globals_get_power_mon_enabled()};
}

TEST(AppCommon, EnableSensors)
{
    struct Case {
        const char* name;
        bool before;
        unsigned enabled, kept;
        Flags after;
    };
    // Each row starts from defaults with every flag at before: kept sensors keep before, the
    // others in enabled go on, and the rest go off, so the two UV rows differ only in before.
    const Case cases[] = {
        {"spectrum alone from all on", true, kSensorSpectrum, 0, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"power monitoring alone from all off", false, kSensorPowerMon, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"climate and light", true, kSensorLightLevel | kSensorTemperature | kSensorRh | kSensorPresence, 0,
         {1, 0, 1, 1, 1, 0, 0, 0, 0}},
        {"UV kept on", true, kSensorLightLevel | kSensorSpectrum, kSensorUva | kSensorUvb | kSensorUvi,
         {1, 1, 0, 0, 0, 1, 1, 1, 0}},
        {"UV kept off", false, kSensorLightLevel | kSensorSpectrum, kSensorUva | kSensorUvb | kSensorUvi,
         {1, 1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores defaults first, so one row's state cannot reach the next.
        globals_set_defaults();
        set_all(c.before);
        app_common_enable_sensors(c.enabled, c.kept);
        EXPECT_EQ(flags(), c.after);
    }
}

// Readings take their format by size: thousands above 9999, more decimals
// below 100; colour temperatures in thousands from 10000 K.
TEST(AppCommon, ReadingsTakeTheFormatOfTheirSize)
{
    // The 9999.5 row is above 9999 for levels, so it takes the thousands format, but below 10000
    // for colour temperature, so it does not; the thousands formats print the value divided by
    // 1000, so 10000 prints 10.0000.
    const struct {
        double value;
        const char* level;
        const char* cct;
    } cases[] = {
        {99.99, "low 99.99", "cct 100.0"},
        {100, "mid 100", "cct 100.0"},
        {9999, "mid 9999", "cct 9999.0"},
        {9999.5, "k 9.9995", "cct 9999.5"},
        {10000, "k 10.0000", "kK 10.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(app_common_level(c.value, "k %.4f", "low %.2f", "mid %.0f"), c.level);
        EXPECT_EQ(app_common_cct(c.value, "cct %.1f", "kK %.2f"), c.cct);
    }
}

}  // namespace

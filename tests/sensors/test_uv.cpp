// UV sensing through the VEML6075 model: compensation, UV index, the
// integration-time control, the reading modules and the chip's faults.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sensors/uva.h"
#include "sensors/uvb.h"
#include "sensors/uvi.h"
#include "sensors/veml6075.h"
#include "sim/veml6075.h"
#include "tests/sensors/sensor_fixture.h"

namespace {

using orvex_test::printed;
using sim::Veml6075;

class Uv : public orvex_test::SensorTest {
protected:
    void SetUp() override
    {
        SensorTest::SetUp();
        globals_set_uva_factor(0.1);
        globals_set_uvb_factor(0.1);
        globals_set_uva_device("VEML6075");
        globals_set_uvb_device("VEML6075");
        globals_set_uvi_device("VEML6075");
    }
    Veml6075& chip() { return model<Veml6075>(); }
    // Integration-time indices written to UV_CONF, in order.
    std::vector<int> conf_writes()
    {
        std::vector<int> out;
        for (const auto& w : chip().writes(0x00)) out.push_back((w.at(0) >> 4) & 7);
        return out;
    }
    // One reading after the longest integration time has passed.
    int reading(double& uva, double& uvb, double& uvi)
    {
        wait_s(1.0);
        return veml6075_get_uvabi(0, &uva, &uvb, &uvi);
    }
};

TEST_F(Uv, CompensatedReadingsFollowTheUvLightAndIgnoreVisibleAndInfrared)
{
    // In counts per uW/cm2 at 50 ms, the factory factor 0.1 reads true.
    const struct {
        const char* name;
        double uva, uvb, visible, infrared;
    } cases[] = {
        {"UV only", 8000, 3000, 0, 0},
        {"UV under strong visible light", 8000, 3000, 200000, 0},
        {"UV under visible and infrared", 2500, 900, 150000, 300000},
        {"darkness", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        chip().light.uva.initial = c.uva;
        chip().light.uvb.initial = c.uvb;
        chip().light.visible.initial = c.visible;
        chip().light.infrared.initial = c.infrared;
        ASSERT_EQ(veml6075_initialize(0), 0);
        ASSERT_EQ(uva_init(), 0);
        ASSERT_EQ(uvb_init(), 0);
        ASSERT_EQ(uvi_init(), 0);
        // The integration time settles first: a step applies from the next
        // conversion, while the reading right after it still divides the
        // previous one.
        double a, b, i;
        for (int n = 0; n < 6; ++n) ASSERT_EQ(reading(a, b, i), 0);
        const size_t settled = chip().writes(0x00).size();
        for (int pass = 0; pass < 3; ++pass) {
            wait_s(1.0);
            ASSERT_EQ(uva_get(), 0);
            ASSERT_EQ(uvb_get(), 0);
            ASSERT_EQ(uvi_get(), 0);
            // Rounding of five counts at the shortest integration time.
            const double tol = 60.0;
            EXPECT_NEAR(globals_get_uva(var_type::latest), c.uva < 100 ? 0.0 : c.uva, tol) << "pass " << pass;
            EXPECT_NEAR(globals_get_uvb(var_type::latest), c.uvb, tol) << "pass " << pass;
            const double uvi = (c.uva * 0.1 * 0.001461 + c.uvb * 0.1 * 0.002591) / 2.0;
            EXPECT_NEAR(globals_get_uvi(var_type::latest), uvi, 0.01) << "pass " << pass;
        }
        EXPECT_EQ(chip().writes(0x00).size(), settled);
    }
}

TEST_F(Uv, IntegrationTimeStepsOncePerReadingUpToTheLongestAndDownToTheShortest)
{
    ASSERT_EQ(veml6075_initialize(0), 0);
    double a, b, i;
    // Dark: one step up per reading, then it stays at 800 ms.
    for (int n = 0; n < 6; ++n) ASSERT_EQ(reading(a, b, i), 0);
    EXPECT_EQ(conf_writes(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(chip().int_time_index(), 4);
    // Saturating light: one step down per reading, then it stays at 50 ms.
    chip().light.uva.initial = 1e6;
    for (int n = 0; n < 6; ++n) ASSERT_EQ(reading(a, b, i), 0);
    EXPECT_EQ(conf_writes(), (std::vector<int>{0, 1, 2, 3, 4, 3, 2, 1, 0}));
    EXPECT_EQ(chip().int_time_index(), 0);
}

// Readings straight after one another, while the integration time steps
// down from the longest: each reading waits for a conversion made with the
// setting that divides it, so none is off by the step's factor of two.
TEST_F(Uv, ReadingsRightAfterAStepUseTheNewSetting)
{
    ASSERT_EQ(veml6075_initialize(0), 0);
    double a, b, i;
    for (int n = 0; n < 6; ++n) ASSERT_EQ(reading(a, b, i), 0);
    ASSERT_EQ(chip().int_time_index(), 4);
    chip().light.uva.initial = 100000;  // beyond full scale at the long settings
    chip().light.uvb.initial = 3000;
    ASSERT_EQ(reading(a, b, i), 0);  // the light changed during this one
    for (int n = 0; n < 5; ++n) {
        ASSERT_EQ(veml6075_get_uvabi(0, &a, &b, &i), 0);
        EXPECT_NEAR(b, 300, 15) << "reading " << n << " at index " << chip().int_time_index();
    }
}

TEST_F(Uv, IntegrationTimeThresholdsAreTenAndNinetyPercentOfFullScale)
{
    const struct {
        const char* name;
        int start_index;  // reached with dark readings first
        uint16_t raw_uva;
        int expected_index;
    } cases[] = {
        {"just below 10 % steps up", 3, 6553, 4},
        {"at 10 % stays", 3, 6554, 3},
        {"just below 10 % at the longest time stays", 4, 6553, 4},
        {"just above 90 % steps down", 1, 58983, 0},
        {"at 90 % stays", 1, 58982, 1},
        {"just above 90 % at the shortest time stays", 0, 58983, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(veml6075_initialize(0), 0);
        double a, b, i;
        for (int n = 0; n < c.start_index; ++n) ASSERT_EQ(reading(a, b, i), 0);
        ASSERT_EQ(chip().int_time_index(), c.start_index);
        chip().set_counts(c.raw_uva, 0, 0, 0, 0);
        ASSERT_EQ(reading(a, b, i), 0);
        EXPECT_EQ(chip().int_time_index(), c.expected_index);
        // The reading itself is divided by the setting it was taken with.
        EXPECT_DOUBLE_EQ(a, c.raw_uva / static_cast<double>(1 << c.start_index));
    }
}

// A step the chip refused is no step: the driver keeps dividing by the
// setting the chip still has, and tries again at the next reading.
TEST_F(Uv, ARefusedIntegrationTimeWriteLeavesTheIndexWhereItWas)
{
    ASSERT_EQ(veml6075_initialize(0), 0);
    // UV_CONF refuses writes between 0.5 s and 2.5 s.
    scene(R"({"veml6075": {"fault": {"nak_register": [[0, -1], [0.5, 0], [2.5, -1]]}}})");
    chip().set_counts(3000, 0, 0, 0, 0);  // below 10 %: the driver wants a longer time
    double a, b, i;
    globals_set_log_level(1);
    std::string out = printed([&] { ASSERT_EQ(reading(a, b, i), 0); });
    EXPECT_NE(out.find("Error: Unable to initialize UVA/B sensor\n"), std::string::npos) << out;
    EXPECT_DOUBLE_EQ(a, 3000.0);
    EXPECT_EQ(chip().int_time_index(), 0);
    wait_until(3.0);
    // Still at 50 ms on the chip, so still divided by 1; now the step is taken.
    ASSERT_EQ(veml6075_get_uvabi(0, &a, &b, &i), 0);
    EXPECT_DOUBLE_EQ(a, 3000.0);
    EXPECT_EQ(chip().int_time_index(), 1);
    ASSERT_EQ(reading(a, b, i), 0);
    EXPECT_DOUBLE_EQ(a, 1500.0);
    EXPECT_EQ(conf_writes(), (std::vector<int>{0, 1, 2}));
}

TEST_F(Uv, UvaBelowOneHundredIsStoredAsZero)
{
    // Counts at 50 ms: UVA = raw - 2.22 * COMP1 with the dark channel at 0.
    const struct {
        const char* name;
        uint16_t uva, uvd, comp1;
        double stored;
    } cases[] = {
        {"9.9 counts read 99: zero", 21, 0, 5, 0.0},
        {"10 counts read 100: kept", 10, 0, 0, 100.0},
        {"10.9 counts read 109: kept", 22, 0, 5, 109.0},
        {"dark above UVA gives a negative value: zero", 30, 40, 40, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_EQ(uva_init(), 0);
        globals_set_uva(555.0);
        chip().set_counts(c.uva, c.uvd, 0, c.comp1, c.uvd);
        wait_s(0.1);
        ASSERT_EQ(uva_get(), 0);
        EXPECT_NEAR(globals_get_uva(var_type::latest), c.stored, 1e-9);
    }
}

TEST_F(Uv, UvbHasNoFloorAndUvaFactorScales)
{
    ASSERT_EQ(uva_init(), 0);
    ASSERT_EQ(uvb_init(), 0);
    globals_set_uva_factor(0.05);
    // A raw UVA inside the control band, so the integration time stays.
    chip().set_counts(7000, 0, 5, 0, 0);
    ASSERT_EQ(uva_get(), 0);
    ASSERT_EQ(uvb_get(), 0);
    EXPECT_DOUBLE_EQ(globals_get_uva(var_type::latest), 7000 / 0.05);
    EXPECT_DOUBLE_EQ(globals_get_uvb(var_type::latest), 5 / 0.1);
}

TEST_F(Uv, InitialisationFailures)
{
    const struct {
        const char* name;
        const char* scene;
        int code;
        const char* message;
    } cases[] = {
        {"absent", R"({"veml6075": {"fault": {"absent": 1}}})", 1, "Error: Unable to locate UVA/B sensor"},
        {"another chip", R"({"veml6075": {"id": 39}})", 2, "Error: Bad ID on UVA/B sensor"},
        {"configuration refused", R"({"veml6075": {"fault": {"nak_register": 0}}})", 3,
         "Error: Unable to initialize UVA/B sensor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        scene(c.scene);
        int rc = -99;
        std::string out = printed([&] { rc = veml6075_initialize(0); });
        EXPECT_EQ(rc, c.code);
        EXPECT_NE(out.find(std::string(c.message) + "\n"), std::string::npos) << out;
    }
}

TEST_F(Uv, ReadFaultsLeaveEveryReadingUnchanged)
{
    const struct {
        const char* name;
        const char* fault;
        const char* message;
    } cases[] = {
        {"absent", R"("absent": [[0, 0], [5, 1]])", "Error: UVI, Unable to read UVA sensor"},
        {"UVA NAKs", R"("nak_register": [[0, -1], [5, 7]])", "Error: UVI, Unable to read UVA sensor"},
        {"UVD NAKs", R"("nak_register": [[0, -1], [5, 8]])", "Error: UVI, Unable to read UVD sensor"},
        {"UVB NAKs", R"("nak_register": [[0, -1], [5, 9]])", "Error: UVI, Unable to read UVB sensor"},
        {"UVCOMP1 NAKs", R"("nak_register": [[0, -1], [5, 10]])", "Error: UVI, Unable to read UVCOMP1 value"},
        {"UVCOMP2 NAKs", R"("nak_register": [[0, -1], [5, 11]])", "Error: UVI, Unable to read UVCOMP2 value"},
    };
    const std::function<int()> gets[] = {uva_get, uvb_get, uvi_get};
    const std::function<double()> stored[] = {[] { return globals_get_uva(var_type::latest); },
                                              [] { return globals_get_uvb(var_type::latest); },
                                              [] { return globals_get_uvi(var_type::latest); }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        scene(std::string(R"({"veml6075": {"uva": [[0, 4000], [5, 9000]], "uvb": [[0, 1500], [5, 3000]], "fault": {)") +
              c.fault + "}}}");
        ASSERT_EQ(uva_init(), 0);
        ASSERT_EQ(uvb_init(), 0);
        ASSERT_EQ(uvi_init(), 0);
        wait_s(1.0);
        for (const auto& get : gets) ASSERT_EQ(get(), 0);
        double before[3];
        for (int q = 0; q < 3; ++q) before[q] = stored[q]();
        ASSERT_GT(before[0], 0.0);
        wait_until(6.0);
        for (int q = 0; q < 3; ++q) {
            int rc = 0;
            std::string out = printed([&] { rc = gets[q](); });
            EXPECT_EQ(rc, 1);
            EXPECT_NE(out.find(std::string(c.message) + "\n"), std::string::npos) << out;
            EXPECT_EQ(stored[q](), before[q]);
        }
    }
}

TEST_F(Uv, AnotherDeviceNameDisablesTheQuantities)
{
    const struct {
        const char* name;
        void (*set_device)(const char*);
        int (*init)();
        int (*get)();
        const char* message;
    } cases[] = {
        {"uva", globals_set_uva_device, uva_init, uva_get, "Error: Bad UVA device.\n"},
        {"uvb", globals_set_uvb_device, uvb_init, uvb_get, "Error: Bad UVB device.\n"},
        {"uvi", globals_set_uvi_device, uvi_init, uvi_get, "Error: Bad UVI device.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set_device("veml6075");
        EXPECT_EQ(c.init(), -1);
        int rc = 0;
        EXPECT_EQ(printed([&] { rc = c.get(); }), c.message);
        EXPECT_EQ(rc, -1);
        // Nothing was sent to the chip.
        EXPECT_TRUE(chip().accesses().empty());
    }
}

}  // namespace

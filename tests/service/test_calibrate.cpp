// Pieces of the calibrations that stand alone: the normalisation, and the
// spectrometer's tables when a reader is called again and fails.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "core/globals.h"
#include "light/h12880.h"
#include "light/spectrum.h"
#include "service/calibrate.h"
#include "sim/scene.h"
#include "tests/fixture.h"
#include "orvex_paths.h"

namespace {

// Normalises in place: only the first count entries are divided by the largest positive value
// among them. With {2, 8, 16} and count 2 the largest is 8, so the result is 0.25 and 1, and 16 is
// left as it was. A count of zero or less, or no positive value, changes nothing. In {nan, 5, 10}
// the largest is 10, and NaN stays NaN.
TEST(CalibrateNormalize, DividesByTheLargestPositiveValue)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> in;
        int count;
        std::vector<double> out;
    } cases[] = {
        {{1, 4, 2}, 3, {0.25, 1, 0.5}},
        {{-8, 2, 1}, 3, {-4, 1, 0.5}},        // negatives scale with the rest
        {{-1, -2, 0}, 3, {-1, -2, 0}},        // nothing positive: unchanged
        {{0, 0}, 2, {0, 0}},
        {{2, 4}, 0, {2, 4}},                   // nothing to do
        {{2, 4}, -3, {2, 4}},
        {{2, 8, 16}, 2, {0.25, 1, 16}},       // only the first count values
        {{nan, 5, 10}, 3, {nan, 0.5, 1}},
    };
    for (auto& c : cases) {
        calibrate_normalize_data(c.in.data(), c.count);
        for (size_t i = 0; i < c.out.size(); ++i) {
            // NaN never compares equal, so those positions are checked with isnan.
            if (std::isnan(c.out[i])) EXPECT_TRUE(std::isnan(c.in[i]));
            else EXPECT_DOUBLE_EQ(c.in[i], c.out[i]) << "index " << i;
        }
    }
    // The test only requires that this call returns.
    calibrate_normalize_data(nullptr, 3);
}

class SpectrometerTables : public orvex_test::MeterTest {};

// The verification reads the tables again; when that fails, the captures
// after it go on without the table instead of reading before its start.
TEST_F(SpectrometerTables, AFailedReReadLeavesNoEmptyTableInUse)
{
    globals_set_spectrum_device("h12880");
    globals_set_log_to_console(true);
    globals_set_log_level(1);
    scene(R"({"spectrum": {"source": "blackbody", "temperature_k": 3000}})");
    ASSERT_EQ(spectrum_init(), 0);
    std::array<double, SPECTRUM_POINTS> nm{};
    std::array<double, SPECTRUM_POINTS> v{};
    // The first capture runs while both table files exist.
    ASSERT_EQ(h12880_get_spectrum(0, 128000, nm.data(), v.data(), SPECTRUM_POINTS, true, true, true), 0);

    // host maps the device path to the test's directory, so the files vanish before the readers
    // are called again.
    for (const char* name : {"h12880-typ-rsp.csv", "orvex-input-filter.csv"})
        std::filesystem::remove(host(std::string("/home/root/config/") + name));
    // Both readers must now report failure.
    EXPECT_NE(h12880_read_wavelength_sensitivty_file(), 0);
    EXPECT_NE(h12880_read_input_filter_file(), 0);
    int r = 1;
    const std::string out = orvex_test::printed(
        [&] { r = h12880_get_spectrum(0, 128000, nm.data(), v.data(), SPECTRUM_POINTS, true, true, true); });
    // Without the tables the signal is weak, but the capture completes.
    EXPECT_TRUE(r == 0 || r == -3) << r;
    // Each missing table gets its own message in the capture's output.
    EXPECT_NE(out.find("Error: Spectrometer sensitivity unknown"), std::string::npos) << out;
    EXPECT_NE(out.find("Error: Input filter transmittance unknown"), std::string::npos) << out;
}

}  // namespace

namespace {

// The scene keys of the calibration benches refuse what makes no sense.
TEST(CalibrationScenes, BadCoversAndHygrometerErrorsAreRefusedByName)
{
    // The transmittance cases are refused when it is missing, 0 or 1.5. They are also refused when
    // its wavelengths fall from 500 to 400, or when a row holds three values. The other cases
    // cover a negative or out-of-range cover flag and non-numeric or out-of-range hygrometer
    // errors.
    const struct {
        const char* scene;
        const char* names;
    } cases[] = {
        {R"({"spectrum": {"cover": {}}})", "spectrum.cover.transmittance"},
        {R"({"spectrum": {"cover": {"transmittance": 0}}})", "spectrum.cover.transmittance"},
        {R"({"spectrum": {"cover": {"transmittance": 1.5}}})", "spectrum.cover.transmittance"},
        {R"({"spectrum": {"cover": {"transmittance": [[500, 0.5], [400, 0.6]]}}})", "spectrum.cover.transmittance"},
        {R"({"spectrum": {"cover": {"transmittance": [[500, 0.5, 1]]}}})", "spectrum.cover.transmittance"},
        {R"({"spectrum": {"cover": {"transmittance": 0.5, "fitted_at_confirmation": -1}}})",
         "spectrum.cover.fitted_at_confirmation"},
        {R"({"spectrum": {"cover": {"transmittance": 0.5, "fitted": 2}}})", "spectrum.cover.fitted"},
        {R"({"hdc2080": {"temperature_error": "warm"}})", "hdc2080.temperature_error"},
        {R"({"hdc2080": {"rh_error": 80}})", "hdc2080.rh_error"},
    };
    // One directory serves every Meter in this test.
    orvex_test::TempDir dir;
    for (const auto& c : cases) {
        sim::Meter meter(dir.path());
        try {
            meter.configure(nlohmann::json::parse(c.scene));
            ADD_FAILURE() << c.scene << " was accepted";
        } catch (const sim::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << c.scene << ": " << e.what();
        }
    }
    // The named calibration bench scenes from the source tree must configure without error.
    for (const char* name : {"cal-dark-sealed", "cal-light-550lux", "cal-uva-1500", "cal-hygrometer",
                             "cal-broadband-cover", "cal-lamp-2856k"}) {
        sim::Meter meter(dir.path());
        const std::string path = std::string(ORVEX_SOURCE_DIR) + "/scenes/" + name + ".json";
        EXPECT_NO_THROW(meter.configure(sim::parse_scene(orvex_test::slurp(path), name))) << name;
    }
}

}  // namespace

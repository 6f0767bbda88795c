// The virtual meter's optics: the photometer's light and amplifier, the
// spectrometer's readout, the PWM sysfs, and the scene keys that drive them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <string>
#include <vector>

#include "core/config.h"
#include "light/dazud.h"
#include "light/h12880.h"
#include "service/calibrate.h"
#include "sim/gpio.h"
#include "sim/optics_data.h"
#include "sim/photometer.h"
#include "sim/pwm.h"
#include "sim/spectrometer.h"
#include "tests/fixture.h"

namespace {

class Optics : public orvex_test::MeterTest {
protected:
    // Mean and modulation (max - min) / (max + min) of lux over one second.
    std::pair<double, double> mean_and_modulation(sim::Photometer& p)
    {
        // lo starts huge so that the first sample replaces it. With a fully dark minimum the
        // modulation is (hi − 0)/(hi + 0) = 1.
        double sum = 0, lo = 1e300, hi = 0;
        // 150000 samples over one second hold whole periods at 50, 100, 120 and 300 Hz, so the
        // mean is not biased by a partial cycle.
        const int n = 150000;
        for (int i = 0; i < n; ++i) {
            const double lux = p.lux(i / 150000.0);
            sum += lux;
            lo = std::min(lo, lux);
            hi = std::max(hi, lux);
        }
        return {sum / n, (hi - lo) / (hi + lo)};
    }
    std::string write(const std::string& name, const std::string& text)
    {
        // The file goes in the fixture's directory, and the path is returned so it can be spliced
        // into a scene's "file" key.
        const std::string path = dir_.path() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
};

TEST_F(Optics, WaveformsKeepTheirMeanAndModulation)
{
    std::string triangle;
    // The file holds times 0 to 9.9 s, with values rising 0 to 49 and falling 50 to 1. Its minimum
    // is 0, so its modulation is 1.
    for (int i = 0; i < 100; ++i) triangle += std::to_string(i * 0.1) + "," + std::to_string(i < 50 ? i : 100 - i) + "\n";
    struct Case {
        std::string light;
        double modulation;  // < 0: not checked
    } cases[] = {
        {R"("waveform": "steady")", 0.0},
        {R"("waveform": "sine", "frequency_hz": 120, "modulation": 0.3)", 0.3},
        {R"("waveform": "square", "frequency_hz": 100, "duty": 0.25)", 1.0},
        {R"("waveform": "square", "frequency_hz": 100, "duty": 0.7, "modulation": 0.4)", 0.4},
        {R"("waveform": "triangle", "frequency_hz": 50, "modulation": 0.5)", 0.5},
        {R"("waveform": "harmonics", "harmonics": [[100, 0.2, 0], [300, 0.1, 90]])", -1},
        {R"("waveform": "mains", "mains_hz": 50, "modulation": 0.2)", -1},
        {R"("waveform": "file", "file": ")" + write("tri.csv", triangle) + "\"", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.light);
        // Every case uses 200 lux, so the waveform may change only the shape, never the mean.
        scene(R"({"light": {"lux": 200, )" + c.light + "}}");
        auto [mean, modulation] = mean_and_modulation(model<sim::Photometer>());
        EXPECT_NEAR(mean, 200, 0.5);
        if (c.modulation >= 0) {
            EXPECT_NEAR(modulation, c.modulation, 0.005);
        }
    }
}

TEST_F(Optics, IlluminanceFollowsItsTimeline)
{
    // The timeline holds [time, lux] points. At 1.0 s it reads exactly 100, not the 460 linear
    // interpolation would give, so each value holds until the next point.
    scene(R"({"light": {"lux": [[0, 100], [2.5, 1000]]}})");
    EXPECT_EQ(model<sim::Photometer>().lux(1.0), 100);
    EXPECT_EQ(model<sim::Photometer>().lux(3.0), 1000);
}

TEST_F(Optics, StagesAmplifyTheVoltageAcrossTheSelectedResistor)
{
    scene(R"({"light": {"lux": 100, "noise_volts": 0, "dark_volts": [0.01, 0.02, 0.03]}})");
    auto& p = model<sim::Photometer>();
    // Before dazud_init no resistor is selected, and stage 1 sits at the rail.
    EXPECT_EQ(p.stage_volts(1, 0.0), sim::Photometer::kRailVolts) << "no resistor: no feedback";
    dazud_init();
    struct Case {
        int rf;
        double ohms, dark;
    } cases[] = {{1, 3000, 0.01}, {2, 1e6, 0.02}, {3, 1e7, 0.03}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rf);
        dazud_use_rf(c.rf);
        const double t = meter().now_s();
        // The stage 1 voltage is lux × 6e-10 A/lux × ohms plus that resistor's dark offset. For
        // example, Rf 2 gives 100 × 6e-10 × 1e6 + 0.02 = 0.08 V.
        const double v1 = 100 * 6e-10 * c.ohms + c.dark;
        // Settled to a few nanovolts after the 100 ms the switch waits.
        EXPECT_NEAR(p.stage_volts(1, t), v1, 1e-6);
        EXPECT_NEAR(p.stage_volts(2, t), std::min(17 * v1, sim::Photometer::kRailVolts), 1e-6);
        // Stage 3 clips at the rail, as on Rf 3 where 131 × 0.63 V is far above it.
        EXPECT_NEAR(p.stage_volts(3, t), std::min(131 * v1, sim::Photometer::kRailVolts), 1e-6);
    }
}

TEST_F(Optics, AfterASwitchTheOutputSettles)
{
    // settle_ms is the time constant of the exponential approach to the new output.
    scene(R"({"light": {"lux": 1000, "noise_volts": 0, "settle_ms": 5}})");
    dazud_init();
    auto& p = model<sim::Photometer>();
    const double before = p.stage_volts(1, meter().now_s());
    dazud_use_rf(2);
    const auto& h = model<sim::Gpio>().history(50);
    // Settling is timed from the last write to GPIO 50 during the switch.
    const double switched = h.back().t_s;  // the last write of the switch-over
    const double after = p.stage_volts(1, switched + 1.0);
    EXPECT_NEAR(p.stage_volts(1, switched), before, 1e-12);
    // One time constant, 5 ms, leaves e^-1 ≈ 0.368 of the step still to go.
    EXPECT_NEAR(p.stage_volts(1, switched + 0.005), after + (before - after) * std::exp(-1.0), 1e-9);
    // 100 ms is twenty time constants, so the remainder is below 1 µV.
    EXPECT_NEAR(p.stage_volts(1, switched + 0.1), after, 1e-6) << "settled when the firmware measures";
}

// A burst is what its samples one at a time would be, whether it falls in
// a switch-over's settling, after it, before it or across its start.
TEST_F(Optics, ABurstGivesWhatItsSamplesGiveOneAtATime)
{
    scene(R"({"light": {"lux": 1000, "noise_volts": 0, "settle_ms": 5}})");
    dazud_init();
    auto& p = model<sim::Photometer>();
    dazud_use_rf(2);
    const double switched = model<sim::Gpio>().history(50).back().t_s;
    const struct {
        const char* name;
        double from_s;  // after the switch-over
        int n;
    } cases[] = {
        {"while settling", 0.0, 200},
        {"settling to settled", 0.099, 100},
        {"settled", 0.2, 300},
        {"before the switch", -0.05, 100},
        {"across the switch", -0.001, 100},
        {"empty", 0.2, 0},
    };
    for (int stage = 1; stage <= 3; ++stage) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", stage " + std::to_string(stage));
            // The burst is prefilled with -1, so any entry left unwritten fails the comparison.
            std::vector<double> t(static_cast<size_t>(c.n)), burst(t.size(), -1);
            // Samples are spaced at 15000 per second from the case's start relative to the switch.
            for (size_t i = 0; i < t.size(); ++i) t[i] = switched + c.from_s + static_cast<double>(i) / 15000;
            p.stage_volts(stage, t.data(), c.n, burst.data());
            // Exact equality is required, not near.
            for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(burst[i], p.stage_volts(stage, t[i])) << i;
        }
    }
}

TEST_F(Optics, BadLightKeysAreRefusedByName)
{
    struct Case {
        std::string light;
        std::string says;
    } cases[] = {
        {R"("waveform": "sawtooth")", "light.waveform"},
        {R"("mains_hz": 55)", "light.mains_hz"},
        {R"("waveform": "harmonics")", "light.harmonics"},
        {R"("harmonics": [[100, 0.1]])", "light.harmonics"},
        {R"("waveform": "file")", "light.file"},
        {R"("file": "/nonexistent.csv")", "cannot read /nonexistent.csv"},
        {R"("file": ")" + write("bad.csv", "0,1\n0.1,two\n") + "\"", "bad.csv:2"},
        {R"("dark_volts": [0.01, 0.02])", "light.dark_volts"},
        {R"("lux": -1)", "light.lux"},
        {R"("colour": "red")", "light.colour"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.light);
        // A scene that is refused throws SceneError, whose message must name the offending key or
        // file.
        try {
            scene(R"({"light": {)" + c.light + "}}");
            ADD_FAILURE() << "accepted";
        } catch (const sim::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST_F(Optics, PixelsSeeTheSourceThroughTheSlit)
{
    struct Case {
        std::string spectrum;
        double peak_nm;
    } cases[] = {
        {R"("source": "lines", "lines": [[500, 1], [650, 0.5]])", 500},
        {R"("source": "led", "gaussians": [[450, 20, 1], [560, 100, 0.3]])", 450},
        {R"("source": "file", "file": ")" + write("s.csv", "500,0\n600,1\n700,0\n") + "\"", 600},
        {R"("source": "blackbody", "temperature_k": 6000)", 483},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spectrum);
        scene(R"({"spectrum": {)" + c.spectrum + "}}");
        auto& s = model<sim::Spectrometer>();
        // The relative signal, divided by what the unit's own optics do to it.
        int best = 1;
        double best_v = 0;
        for (int p = 1; p <= sim::Spectrometer::kPixels; ++p) {
            const double nm = s.pixel_nm(p);
            // Dividing out the sensor response and the input optic's transmittance recovers the
            // source's own shape, so its peak can be compared with the scene.
            const double v = s.pixel_signal(p) /
                             (sim::optics::sensor_response(nm) * sim::optics::input_optic_transmittance(nm));
            if (v > best_v) {
                best_v = v;
                best = p;
            }
        }
        // A 2.5 nm tolerance allows for the pixel spacing.
        EXPECT_NEAR(s.pixel_nm(best), c.peak_nm, 2.5);
    }
}

TEST_F(Optics, TheSignalGrowsWithTheIntegrationTime)
{
    scene(R"({"spectrum": {"noise_volts": 0, "volts_per_s": 5}})");
    config_read();
    calibrate_init();
    h12880_init();
    // Each array holds 233 points, the count passed to h12880_get_spectrum.
    std::array<double, 233> nm{}, v100{}, v200{};
    // The integration time is 100000, which the message gives as 0.1 s. The return value -3 is
    // expected here and read as a weak signal.
    ASSERT_EQ(h12880_get_spectrum(0, 100000, nm.data(), v100.data(), 233, false, false, true), -3) << "weak at 0.1 s";
    ASSERT_EQ(h12880_get_spectrum(0, 200000, nm.data(), v200.data(), 233, false, false, true), -3);
    const size_t top = static_cast<size_t>(std::max_element(v200.begin(), v200.end()) - v200.begin());
    // Doubling the integration time doubles the signal at the strongest pixel.
    EXPECT_NEAR(v200[top] / v100[top], 2.0, 0.005);
    // 5 V/s × 0.2 s gives 1 V.
    EXPECT_NEAR(v200[top], 5 * 0.2, 0.002) << "volts_per_s at the strongest pixel";
}

TEST_F(Optics, WithoutItsClockTheSensorIdles)
{
    scene(R"({"spectrum": {"noise_volts": 0, "floor_volts": 0.5}})");
    auto& s = model<sim::Spectrometer>();
    // With no clock pulses the video output sits a fixed step above the floor.
    EXPECT_DOUBLE_EQ(s.video_volts(meter().now_s()), 0.5 + sim::Spectrometer::kIdleAboveFloor);
}

TEST_F(Optics, BadSpectrumKeysAreRefusedByName)
{
    struct Case {
        std::string spectrum;
        std::string says;
    } cases[] = {
        {R"("source": "sun")", "spectrum.source"},
        {R"("source": "lines")", "spectrum.lines"},
        {R"("source": "lines", "lines": [[550]])", "spectrum.lines"},
        {R"("source": "led", "gaussians": [[550, 0, 1]])", "spectrum.gaussians"},
        {R"("source": "file", "file": ")" + write("b.csv", "400,1\n390,1\n") + "\"", "b.csv:2"},
        {R"("wavelength_coefficients": [1, 2, 3])", "spectrum.wavelength_coefficients"},
        {R"("temperature_k": 500)", "spectrum.temperature_k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spectrum);
        try {
            scene(R"({"spectrum": {)" + c.spectrum + "}}");
            ADD_FAILURE() << "accepted";
        } catch (const sim::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST_F(Optics, CieIlluminantsComeFromColord)
{
    // The test is skipped rather than failed when the colord illuminant files are absent.
    if (!std::filesystem::exists(std::string(sim::optics::kColordIlluminants) + "CIE-D65.sp"))
        GTEST_SKIP() << "colord-data is not installed";
    for (const char* name : {"A", "D50", "D65", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"}) {
        scene(std::string(R"({"spectrum": {"source": ")") + name + "\"}}");
        double top = 0;
        for (int p = 1; p <= sim::Spectrometer::kPixels; ++p) top = std::max(top, model<sim::Spectrometer>().pixel_signal(p));
        // Each illuminant is scaled so that its strongest pixel reads exactly 1.
        EXPECT_DOUBLE_EQ(top, 1.0) << name;
    }
}

TEST_F(Optics, PwmFollowsTheKernelsRules)
{
    // Returns 0 on success or minus the errno of the open or the write.
    auto write_attr = [](const std::string& path, const std::string& text) {
        const int fd = platform::open(path.c_str(), O_WRONLY);
        if (fd < 0) return -errno;
        const ssize_t n = platform::write(fd, text.data(), text.size());
        // errno is saved before close, so close cannot overwrite it.
        const int err = n < 0 ? errno : 0;
        platform::close(fd);
        return -err;
    };
    const std::string chip = "/sys/class/pwm/pwmchip8/";
    EXPECT_EQ(write_attr(chip + "pwm1/period", "1000"), -ENOENT) << "not exported yet";
    EXPECT_EQ(write_attr(chip + "export", "1"), 0);
    EXPECT_EQ(write_attr(chip + "export", "1"), -EBUSY);
    // Each chip has two channels, numbered 0 and 1, so channel 2 is refused.
    EXPECT_EQ(write_attr(chip + "export", "2"), -EINVAL) << "two channels per chip";
    EXPECT_EQ(write_attr(chip + "pwm1/enable", "1"), -EINVAL) << "no period yet";
    // With no period yet, any nonzero duty exceeds it.
    EXPECT_EQ(write_attr(chip + "pwm1/duty_cycle", "500"), -EINVAL) << "above the period";
    EXPECT_EQ(write_attr(chip + "pwm1/period", "1000"), 0);
    EXPECT_EQ(write_attr(chip + "pwm1/duty_cycle", "500"), 0);
    // A period may not drop below the duty already set.
    EXPECT_EQ(write_attr(chip + "pwm1/period", "400"), -EINVAL) << "below the duty cycle";
    EXPECT_EQ(write_attr(chip + "pwm1/enable", "1"), 0);
    const auto& c = model<sim::Pwm>().channel(8, 1);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.period_ns, 1000);
    EXPECT_EQ(write_attr(chip + "unexport", "1"), 0);
    // After unexport the model shows the channel as no longer exported.
    EXPECT_FALSE(model<sim::Pwm>().channel(8, 1).exported);
    // Only pwmchip8 exists, so export on pwmchip3 fails with ENOENT.
    EXPECT_EQ(write_attr("/sys/class/pwm/pwmchip3/export", "0"), -ENOENT);
}

}  // namespace

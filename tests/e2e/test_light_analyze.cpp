// orvex-analyze as a person runs it: the meter's analysis on files.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <png.h>
#include <fstream>
#include <numbers>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/command.h"
#include "core/globals.h"
#include "light/adv_math.h"
#include "light/specrend.h"
#include "sim/optics_data.h"
#include "tests/fixture.h"
#include "orvex_paths.h"

namespace {

// The outcome of one orvex-analyze run: its exit status, what it wrote to standard output, and
// what it wrote to standard error (read back from a file, since only standard output is captured).
struct AnalyzeResult {
    int status;
    std::string out;
    std::string err;
};

const std::string kTool = std::string(ORVEX_BINARY_DIR) + "/orvex-analyze";

// Runs the tool through the shell with standard error sent to dir/stderr, which each call
// overwrites and reads back at once. The arguments are pasted in unquoted, so a path holding
// spaces or shell characters must be quoted by the caller, as the escaped file name case does.
AnalyzeResult analyze(const std::string& args, const orvex_test::TempDir& dir)
{
    const std::string err_file = dir.path() + "/stderr";
    const std::string cmd = kTool + " " + args + " 2>" + err_file;
    orvex_test::CommandResult c = orvex_test::run_command(cmd);
    AnalyzeResult r{c.status, std::move(c.out), ""};
    r.err = orvex_test::slurp(err_file);
    return r;
}

// Writes text to dir/name, replacing any earlier file of that name, and returns the path so the
// case can pass it straight to the tool.
std::string write(const orvex_test::TempDir& dir, const std::string& name, const std::string& text)
{
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

class Analyze : public ::testing::Test {
protected:
    // The skip keeps a build without the tool from failing the suite. The reset is needed because
    // the flicker test sets VF61 and the line filter globals for its in-process reference, and the
    // next test must not inherit them.
    void SetUp() override
    {
        if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "orvex-analyze is not built";
        globals_set_defaults();
    }
    orvex_test::TempDir dir_;
};

// A lamp with 60 Hz hum, written as a capture file.
std::pair<std::vector<double>, std::vector<double>> lamp(double rate)
{
    // Always 15000 samples whatever the rate: times in ms, volts of 0.8 plus 0.3 at 100 Hz plus
    // 0.05 at 60 Hz. At 15000 Hz this spans 1 s; at 16972 Hz about 0.884 s.
    std::vector<double> t, v;
    for (int i = 0; i < 15000; ++i) {
        const double s = i / rate;
        t.push_back(s * 1000);
        v.push_back(0.8 + 0.3 * std::sin(2 * std::numbers::pi * 100 * s) + 0.05 * std::sin(2 * std::numbers::pi * 60 * s));
    }
    return {t, v};
}

// One "a,b" line per index of a; b must be at least as long. %.17g writes each double with enough
// digits to read back the same value, which is what lets the tests compare the tool's numbers to
// in-process ones with exact equality. Two such numbers fit well within the 80-byte line.
std::string as_file(const std::vector<double>& a, const std::vector<double>& b)
{
    std::string text;
    char line[80];
    for (size_t i = 0; i < a.size(); ++i) {
        std::snprintf(line, sizeof line, "%.17g,%.17g\n", a[i], b[i]);
        text += line;
    }
    return text;
}

TEST_F(Analyze, FlickerPrintsWhatTheMeterComputes)
{
    // Each case pairs the command-line options with the globals and offset that make the
    // in-process computation match them.
    struct Case {
        const char* options;
        bool vf61;
        bool line_filter;
        double offset;
    } cases[] = {
        {"", false, true, 0.0},
        {"--vf61", true, true, 0.0},
        {"--no-line-filter --offset 0.1", false, false, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // The VF61 case captures at 16972 Hz, the rate the tool reports for a VF61 capture.
        auto [t, v] = lamp(c.vf61 ? 16972 : 15000);
        const std::string file = write(dir_, "capture.csv", as_file(t, v));
        AnalyzeResult r = analyze("flicker " + file + " " + c.options, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto j = nlohmann::json::parse(r.out);

        // The same options applied in-process, so adv_math_get_data_1 over the very samples
        // written to the file must give bit-for-bit what the tool printed.
        globals_set_vf61(c.vf61);
        globals_set_line_freq_filter(c.line_filter);
        double avg, min, max, dc, perc, idx, svm;
        std::array<double, 10> freq{}, share{};
        adv_math_get_data_1(t.data(), v.data(), 15000, c.offset, &avg, &min, &max, &dc, &perc, &idx, &svm, freq.data(),
                            share.data());
        EXPECT_EQ(j["avg"].get<double>(), avg);
        EXPECT_EQ(j["min"].get<double>(), min);
        EXPECT_EQ(j["max"].get<double>(), max);
        EXPECT_EQ(j["duty_cycle"].get<double>(), dc);
        EXPECT_EQ(j["flicker_percent"].get<double>(), perc);
        EXPECT_EQ(j["flicker_index"].get<double>(), idx);
        EXPECT_EQ(j["svm"].get<double>(), svm);
        EXPECT_EQ(j["frequencies"].get<std::vector<double>>(), std::vector<double>(freq.begin(), freq.end()));
        EXPECT_EQ(j["shares"].get<std::vector<double>>(), std::vector<double>(share.begin(), share.end()));
        // The second listed frequency must be exactly 100, the frequency of the lamp's strongest
        // ripple.
        EXPECT_EQ(j["frequencies"][1].get<double>(), 100.0);
    }
}

TEST_F(Analyze, CctOfThePointsAsGiven)
{
    std::vector<double> nm, value;
    // A 3000 K blackbody sampled every 10 nm from 350 to 850 nm, 51 points. The file starts with a
    // comment and a blank line, which the tool must pass over.
    for (int w = 350; w <= 850; w += 10) {
        nm.push_back(w);
        value.push_back(sim::optics::planck(w, 3000));
    }
    AnalyzeResult r = analyze("cct " + write(dir_, "s.csv", "# a comment\n\n" + as_file(nm, value)), dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    double cct = 0, x = 0, y = 0;
    // The reference CCT and chromaticity come from the library itself; both calls return 0 on
    // success.
    ASSERT_EQ(spectrum_to_cct(nm.data(), value.data(), static_cast<int>(nm.size()), &cct), 0);
    ASSERT_EQ(spectrum_to_xy(nm.data(), value.data(), static_cast<int>(nm.size()), &x, &y), 0);
    EXPECT_EQ(j["cct"].get<double>(), cct);
    EXPECT_EQ(j["x"].get<double>(), x);
    EXPECT_EQ(j["y"].get<double>(), y);
    // Beyond matching the library, the result must land within 60 K of the blackbody's true
    // temperature.
    EXPECT_NEAR(cct, 3000, 60);
}

TEST_F(Analyze, SpectrumResamplesFindsPeaksAndWeighsWithTheCurves)
{
    std::vector<double> nm, value;
    // Pixels 6 to 238 give 233 wavelengths, the count checked below. The spectrum is a 0.2 floor
    // with Gaussian peaks of 3 at 450 nm and 2 at 610 nm.
    for (int p = 6; p < 239; ++p) {
        const double w = sim::optics::pixel_nm(sim::optics::kWavelengthCoefficients, p);
        nm.push_back(w);
        value.push_back(0.2 + 3.0 * std::exp(-(w - 450) * (w - 450) / 50.0) + 2.0 * std::exp(-(w - 610) * (w - 610) / 50.0));
    }
    const std::string file = write(dir_, "s.csv", as_file(nm, value));
    std::string circadian, visual;
    // The weighting curves are taken from the committed factory files and written beside the
    // spectrum.
    for (const auto& [name, text] : sim::optics::committed_factory_files()) {
        if (name == "circadian.csv") circadian = write(dir_, name, text);
        if (name == "visual.csv") visual = write(dir_, name, text);
    }
    AnalyzeResult plain = analyze("spectrum " + file, dir_);
    ASSERT_EQ(plain.status, 0) << plain.err;
    auto j = nlohmann::json::parse(plain.out);
    EXPECT_EQ(j["points"], 233);
    EXPECT_FALSE(j.contains("mp_ratio"));
    ASSERT_EQ(j["peaks"].size(), 2u);
    EXPECT_NEAR(j["peaks"][0].get<int>(), 450, 1);
    EXPECT_NEAR(j["peaks"][1].get<int>(), 610, 1);
    // The fixed grid runs from 350 nm in 5 nm steps, 101 points to 850 nm; index 20 is 350 + 20 ×
    // 5 = 450 nm, the taller peak, which is why its value is checked near 1.
    ASSERT_EQ(j["fixed_5nm"]["nm"].size(), 101u);
    EXPECT_EQ(j["fixed_5nm"]["nm"][0], 350.0);
    // Normalised to the 450 nm line.
    EXPECT_NEAR(j["fixed_5nm"]["value"][20].get<double>(), 1.0, 0.1);
    EXPECT_GT(j["cct"].get<double>(), 0.0);

    // mp_ratio appears only when both weighting curves are given.
    AnalyzeResult weighed = analyze("spectrum " + file + " --circadian " + circadian + " --visual " + visual, dir_);
    ASSERT_EQ(weighed.status, 0) << weighed.err;
    j = nlohmann::json::parse(weighed.out);
    // Mostly blue light: far more melanopic than photopic.
    EXPECT_GT(j["mp_ratio"].get<double>(), 1.0);
}

TEST_F(Analyze, BadFilesAndCommandLinesGetAClearError)
{
    // good is a valid two-point file. sixty holds 60 points from 380 to 675 nm, one short of the
    // 61 a weighting curve needs.
    const std::string good = write(dir_, "good.csv", "400,1\n500,1\n");
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += std::to_string(380 + 5 * i) + ",1\n";
    // In these cases a bad file ends with status 1 and a bad command line with status 2; says is a
    // piece of the expected standard error text.
    struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"flicker " + write(dir_, "a.csv", "0,1\n0.066,x\n"), 1, "a.csv:2: expected \"time_ms,volts\", got \"0.066,x\""},
        {"flicker " + write(dir_, "b.csv", "0,1\n\n0.1 1.2\n"), 1, "b.csv:3: expected \"time_ms,volts\""},
        {"cct " + write(dir_, "c.csv", "500,1,2\n"), 1, "c.csv:1: expected \"nm,value\""},
        {"cct " + write(dir_, "d.csv", ""), 1, "d.csv: no \"nm,value\" lines"},
        {"cct " + write(dir_, "e.csv", "100,1\n200,1\n"), 1, "e.csv: no colour"},
        {"flicker " + dir_.path() + "/missing.csv", 1, "cannot read"},
        {"spectrum " + good + " --circadian " + write(dir_, "f.csv", sixty) + " --visual " + good, 1,
         "f.csv: 60 lines; a weighting curve needs 61 to 100"},
        {"spectrum " + good + " --circadian " + good, 2, "--circadian and --visual go together"},
        {"flicker " + good + " --offset volts", 2, "--offset: \"volts\" is not a number of volts"},
        {"cct " + good + " --vf61", 2, "unknown option \"--vf61\" for cct"},
        {"colour " + good, 2, "unknown analysis \"colour\""},
        {"flicker", 2, "usage: orvex-analyze"},
    };
    // A refused run must print nothing on standard output, so nothing downstream reads a partial
    // result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        AnalyzeResult r = analyze(c.args, dir_);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// A capture file: n samples of light(t) at rate, times in ms.
std::string capture(double rate, int n, const std::function<double(double)>& light)
{
    // light takes seconds while the file's times are in milliseconds: sample i sits at i / rate ×
    // 1000 ms.
    std::vector<double> t, v;
    for (int i = 0; i < n; ++i) {
        t.push_back(i / rate * 1000.0);
        v.push_back(light(i / rate));
    }
    return as_file(t, v);
}

double square100(double t)
{
    // A 100 Hz square wave: 2.0 in the first half of each 10 ms period, 0.0 in the second. t =
    // 0.003 gives a fraction of 0.3 and 2.0; t = 0.007 gives 0.7 and 0.0. The 1e-9 margin sends a
    // fraction that rounds to just under 0.5 to the low half.
    return t * 100 - std::floor(t * 100) < 0.5 - 1e-9 ? 2.0 : 0.0;
}

TEST_F(Analyze, CapturesThatAreNotTheMetersAreRefused)
{
    auto sine = [](double t) { return 1.0 + 0.5 * std::sin(2 * std::numbers::pi * 100 * t); };
    // Sample 16 sits at 16/15 = 1.0666… ms and its line is the first to begin with "1.0666".
    // Rewriting it as 1.1199 keeps it below sample 17 at 1.1333 ms, so times still rise but the
    // spacing is uneven.
    std::string uneven = capture(15000, 15000, sine);
    uneven.replace(uneven.find("\n1.0666") + 1, 6, "1.1199");  // one late sample, times still rising
    // Indexes 100 to 109 are left out, so 15000 lines remain. The 101st sample is index 110 at
    // 7.333333 ms and the one before is index 99 at 6.6 ms, giving the 0.733333 ms gap in the
    // message.
    std::string gap;
    for (int i = 0; i < 15010; ++i)
        if (i < 100 || i >= 110) gap += std::to_string((i / 15000.0) * 1000.0) + ",1\n";
    // The third sample, 0.05 ms, comes before the second, 0.0666 ms; the rest follow at i/15 ms.
    std::string back = "0,1\n0.0666,1\n0.05,1\n";
    for (int i = 3; i < 15000; ++i) back += std::to_string(i / 15.0) + ",1\n";
    // Every one of these captures is refused with status 1 and an explanation of what the meter
    // analyses instead.
    struct Case {
        std::string args;
        std::string says;
    } cases[] = {
        {"flicker " + write(dir_, "short.csv", capture(15000, 12000, sine)),
         "12000 samples at 15000 Hz (0.8 s); the meter analyses 15000 samples at 15000 Hz (1 s). --resample"},
        {"flicker " + write(dir_, "long.csv", capture(15000, 20000, sine)), "20000 samples at 15000 Hz (1.333 s)"},
        {"flicker " + write(dir_, "slow.csv", capture(10000, 15000, sine)), "15000 samples at 10000 Hz (1.5 s)"},
        {"flicker " + write(dir_, "vf50.csv", capture(15000, 15000, sine)) + " --vf61",
         "the meter analyses 15000 samples at 16972 Hz (0.8838 s) (a VF61 capture)"},
        {"flicker " + write(dir_, "uneven.csv", uneven), "15000 samples at 15000 Hz (1 s), unevenly spaced"},
        {"flicker " + write(dir_, "back.csv", back), "back.csv: time of sample 3 (0.05 ms) is not after the one before"},
        {"flicker " + write(dir_, "gap.csv", gap) + " --resample", "a gap of 0.733333 ms before sample 101"},
        {"flicker " + write(dir_, "short2.csv", capture(15000, 12000, sine)) + " --resample",
         "0.7999 s of samples; 15000 samples at 15000 Hz need 0.9999 s, and resampling cannot add time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        AnalyzeResult r = analyze(c.args, dir_);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(Analyze, UnsafeLinesAreRefusedWithoutEchoingThem)
{
    const std::string good = "0,1\n";
    // Each case is a valid first line followed by a bad second line.
    struct Case {
        std::string name;
        std::string text;
        std::string says;
    } cases[] = {
        {"long.csv", good + "0.1," + std::string(300, '1') + "\n", "long.csv:2: line longer than 256 bytes"},
        {"huge.csv", good + std::string(100000, '7'), "huge.csv:2: line longer than 256 bytes"},
        {"nan.csv", good + "0.1,nan\n", "nan.csv:2: not a finite number in \"0.1,nan\""},
        {"inf.csv", good + "inf,1\n", "inf.csv:2: not a finite number"},
        {"big.csv", good + "0.1,1e999\n", "big.csv:2: not a finite number"},
        {"esc.csv", good + "0.1,\x1b[2J1\n", "esc.csv:2: control byte 0x1b in column 5; the line is not shown"},
        {"nul.csv", good + std::string("0.1,1\0x\n", 8), "nul.csv:2: control byte 0x00 in column 6"},
    };
    // Besides the message, standard error must stay short and carry no byte below 0x20 except
    // newline, so neither the 100000-byte line nor the escape sequence is echoed back to the
    // terminal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyzeResult r = analyze("flicker " + write(dir_, c.name, c.text), dir_);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 400u);
        for (const char ch : r.err) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << r.err;
    }
    // A file name with a control byte is shown escaped.
    AnalyzeResult r = analyze("cct '" + dir_.path() + "/no\x1b" "file.csv'", dir_);
    // The literal is split after \x1b because a hex escape would otherwise also take in the "f" of
    // "file"; the single quotes pass the byte through the shell as part of one argument.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no\\x1bfile.csv"), std::string::npos) << r.err;
    // Spectra must rise in wavelength; --lux goes with an action spectrum.
    const std::string falling = write(dir_, "falling.csv", "400,1\n500,1\n450,1\n");
    // The third point, 450 nm, falls below the second's 500 nm.
    r = analyze("spectrum " + falling, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("falling.csv: point 3 (450 nm) does not come after the one before (500 nm)"),
              std::string::npos)
        << r.err;
    // --lux alone is a command-line error, status 2.
    r = analyze("spectrum " + write(dir_, "s.csv", "400,1\n500,1\n") + " --lux 100", dir_);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--lux needs --melanopic"), std::string::npos) << r.err;
}

TEST_F(Analyze, ResampledFiftyKilohertzCaptureGivesTheTrueFrequency)
{
    // 50000 samples at 50 kHz are one second of the 100 Hz square wave, more samples and a faster
    // rate than the meter takes.
    const std::string file = write(dir_, "fast.csv", capture(50000, 50000, square100));
    AnalyzeResult refused = analyze("flicker " + file, dir_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("50000 samples at 50000 Hz (1 s); the meter analyses 15000 samples at 15000 Hz"),
              std::string::npos)
        << refused.err;

    // With --resample the tool filters and resamples to 15000 Hz and notes this on standard error
    // while still exiting 0.
    AnalyzeResult r = analyze("flicker " + file + " --resample", dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("resampled to 15000 samples at 15000 Hz (1 s) through a 6750 Hz low-pass filter"),
              std::string::npos)
        << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["input"]["samples"], 50000);
    EXPECT_NEAR(j["input"]["rate_hz"].get<double>(), 50000, 1e-6);
    EXPECT_EQ(j["input"]["resampled"]["rate_hz"], 15000.0);
    // One second exactly leaves the filter nothing beyond the ends.
    EXPECT_EQ(j["input"]["resampled"]["ends_mirrored"], true);
    // The note on standard error names the 2.37 ms each end falls short of.
    EXPECT_NE(r.err.find("less than 2.37 ms to spare at each end"), std::string::npos) << r.err;
    EXPECT_EQ(j["frequencies"][1].get<double>(), 100.0);
    EXPECT_NEAR(j["standard"]["dominant_hz"].get<double>(), 100.0, 0.05);
    EXPECT_NEAR(j["standard"]["flicker_index"].get<double>(), 0.5, 0.01);
    // The square wave's dominant frequency and index are read by the standard analysis as well as
    // the meter's.
    EXPECT_EQ(j["standard"]["ieee1789"], "beyond low risk");

    // What lies above the new Nyquist frequency is filtered out, not folded
    // down: 14.9 kHz sampled at 15 kHz would read as 100 Hz. The file spares
    // the filter's reach at both ends.
    AnalyzeResult high = analyze("flicker " +
                              write(dir_, "high.csv",
                                    capture(50000, 50300,
                                            [](double t) { return 1.0 + 0.5 * std::sin(2 * std::numbers::pi * 14900 * t); })) +
                              " --resample",
                          dir_);
    // 50300 samples span 1.006 s, 6 ms more than the second analysed, so the ends need no
    // mirroring and no mirroring note appears.
    ASSERT_EQ(high.status, 0) << high.err;
    EXPECT_EQ(high.err.find("mirrors"), std::string::npos) << high.err;
    const auto h = nlohmann::json::parse(high.out);
    EXPECT_EQ(h["input"]["resampled"]["ends_mirrored"], false);
    EXPECT_LT(h["standard"]["percent_flicker"].get<double>(), 0.5);
    // Once 14.9 kHz is filtered away no component is left to name, so the dominant frequency is
    // null.
    EXPECT_TRUE(h["standard"]["dominant_hz"].is_null());
}

TEST_F(Analyze, StandardBesideTheMetersNumbers)
{
    // A 60 % sine at 490 Hz: the meter's smoothing reads it far lower.
    const std::string file = write(dir_, "sine.csv", capture(15000, 15000, [](double t) {
                                       // A 490 Hz sine swinging 0.6 around 1.0.
                                       return 1.0 + 0.6 * std::sin(2 * std::numbers::pi * 490 * t);
                                   }));
    AnalyzeResult r = analyze("flicker " + file, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_TRUE(j["input"]["resampled"].is_null());
    // The meter's figure is checked only as being well under the true 60 %, while the standard
    // figures must match the sine itself.
    EXPECT_LT(j["flicker_percent"].get<double>(), 45.0);
    EXPECT_NEAR(j["standard"]["percent_flicker"].get<double>(), 60.0, 0.05);
    EXPECT_NEAR(j["standard"]["dominant_hz"].get<double>(), 490.0, 0.05);
    // For this single sine the standard SVM is expected to be its modulation of 0.6 over the
    // visibility threshold at 490 Hz.
    EXPECT_NEAR(j["standard"]["svm"].get<double>(), 0.6 / adv_math_svm_T_value(490), 0.01);
    ASSERT_GE(j["standard"]["top"].size(), 1u);
    EXPECT_NEAR(j["standard"]["top"][0]["percent"].get<double>(), 60.0, 0.3);

    // Illuminant D65 with an action spectrum and the illuminance.
    const auto d65 = [] {
        // The D65 table is read into sets; error is not checked here, but the size assertion below
        // fails if nothing was read.
        std::vector<sim::optics::Sampled> sets;
        std::string error;
        sim::optics::read_colord(std::string(sim::optics::kColordIlluminants) + "CIE-D65.sp", sets, error);
        return sets;
    }();
    ASSERT_EQ(d65.size(), 1u);
    std::vector<double> nm, value, mel_nm, mel;
    // D65 sampled every 5 nm from 300 to 830 nm; the melanopic curve every 5 nm from 380 to 780
    // nm.
    for (int w = 300; w <= 830; w += 5) {
        nm.push_back(w);
        value.push_back(d65[0].at(w));
    }
    for (int w = 380; w <= 780; w += 5) {
        mel_nm.push_back(w);
        mel.push_back(sim::optics::melanopic_template(w));
    }
    const std::string spd = write(dir_, "d65.csv", as_file(nm, value));
    AnalyzeResult s = analyze("spectrum " + spd + " --melanopic " + write(dir_, "mel.csv", as_file(mel_nm, mel)) +
                           " --lux 500",
                       dir_);
    ASSERT_EQ(s.status, 0) << s.err;
    const auto k = nlohmann::json::parse(s.out);
    EXPECT_NEAR(k["standard"]["cct_k"].get<double>(), 6504, 1.5);
    EXPECT_NEAR(k["standard"]["duv"].get<double>(), 0.0032, 1e-4);
    EXPECT_EQ(k["standard"]["ansi_c78377_k"], 6500);
    // D65 is the reference illuminant of melanopic daylight efficacy, so its ratio is 1 and its
    // EDI equals the 500 lux given.
    EXPECT_NEAR(k["standard"]["melanopic"]["der"].get<double>(), 1.0, 1e-9);
    EXPECT_NEAR(k["standard"]["melanopic"]["edi_lux"].get<double>(), 500.0, 1e-6);
    EXPECT_FALSE(k["standard"].contains("coverage"));
    // The meter's own McCamy CCT stays as it was.
    EXPECT_GT(k["cct"].get<double>(), 0.0);

    // The cct analysis also carries the standard CCT, agreeing with the spectrum analysis.
    AnalyzeResult c = analyze("cct " + spd, dir_);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NEAR(nlohmann::json::parse(c.out)["standard"]["cct_k"].get<double>(), 6504, 1.5);
}

// Pixels are stored row by row, three bytes each, so pixel (x, y) starts at (y × width + x) × 3.
struct Png {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    std::array<int, 3> at(int x, int y) const
    {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Returns false when the file cannot be opened or decoded. Width and height are set before the
// pixels are read, so on a decoding failure they may already hold values.
bool read_png(const std::string& path, Png& out)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
}

TEST_F(Analyze, GoldenPlots)
{
    // The plots' colours: white background, black frame and text, blue trace and red marks, all
    // compared exactly.
    const std::array<int, 3> paper{255, 255, 255}, ink{0, 0, 0}, trace{31, 87, 180}, mark{210, 40, 40};
    const std::string png = dir_.path() + "/flicker.png";
    AnalyzeResult r = analyze("flicker " + write(dir_, "sq.csv", capture(15000, 15000, square100)) + " --png " + png, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    Png f;
    ASSERT_TRUE(read_png(png, f));
    EXPECT_EQ(f.width, 900);
    EXPECT_EQ(f.height, 660);
    EXPECT_EQ(f.at(0, 0), paper);
    // One period (10 ms over 350 px, 0 to 2.2 V over 220 px): high at 2 V
    // (y 70) for the first 5 ms, low on the axis (y 270) after.
    EXPECT_EQ(f.at(150, 70), trace);
    EXPECT_EQ(f.at(150, 120), paper);
    EXPECT_EQ(f.at(330, 270), trace);
    EXPECT_EQ(f.at(330, 70), paper);
    // The panel's frame.
    EXPECT_EQ(f.at(70, 160), ink);
    // The 100 Hz component marked in the spectrum (0-3000 Hz over 800 px).
    const int x100 = 70 + 800 / 30;
    bool marked = false;
    for (int y = 340; y < 610; ++y) marked = marked || f.at(x100, y) == mark;
    EXPECT_TRUE(marked);

    std::vector<double> nm, value;
    // A 6500 K blackbody every 5 nm from 360 to 830 nm.
    for (int w = 360; w <= 830; w += 5) {
        nm.push_back(w);
        value.push_back(sim::optics::planck(w, 6500));
    }
    const std::string spng = dir_.path() + "/spectrum.png";
    r = analyze("spectrum " + write(dir_, "bb.csv", as_file(nm, value)) + " --png " + spng, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    Png s;
    ASSERT_TRUE(read_png(spng, s));
    EXPECT_EQ(s.width, 900);
    EXPECT_EQ(s.height, 470);
    // The cross at x 0.3135, y 0.3236 of the diagram (400 px per unit).
    EXPECT_EQ(s.at(520 + 125, 410 - 129), mark);
    // The cross sits at 520 + 0.3135 × 400 = 645.4, so x 645, and 410 − 0.3236 × 400 = 280.56, so
    // y 281; 12 px to its right must already be background. The SPD's top line is checked at its
    // right end, x 440, one row above the panel's bottom.
    EXPECT_EQ(s.at(520 + 125 + 12, 410 - 129), paper);
    // The SPD's top at its right end, 830 nm being far below a 6500 K peak.
    EXPECT_EQ(s.at(60 + 380, 50 + 360 - 1), ink);

    // A directory that does not exist makes the PNG unwritable, which fails the run with status 1
    // even though the analysis itself succeeds.
    AnalyzeResult bad = analyze("flicker " + write(dir_, "sq2.csv", capture(15000, 15000, square100)) + " --png " +
                             dir_.path() + "/missing/dir/x.png",
                         dir_);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("cannot write"), std::string::npos) << bad.err;
}

}  // namespace

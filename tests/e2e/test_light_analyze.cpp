// orvex-analyze as a person runs it: the meter's analysis on files.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/globals.h"
#include "light/adv_math.h"
#include "light/specrend.h"
#include "sim/optics_data.h"
#include "tests/fixture.h"
#include "orvex_paths.h"

namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

const std::string kTool = std::string(ORVEX_BINARY_DIR) + "/orvex-analyze";

Result analyze(const std::string& args, const orvex_test::TempDir& dir)
{
    const std::string err_file = dir.path() + "/stderr";
    const std::string cmd = kTool + " " + args + " 2>" + err_file;
    FILE* p = popen(cmd.c_str(), "r");
    Result r{-1, "", ""};
    if (!p) return r;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = orvex_test::slurp(err_file);
    return r;
}

std::string write(const orvex_test::TempDir& dir, const std::string& name, const std::string& text)
{
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

class Analyze : public ::testing::Test {
protected:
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
    std::vector<double> t, v;
    for (int i = 0; i < 15000; ++i) {
        const double s = i / rate;
        t.push_back(s * 1000);
        v.push_back(0.8 + 0.3 * std::sin(2 * std::numbers::pi * 100 * s) + 0.05 * std::sin(2 * std::numbers::pi * 60 * s));
    }
    return {t, v};
}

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
        auto [t, v] = lamp(c.vf61 ? 16972 : 15000);
        const std::string file = write(dir_, "capture.csv", as_file(t, v));
        Result r = analyze("flicker " + file + " " + c.options, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto j = nlohmann::json::parse(r.out);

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
        EXPECT_EQ(j["frequencies"][1].get<double>(), 100.0);
    }
}

TEST_F(Analyze, CctOfThePointsAsGiven)
{
    std::vector<double> nm, value;
    for (int w = 350; w <= 850; w += 10) {
        nm.push_back(w);
        value.push_back(sim::optics::planck(w, 3000));
    }
    Result r = analyze("cct " + write(dir_, "s.csv", "# a comment\n\n" + as_file(nm, value)), dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    double cct = 0, x = 0, y = 0;
    ASSERT_EQ(spectrum_to_cct(nm.data(), value.data(), static_cast<int>(nm.size()), &cct), 0);
    ASSERT_EQ(spectrum_to_xy(nm.data(), value.data(), static_cast<int>(nm.size()), &x, &y), 0);
    EXPECT_EQ(j["cct"].get<double>(), cct);
    EXPECT_EQ(j["x"].get<double>(), x);
    EXPECT_EQ(j["y"].get<double>(), y);
    EXPECT_NEAR(cct, 3000, 60);
}

TEST_F(Analyze, SpectrumResamplesFindsPeaksAndWeighsWithTheCurves)
{
    std::vector<double> nm, value;
    for (int p = 6; p < 239; ++p) {
        const double w = sim::optics::pixel_nm(sim::optics::kWavelengthCoefficients, p);
        nm.push_back(w);
        value.push_back(0.2 + 3.0 * std::exp(-(w - 450) * (w - 450) / 50.0) + 2.0 * std::exp(-(w - 610) * (w - 610) / 50.0));
    }
    const std::string file = write(dir_, "s.csv", as_file(nm, value));
    std::string circadian, visual;
    for (const auto& [name, text] : sim::optics::committed_factory_files()) {
        if (name == "circadian.csv") circadian = write(dir_, name, text);
        if (name == "visual.csv") visual = write(dir_, name, text);
    }
    Result plain = analyze("spectrum " + file, dir_);
    ASSERT_EQ(plain.status, 0) << plain.err;
    auto j = nlohmann::json::parse(plain.out);
    EXPECT_EQ(j["points"], 233);
    EXPECT_FALSE(j.contains("mp_ratio"));
    ASSERT_EQ(j["peaks"].size(), 2u);
    EXPECT_NEAR(j["peaks"][0].get<int>(), 450, 1);
    EXPECT_NEAR(j["peaks"][1].get<int>(), 610, 1);
    ASSERT_EQ(j["fixed_5nm"]["nm"].size(), 101u);
    EXPECT_EQ(j["fixed_5nm"]["nm"][0], 350.0);
    // Normalised to the 450 nm line.
    EXPECT_NEAR(j["fixed_5nm"]["value"][20].get<double>(), 1.0, 0.1);
    EXPECT_GT(j["cct"].get<double>(), 0.0);

    Result weighed = analyze("spectrum " + file + " --circadian " + circadian + " --visual " + visual, dir_);
    ASSERT_EQ(weighed.status, 0) << weighed.err;
    j = nlohmann::json::parse(weighed.out);
    // Mostly blue light: far more melanopic than photopic.
    EXPECT_GT(j["mp_ratio"].get<double>(), 1.0);
}

TEST_F(Analyze, BadFilesAndCommandLinesGetAClearError)
{
    const std::string good = write(dir_, "good.csv", "400,1\n500,1\n");
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += std::to_string(380 + 5 * i) + ",1\n";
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = analyze(c.args, dir_);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace

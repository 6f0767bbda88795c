// The factory verification: the verdict of each check at the bounds of its
// limits, the checks chosen by device type and evaluation mode, the overall
// verdict and the detailed second pass.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/globals.h"
#include "service/testing.h"
#include "tests/fixture.h"

namespace {

// The device path for configuration files; put and host map it into the test directory.
constexpr const char* kConfig = "/home/root/config/";

// The report's labels in the order they are printed. Tests index them, with 0 the IoT check and 9
// the overall line.
const char* const kLabels[] = {"Azure Config File Entries =", "RHT Cal File =",
                               "DAZUD Dark =",                "Spectrometer Dark =",
                               "Spectrometer Si Cal File =",  "Spectrom'r Input Filter File =",
                               "Spectrometer Coefficient File =", "Circadian Curve File =",
                               "Visual/Photopic Curve File =", "Overall results:"};

// Pads or cuts the label to 34 characters, then adds the verdict. "RHT Cal File =" has 14
// characters, so 20 spaces follow it.
std::string line(const std::string& label, const std::string& verdict)
{
    std::string s = label;
    s.resize(34, ' ');
    return s + verdict + "\n";
}

// Builds nine rows: each index 0, 1 and 2 gets the values g1, g2 and g3, and to_string prints six
// decimals, as in "1.000000,0.170000". odd_rf picks one group and odd_stage one value in it, which
// is replaced by odd. The default -1 matches no group.
std::string darks(double g1, double g2, double g3, int odd_rf = -1, int odd_stage = 0, double odd = 0)
{
    std::string out;
    for (int i = 0; i < 3; ++i) {
        double v[3] = {g1, g2, g3};
        if (i == odd_rf) v[odd_stage] = odd;
        for (double x : v) out += std::to_string(i) + ".000000," + std::to_string(x) + "\n";
    }
    return out;
}

class Verify : public orvex_test::MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        // A complete unit: IoT location with its five entries, offsets,
        // darks inside the limits and the spectrometer's files.
        put(std::string(kConfig) + "azurecfg.csv",
            "Device ID,unit-7\nConnection String,HostName=h;DeviceId=unit-7;SharedAccessKey=a2V5\n"
            "Location,Bench\nLatitude,45.5\nLongitude,-73.6\n");
        put(std::string(kConfig) + "rht-cal.csv", "Temperature offset,0.500000\nRH offset,-2.000000\n");
        put(std::string(kConfig) + "rtgomdark.csv", darks(0.010, 0.17, 1.31));
        // The serial number the coefficient table's row carries. A serial without a row makes that
        // check ERROR.
        globals_set_c12880ma_sn("21K00417");
        globals_set_device_type(0);
    }
    // Captures what the CLI verification prints. The return code is 0 when all pass, 1 at worst
    // WARNING, and 2 when any check is ERROR.
    std::string run(int output_data, int* result = nullptr)
    {
        return orvex_test::printed([&] {
            const int r = testing_verify_config_cli(output_data);
            if (result) *result = r;
        });
    }
    // The verdict of one check ("" when it did not run).
    std::string verdict(const std::string& label)
    {
        const std::string out = run(0);
        for (const char* v : {"PASS", "WARNING", "ERROR"})
            if (out.find(line(label, v)) != std::string::npos) return v;
        return "";
    }
    void config(const std::string& name, const std::string& text) { put(std::string(kConfig) + name, text); }
    // std::filesystem::remove returns false for a missing file, so removing twice is harmless.
    void remove(const std::string& name) { std::filesystem::remove(host(std::string(kConfig) + name)); }
};

TEST_F(Verify, ACompleteUnitPassesEveryCheckOfItsType)
{
    int r = -1;
    const std::string out = run(0, &r);
    EXPECT_EQ(r, 0);
    // Type 0 outside evaluation mode prints the IoT check, checks 1 to 6 and the overall line,
    // after one empty line.
    EXPECT_EQ(out, "\n" + line(kLabels[0], "PASS") + line(kLabels[1], "PASS") + line(kLabels[2], "PASS") +
                       line(kLabels[3], "PASS") + line(kLabels[4], "PASS") + line(kLabels[5], "PASS") +
                       line(kLabels[6], "PASS") + line(kLabels[9], "PASS"));
}

// The bounds, by the cases: an offset within ±1.5 °C and ±10 %RH passes, within ±3 and ±15 warns,
// and beyond that is an error. The worse offset decides, so 3.5 and 12 give ERROR. Both offsets
// zero or near zero give WARNING. A file missing its RH line is an ERROR, while no file at all is
// only a WARNING.
TEST_F(Verify, OffsetsAtTheBoundsOfTheirLimits)
{
    struct Case {
        const char* file;  // nullptr: no file at all
        const char* expect;
    } cases[] = {
        {"Temperature offset,1.5\nRH offset,10\n", "PASS"},
        {"Temperature offset,-1.5\nRH offset,-10\n", "PASS"},
        {"Temperature offset,1.5001\nRH offset,0.5\n", "WARNING"},
        {"Temperature offset,-3.0\nRH offset,0.5\n", "WARNING"},
        {"Temperature offset,3.0001\nRH offset,0.5\n", "ERROR"},
        {"Temperature offset,0.5\nRH offset,15\n", "WARNING"},
        {"Temperature offset,0.5\nRH offset,-15.0001\n", "ERROR"},
        {"Temperature offset,2.0\nRH offset,5.0\n", "WARNING"},
        {"Temperature offset,3.5\nRH offset,12\n", "ERROR"},
        {"Temperature offset,0\nRH offset,0\n", "WARNING"},
        {"Temperature offset,0.00005\nRH offset,-0.00005\n", "WARNING"},
        {"Temperature offset,1.0\n", "ERROR"},
        {nullptr, "WARNING"},
    };
    for (const auto& c : cases) {
        if (c.file) config("rht-cal.csv", c.file);
        else remove("rht-cal.csv");
        EXPECT_EQ(verdict(kLabels[1]), c.expect) << (c.file ? c.file : "no file");
    }
}

// The bounds, by the cases. First values pass from 0.008 to 0.012, warn at 0.0075 and 0.0125, and
// fail at 0.0074. Second values pass from 0.1615 to 0.1785, warn at 0.153, and fail at 0.19. Third
// values pass from 1.235 to 1.365, warn at 1.43, and fail at 1.1699. One odd value in any group
// decides the verdict.
TEST_F(Verify, AmplifierDarksAtTheBoundsOfTheirLimits)
{
    struct Case {
        std::string file;
        const char* expect;
    } cases[] = {
        {darks(0.008, 0.1615, 1.235), "PASS"},
        {darks(0.012, 0.1785, 1.365), "PASS"},
        {darks(0.010, 0.17, 1.31, 1, 0, 0.0075), "WARNING"},
        {darks(0.010, 0.17, 1.31, 2, 0, 0.0125), "WARNING"},
        {darks(0.010, 0.17, 1.31, 0, 0, 0.0074), "ERROR"},
        {darks(0.010, 0.17, 1.31, 2, 1, 0.153), "WARNING"},
        {darks(0.010, 0.17, 1.31, 1, 1, 0.19), "ERROR"},
        {darks(0.010, 0.17, 1.31, 0, 2, 1.43), "WARNING"},
        {darks(0.010, 0.17, 1.31, 2, 2, 1.1699), "ERROR"},
        // Eight rows: the file is ignored, as good as missing.
        {darks(0.010, 0.17, 1.31).substr(0, darks(0.010, 0.17, 1.31).rfind("2.000000,")), "ERROR"},
    };
    for (const auto& c : cases) {
        config("rtgomdark.csv", c.file);
        EXPECT_EQ(verdict(kLabels[2]), c.expect) << c.file;
    }
    remove("rtgomdark.csv");
    EXPECT_EQ(verdict(kLabels[2]), "ERROR");
    // Only the detailed run prints why the check failed.
    EXPECT_NE(run(1).find("DAZUD Dark file not found.\n"), std::string::npos);
}

TEST_F(Verify, SpectrometerFloorAtTheBoundsOfItsLimits)
{
    // A single row "0.0,value": 0.35 to 0.65 passes, 0.3 to 0.7 warns, and anything beyond is an
    // error.
    const std::pair<const char*, const char*> cases[] = {
        {"0.35", "PASS"}, {"0.65", "PASS"}, {"0.3", "WARNING"}, {"0.7", "WARNING"}, {"0.2999", "ERROR"}, {"0.7001", "ERROR"},
    };
    for (const auto& [v, expect] : cases) {
        config("h12880dark.csv", std::string("0.0,") + v + "\n");
        EXPECT_EQ(verdict(kLabels[3]), expect) << v;
    }
    remove("h12880dark.csv");
    EXPECT_EQ(verdict(kLabels[3]), "ERROR");
    EXPECT_NE(run(1).find("Spectrometer Dark file not found\n"), std::string::npos);
}

TEST_F(Verify, SpectrometerFilesAndCoefficients)
{
    // Removals here accumulate, so the sensitivity and filter checks stay ERROR for the rest of
    // the test.
    remove("h12880-typ-rsp.csv");
    EXPECT_EQ(verdict(kLabels[4]), "ERROR");
    remove("orvex-input-filter.csv");
    EXPECT_EQ(verdict(kLabels[5]), "ERROR");

    // The coefficients come from the serial-number table only.
    globals_set_c12880ma_sn("21K00999");
    EXPECT_EQ(verdict(kLabels[6]), "ERROR");
    globals_set_c12880ma_sn("21K00417");
    const std::string out = run(1);
    // With details, the coefficients of the matching row are printed before the check's PASS line.
    EXPECT_NE(out.find("Coeff A0=338.9\n      B1=1.955\n      B2=-0.0006\n      B3=-2e-07\n      B4=3e-10\n"
                       "      B5=-1e-13\n" + line(kLabels[6], "PASS")),
              std::string::npos)
        << out;
    remove("C12880-nm-cal-file1.csv");
    EXPECT_EQ(verdict(kLabels[6]), "ERROR");
}

// "nan" and "inf" read as numbers; as calibration values they are errors,
// never a pass. Each file is first checked well-formed, so the ERROR comes
// from the value alone.
TEST_F(Verify, ValuesThatAreNotNumbersAreErrors)
{
    // Five rows, 400 to 800, each with the value 1.
    const std::string table_ok = "400,1\n500,1\n600,1\n700,1\n800,1\n";
    const struct {
        const char* file;
        std::string good;
        std::string bad;
        int label;
    } cases[] = {
        {"rht-cal.csv", "Temperature offset,0.5\nRH offset,-2\n", "Temperature offset,nan\nRH offset,-2\n", 1},
        {"rht-cal.csv", "Temperature offset,0.5\nRH offset,-2\n", "Temperature offset,0.5\nRH offset,inf\n", 1},
        {"rtgomdark.csv", darks(0.010, 0.17, 1.31), darks(0.010, 0.17, 1.31, 1, 1, NAN), 2},
        {"rtgomdark.csv", darks(0.010, 0.17, 1.31), darks(0.010, 0.17, 1.31, 2, 2, INFINITY), 2},
        {"h12880dark.csv", "0.0,0.5\n", "0.0,nan\n", 3},
        {"h12880-typ-rsp.csv", table_ok, "400,1\n500,nan\n600,1\n700,1\n800,1\n", 4},
        {"orvex-input-filter.csv", table_ok, "400,1\n500,1\n600,-inf\n700,1\n800,1\n", 5},
        {"C12880-nm-cal-file1.csv", "SN,A0,B1,B2,B3,B4,B5\n21K00417,338.9,1.955,-0.0006,-2e-07,3e-10,-1e-13\n",
         "SN,A0,B1,B2,B3,B4,B5\n21K00417,338.9,nan,-0.0006,-2e-07,3e-10,-1e-13\n", 6},
    };
    // Each good file must pass first, so the later ERROR can only come from the bad value. The
    // good file is written back at the end, so later cases start from a complete unit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        config(c.file, c.good);
        EXPECT_EQ(verdict(kLabels[c.label]), "PASS");
        config(c.file, c.bad);
        int r = -1;
        const std::string out = run(1, &r);
        EXPECT_NE(out.find(line(kLabels[c.label], "ERROR")), std::string::npos) << out;
        EXPECT_EQ(r, 2);
        // The details must not echo the bad value.
        EXPECT_EQ(out.find("nan"), std::string::npos) << out;
        EXPECT_EQ(out.find("inf"), std::string::npos) << out;
        config(c.file, c.good);
    }
}

TEST_F(Verify, IotConfigurationInOneFileOrTwo)
{
    // Five entries in the location file are enough on their own. Three need the identity file with
    // both identity entries. An identity entry inside the three-entry location file still gives
    // ERROR, and so does an empty file.
    const std::string five = "Device ID,a\nConnection String,b\nLocation,c\nLatitude,1\nLongitude,2\n";
    const std::string three = "Location,c\nLatitude,1\nLongitude,2\n";
    struct Case {
        std::string location;
        const char* identity;  // nullptr: no identity file
        const char* expect;
    } cases[] = {
        {five, nullptr, "PASS"},
        {five + "Extra,x\n", nullptr, "PASS"},
        {three, "Device ID,a\nConnection String,b\n", "PASS"},
        {three, nullptr, "ERROR"},
        {three, "Device ID,a\n", "ERROR"},
        {"Location,c\nLatitude,1\nLongitude,2\nDevice ID,a\n", "Device ID,a\nConnection String,b\n", "ERROR"},
        {"", nullptr, "ERROR"},
    };
    for (const auto& c : cases) {
        config("azurecfg.csv", c.location);
        if (c.identity) config("azureid.csv", c.identity);
        else remove("azureid.csv");
        EXPECT_EQ(verdict(kLabels[0]), c.expect) << c.location << "|" << (c.identity ? c.identity : "-");
        // The standalone check agrees with the report: 0 for PASS and 2 otherwise.
        EXPECT_EQ(testing_verify_azure_config(), std::string(c.expect) == "PASS" ? 0 : 2);
    }
    remove("azurecfg.csv");
    // With no location file at all it returns 2.
    EXPECT_EQ(testing_verify_azure_config(), 2);
}

TEST_F(Verify, ChecksChosenByDeviceTypeAndEvaluationMode)
{
    const std::set<int> rht{0, 1};
    struct Case {
        int type;
        bool eval;
        // In the table, evaluation mode makes types 0 and 1 run checks 1 to 8. Types 7 and 9 run
        // none besides IoT.
        std::set<int> checks;  // indexes into kLabels, besides IoT and overall
    } cases[] = {
        {0, false, {1, 2, 3, 4, 5, 6}},
        {0, true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {1, false, {}},
        {1, true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {2, false, {2}},
        {3, false, {2}},
        {4, false, {2}},
        {5, false, {1}},
        {6, false, {3, 4, 5, 6}},
        {7, false, {}},
        {8, false, {1, 2, 3, 4, 5, 6}},
        {9, false, {}},
        {10, false, {2, 3, 4, 5, 6, 7, 8}},
        {11, false, {1, 2}},
    };
    for (const auto& c : cases) {
        globals_set_device_type(c.type);
        globals_set_eval_mode(c.eval);
        const std::string out = run(0);
        for (int k = 1; k <= 8; ++k)
            EXPECT_EQ(out.find(kLabels[k]) != std::string::npos, c.checks.count(k) == 1)
                << "type " << c.type << " eval " << c.eval << " " << kLabels[k] << "\n" << out;
        EXPECT_NE(out.find(kLabels[0]), std::string::npos);
        // The fixture's complete unit keeps the overall verdict at PASS whatever checks run.
        EXPECT_NE(out.find(line(kLabels[9], "PASS")), std::string::npos) << out;
    }
}

TEST_F(Verify, OverallVerdictIsTheWorstAndTheSecondPassGivesDetails)
{
    // Type 5 runs only the IoT and RHT checks. A temperature offset of 2.0 is beyond 1.5 but
    // within 3, so the verdict is WARNING and the return code is 1.
    globals_set_device_type(5);
    config("rht-cal.csv", "Temperature offset,2.0\nRH offset,5.0\n");
    int r = -1;
    EXPECT_EQ(run(0, &r), "\n" + line(kLabels[0], "PASS") + line(kLabels[1], "WARNING") + line(kLabels[9], "WARNING"));
    EXPECT_EQ(r, 1);

    // testing_verify_config prints the summary, an empty line, and then a second pass that shows
    // the offsets before the RHT verdict.
    const std::string both = orvex_test::printed([] { testing_verify_config(1); });
    EXPECT_EQ(both, "\n" + line(kLabels[0], "PASS") + line(kLabels[1], "WARNING") + line(kLabels[9], "WARNING") + "\n" +
                        line(kLabels[0], "PASS") + "Temperature offset = 2\nRH offset = 5\n" + line(kLabels[1], "WARNING") +
                        line(kLabels[9], "WARNING"));

    remove("rht-cal.csv");
    EXPECT_NE(orvex_test::printed([] { testing_verify_config(1); }).find("No RHT cal data.\n"), std::string::npos);

    // An ERROR anywhere outweighs the warnings.
    remove("azurecfg.csv");
    // No location file makes the IoT check ERROR, which outweighs the RHT WARNING.
    EXPECT_EQ(run(0, &r).find(line(kLabels[9], "ERROR")) != std::string::npos, true);
    EXPECT_EQ(r, 2);

    // Everything in order: one pass only, no details.
    config("azurecfg.csv", "Device ID,a\nConnection String,b\nLocation,c\nLatitude,1\nLongitude,2\n");
    config("rht-cal.csv", "Temperature offset,0.5\nRH offset,1\n");
    EXPECT_EQ(orvex_test::printed([] { testing_verify_config(1); }),
              "\n" + line(kLabels[0], "PASS") + line(kLabels[1], "PASS") + line(kLabels[9], "PASS"));
    // With 0, nothing is printed.
    EXPECT_EQ(orvex_test::printed([] { testing_verify_config(0); }), "");
}

}  // namespace

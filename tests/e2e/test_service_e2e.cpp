// The factory calibrations end to end: orvex-sim runs each procedure on a
// scene with the operator's answers piped in, the stored results are what
// the scene implies, bad answers store nothing, and a normal run of the
// calibrated sandbox measures the reference conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "platform/port.h"
#include "sensors/uva.h"
#include "sim/meter.h"
#include "sim/optics_data.h"
#include "tests/e2e/apps_e2e.h"
#include "tests/fixture.h"

namespace {

using apps_e2e::Meter;
using apps_e2e::SimRun;

// Scenes are named without directory or extension, and the JSON text is what Meter::run takes as
// its scene.
std::string scene_text(const std::string& name)
{
    return orvex_test::slurp(std::string(ORVEX_SOURCE_DIR) + "/scenes/" + name + ".json");
}

// Runs one procedure with scripted answers.
SimRun service(const Meter& m, const std::string& scene, const std::string& option, const std::string& answers,
               double seconds = 120)
{
    // Being static, the directory is made once and serves every call; each call rewrites the same
    // answers file before its run starts.
    static orvex_test::TempDir dir;
    const std::string path = dir.path() + "/answers";
    // Binary mode keeps NUL bytes and newlines exactly as given; the temporary stream is flushed
    // and closed at the end of this statement, before the run reads the file.
    std::ofstream(path, std::ios::binary) << answers;
    // The redirect in the extra arguments feeds the answers file to the procedure as if typed at
    // the prompts.
    return m.run(scene, seconds, "-- " + option + " < " + path);
}

// The numbers of a two-column file.
std::vector<std::pair<double, double>> pairs(const std::string& text)
{
    std::vector<std::pair<double, double>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        double a = 0, b = 0;
        // Lines that are not two comma-separated numbers, such as headers, are skipped;
        // "0.0,0.550000" gives (0, 0.55).
        if (std::sscanf(line.c_str(), "%lf,%lf", &a, &b) == 2) out.emplace_back(a, b);
    }
    return out;
}

// The value after "key," in a key/value file.
std::string value_of(const std::string& text, const std::string& key)
{
    // The first "key," in the text is taken; an absent key gives an empty string, which strtod
    // turns into 0.
    const size_t p = text.find(key + ",");
    if (p == std::string::npos) return "";
    const size_t start = p + key.size() + 1;
    // On a last line with no newline, find returns npos and substr clamps the length to the end of
    // the text; "Light Level Units,Lux\n" with that key gives "Lux".
    return text.substr(start, text.find('\n', start) - start);
}

// The number printed after a label, the last time it was printed.
double printed_after(const std::string& out, const std::string& label)
{
    // rfind picks the last printing; an absent label gives NAN, which fails any EXPECT_NEAR it
    // reaches.
    const size_t p = out.rfind(label);
    if (p == std::string::npos) return NAN;
    // strtod skips spaces after the label and stops at the first character that is not part of a
    // number.
    return std::strtod(out.c_str() + p + label.size(), nullptr);
}

bool has(const SimRun& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

TEST(ServiceDark, StoresTheSealedUnitsDarkLevels)
{
    Meter m;
    const SimRun r = service(m, scene_text("cal-dark-sealed"), "-c", "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "Cover/seal both diode and spectrometer inputs (black tape or cover).\nPress any key when ready.\n"));
    EXPECT_TRUE(has(r, "Reading Rf 3 (3 of 3)\n")) << r.out;
    EXPECT_TRUE(has(r, "Spectrometer dark iteration 4 = ")) << r.out;
    EXPECT_TRUE(has(r, "\nCalibration complete.\n")) << r.out;

    // Stage k of Rf i reads gain_k x dark_i, to within a count of the converter.
    const double dark[3] = {0.0100, 0.0102, 0.0098};
    const double gain[3] = {1, 17, 131};
    // Rows come Rf index first, then stage, so there are 3 x 3 = 9.
    const auto rows = pairs(m.file("/home/root/config/rtgomdark.csv"));
    ASSERT_EQ(rows.size(), 9u);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            // Rf 1, stage 3 is row 3 x 1 + 2 = 5, expected near 131 x 0.0102 = 1.3362.
            const auto& row = rows[static_cast<size_t>(3 * i + k)];
            EXPECT_EQ(row.first, i);
            EXPECT_NEAR(row.second, gain[k] * dark[i], 0.0009) << "Rf index " << i << " stage " << k + 1;
            char text[64];
            std::snprintf(text, sizeof text, "DAZUD Rf%d, Gain %d dark = ", i, k + 1);
            // The printed value must match the stored one to about five significant figures; the
            // 1e-6 term keeps the tolerance above zero.
            EXPECT_NEAR(printed_after(r.out, text), row.second, 1e-5 * row.second + 1e-6) << text;
        }
    // The spectrometer floor is stored as one row; its second column is the level.
    const auto floor_rows = pairs(m.file("/home/root/config/h12880dark.csv"));
    ASSERT_EQ(floor_rows.size(), 1u);
    EXPECT_NEAR(floor_rows[0].second, 0.55, 0.003);
    EXPECT_NEAR(printed_after(r.out, "Spectrometer dark = "), floor_rows[0].second, 1e-5);
}

TEST(ServiceDark, NoOperatorNoCalibration)
{
    Meter m;
    // Taken before the run, so an unchanged file shows that nothing was stored.
    const std::string before = m.file("/home/root/config/rtgomdark.csv");
    // No answers at all means end of input at the first prompt.
    const SimRun r = service(m, scene_text("cal-dark-sealed"), "-c", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r, "No operator input.  Calibration ended, nothing stored.\n")) << r.out;
    EXPECT_FALSE(has(r, "Calibrating DAZUD dark values"));
    EXPECT_EQ(m.file("/home/root/config/rtgomdark.csv"), before);
    // The floor file is checked against its literal content rather than a snapshot: with no
    // operator it keeps a 0.55 floor.
    EXPECT_EQ(m.file("/home/root/config/h12880dark.csv"), "0.0,0.550000\n");
}

// A spectrometer that gives no dark capture gives no floor: the procedure
// ends with a message and leaves both dark files as they were.
TEST(ServiceDark, AFailedSpectrometerCaptureStoresNothing)
{
    const struct {
        const char* what;
        const char* scene;
        const char* message;
    } cases[] = {
        {"saturating", R"({"light": {"lux": 0}, "spectrum": {"level": 1000}})", "(signal saturation)"},
        {"captures cut short", R"({"light": {"lux": 0}, "spectrum": {"level": 0}, "adc": {"short_buffer": 100}})",
         "(no capture)"},
    };
    for (const auto& c : cases) {
        Meter m;
        // Known Rf dark values are written first, so an unchanged file after the failure is told
        // apart from a freshly computed one.
        m.config_file("rtgomdark.csv", "0.000000,0.010000\n0.000000,0.170000\n0.000000,1.300000\n"
                                       "1.000000,0.010000\n1.000000,0.170000\n1.000000,1.300000\n"
                                       "2.000000,0.010000\n2.000000,0.170000\n2.000000,1.300000\n");
        const std::string darks = m.file("/home/root/config/rtgomdark.csv");
        const std::string floor = m.file("/home/root/config/h12880dark.csv");
        const SimRun r = service(m, c.scene, "-c", "\n");
        EXPECT_EQ(r.status, 0) << c.what;
        // The failure is at iteration 0, the first spectrometer capture, and its reason is printed
        // in parentheses.
        EXPECT_TRUE(has(r, "Spectrometer dark iteration 0 failed " + std::string(c.message))) << c.what << r.out;
        EXPECT_TRUE(has(r, "Calibration ended, nothing stored.\n")) << c.what << r.out;
        EXPECT_FALSE(has(r, "Calibration complete.")) << c.what << r.out;
        EXPECT_FALSE(has(r, "Spectrometer dark = ")) << c.what;
        EXPECT_EQ(m.file("/home/root/config/rtgomdark.csv"), darks) << c.what;
        EXPECT_EQ(m.file("/home/root/config/h12880dark.csv"), floor) << c.what;
    }
}

TEST(ServiceLightLevel, FactorIsTheResponsivityAndTheUnitThenReadsTheLevel)
{
    Meter m;
    // The level is answered first, then its unit name.
    const SimRun r = service(m, scene_text("cal-light-550lux"), "-l", "550\nLux\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "Set device at known Light Level and enter Light Level value.\n")) << r.out;
    // The procedure prints five Rf readings while it measures.
    EXPECT_EQ(r.occurrences("Rf = "), 5u);
    EXPECT_TRUE(has(r, "Light Level units = Lux\nNew factor saved.\n")) << r.out;
    const std::string cfg = m.file("/home/root/config/devicecfg.csv");
    const double factor = std::strtod(value_of(cfg, "Light Level Factor").c_str(), nullptr);
    // The stored factor must be 7.2e-10 to within 1%.
    EXPECT_NEAR(factor, 7.2e-10, 7.2e-12) << cfg;
    // What the procedure prints and what it stores agree to about five significant figures.
    EXPECT_NEAR(printed_after(r.out, "Calibration Factor (Current/Light Level) = "), factor, factor * 1e-5);
    EXPECT_EQ(value_of(cfg, "Light Level Units"), "Lux");

    // The calibrated unit measures the known level.
    const SimRun normal = m.run(scene_text("cal-light-550lux"), 20);
    // 550 lux to within 2%.
    EXPECT_NEAR(printed_after(normal.out, "Lux              : "), 550, 11) << normal.out;
}

TEST(ServiceLightLevel, BadAnswersStoreNothing)
{
    // The first seven answers each spoil the level: zero, negative, not a number, a blank first
    // line (550 then arrives too late and is not taken), no input at all, and two overlarge
    // values; the last two give a good level but a blank or missing unit.
    const struct {
        const char* answers;
        const char* message;
    } cases[] = {
        {"0\nLux\n", "Bad Light Level value input.  Cannot calibrate.\n"},
        {"-550\nLux\n", "Bad Light Level value input.  Cannot calibrate.\n"},
        {"bright\nLux\n", "Bad Light Level value input.  Cannot calibrate.\n"},
        {"\n550\nLux\n", "Bad Light Level value input.  Cannot calibrate.\n"},
        {"", "Bad Light Level value input.  Cannot calibrate.\n"},
        {"1e999\nLux\n", "Bad Light Level value input.  Cannot calibrate.\n"},
        {"5500000000000\nLux\n", "Bad Light Level value input.  Cannot calibrate.\n"},
        {"550\n\n", "Bad Light Level units input.  Cannot calibrate.\n"},
        {"550\n", "Bad Light Level units input.  Cannot calibrate.\n"},
    };
    // One sandbox with a known factor and unit serves every case, so any case that stored
    // something would also upset the comparisons of the cases after it.
    Meter m("Light Level Factor,6e-10\nLight Level Units,Lux\n");
    const std::string before = m.file("/home/root/config/devicecfg.csv");
    for (const auto& c : cases) {
        const SimRun r = service(m, scene_text("cal-light-550lux"), "-l", c.answers);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has(r, c.message)) << c.answers << "\n" << r.out;
        EXPECT_FALSE(has(r, "New factor saved.")) << c.answers;
        EXPECT_EQ(m.file("/home/root/config/devicecfg.csv"), before) << c.answers;
    }
}

TEST(ServiceUva, FactorIsTheReadingOverTheReferenceAndTheUnitThenReadsTheReference)
{
    Meter m;
    // The first line is the Enter at the ready prompt; 1500 answers the level prompt.
    const SimRun r = service(m, scene_text("cal-uva-1500"), "-u", "\n1500\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "Set device at known UVA level.\nPress Enter when ready.\nEnter UVA level in uw/cm2:\n")) << r.out;
    EXPECT_TRUE(has(r, "UVA reading 10 of 10 = ")) << r.out;
    // The reading printed before the division, used below to check the stored factor.
    const double reading = printed_after(r.out, "UVA level = ");
    EXPECT_GT(reading, 0);
    const std::string cfg = m.file("/home/root/config/devicecfg.csv");
    const double factor = std::strtod(value_of(cfg, "UVA Factor").c_str(), nullptr);
    // The factor is reading over reference, so a reading of 1650 gives 1650 / 1500 = 1.1.
    EXPECT_NEAR(factor, reading / 1500, factor * 1e-5) << cfg;
    EXPECT_TRUE(has(r, "New factor saved.\n"));

    // The firmware's own UVA reading on the calibrated sandbox.
    sim::Meter meter(m.root());
    meter.configure(nlohmann::json::parse(scene_text("cal-uva-1500")));
    platform::install(&meter);
    globals_set_defaults();
    config_read();
    EXPECT_NEAR(globals_get_uva_factor(), factor, 1e-12);
    ASSERT_EQ(uva_init(), 0);
    // Three readings are taken before the latest one is checked.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(uva_get(), 0);
    // With the stored factor the firmware reads the 1500 reference to within 1%.
    EXPECT_NEAR(globals_get_uva(var_type::latest), 1500, 15);
    // The platform is uninstalled before the local meter goes out of scope, so later code is left
    // with no pointer to it.
    platform::install(nullptr);
}

TEST(ServiceUva, BadAnswersStoreNothing)
{
    // One sandbox for every case: each case must leave devicecfg.csv as it was before the first.
    Meter m;
    const std::string before = m.file("/home/root/config/devicecfg.csv");
    using namespace std::string_literals;
    const struct {
        std::string answers;
        const char* message;
    } cases[] = {
        {"\n0\n", "Bad UV value input.  Cannot calibrate.\n"},
        {"\n-20\n", "Bad UV value input.  Cannot calibrate.\n"},
        {"\nlots\n", "Bad UV value input.  Cannot calibrate.\n"},
        {"\n\n", "Bad UV value input.  Cannot calibrate.\n"},
        {"\n", "Bad UV value input.  Cannot calibrate.\n"},
        // A NUL spoils its line and ends it: the next line is not joined on.
        {"\n1500\0\n1400\n"s, "Bad UV value input.  Cannot calibrate.\n"},
        // Ctrl-D at the prompt, as a terminal hands it over: nobody answers,
        // and the typed level after it is not taken as the Enter.
        {"\0"s + "1500\n1400\n", "No operator input."},
        {"", "No operator input."},
    };
    for (const auto& c : cases) {
        const SimRun r = service(m, scene_text("cal-uva-1500"), "-u", c.answers);
        // Exit status is not checked here, only the message and that nothing was stored.
        EXPECT_TRUE(has(r, c.message)) << r.out;
        EXPECT_FALSE(has(r, "New factor saved.")) << r.out;
        EXPECT_EQ(m.file("/home/root/config/devicecfg.csv"), before);
    }
}

TEST(ServiceRht, OffsetsMakeTheReadingsEqualTheReference)
{
    Meter m;
    // Temperature in degrees F is answered first, then RH in percent.
    const SimRun r = service(m, scene_text("cal-hygrometer"), "-t", "73.4\n50.0\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "Enter temperature reading in degrees F:\nEnter RH reading in %, i.e. 55.2, 64.2 (no percent sign)\n"))
        << r.out;
    // The chip reads 0.8 C (1.44 F) high and 3.5 %RH low.
    const std::string cal = m.file("/home/root/config/rht-cal.csv");
    // The offset is reference minus reading: a chip reading 1.44 F high gives -1.44.
    EXPECT_NEAR(std::strtod(value_of(cal, "Temperature offset").c_str(), nullptr), -1.44, 0.03) << cal;
    // Reading 3.5 %RH low gives +3.5.
    EXPECT_NEAR(std::strtod(value_of(cal, "RH offset").c_str(), nullptr), 3.5, 0.03) << cal;
    EXPECT_TRUE(has(r, "\nCalibration complete.\n"));

    const SimRun normal = m.run(scene_text("cal-hygrometer"), 20);
    // The normal run adds the stored offsets, so both readings land on the reference to within
    // 0.06.
    EXPECT_NEAR(printed_after(normal.out, "Temperature      : "), 73.4, 0.06) << normal.out;
    EXPECT_NEAR(printed_after(normal.out, "Relative Humidity: "), 50.0, 0.06) << normal.out;

    // Calibrated again against the same reference: the old offsets are
    // taken out, so the new ones are the same.
    const SimRun again = service(m, scene_text("cal-hygrometer"), "-t", "73.4\n50.0\n");
    const std::string cal2 = m.file("/home/root/config/rht-cal.csv");
    EXPECT_NEAR(std::strtod(value_of(cal2, "Temperature offset").c_str(), nullptr), -1.44, 0.03) << again.out;
    EXPECT_NEAR(std::strtod(value_of(cal2, "RH offset").c_str(), nullptr), 3.5, 0.03);
}

TEST(ServiceRht, BadAnswersStoreNothing)
{
    Meter m;
    using namespace std::string_literals;
    // Zero temperature, zero RH, blank temperature, non-numeric temperature, missing RH, no input,
    // a NUL inside the temperature line, and a NUL before it; each case prints the same message,
    // whichever answer is at fault.
    for (const std::string& answers : {"0\n50\n"s, "73.4\n0\n"s, "\n50\n"s, "warm\n50\n"s, "73.4\n"s, ""s,
                                      "7\0\n3.4\n50\n"s, "\0"s + "73.4\n50\n"}) {
        const SimRun r = service(m, scene_text("cal-hygrometer"), "-t", answers);
        // The message is followed by "Calibration complete." even though nothing is stored.
        EXPECT_TRUE(has(r, "Bad RH input.  Cannot calibrate.\n\nCalibration complete.\n")) << answers << r.out;
        // The fresh sandbox has no offset file, and no case creates one.
        EXPECT_FALSE(std::filesystem::exists(m.root() + "/home/root/config/rht-cal.csv")) << answers;
    }
}

// Its power-on zeros (-40 F, 0 %RH) are no reading: the good offsets stay.
TEST(ServiceRht, AClimateChipThatDoesNotConvertKeepsTheStoredOffsets)
{
    Meter m;
    m.config_file("rht-cal.csv", "Temperature offset,-1.440000\nRH offset,3.500000\n");
    const std::string before = m.file("/home/root/config/rht-cal.csv");
    // The stuck fault is meant to keep the chip from converting, so the readings stay at their
    // power-on zeros.
    const SimRun r = service(m, R"({"hdc2080": {"fault": {"stuck": 1}}})", "-t", "73.4\n50.0\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r, "Cannot read the temperature sensor.  Cannot calibrate.\n")) << r.out;
    // Refused before any offset is worked out.
    EXPECT_FALSE(has(r, "Temperature offset = ")) << r.out;
    EXPECT_EQ(m.file("/home/root/config/rht-cal.csv"), before);
}

// The transmittance table printed by -p: index -> (nm, open, covered, trans).
std::map<int, std::array<double, 4>> transmittance_table(const std::string& out)
{
    // Keyed by index, so a line that repeats an index replaces the earlier one.
    std::map<int, std::array<double, 4>> t;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        int i = 0;
        std::array<double, 4> v{};
        // A line counts only when its fixed prefix matches and all five fields parse.
        if (std::sscanf(line.c_str(), "#,nm,no_ptfe,ptfe,trans:%d,%lf,%lf,%lf,%lf", &i, &v[0], &v[1], &v[2], &v[3]) == 5)
            t[i] = v;
    }
    return t;
}

// Linear from 0.42 at 400 nm to 0.55 at 550 nm and on to 0.62 at 780 nm, flat outside; at 475 nm
// it gives 0.42 + 0.13 x 75 / 150 = 0.485.
double cover(double nm)
{
    // The cover of scenes/cal-broadband-cover.json.
    if (nm <= 550) return 0.42 + (0.55 - 0.42) * (std::max(nm, 400.0) - 400) / 150;
    return 0.55 + (0.62 - 0.55) * (std::min(nm, 780.0) - 550) / 230;
}

TEST(ServiceTransmittance, TableShowsTheScenesCoverAndNothingIsStored)
{
    Meter m;
    // The config directory's entry count is taken so the run can be shown to add no file.
    const auto files_before = std::distance(std::filesystem::directory_iterator(m.root() + "/home/root/config"),
                                            std::filesystem::directory_iterator());
    // Two Enters, one for each ready prompt.
    const SimRun r = service(m, scene_text("cal-broadband-cover"), "-p", "\n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "Carefully attach cover without moving unit or broadband device.\nPress Enter when ready.\n"));
    // The integration time drops by half, from 512000 to 256000 us, before the captures.
    EXPECT_TRUE(has(r, "int_time_us = 512000\nint_time_us = 256000\n")) << r.out;
    EXPECT_TRUE(has(r, "Capture 10 of 10\n"));
    const auto t = transmittance_table(r.out);
    // The table has 233 rows.
    ASSERT_EQ(t.size(), 233u) << r.out;
    int checked = 0;
    for (const auto& [i, v] : t) {
        // Only 430 to 760 nm is compared with the cover.
        if (v[0] < 430 || v[0] > 760) continue;
        EXPECT_NEAR(v[3], cover(v[0]), 0.03) << "at " << v[0] << " nm";
        // Each transmittance is covered over open at the same wavelength.
        EXPECT_NEAR(v[3], v[2] / v[1], 1e-4);
        ++checked;
    }
    // At least 100 wavelengths fall in the compared band, so the loop cannot pass by checking
    // almost nothing.
    EXPECT_GT(checked, 100);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m.root() + "/home/root/config"),
                            std::filesystem::directory_iterator()),
              files_before);

    // Nobody to fit the cover: no table.
    const SimRun early = service(m, scene_text("cal-broadband-cover"), "-p", "\n");
    EXPECT_TRUE(has(early, "No operator input.")) << early.out;
    EXPECT_TRUE(transmittance_table(early.out).empty());
}

TEST(ServiceTransmittance, TooLittleLightAborts)
{
    Meter m;
    // A very dim spectrum.
    const SimRun r = service(m, R"({"spectrum": {"level": 0.0001}})", "-p", "\n\n");
    // Gives up at the first integration time, without halving.
    EXPECT_TRUE(has(r, "int_time_us = 512000\nSignal too low.  Aborting.\n")) << r.out;
    EXPECT_TRUE(transmittance_table(r.out).empty());
}

// A reference spectrum file of a black body, as the spectroradiometer writes it.
std::string reference_file(double kelvin, int first_nm, int last_nm)
{
    // The two header lines carry the tag the procedure looks for before the pairs.
    std::string out = "Reference lamp\nBL%\n";
    // Both ends are included: 380 to 780 gives 401 lines.
    for (int nm = first_nm; nm <= last_nm; ++nm) {
        char line[64];
        // The Planck value is scaled by 1e-12 and written with six significant figures.
        std::snprintf(line, sizeof line, "%dnm(mW/m^2) %.6g \n", nm, 1e-12 * sim::optics::planck(nm, kelvin));
        out += line;
    }
    return out;
}

TEST(ServiceInputOptic, FilterFileInvertsTheLampsDifferenceFromTheReference)
{
    struct Case {
        double reference_k;
    } cases[] = {{2856}, {3500}};
    for (const auto& c : cases) {
        Meter m;
        m.config_file("CCT-cal.csv", reference_file(c.reference_k, 380, 780));
        const SimRun r = service(m, scene_text("cal-lamp-2856k"), "-s", "\n");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has(r, "Reading /home/root/config/CCT-cal.csv\nTag found!\n")) << r.out;
        EXPECT_TRUE(has(r, "Set light per cal standard, shining on spectrometer (cover off).\nPress Enter when ready.\n"));
        EXPECT_TRUE(has(r, "Capture 24 of 24\n"));
        const auto rows = pairs(m.file("/home/root/config/orvex-input-filter.csv"));
        // 64 rows at 400 + 6(k - 1) nm, from 400 to 778, plus one end row each at 350 and 850.
        ASSERT_EQ(rows.size(), 66u) << r.out;
        EXPECT_EQ(rows.front().first, 350);
        // The 350 nm row copies the 400 nm value.
        EXPECT_EQ(rows.front().second, rows[1].second);
        EXPECT_EQ(rows.back().first, 850);
        // The 850 nm row copies the 778 nm value.
        EXPECT_EQ(rows.back().second, rows[64].second);
        // file = (lamp / reference) x input optic, up to one scale.
        std::vector<double> ratio;
        for (size_t k = 1; k <= 64; ++k) {
            const double nm = rows[k].first;
            EXPECT_EQ(nm, 400 + 6 * (static_cast<int>(k) - 1));
            const double expected = sim::optics::planck(nm, 2856) / sim::optics::planck(nm, c.reference_k) *
                                    sim::optics::input_optic_transmittance(nm);
            // Only 412 to 766 nm enters the ratio spread.
            if (nm >= 412 && nm <= 766) ratio.push_back(rows[k].second / expected);
        }
        const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
        // All ratios lie within 4% of one another, so the file matches the expected shape up to a
        // single scale.
        EXPECT_LT(*hi / *lo, 1.04) << "reference " << c.reference_k << " K";
    }
}

TEST(ServiceInputOptic, ACalibratedUnitMeasuresTheLampsColourTemperature)
{
    Meter m;
    // The scene's own reference measurement is used instead of a generated black body.
    m.config_file("CCT-cal.csv", orvex_test::slurp(std::string(ORVEX_SOURCE_DIR) + "/scenes/cal-lamp-2856k-reference.csv"));
    const SimRun r = service(m, scene_text("cal-lamp-2856k"), "-s", "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const SimRun normal = m.run(scene_text("cal-lamp-2856k"), 30);
    // 2856 K to within 2%.
    EXPECT_NEAR(printed_after(normal.out, "CCT              : "), 2856, 57) << normal.out;
}

TEST(ServiceInputOptic, WindowsWithoutReferencePointsGetNoResponse)
{
    // Half-nm steps from 380 nm: the 500 pairs kept end at 629.5 nm.
    std::string file = "Reference lamp\nBL%\n";
    // 801 lines from 380 to 780 nm in half-nm steps: 380 + 0.5 x 499 = 629.5 is the 500th.
    for (int k = 0; k < 801; ++k) {
        char line[64];
        const double nm = 380 + 0.5 * k;
        std::snprintf(line, sizeof line, "%gnm(mW/m^2) %.6g \n", nm, 1e-12 * sim::optics::planck(nm, 2856));
        file += line;
    }
    Meter m;
    m.config_file("CCT-cal.csv", file);
    const SimRun r = service(m, scene_text("cal-lamp-2856k"), "-s", "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto rows = pairs(m.file("/home/root/config/orvex-input-filter.csv"));
    ASSERT_EQ(rows.size(), 66u) << r.out;
    for (size_t k = 1; k <= 64; ++k) {
        // Rows up to 634 nm get a positive value and every row beyond gets zero.
        if (rows[k].first <= 634) EXPECT_GT(rows[k].second, 0) << rows[k].first;
        else EXPECT_EQ(rows[k].second, 0) << rows[k].first;
    }
    // The printed row for 640 nm shows a calibration value of 0.
    EXPECT_TRUE(has(r, "nm,cal,raw,cal_val:640,0,")) << r.out;
    // The 850 nm row copies the last window, which is zero here.
    EXPECT_EQ(rows.back().second, 0);
}

TEST(ServiceInputOptic, MalformedReferenceFilesAreRefused)
{
    const struct {
        const char* what;
        std::string file;  // empty: no file
    } cases[] = {
        {"no file", ""},
        {"no tag", reference_file(2856, 380, 780).substr(std::string("Reference lamp\nBL%\n").size())},
        {"399 pairs", reference_file(2856, 380, 778)},
        {"a bad pair at 500 nm", reference_file(2856, 380, 499) + "500 nm 12\n" + reference_file(2856, 501, 780)},
    };
    for (const auto& c : cases) {
        Meter m;
        const std::string before = m.file("/home/root/config/orvex-input-filter.csv");
        // The empty string stands for writing no file at all.
        if (!c.file.empty()) m.config_file("CCT-cal.csv", c.file);
        const SimRun r = service(m, scene_text("cal-lamp-2856k"), "-s", "\n");
        EXPECT_TRUE(has(r, "Spectral power distribution calibration file not found or data malformed\n")) << c.what << r.out;
        // Refused before the operator is asked for anything.
        EXPECT_FALSE(has(r, "Press Enter when ready.")) << c.what;
        EXPECT_EQ(m.file("/home/root/config/orvex-input-filter.csv"), before) << c.what;
    }
}

TEST(ServiceInputOptic, ALongReferenceUsesItsFirst500Pairs)
{
    Meter m;
    // 1200 pairs, from 380 to 1579 nm.
    m.config_file("CCT-cal.csv", reference_file(2856, 380, 1579));
    // No answers, so the run ends at the ready prompt after the pairs are echoed.
    const SimRun r = service(m, scene_text("cal-lamp-2856k"), "-s", "");
    std::istringstream in(r.out);
    std::string line;
    std::vector<double> nm;
    while (std::getline(in, line)) {
        double a = 0, b = 0;
        char rest = 0;
        // %c catches anything after the second number, so only lines that are exactly two numbers
        // return 2.
        if (std::sscanf(line.c_str(), "%lf,%lf%c", &a, &b, &rest) == 2) nm.push_back(a);
    }
    ASSERT_EQ(nm.size(), 500u) << r.out;
    EXPECT_EQ(nm.front(), 380);
    // The echo ends at 380 + 499 = 879 nm, the 500th pair.
    EXPECT_EQ(nm.back(), 879);
    // Nobody pressed Enter: nothing written.
    EXPECT_TRUE(has(r, "No operator input.")) << r.out;
}

TEST(ServiceVerify, AUnitFreshFromTheCalibrationsPasses)
{
    Meter m;
    // Before its calibrations: no IoT identity, no offsets.
    SimRun r = m.run("{}", 10, "-- -v");
    EXPECT_TRUE(has(r, "Azure Config File Entries =       ERROR\n")) << r.out;
    EXPECT_TRUE(has(r, "No RHT cal data.\n")) << r.out;
    EXPECT_TRUE(has(r, "Overall results:                  ERROR\n")) << r.out;

    // The identity and location files that verify looks at are written directly, with no
    // procedure.
    m.config_file("devicecfg.csv", "C12880MA Serial Number,21K00417\n");
    m.config_file("azurecfg.csv", "Location,Bench 4\nLatitude,45.50\nLongitude,-73.57\n");
    m.config_file("azureid.csv", "Device ID,unit-7\nConnection String,HostName=hub;DeviceId=unit-7;SharedAccessKey=a2V5\n");
    // The dark and RHT calibrations supply the remaining data that verify checks.
    ASSERT_EQ(service(m, scene_text("cal-dark-sealed"), "-c", "\n").status, 0);
    ASSERT_EQ(service(m, scene_text("cal-hygrometer"), "-t", "73.4\n50.0\n").status, 0);
    r = m.run("{}", 10, "-- -v");
    // Exactly one overall PASS line and no ERROR or WARNING anywhere.
    EXPECT_EQ(r.occurrences("Overall results:                  PASS\n"), 1u) << r.out;
    EXPECT_EQ(r.occurrences("ERROR"), 0u) << r.out;
    EXPECT_EQ(r.occurrences("WARNING"), 0u) << r.out;
}

}  // namespace

// Loading the stored calibration at start: the photometer's dark values, the
// spectrometer's wavelength coefficients (own file or by serial number), its
// dark floor and the climate offsets.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>

#include "core/config.h"
#include "service/calibrate.h"
#include "sim/optics_data.h"
#include "tests/fixture.h"

namespace {

// Fixture that reads the configuration before each test and gives helpers to write, delete and
// inspect the calibration files in the meter's config directory, which are reached on the test
// machine through host().
class CalibrationFiles : public orvex_test::MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        // calibrate_init reads the configuration, so it must be loaded first; tests that write a
        // new devicecfg.csv call config_read again for the serial to take effect.
        config_read();
    }
    std::string path(const char* name) const { return "/home/root/config/" + std::string(name); }
    // The result of std::remove is ignored, so deleting a file that is already absent is harmless.
    void remove(const char* name) const { std::remove(host(path(name)).c_str()); }
    // The six wavelength coefficients in A0, B1 to B5 order, so one EXPECT_EQ compares them with a
    // std::array such as kWavelengthCoefficients.
    std::array<double, 6> coefficients() const
    {
        return {globals_get_nm_adj_A0(), globals_get_nm_adj_B1(), globals_get_nm_adj_B2(),
                globals_get_nm_adj_B3(), globals_get_nm_adj_B4(), globals_get_nm_adj_B5()};
    }
    // Writes a one-line devicecfg.csv holding only the spectrometer serial; it takes effect at the
    // next config_read.
    void serial(const std::string& sn) const { put(path("devicecfg.csv"), "C12880MA Serial Number," + sn + "\n"); }
};

// With the factory files the sandbox starts with, calibrate_init prints nothing and every loaded
// value equals the simulated optics data.
TEST_F(CalibrationFiles, AFactorySandboxGivesTheUnitsOwnCalibration)
{
    std::string out = orvex_test::printed([] { calibrate_init(); });
    EXPECT_EQ(out, "");
    // For each of the three channels the gain 2 and gain 3 darks must be 17 and 131 times the gain
    // 1 dark, e.g. a gain 1 dark of 0.002 V gives 0.034 V and 0.262 V.
    for (int i = 0; i < 3; ++i) {
        const double d = sim::optics::kTiaDarkVolts[static_cast<size_t>(i)];
        EXPECT_DOUBLE_EQ(globals_get_tia_gain1_dark(i), d) << i;
        EXPECT_DOUBLE_EQ(globals_get_tia_gain2_dark(i), 17 * d) << i;
        EXPECT_DOUBLE_EQ(globals_get_tia_gain3_dark(i), 131 * d) << i;
    }
    EXPECT_TRUE(globals_get_good_nm_cal_data());
    EXPECT_EQ(coefficients(), sim::optics::kWavelengthCoefficients);
    EXPECT_DOUBLE_EQ(globals_get_h12880_floor_volts(), sim::optics::kSpectrometerFloorVolts);
}

TEST_F(CalibrationFiles, FilesWithTheWrongNumberOfRowsAreIgnoredWhole)
{
    // Eight dark rows where the nan case uses nine, five coefficient rows where it uses six, and
    // two floor rows: none of these values may be applied, not even the rows that are well formed.
    put(path("rtgomdark.csv"), "0,0.5\n0,0.5\n0,0.5\n1,0.5\n1,0.5\n1,0.5\n2,0.5\n2,0.5\n");
    put(path("h12880-nm-cal.csv"), "0,300\n1,2\n2,0\n3,0\n4,0\n");
    put(path("h12880dark.csv"), "0,0.7\n0,0.8\n");
    // With the serial table gone there is no second source of coefficients, so the one message
    // printed is the missing wavelength calibration.
    remove("C12880-nm-cal-file1.csv");
    std::string out = orvex_test::printed([] { calibrate_init(); });
    EXPECT_EQ(out, "No spectrometer wavelength calibration!\n");
    // 1.31 for gain 3 on channel 2 is 131 times the 0.01 gain 1 default, so both values still come
    // from the store.
    EXPECT_EQ(globals_get_tia_gain1_dark(0), 0.01) << "the store's default";
    EXPECT_EQ(globals_get_tia_gain3_dark(2), 1.31);
    EXPECT_FALSE(globals_get_good_nm_cal_data());
    EXPECT_EQ(globals_get_h12880_floor_volts(), 0.53) << "start-up default";
}

// "nan" and "inf" read as numbers but are no calibration: the file is
// refused with a message and the values in force stay.
TEST_F(CalibrationFiles, ValuesThatAreNotNumbersAreRefusedWithAMessage)
{
    // Each case gives a file, the text that spoils it, the message calibrate_init must print and a
    // check of the values that must remain in force.
    const struct {
        const char* file;
        const char* text;
        const char* message;
        std::function<void()> check;  // what stays in force
    } cases[] = {
        {"rtgomdark.csv", "0,0.5\n0,0.5\n0,0.5\n1,0.5\n1,nan\n1,0.5\n2,0.5\n2,0.5\n2,0.5\n",
         "Error: rtgomdark.csv holds a value that is not a number; file ignored\n",
         [] {
             EXPECT_EQ(globals_get_tia_gain1_dark(0), 0.01) << "the store's default";
             EXPECT_EQ(globals_get_tia_gain2_dark(1), 0.17);
         }},
        {"h12880dark.csv", "0,inf\n", "Error: h12880dark.csv holds a value that is not a number; file ignored\n",
         [] { EXPECT_EQ(globals_get_h12880_floor_volts(), 0.53) << "start-up default"; }},
        {"h12880-nm-cal.csv", "0,300\n1,2\n2,0\n3,nan\n4,0\n5,0\n",
         "Error: h12880-nm-cal.csv holds a value that is not a number; file ignored\n",
         [] { EXPECT_FALSE(globals_get_good_nm_cal_data()); }},
        {"rht-cal.csv", "Temperature offset,nan\nRH offset,-inf\n",
         "Error: Bad Temperature offset in rht-cal.csv\nError: Bad RH offset in rht-cal.csv\n",
         [] {
             EXPECT_EQ(globals_get_temperature_offset(), 0.0);
             EXPECT_EQ(globals_get_rh_offset(), 0.0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Each case starts from the defaults with log level 1, the level at which the error
        // messages are printed.
        globals_set_defaults();
        globals_set_log_level(1);
        config_read();
        // Without the serial table only the case's own file can supply the value being checked.
        remove("C12880-nm-cal-file1.csv");
        put(path(c.file), c.text);
        const std::string out = orvex_test::printed([] { calibrate_init(); });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        c.check();
        // The message names the file but never repeats the bad token, so no "nan" appears anywhere
        // in the output.
        EXPECT_EQ(out.find("nan"), std::string::npos) << out;
    }
    // A serial-number line with "nan" is no calibration of that unit.
    globals_set_defaults();
    globals_set_log_level(1);
    serial("X2");
    config_read();
    // Removing the coefficient file leaves the serial table as the only source; the X2 row holds
    // nan in its third number, B2.
    remove("h12880-nm-cal.csv");
    put(path("C12880-nm-cal-file1.csv"), "SN\nX2,338,1.9,nan,0,0,0\n");
    const std::string out = orvex_test::printed([] { calibrate_init(); });
    EXPECT_NE(out.find("Error: C12880-nm-cal-file1.csv holds a value that is not a number; file ignored\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(globals_get_good_nm_cal_data());
}

TEST_F(CalibrationFiles, AMatchingSerialNumberWinsOverTheCoefficientFile)
{
    // Traced through the cases: the serial must equal the row's first field whole, the first
    // usable row wins, a row whose numbers do not read is skipped, and a row without a comma ends
    // the search.
    struct Case {
        const char* name;
        std::string table;
        const char* serial;
        std::array<double, 6> want;  // A0 < 0: the coefficient file's
    } cases[] = {
        {"match", "SN,A0,B1,B2,B3,B4,B5\nX1,1,2,3,4,5,6\nX2,7,8,9,10,11,12\n", "X2", {7, 8, 9, 10, 11, 12}},
        {"first match taken", "SN\nX2,1,1,1,1,1,1\nX2,2,2,2,2,2,2\n", "X2", {1, 1, 1, 1, 1, 1}},
        {"no match", "SN\nX1,1,2,3,4,5,6\n", "X9", {-1}},
        {"a prefix is no match", "SN\nX22,1,2,3,4,5,6\n", "X2", {-1}},
        {"unreadable numbers skipped", "SN\nX2,a,b,c,d,e,f\nX2,6,5,4,3,2,1\n", "X2", {6, 5, 4, 3, 2, 1}},
        {"a line without a comma ends the search", "SN\nnothing here\nX2,6,5,4,3,2,1\n", "X2", {-1}},
        {"header only", "SN,A0,B1,B2,B3,B4,B5\n", "X2", {-1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_defaults();
        serial(c.serial);
        config_read();
        put(path("C12880-nm-cal-file1.csv"), c.table);
        calibrate_init();
        // The coefficient file is still present in every case, so the calibration stays good even
        // when the table supplies nothing.
        EXPECT_TRUE(globals_get_good_nm_cal_data());
        EXPECT_EQ(coefficients(), c.want[0] < 0 ? sim::optics::kWavelengthCoefficients : c.want);
    }
}

// The serial lookup returns -1 when the table file is absent and -2 when it is present but empty.
TEST_F(CalibrationFiles, TheSerialTableReportsMissingAndEmpty)
{
    remove("C12880-nm-cal-file1.csv");
    EXPECT_EQ(calibrate_obtain_c12880ma_nm_cal_with_sn(), -1);
    put(path("C12880-nm-cal-file1.csv"), "");
    EXPECT_EQ(calibrate_obtain_c12880ma_nm_cal_with_sn(), -2);
    // The table alone is enough when the unit's serial is in it.
    remove("h12880-nm-cal.csv");
    serial(sim::optics::kSpectrometerSerial);
    config_read();
    // Only the factory serial table is restored, so the coefficients can only come from the row
    // for kSpectrometerSerial.
    for (const auto& [name, text] : sim::optics::committed_factory_files())
        if (name == "C12880-nm-cal-file1.csv") put(path("C12880-nm-cal-file1.csv"), text);
    std::string out = orvex_test::printed([] { calibrate_init(); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(coefficients(), sim::optics::kWavelengthCoefficients);
}

TEST_F(CalibrationFiles, ClimateOffsets)
{
    calibrate_init();
    EXPECT_EQ(globals_get_temperature_offset(), 0.0) << "no file: both 0";
    put(path("rht-cal.csv"), "Temperature offset,-1.5\nRH offset,2.25\n");
    calibrate_init();
    EXPECT_EQ(globals_get_temperature_offset(), -1.5);
    EXPECT_EQ(globals_get_rh_offset(), 2.25);
    // Once the file is removed, another calibrate_init sets both offsets back to 0 instead of
    // keeping the values last loaded.
    remove("rht-cal.csv");
    calibrate_init();
    EXPECT_EQ(globals_get_temperature_offset(), 0.0);
    EXPECT_EQ(globals_get_rh_offset(), 0.0);
}

}  // namespace

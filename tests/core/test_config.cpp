/*
 * Drives the configuration module through Google Test cases covering its text-to-number
 * conversions, its two CSV readers, devicecfg.csv read into globals and written back, the IoT
 * location and identity files, calibration and setpoint files, and the messages, directory
 * creation and whole-file replacement shared by its writers. ConfigTest addresses each file by
 * bare name under CONFIG_DIRECTORY through config_path and the fixture's sandbox mapping. Most
 * tests are tables looped under SCOPED_TRACE so a failure names its case. Because config_read only
 * changes items named in the file and the globals are shared, cases reset with
 * globals_set_defaults and remove or rewrite files before each read.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "core/globals.h"
#include "tests/fixture.h"
#include "tests/hw/fault_port.h"

namespace {

// umask can only be read by setting it, so it is set to 0 and the old mask is put straight back.
// Expected file modes are then mode & ~mask; for example, 0644 stays 0644 under mask 022 and
// becomes 0600 under 077.
mode_t current_umask()
{
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// Files of the configuration directory, in the virtual meter's sandbox.
class ConfigTest : public orvex_test::MeterTest {
protected:
    // Each helper takes a bare file name and goes through config_path, so the tests never spell
    // out the directory.
    std::string cfg_host(const char* name) const { return host(config_path(name)); }
    void cfg_put(const char* name, const std::string& contents) const { put(config_path(name), contents); }
    std::string cfg_get(const char* name) const { return file(config_path(name)); }
    bool cfg_has(const char* name) const { return std::filesystem::exists(cfg_host(name)); }
    std::string dir_host() const { return host(CONFIG_DIRECTORY); }

    // Makes every write into the configuration directory fail.
    void block_directory() const
    {
        // Removes the directory and puts a regular file of the same name in its place. Any path
        // below it then runs through a non-directory, so writers must fail and return -1.
        std::filesystem::remove_all(dir_host());
        std::ofstream(dir_host()) << "not a directory";
    }
};

// ---- conversions ----

struct IntCase {
    // One conversion row: the input text, the expected return (0 accepted, -1 refused) and the
    // value afterwards.
    const char* text;
    int result;
    int value;  // value afterwards (starts at -7)
};

TEST(ConfigConvert, CharArrayToInt)
{
    // Leading digits are taken and the rest ignored ("12abc" gives 12, "1e3" gives 1, "2\r" gives
    // 2), and a leading blank is allowed. "99999999999" does not fit in an int and is refused,
    // while 2147483647 is accepted.
    const IntCase cases[] = {
        {"0", 0, 0},          {"12abc", 0, 12},  {"-3", 0, -3},          {" 7", 0, 7},
        {"2\r", 0, 2},        {"1e3", 0, 1},     {"abc", -1, -7},        {"", -1, -7},
        {"-", -1, -7},        {"99999999999", -1, -7}, {"2147483647", 0, 2147483647},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting at -7 shows that a refused text leaves the target untouched.
        int value = -7;
        EXPECT_EQ(char_array_to_int(c.text, value), c.result);
        EXPECT_EQ(value, c.value);
    }
    int value = -7;
    // A null pointer is refused like an unreadable text.
    EXPECT_EQ(char_array_to_int(nullptr, value), -1);
}

struct DoubleCase {
    const char* text;
    int result;
    double value;  // value afterwards (starts at -7.5)
};

TEST(ConfigConvert, CharArrayToDouble)
{
    // ".5x" yields 0.5 and a trailing CR is allowed. "nan" and "inf" are refused, as is "1e999",
    // which is beyond the range of a double; each refusal leaves -7.5.
    const DoubleCase cases[] = {
        {"0", 0, 0.0},     {"2e-10", 0, 2e-10}, {".5x", 0, 0.5},   {"0.25\r", 0, 0.25}, {"-1.5e3", 0, -1500.0},
        {"x1", -1, -7.5},  {"", -1, -7.5},      {"nan", -1, -7.5}, {"inf", -1, -7.5},   {"1e999", -1, -7.5},
    };
    for (const DoubleCase& c : cases) {
        SCOPED_TRACE(c.text);
        double value = -7.5;
        EXPECT_EQ(char_array_to_double(c.text, value), c.result);
        // Exact comparison works because each expected value is the same literal that the text
        // spells.
        EXPECT_EQ(value, c.value);
    }
}

// ---- key/value reader ----

std::string records(int n, const char* prefix = "k")
{
    // Builds n lines of key and value; for example, records(2) gives "k0,v0\nk1,v1\n".
    std::string s;
    for (int k = 0; k < n; ++k) {
        s += prefix + std::to_string(k) + ",v" + std::to_string(k) + "\n";
    }
    return s;
}

// Expected record count and the last pair, read at index count - 1.
struct ParseCase {
    const char* name;
    std::string contents;
    int count;
    std::string last_key;
    std::string last_value;
};

TEST_F(ConfigTest, KeyValueReader)
{
    const std::string long_key(300, 'K');
    const std::string long_value(300, 'V');
    // Every call passes max_lines 5, yet 18 records come back, so this reader does not stop there.
    // The table keeps at most 100 entries, and keys or values longer than 199 characters are cut
    // to 199. A value is everything after the first comma following the key, commas, blanks and CR
    // included. Reading ends at an empty line, a line with no comma, or a record with nothing
    // after its comma.
    const ParseCase cases[] = {
        {"plain", "a,1\nb,2\n", 2, "b", "2"},
        {"last line without newline", "a,1\nb,2", 2, "b", "2"},
        {"value keeps commas, spaces and CR", "a,1\nkey, x,y \r\n", 2, "key", " x,y \r"},
        {"leading commas skipped", ",,key,v\n", 1, "key", "v"},
        {"empty line ends reading", "a,1\n\nb,2\n", 1, "a", "1"},
        {"line without comma ends reading", "a,1\nnocomma\nb,2\n", 1, "a", "1"},
        {"nothing after comma ends reading", "a,1\nb,\nc,3\n", 1, "a", "1"},
        {"empty file", "", 0, "", ""},
        {"max_lines does not stop reading", records(18), 18, "k17", "v17"},
        {"150 records keep the first 100", records(150), 100, "k99", "v99"},
        {"long key cut to 199", long_key + ",v\n", 1, long_key.substr(0, 199), "v"},
        {"long value cut to 199", "k," + long_value + "\n", 1, "k", long_value.substr(0, 199)},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_put("t.csv", c.contents);
        // Fresh tables per case, so entries left by an earlier case cannot satisfy the checks.
        config_table keys;
        config_table values;
        // ASSERT stops the case before count - 1 is used as an index when the count is wrong.
        ASSERT_EQ(config_parse_2d_ca_csv(config_path("t.csv").c_str(), keys, values, 5), c.count);
        if (c.count > 0) {
            EXPECT_EQ(keys[static_cast<std::size_t>(c.count - 1)], c.last_key);
            EXPECT_EQ(values[static_cast<std::size_t>(c.count - 1)], c.last_value);
        }
    }
    config_table keys;
    config_table values;
    // A missing file gives -1, while an empty file gives 0.
    EXPECT_EQ(config_parse_2d_ca_csv(config_path("missing.csv").c_str(), keys, values, 5), -1);
}

// ---- numeric reader ----

struct PairCase {
    const char* name;
    std::string contents;
    // max_lines and slots are two separate limits, and the reader stops at whichever comes first.
    int max_lines;
    std::size_t slots;
    std::vector<std::pair<double, double>> pairs;
};

TEST_F(ConfigTest, NumericPairReader)
{
    // Blanks around the comma and at line end are accepted, and an empty line is passed over
    // ("5,6" after it is still read), unlike in the key/value reader. Reading stops at max_lines,
    // when one slot fills (slots 1 gives one pair), at a line that is not a number pair, or at a
    // third column.
    const PairCase cases[] = {
        {"plain", "1,2\n3.5,-4e2\n", 10, 10, {{1, 2}, {3.5, -400}}},
        {"blanks around comma and at line end", "1 ,2  \n 3 , 4\n\n5,6", 10, 10, {{1, 2}, {3, 4}, {5, 6}}},
        {"stops at max_lines", "1,2\n3,4\n5,6\n", 2, 10, {{1, 2}, {3, 4}}},
        {"stops when the arrays are full", "1,2\n3,4\n5,6\n", 10, 1, {{1, 2}}},
        {"stops at a line that is no pair", "1,2\nx,3\n4,5\n", 10, 10, {{1, 2}}},
        {"third column ends reading", "1,2,3\n4,5\n", 10, 10, {{1, 2}}},
        {"dark file line", "0.0,0.530000\n", 10, 10, {{0.0, 0.53}}},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_put("n.csv", c.contents);
        // -1.0 fills the slots, so any value in the checked slots came from the reader.
        std::vector<double> a(c.slots, -1.0);
        std::vector<double> b(c.slots, -1.0);
        // The reader takes std::vector here and std::array below.
        const int n = config_parse_2d_double_csv(config_path("n.csv").c_str(), a, b, c.max_lines);
        ASSERT_EQ(n, static_cast<int>(c.pairs.size()));
        for (std::size_t k = 0; k < c.pairs.size(); ++k) {
            EXPECT_EQ(a[k], c.pairs[k].first);
            EXPECT_EQ(b[k], c.pairs[k].second);
        }
    }
    std::array<double, 2> a{};
    std::array<double, 2> b{};
    // A missing file gives -1 here too.
    EXPECT_EQ(config_parse_2d_double_csv(config_path("missing.csv").c_str(), a, b, 2), -1);
}

// ---- device configuration ----

struct DeviceCfgCase {
    const char* name;
    std::string contents;
    // Run after config_read to check the globals that the case's file should have set.
    std::function<void()> check;
};

TEST_F(ConfigTest, DeviceConfigurationRecords)
{
    // The first case pins every default in effect when devicecfg.csv is absent, which later cases
    // rely on. Device Type 99 turns on eval mode and leaves the type at 0. Lux Factor and Light
    // Level Factor set the same item, and the later record wins. A key holding a backslash
    // anywhere is skipped while later records still apply. Only a flag of exactly 1 is on; 0 and 2
    // are off.
    const DeviceCfgCase cases[] = {
        {"missing file leaves the defaults", "",
         [] {
             EXPECT_EQ(globals_get_temperature_units(), "F");
             EXPECT_EQ(globals_get_light_level_factor(), 6e-10);
             EXPECT_EQ(globals_get_light_level_units(), "Lux");
             EXPECT_EQ(globals_get_uva_factor(), 0.1);
             EXPECT_EQ(globals_get_uvb_factor(), 0.1);
             EXPECT_EQ(globals_get_temperature_device(), "hdc2080");
             EXPECT_EQ(globals_get_rh_device(), "hdc2080");
             EXPECT_EQ(globals_get_presence_device(), "EKMC16");
             EXPECT_EQ(globals_get_iot_update_interval_secs(), 900);
             EXPECT_EQ(globals_get_iot_id(), "My-IoT-Device");
             EXPECT_EQ(globals_get_light_level_device(), "DAZUD");
             EXPECT_EQ(globals_get_spectrum_device(), "h12880");
             EXPECT_EQ(globals_get_h12880_floor_volts(), 0.53);
             EXPECT_EQ(globals_get_uvi_device(), "VEML6075");
             EXPECT_EQ(globals_get_uvi_units(), "");
             EXPECT_EQ(globals_get_hp_relative_threshold_count(), 50.0);
             EXPECT_EQ(globals_get_hp_motion_delta(), 600.0);
             EXPECT_EQ(globals_get_rf_value(2), 1e6);
             EXPECT_TRUE(globals_get_line_freq_filter());
             EXPECT_FALSE(globals_get_eval_mode());
         }},
        {"device type 99 is a demonstration unit", "Device Type,99\n",
         [] {
             EXPECT_TRUE(globals_get_eval_mode());
             EXPECT_EQ(globals_get_device_type(), 0);
         }},
        {"Lux Factor", "Lux Factor,2e-10\n", [] { EXPECT_EQ(globals_get_light_level_factor(), 2e-10); }},
        {"Light Level Factor", "Light Level Factor,2e-10\n", [] { EXPECT_EQ(globals_get_light_level_factor(), 2e-10); }},
        {"later factor record wins", "Light Level Factor,3e-10\nLux Factor,4e-10\n",
         [] { EXPECT_EQ(globals_get_light_level_factor(), 4e-10); }},
        {"key with backslash skipped, later records apply", "Device\\Type,5\nTemperature Units,C\nDevice Type,3\n",
         [] {
             EXPECT_EQ(globals_get_temperature_units(), "C");
             EXPECT_EQ(globals_get_device_type(), 3);
         }},
        {"backslash record does not apply", "Device Type\\,5\n", [] { EXPECT_EQ(globals_get_device_type(), 0); }},
        {"empty line ends reading", "Device Type,4\n\nUse Rf 3,1\n",
         [] {
             EXPECT_EQ(globals_get_device_type(), 4);
             EXPECT_FALSE(globals_get_use_rf_3());
         }},
        {"collection interval in minutes", "Collection Interval (mins),15\n",
         [] { EXPECT_EQ(globals_get_iot_update_interval_secs(), 900); }},
        {"collection interval of 2 minutes", "Collection Interval (mins),2\n",
         [] { EXPECT_EQ(globals_get_iot_update_interval_secs(), 120); }},
        {"collection interval too large for seconds", "Collection Interval (mins),2000000000\n",
         [] { EXPECT_EQ(globals_get_iot_update_interval_secs(), 900); }},
        {"UVA factor 0.25 becomes 1.3", "UVA Factor,0.25\n", [] { EXPECT_EQ(globals_get_uva_factor(), 1.3); }},
        {"UVA factor 0.3 stays", "UVA Factor,0.3\n", [] { EXPECT_EQ(globals_get_uva_factor(), 0.3); }},
        {"UVA factor 0.25 marked as set stays", "UVA Factor,0.25\nUVA Factor Calibrated,1\n",
         [] { EXPECT_EQ(globals_get_uva_factor(), 0.25); }},
        {"UVA factor mark other than 1 is no mark", "UVA Factor Calibrated,0\nUVA Factor,0.2505\n",
         [] { EXPECT_EQ(globals_get_uva_factor(), 1.3); }},
        {"temperature device sets both", "Temperature Device,Si7013\n",
         [] {
             EXPECT_EQ(globals_get_temperature_device(), "Si7013");
             EXPECT_EQ(globals_get_rh_device(), "Si7013");
         }},
        {"leading number taken", "Model Generation,0abc\n", [] { EXPECT_EQ(globals_get_model_generation(), 0); }},
        {"flag 2 is off", "Flicker Line Filter,2\n", [] { EXPECT_FALSE(globals_get_line_freq_filter()); }},
        {"flag 0 is off", "Flicker Line Filter,0\n", [] { EXPECT_FALSE(globals_get_line_freq_filter()); }},
        {"flag 1 is on", "FFT Report,1\nNRBAT Stay On,1\n",
         [] {
             EXPECT_TRUE(globals_get_fft_report());
             EXPECT_TRUE(globals_get_nrbat_stay_on());
         }},
        {"zero is a value", "Flicker Reporting Type,0\nModel Generation,0\n",
         [] {
             EXPECT_EQ(globals_get_flicker_reporting_type(), 0);
             EXPECT_EQ(globals_get_model_generation(), 0);
         }},
        {"no number leaves the item", "Model Generation,abc\nUVB Factor,x\nFlicker Line Filter,off\nUse Rf 3,1\n",
         [] {
             EXPECT_EQ(globals_get_model_generation(), 1);
             EXPECT_EQ(globals_get_uvb_factor(), 0.1);
             EXPECT_TRUE(globals_get_line_freq_filter());
             EXPECT_TRUE(globals_get_use_rf_3());
         }},
        {"texts as they are", "Presence Device,AK9753,rev B\nTemperature Units,C\r\nC12880MA Serial Number,18K00123\n",
         [] {
             EXPECT_EQ(globals_get_presence_device(), "AK9753,rev B");
             EXPECT_EQ(globals_get_temperature_units(), "C\r");
             EXPECT_EQ(globals_get_c12880ma_sn(), "18K00123");
         }},
        {"unknown keys ignored", "Colour,blue\nDevice Type,6\n", [] { EXPECT_EQ(globals_get_device_type(), 6); }},
    };
    for (const DeviceCfgCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each case, since config_read changes only the items its file names and
        // earlier cases would otherwise leak in.
        globals_set_defaults();
        // Removing first and writing only non-empty contents makes the empty case a missing file
        // rather than an empty one.
        std::filesystem::remove(cfg_host("devicecfg.csv"));
        if (!c.contents.empty()) {
            cfg_put("devicecfg.csv", c.contents);
        }
        config_read();
        c.check();
    }
}

// A number outside what the setting can be keeps the item as it was, with
// one message naming the key; the records after it still apply.
TEST_F(ConfigTest, OutOfRangeSettingsKeepTheirDefaultWithOneMessage)
{
    // Each expected message names its key and ends in a newline, and at most one is printed per
    // bad record.
    const char* const interval_message = "Error: Bad Collection Interval (mins) in devicecfg.csv\n";
    const char* const generation_message = "Error: Bad Model Generation in devicecfg.csv\n";
    const struct {
        const char* name;
        const char* contents;
        int interval_secs;
        int generation;
        std::string printed;
    } cases[] = {
        {"interval of 0", "Collection Interval (mins),0\nDevice Type,5\n", 900, 1, interval_message},
        {"negative interval", "Collection Interval (mins),-15\nDevice Type,5\n", 900, 1, interval_message},
        {"interval past the clock", "Collection Interval (mins),2000000000\nDevice Type,5\n", 900, 1, interval_message},
        {"smallest interval", "Collection Interval (mins),1\nDevice Type,5\n", 60, 1, ""},
        {"interval that is no number", "Collection Interval (mins),soon\nDevice Type,5\n", 900, 1, ""},
        {"bad interval then a good one", "Collection Interval (mins),0\nCollection Interval (mins),5\nDevice Type,5\n",
         300, 1, interval_message},
        {"generation 2", "Model Generation,2\nDevice Type,5\n", 900, 1, generation_message},
        {"generation 2 with text after it", "Model Generation,2abc\nDevice Type,5\n", 900, 1, generation_message},
        {"generation -1", "Model Generation,-1\nDevice Type,5\n", 900, 1, generation_message},
        {"generation 0", "Model Generation,0\nDevice Type,5\n", 900, 0, ""},
        {"both bad", "Model Generation,7\nCollection Interval (mins),-1\nDevice Type,5\n", 900, 1,
         std::string(generation_message) + interval_message},
    };
    globals_set_log_level(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_defaults();
        // Set again after the reset so each case reads at the same level.
        globals_set_log_level(1);
        cfg_put("devicecfg.csv", c.contents);
        const std::string out = orvex_test::printed([] { config_read(); });
        EXPECT_EQ(globals_get_iot_update_interval_secs(), c.interval_secs);
        EXPECT_EQ(globals_get_model_generation(), c.generation);
        // Device Type 5 follows every bad record in the file, so this shows reading continues past
        // it.
        EXPECT_EQ(globals_get_device_type(), 5) << "the records after it still apply";
        EXPECT_EQ(out, c.printed);
    }
}

// A calibration factor that no reading can use (0 divides every capture
// by zero) is refused with the usual message and the default stays; text
// that holds no number is ignored silently as in every other record.
TEST_F(ConfigTest, FactorsOutsideTheirRangeKeepTheDefaultWithOneMessage)
{
    const struct {
        const char* key;
        // Light Level Factor and Lux Factor share one getter because they set the same item.
        double (*get)();
        double fallback;  // the default of config_read
    } factors[] = {
        {"Light Level Factor", globals_get_light_level_factor, 6e-10},
        {"Lux Factor", globals_get_light_level_factor, 6e-10},
        {"UVA Factor", globals_get_uva_factor, 0.1},
        {"UVB Factor", globals_get_uvb_factor, 0.1},
    };
    const struct {
        const char* value;
        bool refused;  // with the message; else ignored silently
    } values[] = {
        {"0", true}, {"-6e-10", true}, {"nan", true}, {"inf", true}, {"-inf", true}, {"1e-320", true},
        {"1e999", true}, {"1e6", true}, {"0x1p-1074", true}, {"abc", false}, {"-", false},
    };
    for (const auto& f : factors) {
        for (const auto& v : values) {
            SCOPED_TRACE(std::string(f.key) + "," + v.value);
            globals_set_defaults();
            globals_set_log_level(1);
            cfg_put("devicecfg.csv", std::string(f.key) + "," + v.value + "\nDevice Type,5\n");
            const std::string out = orvex_test::printed([] { config_read(); });
            EXPECT_EQ(f.get(), f.fallback);
            EXPECT_EQ(globals_get_device_type(), 5) << "the records after it still apply";
            EXPECT_EQ(out, v.refused ? "Error: Bad " + std::string(f.key) + " in devicecfg.csv\n" : "");
        }
    }
    // A refused factor leaves an earlier good record's value.
    cfg_put("devicecfg.csv", "Light Level Factor,3e-10\nLux Factor,0\n");
    globals_set_log_level(1);
    orvex_test::printed([] { config_read(); });
    EXPECT_EQ(globals_get_light_level_factor(), 3e-10);
}

TEST_F(ConfigTest, DeviceConfigurationFileFormat)
{
    config_read();
    // 90 seconds is written as 1 minute, with the fraction dropped. Records come in a fixed order.
    // RH device has no record of its own, and 0.1 carries no calibration mark.
    globals_set_iot_update_interval_secs(90);
    ASSERT_EQ(config_write_config_file(), 0);
    EXPECT_EQ(cfg_get("devicecfg.csv"),
              "Device Type,0\n"
              "Temperature Units,F\n"
              "Light Level Factor,6e-10\n"
              "Light Level Units,Lux\n"
              "UVA Factor,0.1\n"
              "UVB Factor,0.1\n"
              "Temperature Device,hdc2080\n"
              "Flicker Line Filter,1\n"
              "Collection Interval (mins),1\n"
              "Spectrum Report,0\n"
              "Model Generation,1\n"
              "Light Over Time Report,0\n"
              "Use Rf 3,0\n"
              "Presence Device,EKMC16\n"
              "FFT Report,0\n"
              "Flicker Reporting Type,4\n"
              "C12880MA Serial Number,Not-Defined\n"
              "NRBAT Stay On,0\n");
    // The writer replaces the file through a .tmp sibling, which must be gone afterwards.
    EXPECT_FALSE(cfg_has("devicecfg.csv.tmp"));
}

// A factor that a calibration computed in the range of the old shipped 0.25
// is the unit's own: the start-up correction of the old value must not
// replace it. Other factors are written without the mark.
TEST_F(ConfigTest, ACalibratedUvaFactorInTheOldRangeSurvivesRestart)
{
    // Each value is in the range that config_read would replace with 1.3. The writer adds the
    // calibration mark, so the value survives the reread. A second write from the reread value
    // must carry the mark again.
    for (const double factor : {0.25, 0.2495, 0.2509}) {
        globals_set_defaults();
        config_read();
        globals_set_uva_factor(factor);
        ASSERT_EQ(config_write_config_file(), 0);
        EXPECT_NE(cfg_get("devicecfg.csv").find("\nUVA Factor Calibrated,1\n"), std::string::npos);
        globals_set_defaults();
        config_read();
        EXPECT_EQ(globals_get_uva_factor(), factor);
        // And again after a second write and restart.
        ASSERT_EQ(config_write_config_file(), 0);
        globals_set_defaults();
        config_read();
        EXPECT_EQ(globals_get_uva_factor(), factor);
    }
    // 0.3 is outside that range, so no mark is written.
    globals_set_uva_factor(0.3);
    ASSERT_EQ(config_write_config_file(), 0);
    EXPECT_EQ(cfg_get("devicecfg.csv").find("UVA Factor Calibrated"), std::string::npos);
}

// What a user switched off or changed must come back the same after a restart.
TEST_F(ConfigTest, DeviceConfigurationSurvivesRestart)
{
    config_read();
    // Eval mode is stored as Device Type 99, and on reading it comes back as eval mode with type
    // 0.
    globals_set_eval_mode(true);
    globals_set_temperature_units("C");
    globals_set_light_level_factor(2.5e-9);
    globals_set_light_level_units("fc");
    globals_set_uva_factor(1.3);
    globals_set_uvb_factor(0.75);
    globals_set_temperature_device("Si7013");
    globals_set_line_freq_filter(false);
    globals_set_iot_update_interval_secs(1800);
    globals_set_spectrum_report(true);
    globals_set_model_generation(0);
    globals_set_light_over_time_report(true);
    globals_set_use_rf_3(true);
    globals_set_presence_device("AK9753");
    globals_set_fft_report(true);
    globals_set_flicker_reporting_type(0);
    globals_set_c12880ma_sn("18K00123");
    globals_set_nrbat_stay_on(true);
    ASSERT_EQ(config_write_config_file(), 0);
    EXPECT_NE(cfg_get("devicecfg.csv").find("Device Type,99\n"), std::string::npos);

    globals_set_defaults();
    config_read();

    EXPECT_TRUE(globals_get_eval_mode());
    EXPECT_EQ(globals_get_device_type(), 0);
    EXPECT_EQ(globals_get_temperature_units(), "C");
    EXPECT_EQ(globals_get_light_level_factor(), 2.5e-9);
    EXPECT_EQ(globals_get_light_level_units(), "fc");
    EXPECT_EQ(globals_get_uva_factor(), 1.3);
    EXPECT_EQ(globals_get_uvb_factor(), 0.75);
    EXPECT_EQ(globals_get_temperature_device(), "Si7013");
    // Only the temperature device is written; reading it sets the RH device as well.
    EXPECT_EQ(globals_get_rh_device(), "Si7013");
    EXPECT_FALSE(globals_get_line_freq_filter());
    EXPECT_EQ(globals_get_iot_update_interval_secs(), 1800);
    EXPECT_TRUE(globals_get_spectrum_report());
    EXPECT_EQ(globals_get_model_generation(), 0);
    EXPECT_TRUE(globals_get_light_over_time_report());
    EXPECT_TRUE(globals_get_use_rf_3());
    EXPECT_EQ(globals_get_presence_device(), "AK9753");
    EXPECT_TRUE(globals_get_fft_report());
    EXPECT_EQ(globals_get_flicker_reporting_type(), 0);
    EXPECT_EQ(globals_get_c12880ma_sn(), "18K00123");
    EXPECT_TRUE(globals_get_nrbat_stay_on());
}

// An empty text or one with a line break must not cost the settings after it.
TEST_F(ConfigTest, TextSettingsCannotBreakTheFile)
{
    config_read();
    // An empty text is left out entirely, because a record with nothing after its comma would end
    // reading and lose every record after it. A text with a line break keeps only what comes
    // before the break, so "Device Type,7" never becomes a record of its own.
    globals_set_light_level_units("");
    globals_set_temperature_units("C\nDevice Type,7");
    globals_set_use_rf_3(true);
    globals_set_nrbat_stay_on(true);
    ASSERT_EQ(config_write_config_file(), 0);
    std::string written = cfg_get("devicecfg.csv");
    EXPECT_EQ(written.find("Light Level Units"), std::string::npos);
    EXPECT_NE(written.find("Temperature Units,C\n"), std::string::npos);

    globals_set_defaults();
    config_read();
    EXPECT_EQ(globals_get_device_type(), 0);
    EXPECT_EQ(globals_get_light_level_units(), "Lux") << "back to its default";
    EXPECT_TRUE(globals_get_use_rf_3());
    EXPECT_TRUE(globals_get_nrbat_stay_on()) << "the last record still applies";
}

// A cloud command and the menu may rewrite the same file at the same moment:
// every write succeeds and the file is always one whole version.
TEST_F(ConfigTest, WritersOnTwoThreadsDoNotCollide)
{
    config_read();
    ASSERT_EQ(config_write_config_file(), 0);
    const std::string whole = cfg_get("devicecfg.csv");
    int failures = 0;
    // Both threads write the same settings, so every complete file equals whole. A file that
    // differs, read after the main thread's own write, can only be a partial one.
    std::thread other([&] {
        for (int k = 0; k < 50; ++k) {
            failures += config_write_config_file() != 0;
        }
    });
    int torn = 0;
    for (int k = 0; k < 50; ++k) {
        failures += config_write_config_file() != 0;
        torn += cfg_get("devicecfg.csv") != whole;
    }
    other.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    // Neither writer may leave its temporary file behind.
    EXPECT_FALSE(cfg_has("devicecfg.csv.tmp"));
}

// ---- IoT files ----

TEST_F(ConfigTest, IotIdentityIsWrittenOnce)
{
    // The first call creates azureid.csv with the identity and azurecfg.csv with the three
    // location records.
    ASSERT_EQ(config_write_iot_device_info("dev-1", "HostName=h;DeviceId=dev-1;SharedAccessKey=k", "Lab", "45.5", "-73.6"),
              0);
    EXPECT_EQ(cfg_get("azureid.csv"), "Azure device ID,dev-1\nAzure connection string,HostName=h;DeviceId=dev-1;SharedAccessKey=k\n");
    EXPECT_EQ(cfg_get("azurecfg.csv"), "Azure location,Lab\nAzure latitude,45.5\nAzure longitude,-73.6\n");

    // The identity file already exists, so dev-2 is not written there; only the location file is
    // replaced.
    ASSERT_EQ(config_write_iot_device_info("dev-2", "other", "Hall", "1", "2"), 0);
    EXPECT_NE(cfg_get("azureid.csv").find("dev-1"), std::string::npos);
    EXPECT_EQ(cfg_get("azurecfg.csv"), "Azure location,Hall\nAzure latitude,1\nAzure longitude,2\n");
    // An existing identity file needs no identity arguments.
    EXPECT_EQ(config_write_iot_device_info("", "", "Roof", "3", "4"), 0);
    EXPECT_EQ(cfg_get("azurecfg.csv"), "Azure location,Roof\nAzure latitude,3\nAzure longitude,4\n");
}

struct RefusedCase {
    const char* name;
    // The writer under test; it returns 0 on success and -1 when refused.
    std::function<int()> write;
};

// The older five-record location file carries the identity, which counts
// over the identity file's: both location writers keep it as it was read.
TEST_F(ConfigTest, LocationWritersKeepTheIdentityOfAFiveRecordFile)
{
    // The two identity records that sit ahead of the three location records in the older layout.
    const std::string identity = "Azure device ID,old-5\nAzure connection string,HostName=h;DeviceId=old-5;SharedAccessKey=k\n";
    const RefusedCase writers[] = {
        {"config info", [] { return config_write_iot_config_info("Hall", "1", "2"); }},
        {"device info", [] { return config_write_iot_device_info("dev-9", "HostName=g;DeviceId=dev-9;SharedAccessKey=j",
                                                                 "Hall", "1", "2"); }},
    };
    // With and without azureid.csv, both writers keep the five-record file's first two records as
    // read and replace only the location.
    for (const bool id_file : {false, true}) {
        for (const RefusedCase& w : writers) {
            SCOPED_TRACE(std::string(w.name) + (id_file ? ", with an identity file" : ", without an identity file"));
            std::filesystem::remove(cfg_host("azureid.csv"));
            if (id_file) cfg_put("azureid.csv", "Azure device ID,dev-1\nAzure connection string,cs\n");
            cfg_put("azurecfg.csv", identity + "Azure location,Lab\nAzure latitude,45.5\nAzure longitude,-73.6\n");
            ASSERT_EQ(w.write(), 0);
            EXPECT_EQ(cfg_get("azurecfg.csv"), identity + "Azure location,Hall\nAzure latitude,1\nAzure longitude,2\n");
            // Again: still five records.
            ASSERT_EQ(config_write_iot_config_info("Roof", "3", "4"), 0);
            EXPECT_EQ(cfg_get("azurecfg.csv"), identity + "Azure location,Roof\nAzure latitude,3\nAzure longitude,4\n");
        }
    }
    // Any other count is no identity: the three records of today's layout.
    cfg_put("azurecfg.csv", "Azure location,Lab\nAzure latitude,45.5\nAzure longitude,-73.6\nextra,1\n");
    ASSERT_EQ(config_write_iot_config_info("Hall", "1", "2"), 0);
    EXPECT_EQ(cfg_get("azurecfg.csv"), "Azure location,Hall\nAzure latitude,1\nAzure longitude,2\n");
}

TEST_F(ConfigTest, RefusedIotWritesLeaveFilesWhole)
{
    const std::string old_id = "Azure device ID,old\nAzure connection string,cs\n";
    const std::string old_cfg = "Azure location,Lab\nAzure latitude,1\nAzure longitude,2\n";
    // Each call has an empty or null location argument. It must return -1 before writing anything,
    // so even azureid.csv is unchanged when the device-info writer is refused.
    const RefusedCase cases[] = {
        {"device info, empty location", [] { return config_write_iot_device_info("d", "c", "", "1", "2"); }},
        {"device info, empty longitude", [] { return config_write_iot_device_info("d", "c", "L", "1", ""); }},
        {"device info, null latitude", [] { return config_write_iot_device_info("d", "c", "L", nullptr, "2"); }},
        {"config info, empty location", [] { return config_write_iot_config_info("", "1", "2"); }},
        {"config info, empty latitude", [] { return config_write_iot_config_info("L", "", "2"); }},
        {"config info, empty longitude", [] { return config_write_iot_config_info("L", "1", ""); }},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_put("azureid.csv", old_id);
        cfg_put("azurecfg.csv", old_cfg);
        EXPECT_EQ(c.write(), -1);
        EXPECT_EQ(cfg_get("azureid.csv"), old_id);
        EXPECT_EQ(cfg_get("azurecfg.csv"), old_cfg);
    }
}

TEST_F(ConfigTest, MissingIdentityWithoutArgumentsIsRefused)
{
    // Without an identity file, an empty device ID or connection string is refused, and neither
    // file is created.
    EXPECT_EQ(config_write_iot_device_info("", "cs", "L", "1", "2"), -1);
    EXPECT_EQ(config_write_iot_device_info("d", "", "L", "1", "2"), -1);
    EXPECT_FALSE(cfg_has("azureid.csv"));
    EXPECT_FALSE(cfg_has("azurecfg.csv"));
}

// ---- calibration files ----

TEST_F(ConfigTest, CalibrationFileFormats)
{
    globals_set_tia_gain1_dark(2, 0.25);
    globals_set_tia_gain3_dark(0, 1.5);
    globals_set_h12880_floor_volts(0.61);
    globals_set_temperature_offset(1.5);
    globals_set_rh_offset(-2.0);
    ASSERT_EQ(config_write_dazud_dark(), 0);
    ASSERT_EQ(config_write_h12880_dark(), 0);
    ASSERT_EQ(config_write_rht_offsets(), 0);
    EXPECT_EQ(cfg_get("rtgomdark.csv"),
              "0.000000,0.010000\n0.000000,0.170000\n0.000000,1.500000\n"
              "1.000000,0.010000\n1.000000,0.170000\n1.000000,1.310000\n"
              "2.000000,0.250000\n2.000000,0.170000\n2.000000,1.310000\n");
    // The dark floor line always starts with the fixed text "0.0," followed by the floor volts.
    EXPECT_EQ(cfg_get("h12880dark.csv"), "0.0,0.610000\n");
    EXPECT_EQ(cfg_get("rht-cal.csv"), "Temperature offset,1.500000\nRH offset,-2.000000\n");

    // The numeric reader takes the dark files back.
    std::array<double, 100> index{};
    std::array<double, 100> dark{};
    // The nine lines read back as nine pairs, in the same order, so dark[6] and dark[2] are the
    // two values set above.
    ASSERT_EQ(config_parse_2d_double_csv(config_path("rtgomdark.csv").c_str(), index, dark, 100), 9);
    EXPECT_EQ(dark[6], 0.25);
    EXPECT_EQ(dark[2], 1.5);
}

TEST_F(ConfigTest, SetpointsRoundTrip)
{
    std::array<double, 16> v{};
    std::array<double, 16> i{};
    std::array<double, 16> p{};
    for (std::size_t k = 0; k < 16; ++k) {
        // For example, k = 15 gives v 27, i 1.875 and p 50.625. All of these are exact in binary,
        // so the round trip can be compared exactly.
        v[k] = 12.0 + static_cast<double>(k);
        i[k] = 0.125 * static_cast<double>(k);
        p[k] = v[k] * i[k];
    }
    ASSERT_EQ(config_write_tavra_setpoints(10, 15.5, v, i, p), 0);
    const std::string text = cfg_get("tavrasetpoints.csv");
    // rfind at position 0 is a prefix check. The two percentages come first, then v, i and p for
    // each index with a two-digit name. Numbers are printed in shortest form (12, not 12.000000).
    EXPECT_EQ(text.rfind("under percentage,10\nover percentage,15.5\nv00,12\ni00,0\np00,0\nv01,13\n", 0), 0u);
    EXPECT_NE(text.find("v15,27\ni15,1.875\np15,50.625\n"), std::string::npos);

    double under = 0, over = 0;
    std::array<double, 16> rv{}, ri{}, rp{};
    // The reader returns 0 on success and fills all three arrays in file order.
    ASSERT_EQ(config_read_tavra_setpoints(under, over, rv, ri, rp), 0);
    EXPECT_EQ(under, 10);
    EXPECT_EQ(over, 15.5);
    EXPECT_EQ(rv, v);
    EXPECT_EQ(ri, i);
    EXPECT_EQ(rp, p);
}

struct SetpointFileCase {
    const char* name;
    std::string contents;
    int result;
    double under;  // starts at -1
    double v3;     // starts at -1
};

TEST_F(ConfigTest, SetpointFileMustHoldFiftyRecords)
{
    std::string fifty;
    fifty += "under percentage,5\nover percentage,6\n";
    // 2 percentage records plus 16 × 3 gives exactly 50 records; the reader goes by count and
    // position, not by key.
    for (int k = 0; k < 16; ++k) {
        fifty += "v,7\ni,8\np,9\n";  // keys are not compared
    }
    // 49 or 51 records, or a missing file, return 1, and under and v[3] keep -1, so the count is
    // checked before anything is assigned.
    const SetpointFileCase cases[] = {
        {"fifty records", fifty, 0, 5, 7},
        {"forty-nine records", fifty.substr(0, fifty.rfind("p,9")), 1, -1, -1},
        {"fifty-one records", fifty + "extra,1\n", 1, -1, -1},
        {"missing file", "", 1, -1, -1},
    };
    for (const SetpointFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(cfg_host("tavrasetpoints.csv"));
        if (!c.contents.empty()) {
            cfg_put("tavrasetpoints.csv", c.contents);
        }
        double under = -1, over = -1;
        std::array<double, 16> v, i, p;
        v.fill(-1);
        i.fill(-1);
        p.fill(-1);
        EXPECT_EQ(config_read_tavra_setpoints(under, over, v, i, p), c.result);
        EXPECT_EQ(under, c.under);
        EXPECT_EQ(v[3], c.v3);
    }

    // A value that is no number leaves only its own target unchanged.
    std::string one_bad = fifty;
    // The first find returns the match for index 0, and three more advance it to the one for v[3].
    const std::size_t v3_at = [&] {
        std::size_t at = one_bad.find("v,7");
        for (int k = 0; k < 3; ++k) {
            at = one_bad.find("v,7", at + 1);
        }
        return at;
    }();
    one_bad.replace(v3_at, 3, "v,x");
    cfg_put("tavrasetpoints.csv", one_bad);
    double under = -1, over = -1;
    std::array<double, 16> v, i, p;
    v.fill(-1);
    // The file still counts as valid. Only v[3] keeps -1, while its neighbours get 7.
    EXPECT_EQ(config_read_tavra_setpoints(under, over, v, i, p), 0);
    EXPECT_EQ(v[3], -1);
    EXPECT_EQ(v[2], 7);
    EXPECT_EQ(v[4], 7);
}

// ---- directory, messages, failures ----

TEST_F(ConfigTest, WritersCreateThePrivateDirectory)
{
    // The writer must create the missing directory with mode 0700.
    std::filesystem::remove_all(dir_host());
    ASSERT_EQ(config_write_h12880_dark(), 0);
    struct stat st{};
    ASSERT_EQ(::stat(dir_host().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Creating the directory when it already exists still returns 0.
    EXPECT_EQ(create_config_directory(), 0);
}

struct WriterCase {
    const char* name;
    std::function<int()> write;
    // Expected stdout line of a successful write at log level 3, without its newline.
    const char* success;  // nullptr: writes no success line
    const char* error;
};

int write_setpoints()
{
    // The arrays are zero-filled, with under 1 and over 2.
    std::array<double, 16> z{};
    return config_write_tavra_setpoints(1, 2, z, z, z);
}

TEST_F(ConfigTest, WriterMessages)
{
    const WriterCase cases[] = {
        {"device configuration", config_write_config_file, "Success: Device configuration file written",
         "Error: Cannot open devicecfg.csv file for writing"},
        {"IoT device info", [] { return config_write_iot_device_info("d", "c", "L", "1", "2"); },
         "Success: Azure config file written", "Error: Cannot open azureid.csv file for writing"},
        {"IoT config info", [] { return config_write_iot_config_info("L", "1", "2"); },
         "Success: Azure config file written", "Error: Cannot open azurecfg.csv file for writing"},
        {"DAZUD dark", config_write_dazud_dark, "Success: DAZUD dark values file written",
         "Error: Cannot open rtgomdark.csv file for writing"},
        {"H12880 dark", config_write_h12880_dark, nullptr, "Error: Cannot open h12880dark.csv file for writing"},
        {"RHT offsets", config_write_rht_offsets, "Success: RHT offset values file written",
         "Error: Cannot open rht-cal.csv file for writing"},
        {"setpoints", write_setpoints, "Success: Tavra setpoints written",
         "Error: Cannot open tavrasetpoints.csv file for writing"},
    };
    // Level 3, so success lines are printed.
    globals_set_log_level(3);
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the directory first also shows that each writer creates it before printing
        // success.
        std::filesystem::remove_all(dir_host());
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.write(), 0);
        const std::string ok_out = testing::internal::GetCapturedStdout();
        if (c.success != nullptr) {
            EXPECT_EQ(ok_out, std::string(c.success) + "\n");
        } else {
            EXPECT_EQ(ok_out, "");
        }

        std::filesystem::remove_all(dir_host());
        // With the directory blocked, each writer returns -1 and prints the error for the first
        // file it opens; the IoT device-info writer names azureid.csv.
        block_directory();
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.write(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.error) + "\n");
        // Removes the blocking file so the next case starts clean.
        std::filesystem::remove_all(dir_host());
    }
}

// Every writer replaces its file in one step: a write that fails half-way
// leaves the old file whole, and a write that succeeds was on storage
// before the rename, which is itself synced with the directory.
TEST_F(ConfigTest, EveryWriterReplacesItsFileWholeAndSynced)
{
    const struct {
        const char* file;
        std::function<int()> write;
        // Expected mode before the umask; only azureid.csv is kept at 0600.
        unsigned mode;
    } cases[] = {
        {"devicecfg.csv", config_write_config_file, 0644},
        {"azureid.csv", [] { return config_write_iot_device_info("d", "c", "L", "1", "2"); }, 0600},
        {"azurecfg.csv", [] { return config_write_iot_config_info("L", "1", "2"); }, 0644},
        {"rtgomdark.csv", config_write_dazud_dark, 0644},
        {"h12880dark.csv", config_write_h12880_dark, 0644},
        {"rht-cal.csv", config_write_rht_offsets, 0644},
        {"tavrasetpoints.csv", write_setpoints, 0644},
    };
    const std::string dir = CONFIG_DIRECTORY;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir + "/" + c.file;
        std::filesystem::remove_all(dir_host());
        // The identity is written only while there is none: the failed
        // write is shown on azurecfg.csv's sibling, the success on a fresh one.
        const bool once = std::string(c.file) == "azureid.csv";
        // Old contents let the failed write be checked against what was there.
        if (!once) cfg_put(c.file, "old,1\n");
        // The fault port wraps the meter's port and is installed only for the failing call. The
        // meter's port is put back at once, so reading the files afterwards is unaffected.
        orvex_test::FaultPort faults(meter());
        faults.fail_write(ENOSPC);
        platform::install(&faults);
        const int failed = c.write();
        platform::install(&meter());
        EXPECT_EQ(failed, -1);
        if (!once) {
            EXPECT_EQ(cfg_get(c.file), "old,1\n") << "a failed write cut the old file";
        }
        // A failed write must also remove its .tmp file.
        EXPECT_FALSE(cfg_has((std::string(c.file) + ".tmp").c_str()));

        std::filesystem::remove_all(dir_host());
        if (!once) cfg_put(c.file, "old,1\n");
        // The log length before the write, so only entries of this write are examined.
        const size_t logged = meter().file_log().size();
        ASSERT_EQ(c.write(), 0);
        std::vector<std::string> mine;
        // Entries naming the file, plus the directory fsync. Any other logged step naming the file
        // would fail the comparison below.
        for (size_t k = logged; k < meter().file_log().size(); ++k)
            if (meter().file_log()[k].find(c.file) != std::string::npos || meter().file_log()[k] == "fsync " + dir)
                mine.push_back(meter().file_log()[k]);
        // azureid.csv is followed by azurecfg.csv; only its own three steps count.
        if (mine.size() > 3) mine.resize(3);
        // The temporary file is synced, then renamed over the target, then the directory is
        // synced, in that order.
        EXPECT_EQ(mine, (std::vector<std::string>{"fsync " + path + ".tmp", "rename " + path + ".tmp " + path,
                                                  "fsync " + dir}));
        EXPECT_NE(cfg_get(c.file), "old,1\n");
        struct stat st {};
        ASSERT_EQ(::stat(cfg_host(c.file).c_str(), &st), 0);
        // The final file's permissions match the expected mode after the process umask.
        EXPECT_EQ(st.st_mode & 0777, c.mode & ~current_umask());
    }
}

TEST_F(ConfigTest, ReadersLogAtLevelThree)
{
    cfg_put("t.csv", "a,1\n");
    cfg_put("n.csv", "1,2\n");
    config_table keys;
    config_table values;
    std::array<double, 4> a{}, b{};
    // At level 1 nothing is printed. At level 3 each successful read prints one line, while the
    // missing file prints nothing at either level.
    for (int level : {1, 3}) {
        SCOPED_TRACE(level);
        globals_set_log_level(level);
        testing::internal::CaptureStdout();
        config_parse_2d_ca_csv(config_path("t.csv").c_str(), keys, values, 5);
        config_parse_2d_double_csv(config_path("n.csv").c_str(), a, b, 4);
        config_parse_2d_ca_csv(config_path("missing.csv").c_str(), keys, values, 5);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, level >= 3 ? "Success: File read in config_parse_2d_ca_csv\n"
                                    "Success: File read in config_parse_2d_double_csv\n"
                                  : "");
    }
}

}  // namespace

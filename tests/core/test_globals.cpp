/*
 * Tests the process-wide store in core/globals.h by calling its public setters and checking its
 * getters against hand-worked values, with the fixture restoring defaults around every test.
 * Function-pointer tables filled by token-pasting macros let one loop run the same checks over
 * every running statistic, every bounded table and every bounded text. The four flicker and
 * frequency statistics also keep a sample history whose median leaves out the newest sample, and
 * the tests pin its size and its oldest-first overwrite order. Other tests cover the presence
 * transition counter, colour temperature filtering, factory defaults and the posted IoT message
 * queue, including two-thread runs where a reader must see only whole texts and a taker must get
 * every post exactly once.
 */
#include "core/globals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

// An emptied statistic reads min as +inf and max as -inf, so the tests compare against exact
// infinities.
constexpr double inf = std::numeric_limits<double>::infinity();

// Every getter and setter touches shared state, so defaults are restored on both sides and no
// value can leak from one test into the next.
class GlobalsTest : public ::testing::Test {
protected:
    void SetUp() override { globals_set_defaults(); }
    void TearDown() override { globals_set_defaults(); }
};

// Groups one statistic's setter, getter and reset so that a table-driven loop can run the same
// checks on each; get takes the var_type selector as a plain int, which lets tests pass
// out-of-range selectors such as 5 or -1.
struct StatItem {
    const char* name;
    void (*set)(double);
    double (*get)(int);
    void (*reset)();
};

// Builds the three globals_* names from one item name and uses #item as the trace label, so the
// table will not compile unless all three functions exist.
#define STAT_ITEM(item) StatItem{#item, globals_set_##item, globals_get_##item, globals_reset_##item}

const StatItem all_stats[] = {
    STAT_ITEM(temperature),      STAT_ITEM(rh),               STAT_ITEM(light_level),
    STAT_ITEM(ll_flicker_perc),  STAT_ITEM(ll_flicker_index), STAT_ITEM(ll_flicker_svm),
    STAT_ITEM(ll_duty_cycle),    STAT_ITEM(ll_frequency),     STAT_ITEM(human_presence),
    STAT_ITEM(circadian_m_lux),  STAT_ITEM(circadian_m_ratio), STAT_ITEM(color_temperature),
    STAT_ITEM(uva),              STAT_ITEM(uvb),              STAT_ITEM(uvi),
};

// Only these four statistics keep a sample history with a median; OtherStatisticsHaveNoMedian
// checks that two of the others report 0.
const StatItem history_stats[] = {
    STAT_ITEM(ll_frequency),
    STAT_ITEM(ll_flicker_perc),
    STAT_ITEM(ll_flicker_index),
    STAT_ITEM(ll_flicker_svm),
};

// After defaults every statistic is empty: min is +inf, max is -inf, everything else is 0, and
// selectors outside var_type (5, -1) read 0.
TEST_F(GlobalsTest, DefaultsEmptyEveryStatistic)
{
    for (const StatItem& s : all_stats) {
        s.set(2.5);
    }
    globals_set_defaults();
    for (const StatItem& s : all_stats) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.get(var_type::min), inf);
        EXPECT_EQ(s.get(var_type::max), -inf);
        EXPECT_EQ(s.get(var_type::avg), 0.0);
        EXPECT_EQ(s.get(var_type::latest), 0.0);
        EXPECT_EQ(s.get(var_type::median), 0.0);
        EXPECT_EQ(s.get(5), 0.0);
        EXPECT_EQ(s.get(-1), 0.0);
    }
}

// Worked example: 2 + 5 + 3.5 + 1.5 = 12 over 4 values gives avg 3; min is 1.5, max is 5, and
// latest is the last value set, 1.5. Reset then empties only that item, and the next item in the
// loop starts fresh.
TEST_F(GlobalsTest, RecordsRunningStatistics)
{
    for (const StatItem& s : all_stats) {
        SCOPED_TRACE(s.name);
        for (double x : {2.0, 5.0, 3.5, 1.5}) {
            s.set(x);
        }
        // The average goes through a tolerance check, while min, max and latest are copies of
        // inputs and must match exactly.
        EXPECT_DOUBLE_EQ(s.get(var_type::avg), 3.0);
        EXPECT_EQ(s.get(var_type::min), 1.5);
        EXPECT_EQ(s.get(var_type::max), 5.0);
        EXPECT_EQ(s.get(var_type::latest), 1.5);
        EXPECT_EQ(s.get(9), 0.0);
        s.reset();
        EXPECT_EQ(s.get(var_type::min), inf);
        EXPECT_EQ(s.get(var_type::avg), 0.0);
    }
}

// Telemetry reset clears measured values but keeps settings such as device type and IoT id; the 0
// then 1 presence pair makes exactly one transition, so seeing the counter back at 0 proves it was
// cleared.
TEST_F(GlobalsTest, ResetTelemetryKeepsSettings)
{
    globals_set_device_type(5);
    globals_set_iot_id("meter-7");
    globals_set_light_level(120.0);
    globals_set_human_presence(0.0);
    globals_set_human_presence(1.0);
    globals_reset_telemetry_variables();
    EXPECT_EQ(globals_get_device_type(), 5);
    EXPECT_EQ(globals_get_iot_id(), "meter-7");
    EXPECT_EQ(globals_get_light_level(var_type::latest), 0.0);
    EXPECT_EQ(globals_get_human_presence_transitions(), 0);
}

struct MedianCase {
    const char* name;
    std::vector<double> values;
    double expected;
};

TEST_F(GlobalsTest, MedianOfHistoryLeavesNewestOut)
{
    // With fewer than ten samples the latest value is returned (3). Ten samples: the first nine
    // sort to 1..9, giving 5. Eleven: the first ten sort to 1..10, and the middle pair 5 and 6
    // averages to 5.5. Twelve: eleven 2s come before the 9, giving 2.
    const MedianCase cases[] = {
        {"no values", {}, 0.0},
        {"nine values give the latest", {9, 1, 8, 2, 7, 5, 6, 4, 3}, 3},
        {"ten values give the median of the first nine", {9, 1, 8, 2, 7, 3, 6, 4, 5, 100}, 5},
        {"eleven values average the two middle of ten", {10, 1, 9, 2, 8, 3, 7, 4, 6, 5, -50}, 5.5},
        {"repeated values", {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 9}, 2},
    };
    for (const StatItem& s : history_stats) {
        for (const MedianCase& c : cases) {
            SCOPED_TRACE(std::string(s.name) + ": " + c.name);
            // Each case starts from an empty history, so samples from the previous case cannot
            // shift its median.
            s.reset();
            for (double x : c.values) {
                s.set(x);
            }
            EXPECT_DOUBLE_EQ(s.get(var_type::median), c.expected);
            // Reading the median twice gives the same answer.
            EXPECT_DOUBLE_EQ(s.get(var_type::median), c.expected);
        }
    }
}

// Twenty samples is well past the ten a median needs, so reading 0 here shows these statistics
// keep no history at all, not that they are short of samples.
TEST_F(GlobalsTest, OtherStatisticsHaveNoMedian)
{
    for (int k = 0; k < 20; ++k) {
        globals_set_light_level(10.0 + k);
        globals_set_temperature(10.0 + k);
    }
    EXPECT_EQ(globals_get_light_level(var_type::median), 0.0);
    EXPECT_EQ(globals_get_temperature(var_type::median), 0.0);
}

struct FullHistoryCase {
    const char* name;
    std::vector<double> values;
    // Counts are 1-based, matched against k + 1 in the loop below.
    std::vector<std::size_t> read_after;  // read the median after this many values
    double expected;
};

// Expands (count, value) pairs in order; for example {{2, 1.0}, {1, 3.0}} gives 1, 1, 3.
std::vector<double> runs(std::initializer_list<std::pair<int, double>> parts)
{
    std::vector<double> v;
    for (auto [n, x] : parts) {
        v.insert(v.end(), static_cast<std::size_t>(n), x);
    }
    return v;
}

// Inclusive on both ends, and the comparison flips with the sign of step, so ramp(9999, 0, -1)
// counts down to 0; step must not be zero.
std::vector<double> ramp(double from, double to, double step)
{
    std::vector<double> v;
    for (double x = from; step > 0 ? x <= to : x >= to; x += step) {
        v.push_back(x);
    }
    return v;
}

// a is taken by value, so appending leaves the caller's vector untouched.
std::vector<double> concat(std::vector<double> a, const std::vector<double>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Together the cases fix the history at 10000 samples: 5000 + 5000 fills it, and 25000 values
// leave 15000..24999. The oldest sample is overwritten first, and median reads part-way through
// must not disturb that order.
TEST_F(GlobalsTest, FullHistoryDropsOldestSample)
{
    const FullHistoryCase cases[] = {
        // 5000 ones and 4999 threes without the newest: median 1.
        {"exactly full", runs({{5000, 1.0}, {5000, 3.0}}), {}, 1.0},
        // One more three pushes the oldest one out: 4999 ones, 5000 threes.
        {"one beyond full", runs({{5000, 1.0}, {5001, 3.0}}), {}, 3.0},
        // 0..24999: the history holds 15000..24999; without 24999 the median is 19999.
        {"wrapped twice", ramp(0, 24999, 1), {9999, 10000, 17000}, 19999.0},
        // A median read in between must not reorder the history: the oldest
        // samples (9999 down to 5000) go first, not the smallest.
        {"median read does not reorder", concat(ramp(9999, 0, -1), runs({{5000, 1e6}})), {10000}, 4999.0},
    };
    for (const StatItem& s : history_stats) {
        for (const FullHistoryCase& c : cases) {
            SCOPED_TRACE(std::string(s.name) + ": " + c.name);
            s.reset();
            for (std::size_t k = 0; k < c.values.size(); ++k) {
                s.set(c.values[k]);
                // k + 1 is the number of values set so far. The median result is thrown away,
                // because only the read's effect on the history matters here.
                if (std::find(c.read_after.begin(), c.read_after.end(), k + 1) != c.read_after.end()) {
                    s.get(var_type::median);
                }
            }
            EXPECT_DOUBLE_EQ(s.get(var_type::median), c.expected);
            // The running statistics still cover every value.
            EXPECT_DOUBLE_EQ(s.get(var_type::max), *std::max_element(c.values.begin(), c.values.end()));
        }
    }
}

struct PresenceCase {
    const char* name;
    std::vector<double> values;
    int transitions;
    double latest;
    double avg;
};

// A change of 0.99 is not counted, while changes of 1 and 2 are, in either direction. The first
// value has nothing before it to compare with, and -1 is skipped entirely: it never reaches latest
// or the average and is never used as the previous value. For example, 0, 1, -1, 0 keeps 0, 1, 0,
// giving two transitions and avg 1/3.
TEST_F(GlobalsTest, PresenceCountsTransitions)
{
    const PresenceCase cases[] = {
        {"on and off", {0, 1, 1, 0}, 2, 0, 0.5},
        {"first value is no transition", {1}, 0, 1, 1},
        {"minus one is ignored", {-1}, 0, 0, 0},
        {"minus one between values", {0, 1, -1, 0}, 2, 0, 1.0 / 3.0},
        {"steps of 0.99 do not count", {0, 0.99, 0}, 0, 0, 0.33},
        {"downward step counts", {5, 3}, 1, 3, 4},
    };
    for (const PresenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the transition counter and presence statistics, which would otherwise carry over
        // from the previous case.
        globals_reset_telemetry_variables();
        for (double x : c.values) {
            globals_set_human_presence(x);
        }
        EXPECT_EQ(globals_get_human_presence_transitions(), c.transitions);
        EXPECT_EQ(globals_get_human_presence(var_type::latest), c.latest);
        EXPECT_DOUBLE_EQ(globals_get_human_presence(var_type::avg), c.avg);
    }
}

struct ColourCase {
    const char* name;
    std::vector<double> values;
    double latest, min, max, avg;
};

// Readings of 0, 0.5 and 1.0 become latest without entering the average, while 1.1 counts. With
// only invalid readings, min, max and avg read 0 rather than infinities. In the saturation case,
// 4000 and 5000 average to 4500 and the 1.0 in between is left out.
TEST_F(GlobalsTest, ColourTemperatureKeepsInvalidReadingsOutOfStatistics)
{
    const ColourCase cases[] = {
        {"invalid right after reset", {0}, 0, 0, 0, 0},
        // The average of 3000 shows the invalid reading was not counted.
        {"invalid then valid", {0, 3000}, 3000, 0, 3000, 3000},
        {"valid then invalid", {3000, 0.5, 0}, 0, 3000, 3000, 3000},
        {"threshold counts", {1.1}, 1.1, 1.1, 1.1, 1.1},
        {"saturation marker", {4000, 1.0, 5000}, 5000, 4000, 5000, 4500},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets only this statistic, so the colour temperature state starts empty for each case.
        globals_reset_color_temperature();
        for (double x : c.values) {
            globals_set_color_temperature(x);
        }
        EXPECT_EQ(globals_get_color_temperature(var_type::latest), c.latest);
        EXPECT_EQ(globals_get_color_temperature(var_type::min), c.min);
        EXPECT_EQ(globals_get_color_temperature(var_type::max), c.max);
        EXPECT_DOUBLE_EQ(globals_get_color_temperature(var_type::avg), c.avg);
    }
}

// The feedback resistors are indexed 1 to 3 with factory values 3000, 1e6 and 1e7; indexes 0 and 4
// read 0, and defaults undo an override.
TEST_F(GlobalsTest, FeedbackResistors)
{
    EXPECT_EQ(globals_get_rf_value(1), 3000.0);
    EXPECT_EQ(globals_get_rf_value(2), 1e6);
    EXPECT_EQ(globals_get_rf_value(3), 1e7);
    globals_set_rf_values(1.0, 2.0, 3.0);
    EXPECT_EQ(globals_get_rf_value(3), 3.0);
    EXPECT_EQ(globals_get_rf_value(0), 0.0);
    EXPECT_EQ(globals_get_rf_value(4), 0.0);
    globals_set_defaults();
    EXPECT_EQ(globals_get_rf_value(1), 3000.0);
}

struct TableCase {
    const char* name;
    void (*set)(int, double);
    double (*get)(int);
    int last_accepted;
    double default_value;
};

// Expands to two initialisers, filling both the set and get fields of TableCase.
#define TABLE_ITEM(item) globals_set_##item, globals_get_##item

// Each table accepts indexes 0..last_accepted. Writes of 9.5 at last_accepted + 1 and at -1 must
// read back as 0, so neither write was stored at that index, and index 0 and the last index keep
// their own values.
TEST_F(GlobalsTest, TableIndexesOutsideTheirRangeAreIgnored)
{
    // The fixed-nm tables are bounded by this point count, so 101 points make 100 the last index;
    // the spectrum tables use the default 233 pixels, which makes 232 the last.
    globals_set_spectrum_fixed_nm_dps(101);
    const TableCase cases[] = {
        {"fft_freq", TABLE_ITEM(fft_freq), 4, 0.0},
        {"fft_freq_perc", TABLE_ITEM(fft_freq_perc), 4, 0.0},
        {"light_level_time", TABLE_ITEM(light_level_time), 299, 0.0},
        {"light_level_value", TABLE_ITEM(light_level_value), 299, 0.0},
        {"spectrum_fixed_nm_wl (101 points)", TABLE_ITEM(spectrum_fixed_nm_wl), 100, 0.0},
        {"spectrum_fixed_nm_value (101 points)", TABLE_ITEM(spectrum_fixed_nm_value), 100, 0.0},
        {"spectrum_wavelength", TABLE_ITEM(spectrum_wavelength), 232, 0.0},
        {"spectrum_value", TABLE_ITEM(spectrum_value), 232, 0.0},
        {"tia_gain1_dark", TABLE_ITEM(tia_gain1_dark), 2, 0.01},
        {"tia_gain3_dark", TABLE_ITEM(tia_gain3_dark), 2, 1.31},
        {"flicker_freq", TABLE_ITEM(flicker_freq), 9, 0.0},
        {"flicker_freq_perc", TABLE_ITEM(flicker_freq_perc), 9, 0.0},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.get(c.last_accepted), c.default_value);
        c.set(0, 7.5);
        c.set(c.last_accepted, 8.5);
        c.set(c.last_accepted + 1, 9.5);
        c.set(-1, 9.5);
        EXPECT_EQ(c.get(0), 7.5);
        EXPECT_EQ(c.get(c.last_accepted), 8.5);
        EXPECT_EQ(c.get(c.last_accepted + 1), 0.0);
        EXPECT_EQ(c.get(-1), 0.0);
    }
}

// A requested count of 1000 must not open writes at 233 or 500, so the storage size still bounds
// the table. A count of 0 then rejects even index 0.
TEST_F(GlobalsTest, SpectrumCountLargerThanTableDoesNotOverflow)
{
    globals_set_spectrum_pixels(1000);
    globals_set_spectrum_fixed_nm_dps(1000);
    globals_set_spectrum_value(233, 1.0);
    globals_set_spectrum_fixed_nm_wl(500, 1.0);
    EXPECT_EQ(globals_get_spectrum_value(233), 0.0);
    EXPECT_EQ(globals_get_spectrum_fixed_nm_wl(500), 0.0);
    globals_set_spectrum_pixels(0);
    globals_set_spectrum_value(0, 1.0);
    EXPECT_EQ(globals_get_spectrum_value(0), 0.0);
}

// The ten peak slots 0..9 start at -1, meaning no peak; index 10 is outside, so its write is
// ignored and it reads 0.
TEST_F(GlobalsTest, SpectrumPeaksDefaultToNone)
{
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(globals_get_spectrum_peak_nm(i), -1);
    }
    globals_set_spectrum_peak_nm(9, 550);
    globals_set_spectrum_peak_nm(10, 600);
    EXPECT_EQ(globals_get_spectrum_peak_nm(9), 550);
    EXPECT_EQ(globals_get_spectrum_peak_nm(10), 0);
}

struct TextCase {
    const char* name;
    void (*set)(const char*);
    std::string (*get)();
    // Includes the terminator, so the stored text holds at most capacity - 1 characters.
    std::size_t capacity;
};

// The captureless lambda turns each setter into a plain void(const char*) function pointer, which
// fits the set field whatever the setter's own parameter type is.
#define TEXT_ITEM(item) [](const char* t) { globals_set_##item(t); }, globals_get_##item

TEST_F(GlobalsTest, TextsAreCutToTheirCapacity)
{
    const TextCase cases[] = {
        {"getdata_reply", TEXT_ITEM(getdata_reply), 10000},
        {"getsigndata_reply", TEXT_ITEM(getsigndata_reply), 10000},
        {"iot_out_message", TEXT_ITEM(iot_out_message), 2000},
        {"iot_connection_string", TEXT_ITEM(iot_connection_string), 1000},
        {"iot_latitude", TEXT_ITEM(iot_latitude), 20},
        {"temperature_device", TEXT_ITEM(temperature_device), 100},
        {"firmware_version", TEXT_ITEM(firmware_version), 10},
    };
    // The 12000 characters exceed the largest capacity (10000), and cycling a..z makes a truncated
    // copy differ from a copy shifted by one character.
    std::string text(12000, ' ');
    for (std::size_t k = 0; k < text.size(); ++k) {
        text[k] = static_cast<char>('a' + k % 26);
    }
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.set(text.c_str());
        // Over-long text keeps its first capacity - 1 characters, a text exactly that long (taken
        // from offset 1 so it differs from the last value) is stored whole, and both empty and
        // null read back as empty.
        EXPECT_EQ(c.get(), text.substr(0, c.capacity - 1));
        const std::string fits = text.substr(1, c.capacity - 1);
        c.set(fits.c_str());
        EXPECT_EQ(c.get(), fits);
        c.set("");
        EXPECT_EQ(c.get(), "");
        c.set(nullptr);
        EXPECT_EQ(c.get(), "");
    }
}

// The firmware version is the one value here that survives defaults; the rest return to factory
// values, including a 900 s update interval and 233 spectrum pixels. The 300 light-over-time
// points match the light_level tables, whose last index is 299.
TEST_F(GlobalsTest, DefaultsRestoreSettingsButKeepFirmwareVersion)
{
    globals_set_firmware_version("3.2.6");
    globals_set_getdata_reply("{ \"x\": 1 }");
    globals_set_iot_location("Lab");
    globals_set_line_freq_filter(false);
    globals_set_iot_update_interval_secs(60);
    globals_set_flicker_reporting_type(0);
    globals_set_tia_gain2_dark(1, 9.0);
    globals_set_light_level_time(10, 3.0);
    globals_set_h12880_saturation_volts(1.0);
    globals_set_spectrum_pixels(12);
    globals_set_trip_watchdog(true);

    globals_set_defaults();

    EXPECT_EQ(globals_get_firmware_version(), "3.2.6");
    EXPECT_EQ(globals_get_getdata_reply(), "{ \"Response\": \"None\" }");
    EXPECT_EQ(globals_get_iot_location(), "None");
    EXPECT_TRUE(globals_get_line_freq_filter());
    EXPECT_EQ(globals_get_iot_update_interval_secs(), 900);
    EXPECT_EQ(globals_get_flicker_reporting_type(), 4);
    EXPECT_EQ(globals_get_tia_gain2_dark(1), 0.17);
    EXPECT_EQ(globals_get_light_level_time(10), 0.0);
    EXPECT_EQ(globals_get_h12880_saturation_volts(), 3.25);
    EXPECT_EQ(globals_get_spectrum_pixels(), 233u);
    EXPECT_FALSE(globals_get_trip_watchdog());
    EXPECT_EQ(globals_get_light_over_time_dps(), 300);
}

// The IoT thread reads reply texts while the main loop rewrites them: every
// read must be one whole text, never a mix of two.
TEST_F(GlobalsTest, ReaderNeverSeesHalfWrittenText)
{
    // The lengths sit at or near each capacity (9999 of 10000, 1999 of 2000), so any mix of two
    // writes differs from every whole text; the defaults are accepted too, because the reader may
    // run before the first write.
    const std::string reply_a(9999, 'a');
    const std::string reply_b(4000, 'b');
    const std::string message_c(1999, 'c');
    const std::string message_d(300, 'd');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int k = 0; k < 100000; ++k) {
            globals_set_getdata_reply(k % 2 ? reply_a : reply_b);
            globals_set_iot_out_message(k % 2 ? message_c : message_d);
        }
        done = true;
    });
    int mixed = 0;
    int reads = 0;
    // Keeps reading until the writer has finished and at least 1000 reads have been made, so the
    // check still runs if the writer finishes first.
    while (!done || reads < 1000) {
        const std::string reply = globals_get_getdata_reply();
        const std::string message = globals_get_iot_out_message();
        // Counts every read that matches none of the whole texts.
        mixed += (reply == reply_a || reply == reply_b || reply == "{ \"Response\": \"None\" }") ? 0 : 1;
        mixed += (message == message_c || message == message_d || message == "None") ? 0 : 1;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(mixed, 0);
}

// Replies to commands that arrive between two event checks: each one waits
// for its turn instead of overwriting the one before.
TEST_F(GlobalsTest, PostedMessagesWaitInOrderUntilTaken)
{
    struct Case {
        const char* name;
        void (*before)();  // what the store holds before the posts
        std::vector<std::string> posts;
        std::vector<std::string> taken;
    };
    const Case cases[] = {
        {"nothing waiting", [] {}, {}, {}},
        {"one reply", [] {}, {"Location set to Lab 3"}, {"Location set to Lab 3"}},
        {"a burst keeps every reply in order", [] {},
         {"Temperature units set to C", "Location set to Lab 3", "Lab 3"},
         {"Temperature units set to C", "Location set to Lab 3", "Lab 3"}},
        // A text queued the old way (item and flag) is kept ahead of a post.
        {"a text set directly stays first",
         [] {
             globals_set_iot_out_message("No segments connected!");
             globals_set_send_iot_message(true);
         },
         {"Setting collection interval to 2 minutes"},
         {"No segments connected!", "Setting collection interval to 2 minutes"}},
        // Whoever cleared the flag sent or dropped the waiting texts.
        {"a cleared flag drops what was displaced",
         [] {
             globals_post_iot_message("old 1");
             globals_post_iot_message("old 2");
             globals_set_send_iot_message(false);
         },
         {"new"}, {"new"}},
    };
    // Each case starts from defaults and runs before to seed the state. Posting must raise the
    // send flag and copy the last post into the out message. One take must return everything
    // queued in order and clear the flag, leaving nothing for a second take.
    for (const auto& c : cases) {
        globals_set_defaults();
        c.before();
        for (const auto& p : c.posts) globals_post_iot_message(p);
        if (!c.posts.empty()) {
            EXPECT_TRUE(globals_get_send_iot_message()) << c.name;
            EXPECT_EQ(globals_get_iot_out_message(), c.posts.back()) << c.name;
        }
        EXPECT_EQ(globals_take_iot_messages(), c.taken) << c.name;
        EXPECT_FALSE(globals_get_send_iot_message()) << c.name;
        EXPECT_TRUE(globals_take_iot_messages().empty()) << c.name;
    }
}

TEST_F(GlobalsTest, PostedMessagesAreBoundedAndClearedByDefaults)
{
    // Seven posts past the bound push out replies 0..6, so the first one taken is reply 7 and the
    // out message still mirrors the newest post.
    for (int i = 0; i < GLOBALS_IOT_MESSAGES_MAX + 7; ++i) globals_post_iot_message("reply " + std::to_string(i));
    const auto taken = globals_take_iot_messages();
    ASSERT_EQ(taken.size(), static_cast<size_t>(GLOBALS_IOT_MESSAGES_MAX));
    EXPECT_EQ(taken.front(), "reply 7");  // the oldest went first
    EXPECT_EQ(taken.back(), "reply " + std::to_string(GLOBALS_IOT_MESSAGES_MAX + 6));
    EXPECT_EQ(globals_get_iot_out_message(), taken.back());

    // The out-message text holds 2000 including the terminator, so a 2500-character post comes
    // back as 1999 characters.
    globals_post_iot_message(std::string(2500, 'x'));  // cut like the item
    EXPECT_EQ(globals_take_iot_messages(), std::vector<std::string>{std::string(1999, 'x')});

    globals_post_iot_message("a");
    globals_post_iot_message("b");
    globals_set_defaults();
    EXPECT_FALSE(globals_get_send_iot_message());
    EXPECT_TRUE(globals_take_iot_messages().empty());
    // With the queue empty, raising the flag alone yields the current out message, which is the
    // default 'None', as a single message.
    globals_set_send_iot_message(true);  // the default text, flagged the old way
    EXPECT_EQ(globals_take_iot_messages(), std::vector<std::string>{"None"});
}

// Commands post on the IoT client's thread while the event check takes on
// the main loop: every reply is taken exactly once.
TEST_F(GlobalsTest, EveryPostedMessageIsTakenOnceAcrossThreads)
{
    // 1000 numbered posts are checked for exact order 0..999, so any lost, repeated or reordered
    // reply fails the test. Every 16th post, the poster waits until a take has cleared the flag.
    constexpr int kPosts = 1000;
    std::atomic<bool> done{false};
    std::thread poster([&done] {
        for (int i = 0; i < kPosts; ++i) {
            globals_post_iot_message(std::to_string(i));
            // Stay within the bound so that nothing is dropped on purpose.
            while (i % 16 == 15 && globals_get_send_iot_message()) std::this_thread::yield();
        }
        done = true;
    });
    std::vector<int> seen;
    while (!done)
        for (const auto& t : globals_take_iot_messages()) seen.push_back(std::stoi(t));
    poster.join();
    // A final take after join collects posts made after the loop's last take.
    for (const auto& t : globals_take_iot_messages()) seen.push_back(std::stoi(t));
    ASSERT_EQ(seen.size(), static_cast<size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
}

}  // namespace

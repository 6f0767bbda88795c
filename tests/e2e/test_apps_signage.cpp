// The signage monitor through orvex-sim: sign segments behind the two
// multiplexers, their setpoints, the messages to the cloud, the service
// buttons and the signage data reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/e2e/apps_e2e.h"

namespace {

using apps_e2e::Meter;
using apps_e2e::SimRun;

// A setpoints file: 12 V, 1 A, 12 W for the first `segments` entries, and
// the band's percentages below and above them.
std::string setpoints(int segments, double under, double over)
{
    // The two band percentages come first, before any segment entry; %g prints whole numbers bare,
    // so 7 is written as "7" and 7.5 as "7.5".
    char band[80];
    std::snprintf(band, sizeof band, "under percentage,%g\nover percentage,%g\n", under, over);
    std::string text = band;
    // All 16 entries are always written, whatever `segments` is: setpoints(3, 7, 7) gives 12, 1
    // and 12 for v00 to p02, and -1 for each of v03 to p15.
    for (int i = 0; i < 16; ++i) {
        const bool set = i < segments;
        char line[160];
        // %02d pads the index to two digits, so the keys read v00, i00 and p00 rather than v0.
        std::snprintf(line, sizeof line, "v%02d,%g\ni%02d,%g\np%02d,%g\n", i, set ? 12.0 : -1.0, i, set ? 1.0 : -1.0, i,
                      set ? 12.0 : -1.0);
        text += line;
    }
    return text;
}

// Three segments on multiplexer 0, channels 1 to 3; the second one's
// voltage and fault as given.
std::string three_segments(const std::string& second_volts, const std::string& second_extra = "")
{
    // The object is left open after the ina260 array, so scene() can add more keys before it
    // closes it.
    return R"({"ina260": [
        {"mux": 0, "channel": 1, "address": 64, "volts": 12, "amps": 1},
        {"mux": 0, "channel": 2, "address": 65, "volts": )" +
           second_volts + R"(, "amps": 1)" + second_extra + R"(},
        {"mux": 0, "channel": 3, "address": 66, "volts": 12, "amps": 1}])";
}

// `monitors` must be an unclosed object, such as three_segments returns; a non-empty `more` must
// therefore begin with a comma.
std::string scene(const std::string& monitors, const std::string& more = "") { return monitors + more + "}"; }

// A signage meter with setpoints for its first n segments (none for 0).
struct SignMeter : Meter {
    // Device type 1 selects the signage monitor; for n of 0 no setpoints file is written, which
    // the missing-setpoints and calibration cases rely on.
    explicit SignMeter(int n, double under = 7, double over = 7) : Meter("Device Type,1\n")
    {
        if (n > 0) config_file("tavrasetpoints.csv", setpoints(n, under, over));
    }
};

TEST(AppsSignage, TheFirstEvaluationSaysWhetherTheSignIsGood)
{
    struct Case {
        const char* name;
        const char* second_volts;
        std::vector<std::string> messages;
        int sign_led;
    } cases[] = {
        {"every segment in band", "12", {"Sign ok"}, 0},
        {"the second segment low: a report of it alone", "10",
         {"Sign error on segment(s):\nSegment Seg.  1\nSetpoint: I=1.00A, V=12.00V, P=12.00W\n"
          "Found   : I=1.00A, V=10.00V, P=10.00W\n"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignMeter meter(3);
        const SimRun r = meter.run(scene(three_segments(c.second_volts)), 20);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> messages = r.messages();
        // The first message is the start announcement, "Starting: orvex v3.2.6" in the
        // missing-segments test, so only the messages after it are compared.
        messages.erase(messages.begin());  // the start message
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(r.level_at(39, 20), c.sign_led);
        EXPECT_EQ(r.level_at(49, 20), 0) << "segments found";
        EXPECT_EQ(r.level_at(41, 20), 0) << "setpoints read";
        EXPECT_NE(r.out.find("Total segments = 3\n"), std::string::npos);
        EXPECT_EQ(r.count("telemetry"), 0) << "the signage monitor sends no telemetry records";
    }
}

// With 7 % each side of 12 V the band is 11.16 to 12.84 V, edges included; with 5 % below and 10 %
// above it is 11.40 to 13.20 V, so 11.39 and 13.21 fall just outside.
TEST(AppsSignage, TheBandIsTheSetpointFilesPercentagesBelowAndAbove)
{
    struct Case {
        const char* volts;
        bool in_band;
        double under = 7, over = 7;  // the file's percentages
    } cases[] = {{"11.16", true},        {"12.84", true},        {"11.15", false},       {"12.85", false},
                 {"11.41", true, 5, 10}, {"13.19", true, 5, 10}, {"11.39", false, 5, 10}, {"13.21", false, 5, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.volts) + " V, band -" + std::to_string(c.under) + " % +" + std::to_string(c.over));
        SignMeter meter(3, c.under, c.over);
        const SimRun r = meter.run(scene(three_segments(c.volts)), 9);
        ASSERT_EQ(r.status, 0) << r.out;
        // Only the second segment's voltage varies between cases, so each 9-second run prints
        // exactly one verdict: the voltage error or the OK.
        EXPECT_EQ(r.occurrences("Sign volage error\n"), c.in_band ? 0u : 1u);
        EXPECT_EQ(r.occurrences("Sign OK.\n"), c.in_band ? 1u : 0u);
    }
}

TEST(AppsSignage, ErrorsAreReportedOnceAndRecoveryIsAnnounced)
{
    struct Case {
        const char* name;
        std::string monitors;
        std::vector<std::string> messages;
        bool read_error;
    } cases[] = {
        {"out of band, then back", three_segments("[[0, 12], [12, 10], [24, 12]]"),
         {"Sign ok", "Sign error on segment(s):*", "Sign recovered"}, false},
        {"a failed reading, then good again: recovered without an error report",
         three_segments("12", R"(, "fault": {"absent": [[0, 0], [12, 1], [18, 0]]})"), {"Sign ok", "Sign recovered"},
         true},
    };
    // In the first case the second segment steps 12, 10, 12 V at 12 s and 24 s; in the second its
    // monitor is absent from 12 s to 18 s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignMeter meter(3);
        const SimRun r = meter.run(scene(c.monitors), 34);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> messages = r.messages();
        messages.erase(messages.begin());
        ASSERT_EQ(messages.size(), c.messages.size()) << r.out;
        for (size_t i = 0; i < messages.size(); ++i) {
            const std::string& want = c.messages[i];
            // A trailing '*' marks a message compared by prefix only, since the error report goes
            // on to list the segment's setpoint and readings; rfind(prefix, 0) == 0 is a
            // starts-with test.
            if (want.back() == '*')
                EXPECT_EQ(messages[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << messages[i];
            else
                EXPECT_EQ(messages[i], want);
        }
        // Only the absent-monitor case prints the read error; the out-of-band case does not, and
        // neither case sends an error message for the failed reading.
        EXPECT_EQ(r.out.find("Error obtaining readings on channel 1\n\n") != std::string::npos, c.read_error);
        EXPECT_EQ(r.occurrences("Sign recovered.\n"), 1u);
        EXPECT_EQ(r.level_at(39, 34), 0);
    }
}

// Two monitors on different multiplexers are each found once; the gsd_string reply names them "O"
// and "R" and gives the setpoints from SignMeter(2) beside the readings, all to two decimals.
TEST(AppsSignage, TwoMonitorsMakeTheTwoLetterSign)
{
    SignMeter meter(2);
    const SimRun r = meter.run(R"({"ina260": [
        {"mux": 0, "channel": 5, "address": 64, "volts": 12, "amps": 1},
        {"mux": 1, "channel": 7, "address": 65, "volts": 12, "amps": 1}]})",
                               12);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* found : {"INA260 found at bus 0, channel 5, i2c addr = 64\n",
                              "INA260 found at bus 1, channel 7, i2c addr = 65\n", "Total segments = 2\n"})
        EXPECT_EQ(r.occurrences(found), 1u) << found;
    EXPECT_NE(r.out.find("gsd_string =  { \"Start\": \"Start\",  \"Segment\":[\"O\",\"R\"], "
                         "\"SetpointCurrent\":[1.00,1.00], \"SetpointVoltage\":[12.00,12.00], "
                         "\"SetpointPower\":[12.00,12.00], \"ActualCurrent\":[1.00,1.00], "
                         "\"ActualVoltage\":[12.00,12.00], \"ActualPower\":[12.00,12.00], \"End\": \"End\"} \n"),
              std::string::npos)
        << r.out;
}

TEST(AppsSignage, MissingSegmentsOrSetpointsAreToldOnce)
{
    struct Case {
        const char* name;
        int setpoints;
        std::string monitors;
        const char* message;
        int no_segments_led, no_setpoints_led;
    } cases[] = {
        {"no monitor answers", 3, R"({"ina260": [])", "No segments connected!", 1, 0},
        {"no setpoints file", 0, three_segments("12"), "No setpoints!", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignMeter meter(c.setpoints);
        const SimRun r = meter.run(scene(c.monitors), 20);
        ASSERT_EQ(r.status, 0) << r.out;
        // With nothing to evaluate the notice is sent once, although three or more passes run, and
        // the gsd_string reply is still printed.
        EXPECT_EQ(r.messages(), (std::vector<std::string>{"Starting: orvex v3.2.6", c.message}));
        EXPECT_GE(r.count("pass:sign"), 3);
        EXPECT_EQ(r.level_at(49, 20), c.no_segments_led);
        EXPECT_EQ(r.level_at(41, 20), c.no_setpoints_led);
        EXPECT_NE(r.out.find("gsd_string = "), std::string::npos);
    }
}

TEST(AppsSignage, TheCalibrationButtonWinsOverRediscovery)
{
    struct Case {
        const char* name;
        const char* buttons;
        bool calibrated;
        bool rediscovered;
    } cases[] = {
        // Held a little longer than a pass, so that one check sees it.
        {"calibration (line 89)", R"({"89": [[0, 1], [14, 0], [16.5, 1]]})", true, false},
        {"rediscovery (line 88)", R"({"88": [[0, 1], [14, 0], [16.5, 1]]})", false, true},
        {"both together: only the calibration", R"({"89": [[0, 1], [14, 0], [16.5, 1]], "88": [[0, 1], [14, 0], [16.5, 1]]})",
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No setpoints yet; the segments read 11 V.
        SignMeter meter(0);
        // One monitor sits on multiplexer 0, channel 1, and two on multiplexer 1, channel 4, at
        // addresses 70 and 71; the calibration message numbers them segments 0, 6 and 7. Each
        // button input reads 1 except from 14 s to 16.5 s, which is the press.
        const SimRun r = meter.run(R"({"ina260": [
            {"mux": 0, "channel": 1, "address": 64, "volts": 11, "amps": 0.5},
            {"mux": 1, "channel": 4, "address": 70, "volts": 11, "amps": 0.5},
            {"mux": 1, "channel": 4, "address": 71, "volts": 11, "amps": 0.5}],
            "gpio": {"inputs": )" + std::string(c.buttons) + "}}",
                                   30);
        ASSERT_EQ(r.status, 0) << r.out;
        // The startup discovery prints the first "Total segments = 3"; only a rediscovery adds a
        // second one.
        EXPECT_EQ(r.occurrences("Total segments = 3\n") > 1, c.rediscovered);
        const std::string file = meter.file("/home/root/config/tavrasetpoints.csv");
        const std::vector<std::string> messages = r.messages();
        if (c.calibrated) {
            // Each calibrated setpoint is the live reading: 11 V at 0.5 A gives 5.5 W.
            const std::string announced = "Calibration Values Set\n\nSegment Seg.  0: I=0.50A, V=11.00V, P=5.50W\n"
                                          "Segment Seg.  6: I=0.50A, V=11.00V, P=5.50W\n"
                                          "Segment Seg.  7: I=0.50A, V=11.00V, P=5.50W\n";
            EXPECT_NE(std::find(messages.begin(), messages.end(), announced), messages.end()) << r.out;
            // Then the first evaluation against the new setpoints.
            EXPECT_EQ(messages.back(), "Sign ok");
            // The written file keeps the 7 % band and marks the entries after the first three with
            // -1, as v03 shows.
            EXPECT_EQ(file.rfind("under percentage,7\nover percentage,7\nv00,11\ni00,0.5\np00,5.5\nv01,11\ni01,0.5\n", 0), 0u)
                << file;
            EXPECT_NE(file.find("v03,-1\ni03,-1\np03,-1\n"), std::string::npos);
            EXPECT_EQ(r.level_at(41, 30), 0) << "good setpoints now";
            // After calibration the sign is judged once, either recovered or OK, and not twice.
            EXPECT_EQ(r.occurrences("Sign recovered.\n") + r.occurrences("Sign OK.\n"), 1u);
        } else {
            EXPECT_TRUE(file.empty());
            EXPECT_EQ(r.level_at(41, 30), 1);
        }
    }
}

}  // namespace

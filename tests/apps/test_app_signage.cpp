// The signage monitor on the virtual meter, from the inside: its data
// reply, the self-test window and where it reads the two-letter sign.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <string>
#include <vector>

#include "apps/app.h"
#include "apps/app_signage_monitor.h"
#include "core/globals.h"
#include "sim/gpio.h"
#include "sim/tca9548.h"
#include "tests/fixture.h"

namespace {

using orvex_test::printed;

class AppSignage : public orvex_test::MeterTest {
protected:
    // The signage board from its line set-up through the selection loop,
    // until the given virtual time.
    std::string run_until(double seconds)
    {
        globals_set_model_generation(1);
        globals_set_device_type(1);
        meter().set_end_ns(static_cast<int64_t>(seconds * 1e9));
        return printed([] {
            try {
                app_core_configure_GPIO();
                app_start();
            } catch (const sim::Stop&) {
            }
        });
    }
    // Control bytes written to a multiplexer (one bit per channel).
    std::vector<int> selections(size_t mux)
    {
        std::vector<int> out;
        for (const auto& a : model<sim::Tca9548>().mux(mux).accesses())
            if (a.write && a.acked && !a.bytes.empty()) out.push_back(a.bytes[0]);
        return out;
    }
};

tavra_segment segment(const char* name, double v, double i, double p)
{
    tavra_segment s;
    s.active = true;
    std::snprintf(s.segment_friendly_name, sizeof s.segment_friendly_name, "%s", name);
    s.segment_voltage_setpoint = 12;
    s.segment_current_setpoint = 1;
    s.segment_power_setpoint = 12;
    s.segment_voltage = v;
    s.segment_current = i;
    s.segment_power = p;
    return s;
}

TEST(AppSignageReply, PiecesInOrderOrTheErrorReply)
{
    const std::vector<tavra_segment> none;
    const std::vector<tavra_segment> two = {segment("O", 12.004, 0.996, 11.96), segment("R", -1, -1, -1)};
    std::vector<tavra_segment> too_many(200, segment("Segment name", 12, 1, 12));
    struct Case {
        const char* name;
        const std::vector<tavra_segment>& segments;
        std::string reply;
    } cases[] = {
        {"no segments: empty lists", none,
         " { \"Start\": \"Start\",  \"Segment\":[], \"SetpointCurrent\":[], \"SetpointVoltage\":[], "
         "\"SetpointPower\":[], \"ActualCurrent\":[], \"ActualVoltage\":[], \"ActualPower\":[], \"End\": \"End\"} "},
        {"two segments, one failing to read", two,
         " { \"Start\": \"Start\",  \"Segment\":[\"O\",\"R\"], \"SetpointCurrent\":[1.00,1.00], "
         "\"SetpointVoltage\":[12.00,12.00], \"SetpointPower\":[12.00,12.00], \"ActualCurrent\":[1.00,-1.00], "
         "\"ActualVoltage\":[12.00,-1.00], \"ActualPower\":[11.96,-1.00], \"End\": \"End\"} "},
        {"a table that outgrows the reply", too_many, "{ \"Response\": \"Error\" }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app_sign_compose_getsigndata(c.segments), c.reply);
    }
}

TEST_F(AppSignage, TheReplyIsNoneUntilTheFirstPass)
{
    EXPECT_EQ(globals_get_getsigndata_reply(), "{ \"Response\": \"None\" }");
    scene(R"({"ina260": []})");
    const std::string out = run_until(8);
    EXPECT_EQ(globals_get_getsigndata_reply().rfind(" { \"Start\": \"Start\",  \"Segment\":[],", 0), 0u);
    EXPECT_NE(out.find("gsd_string = " + globals_get_getsigndata_reply() + "\n"), std::string::npos);
}

TEST_F(AppSignage, TheSelfTestButtonOpensATwentySecondWindow)
{
    struct Case {
        double until_s;
        bool open;
    } cases[] = {{9, false}, {20, true}, {40, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.until_s);
        SetUp();
        // Held over one pass's button check.
        scene(R"({"ina260": [], "gpio": {"inputs": {"48": [[0, 1], [10, 0], [12.5, 1]]}}})");
        run_until(c.until_s);
        EXPECT_EQ(globals_get_local_sign_test(), c.open);
        if (c.open) {
            // Acknowledged with four blinks of the six LEDs.
            int blinks = 0;
            for (const auto& w : model<sim::Gpio>().history(49)) blinks += w.level == 0 && w.t_s > 10;
            EXPECT_EQ(blinks, 4);

        }
    }
}

TEST_F(AppSignage, TheTwoLetterSignIsReadOnChannelsFiveAndSeven)
{
    // Found on other channels, the two monitors are still read where the
    // letters are wired; here nothing answers there.
    scene(R"({"ina260": [
        {"mux": 0, "channel": 2, "address": 64, "volts": 12, "amps": 1},
        {"mux": 1, "channel": 3, "address": 65, "volts": 12, "amps": 1}]})");
    const std::string out = run_until(9);
    EXPECT_NE(out.find("INA260 found at bus 0, channel 2, i2c addr = 64\n"), std::string::npos);
    EXPECT_NE(out.find("INA260 found at bus 1, channel 3, i2c addr = 65\n"), std::string::npos);
    const auto mux0 = selections(0);
    const auto mux1 = selections(1);
    ASSERT_FALSE(mux0.empty());
    ASSERT_FALSE(mux1.empty());
    // After discovery: letter O on channel 5 of multiplexer 0 with the other
    // one off, then R on channel 7 of multiplexer 1.
    EXPECT_NE(std::find(mux0.begin(), mux0.end(), 1 << 4), mux0.end());
    EXPECT_NE(std::find(mux1.begin(), mux1.end(), 1 << 6), mux1.end());
    EXPECT_NE(out.find("Error obtaining readings on channel 0\n\n"), std::string::npos);
    EXPECT_NE(globals_get_getsigndata_reply().find("\"Segment\":[\"O\",\"R\"]"), std::string::npos);
}

}  // namespace

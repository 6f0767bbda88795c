// An application change requested mid-run, through orvex-sim: on a
// demonstration unit the menu picks another application, the running one
// ends its pass and the selection loop starts the new one.
#include <gtest/gtest.h>

#include "tests/e2e/apps_e2e.h"

namespace {

using apps_e2e::Meter;
using apps_e2e::SimRun;

TEST(AppsChange, TheMenuOfADemonstrationUnitSwitchesToAnotherApplication)
{
    // 99: a demonstration unit of the environment monitor, with the LCD.
    Meter meter("Device Type,99\nModel Generation,0\n");
    // Presses of a finger: S1 for 200 ms during a capture opens the menu
    // once the capture is over; taps of 150 ms then move the pick list by
    // one each: five down to "Set Model", enter, four down to "Lux/Fc",
    // enter, then enter on "<--Back".
    const SimRun r = meter.run(R"({"buttons": {
        "S1": [[3, 0.2]],
        "S2": [[9, 0.15], [9.4, 0.15], [9.8, 0.15], [10.2, 0.15], [10.6, 0.15],
               [12, 0.15], [12.4, 0.15], [12.8, 0.15], [13.2, 0.15]],
        "S3": [[11.2, 0.2], [14, 0.2], [15, 0.2]]
    }})", 35);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto env = r.times("app: env");
    const auto lux = r.times("app: lux");
    ASSERT_EQ(env.size(), 1u);
    ASSERT_EQ(lux.size(), 1u) << r.out;
    // The environment monitor finishes the pass in which the request came.
    EXPECT_EQ(r.count("pass:env"), 1);
    const auto sent = r.times("telemetry");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_LT(sent[0], lux[0]);
    EXPECT_GT(sent[1], lux[0]) << "the new application reports at its first pass";
    EXPECT_GE(r.count("pass:lux"), 2);
    EXPECT_EQ(r.screen.row(0), "Lux-Mode     lux");
    // A change of application is not a change of the stored configuration.
    EXPECT_EQ(meter.file("/home/root/config/devicecfg.csv"), "Device Type,99\nModel Generation,0\n");
}

}  // namespace

// The network supervisor through orvex-sim: an internet outage behind a
// working Wi-Fi, and the Wi-Fi coming back.
#include <gtest/gtest.h>

#include "tests/e2e/apps_e2e.h"

namespace {

using apps_e2e::Meter;
using apps_e2e::SimRun;

// The first change of an output line to `level` after t.
double first_change(const SimRun& r, int line, int level, double after)
{
    for (const auto& [t, l] : r.line(line))
        if (t > after && l == level) return t;
    return -1;
}

TEST(AppsNetwork, ALongInternetOutageRestartsTheWifiThenResetsTheMeter)
{
    // The temperature and humidity monitor: short passes, so the timers
    // show to within a second.
    Meter meter("Device Type,5\n");
    const SimRun r = meter.run(R"({"network": {"internet": 0}, "watchdog": {"timeout_s": 10}})", 830);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto apps = r.times("app: rht");
    ASSERT_EQ(apps.size(), 2u) << "the meter starts again after the reset";
    const double start = apps[0];

    const auto wifi = r.times("wifi_restart");
    ASSERT_EQ(wifi.size(), 2u);
    EXPECT_NEAR(wifi[0] - start, 361, 1.0);
    // The second timer runs from the first restart's decision.
    EXPECT_NEAR(wifi[1] - wifi[0], 361, 1.0);
    EXPECT_EQ(r.times("iot_restart").size(), 2u) << "each Wi-Fi restart restarts the IoT connection";

    const auto lost = r.times("message: Lost Internet for too long.  Reseting device.");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NEAR(lost[0] - start, 781, 1.0);
    const auto tripped = r.times("forced_reset");
    ASSERT_EQ(tripped.size(), 1u);
    EXPECT_GE(tripped[0], lost[0]);
    // The loop stops feeding; the watchdog resets the meter 10 s after the last feed.
    const auto reset = r.times("watchdog reset");
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_NEAR(reset[0] - tripped[0], 10.0, 1.0);
    EXPECT_GT(apps[1], reset[0]);
    EXPECT_EQ(r.summary["resets"], 1);

    // The WAN LED stays dark through the outage; the LAN LED lights.
    EXPECT_EQ(r.level_at(39, lost[0]), 1);
    EXPECT_EQ(r.level_at(26, lost[0]), 0);
}

TEST(AppsNetwork, TheWifiComingBackIsProbedForTheInternetAtOnce)
{
    Meter meter("Device Type,5\n");
    const SimRun r = meter.run(R"({"network": {"lan": [[0, 1], [10, 0], [20, 1]]}})", 30);
    ASSERT_EQ(r.status, 0) << r.out;
    const double first_probe = first_change(r, 39, 0, 0);
    ASSERT_GT(first_probe, 0);
    EXPECT_LT(first_probe, 10);
    // While the Wi-Fi is away both LEDs go dark.
    EXPECT_EQ(r.level_at(26, 19.9), 1);
    EXPECT_EQ(r.level_at(39, 19.9), 1);
    // Back (connman attaches 2 s later): the same pass probes the internet,
    // long before the minute since the last probe is up.
    const double lan_back = first_change(r, 26, 0, 20);
    const double wan_back = first_change(r, 39, 0, 20);
    ASSERT_GT(lan_back, 22);
    ASSERT_GT(wan_back, 0);
    EXPECT_LT(wan_back - lan_back, 0.5);
    EXPECT_LT(wan_back, first_probe + 60);
}

}  // namespace

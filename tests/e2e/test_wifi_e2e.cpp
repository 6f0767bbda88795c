// Wi-Fi through orvex-sim as a person uses it: joining a network from the
// menu with the buttons, a wrong passphrase, waiting for the network on a
// battery meter, and "-f" forgetting connman's state.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "tests/e2e/apps_e2e.h"

namespace {

using apps_e2e::Meter;
using apps_e2e::SimRun;

std::string scene_file(const char* name) { return orvex_test::slurp(std::string(ORVEX_SOURCE_DIR) + "/scenes/" + name); }

constexpr char kLcdBoard[] = "Model Generation,0\nDevice Type,5\n";

TEST(WifiE2e, JoiningANetworkFromTheMenu)
{
    Meter meter(kLcdBoard);
    const SimRun r = meter.run(scene_file("wifi-join.json"), 150);
    ASSERT_EQ(r.status, 0) << r.out;
    // Not attached before: the factory network is not around.
    EXPECT_NE(r.out.find("Passphrase=********\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Garden-42"), std::string::npos) << "the passphrase is never printed";
    const auto scans = r.times("wifi_scan");
    const auto configs = r.times("wifi_config: Office Net");
    ASSERT_EQ(scans.size(), 1u) << r.out;
    ASSERT_EQ(configs.size(), 1u) << r.out;
    EXPECT_GT(configs[0], scans[0] + 5);
    // The IoT client restarts after the Wi-Fi.
    const auto opens = r.times("iot_open");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_NEAR(opens[1] - configs[0], 15, 0.5);
    EXPECT_EQ(meter.file("/var/lib/connman/orvex.config"),
              "[service_orvex]\nType=wifi\nName=Office Net\nPassphrase=Garden-42\nHidden=true\nIPv4=dhcp\n"
              "Favorite=true\nAutoConnect=true\n");
    struct stat st {};
    ASSERT_EQ(stat((meter.root() + "/var/lib/connman/orvex.config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Back in the application, the LAN and network icons are on.
    ASSERT_TRUE(r.screen.found) << r.out;
    EXPECT_TRUE(r.screen.lan);
    EXPECT_TRUE(r.screen.network);

    // The next start joins the same network by itself.
    const SimRun again = meter.run(scene_file("wifi-ip-info.json"), 12);
    ASSERT_EQ(again.status, 0) << again.out;
    ASSERT_TRUE(again.screen.found) << again.out;
    EXPECT_EQ(again.screen.row(0), "IP Info         ");
    EXPECT_EQ(again.screen.row(1), "Network:     Yes");
    EXPECT_EQ(again.screen.row(2), "Internet:    Yes");
    EXPECT_EQ(again.screen.row(4), "      Office Net");
    EXPECT_EQ(again.screen.row(6), "    192.168.1.21");
}

TEST(WifiE2e, AWrongPassphraseNeverJoins)
{
    Meter meter(kLcdBoard);
    const SimRun r = meter.run(scene_file("wifi-wrong-passphrase.json"), 170);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(r.times("wifi_config: Office Net").size(), 1u) << r.out;
    EXPECT_NE(meter.file("/var/lib/connman/orvex.config").find("Passphrase=Garden-43\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Garden-43"), std::string::npos);
    ASSERT_TRUE(r.screen.found);
    EXPECT_FALSE(r.screen.lan);
    EXPECT_FALSE(r.screen.network);
    // The dialog checked for the network 30 times, then left the menu.
    EXPECT_TRUE(r.times("network_up").empty());
    EXPECT_EQ(r.screen.row(0).find("Select"), std::string::npos) << "still in the menu";
}

// A meter on its primary battery waits for the network before its report.
constexpr char kBatteryMeter[] = R"("bq25892": {"rechargeable": false}, "power": {"nrbat": 1})";

TEST(WifiE2e, WaitingForANetworkThatComesLate)
{
    Meter meter("Device Type,5\n");
    const SimRun r = meter.run(std::string("{") + kBatteryMeter + R"(, "network": {"lan": [[0, 0], [20, 1]]}})", 60);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto wait = r.times("network_wait");
    const auto up = r.times("network_up");
    ASSERT_EQ(wait.size(), 1u) << r.out;
    ASSERT_EQ(up.size(), 1u) << r.out;
    EXPECT_EQ(r.times("driver_reload").size(), 2u);
    EXPECT_GT(up[0], 20);
    EXPECT_LT(up[0] - wait[0], 5 + 2 * 9 + 1);
    // The report follows once the network is there, then the switch-off.
    const auto telemetry = r.times("telemetry");
    ASSERT_FALSE(telemetry.empty());
    EXPECT_GT(telemetry[0], up[0]);
    EXPECT_LT(r.out.find("Waiting for Network..."), r.out.find("Waiting for Network Time..."));
}

TEST(WifiE2e, WaitingForANetworkThatNeverComesIsBounded)
{
    Meter meter("Device Type,5\n");
    const SimRun r = meter.run(std::string("{") + kBatteryMeter + R"(, "network": {"lan": 0, "ntp": 0}})", 150);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto wait = r.times("network_wait");
    const auto absent = r.times("network_absent");
    ASSERT_EQ(wait.size(), 1u) << r.out;
    ASSERT_EQ(absent.size(), 1u);
    EXPECT_EQ(r.times("driver_reload").size(), 5u);
    EXPECT_NEAR(absent[0] - wait[0], 5 + 5 * 9, 1.0);
    // Then at most 30 s for network time, and the meter goes on.
    const auto telemetry = r.times("telemetry");
    ASSERT_FALSE(telemetry.empty());
    EXPECT_NEAR(telemetry[0] - absent[0], 30, 1.0);
    EXPECT_EQ(r.summary["resets"], 0);
}

TEST(WifiE2e, ForgetOptionClearsConnmansState)
{
    Meter meter("Device Type,5\n");
    const SimRun before = meter.run("{}", 10);
    ASSERT_EQ(before.level_at(26, 9.9), 0) << "attached to the factory network";
    ASSERT_FALSE(std::filesystem::is_empty(meter.root() + "/var/lib/connman"));
    const SimRun forget = meter.run("{}", 10, "-- -f");
    ASSERT_EQ(forget.status, 0) << forget.out;
    EXPECT_EQ(forget.count("wifi_forget"), 1);
    EXPECT_EQ(forget.count("app"), 0) << "a service mode runs no application";
    EXPECT_TRUE(std::filesystem::is_empty(meter.root() + "/var/lib/connman"));
    const SimRun after = meter.run("{}", 20);
    EXPECT_EQ(after.level_at(26, 19.9), 1) << "nothing to join any more";

    // Nothing the operator would read as a fault: connman's answer to an
    // enable of a radio already on, rm's to nothing left to forget.
    const SimRun again = meter.run("{}", 10, "-- -f");
    for (const SimRun* r : {&before, &forget, &after, &again}) {
        EXPECT_EQ(r->out.find("Error wifi:"), std::string::npos) << r->out;
        EXPECT_EQ(r->out.find("rm: "), std::string::npos) << r->out;
    }
}

}  // namespace

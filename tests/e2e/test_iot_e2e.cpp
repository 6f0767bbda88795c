// The meter on the virtual meter against hub-sim, over both transports:
// what reaches the hub, methods while it runs, outages and refused logins.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>

#include "tests/command.h"
#include "orvex_paths.h"
#include "tests/fixture.h"
#include "tests/net/hub_sim.h"

namespace {

using orvex_test::eventually;
using orvex_test::HubSim;
using json = nlohmann::json;

using SimResult = orvex_test::CommandResult;

SimResult run_orvex_sim(const std::string& args)
{
    return orvex_test::run_command(std::string(ORVEX_BINARY_DIR) + "/orvex-sim " + args + " 2>&1");
}

// "YYYY-MM-DD HH:MM:SS" as seconds (only differences matter).
int64_t seconds_of(const std::string& stamp)
{
    struct tm tm {};
    strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    return static_cast<int64_t>(timegm(&tm));
}

class IotE2e : public ::testing::Test {
protected:
    // A fresh sandbox holding the meter's identity and hub settings.
    void meter(const std::string& connection_string, bool websockets, const std::string& devicecfg = "")
    {
        root = dir.path() + "/meter";
        // The previous meter's outbox would send its records as this one's.
        std::filesystem::remove_all(root);
        ASSERT_EQ(run_orvex_sim("--root " + root + " --for 0.001").status, 0);
        const std::string config = root + "/home/root/config/";
        std::ofstream(config + "azureid.csv") << "Azure device ID,meter\nAzure connection string," << connection_string
                                              << "\n";
        std::ofstream(config + "azurecfg.csv") << "Azure location,Bench\nAzure latitude,45.5\nAzure longitude,-73.6\n";
        std::ofstream(config + "hub-ca.pem") << orvex_test::slurp(hub.ca_file());
        std::ofstream(config + "iothub.csv") << (websockets ? "" : "Transport,MQTT\n")
                                             << "CA File,/home/root/config/hub-ca.pem\n";
        if (!devicecfg.empty()) std::ofstream(config + "devicecfg.csv") << devicecfg;
    }
    SimResult run(const std::string& args) { return run_orvex_sim("--root " + root + " --scene " + scene() + " " + args); }
    std::string scene() const { return std::string(ORVEX_SOURCE_DIR) + "/scenes/default.json"; }

    // The hub's records split into telemetry and text messages, in arrival order.
    void received(const std::string& id, std::vector<json>& telemetry, std::vector<json>& messages)
    {
        for (auto& e : hub.events(id)) {
            json b = json::parse(e["body"].get<std::string>());
            EXPECT_EQ(e["properties"]["$$MessageSchema"], "zidor_ivizedi-temperature;v1");
            EXPECT_EQ(e["properties"]["$$ContentType"], "JSON");
            (b.contains("errormessage") ? messages : telemetry).push_back(b);
        }
    }

    HubSim hub;
    orvex_test::TempDir dir;
    std::string root;
};

TEST_F(IotE2e, StartMessageReportedPropertiesAndTelemetryAtTheIntervalOverBothTransports)
{
    for (bool ws : {true, false}) {
        const std::string id = ws ? "meter-ws" : "meter-tls";
        meter(hub.add_device(id), ws, "Collection Interval (mins),1\n");
        auto r = run("--for 200");
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<json> telemetry, messages;
        received(id, telemetry, messages);
        ASSERT_FALSE(messages.empty()) << r.out;
        EXPECT_EQ(messages[0]["errormessage"], "Starting: orvex v3.2.6");
        EXPECT_EQ(messages[0]["iotdeviceid"], "meter");
        EXPECT_EQ(messages[0]["devicenickname"], "Bench");
        ASSERT_GE(telemetry.size(), 3u) << r.out;
        for (auto& t : telemetry) EXPECT_EQ(t.size(), 33u);  // the environment monitor's record
        for (size_t i = 1; i < telemetry.size(); ++i) {
            const int64_t gap = seconds_of(telemetry[i]["timestamp"]) - seconds_of(telemetry[i - 1]["timestamp"]);
            EXPECT_GE(gap, 60) << telemetry[i]["timestamp"];
            EXPECT_LT(gap, 75) << telemetry[i]["timestamp"];
        }
        auto reported = hub.twin(id)["properties"]["reported"];
        EXPECT_EQ(reported["Firmware"], "orvex v3.2.6");
        EXPECT_EQ(reported["Protocol"], ws ? "MQTT_WEBSOCKETS" : "MQTT");
        EXPECT_EQ(reported["Location"], "Bench");
        EXPECT_EQ(reported["Telemetry"].size(), 24u);
        auto c = hub.connections(id);
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c[0]["transport"], ws ? "mqtt-ws" : "mqtt-tls");
        EXPECT_EQ(c[0]["result"], "connected");
    }
}

TEST_F(IotE2e, MethodsAreAnsweredWhileTheMeterRuns)
{
    meter(hub.add_device("meter"), true);
    SimResult r;
    // Long enough for the three calls on a busy machine: a call made after
    // the run ended would find the meter offline.
    std::thread t([&] { r = run("--for 300 --pace 10"); });
    auto info = hub.method("meter", "getinfo", 20);
    auto test = hub.method("meter", "gettest", 5);
    auto reboot = hub.method("meter", "Reboot", 5);
    t.join();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(info.status, 200) << info.body.dump();
    EXPECT_EQ(info.body["status"], 200) << info.body.dump();
    EXPECT_TRUE(info.body["payload"].is_object()) << info.body.dump();
    EXPECT_EQ(test.body["status"], 200);
    EXPECT_EQ(test.body["payload"], json::parse(R"({ "Response": "ORVEX" })"));
    EXPECT_EQ(reboot.body["status"], -1);
    EXPECT_EQ(reboot.body["payload"]["Response"], "Error: Command not found.");
}

TEST_F(IotE2e, BrokerOutageQueuesTelemetryAndDeliversItAllInOrderWithAFreshToken)
{
    meter(hub.add_device("meter"), false, "Collection Interval (mins),1\n");
    SimResult r;
    std::thread t([&] { r = run("--for 420 --pace 30"); });
    // Once the first record is in, the hub drops the meter for three seconds
    // (90 s of the meter's time): more than one record waits for it.
    const bool first = eventually(
        [&] {
            std::vector<json> telemetry, messages;
            received("meter", telemetry, messages);
            return !telemetry.empty();
        },
        30);
    const int outage = first ? hub.outage("meter", 3) : 0;
    t.join();
    ASSERT_TRUE(first) << r.out;
    ASSERT_EQ(outage, 200);
    ASSERT_EQ(r.status, 0) << r.out;
    // The console shows the loss and the recovery, after it.
    const size_t lost = r.out.find("Error: IoT Hub connection");
    ASSERT_NE(lost, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("IoT Hub connection is back\n", lost), std::string::npos) << r.out;
    std::vector<json> telemetry, messages;
    received("meter", telemetry, messages);
    std::vector<int64_t> stamps;
    for (auto& t : telemetry) {
        const int64_t s = seconds_of(t["timestamp"]);
        if (stamps.empty() || stamps.back() != s) stamps.push_back(s);  // a repeat only follows its first copy
    }
    ASSERT_GE(stamps.size(), 6u) << r.out;
    for (size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_GE(stamps[i] - stamps[i - 1], 60) << i;
        EXPECT_LT(stamps[i] - stamps[i - 1], 75) << i;
    }
    auto c = hub.connections("meter");
    bool refused = false;
    for (auto& x : c) refused = refused || (x["result"] == "refused" && x["returnCode"] == 3);
    EXPECT_TRUE(refused) << c.dump();
    EXPECT_EQ(c.back()["result"], "connected") << c.dump();
    EXPECT_GT(c.back()["tokenExpiry"].get<int64_t>(), c.front()["tokenExpiry"].get<int64_t>()) << c.dump();
}

TEST_F(IotE2e, RefusedLoginIsReportedOnceAndNotRetried)
{
    const std::string good = hub.add_device("meter");
    meter(good.substr(0, good.find("SharedAccessKey=")) + "SharedAccessKey=" + std::string(43, 'B') + "=", true);
    auto r = run("--for 60 --pace 15");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto c = hub.connections("meter");
    ASSERT_EQ(c.size(), 1u) << c.dump();
    EXPECT_EQ(c[0]["result"], "refused");
    EXPECT_EQ(c[0]["returnCode"], 5);
    EXPECT_EQ(r.out.find("refused the login"), r.out.rfind("refused the login")) << r.out;
    EXPECT_NE(r.out.find("refused the login"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("BBBBBBBB"), std::string::npos);
    EXPECT_TRUE(hub.events("meter").empty());
}

// A command sent through hub-sim's command line while the meter runs.
TEST_F(IotE2e, CommandThroughTheHubChangesTheApplication)
{
    meter(hub.add_device("meter"), true, "Collection Interval (mins),1\n");
    // Queued before the meter connects: it arrives as soon as the meter subscribes.
    const std::string cli = "HUB_SIM_URL=" + hub.rest_url() + " node " + std::string(ORVEX_SOURCE_DIR) +
                            "/tools/hub-sim/bin/hub-sim.js c2d meter 'setdevicetype 5' > /dev/null";
    ASSERT_EQ(std::system(cli.c_str()), 0);
    // Paced, so that the connection and the command's delivery (real time)
    // come before the run's end however fast the virtual meter runs.
    auto r = run("--for 300 --pace 100 --summary " + dir.path() + "/s.json");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(orvex_test::slurp(root + "/home/root/config/devicecfg.csv").find("Device Type,5"), std::string::npos);
    const json s = json::parse(orvex_test::slurp(dir.path() + "/s.json"));
    EXPECT_GE(s["events"]["pass:rht"].get<int>(), 1) << s["events"].dump();
    std::vector<json> telemetry, messages;
    received("meter", telemetry, messages);
    bool replied = false;
    for (auto& m : messages) replied = replied || m["errormessage"] == "Setting device type to ORVEX-RHT";
    EXPECT_TRUE(replied);
    ASSERT_FALSE(telemetry.empty());
    EXPECT_EQ(telemetry.back().size(), 14u);  // the temperature and humidity record
}

// 99 from the cloud: the reply goes out, the watchdog resets the meter (99
// has no application of its own) and it starts again as the demonstration
// unit of the environment monitor, and stays up.
TEST_F(IotE2e, DeviceType99FromTheCloudStartsADemonstrationUnit)
{
    meter(hub.add_device("meter"), true, "Device Type,5\nCollection Interval (mins),1\n");
    ASSERT_EQ(hub.c2d("meter", "setdevicetype 99"), 202);
    auto r = run("--for 300 --pace 100 --summary " + dir.path() + "/s.json");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(orvex_test::slurp(root + "/home/root/config/devicecfg.csv").find("Device Type,99\n"),
              std::string::npos);
    const json s = json::parse(orvex_test::slurp(dir.path() + "/s.json"));
    EXPECT_EQ(s["resets"], 1) << s["log"].dump();
    EXPECT_GE(s["events"].value("pass:env", 0), 10) << s["events"].dump();
    EXPECT_EQ(s["events"].value("pass:none", 0), 0);
    std::vector<json> telemetry, messages;
    received("meter", telemetry, messages);
    bool replied = false;
    for (auto& m : messages) replied = replied || m["errormessage"] == "Setting device type to ORVEX-DEMO";
    EXPECT_TRUE(replied);
    ASSERT_FALSE(telemetry.empty());
    EXPECT_EQ(telemetry.back().value("devicetype", -1), 0) << telemetry.back().dump();
}

// Commands and method calls arriving while the application runs: the
// client's thread writes settings and files and asks the network tools
// while the application thread reads the store, reports and asks them too.
// The commands queued before the meter connects arrive in one burst, between
// two event checks: every one of their replies must still reach the hub.
TEST_F(IotE2e, CommandsAndMethodsMeetTheRunningApplication)
{
    meter(hub.add_device("meter"), true, "Collection Interval (mins),1\n");
    for (const char* command : {"settemperatureunits C", "setlocation Lab 3", "setwifissidpw Office Garden-42",
                                "setcollectioninterval 2", "setvarvalue rh 45", "getlocation", "getip"})
        ASSERT_EQ(hub.c2d("meter", command), 202);
    // The network the command names is in reach, so the meter stays online.
    const std::string scene = dir.path() + "/office.json";
    std::ofstream(scene) << R"({"start_time": "2026-06-01T08:00:00Z", "network": {"networks": [
        {"ssid": "orvex-net", "signal": 70}, {"ssid": "Office", "passphrase": "Garden-42", "signal": 80}]}})";
    SimResult r;
    std::thread t([&] { r = run_orvex_sim("--root " + root + " --scene " + scene + " --for 180 --pace 9"); });
    // The new location and network restart the connection on purpose, and a
    // call caught by a restart is lost, as with the real hub: the calls start
    // once the meter reports its connection restarted.
    const bool restarted = eventually(
        [&] {
            std::vector<json> telemetry, messages;
            received("meter", telemetry, messages);
            for (auto& m : messages)
                if (m["errormessage"] == "IoT Initialize") return true;
            return false;
        },
        30);
    std::vector<orvex_test::HttpResult> replies;
    for (int i = 0; i < 3 && restarted; ++i)
        for (const char* method : {"getdata", "getaccesspoints", "getinfo"})
            replies.push_back(hub.method("meter", method, 20));
    t.join();
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(restarted) << r.out;
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.body.value("status", json()), 200) << reply.body.dump();
        EXPECT_TRUE(reply.body.value("payload", json()).is_object()) << reply.body.dump();
    }
    const std::string config = orvex_test::slurp(root + "/home/root/config/devicecfg.csv");
    EXPECT_NE(config.find("Temperature Units,C"), std::string::npos) << config;
    EXPECT_NE(config.find("Collection Interval (mins),2"), std::string::npos) << config;
    EXPECT_NE(orvex_test::slurp(root + "/var/lib/connman/orvex.config").find("Name=Office"), std::string::npos);
    std::vector<json> telemetry, messages;
    received("meter", telemetry, messages);
    for (const char* reply : {"Temperature units set to C", "Location set to Lab 3", "Resetting WiFi",
                              "Setting collection interval to 2 minutes", "Setting rh value to"}) {
        bool found = false;
        for (auto& m : messages) found = found || m["errormessage"].get<std::string>().find(reply) != std::string::npos;
        EXPECT_TRUE(found) << reply;
    }
    bool location = false;  // the reply of getlocation, the sixth in the burst
    std::string said;
    for (auto& m : messages) {
        location = location || m["errormessage"] == "Lab 3";
        said += m["errormessage"].get<std::string>() + "\n";
    }
    EXPECT_TRUE(location) << said << r.out;
}

}  // namespace

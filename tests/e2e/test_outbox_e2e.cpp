// Three hours without internet (scenes/outbox-outage.json), with a forced
// reset, a watchdog reset and a battery shut-down inside them, against
// hub-sim through the virtual meter's network: every record the meter made
// reaches the hub once the internet is back, in order, each message id
// counted; with the smallest outbox the records it had to drop are told.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sys/wait.h>

#include "tests/command.h"
#include "orvex_paths.h"
#include "tests/fixture.h"
#include "tests/net/hub_sim.h"

namespace {

using orvex_test::HubSim;
using json = nlohmann::json;

struct OutboxRun {
    int status = -1;
    std::string out;
    json summary;
};

// What the hub received: first arrivals in order, and the repeats.
struct Received {
    std::vector<json> bodies;       // first arrival of each message id, in arrival order
    std::vector<uint64_t> numbers;  // the record number of each (after the message id's "-")
    long repeats = 0;               // arrivals of a message id already received
    long without_id = 0;
    std::vector<json> telemetry, messages;
};

class OutboxE2e : public ::testing::Test {
protected:
    void meter(const std::string& id, const std::string& devicecfg)
    {
        root = dir.path() + "/meter-" + id;
        ASSERT_EQ(sim("--for 0.001").status, 0);
        const std::string config = root + "/home/root/config/";
        std::ofstream(config + "azureid.csv") << "Azure device ID," << id << "\nAzure connection string,"
                                              << hub.add_device(id) << "\n";
        std::ofstream(config + "azurecfg.csv") << "Azure location,Bench\nAzure latitude,45.5\nAzure longitude,-73.6\n";
        std::ofstream(config + "hub-ca.pem") << orvex_test::slurp(hub.ca_file());
        std::ofstream(config + "iothub.csv") << "CA File,/home/root/config/hub-ca.pem\n";
        std::ofstream(config + "devicecfg.csv") << devicecfg;
    }
    OutboxRun sim(const std::string& args)
    {
        OutboxRun r;
        const std::string summary = root + ".summary.json";
        std::remove(summary.c_str());
        const std::string cmd = std::string(ORVEX_BINARY_DIR) + "/orvex-sim --root " + root + " --summary " + summary +
                                " " + args + " 2>&1";
        orvex_test::CommandResult c = orvex_test::run_command(cmd);
        r.status = c.status;
        r.out = std::move(c.out);
        r.summary = json::parse(orvex_test::slurp(summary), nullptr, false);
        return r;
    }
    OutboxRun outage() { return sim("--scene " + std::string(ORVEX_SOURCE_DIR) + "/scenes/outbox-outage.json --for 11400"); }
    Received received(const std::string& id)
    {
        Received r;
        std::set<std::string> seen;
        for (auto& e : hub.events(id)) {
            const json& sys = e["systemProperties"];
            if (!sys.contains("message-id")) {
                ++r.without_id;
                continue;
            }
            const std::string mid = sys["message-id"];
            if (!seen.insert(mid).second) {
                ++r.repeats;
                EXPECT_GT(e["repeat"].get<int>(), 0) << mid;
                continue;
            }
            EXPECT_EQ(e["repeat"], 0) << mid;
            json b = json::parse(e["body"].get<std::string>());
            r.numbers.push_back(std::stoull(mid.substr(mid.find('-') + 1)));
            (b.contains("errormessage") ? r.messages : r.telemetry).push_back(b);
            r.bodies.push_back(std::move(b));
        }
        return r;
    }
    static long count(const json& summary, const char* kind)
    {
        return summary["events"].contains(kind) ? summary["events"][kind].get<long>() : 0;
    }

    HubSim hub;
    orvex_test::TempDir dir;
    std::string root;
};

TEST_F(OutboxE2e, ThreeHoursOfflineWithResetsAndAShutDownLoseNothing)
{
    meter("meter", "Collection Interval (mins),1\n");
    const OutboxRun r = outage();
    ASSERT_EQ(r.status, 0) << r.out;
    const json& s = r.summary;
    ASSERT_TRUE(s.is_object()) << r.out;
    // The outage had all three in it.
    EXPECT_GE(count(s, "forced_reset"), 1) << s["events"].dump();
    EXPECT_GE(s["resets"].get<int>(), count(s, "forced_reset") + 1) << "a watchdog reset of its own";
    EXPECT_EQ(s["power_offs"], 1);
    EXPECT_EQ(count(s, "shutdown"), 1);

    const long produced = count(s, "telemetry") + count(s, "message");
    const Received got = received("meter");
    const auto twin = hub.twin("meter")["properties"]["reported"];
    std::printf("[ figures  ] produced %ld (telemetry %ld, messages %ld), received %zu, repeats %ld, dropped %s\n",
                produced, count(s, "telemetry"), count(s, "message"), got.bodies.size(), got.repeats,
                twin.value("OutboxDropped", json()).dump().c_str());
    EXPECT_EQ(got.without_id, 0);
    ASSERT_EQ(static_cast<long>(got.bodies.size()), produced) << r.out;
    EXPECT_GE(static_cast<long>(got.telemetry.size()), 170) << "a record a minute, but for resets and the power cut";
    EXPECT_EQ(twin["OutboxDropped"], 0);
    // Oldest first: record numbers and timestamps in the order they were made.
    for (size_t i = 1; i < got.numbers.size(); ++i) {
        EXPECT_LT(got.numbers[i - 1], got.numbers[i]) << i;
        EXPECT_LE(got.bodies[i - 1]["timestamp"].get<std::string>(), got.bodies[i]["timestamp"].get<std::string>()) << i;
    }
    // The records made offline kept their time: one a minute through the outage.
    std::map<std::string, int> by_hour;
    for (auto& t : got.telemetry) ++by_hour[t["timestamp"].get<std::string>().substr(0, 13)];
    for (const char* hour : {"2026-06-01 08", "2026-06-01 09", "2026-06-01 10"})
        EXPECT_GE(by_hour[hour], 50) << hour;
    // What was said while the meter was offline arrived too.
    std::set<std::string> said;
    for (auto& m : got.messages) said.insert(m["errormessage"].get<std::string>());
    EXPECT_TRUE(said.count("Lost Internet for too long.  Reseting device.")) << r.out;
    EXPECT_TRUE(said.count("Starting: orvex v3.2.6"));
}

TEST_F(OutboxE2e, TheSmallestOutboxDropsTheOldestAndTellsTheCloud)
{
    meter("small", "Collection Interval (mins),1\nOutbox Size (KB),16\n");
    const OutboxRun r = outage();
    ASSERT_EQ(r.status, 0) << r.out;
    const json& s = r.summary;
    const long produced = count(s, "telemetry") + count(s, "message");
    const Received got = received("small");
    const auto twin = hub.twin("small")["properties"]["reported"];
    ASSERT_TRUE(twin.contains("OutboxDropped")) << twin.dump();
    const long dropped = twin["OutboxDropped"].get<long>();
    std::printf("[ figures  ] produced %ld, received %zu, repeats %ld, dropped %ld\n", produced, got.bodies.size(),
                got.repeats, dropped);
    EXPECT_GT(dropped, 100) << "16 KB holds about a dozen records";
    // Told in a message once the link was back (and in another for any
    // dropped while the backlog went out): the counts add up.
    long told = 0, in_all = 0;
    for (auto& m : got.messages) {
        unsigned long long n = 0, all = 0;
        if (std::sscanf(m["errormessage"].get<std::string>().c_str(),
                        "Outbox full: %llu oldest records dropped (%llu in all)", &n, &all) == 2) {
            told += static_cast<long>(n);
            in_all = static_cast<long>(all);
        }
    }
    EXPECT_EQ(told, dropped) << r.out;
    EXPECT_EQ(in_all, dropped);
    // Nothing else lost: what arrived and what was dropped is all that was made.
    EXPECT_EQ(static_cast<long>(got.bodies.size()) + dropped, produced);
    for (size_t i = 1; i < got.numbers.size(); ++i) EXPECT_LT(got.numbers[i - 1], got.numbers[i]) << i;
    // The newest were kept: the last records before the internet came back.
    ASSERT_FALSE(got.telemetry.empty());
    EXPECT_EQ(got.telemetry.back()["timestamp"].get<std::string>().substr(0, 13), "2026-06-01 11");
}

}  // namespace

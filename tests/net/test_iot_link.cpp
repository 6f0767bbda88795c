// The MQTT link against hub-sim: both transports, the queue through
// outages, token renewal, refused logins, methods, messages and the twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/iot_link.h"
#include "net/outbox.h"
#include "tests/net/hub_sim.h"

namespace {

using orvex_test::eventually;
using orvex_test::HubSim;

struct Seen {
    std::mutex mu;
    std::vector<std::string> messages, desired;
    std::vector<int> reported;
};

class IotLinkTest : public ::testing::Test {
protected:
    // The link's queue is the outbox: here in memory, so nothing touches
    // the host's files.
    void SetUp() override { outbox_open("", 1 << 20); }
    void TearDown() override
    {
        iot_link_stop();
        iot_link_clear_queue();
    }
    iot_link_options options(const std::string& connection_string, bool websockets)
    {
        iot_link_options o;
        std::string why;
        EXPECT_EQ(iot_parse_connection_string(connection_string, o.conn, why), 0) << why;
        o.websockets = websockets;
        o.ca_file = hub.ca_file();
        o.backoff_base_s = 0.2;
        o.backoff_cap_s = 2;
        return o;
    }
    iot_link_handlers handlers()
    {
        iot_link_handlers h;
        h.message = [this](const std::string& body) {
            std::lock_guard g(seen.mu);
            seen.messages.push_back(body);
        };
        h.method = [](const std::string& name, const std::string& payload, std::string& reply) {
            if (name != "echo") {
                reply = R"({ "Response": "Error: Command not found." })";
                return -1;
            }
            reply = payload;
            return 200;
        };
        h.desired = [this](const std::string& json, bool full) {
            std::lock_guard g(seen.mu);
            seen.desired.push_back((full ? "full " : "patch ") + json);
        };
        h.reported = [this](int status) {
            std::lock_guard g(seen.mu);
            seen.reported.push_back(status);
        };
        return h;
    }
    std::vector<std::string> bodies(const std::string& id)
    {
        std::vector<std::string> out;
        for (auto& e : hub.events(id)) out.push_back(e["body"]);
        return out;
    }
    size_t connections(const std::string& id, const char* result)
    {
        size_t n = 0;
        for (auto& c : hub.connections(id)) n += c["result"] == result;
        return n;
    }

    HubSim hub;
    Seen seen;
};

TEST_F(IotLinkTest, TelemetryArrivesInOrderWithItsPropertiesOverBothTransports)
{
    for (bool ws : {true, false}) {
        const std::string id = ws ? "meter-ws" : "meter-tls";
        ASSERT_EQ(iot_link_start(options(hub.add_device(id), ws), handlers()), 0);
        for (int i = 0; i < 5; ++i) iot_link_send_event("%24%24MessageSchema=s%3Bv1&$.ct=application%2Fjson", "{\"n\":" + std::to_string(i) + "}");
        ASSERT_TRUE(eventually([&] { return bodies(id).size() == 5; })) << hub.events(id).dump();
        EXPECT_EQ(bodies(id), (std::vector<std::string>{"{\"n\":0}", "{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}"}));
        auto e = hub.events(id)[0];
        EXPECT_EQ(e["properties"]["$$MessageSchema"], "s;v1");
        EXPECT_EQ(e["systemProperties"]["content-type"], "application/json");
        auto c = hub.connections(id);
        ASSERT_EQ(c.size(), 1u) << c.dump();
        EXPECT_EQ(c[0]["transport"], ws ? "mqtt-ws" : "mqtt-tls");
        EXPECT_TRUE(eventually([] { return iot_link_get_stats().queued == 0; }));
        iot_link_stop();
    }
}

TEST_F(IotLinkTest, MessagesMethodsAndTwin)
{
    ASSERT_EQ(iot_link_start(options(hub.add_device("m1"), true), handlers()), 0);
    iot_link_report(R"({"Firmware":"orvex v1","Latitude":1.5})");
    ASSERT_TRUE(eventually([] { return iot_link_get_stats().connected; }));
    ASSERT_TRUE(eventually([&] { return hub.twin("m1")["properties"]["reported"].contains("Firmware"); }));
    EXPECT_EQ(hub.twin("m1")["properties"]["reported"]["Latitude"], 1.5);

    EXPECT_EQ(hub.c2d("m1", "setcollectioninterval 30"), 202);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(seen.mu);
        return !seen.messages.empty();
    }));
    EXPECT_EQ(seen.messages[0], "setcollectioninterval 30");

    auto r = hub.method("m1", "Reboot");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["status"], -1);
    EXPECT_EQ(r.body["payload"]["Response"], "Error: Command not found.");
    r = hub.method("m1", "echo");
    EXPECT_EQ(r.body["status"], 200);

    // The twin read after connecting brings the desired properties; a patch
    // arrives once with its version; the read after a reconnect brings
    // nothing newer, so nothing is taken again.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(seen.mu);
        return seen.desired.size() == 1;
    }));
    EXPECT_EQ(seen.desired[0].rfind("full ", 0), 0u) << seen.desired[0];
    EXPECT_EQ(hub.request("PATCH", "/twins/m1", R"({"properties":{"desired":{"Interval":"00:00:10"}}})").status, 200);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(seen.mu);
        return seen.desired.size() == 2;
    }));
    EXPECT_EQ(seen.desired[1].rfind("patch ", 0), 0u) << seen.desired[1];
    EXPECT_NE(seen.desired[1].find("\"Interval\":\"00:00:10\""), std::string::npos) << seen.desired[1];
    const int64_t version = iot_link_get_stats().desired_version;
    EXPECT_GE(version, 2);
    EXPECT_EQ(hub.outage("m1", 0.3), 200);
    ASSERT_TRUE(eventually([] { return iot_link_get_stats().connects >= 2 && iot_link_get_stats().connected; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard g(seen.mu);
        EXPECT_EQ(seen.desired.size(), 2u);
    }
    EXPECT_EQ(iot_link_get_stats().desired_version, version);
    // The reported properties go again after every connect.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(seen.mu);
        return seen.reported.size() >= 2;
    }));
    EXPECT_EQ(seen.reported[0], 204);
}

TEST_F(IotLinkTest, OutageQueuesTelemetryAndDeliversItInOrderWithAFreshToken)
{
    ASSERT_EQ(iot_link_start(options(hub.add_device("m2"), false), handlers()), 0);
    iot_link_send_event("", "0");
    ASSERT_TRUE(eventually([&] { return bodies("m2").size() == 1; }));
    ASSERT_EQ(hub.outage("m2", 1.5), 200);
    ASSERT_TRUE(eventually([] { return !iot_link_get_stats().connected; }));
    for (int i = 1; i <= 20; ++i) iot_link_send_event("", std::to_string(i));
    EXPECT_GE(iot_link_get_stats().queued, 1u);
    ASSERT_TRUE(eventually([&] { return bodies("m2").size() >= 21; }, 20)) << hub.events("m2").dump();
    // At least once, in order: a repeat can only follow its own first copy.
    std::vector<std::string> got = bodies("m2");
    std::vector<std::string> unique;
    for (auto& b : got)
        if (unique.empty() || unique.back() != b) unique.push_back(b);
    ASSERT_EQ(unique.size(), 21u);
    for (int i = 0; i <= 20; ++i) EXPECT_EQ(unique[static_cast<size_t>(i)], std::to_string(i));

    auto c = hub.connections("m2");
    ASSERT_GE(c.size(), 3u) << c.dump();  // connected, refused during the outage, connected again
    EXPECT_EQ(c.front()["result"], "connected");
    EXPECT_EQ(c.back()["result"], "connected");
    EXPECT_GT(c.back()["tokenExpiry"].get<int64_t>(), c.front()["tokenExpiry"].get<int64_t>());
    EXPECT_EQ(iot_link_get_stats().dropped, 0);
}

TEST_F(IotLinkTest, FullQueueDropsTheOldestAndCountsThem)
{
    hub.add_device("m3");
    ASSERT_EQ(hub.outage("m3", 1.0), 200);  // refused (server unavailable) for a second
    auto o = options(hub.add_device("m3"), true);
    // Room for five of these records beside the outbox's state (37 bytes):
    // each 12 bytes of framing, 13 of head, "$.mid=" with eight hex digits
    // of time, "-" and the one-digit id, and the one-digit body.
    outbox_open("", 37 + 5 * (12 + 13 + 16 + 1));
    ASSERT_EQ(iot_link_start(o, handlers()), 0);
    for (int i = 0; i < 8; ++i) ASSERT_NE(iot_link_send_event("", std::to_string(i)), 0u);
    // At least the three that did not fit; the full outbox makes some room
    // at once.
    const long dropped = iot_link_get_stats().dropped;
    EXPECT_GE(dropped, 3);
    EXPECT_LT(dropped, 8);
    std::vector<std::string> newest;
    for (long i = dropped; i < 8; ++i) newest.push_back(std::to_string(i));
    ASSERT_TRUE(eventually([&] { return bodies("m3").size() >= newest.size(); }, 15));
    EXPECT_EQ(bodies("m3"), newest);
}

TEST_F(IotLinkTest, TokenIsRenewedBeforeItExpires)
{
    auto o = options(hub.add_device("m4"), true);
    o.token_lifetime_s = 3;  // renewed a second before its end
    ASSERT_EQ(iot_link_start(o, handlers()), 0);
    ASSERT_TRUE(eventually([&] { return connections("m4", "connected") >= 2; }, 15)) << hub.connections("m4").dump();
    auto c = hub.connections("m4");
    EXPECT_GT(c[1]["tokenExpiry"].get<int64_t>(), c[0]["tokenExpiry"].get<int64_t>());
    EXPECT_EQ(connections("m4", "refused"), 0u);
    iot_link_send_event("", "after");
    EXPECT_TRUE(eventually([&] { return bodies("m4").size() == 1; }));
}

// Restarts of the link (a new location, a new network, the menu) while
// messages are in flight: each message reaches the hub, in order, and any
// second arrival carries the message id of its first.
TEST_F(IotLinkTest, RestartsWithMessagesInFlightDeliverEachMessageIdOnceInOrder)
{
    const std::string cs = hub.add_device("m6");
    constexpr int kRounds = 5;
    constexpr int kBatch = 10;  // one window: sent together
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(iot_link_start(options(cs, round % 2 == 0), handlers()), 0);
        ASSERT_TRUE(eventually([] { return iot_link_get_stats().connected; }, 15));
        for (int i = 0; i < kBatch; ++i) iot_link_send_event("", std::to_string(round * kBatch + i));
        // As the event check does: a reply queued, then the restart at once,
        // with the batch handed to the client and its acknowledgements on
        // their way.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        iot_link_stop();
    }
    ASSERT_EQ(iot_link_start(options(cs, false), handlers()), 0);
    ASSERT_TRUE(eventually([] { return iot_link_get_stats().queued == 0; }, 15));
    std::vector<std::string> want;
    for (int i = 0; i < kRounds * kBatch; ++i) want.push_back(std::to_string(i));
    // Each once, in order, by message id. A stop waits for the
    // acknowledgements in flight, but one that comes too late (a slow
    // machine) leaves its record to go again: the hub then sees the same
    // message id, so the cloud can drop it. Nothing else may repeat.
    std::vector<std::string> first;
    size_t repeats = 0;
    for (auto& e : hub.events("m6")) {
        if (e.value("repeat", 0) == 0) {
            first.push_back(e["body"]);
        } else {
            ++repeats;
            EXPECT_NE(std::find(first.begin(), first.end(), e["body"].get<std::string>()), first.end()) << e.dump();
        }
    }
    EXPECT_EQ(first, want);
    EXPECT_LE(repeats, static_cast<size_t>(kBatch)) << hub.events("m6").dump();
}

// A reply made while the link is down for a restart (a command that arrived
// just before it) is stored and goes once the link is back.
TEST_F(IotLinkTest, MessagesMadeWhileTheLinkIsDownGoAfterItsStart)
{
    const std::string cs = hub.add_device("m7");
    EXPECT_NE(iot_link_send_event("", "before"), 0u);
    ASSERT_EQ(iot_link_start(options(cs, false), handlers()), 0);
    ASSERT_TRUE(eventually([] { return iot_link_get_stats().connected; }, 15));
    iot_link_stop();
    EXPECT_NE(iot_link_send_event("", "between"), 0u);
    ASSERT_EQ(iot_link_start(options(cs, true), handlers()), 0);
    ASSERT_TRUE(eventually([&] { return bodies("m7").size() >= 2; }, 15));
    EXPECT_EQ(bodies("m7"), (std::vector<std::string>{"before", "between"}));
}

TEST_F(IotLinkTest, RefusedLoginIsNotRetried)
{
    const std::string good = hub.add_device("m5");
    const std::string bad = good.substr(0, good.find("SharedAccessKey=")) + "SharedAccessKey=" + std::string(43, 'A') + "=";
    std::string log = orvex_test::printed([&] {
        globals_set_log_level(1);
        ASSERT_EQ(iot_link_start(options(bad, false), handlers()), 0);
        ASSERT_TRUE(eventually([] { return iot_link_get_stats().refused; }));
        iot_link_send_event("", "x");
        std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    EXPECT_EQ(connections("m5", "refused"), 1u) << hub.connections("m5").dump();
    EXPECT_EQ(iot_link_get_stats().attempts, 1);
    EXPECT_EQ(iot_link_get_stats().queued, 1u);
    // Said once, and without the key.
    EXPECT_NE(log.find("refused the login"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused the login"), log.rfind("refused the login"));
    EXPECT_EQ(log.find("AAAAAAAA"), std::string::npos);
    // A new start (a new connection string or the hourly restart) tries again.
    ASSERT_EQ(iot_link_start(options(good, false), handlers()), 0);
    EXPECT_TRUE(eventually([&] { return bodies("m5").size() == 1; }));
}

// CPU seconds this process has used.
double process_cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The hub's connection breaks in the middle of a packet (half a PUBLISH,
// then the socket closes). Over WebSockets that left Paho's client polling
// a closed socket for good; the link notices the loss by the keep-alive,
// makes its client anew and connects again within its back-off, and the
// message that was cut reaches the meter on the new connection.
TEST_F(IotLinkTest, ACutFrameIsFollowedByANewConnectionOverBothTransports)
{
    for (bool ws : {true, false}) {
        SCOPED_TRACE(ws ? "WebSockets" : "TLS");
        const std::string id = ws ? "cut-ws" : "cut-tls";
        auto o = options(hub.add_device(id), ws);
        o.keepalive_s = 2;
        ASSERT_EQ(iot_link_start(o, handlers()), 0);
        // Subscribed once the twin read is answered.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard g(seen.mu);
            return !seen.desired.empty();
        }, 20));
        ASSERT_EQ(hub.request("POST", "/devices/" + id + "/cut").status, 200);
        ASSERT_EQ(hub.c2d(id, "after the cut"), 202);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard g(seen.mu);
            return iot_link_get_stats().connects >= 2 && iot_link_get_stats().connected && !seen.messages.empty();
        }, 40)) << hub.connections(id).dump();
        {
            std::lock_guard g(seen.mu);
            EXPECT_EQ(seen.messages, std::vector<std::string>{"after the cut"});
        }
        // Nothing keeps spinning: the process idles while the link waits.
        const double before = process_cpu_s();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_LT(process_cpu_s() - before, 1.0);
        iot_link_stop();
        iot_link_clear_queue();
        std::lock_guard g(seen.mu);
        seen.messages.clear();
        seen.desired.clear();
    }
}

// An attempt the client never answers (a hub that takes the connection and
// says nothing, with the client's own time-out out of reach): the link's
// watchdog makes the client anew and tries again.
TEST_F(IotLinkTest, AnAttemptWithoutAnswerIsAbandonedByTheWatchdog)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string cs = "HostName=127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                           ";DeviceId=silent;SharedAccessKey=" + std::string(43, 'A') + "=";
    auto o = options(cs, true);
    o.connect_timeout_s = 600;
    o.watchdog_s = 2;
    std::string log = orvex_test::printed([&] {
        globals_set_log_level(1);
        ASSERT_EQ(iot_link_start(o, handlers()), 0);
        // The connections are accepted by the kernel and never answered.
        EXPECT_TRUE(eventually([] { return iot_link_get_stats().attempts >= 3; }, 30));
        iot_link_stop();
    });
    close(fd);
    EXPECT_FALSE(iot_link_get_stats().connected);
    EXPECT_NE(log.find("IoT Hub link made no progress"), std::string::npos) << log;
}

// hub-sim keeps no limit on twin documents: a patch larger than the hub's
// properties may be reaches the meter, which says so and ignores it, and
// takes the next one.
TEST_F(IotLinkTest, ATwinPatchLargerThanTheHubKeepsIsIgnored)
{
    ASSERT_EQ(iot_link_start(options(hub.add_device("big"), true), handlers()), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(seen.mu);
        return seen.desired.size() == 1;
    }, 20));
    const std::string out = orvex_test::printed([&] {
        globals_set_log_level(1);
        const nlohmann::json big = {{"properties", {{"desired", {{"Big", std::string(70000, 'x')}}}}}};
        ASSERT_EQ(hub.request("PATCH", "/twins/big", big.dump()).status, 200);
        ASSERT_EQ(hub.request("PATCH", "/twins/big", R"({"properties":{"desired":{"Interval":"00:00:20"}}})").status,
                  200);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard g(seen.mu);
            return seen.desired.size() == 2;
        }));
    });
    EXPECT_NE(out.find("Error: IoT Hub desired-properties patch ignored: 70023 bytes, more than 65536"),
              std::string::npos)
        << out;
    std::lock_guard g(seen.mu);
    ASSERT_EQ(seen.desired.size(), 2u);
    EXPECT_NE(seen.desired[1].find("\"Interval\":\"00:00:20\""), std::string::npos) << seen.desired[1];
    EXPECT_EQ(seen.desired[1].find("Big"), std::string::npos);
}

// A patch with an absurd version (routed as the client's thread routes the
// hub's messages): the hub's next patch comes out of order, the link reads
// the twin again, takes its answer, and takes the patches after it.
TEST_F(IotLinkTest, AfterAnAbsurdVersionTheTwinIsReadAgainAndPatchesAreTakenAgain)
{
    ASSERT_EQ(iot_link_start(options(hub.add_device("ver"), true), handlers()), 0);
    auto desired = [&](size_t n) {
        return eventually([&] {
            std::lock_guard g(seen.mu);
            return seen.desired.size() >= n;
        }, 20);
    };
    ASSERT_TRUE(desired(1));
    iot_link_route("ver", handlers(), "", "$iothub/twin/PATCH/properties/desired/?$version=9000000000000000000",
                   R"({"Interval":"bogus","$version":9000000000000000000})",
                   [](const std::string&, const std::string&) {});
    ASSERT_TRUE(desired(2));
    EXPECT_EQ(hub.request("PATCH", "/twins/ver", R"({"properties":{"desired":{"Interval":"00:00:30"}}})").status, 200);
    ASSERT_TRUE(desired(3));
    EXPECT_EQ(iot_link_get_stats().desired_version, 2);
    EXPECT_EQ(hub.request("PATCH", "/twins/ver", R"({"properties":{"desired":{"Interval":"00:00:40"}}})").status, 200);
    ASSERT_TRUE(desired(4));
    std::lock_guard g(seen.mu);
    EXPECT_EQ(seen.desired[2].rfind("full ", 0), 0u) << seen.desired[2];
    EXPECT_NE(seen.desired[2].find("\"Interval\":\"00:00:30\""), std::string::npos) << seen.desired[2];
    EXPECT_EQ(seen.desired[3].rfind("patch ", 0), 0u) << seen.desired[3];
    EXPECT_NE(seen.desired[3].find("\"Interval\":\"00:00:40\""), std::string::npos) << seen.desired[3];
}

// The hub may deliver a cloud-to-device message again (same message id):
// it runs once.
TEST_F(IotLinkTest, ACloudMessageDeliveredTwiceRunsOnce)
{
    ASSERT_EQ(iot_link_start(options(hub.add_device("twice"), false), handlers()), 0);
    for (const char* id : {"m-1", "m-1", "m-2"})
        ASSERT_EQ(hub.request("POST", "/devices/twice/messages/deviceBound", std::string("getip ") + id,
                              std::string("iothub-messageid: ") + id + "\r\n")
                      .status,
                  202);
    ASSERT_TRUE(eventually([&] { return hub.request("GET", "/devices/twice").body["cloudToDeviceMessageCount"] == 0; },
                           20));
    std::lock_guard g(seen.mu);
    EXPECT_EQ(seen.messages, (std::vector<std::string>{"getip m-1", "getip m-2"}));
}

// Routing without a connection: each topic reaches its handler, and a
// method's reply goes back on the response topic with the request id.
TEST(IotLinkRoute, TopicsReachTheirHandlers)
{
    std::vector<std::string> calls, published;
    iot_link_handlers h;
    h.message = [&](const std::string& body) { calls.push_back("message " + body); };
    h.method = [&](const std::string& name, const std::string& payload, std::string& reply) {
        calls.push_back("method " + name + " " + payload);
        reply = "{}";
        return name == "getinfo" ? 200 : -1;
    };
    h.method_answered = [&](int status) { calls.push_back("answered " + std::to_string(status)); };
    h.reported = [&](int status) { calls.push_back("reported " + std::to_string(status)); };
    h.desired = [&](const std::string&, bool) { calls.push_back("desired"); };
    auto publish = [&](const std::string& topic, const std::string& body) { published.push_back(topic + " " + body); };
    struct Case {
        std::string topic, body;
        std::vector<std::string> calls, published;
    } cases[] = {
        {"devices/m1/messages/devicebound/%24.to=x", "getip", {"message getip"}, {}},
        // Another device's messages are not ours.
        {"devices/m2/messages/devicebound/", "getip", {}, {}},
        {"$iothub/methods/POST/getinfo/?$rid=7", "null", {"method getinfo null", "answered 200"},
         {"$iothub/methods/res/200/?$rid=7 {}"}},
        {"$iothub/methods/POST/x/?$rid=a&b=c", "", {"method x ", "answered -1"}, {"$iothub/methods/res/-1/?$rid=a {}"}},
        {"$iothub/methods/POST/getinfo/?$rid=1f.A_-9", "", {"method getinfo ", "answered 200"},
         {"$iothub/methods/res/200/?$rid=1f.A_-9 {}"}},
        // A request id goes back into a topic: one the hub would not make is
        // not answered (a '#' there makes the hub drop the link), nor run.
        {"$iothub/methods/POST/getinfo", "", {}, {}},
        {"$iothub/methods/POST/getinfo/?$rid=", "", {}, {}},
        {"$iothub/methods/POST/getinfo/?$rid=#", "", {}, {}},
        {"$iothub/methods/POST/getinfo/?$rid=1/x", "", {}, {}},
        {"$iothub/methods/POST/getinfo/?$rid=+", "", {}, {}},
        {"$iothub/methods/POST/getinfo/?$rid=a b", "", {}, {}},
        {"$iothub/methods/POST/getinfo/?$rid=%23", "", {}, {}},
        {"$iothub/methods/POST/getinfo/?$rid=" + std::string(65, '7'), "", {}, {}},
        {"$iothub/methods/POST/getinfo/?$rid=" + std::string(64, '7'), "", {"method getinfo ", "answered 200"},
         {"$iothub/methods/res/200/?$rid=" + std::string(64, '7') + " {}"}},
        // A reply to the twin read with an error status brings nothing; other
        // replies are the reported properties' answers.
        {"$iothub/twin/res/500/?$rid=get1", "", {}, {}},
        {"$iothub/twin/res/204/?$rid=9&$version=4", "", {"reported 204"}, {}},
        {"$iothub/unknown", "x", {}, {}},
        {"", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        calls.clear();
        published.clear();
        iot_link_route("m1", h, "get1", c.topic, c.body, publish);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(published, c.published);
    }
}

}  // namespace

namespace {

std::string nested(int depth, char open, char close, const std::string& inner = "1")
{
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : std::string(1, open);
    s += inner;
    s += std::string(static_cast<size_t>(depth), close);
    return s;
}

}  // namespace

// Twin documents the hub could not have sent: nested beyond any twin, or
// larger than its properties may be. Each is said and ignored, and the
// meter goes on taking sound ones.
TEST(IotLinkRoute, TwinDocumentsTooDeepOrTooLargeAreIgnored)
{
    iot_link_clear_queue();
    std::vector<std::string> desired;
    iot_link_handlers h;
    h.desired = [&](const std::string& json, bool full) { desired.push_back((full ? "full " : "patch ") + json); };
    const std::string get = "$iothub/twin/res/200/?$rid=get1";
    const std::string patch = "$iothub/twin/PATCH/properties/desired/?$version=";
    struct Case {
        std::string name, topic, body;
        const char* said;  // nullptr: taken
    } cases[] = {
        // The document that took the meter down at every start.
        {"read, 80000 arrays deep", get, "{\"desired\":{\"x\":" + nested(80000, '[', ']') + ",\"$version\":2}}",
         "twin ignored: 160032 bytes, more than 65536"},
        {"read, 32000 arrays deep", get, "{\"desired\":{\"x\":" + nested(32000, '[', ']') + ",\"$version\":2}}",
         "twin ignored: nested more than 20 deep"},
        {"patch, 10000 objects deep", patch + "3", "{\"x\":" + nested(10000, '{', '}') + ",\"$version\":3}",
         "desired-properties patch ignored: nested more than 20 deep"},
        {"patch, 21 deep", patch + "3", "{\"x\":" + nested(20, '[', ']') + ",\"$version\":3}",
         "desired-properties patch ignored: nested more than 20 deep"},
        {"patch over 64 KB", patch + "3", "{\"x\":\"" + std::string(65536, 'y') + "\",\"$version\":3}",
         "desired-properties patch ignored: 65557 bytes, more than 65536"},
        {"read, no JSON", get, "{\"desired\":", "twin ignored: not JSON"},
        {"patch, 20 deep", patch + "4", "{\"x\":" + nested(19, '[', ']') + ",\"$version\":4}", nullptr},
        {"read, just under 64 KB", get, "{\"desired\":{\"x\":\"" + std::string(65500, 'y') + "\",\"$version\":5}}",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desired.clear();
        const std::string out = orvex_test::printed([&] {
            globals_set_log_level(1);
            iot_link_route("m1", h, "get1", c.topic, c.body, [](const std::string&, const std::string&) {});
        });
        if (c.said) {
            EXPECT_TRUE(desired.empty());
            EXPECT_NE(out.find(std::string("Error: IoT Hub ") + c.said), std::string::npos) << out;
        } else {
            EXPECT_EQ(desired.size(), 1u);
            EXPECT_EQ(out, "");
        }
    }
    EXPECT_EQ(iot_link_get_stats().desired_version, 5);
    iot_link_clear_queue();
}

// Messages larger than the hub lets through are said and ignored: no
// command runs, no method is answered.
TEST(IotLinkRoute, MessagesLargerThanTheHubAllowsAreIgnored)
{
    std::vector<std::string> calls, published;
    iot_link_handlers h;
    h.message = [&](const std::string& body) { calls.push_back("message " + std::to_string(body.size())); };
    h.method = [&](const std::string&, const std::string& payload, std::string& reply) {
        calls.push_back("method " + std::to_string(payload.size()));
        reply = "{}";
        return 200;
    };
    struct Case {
        std::string topic;
        size_t size;
        const char* said;  // nullptr: taken
    } cases[] = {
        {"devices/m1/messages/devicebound/", 65536, nullptr},
        {"devices/m1/messages/devicebound/", 65537, "cloud-to-device message ignored: 65537 bytes, more than 65536"},
        {"devices/m1/messages/devicebound/", 100u << 20, "cloud-to-device message ignored: 104857600 bytes"},
        {"$iothub/methods/POST/getinfo/?$rid=1", 131072, nullptr},
        {"$iothub/methods/POST/getinfo/?$rid=1", 131073, "direct-method call ignored: 131073 bytes, more than 131072"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic + " " + std::to_string(c.size));
        calls.clear();
        published.clear();
        const std::string out = orvex_test::printed([&] {
            globals_set_log_level(1);
            iot_link_route("m1", h, "get1", c.topic, std::string(c.size, 'x'),
                           [&](const std::string& topic, const std::string&) { published.push_back(topic); });
        });
        if (c.said) {
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(published.empty());
            EXPECT_NE(out.find(std::string("Error: IoT Hub ") + c.said), std::string::npos) << out;
        } else {
            EXPECT_EQ(calls.size(), 1u);
            EXPECT_EQ(out, "");
        }
    }
}

// A patch with an absurd version (9e18) once: the patches after it, with
// the hub's true versions, come out of order; each asks for the twin to be
// read again, and the read's answer sets the version back, so the meter
// takes the hub's patches again.
TEST(IotLinkRoute, AnOutOfOrderPatchHasTheTwinReadAgain)
{
    iot_link_clear_queue();
    std::vector<std::string> desired, published;
    iot_link_handlers h;
    h.desired = [&](const std::string& json, bool full) {
        desired.push_back((full ? "full " : "patch ") + nlohmann::json::parse(json).dump());
    };
    auto publish = [&](const std::string& topic, const std::string& body) { published.push_back(topic + " " + body); };
    const std::string get = "$iothub/twin/res/200/?$rid=get1";
    auto patch = [](const std::string& version) { return "$iothub/twin/PATCH/properties/desired/?$version=" + version; };
    struct Step {
        std::string topic, body;
        std::string taken;    // what reaches the handler; empty: nothing
        bool read_again;      // a twin read is asked for
        int64_t version;      // remembered after the step
    } steps[] = {
        {get, R"({"desired":{"Interval":"a","$version":3},"reported":{"$version":1}})",
         R"(full {"$version":3,"Interval":"a"})", false, 3},
        {patch("9000000000000000000"), R"({"Interval":"b","$version":9000000000000000000})",
         R"(patch {"$version":9000000000000000000,"Interval":"b"})", false, 9000000000000000000},
        {patch("4"), R"({"Interval":"c","$version":4})", "", true, 9000000000000000000},
        // The read's answer is taken, below the version remembered.
        {get, R"({"desired":{"Interval":"c","$version":4},"reported":{"$version":1}})",
         R"(full {"$version":4,"Interval":"c"})", false, 4},
        {patch("5"), R"({"Interval":"d","$version":5})", R"(patch {"$version":5,"Interval":"d"})", false, 5},
        // A late copy asks for a read too; its answer is taken though its
        // version is the one remembered; a read after that, not again.
        {patch("5"), R"({"Interval":"d","$version":5})", "", true, 5},
        {get, R"({"desired":{"Interval":"d","$version":5}})", R"(full {"$version":5,"Interval":"d"})", false, 5},
        {get, R"({"desired":{"Interval":"d","$version":5}})", "", false, 5},
        // A twin made anew starts its versions again: its read is taken.
        {get, R"({"desired":{"$version":1}})", R"(full {"$version":1})", false, 1},
        {patch("2"), R"({"Interval":"e","$version":2})", R"(patch {"$version":2,"Interval":"e"})", false, 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.topic + " " + s.body);
        desired.clear();
        published.clear();
        iot_link_route("m1", h, "get1", s.topic, s.body, publish);
        EXPECT_EQ(desired, s.taken.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.taken});
        EXPECT_EQ(published, s.read_again ? std::vector<std::string>{"$iothub/twin/GET/?$rid=get1 "}
                                          : std::vector<std::string>{});
        EXPECT_EQ(iot_link_get_stats().desired_version, s.version);
    }
    iot_link_clear_queue();
}

// Message ids as the property bag carries them: the last hundred are
// remembered, whatever the link's restarts.
TEST(IotLinkRoute, CloudMessagesRunOncePerMessageId)
{
    std::vector<std::string> ran;
    iot_link_handlers h;
    h.message = [&](const std::string& body) { ran.push_back(body); };
    auto deliver = [&](const std::string& bag, const std::string& body) {
        iot_link_route("m1", h, "", "devices/m1/messages/devicebound/" + bag, body,
                       [](const std::string&, const std::string&) {});
    };
    const std::string long_id(129, 'L');
    struct Step {
        std::string bag;
        bool runs;
    } steps[] = {
        {"%24.mid=once-1&%24.to=%2Fdevices%2Fm1%2Fmessages%2FdeviceBound", true},
        {"%24.mid=once-1&%24.to=%2Fdevices%2Fm1%2Fmessages%2FdeviceBound", false},
        {"$.mid=once-1", false},  // the same id, not encoded
        {"%24.to=x&%24.mid=once%2D1", false},
        {"%24.mid=once-2", true},
        {"%24.mid=", true},  // no id: always runs
        {"%24.mid=", true},
        {"", true},
        {"", true},
        {"%24.mid=" + long_id, true},  // longer than the hub makes: not remembered
        {"%24.mid=" + long_id, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.bag);
        ran.clear();
        deliver(step.bag, "getip");
        EXPECT_EQ(ran.size(), step.runs ? 1u : 0u);
    }
    // Bounded: a hundred ids later the first is forgotten.
    for (int i = 0; i < 100; ++i) deliver("%24.mid=filler-" + std::to_string(i), "getip");
    ran.clear();
    deliver("%24.mid=once-1", "again");
    deliver("%24.mid=filler-99", "again");
    EXPECT_EQ(ran, std::vector<std::string>{"again"});
}

// Wi-Fi and network state on the virtual meter: connman's service list,
// the provisioning file, the state questions, the access-point reply,
// forgetting and waiting for the network.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "core/config.h"
#include "hw/gpio.h"
#include "hw/log.h"
#include "net/wifi.h"
#include "sim/gpio.h"
#include "sim/mem_port.h"
#include "sim/network.h"
#include "tests/fixture.h"

namespace {

using orvex_test::printed;

// The file the service listing is written to by "connmanctl services", and the file that
// wifi_parse_access_points reads.
constexpr char kServices[] = "/home/root/config/services.txt";

class Wifi : public orvex_test::MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        globals_set_log_level(3);
    }
    // The radio on, and time for connman to join.
    void radio_on(double settle_s = 3)
    {
        platform::shell("connmanctl enable wifi > /dev/null");
        wait_s(settle_s);
    }
    // Waits on the meter's clock; the tests read the elapsed time back through meter().now_ns()
    // and now_s().
    void wait_s(double s) { platform::sleep_us(static_cast<uint64_t>(s * 1e6)); }
    std::vector<std::string> shell_log() const
    {
        // The meter's shell log is copied into a vector so tests can index it from the end.
        return {meter_->shell_log().begin(), meter_->shell_log().end()};
    }
    size_t count_in_log(const std::string& command) const
    {
        size_t n = 0;
        // Only whole commands that match exactly are counted.
        for (const auto& c : meter_->shell_log()) n += c == command;
        return n;
    }
    // The level last driven on GPIO line n of the simulated board.
    int line(int n) { return model<sim::Gpio>().level(n); }
};

// Only lines whose identifier starts with "wifi_" are kept. The name is the text before the
// identifier, with outer blanks removed and inner blanks kept. A line with no name, a p2p line and
// an ethernet line whose name is "wifi" are all skipped. A line without the leading flag column,
// such as "Lab", still counts.
TEST_F(Wifi, ServiceListLinesGiveNamesAndIdentifiersOfWifiServicesOnly)
{
    put(kServices,
        "*AO Wired                ethernet_00142d4fa107_cable\n"
        "*AR Office Net           wifi_00142d4fa108_4f6666696365204e6574_managed_psk\n"
        "    Cafe                 wifi_00142d4fa108_43616665_managed_none\n"
        "                         wifi_00142d4fa108_hidden_managed_psk\n"
        "*A  Two  Blanks Inside   wifi_00142d4fa108_54776f_managed_psk\n"
        "Lab wifi_00142d4fa108_4c6162_managed_psk\n"
        "    Printer              p2p_00142d4fa108_direct\n"
        "\n"
        "    wifi                 ethernet_00142d4fa107_usb\n");
    std::vector<std::string> names, ids;
    // The return value is the number of access points kept, here 4 of the nine lines.
    ASSERT_EQ(wifi_parse_access_points(kServices, names, ids, 100), 4);
    EXPECT_EQ(names, (std::vector<std::string>{"Office Net", "Cafe", "Two  Blanks Inside", "Lab"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"wifi_00142d4fa108_4f6666696365204e6574_managed_psk",
                                             "wifi_00142d4fa108_43616665_managed_none",
                                             "wifi_00142d4fa108_54776f_managed_psk",
                                             "wifi_00142d4fa108_4c6162_managed_psk"}));
}

// The count is capped at 100 whatever capacity is passed. A capacity of zero or below keeps
// nothing, and the entries kept are the first ones in file order.
TEST_F(Wifi, ServiceListIsCutAtOneHundredWhateverTheCapacity)
{
    std::string text;
    for (int i = 0; i < 150; ++i) text += "    net-" + std::to_string(i) + "               wifi_x_" + std::to_string(i) + "\n";
    put(kServices, text);
    std::vector<std::string> names, ids;
    struct Case {
        int capacity;
        int expected;
    } cases[] = {{100, 100}, {500, 100}, {3, 3}, {0, 0}, {-5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        EXPECT_EQ(wifi_parse_access_points(kServices, names, ids, c.capacity), c.expected);
        // The vectors are refilled on each call, so their size matches this call even after an
        // earlier, larger one.
        ASSERT_EQ(names.size(), static_cast<size_t>(c.expected));
        if (c.expected > 0) {
            EXPECT_EQ(names.back(), "net-" + std::to_string(c.expected - 1));
        }
    }
    // An entry keeps at most 199 characters.
    put(kServices, "    " + std::string(300, 'n') + " wifi_" + std::string(300, 'i') + "\n");
    ASSERT_EQ(wifi_parse_access_points(kServices, names, ids, 100), 1);
    EXPECT_EQ(names[0].size(), 199u);
    EXPECT_EQ(ids[0].size(), 199u);
}

TEST_F(Wifi, MissingServiceListIsReported)
{
    // The vectors start non-empty to show that a missing file clears them as well as returning -1.
    std::vector<std::string> names{"stale"}, ids{"stale"};
    const std::string out = printed([&] { EXPECT_EQ(wifi_parse_access_points(kServices, names, ids, 100), -1); });
    EXPECT_EQ(out, "Error: Cannot open file for reading in wifi_parse_access_points\n");
    EXPECT_TRUE(names.empty());
}

// The hidden network is not listed. "Far Away" has a signal of 0 at the start and 30 from 100 s,
// so it appears only after the 100 s wait below, last because it is the weakest.
TEST_F(Wifi, ScanListsTheNetworksAroundTheMeterStrongestFirst)
{
    scene(R"({"network": {"networks": [
        {"ssid": "Cafe Bar", "signal": 40},
        {"ssid": "Office Net", "passphrase": "garden42", "signal": 80},
        {"ssid": "backroom", "passphrase": "cellar-door", "hidden": true, "signal": 90},
        {"ssid": "Far Away", "signal": [[0, 0], [100, 30]]}], "ethernet": 1}})");
    radio_on();
    std::vector<std::string> names, ids;
    const int64_t t0 = meter().now_ns();
    ASSERT_EQ(wifi_get_aps(names, ids), 2);
    EXPECT_EQ(names, (std::vector<std::string>{"Office Net", "Cafe Bar"}));
    EXPECT_EQ(ids[0], "wifi_00142d4fa108_4f6666696365204e6574_managed_psk");
    EXPECT_EQ(ids[1], "wifi_00142d4fa108_4361666520426172_managed_none");
    // The scan waits 5 s for connman.
    EXPECT_NEAR((meter().now_ns() - t0) * 1e-9, 5.0, 0.1);
    const auto log = shell_log();
    // The last three commands are: remove the old listing, scan, then dump the services into the
    // file.
    const std::vector<std::string> tail(log.end() - 3, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"rm -f /home/root/config/services.txt", "connmanctl scan wifi",
                                              "connmanctl services > /home/root/config/services.txt"}));
    // Ethernet is listed by connman but is not an access point.
    EXPECT_NE(file(kServices).find("*AO Wired"), std::string::npos);
    wait_s(100);
    EXPECT_EQ(wifi_get_aps(names, ids), 3);
    EXPECT_EQ(names.back(), "Far Away");
}

TEST_F(Wifi, NoServiceListReloadsTheDriverAndScansAgain)
{
    // The services dump fails until 10 s. One driver reload is therefore needed before the listing
    // exists and gives the single network of the default scene.
    scene(R"({"network": {"services_fail": [[0, 1], [10, 0]]}})");
    radio_on(0);
    std::vector<std::string> names, ids;
    const int64_t t0 = meter().now_ns();
    ASSERT_EQ(wifi_get_aps(names, ids), 1);
    EXPECT_EQ(names[0], "orvex-net");
    // The 26 s total is the 5 s scan wait plus the further waits of 3, 3 and 15 s around the
    // reload and the second scan, as this sum expects.
    EXPECT_NEAR((meter().now_ns() - t0) * 1e-9, 5 + 3 + 3 + 15, 0.1);
    EXPECT_EQ(model<sim::Network>().driver_reloads, 1);
    const auto log = shell_log();
    // The failed dump is followed by the reload: unload the module, block the radio, load the
    // module, unblock. Then comes a fresh scan and dump.
    EXPECT_EQ(std::vector<std::string>(log.end() - 7, log.end()),
              (std::vector<std::string>{"connmanctl services > /home/root/config/services.txt", "rmmod -f rtl8xxxu",
                                        "rfkill block wifi", "modprobe rtl8xxxu", "rfkill unblock wifi",
                                        "connmanctl scan wifi",
                                        "connmanctl services > /home/root/config/services.txt"}));
}

// With no network in reach, the "None" reply is written and 0 returned, even for the 5001 size
// that is refused when networks exist.
TEST_F(Wifi, AccessPointReply)
{
    const char* none = "{\"AccessPoints\":[\"None\"] }";
    char buf[5001];
    // No network in reach: "None", whatever the size asked for.
    scene(R"({"network": {"lan": 0}})");
    radio_on();
    EXPECT_EQ(wifi_access_points_to_json(buf, 5000), 0);
    EXPECT_STREQ(buf, none);
    // The buffer is cleared so the second check proves a fresh write.
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(wifi_access_points_to_json(buf, 5001), 0);
    EXPECT_STREQ(buf, none);
}

TEST_F(Wifi, AccessPointReplyWithNetworks)
{
    scene(R"({"network": {"networks": [{"ssid": "Alpha", "signal": 90}, {"ssid": "Beta", "signal": 50},
                                         {"ssid": "Say \"hi\" \\o/", "signal": 10}]}})");
    radio_on();
    char buf[5001];
    EXPECT_EQ(wifi_access_points_to_json(buf, 5000), 0);
    // Quotes and backslashes in a name are escaped, so the reply stays JSON.
    EXPECT_STREQ(buf, R"({ "AccessPoints":["Alpha","Beta","Say \"hi\" \\o/"] } )");
    EXPECT_EQ(nlohmann::json::parse(buf)["AccessPoints"][2], "Say \"hi\" \\o/");
    std::strcpy(buf, "untouched");
    // A size of 5001 returns 1 and writes nothing into the buffer.
    EXPECT_EQ(wifi_access_points_to_json(buf, 5001), 1);
    EXPECT_STREQ(buf, "untouched");
    // The reply is 54 characters and the last 100 of the buffer are kept free.
    EXPECT_EQ(wifi_access_points_to_json(buf, 153), 2);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(wifi_access_points_to_json(buf, 154), 0);
}

// The 120 names are each "NNN-" plus 28 x's, 32 characters in all. Signals fall as the index grows
// (100 - i / 2), so strongest-first order is index order. Only the first 100 are kept, ending at
// "099-".
TEST_F(Wifi, AccessPointReplyOfOneHundredNetworksFitsItsBuffer)
{
    nlohmann::json nets = nlohmann::json::array();
    for (int i = 0; i < 120; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "%03d-%s", i, std::string(28, 'x').c_str());
        nets.push_back({{"ssid", name}, {"signal", 100 - i / 2}});
    }
    scene(nlohmann::json({{"network", {{"networks", nets}}}}).dump());
    radio_on();
    std::string buf(5000, '\0');
    ASSERT_EQ(wifi_access_points_to_json(buf.data(), 5000), 0);
    const auto reply = nlohmann::json::parse(buf.c_str());
    ASSERT_EQ(reply["AccessPoints"].size(), 100u);
    EXPECT_EQ(reply["AccessPoints"][99], "099-" + std::string(28, 'x'));
    // 100 names of 32 characters need about 3500 characters: a buffer of
    // 3000 is too small.
    EXPECT_EQ(wifi_access_points_to_json(buf.data(), 3000), 2);
}

// connman lists names as the networks give them: bytes that need not be
// UTF-8. The reply keeps what is UTF-8 and puts U+FFFD for each byte that is
// not, so the hub still gets JSON.
TEST(WifiReply, NamesThatAreNoUtf8StayJson)
{
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"Caf\xc3\xa9", "Caf\xc3\xa9"},
        {"\xe2\x82\xac 5 \xf0\x9f\x93\xb6", "\xe2\x82\xac 5 \xf0\x9f\x93\xb6"},
        {"Caf\xe9", "Caf\xef\xbf\xbd"},                                  // Latin-1
        {"x\xa9y", "x\xef\xbf\xbdy"},                                    // a stray continuation byte
        {"x\xc3", "x\xef\xbf\xbd"},                                      // cut at the end
        {"\xc0\xafx", "\xef\xbf\xbd\xef\xbf\xbdx"},                    // an overlong "/"
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},   // a surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
    };
    // The in-memory port is installed directly, and the service list is placed in its files, so
    // the reply is built from that one line.
    sim::MemPort port;
    platform::install(&port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        port.files[config_path("services.txt")] = "    " + c.name + "  wifi_00_00_managed_none\n";
        std::string buf(5000, '\0');
        ASSERT_EQ(wifi_access_points_to_json(buf.data(), 5000), 0);
        // Parsing without exceptions lets an invalid reply show up as is_discarded, with the raw
        // buffer printed.
        const auto reply = nlohmann::json::parse(buf.c_str(), nullptr, false);
        ASSERT_FALSE(reply.is_discarded()) << buf.c_str();
        EXPECT_EQ(reply["AccessPoints"][0], c.shown);
    }
    // The port is uninstalled so later tests do not run against it.
    platform::install(nullptr);
}

struct ProvisioningCase {
    const char* name;
    const char* ssid;
    const char* passphrase;
    int result;
    const char* file;  // nullptr: no file
};

TEST_F(Wifi, ProvisioningFile)
{
    // No Passphrase line is written for kWifiNoPassphrase or for an empty passphrase. A leading
    // blank is written as \s and each backslash is doubled. A line break, carriage return, tab or
    // DEL in either value refuses the write with -1 and no file, because such a character could
    // add a line of its own to the file.
    const ProvisioningCase cases[] = {
        {"with passphrase", "Office Net", "garden42", 0,
         "[service_orvex]\nType=wifi\nName=Office Net\nPassphrase=garden42\nHidden=true\nIPv4=dhcp\nFavorite=true\n"
         "AutoConnect=true\n"},
        {"placeholder", "Cafe", kWifiNoPassphrase, 0,
         "[service_orvex]\nType=wifi\nName=Cafe\nHidden=true\nIPv4=dhcp\nFavorite=true\nAutoConnect=true\n"},
        {"empty passphrase", "Cafe", "", 0,
         "[service_orvex]\nType=wifi\nName=Cafe\nHidden=true\nIPv4=dhcp\nFavorite=true\nAutoConnect=true\n"},
        {"a leading blank and backslashes", " Lab\\2", "pass\\word", 0,
         "[service_orvex]\nType=wifi\nName=\\sLab\\\\2\nPassphrase=pass\\\\word\nHidden=true\nIPv4=dhcp\n"
         "Favorite=true\nAutoConnect=true\n"},
        {"line break in name", "Evil\nPassphrase=x", "garden42", -1, nullptr},
        {"carriage return in name", "Evil\r", "garden42", -1, nullptr},
        {"line break in passphrase", "Office", "pw\n[service_x]", -1, nullptr},
        {"tab in passphrase", "Office", "pw\tpw", -1, nullptr},
        {"delete in name", "Off\x7f", "garden42", -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed first, so a missing file afterwards is due to this case alone.
        std::filesystem::remove(host(WIFI_CONNMAN_CONFIG));
        const std::string out = printed([&] { EXPECT_EQ(wifi_write_config_file(c.ssid, c.passphrase), c.result); });
        if (!c.file) {
            EXPECT_FALSE(std::filesystem::exists(host(WIFI_CONNMAN_CONFIG)));
            EXPECT_EQ(out, "Error: Network name or passphrase holds a control character\n");
            continue;
        }
        EXPECT_EQ(file(WIFI_CONNMAN_CONFIG), c.file);
        struct stat st {};
        ASSERT_EQ(stat(host(WIFI_CONNMAN_CONFIG).c_str(), &st), 0);
        // The file holds the passphrase, so only its owner may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The console shows the lines with the passphrase masked.
        std::string shown = c.file;
        if (const size_t p = shown.find("Passphrase="); p != std::string::npos) {
            EXPECT_EQ(out.find(c.passphrase), std::string::npos) << out;
            // The offset 11 is the length of "Passphrase="; the value up to the line end is
            // replaced by the mask the console shows.
            shown.replace(p + 11, shown.find('\n', p) - p - 11, "********");
        }
        EXPECT_EQ(out, shown + "Success: Connman config file written\n");
    }
    // No file with a .tmp suffix is left behind after any case.
    EXPECT_FALSE(std::filesystem::exists(host(WIFI_CONNMAN_CONFIG) + ".tmp"));
}

TEST_F(Wifi, RefusedOrFailedProvisioningKeepsTheOldFile)
{
    // A good file is written first so the refusals below can be checked against it.
    ASSERT_EQ(printed([] { wifi_write_config_file("Office Net", "garden42"); }).empty(), false);
    const std::string before = file(WIFI_CONNMAN_CONFIG);
    // A refused name returns -1 and leaves the earlier file byte for byte.
    EXPECT_EQ(wifi_write_config_file("Other\n", "x"), -1);
    EXPECT_EQ(file(WIFI_CONNMAN_CONFIG), before);
    // connman's directory missing: the writer says so and returns -1.
    std::filesystem::remove_all(host("/var/lib/connman"));
    const std::string out = printed([] { EXPECT_EQ(wifi_write_config_file("Office Net", "garden42"), -1); });
    EXPECT_EQ(out, "Error: Cannot open orvex.config file for writing\n");
}

// connman refuses a name over 32 bytes and a passphrase over 63 characters
// (64 only as a hexadecimal key): such a file would lose the network the
// meter has, so it is never written.
TEST_F(Wifi, OverlongNameOrPassphraseKeepsTheOldFile)
{
    ASSERT_EQ(printed([] { wifi_write_config_file("Office Net", "garden42"); }).empty(), false);
    const std::string before = file(WIFI_CONNMAN_CONFIG);
    const std::string hex64(64, 'a');
    const struct {
        std::string ssid, passphrase;
        bool fits;
    } cases[] = {
        {std::string(32, 'n'), "garden42", true},
        {std::string(33, 'n'), "garden42", false},
        // Bytes, not characters: eleven three-byte characters are 33 bytes.
        {[] { std::string s; for (int i = 0; i < 11; ++i) s += "\xe2\x82\xac"; return s; }(), "garden42", false},
        {"Office", std::string(63, 'p'), true},
        {"Office", std::string(64, 'p'), false},
        {"Office", hex64, true},
        {"Office", "0123456789ABCDEFabcdef" + std::string(42, '0'), true},
        {"Office", hex64.substr(1) + "g", false},
        {"Office", hex64 + "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ssid.size()) + "-byte name, " + std::to_string(c.passphrase.size()) +
                     "-byte passphrase");
        // The fit check is asked directly. Only cases that do not fit go on to the writer, which
        // must refuse them and keep the file.
        EXPECT_EQ(wifi_credentials_fit(c.ssid, c.passphrase), c.fits);
        if (c.fits) continue;
        const std::string out =
            printed([&] { EXPECT_EQ(wifi_write_config_file(c.ssid.c_str(), c.passphrase.c_str()), -1); });
        EXPECT_EQ(out, "Error: Network name or passphrase too long\n");
        EXPECT_EQ(file(WIFI_CONNMAN_CONFIG), before);
    }
}

TEST_F(Wifi, ProvisionedNetworkIsJoinedOnlyWithItsPassphrase)
{
    scene(R"({"network": {"networks": [{"ssid": "Office Net", "passphrase": "garden42"}], "join_s": 2}})");
    radio_on();
    // Before any file is written, connman knows no network of this scene.
    EXPECT_FALSE(wifi_state_online()) << "connman knows no network in reach";
    printed([] { wifi_write_config_file("Office Net", "garden43"); });
    wait_s(60);
    EXPECT_FALSE(wifi_state_online()) << "a wrong passphrase never joins";
    printed([] { wifi_write_config_file("Office Net", "garden42"); });
    // Right after the correct file is written, the join has not yet finished; join_s is 2 s.
    EXPECT_FALSE(wifi_state_online()) << "connman takes join_s to join";
    wait_s(2.1);
    EXPECT_TRUE(wifi_state_online());
    std::string ssid;
    EXPECT_EQ(wifi_get_ssid(ssid), 0);
    EXPECT_EQ(ssid, "Office Net");
}

TEST_F(Wifi, ForgettingClearsConnmanAndTheNetworkGoes)
{
    radio_on();
    // The default scene joins a factory network once the radio is on.
    ASSERT_TRUE(wifi_state_online()) << "the factory network";
    printed([] { wifi_write_config_file("orvex-net", kWifiNoPassphrase); });
    wifi_forget();
    const auto log = shell_log();
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"rm -f /var/lib/connman/orvex.config", "rm -rf /var/lib/connman/*"}));
    EXPECT_TRUE(std::filesystem::is_empty(host("/var/lib/connman")));
    EXPECT_FALSE(wifi_state_online());
    wait_s(60);
    // With connman's records gone, the network is not joined again, even after 60 s.
    EXPECT_FALSE(wifi_state_online());
}

TEST_F(Wifi, StateOnlineAndReadyCountAsAttachedAndLightTheLan)
{
    // Internet is up until 10 s and the LAN until 20 s, so connman's state goes from online to
    // ready to idle.
    scene(R"({"network": {"internet": [[0, 1], [10, 0]], "lan": [[0, 1], [20, 0]]}})");
    gpio_setup(26, "out");
    EXPECT_FALSE(wifi_state_online());
    EXPECT_EQ(line(26), 1);
    radio_on();
    EXPECT_TRUE(wifi_state_online());  // online
    // The state question leaves connman's report in networkstate.txt.
    EXPECT_NE(file("/home/root/config/networkstate.txt").find("State = online"), std::string::npos);
    EXPECT_EQ(line(26), 0);
    wait_s(10);
    EXPECT_TRUE(wifi_state_online());  // ready
    EXPECT_NE(file("/home/root/config/networkstate.txt").find("State = ready"), std::string::npos);
    wait_s(10);
    EXPECT_FALSE(wifi_state_online());  // idle
    EXPECT_EQ(line(26), 1);
    // The board with the LCD has no network LEDs.
    globals_set_model_generation(0);
    const size_t writes = model<sim::Gpio>().history(26).size();
    EXPECT_FALSE(wifi_state_online());
    EXPECT_EQ(model<sim::Gpio>().history(26).size(), writes);
}

TEST_F(Wifi, SsidCases)
{
    // ssid starts as "stale", and every failure case expects it to be empty afterwards.
    std::string ssid = "stale";
    struct Case {
        const char* name;
        const char* iw_link;  // nullptr: the virtual meter's own
        int result;
        const char* ssid;
    } cases[] = {
        {"not connected", nullptr, -3, ""},
        {"one line", "Connected to a0:b1:00:00:00:01 (on wlan0)\n\tSSID: Office Net\n\tfreq: 2437\n", 0, "Office Net"},
        {"two lines", "\tSSID: One\n\tSSID: Two\n", -2, ""},
        {"empty name", "\tSSID: \n", -3, ""},
        // iw writes a backslash, blanks at either end and bytes it cannot
        // print as \xNN; the name is those bytes again.
        {"escapes undone", "\tSSID: Lab\\x5cNet\n", 0, "Lab\\Net"},
        {"blanks at the ends", "\tSSID: \\x20Caf\\xc3\\xa9 Bar\\x20\n", 0, " Caf\xc3\xa9 Bar "},
        {"upper-case digits", "\tSSID: A\\x2FB\n", 0, "A/B"},
        {"not an escape", "\tSSID: a\\xg1\\x4\n", 0, "a\\xg1\\x4"},
        {"a NUL stays written out", "\tSSID: a\\x00b\n", 0, "a\\x00b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.iw_link) {
            const std::string text = c.iw_link;
            // The hook replaces the iw pipeline. It checks the exact command, then emulates sed by
            // returning everything after each "SSID: " up to and including the newline.
            meter().on_shell("iw", [text](const std::vector<std::string>& argv, std::string& out) {
                std::string all;
                for (const auto& a : argv) all += a + " ";
                EXPECT_EQ(all, "iw dev wlan0 link | sed -n s/.*SSID: //p ");
                // What sed leaves of the link report.
                size_t p = 0;
                while ((p = text.find("SSID: ", p)) != std::string::npos) {
                    p += 6;
                    out += text.substr(p, text.find('\n', p) - p + 1);
                }
                return 0;
            });
        }
        const std::string printed_text = printed([&] { EXPECT_EQ(wifi_get_ssid(ssid), c.result); });
        EXPECT_EQ(ssid, c.ssid);
        if (c.result == -2) {
            EXPECT_EQ(printed_text, "Error: Too many lines in SSID file\n");
        }
    }
    // The shell could not run the pipe: no file.
    meter().on_shell("iw", [](const std::vector<std::string>&, std::string&) { return -1; });
    std::filesystem::remove(host("/home/root/config/ssid.txt"));
    EXPECT_EQ(printed([&] { EXPECT_EQ(wifi_get_ssid(ssid), -1); }), "Error: Cannot open file for reading in SSID\n");
}

TEST_F(Wifi, SsidOfTheJoinedNetworkComesWhole)
{
    scene(R"({"network": {"networks": [{"ssid": "Cafe Bar"}]}})");
    radio_on();
    printed([] { wifi_write_config_file("Cafe Bar", kWifiNoPassphrase); });
    wait_s(3);
    std::string ssid;
    ASSERT_EQ(wifi_get_ssid(ssid), 0);
    EXPECT_EQ(ssid, "Cafe Bar");
    // ssid.txt holds the raw pipe output: the name and a newline.
    EXPECT_EQ(file("/home/root/config/ssid.txt"), "Cafe Bar\n");
}

// iw writes a backslash of the name as \x5c; it comes back as one.
TEST_F(Wifi, SsidWithABackslashComesBackAsItIs)
{
    std::string ssid;
    scene(R"({"network": {"networks": [{"ssid": "Lab\\Net"}]}})");
    radio_on();
    printed([] { wifi_write_config_file("Lab\\Net", kWifiNoPassphrase); });
    wait_s(3);
    ASSERT_EQ(wifi_get_ssid(ssid), 0);
    EXPECT_EQ(ssid, "Lab\\Net");
    // The file keeps iw's \x5c, and wifi_get_ssid turns it back into one backslash.
    EXPECT_EQ(file("/home/root/config/ssid.txt"), "Lab\\x5cNet\n");
}

TEST_F(Wifi, IpAddressFromEthernetThenWifiElseNA)
{
    // Ethernet comes up at 100 s and the LAN goes down at 50 s.
    scene(R"({"network": {"ethernet": [[0, 0], [100, 1]], "lan": [[0, 1], [50, 0]],
                           "eth0_address": "10.0.0.5", "wlan0_address": "10.0.1.6"}})");
    std::string ip;
    network_get_ip_address(ip);
    // Before the radio is on, neither interface has an address.
    EXPECT_EQ(ip, "N/A");
    radio_on();
    network_get_ip_address(ip);
    EXPECT_EQ(ip, "10.0.1.6");
    wait_s(50);
    network_get_ip_address(ip);
    EXPECT_EQ(ip, "N/A");
    wait_s(50);
    network_get_ip_address(ip);
    // Once eth0 has an address, it is reported ahead of wlan0.
    EXPECT_EQ(ip, "10.0.0.5");
    // An interface that reports 0.0.0.0 has no address.
    meter().set_interface_address("eth0", "0.0.0.0");
    network_get_ip_address(ip);
    EXPECT_EQ(ip, "N/A");
    meter().set_interface_address("wlan0", "10.0.1.7");
    network_get_ip_address(ip);
    EXPECT_EQ(ip, "10.0.1.7");
}

TEST_F(Wifi, InternetProbeResolvesTheProbeHost)
{
    globals_set_log_level(1);
    // Internet is up until 20 s. DNS is up, then down from 10 s to 15 s, then up again.
    scene(R"({"network": {"internet": [[0, 1], [20, 0]], "dns": [[0, 1], [10, 0], [15, 1]]}})");
    gpio_setup(39, "out");
    EXPECT_EQ(printed([] { EXPECT_FALSE(network_internet_connectivity()); }), "Failed\n");
    EXPECT_EQ(line(39), 1);
    radio_on();
    EXPECT_EQ(printed([] { EXPECT_TRUE(network_internet_connectivity()); }), "Success\n");
    EXPECT_EQ(line(39), 0);
    EXPECT_TRUE(network_lookup_host("hub.example.net"));
    EXPECT_FALSE(network_lookup_host("nothing.invalid"));
    // An empty name and a null pointer are both rejected without a lookup.
    EXPECT_FALSE(network_lookup_host(""));
    EXPECT_FALSE(network_lookup_host(nullptr));
    wait_s(8);  // 11 s: names do not resolve
    EXPECT_FALSE(printed([] { EXPECT_FALSE(network_internet_connectivity()); }).empty());
    EXPECT_TRUE(network_lookup_host("127.0.0.1")) << "an address needs no resolver";
    wait_s(5);  // 16 s
    EXPECT_TRUE(network_lookup_host(globals_get_internet_probe_host().c_str()));
    wait_s(5);  // 21 s: no internet
    EXPECT_FALSE(network_lookup_host("www.google.com"));
    // With no internet, localhost still resolves.
    EXPECT_TRUE(network_lookup_host("localhost"));
}

TEST_F(Wifi, ProbeHostIsASettingWrittenOnlyWhenChanged)
{
    EXPECT_EQ(globals_get_internet_probe_host(), "www.google.com");
    config_write_config_file();
    // The default host is not written to the settings file.
    EXPECT_EQ(file(config_path("devicecfg.csv")).find("Internet Probe Host"), std::string::npos);
    put(config_path("devicecfg.csv"), "Device Type,4\nInternet Probe Host,probe.example.org\n");
    config_read();
    EXPECT_EQ(globals_get_internet_probe_host(), "probe.example.org");
    config_write_config_file();
    EXPECT_NE(file(config_path("devicecfg.csv")).find("\nInternet Probe Host,probe.example.org\n"), std::string::npos);
    // Anything but a host name is refused and the default kept.
    put(config_path("devicecfg.csv"), "Device Type,4\nInternet Probe Host,evil;rm -rf /\n");
    const std::string out = printed([] { config_read(); });
    EXPECT_EQ(globals_get_internet_probe_host(), "www.google.com");
    EXPECT_NE(out.find("Error: Bad Internet Probe Host in devicecfg.csv"), std::string::npos);
}

// An address or localhost resolves without the network, so the probe would
// always succeed and an outage would never be seen: refused with a message,
// and the default host probed.
TEST_F(Wifi, AProbeHostThatAnswersWithoutTheInternetIsRefused)
{
    // Each host would answer without the internet: numeric IPv4 in dotted, short, decimal and hex
    // forms, IPv6 addresses, localhost in any case or with a trailing dot, and names under
    // localhost.
    for (const char* host : {"8.8.8.8", "127.0.0.1", "127.1", "2130706433", "0x7f000001", "::1", "2001:db8::1",
                             "localhost", "LocalHost.", "meter.localhost"}) {
        SCOPED_TRACE(host);
        // The host is reset before each case, so the check below shows the refusal and not a value
        // left from the previous case.
        globals_set_internet_probe_host("www.google.com");
        put(config_path("devicecfg.csv"), std::string("Device Type,4\nInternet Probe Host,") + host + "\n");
        const std::string out = printed([] { config_read(); });
        EXPECT_EQ(globals_get_internet_probe_host(), "www.google.com");
        EXPECT_NE(out.find("Error: Internet Probe Host in devicecfg.csv is an address or localhost, which answers "
                           "without the internet; the default host is probed"),
                  std::string::npos)
            << out;
        EXPECT_EQ(globals_get_device_type(), 4) << "the other records still apply";
    }
    // Names that merely look alike are names.
    for (const char* host : {"probe.example.org", "localhost.example.org", "1.example.net"}) {
        // These files have no Device Type line; only the probe host is read.
        put(config_path("devicecfg.csv"), std::string("Internet Probe Host,") + host + "\n");
        config_read();
        EXPECT_EQ(globals_get_internet_probe_host(), host);
    }
    // With the internet gone, the probe of the default host fails.
    scene(R"({"network": {"internet": 0}})");
    put(config_path("devicecfg.csv"), "Internet Probe Host,127.0.0.1\n");
    config_read();
    radio_on();
    EXPECT_FALSE(network_internet_connectivity());
}

TEST_F(Wifi, NetworkTimeAndSynchronisation)
{
    // Network time starts at 10 s, the internet at 20 s.
    scene(R"({"network": {"ntp": [[0, 0], [10, 1]], "internet": [[0, 0], [20, 1]]}})");
    gpio_setup(80, "out");
    radio_on();
    EXPECT_FALSE(network_time_on());
    EXPECT_EQ(line(80), 1);
    EXPECT_FALSE(network_NTP_synchronized());
    wait_s(10);
    EXPECT_TRUE(network_time_on());
    EXPECT_EQ(line(80), 0);
    // At 10 s network time is on, yet synchronisation is still false while the internet is down.
    EXPECT_FALSE(network_NTP_synchronized());
    wait_s(10);
    EXPECT_TRUE(network_NTP_synchronized());
}

TEST_F(Wifi, WaitForANetworkThatComesLate)
{
    scene(R"({"network": {"lan": [[0, 0], [20, 1]], "join_s": 2}})");
    const std::string out = printed([] { wait_for_network(5); });
    // The three messages must appear in this order: network, network time, then power save.
    const size_t a = out.find("Waiting for Network...\n"), b = out.find("Waiting for Network Time...\n"),
                 c = out.find("Disabling wlan0 power save...\n");
    EXPECT_TRUE(a < b && b < c && c != std::string::npos) << out;
    // 5 s of waiting, then reloads of 9 s each until the network is there
    // (radio back at 16 s, network at 20, joined at 22, seen at 23).
    EXPECT_EQ(model<sim::Network>().driver_reloads, 2);
    EXPECT_NEAR(meter().now_s(), 23, 0.2);
    // Power save is turned off last, and the simulated radio shows it off.
    EXPECT_EQ(shell_log().back(), "iw dev wlan0 set power_save off");
    EXPECT_FALSE(model<sim::Network>().power_save);
    EXPECT_TRUE(wifi_state_online());
}

TEST_F(Wifi, WaitForANetworkThatNeverComesIsBounded)
{
    scene(R"({"network": {"lan": 0, "ntp": 0}})");
    printed([] { wait_for_network(5); });
    // With the LAN never up, the wait stops after five driver reloads and records network_absent
    // once.
    EXPECT_EQ(model<sim::Network>().driver_reloads, 5);
    // 5 s, five reloads of 9 s, 30 s for network time.
    EXPECT_NEAR(meter().now_s(), 5 + 45 + 30, 0.5);
    EXPECT_EQ(count_in_log("rmmod -f rtl8xxxu"), 5u);
    EXPECT_EQ(meter().events().at("network_absent"), 1);
}

// The tool output files are shared by two threads: each question reads the
// answer to its own command.
TEST_F(Wifi, TwoThreadsAskingAtOnceEachReadTheirOwnAnswer)
{
    // Generation 0 keeps the two threads from driving the LED lines.
    globals_set_model_generation(0);  // no LEDs
    const auto main_id = std::this_thread::get_id();
    // The hook answers by calling thread: the main thread sees online and the other sees idle. If
    // one thread read the other's output file, that would show up as a wrong answer.
    meter().on_shell("connmanctl", [main_id](const std::vector<std::string>&, std::string& out) {
        out = std::this_thread::get_id() == main_id ? "  State = online\n" : "  State = idle\n";
        return 0;
    });
    std::atomic<int> wrong_other{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop)
            if (wifi_state_online()) ++wrong_other;
    });
    int wrong_main = 0;
    // 3000 questions are asked on the main thread while the other thread asks without pause.
    for (int i = 0; i < 3000; ++i)
        if (!wifi_state_online()) ++wrong_main;
    stop = true;
    other.join();
    EXPECT_EQ(wrong_main, 0);
    EXPECT_EQ(wrong_other, 0);
}

}  // namespace

// The virtual meter's network as the shell tools show it: connman's service
// list and its knowledge of networks, iw, rm on connman's directory, and the
// scene keys of the networks around the meter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sim/network.h"
#include "tests/fixture.h"

namespace {

// Fixture for the simulated network tests. Each test drives the meter through shell commands and
// reads back what they print, so the expected texts here are the exact output of the simulated
// tools.
class SimNetwork : public orvex_test::MeterTest {
protected:
    // Runs a command in the sandbox shell and returns its stdout, redirected into a sandbox file.
    // It optionally reports the shell's exit status. The old output file is removed first, so a
    // command that prints nothing returns an empty text rather than the previous command's output.
    std::string tool(const std::string& command, int* status = nullptr)
    {
        std::filesystem::remove(host("/tmp/out.txt"));
        const int rc = platform::shell((command + " > /tmp/out.txt").c_str());
        if (status) *status = rc;
        return file("/tmp/out.txt");
    }
    // Seconds to microseconds, truncated; for example 2.1 s becomes 2,100,000 us.
    void wait_s(double s) { platform::sleep_us(static_cast<uint64_t>(s * 1e6)); }
    // Writes a connman service file for a hidden Wi-Fi network. The name and passphrase go in
    // verbatim, so callers must already escape them as the key file expects.
    void provision(const std::string& name, const std::string& passphrase)
    {
        put("/var/lib/connman/orvex.config",
            "[service_orvex]\nType=wifi\nName=" + name + "\nPassphrase=" + passphrase + "\nHidden=true\n");
    }
};

TEST_F(SimNetwork, ServicesShowFlagsNamesAndIdentifiers)
{
    // Four networks around the meter. Only "backroom" is hidden, and "Office Net" and "backroom"
    // carry passphrases.
    scene(R"({"network": {"ethernet": 1, "internet": 0, "networks": [
        {"ssid": "orvex-net", "signal": 30},
        {"ssid": "Cafe Bar", "signal": 60},
        {"ssid": "backroom", "passphrase": "cellar-door", "hidden": true, "signal": 90},
        {"ssid": "Office Net", "passphrase": "garden42", "signal": 80}]}})");
    // Provisioned while the radio is still off, so the join can only start once Wi-Fi is enabled.
    provision("backroom", "cellar-door");
    EXPECT_EQ(tool("connmanctl services"), "*AR Wired                ethernet_00142d4fa107_cable\n")
        << "no Wi-Fi before the radio is on";
    platform::shell("connmanctl enable wifi > /dev/null");
    // Gives connman time to find and join the provisioned network.
    wait_s(3);
    // Joined first, then the networks connman knows, then by signal; the
    // hidden network has its name once joined.
    EXPECT_EQ(tool("connmanctl services"),
              "*AR Wired                ethernet_00142d4fa107_cable\n"
              "*AR backroom             wifi_00142d4fa108_hidden_managed_psk\n"
              "*A  orvex-net            wifi_00142d4fa108_6f727665782d6e6574_managed_none\n"
              "    Office Net           wifi_00142d4fa108_4f6666696365204e6574_managed_psk\n"
              "    Cafe Bar             wifi_00142d4fa108_4361666520426172_managed_none\n");
    // Without its service file connman no longer knows the hidden network. Its line then has blank
    // flags and a blank name: 4 flag columns plus a 21-wide name column make the 25 spaces
    // searched for.
    std::filesystem::remove(host("/var/lib/connman/orvex.config"));
    EXPECT_NE(tool("connmanctl services").find("\n                         wifi_00142d4fa108_hidden_managed_psk\n"),
              std::string::npos);
}

TEST_F(SimNetwork, ScanNeedsTheRadio)
{
    int status = 0;
    // With the radio off the scan fails with status 1, and the check at 64 shows it is not
    // counted.
    EXPECT_EQ(tool("connmanctl scan wifi", &status), "Error /net/connman/technology/wifi: No carrier\n");
    EXPECT_EQ(status, 1);
    platform::shell("connmanctl enable wifi > /dev/null");
    EXPECT_EQ(tool("connmanctl scan wifi", &status), "Scan completed for wifi\n");
    EXPECT_EQ(model<sim::Network>().scans, 1);
}

TEST_F(SimNetwork, IwLinkAndPowerSave)
{
    // The JSON escape leaves a single backslash, so the name is blank, "edge", backslash, "case",
    // blank.
    scene(R"({"network": {"networks": [{"ssid": " edge\\case "}]}})");
    EXPECT_EQ(tool("iw dev wlan0 link"), "Not connected.\n");
    // The key file's escapes: "\s" for the leading blank, "\\" for the backslash.
    provision("\\sedge\\\\case ", "");
    platform::shell("connmanctl enable wifi > /dev/null");
    wait_s(3);
    const std::string link = tool("iw dev wlan0 link");
    // Compares at position 0 only, so this checks that the output begins with the BSSID prefix.
    EXPECT_EQ(link.rfind("Connected to a0:b1:", 0), 0u) << link;
    // Blanks at the ends and backslashes escaped, as iw does.
    EXPECT_NE(link.find("\n\tSSID: \\x20edge\\x5ccase\\x20\n"), std::string::npos) << link;
    // With -n and the p flag, sed prints only the lines where the substitution happened.
    EXPECT_EQ(tool("iw dev wlan0 link | sed -n 's/.*SSID: //p'"), "\\x20edge\\x5ccase\\x20\n");
    EXPECT_EQ(tool("iw dev wlan0 get power_save"), "Power save: on\n");
    // sed's substitution: anchors, longest match, only the matching lines.
    EXPECT_EQ(tool("iw dev wlan0 get power_save | sed -n 's/^Power save: //p'"), "on\n");
    int status = 0;
    // The simulated sed does not accept & in a replacement and exits with 127.
    tool("iw dev wlan0 get power_save | sed -n 's/save: o.*$/is &/p'", &status);
    EXPECT_EQ(status, 127) << "& is not taken";
    // The SSID line begins with a tab, so "^SSID" matches nothing and nothing is printed.
    EXPECT_EQ(tool("iw dev wlan0 link | sed -n 's/^SSID//p'"), "");
    EXPECT_EQ(tool("iw dev wlan0 link | sed -n 's/^.*freq: //p'"), "2437\n");
    // "P.*e" takes the longest match, up to the last "e" before the colon ("Power save"), which
    // leaves "X: on".
    EXPECT_EQ(tool("iw dev wlan0 get power_save | sed -n 's/P.*e/X/p'"), "X: on\n");
    // grep is not among the simulated tools; the shell answers 127.
    tool("iw dev wlan0 link | grep SSID", &status);
    EXPECT_EQ(status, 127);
    platform::shell("iw dev wlan0 set power_save off");
    EXPECT_EQ(tool("iw dev wlan0 get power_save"), "Power save: off\n");
    // With the driver unloaded, iw reports ENODEV (-19).
    platform::shell("rmmod -f rtl8xxxu");
    EXPECT_EQ(tool("iw dev wlan0 link"), "command failed: No such device (-19)\n");
}

TEST_F(SimNetwork, RmOnTheSandboxWithTheShellsExpansion)
{
    // The directory must hold entries, or the glob removals below would prove nothing.
    ASSERT_FALSE(std::filesystem::is_empty(host("/var/lib/connman")));
    put("/var/lib/connman/.hidden", "x");
    int status = 0;
    // Nothing is provisioned in this test, so the file is absent and rm exits 1.
    EXPECT_EQ(tool("rm /var/lib/connman/orvex.config", &status),
              "rm: cannot remove '/var/lib/connman/orvex.config': No such file or directory\n");
    EXPECT_EQ(status, 1);
    // Without -r the glob reaches a subdirectory, which rm refuses.
    EXPECT_NE(tool("rm /var/lib/connman/*", &status).find("Is a directory"), std::string::npos);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(tool("rm -r /var/lib/connman/*", &status), "");
    EXPECT_EQ(status, 0);
    // "*" leaves out names starting with a dot, as the shell does.
    EXPECT_TRUE(std::filesystem::exists(host("/var/lib/connman/.hidden")));
    // With nothing left to match, the unmatched glob stays a literal "*", as in the shell.
    EXPECT_EQ(tool("rm -r /var/lib/connman/*", &status),
              "rm: cannot remove '/var/lib/connman/*': No such file or directory\n");
    // Device files are the models', not the sandbox's.
    EXPECT_EQ(tool("rm /proc/cpuinfo", &status), "rm: cannot remove '/proc/cpuinfo': Operation not permitted\n");
    // The model's device file survives the refused removal.
    EXPECT_TRUE(platform::exists("/proc/cpuinfo"));
}

TEST_F(SimNetwork, ProvisioningJoinsWhenTheNameIsAroundAndThePassphraseMatches)
{
    // The signal is 50 from 0 s, 0 at 30 s and 50 again from 40 s. With join_s 2, the meter is
    // unattached at 41 s and joined by about 42.1 s.
    scene(R"({"network": {"networks": [{"ssid": "Office Net", "passphrase": "garden42",
                                          "signal": [[0, 50], [30, 0], [40, 50]]}], "join_s": 2}})");
    platform::shell("connmanctl enable wifi > /dev/null");
    wait_s(5);
    auto& net = model<sim::Network>();
    EXPECT_FALSE(net.attached(meter().now_s())) << "the factory network is not around";
    // The passphrase is one character short of the scene's, so no join follows.
    provision("Office Net", "garden4");
    wait_s(5);
    EXPECT_FALSE(net.attached(meter().now_s()));
    provision("Office Net", "garden42");
    EXPECT_FALSE(net.attached(meter().now_s())) << "connman takes join_s";
    wait_s(2.1);
    EXPECT_TRUE(net.attached(meter().now_s()));
    // Advances the meter's clock to 30 s, when the signal falls to 0.
    wait_s(30 - meter().now_s());
    EXPECT_FALSE(net.attached(meter().now_s())) << "out of reach";
    wait_s(11);
    EXPECT_FALSE(net.attached(meter().now_s()));
    wait_s(1.1);
    EXPECT_TRUE(net.attached(meter().now_s()));
}

// Each case is a bad scene and a piece of the message it must be refused with, naming the
// offending key or rule.
TEST_F(SimNetwork, BadNetworkScenesAreRefusedByName)
{
    struct Case {
        const char* scene;
        const char* says;
    } cases[] = {
        {R"({"network": {"networks": {}}})", "network.networks"},
        {R"({"network": {"networks": [{"signal": 3}]}})", "network.networks[0].ssid"},
        {R"({"network": {"networks": [{"ssid": "123456789012345678901234567890123"}]}})", "1 to 32 bytes"},
        {R"({"network": {"networks": [{"ssid": "a\nb"}]}})", "control characters"},
        {R"({"network": {"networks": [{"ssid": "a"}, {"ssid": "a"}]}})", "given twice"},
        {R"({"network": {"networks": [{"ssid": "a", "passphrase": "short"}]}})", "networks[0].passphrase"},
        {R"({"network": {"networks": [{"ssid": "a", "signal": 101}]}})", "networks[0].signal"},
        {R"({"network": {"networks": [{"ssid": "a", "hidden": 1}]}})", "networks[0].hidden"},
        {R"({"network": {"networks": [{"ssid": "a", "channel": 6}]}})", "networks[0].channel\": unknown key"},
        {R"({"network": {"eth0_address": "10.0.0"}})", "network.eth0_address"},
        {R"({"network": {"ethernet": 2}})", "network.ethernet"},
        {R"({"network": {"dns": -1}})", "network.dns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        // Runs the fixture's setup again before each case.
        SetUp();
        try {
            scene(c.scene);
            // Reached only if scene() returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const sim::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

}  // namespace

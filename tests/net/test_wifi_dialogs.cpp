// The Wi-Fi dialogs of the set-up menu, driven by scripted button presses
// on the board with the LCD: scanning and choosing a network, typing its
// passphrase, and the restart that joins it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "display/menu.h"
#include "net/wifi.h"
#include "sim/network.h"
#include "tests/display/panel.h"

namespace {

using namespace display_test;

// The text box's selection sets: the characters, then six functions
// ("abc", "ABC", "123", "<--", "ESC", "DONE").
std::string set_chars(int set)
{
    // Any set number other than 0 or 1 yields the digits and punctuation, 10 + 15 + 7 + 5 + 4 = 41
    // characters, so the third set is 47 entries long with its six functions and the letter sets
    // are 32.
    std::string s;
    if (set == 0) {
        for (char c = 'a'; c <= 'z'; ++c) s += c;
    } else if (set == 1) {
        for (char c = 'A'; c <= 'Z'; ++c) s += c;
    } else {
        for (char c = '0'; c <= '9'; ++c) s += c;
        for (char c = '!'; c <= '/'; ++c) s += c;
        for (char c = ':'; c <= '@'; ++c) s += c;
        for (char c = '['; c <= '_'; ++c) s += c;
        for (char c = '{'; c <= '~'; ++c) s += c;
    }
    return s;
}

// The order matters: kAbc, kUpper and kDigits equal set numbers 0, 1 and 2, so a function's value
// is also the set it switches to, and each value is its offset after the characters.
enum Function { kAbc, kUpper, kDigits, kDelete, kEscape, kDone };

// Presses that type text into the text box and end with DONE (or ESC).
std::vector<Step> type(const std::string& text, Function end = kDone)
{
    // The selection is tracked rather than read from the screen, starting at the first character
    // of the lower-case set.
    std::vector<Step> steps;
    int set = 0, sel = 0;
    auto move_to = [&](int target) {
        // The selection wraps: the set's characters plus the six functions form one ring, 32
        // entries in a letter set.
        const int size = static_cast<int>(set_chars(set).size()) + 6;
        // Steps forward to the target modulo the ring size; e.g. in set 0 from 0 to DONE at 31,
        // forward is 31 and backward 32 - 31 = 1.
        const int forward = (target - sel + size) % size;
        // Whichever way is shorter is taken, forward on a tie, so the example above becomes one S1
        // tap instead of 31 S2 taps.
        steps = steps + (forward <= size - forward ? repeat(forward, {tap(S2)}) : repeat(size - forward, {tap(S1)}));
        sel = target;
    };
    auto function = [&](Function f) {
        // A function sits after the set's characters; DONE in set 0 is at 26 + 5 = 31.
        move_to(static_cast<int>(set_chars(set).size()) + f);
        steps.push_back(tap(S3));
    };
    for (char c : text) {
        // Searches upward from set 0, so a letter is always found in its own case set and anything
        // else lands in set 2.
        int want = 0;
        while (set_chars(want).find(c) == std::string::npos) ++want;
        // Changing set goes through the function of the same number; e.g. 'G' from set 0 moves to
        // index 27 (five S1 taps), presses S3, then six S2 taps to 'G'.
        if (want != set) {
            function(static_cast<Function>(want));
            set = want;
            // The selection is taken to be back on the first character after a switch.
            sel = 0;
        }
        move_to(static_cast<int>(set_chars(set).find(c)));
        steps.push_back(tap(S3));
    }
    // With empty text only this remains: from 0 in set 0, DONE is one S1 tap and S3, ESC two S1
    // taps and S3.
    function(end);
    return steps;
}

// Entry 0 of a list is "<--Back", so choose(1) takes the first network and a bare S3 goes back.
std::vector<Step> choose(int k) { return repeat(k, {tap(S2)}) + std::vector<Step>{tap(S3)}; }

class WifiDialog : public LcdTest {
protected:
    // The script plays the steps against the meter while modal runs the dialog, bounded by
    // limit_s; a dialog that ends early leaves steps unplayed and fails the check.
    void run(const std::function<void()>& dialog, std::vector<Step> steps, double limit_s = 120)
    {
        script_ = std::make_unique<ButtonScript>(meter(), std::move(steps));
        modal(dialog, limit_s);
        EXPECT_TRUE(script_->done()) << "played " << script_->steps_played() << " steps";
    }
    void radio_on()
    {
        // Done through the shell like the code under test, followed by a three second pause before
        // the dialog runs.
        platform::shell("connmanctl enable wifi > /dev/null");
        platform::sleep_us(3000000);
    }
    const sim::LcdSnapshot& frame(const std::string& name) { return script_->frame(name); }
    // Gives the eight rows of a named snapshot as text, so whole screens can be compared at once.
    std::vector<std::string> rows(const std::string& name)
    {
        std::vector<std::string> out;
        for (int r = 0; r < 8; ++r) out.push_back(read_row(frame(name), r).text);
        return out;
    }
    // A network counts as provisioned only once the connman configuration file exists at its host
    // path.
    bool provisioned() { return std::filesystem::exists(host(WIFI_CONNMAN_CONFIG)); }

    std::unique_ptr<ButtonScript> script_;
};

// The hidden network has the strongest signal yet is left out of the scanned list, which shows
// only "Office Net" and "Cafe Bar".
constexpr char kOffice[] = R"({"network": {"networks": [
    {"ssid": "Office Net", "passphrase": "Garden-42", "signal": 80},
    {"ssid": "Cafe Bar", "signal": 60},
    {"ssid": "backroom", "passphrase": "cellar-door", "hidden": true, "signal": 90}]}})";

TEST_F(WifiDialog, ScanPickTypeAndJoin)
{
    scene(kOffice);
    radio_on();
    ASSERT_FALSE(wifi_state_online());
    const int64_t t0 = meter().now_ns();
    // Output printed during the dialog is captured so it can be searched for the passphrase.
    const std::string out = orvex_test::printed([&] {
        run(wifi_connect, std::vector<Step>{snap("list")} + choose(1) + std::vector<Step>{snap("password")} +
                              type("Garden-42"));
    });
    // Row 0 is the title, rows 1 to 7 the entries, and the right edge carries the Up, Dn and Ent
    // button labels.
    EXPECT_EQ(rows("list"), (std::vector<std::string>{"Select Network: ", "<--Back         ", "Office Net      ",
                                                      "Cafe Bar      Up", "                ", "              Dn",
                                                      "                ", "             Ent"}));
    EXPECT_EQ(read_row(frame("password"), 0).text, "WiFi Password:  ");
    EXPECT_EQ(read_row(frame("password"), 0).inverted, "**************  ");
    // A network picked from the scan is written with Hidden=true all the same.
    EXPECT_EQ(file(WIFI_CONNMAN_CONFIG),
              "[service_orvex]\nType=wifi\nName=Office Net\nPassphrase=Garden-42\nHidden=true\nIPv4=dhcp\n"
              "Favorite=true\nAutoConnect=true\n");
    // The passphrase never appears in the output; the configuration is printed with it masked.
    EXPECT_EQ(out.find("Garden-42"), std::string::npos) << out;
    EXPECT_NE(out.find("Passphrase=********\n"), std::string::npos) << out;
    // Wi-Fi off and on, then the IoT client restarted, then connman joins.
    const std::vector<std::string> log(meter().shell_log().begin(), meter().shell_log().end());
    const auto disable = std::find(log.begin(), log.end(), "connmanctl disable wifi");
    ASSERT_NE(disable, log.end());
    // The enable comes straight after the disable, with nothing run between them.
    EXPECT_EQ(*(disable + 1), "connmanctl enable wifi 2>/dev/null");
    EXPECT_EQ(meter().events().at("iot_close"), 1);
    EXPECT_EQ(meter().events().at("iot_open"), 1);
    EXPECT_TRUE(wifi_state_online());
    // Scan 5 s, typing about 40 s with finger-length presses, the restarts
    // 15 s, and connman joins 2 s after the radio: the 30 checks for the
    // network stop early (all 30 would take it past 90 s).
    const double took = (meter().now_ns() - t0) * 1e-9;
    // The window keeps both bounds: a join found only after all 30 checks would fail the upper
    // one.
    EXPECT_GT(took, 20);
    EXPECT_LT(took, 80);
    EXPECT_EQ(row(0).text, std::string(16, ' ')) << "the status row is blanked at the end";
}

TEST_F(WifiDialog, AWrongPassphraseNeverJoins)
{
    scene(kOffice);
    radio_on();
    const int64_t t0 = meter().now_ns();
    // choose(1) takes "Office Net", whose scene passphrase differs in its last character.
    orvex_test::printed([&] { run(wifi_connect, choose(1) + type("Garden-43")); });
    // The dialog gives connman its 30 tries, and the network never comes.
    EXPECT_GT((meter().now_ns() - t0) * 1e-9, 5 + 15 + 30);
    // The wrong passphrase is still written; only joining fails.
    EXPECT_NE(file(WIFI_CONNMAN_CONFIG).find("Passphrase=Garden-43\n"), std::string::npos);
    // Ten more minutes pass to show the network does not come late.
    platform::sleep_us(600000000);
    EXPECT_FALSE(wifi_state_online());
}

TEST_F(WifiDialog, BackAndEscapeChangeNothing)
{
    scene(kOffice);
    radio_on();
    // A lone S3 takes "<--Back" on the list.
    run(wifi_connect, {tap(S3)});
    EXPECT_FALSE(provisioned());
    // choose(2) takes "Cafe Bar"; the passphrase is typed and then left with ESC.
    run(wifi_connect, choose(2) + type("abc", kEscape));
    EXPECT_FALSE(provisioned());
    // The IoT client is never restarted when the dialog is left.
    EXPECT_EQ(meter().events().count("iot_close"), 0u);
    // An empty network name does nothing either.
    run(wifi_set_ssid_pw_manually, type(""));
    EXPECT_FALSE(provisioned());
}

TEST_F(WifiDialog, TheListOffersAtMostFiftyNetworks)
{
    // Signals fall from 100 to 31, so the names come in signal order.
    nlohmann::json nets = nlohmann::json::array();
    for (int i = 0; i < 70; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "net-%02d", i);
        nets.push_back({{"ssid", name}, {"signal", 100 - i}});
    }
    scene(nlohmann::json({{"network", {{"networks", nets}}}}).dump());
    radio_on();
    // Down past the end of the list, then take the last one and cancel.
    run(wifi_connect, repeat(60, {tap(S2)}) + std::vector<Step>{snap("bottom"), tap(S3), snap("password")} +
                          type("", kEscape));
    const auto bottom = rows("bottom");
    // Only the first fifty are offered: net-49 is last.
    EXPECT_EQ(bottom[7], "net-49       Ent");
    EXPECT_EQ(read_row(frame("bottom"), 7).inverted.substr(0, 13), "*************") << "the last item, chosen";
    // Rows 1 to 7 show seven entries, net-43 to net-49, when the last is selected.
    EXPECT_EQ(bottom[1], "net-43          ");
    EXPECT_EQ(read_row(frame("password"), 0).text, "WiFi Password:  ");
    EXPECT_FALSE(provisioned());
}

TEST_F(WifiDialog, AHiddenNetworkIsJoinedByTypingItsName)
{
    scene(kOffice);
    radio_on();
    // The name is typed and ended with DONE, then the passphrase in the same way.
    orvex_test::printed([&] { run(wifi_set_ssid_pw_manually, type("backroom") + type("cellar-door")); });
    EXPECT_EQ(file(WIFI_CONNMAN_CONFIG),
              "[service_orvex]\nType=wifi\nName=backroom\nPassphrase=cellar-door\nHidden=true\nIPv4=dhcp\n"
              "Favorite=true\nAutoConnect=true\n");
    EXPECT_TRUE(wifi_state_online());
    std::string ssid;
    // wifi_get_ssid returns 0 and hands back the joined network's name.
    EXPECT_EQ(wifi_get_ssid(ssid), 0);
    EXPECT_EQ(ssid, "backroom");
}

TEST_F(WifiDialog, ForgetFromTheMenu)
{
    // No scene is loaded here; the test first checks the default one is online.
    radio_on();
    ASSERT_TRUE(wifi_state_online());
    // Main menu: "Setup WiFi", then "Forget WiFi", then back out.
    run(menu_main, choose(4) + choose(3) + std::vector<Step>{tap(S3)});
    // Forgetting empties connman's storage directory, not only the one configuration file.
    EXPECT_TRUE(std::filesystem::is_empty(host("/var/lib/connman")));
    EXPECT_FALSE(wifi_state_online());
}

}  // namespace

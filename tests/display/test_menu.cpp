// The set-up menu, driven through its screens by scripted button presses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "display/menu.h"
#include "tests/display/panel.h"

namespace {

using namespace display_test;

// Choose item k of a list that starts on item 0.
std::vector<Step> choose(int k) { return repeat(k, {tap(S2)}) + std::vector<Step>{tap(S3)}; }
// Back out of the main menu (its list starts again on "<--Back").
const std::vector<Step> kLeave = {tap(S3)};

class Menu : public LcdTest {
protected:
    // The script is made before the menu starts, so its drive functions are on the button lines
    // from the first read.
    void run(std::vector<Step> steps)
    {
        script_ = std::make_unique<ButtonScript>(meter(), std::move(steps));
        modal([] { menu_main(); });
        EXPECT_TRUE(script_->done()) << "played " << script_->steps_played() << " steps";
    }
    // Frames live in the script, so they stay readable after run returns, until the next run
    // replaces script_.
    const sim::LcdSnapshot& frame(const std::string& name) { return script_->frame(name); }
    // cfg reads the file through the fixture, and has_cfg checks whether its host path exists.
    std::string cfg(const std::string& name) { return file(config_path(name)); }
    bool has_cfg(const std::string& name) { return std::filesystem::exists(host(config_path(name))); }

    std::unique_ptr<ButtonScript> script_;
};

TEST_F(Menu, TheMainMenuAndBackingOut)
{
    // The snapshot is the first step, so it is taken at the menu's first button read before any
    // press; kLeave then chooses "<--Back".
    run(std::vector<Step>{snap("main")} + kLeave);
    const auto& main = frame("main");
    expect_golden(main, "menu-main");
    // Row 6 is item 5 of the list, since row 1 holds item 0.
    EXPECT_EQ(read_row(main, 0).text, "Select Item:    ");
    EXPECT_EQ(read_row(main, 1).text, "<--Back         ");
    EXPECT_EQ(read_row(main, 6).text, "Temp Units      ");
    // Leaving clears the screen for the application.
    for (int r = 1; r < 8; ++r) EXPECT_EQ(row(r).text, std::string(16, ' ')) << r;
}

TEST_F(Menu, InfoScreen)
{
    globals_set_firmware_version("3.2.6");
    globals_set_orvex_model_name("ORVEX-00-ENV");
    globals_set_iot_id("HMeter-0042");
    globals_set_iot_location("Lab 3");
    globals_set_iot_longitude("-122.33");
    globals_set_iot_latitude("47.61");
    // Item 1 opens Info, the snapshot is taken at that screen's first read, S3 closes it, and
    // kLeave leaves the main menu.
    run(choose(1) + std::vector<Step>{snap("info"), tap(S3)} + kLeave);
    const auto& info = frame("info");
    expect_golden(info, "menu-info");
    // Values are right-aligned in 16 cells; the ID row shows "Meter-0042" for the ID
    // "HMeter-0042".
    const char* rows[] = {"FW Ver:    3.2.6", "Model Number:   ", "    ORVEX-00-ENV", "ID:   Meter-0042",
                          "Loc:       Lab 3", "Long:    -122.33", "Lat :      47.61", "            Exit"};
    for (int r = 0; r < 8; ++r) EXPECT_EQ(read_row(info, r).text, rows[r]) << r;
    // Only the four cells of "Exit" are drawn inverted.
    EXPECT_EQ(read_row(info, 7).inverted, "            ****");
}

TEST_F(Menu, HardwareInfoScreen)
{
    // The scene supplies the host name and both MACs, which the screen shows without colons and
    // right-aligned.
    scene(R"({"hostname": "orvex-0042", "mac": {"eth0": "00:14:2d:aa:bb:cc", "wlan0": "00:14:2d:4f:a1:08"}})");
    run(choose(2) + std::vector<Step>{snap("hw"), tap(S3)} + kLeave);
    const auto& hw = frame("hw");
    expect_golden(hw, "menu-hw-info");
    const char* rows[] = {"HW Info         ", "Host Name:      ", "      orvex-0042", "Ethernet MAC:   ",
                          "    00142daabbcc", "WiFi MAC:       ", "    00142d4fa108", "            Exit"};
    for (int r = 0; r < 8; ++r) EXPECT_EQ(read_row(hw, r).text, rows[r]) << r;
    // The title is inverted over its 7 characters only.
    EXPECT_EQ(read_row(hw, 0).inverted, "*******         ");
}

TEST_F(Menu, NetworkInfoScreen)
{
    // Drawn directly, without the menu: true and false give "Yes" for network and "No" for
    // internet.
    menu_draw_ip_info(true, false, "OfficeNet", true, "192.168.1.20");
    expect_golden(panel(), "menu-ip-info");
    const char* rows[] = {"IP Info         ", "Network:     Yes", "Internet:     No", "SSID:           ",
                          "       OfficeNet", "IP Address:     ", "    192.168.1.20"};
    for (int r = 0; r < 7; ++r) EXPECT_EQ(row(r).text, rows[r]) << r;
    // With an empty SSID and the fourth argument false, the SSID value row shows "N/A", and the
    // two flags swap.
    menu_draw_ip_info(false, true, "", false, "N/A");
    EXPECT_EQ(row(1).text, "Network:      No");
    EXPECT_EQ(row(2).text, "Internet:    Yes");
    EXPECT_EQ(row(4).text, "             N/A");

    // Through the menu, with whatever the network answers.
    run(choose(3) + std::vector<Step>{snap("ip"), tap(S3)} + kLeave);
    // Through the menu, only the labels and "Exit" are checked, since the values come from
    // whatever the network answers.
    EXPECT_EQ(read_row(frame("ip"), 0).text, "IP Info         ");
    EXPECT_EQ(read_row(frame("ip"), 3).text, "SSID:           ");
    EXPECT_EQ(read_row(frame("ip"), 5).text, "IP Address:     ");
    EXPECT_EQ(read_row(frame("ip"), 7).text, "            Exit");
}

TEST_F(Menu, TemperatureUnitsAreStoredEvenWhenUnchanged)
{
    // Choice 1 picks C and 2 picks F. Two cases pick the unit already set, and those must still
    // write the file.
    const struct {
        const char* before;
        int choice;
        const char* after;
    } cases[] = {{"C", 1, "C"}, {"C", 2, "F"}, {"F", 2, "F"}, {"F", 1, "C"}};
    for (const auto& c : cases) {
        // Removing the file first means the search below finds only what this run wrote.
        std::filesystem::remove(host(config_path("devicecfg.csv")));
        globals_set_temperature_units(c.before);
        run(choose(5) + choose(c.choice) + kLeave);
        EXPECT_EQ(globals_get_temperature_units(), c.after);
        EXPECT_NE(cfg("devicecfg.csv").find(std::string("Temperature Units,") + c.after + "\n"), std::string::npos)
            << c.before << " -> " << c.after;
    }
    std::filesystem::remove(host(config_path("devicecfg.csv")));
    // Here the units list is left by "<--Back" and the main menu by the second kLeave, so nothing
    // is chosen and no file appears.
    run(choose(5) + std::vector<Step>{snap("units")} + kLeave + kLeave);
    EXPECT_EQ(read_row(frame("units"), 0).text, "Temp Units:     ");
    EXPECT_FALSE(has_cfg("devicecfg.csv"));
}

TEST_F(Menu, LineFilter)
{
    const struct {
        int choice;
        bool filter;
    } cases[] = {{2, false}, {1, true}};
    for (const auto& c : cases) {
        // Starting from the opposite value makes each case a change: choice 2 turns the filter off
        // and 1 turns it on, stored as 0 or 1.
        globals_set_line_freq_filter(!c.filter);
        run(choose(9) + choose(c.choice) + kLeave);
        EXPECT_EQ(globals_get_line_freq_filter(), c.filter);
        EXPECT_NE(cfg("devicecfg.csv").find(std::string("Flicker Line Filter,") + (c.filter ? "1" : "0")), std::string::npos);
    }
}

TEST_F(Menu, LocationStringsRestartTheIotConnection)
{
    globals_set_iot_id("HMeter-0042");
    globals_set_iot_connection_string("HostName=hub;DeviceId=HMeter-0042;SharedAccessKey=a2V5");
    // "ab" typed in, then DONE (from b: back to a, round to DONE).
    const std::vector<Step> ab = {tap(S3), tap(S2), tap(S3), tap(S1), tap(S1), tap(S3)};
    // Items 6, 7 and 8 edit location, latitude and longitude. Each result is checked in memory, in
    // azurecfg.csv and through the restart flags.
    const struct {
        int item;
        const char* prompt;
        std::string (*get)();
        const char* key;
    } cases[] = {
        {6, "Location:       ", globals_get_iot_location, "Azure location,ab\n"},
        {7, "Latitude:       ", globals_get_iot_latitude, "Azure latitude,ab\n"},
        {8, "Longitude:      ", globals_get_iot_longitude, "Azure longitude,ab\n"},
    };
    for (const auto& c : cases) {
        // Clearing the restart flags lets each case see them set afresh.
        globals_set_send_iot_message(false);
        globals_set_iot_out_message("None");
        // t0 marks the virtual time before the run; the restart must take at least 5 s of it.
        const int64_t t0 = meter().now_ns();
        run(choose(c.item) + std::vector<Step>{snap("prompt")} + ab + kLeave);
        EXPECT_EQ(read_row(frame("prompt"), 0).text, c.prompt);
        EXPECT_EQ(c.get(), "ab") << c.prompt;
        EXPECT_NE(cfg("azurecfg.csv").find(c.key), std::string::npos) << cfg("azurecfg.csv");
        EXPECT_EQ(globals_get_iot_out_message(), "IoT Initialize");
        EXPECT_TRUE(globals_get_send_iot_message());
        EXPECT_GE(meter().now_ns() - t0, 5000000000LL) << "the restart waits 5 s";
    }
    // The device ID is stored as well, in its own file.
    EXPECT_NE(cfg("azureid.csv").find("Azure device ID,HMeter-0042"), std::string::npos);
}

TEST_F(Menu, AnEmptyOrCancelledLocationChangesNothing)
{
    const struct {
        const char* name;
        std::vector<Step> entry;
    } cases[] = {
        {"empty", {tap(S1), tap(S3)}},                      // DONE at once
        {"cancelled", {tap(S3), tap(S1), tap(S1), tap(S3)}},  // 'a', then ESC
    };
    for (const auto& c : cases) {
        const int64_t t0 = meter().now_ns();
        // Both entries must end with no file, no restart request and under 5 s of virtual time,
        // and the location keeps "None".
        run(choose(6) + c.entry + kLeave);
        EXPECT_EQ(globals_get_iot_location(), "None") << c.name;
        EXPECT_FALSE(has_cfg("azurecfg.csv")) << c.name;
        EXPECT_FALSE(globals_get_send_iot_message()) << c.name;
        EXPECT_LT(meter().now_ns() - t0, 5000000000LL) << c.name << ": no restart";
    }
}

TEST_F(Menu, EvaluationUnitsChooseTheApplication)
{
    // Without evaluation mode, row 6 reads "Temp Units".
    run(std::vector<Step>{snap("plain")} + kLeave);
    EXPECT_EQ(read_row(frame("plain"), 6).text, "Temp Units      ");

    globals_set_eval_mode(true);
    // types[i] is the device type chosen by item i + 1 of the app list; for example, item 6 gives
    // 11. The type is set to 9 first, so each result differs from the start.
    const int types[] = {0, 2, 3, 4, 5, 11, 6, 7, 8, 10};
    for (int i = 0; i < 10; ++i) {
        globals_set_device_type(9);
        globals_set_app_change_request(false);
        // In evaluation mode, item 5 of the main menu opens the app list.
        run(std::vector<Step>{snap("eval")} + choose(5) + choose(i + 1) + kLeave);
        EXPECT_EQ(globals_get_device_type(), types[i]) << "item " << i + 1;
        EXPECT_TRUE(globals_get_app_change_request()) << "item " << i + 1;
    }
    EXPECT_EQ(read_row(frame("eval"), 6).text, "Set Model       ");
    // Backing out of the list changes nothing.
    globals_set_app_change_request(false);
    run(choose(5) + std::vector<Step>{snap("apps")} + kLeave + kLeave);
    EXPECT_EQ(read_row(frame("apps"), 0).text, "Select App:     ");
    EXPECT_EQ(read_row(frame("apps"), 2).text.substr(0, 13), "Env. Monitor ");
    // Still 10, left by the last loop case, item 10.
    EXPECT_EQ(globals_get_device_type(), 10);
    EXPECT_FALSE(globals_get_app_change_request());
}

TEST_F(Menu, WifiSubmenu)
{
    // Item 4 opens the WiFi submenu; the two kLeaves back out of it and then out of the main menu.
    run(choose(4) + std::vector<Step>{snap("wifi")} + kLeave + kLeave);
    const char* rows[] = {"Select:         ", "<--Back         ", "Scan Networks   ", "Set SSID/PW   Up",
                          "Forget WiFi     "};
    for (int r = 0; r < 5; ++r) EXPECT_EQ(read_row(frame("wifi"), r).text, rows[r]) << r;
}

TEST_F(Menu, CloudChangedLocationIsStoredAndTheConnectionRestarted)
{
    globals_set_iot_location("Hall");
    globals_set_iot_latitude("1.5");
    globals_set_iot_longitude("2.5");
    // Writes the three strings in this order, leaves azureid.csv alone, requests the restart and
    // leaves row 0 blank.
    menu_update_iot_config_strings();
    EXPECT_EQ(cfg("azurecfg.csv"), "Azure location,Hall\nAzure latitude,1.5\nAzure longitude,2.5\n");
    EXPECT_FALSE(has_cfg("azureid.csv"));
    EXPECT_EQ(globals_get_iot_out_message(), "IoT Initialize");
    EXPECT_TRUE(globals_get_send_iot_message());
    EXPECT_EQ(row(0).text, std::string(16, ' '));
}

// The restart sends the readings gathered since the last report; with none
// taken yet (right after start, or right after a report) it sends nothing,
// never a record of zeros.
TEST_F(Menu, TheRestartSendsReadingsTakenAndNeverZeros)
{
    // Counts the "telemetry" events the meter has recorded, or 0 if there are none yet.
    auto telemetry = [&] {
        const auto& e = meter().events();
        const auto it = e.find("telemetry");
        return it == e.end() ? 0L : it->second;
    };
    // Right after a reset no reading is held, so the restart sends nothing but still sets the IoT
    // message.
    globals_reset_telemetry_variables();
    const long before = telemetry();
    menu_update_iot_config_strings();
    EXPECT_EQ(telemetry(), before) << "nothing measured yet";
    EXPECT_EQ(globals_get_iot_out_message(), "IoT Initialize");

    // One reading taken makes the next restart send one record.
    globals_set_temperature(71.5);
    menu_update_iot_config_strings();
    EXPECT_EQ(telemetry(), before + 1);

    // A reset, as a report makes, leaves nothing to send again.
    globals_reset_telemetry_variables();
    menu_update_iot_config_strings();
    EXPECT_EQ(telemetry(), before + 1) << "statistics reset by a report";
}

TEST_F(Menu, OnePressOpensAScreenAndTheNextLeavesIt)
{
    // A press that chose "Info" is still down when the screen appears; it
    // must neither close the screen nor choose "<--Back" in the list after.
    for (double press_s : {0.1, 0.2, 0.3}) {
        SCOPED_TRACE(press_s);
        // S2 moves to "Info". Each S3 press of 0.1 to 0.3 s is followed by a 1 s wait, so a screen
        // may be drawn while the press is still down. The last press chooses "<--Back" and ends
        // the menu.
        run({tap(S2), press(S3, press_s), idle(1), snap("info"), press(S3, press_s), idle(1), snap("list"),
             press(S3, press_s)});
        EXPECT_EQ(read_row(frame("info"), 0).text.substr(0, 7), "FW Ver:");
        EXPECT_EQ(read_row(frame("list"), 0).text, "Select Item:    ");
        // Row 1 inverted means the cursor stayed on "<--Back" after returning from Info.
        EXPECT_EQ(read_row(frame("list"), 1).inverted.substr(0, 7), "*******") << "back on \"<--Back\"";
    }
}

TEST_F(Menu, ABoardWithoutTheLcdNeverOpensIt)
{
    // Its S3 line is an LED; a menu there would wait for ever.
    globals_set_model_generation(1);
    // With model generation 1 the menu returns without sending any SPI data byte, and the empty
    // script counts as done.
    const auto spi_before = lcd().data_bytes();
    run({});
    EXPECT_EQ(lcd().data_bytes(), spi_before);
}

}  // namespace

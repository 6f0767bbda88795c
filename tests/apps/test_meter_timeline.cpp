// The virtual meter's pieces for whole runs: the network over time as
// connman and timedatectl tell it, the meter's power (what switches it off
// and on again), and the run journal.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sensors/bq25892.h"
#include "sensors/dac5571.h"
#include "hw/gpio.h"
#include "sim/gpio.h"
#include "sim/journal.h"
#include "sim/network.h"
#include "sim/power.h"
#include "tests/fixture.h"

namespace {

// Runs shell tools on the virtual meter and reads their output back. stops reports which kind of
// Stop ended a piece of firmware code.
class MeterTimeline : public orvex_test::MeterTest {
protected:
    std::string tool(const std::string& command)
    {
        // Output goes through a file because shell returns no text, only runs the command.
        platform::shell((command + " > /tmp/out.txt").c_str());
        return file("/tmp/out.txt");
    }
    std::string state()
    {
        const std::string out = tool("connmanctl state");
        // Keeps the first line only; if there is no newline, find gives npos and the whole output
        // is kept.
        return out.substr(0, out.find('\n'));
    }
    void wait_s(double s) { platform::sleep_us(static_cast<uint64_t>(s * 1e6)); }
    // Runs fn; the kind of Stop it threw, or -1 when it returned.
    int stops(const std::function<void()>& fn)
    {
        try {
            fn();
        } catch (const sim::Stop& s) {
            return s.kind;
        }
        return -1;
    }
};

TEST_F(MeterTimeline, ConnmanFollowsTheNetworkAndTheRadio)
{
    scene(R"({"network": {"lan": [[0, 1], [20, 0], [30, 1]], "internet": [[0, 1], [10, 0]], "join_s": 2}})");
    // Wi-Fi is off until the firmware enables it; connman attaches 2 s later.
    EXPECT_EQ(state(), "  State = idle");
    platform::shell("connmanctl enable wifi");
    wait_s(1.9);
    EXPECT_EQ(state(), "  State = idle");
    wait_s(0.2);
    // At 2.1 s the 2 s join after enabling is over, and both the network and the internet are up.
    EXPECT_EQ(state(), "  State = online");
    wait_s(9);  // 11 s: the internet is gone, the network is there
    EXPECT_EQ(state(), "  State = ready");
    wait_s(10);  // 21 s: the access point is away
    EXPECT_EQ(state(), "  State = idle");
    wait_s(10.5);  // 31.5 s: back, not yet attached again
    EXPECT_EQ(state(), "  State = idle");
    wait_s(1);
    // At 32.5 s the join that began when the network came back at 30 s has finished. The internet
    // has been down since 10 s, so the state is ready, not online.
    EXPECT_EQ(state(), "  State = ready");
    // A driver reload takes the radio away until it is loaded and unblocked.
    platform::shell("rmmod -f rtl8xxxu");
    EXPECT_EQ(state(), "  State = idle");
    platform::shell("rfkill block wifi");
    platform::shell("modprobe rtl8xxxu");
    wait_s(5);
    EXPECT_EQ(state(), "  State = idle");
    platform::shell("rfkill unblock wifi");
    wait_s(2.1);
    // The 2 s join starts from the unblock, not from the modprobe 5 s earlier.
    EXPECT_EQ(state(), "  State = ready");
    EXPECT_EQ(model<sim::Network>().driver_reloads, 1);
}

// Network time follows the ntp timeline and synchronisation follows the internet one: at 6 s time
// is on but not synchronised, and at 11 s it is both.
TEST_F(MeterTimeline, TimedatectlTellsNetworkTimeAndSynchronisation)
{
    scene(R"({"network": {"ntp": [[0, 0], [5, 1]], "internet": [[0, 0], [10, 1]]}})");
    platform::shell("connmanctl enable wifi");
    struct Case {
        double at_s;
        const char* time_on;
        const char* synchronized;
    } cases[] = {{3, "no", "no"}, {6, "yes", "no"}, {11, "yes", "yes"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at_s);
        // Each wait is taken from the current time, so the cases must be in rising order.
        wait_s(c.at_s - meter().now_s());
        const std::string out = tool("timedatectl");
        EXPECT_NE(out.find(std::string(" Network time on: ") + c.time_on + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("NTP synchronized: ") + c.synchronized + "\n"), std::string::npos) << out;
    }
}

// A malformed scene throws SceneError naming the key at fault, such as network.lan when it is
// given a number instead of a timeline. A line driven by both power and gpio.inputs is also
// refused.
TEST_F(MeterTimeline, BadPowerAndNetworkScenesAreRefusedByName)
{
    struct Case {
        const char* scene;
        const char* says;
    } cases[] = {
        {R"({"network": {"lan": 2}})", "network.lan"},
        {R"({"network": {"wifi": 1}})", "network.wifi"},
        {R"({"power": {"wake_after_s": -1}})", "power.wake_after_s"},
        {R"({"power": {"nrbat_low": 1}, "gpio": {"inputs": {"27": 0}}})", "GPIO 27 is also driven by gpio.inputs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        SetUp();
        try {
            scene(c.scene);
            // Reached only when the scene was accepted, which counts as a failure.
            ADD_FAILURE() << "accepted";
        } catch (const sim::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST_F(MeterTimeline, ThePrimaryBatteryLowLineFollowsTheScene)
{
    scene(R"({"power": {"nrbat_low": [[0, 0], [5, 1]]}})");
    // The line reads 1 while the scene says 0, and 0 once the scene says 1 at 5 s, so the line is
    // the inverse of the scene value.
    EXPECT_EQ(model<sim::Gpio>().level(sim::Power::kNrbatLowLine), 1);
    wait_s(6);
    EXPECT_EQ(model<sim::Gpio>().level(sim::Power::kNrbatLowLine), 0);
}

// A DAC switch-off pulse cuts the power only on the primary battery. The charger's shut-down cuts
// it only while the adapter is out. A cut ends the run with Stop::End within 10 ms and records
// why; otherwise the code returns and off_at stays negative.
TEST_F(MeterTimeline, WhatCutsThePower)
{
    struct Case {
        const char* name;
        const char* scene;
        bool dac_pulse;  // else the charger's shut-down
        bool cut;
    } cases[] = {
        {"a switch-off pulse on the primary battery", R"({"power": {"nrbat": 1}})", true, true},
        {"a switch-off pulse on mains power", R"({"power": {"nrbat": 0}})", true, false},
        {"the charger's shut-down on battery", R"({"bq25892": {"input": 0}})", false, true},
        {"the charger's shut-down with the adapter in", R"({"bq25892": {"input": 2}})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        scene(c.scene);
        // Ends the run at 60 s of virtual time.
        meter().set_end_ns(60'000'000'000LL);
        const int stop = stops([&] {
            if (c.dac_pulse)
                dac5571_set_full_scale(0);
            else
                bq25892_shut_down(0);
            wait_s(1);
        });
        const sim::Power& power = model<sim::Power>();
        if (c.cut) {
            EXPECT_EQ(stop, sim::Stop::End);
            EXPECT_LT(power.off_at, 0.01);
            EXPECT_EQ(power.off_why, c.dac_pulse ? "switch-off" : "battery shut-down");
        } else {
            EXPECT_EQ(stop, -1);
            EXPECT_LT(power.off_at, 0);
        }
    }
}

TEST_F(MeterTimeline, UnpluggingTheAdapterAfterAShutDownCutsThePower)
{
    scene(R"({"bq25892": {"input": [[0, 2], [10, 0]]}})");
    meter().set_end_ns(60'000'000'000LL);
    // Virtual time moves in steps: the cut shows at the firmware's next step.
    EXPECT_EQ(stops([&] {
                  bq25892_shut_down(0);
                  wait_s(5);
                  wait_s(15);
                  wait_s(1);
              }),
              sim::Stop::End);
    // The adapter goes out at 10 s, but the cut is seen at the end of the 15 s wait, at 20 s, not
    // at 10 s. The third wait never returns.
    EXPECT_NEAR(model<sim::Power>().off_at, 20.0, 0.01);
}

// next_on takes the time the power went off (10 s), why it went off and a limit (100 s). It
// returns when the meter comes back on and fills in what switched it on. It returns -1 and leaves
// that empty when nothing does so before the limit.
TEST_F(MeterTimeline, WhatSwitchesTheMeterOnAgain)
{
    struct Case {
        const char* name;
        const char* scene;
        const char* why;
        double on_s;
        const char* how;
    } cases[] = {
        {"the power button, pressed after the cut", R"({"buttons": {"S1": [[5, 1], [40, 0.5]]}})", "battery shut-down",
         40, "power button"},
        {"the adapter plugged in", R"({"bq25892": {"input": [[0, 0], [30, 2]]}})", "battery shut-down", 30,
         "charger input"},
        {"the wake-up timer after a switch-off", R"({"power": {"wake_after_s": 25}})", "switch-off", 35,
         "wake-up timer"},
        {"no wake-up timer for the charger's shut-down", R"({"power": {"wake_after_s": 25}})", "battery shut-down", -1,
         ""},
        {"nothing before the end", "{}", "switch-off", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        scene(c.scene);
        std::string how;
        // The 25 s wake-up timer counts from the 10 s cut, giving 35 s. The button press at 5 s
        // comes before the cut and is ignored.
        const double on = model<sim::Power>().next_on(10.0, c.why, 100.0, how);
        EXPECT_NEAR(on, c.on_s, 0.011);
        EXPECT_EQ(how, c.how);
    }
}

// record counts each entry under its kind, the text before any colon, and logs it unless it is a
// pass. note logs without counting. Here that gives four log entries and three counted kinds.
TEST(MeterJournal, CountsByKindAndLogsWithTime)
{
    auto journal = std::make_unique<sim::Journal>();
    journal->record(1.5, 1, "message: Sign ok");
    journal->record(2.0, 1, "message: Sign recovered");
    journal->record(2.5, 1, "pass:sign");
    journal->record(3.0, 2, "telemetry");
    journal->note(3.5, 2, "watchdog reset");
    std::map<std::string, long> counts;
    // Unused kind slots have an empty name and are skipped.
    for (const auto& k : journal->kinds)
        if (k.name[0]) counts[k.name] = k.count;
    EXPECT_EQ(counts, (std::map<std::string, long>{{"message", 2}, {"pass:sign", 1}, {"telemetry", 1}}));
    ASSERT_EQ(journal->entries, 4) << "passes are counted, not logged";
    EXPECT_STREQ(journal->entry[1].text, "message: Sign recovered");
    EXPECT_EQ(journal->entry[1].t_s, 2.0);
    EXPECT_STREQ(journal->entry[3].text, "watchdog reset");
    EXPECT_EQ(journal->entry[3].boot, 2);
    // Long names are cut; a full log says so.
    journal->note(4, 2, std::string(500, 'x'));
    // Text is cut to one less than the field size, leaving room for the terminator.
    EXPECT_EQ(std::string(journal->entry[4].text).size(), sim::JournalEntry::kText - 1);
    // Filling the entry count up to the limit makes the next note set the truncated flag instead
    // of adding an entry.
    journal->entries = sim::Journal::kEntries;
    journal->note(5, 2, "late");
    EXPECT_TRUE(journal->entries_truncated);
}

TEST_F(MeterTimeline, TheJournalKeepsOutputLevelChanges)
{
    auto journal = std::make_unique<sim::Journal>();
    for (int line : {26, 47}) gpio_setup(line, "out");
    for (int level : {0, 1, 1, 0}) {
        // A 1 ms step before each write keeps every level change at a time of its own.
        platform::sleep_us(1000);
        for (int line : {26, 47}) gpio_set_value(line, level);
    }
    for (bool lcd : {false, true}) {
        SCOPED_TRACE(lcd);
        // The change count is reset for each pass so the second pass does not add to the first.
        journal->changes = 0;
        journal->add_lines(model<sim::Gpio>(), 1, lcd);
        std::map<int, std::vector<int>> levels;
        for (int i = 0; i < journal->changes; ++i) levels[journal->change[i].line].push_back(journal->change[i].level);
        EXPECT_EQ(levels[26], (std::vector<int>{0, 1, 0})) << "only changes";
        EXPECT_EQ(levels.count(47), lcd ? 0u : 1u) << "A0 of the LCD";
    }
}

}  // namespace

// Start-up: options, module detection, the watchdog operations and the
// start-up sequence on the virtual meter.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "core/config.h"
#include "core/orvex.h"
#include "core/system.h"
#include "sim/gpio.h"
#include "sim/iio.h"
#include "sim/procfs.h"
#include "sim/system_tools.h"
#include "sim/watchdog.h"
#include "tests/fixture.h"

namespace {

using orvex_test::MeterTest;
using orvex_test::printed;

// Each test expects to start with no watchdog open (the first feed in
// WatchdogOperationsAndTheirMessages must fail), so the watchdog is forgotten on both sides.
class StartupTest : public MeterTest {
protected:
    void SetUp() override
    {
        MeterTest::SetUp();
        system_watchdog_forget();
    }
    void TearDown() override
    {
        system_watchdog_forget();
        MeterTest::TearDown();
    }
    // Runs the firmware until it returns or the meter stops it.
    int run(std::vector<std::string> args, double seconds, sim::Stop::Kind* stopped = nullptr)
    {
        args.insert(args.begin(), "orvex");
        std::vector<char*> argv;
        // argv points into the strings in args, which outlive the orvex_main call.
        for (auto& a : args) argv.push_back(a.data());
        // The simulated meter throws sim::Stop once its clock passes this end time, which bounds
        // the run in simulated seconds.
        meter().set_end_ns(meter().now_ns() + static_cast<int64_t>(seconds * 1e9));
        try {
            return orvex_main(static_cast<int>(args.size()), argv.data());
        } catch (const sim::Stop& s) {
            if (stopped) *stopped = s.kind;
            // This value lets callers tell a stop by the simulation apart from a normal return.
            return -100;
        }
    }
};

// A mode is chosen only when there is exactly one argument, a dash followed by one known letter.
// Unknown letters, combined letters, a missing dash, '--', an extra argument or an empty string
// all give Normal.
TEST(Options, OnlyOneKnownTwoCharacterOptionSelectsAServiceMode)
{
    struct Case {
        std::vector<std::string> args;
        RunMode mode;
    } cases[] = {
        {{}, RunMode::Normal},
        {{"-c"}, RunMode::Dark},
        {{"-v"}, RunMode::VerifyConfig},
        {{"-l"}, RunMode::LightFactor},
        {{"-u"}, RunMode::UvFactors},
        {{"-t"}, RunMode::RhtOffsets},
        {{"-p"}, RunMode::PtfeTransmittance},
        {{"-f"}, RunMode::ForgetWifi},
        {{"-s"}, RunMode::InputOptic},
        {{"-x"}, RunMode::Normal},
        {{"-cv"}, RunMode::Normal},
        {{"c"}, RunMode::Normal},
        {{"--"}, RunMode::Normal},
        {{"-c", "extra"}, RunMode::Normal},
        {{""}, RunMode::Normal},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "orvex");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        EXPECT_EQ(orvex_decode_options(static_cast<int>(argv.size()), argv.data()), c.mode)
            << (c.args.empty() ? "(none)" : c.args[0]) << " with " << c.args.size() << " arguments";
    }
}

// Only the exact value 331.77 after the colon means VF61, and 331.770 does not. A BogoMIPS line
// that does not match lets the scan go on to the next one. A missing file, a missing colon or
// nothing after the colon stops with an error and reports VF61, even when a valid line follows.
TEST_F(StartupTest, ModuleDetectionReadsBogoMips)
{
    struct Case {
        const char* name;
        bool present;
        const char* text;
        bool vf61;
        const char* logged;
    } cases[] = {
        {"no cpuinfo", false, "", true, "Error: Cannot open cpu info file for reading"},
        {"VF61 value", true, "processor\t: 0\nBogoMIPS\t: 331.77\n", true, ""},
        {"VF50 value", true, "processor\t: 0\nBogoMIPS\t: 264.00\n", false, ""},
        {"value with more digits", true, "BogoMIPS\t: 331.770\n", false, ""},
        {"no BogoMIPS line", true, "processor\t: 0\n", false, ""},
        {"no colon", true, "BogoMIPS 331.77\n", true, "Error: Malformed BogoMIPS value"},
        {"second line matches", true, "BogoMIPS\t: 100.00\nBogoMIPS\t: 331.77\n", true, ""},
        {"last line without newline", true, "BogoMIPS\t: 331.77", true, ""},
        {"nothing after the colon", true, "processor\t: 0\nBogoMIPS\t:\nBogoMIPS\t: 264.00\n", true,
         "Error: Malformed BogoMIPS value"},
        {"nothing after the colon at the end", true, "BogoMIPS :", true, "Error: Malformed BogoMIPS value"},
        {"only the blank after the colon", true, "BogoMIPS : \n", false, ""},
    };
    // Log level 1 makes the error messages print, so printed can capture them.
    globals_set_log_level(1);
    auto& procfs = model<sim::Procfs>();
    for (const auto& c : cases) {
        procfs.cpuinfo_present = c.present;
        procfs.cpuinfo_text = c.text;
        bool vf61 = false;
        std::string out = printed([&] { vf61 = is_vf61(); });
        EXPECT_EQ(vf61, c.vf61) << c.name;
        EXPECT_EQ(out, c.logged[0] ? std::string(c.logged) + "\n" : "") << c.name;
    }
}

// A feed before any open returns -1 and prints the same message to stderr and stdout. init opens
// the device, prints 'Open WatchDog' and feeds once. A second open is refused while the first
// descriptor keeps working, taking keepalives from 1 to 2.
TEST_F(StartupTest, WatchdogOperationsAndTheirMessages)
{
    globals_set_log_level(1);
    testing::internal::CaptureStderr();
    std::string out = printed([] { EXPECT_EQ(system_watchdog_hwfeed(), -1); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Watchdog must be opened first!\n");
    EXPECT_EQ(out, "Watchdog must be opened first!\n");

    out = printed([] { EXPECT_EQ(system_watchdog_init(), 0); });
    EXPECT_EQ(out, "Open WatchDog\n");
    EXPECT_TRUE(model<sim::Watchdog>().armed());
    EXPECT_EQ(model<sim::Watchdog>().keepalives(), 1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(system_watchdog_open("/dev/watchdog"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Watchdog already opened\n");
    EXPECT_EQ(system_watchdog_hwfeed(), 0) << "the first descriptor stays in use";
    EXPECT_EQ(model<sim::Watchdog>().keepalives(), 2);
}

TEST_F(StartupTest, WatchdogThatCannotOpenIsReported)
{
    testing::internal::CaptureStderr();
    EXPECT_LT(system_watchdog_open("/dev/watchdog-missing"), 0);
    // The message ends with the system error text for the failed open.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open /dev/watchdog-missing: No such file or directory\n");
}

TEST_F(StartupTest, ServiceModeRunsStartUpWithoutWatchdogOrCloud)
{
    put("/home/root/config/devicecfg.csv", "Device Type,5\nTemperature Units,C\n");
    scene(R"({"module": "VF61"})");
    // Leftovers of an earlier run: a trigger attached to device 1.
    ASSERT_TRUE(platform::replace_file("/home/root/config/x", ""));
    int fd = platform::open("/sys/bus/iio/devices/iio_sysfs_trigger/add_trigger", O_WRONLY);
    platform::write(fd, "0", 1);
    platform::close(fd);
    fd = platform::open("/sys/bus/iio/devices/iio:device1/trigger/current_trigger", O_WRONLY);
    platform::write(fd, "sysfstrig0", 10);
    platform::close(fd);

    std::string out = printed([&] { EXPECT_EQ(run({"-v"}, 100), 0); });
    // The first 18 characters are the version line followed by the module line.
    EXPECT_EQ(out.substr(0, 18), "orvex v3.2.6\nVF61\n");
    EXPECT_EQ(globals_get_firmware_version(), std::string("3.2.6"));
    EXPECT_TRUE(globals_get_vf61());
    EXPECT_EQ(globals_get_device_type(), 5) << "configuration read";
    EXPECT_EQ(globals_get_temperature_units(), std::string("C"));
    EXPECT_EQ(globals_get_log_level(), 1);
    EXPECT_EQ(meter().shell_log().at(0), "connmanctl enable wifi 2>/dev/null");
    EXPECT_TRUE(model<sim::SystemTools>().wifi_enabled);
    EXPECT_FALSE(model<sim::Iio>().trigger_exists(0)) << "trigger torn down";
    EXPECT_EQ(model<sim::Iio>().device(1).current_trigger, "");
    EXPECT_FALSE(model<sim::Watchdog>().armed());
    EXPECT_FALSE(globals_get_watchdog_active());
}

// A 10 s watchdog inside a 60 s run would stop with Reset if any feed came late, so ending with
// End shows it was fed in time throughout.
TEST_F(StartupTest, NormalOperationArmsTheWatchdogAndKeepsFeedingIt)
{
    scene(R"({"watchdog": {"timeout_s": 10}})");
    sim::Stop::Kind stopped{};
    std::string out = printed([&] { EXPECT_EQ(run({}, 60, &stopped), -100); });
    EXPECT_EQ(stopped, sim::Stop::End) << "no reset in 60 s";
        // connmanctl's own answer reaches the console, as on the meter.
    EXPECT_EQ(out.rfind("orvex v3.2.6\nVF50\nEnabled wifi\nOpen WatchDog\n", 0), 0u) << out;
    EXPECT_TRUE(globals_get_watchdog_active());
    // The environment monitor's passes take a few seconds each; every one feeds.
    EXPECT_GE(meter().events().at("pass"), 10);
    // There are at least as many keepalives as monitor passes.
    EXPECT_GE(model<sim::Watchdog>().keepalives(), meter().events().at("pass"));
}

TEST_F(StartupTest, LowBatteryInputBlinksThreeTimesAtStartUp)
{
    // Input 27 held at 0 reads as low battery.
    scene(R"({"gpio": {"inputs": {"27": 0}}})");
    printed([&] { run({"-v"}, 100); });
    EXPECT_TRUE(globals_get_nrbat_low());
    const auto& h = model<sim::Gpio>().history(81);
    // The direction write drives it low once, then three high-low blinks.
    ASSERT_EQ(h.size(), 7u);
    for (size_t i = 1; i < h.size(); ++i) {
        // Levels alternate 1, 0, 1, 0, 1, 0 for entries 1..6. The first high comes with no delay
        // after the direction write and each later change 1 s after the one before, so entry 6
        // lands 5 s after entry 1.
        EXPECT_EQ(h[i].level, i % 2);
        EXPECT_NEAR(h[i].t_s - h[i - 1].t_s, i == 1 ? 0.0 : 1.0, 0.01);
    }
}

// Once tripped, forced reset stops feeding, so the simulated clock runs exactly the 5 s timeout
// past the feed made by init before the watchdog stops the meter with Reset.
TEST_F(StartupTest, TripWatchdogStopsFeedingAndTheWatchdogResets)
{
    scene(R"({"watchdog": {"timeout_s": 5}})");
    system_watchdog_init();
    globals_set_watchdog_active(true);
    globals_set_trip_watchdog(true);
    int64_t fed = meter().now_ns();
    try {
        system_forced_reset();
    } catch (const sim::Stop& s) {
        EXPECT_EQ(s.kind, sim::Stop::Reset);
    }
    EXPECT_EQ(meter().now_ns(), fed + 5000000000LL);
}

// With no watchdog open, forced reset logs the error and ends in a reboot instead.
TEST_F(StartupTest, TripWatchdogWithoutWatchdogRebootsInstead)
{
    globals_set_log_level(1);
    sim::Stop::Kind kind = sim::Stop::End;
    std::string out = printed([&] {
        try {
            system_forced_reset();
        } catch (const sim::Stop& s) {
            kind = s.kind;
        }
    });
    EXPECT_EQ(kind, sim::Stop::Reboot);
    EXPECT_NE(out.find("Error: Watchdog not open, rebooting instead"), std::string::npos);
}

}  // namespace

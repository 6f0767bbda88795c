// The virtual meter's base: scenes, sandbox, clock, watchdog, GPIO, procfs
// and the shell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/watchdog.h>

#include "sim/gpio.h"
#include "sim/procfs.h"
#include "sim/system_tools.h"
#include "sim/watchdog.h"
#include "tests/fixture.h"

namespace {

using orvex_test::MeterTest;

std::string read_all(const char* path)
{
    std::string s;
    return platform::read_file(path, s) ? s : std::string("<cannot open>");
}

int write_text(const char* path, const char* text)
{
    int fd = platform::open(path, O_WRONLY);
    if (fd < 0) return -errno;
    ssize_t n = platform::write(fd, text, std::strlen(text));
    int err = errno;
    platform::close(fd);
    return n < 0 ? -err : 0;
}

using SceneFileTest = MeterTest;

TEST_F(SceneFileTest, BadScenesAreRefusedNamingTheKey)
{
    struct Case {
        const char* name;
        const char* json;
        const char* names;
    } cases[] = {
        {"unknown top-level key", R"({"modul": "VF61"})", "\"modul\": unknown key"},
        {"unknown nested key", R"({"watchdog": {"timeout": 5}})", "\"watchdog.timeout\": unknown key"},
        {"module not a known one", R"({"module": "VF70"})", "\"module\""},
        {"timeout of the wrong type", R"({"watchdog": {"timeout_s": "5"}})", "\"watchdog.timeout_s\": expected an integer"},
        {"timeout out of range", R"({"watchdog": {"timeout_s": 0}})", "\"watchdog.timeout_s\": value 0 is outside"},
        {"gpio line not a number", R"({"gpio": {"inputs": {"S1": 0}}})", "\"gpio.inputs.S1\""},
        {"gpio level out of range", R"({"gpio": {"inputs": {"89": 2}}})", "\"gpio.inputs.89\""},
        {"timeline out of order", R"({"gpio": {"inputs": {"89": [[2, 0], [1, 1]]}}})", "in order"},
        {"bad start time", R"({"start_time": "yesterday"})", "\"start_time\""},
        {"start time beyond the clock", R"({"start_time": "4175-06-01T08:00:00Z"})", "\"start_time\": expected a UTC time from 1970"},
        {"start time before 1970", R"({"start_time": "1969-12-31T23:59:59Z"})", "\"start_time\": expected a UTC time from 1970"},
        {"bad mac", R"({"mac": {"eth0": "zz"}})", "\"mac.eth0\""},
        {"adc channel out of range volts", R"({"adc": {"volts": {"1": 9}}})", "\"adc.volts.1\""},
        {"adc unknown channel", R"({"adc": {"volts": {"4": 1}}})", "\"adc.volts.4\": unknown key"},
    };
    for (const auto& c : cases) {
        sim::Meter fresh(dir_.path());
        try {
            fresh.configure(nlohmann::json::parse(c.json));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const sim::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// Text that is no scene is refused with a message, never an exception the
// program does not expect.
TEST(SceneText, TextThatIsNoSceneIsRefused)
{
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"", "not valid JSON"},
        {"{\"light\": {\"lux\": 1e999}}", "not valid JSON"},
        {"33e88888", "not valid JSON"},
        {"{\"module\": \"VF61\"", "not valid JSON"},
        {"[1, 2]", "a scene is a JSON object"},
        {"\"VF61\"", "a scene is a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            sim::parse_scene(c.text, "s.json");
            ADD_FAILURE() << "accepted";
        } catch (const sim::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("s.json: ") + c.says), std::string::npos) << e.what();
        }
    }
}

TEST_F(SceneFileTest, TimelinesAreStepFunctions)
{
    sim::Timeline tl;
    tl.initial = 1;
    tl.points = {{1.0, 0}, {1.5, 1}};
    EXPECT_EQ(tl.at(0.99), 1);
    EXPECT_EQ(tl.at(1.0), 0);
    EXPECT_EQ(tl.at(1.49), 0);
    EXPECT_EQ(tl.at(7), 1);
}

TEST_F(MeterTest, SandboxHoldsOrdinaryFilesAndRefusesEscapes)
{
    ASSERT_TRUE(platform::replace_file("/home/root/config/x.csv", "a,1\n"));
    EXPECT_EQ(file("/home/root/config/x.csv"), "a,1\n");
    EXPECT_TRUE(platform::exists("/var/lib/connman"));
    EXPECT_LT(platform::open("/home/root/../../../etc/passwd", O_RDONLY), 0);
    EXPECT_EQ(meter().host_path("/home/root/../../../x"), dir_.path() + "/x");
}

TEST_F(MeterTest, ClockMovesOnlyWhenTheFirmwareWaitsOrWorks)
{
    int64_t t0 = platform::monotonic_ns();
    EXPECT_EQ(platform::monotonic_ns(), t0);
    platform::sleep_us(1500000);
    EXPECT_EQ(platform::monotonic_ns() - t0, 1500000000);
    int64_t wall = platform::realtime_ns();
    read_all("/proc/cpuinfo");
    EXPECT_GT(platform::realtime_ns(), wall);
    EXPECT_EQ(platform::realtime_ns() - platform::monotonic_ns(), 1767225600LL * 1000000000LL);
}

TEST_F(MeterTest, EndOfRunStopsTheFirmwareAtTheEnd)
{
    meter().set_end_ns(5000000000LL);
    try {
        for (;;) platform::sleep_us(700000);
    } catch (const sim::Stop& s) {
        EXPECT_EQ(s.kind, sim::Stop::End);
    }
    EXPECT_EQ(meter().now_ns(), 5000000000LL);
}

TEST_F(MeterTest, WatchdogResetsAtItsDeadlineUnlessFed)
{
    scene(R"({"watchdog": {"timeout_s": 3}})");
    int fd = platform::open("/dev/watchdog", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_LT(platform::open("/dev/watchdog", O_RDWR), 0) << "a second opener is refused";
    EXPECT_EQ(errno, EBUSY);
    int dummy = 0;
    for (int i = 0; i < 10; ++i) {
        platform::sleep_us(2000000);
        ASSERT_EQ(platform::ioctl(fd, WDIOC_KEEPALIVE, &dummy), 0);
    }
    EXPECT_EQ(model<sim::Watchdog>().keepalives(), 10);
    int64_t fed = meter().now_ns();
    try {
        platform::sleep_us(10000000);
        ADD_FAILURE() << "no reset";
    } catch (const sim::Stop& s) {
        EXPECT_EQ(s.kind, sim::Stop::Reset);
    }
    EXPECT_EQ(meter().now_ns(), fed + 3000000000LL);
}

TEST_F(MeterTest, GpioExportDirectionValueAndHistory)
{
    scene(R"({"gpio": {"inputs": {"89": [[0, 1], [2.0, 0], [2.5, 1]]}}})");
    EXPECT_EQ(read_all("/sys/class/gpio/gpio48/value"), "<cannot open>") << "not exported yet";
    EXPECT_EQ(write_text("/sys/class/gpio/export", "48"), 0);
    EXPECT_EQ(write_text("/sys/class/gpio/export", "48"), -EBUSY);
    EXPECT_EQ(read_all("/sys/class/gpio/gpio48/direction"), "in\n");
    EXPECT_EQ(write_text("/sys/class/gpio/gpio48/value", "1"), -EPERM) << "inputs cannot be driven";
    EXPECT_EQ(write_text("/sys/class/gpio/gpio48/direction", "sideways"), -EINVAL);
    EXPECT_EQ(write_text("/sys/class/gpio/gpio48/direction", "out"), 0);
    platform::sleep_us(1000000);
    EXPECT_EQ(write_text("/sys/class/gpio/gpio48/value", "1"), 0);
    EXPECT_EQ(read_all("/sys/class/gpio/gpio48/value"), "1\n");
    const auto& h = model<sim::Gpio>().history(48);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].level, 0);
    EXPECT_EQ(h[1].level, 1);
    EXPECT_NEAR(h[1].t_s, 1.0, 0.001);

    EXPECT_EQ(write_text("/sys/class/gpio/export", "89"), 0);
    EXPECT_EQ(read_all("/sys/class/gpio/gpio89/value"), "1\n");
    platform::sleep_us(1200000);
    EXPECT_EQ(read_all("/sys/class/gpio/gpio89/value"), "0\n") << "pressed from 2.0 s";
    platform::sleep_us(1000000);
    EXPECT_EQ(read_all("/sys/class/gpio/gpio89/value"), "1\n");

    EXPECT_EQ(write_text("/sys/class/gpio/unexport", "48"), 0);
    EXPECT_EQ(write_text("/sys/class/gpio/unexport", "48"), -EINVAL);
    EXPECT_FALSE(platform::exists("/sys/class/gpio/gpio48/value"));
    EXPECT_EQ(write_text("/sys/class/gpio/export", "500"), -EINVAL);
}

TEST_F(MeterTest, BoardIdentityFollowsTheScene)
{
    EXPECT_NE(read_all("/proc/cpuinfo").find("BogoMIPS\t: 264.00"), std::string::npos);
    scene(R"({"module": "VF61", "hostname": "meter-7", "mac": {"wlan0": "00:14:2d:00:00:01"}})");
    EXPECT_NE(read_all("/proc/cpuinfo").find("BogoMIPS\t: 331.77"), std::string::npos);
    EXPECT_EQ(read_all("/proc/sys/kernel/hostname"), "meter-7\n");
    EXPECT_EQ(read_all("/sys/class/net/wlan0/address"), "00:14:2d:00:00:01\n");
    EXPECT_EQ(read_all("/sys/class/net/eth0/address"), "00:14:2d:4f:a1:07\n");
    EXPECT_LT(write_text("/proc/cpuinfo", "x"), 0);
}

TEST_F(MeterTest, ShellCommandsAreLoggedAndTheirOutputRedirected)
{
    EXPECT_EQ(platform::shell("connmanctl enable wifi > /home/root/config/out.txt"), 0);
    EXPECT_EQ(file("/home/root/config/out.txt"), "Enabled wifi\n");
    EXPECT_TRUE(model<sim::SystemTools>().wifi_enabled);
    EXPECT_EQ(platform::shell("connmanctl enable wifi >> /home/root/config/out.txt 2>&1"), 1);
    EXPECT_EQ(file("/home/root/config/out.txt"), "Enabled wifi\nError wifi: Already enabled\n");
    EXPECT_EQ(platform::shell("frobnicate --all > /dev/null"), 127);
    EXPECT_EQ(platform::shell("sync"), 0);
    EXPECT_EQ(model<sim::SystemTools>().syncs, 1);
    ASSERT_EQ(meter().shell_log().size(), 4u);
    EXPECT_EQ(meter().shell_log()[2], "frobnicate --all > /dev/null");
}

TEST_F(MeterTest, EventsAreCounted)
{
    platform::event("pass");
    platform::event("pass");
    platform::event("telemetry");
    EXPECT_EQ(meter().events().at("pass"), 2);
    EXPECT_EQ(meter().events().at("telemetry"), 1);
}

}  // namespace

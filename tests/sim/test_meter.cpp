// The virtual meter's base: scenes, sandbox, clock, watchdog, GPIO, procfs
// and the shell.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/watchdog.h>

#include "sim/gpio.h"
#include "sim/procfs.h"
#include "sim/system_tools.h"
#include "sim/watchdog.h"
#include "tests/fixture.h"

namespace {

using orvex_test::MeterTest;

// Returns "<cannot open>" instead of content when platform::read_file fails, so a single EXPECT_EQ
// can check either the text or the failure.
std::string read_all(const char* path)
{
    std::string s;
    return platform::read_file(path, s) ? s : std::string("<cannot open>");
}

// Writes text through the port's open, write and close calls. It returns 0, or the negated errno
// of the open or write that failed. A short write with n ≥ 0 counts as success.
int write_text(const char* path, const char* text)
{
    int fd = platform::open(path, O_WRONLY);
    if (fd < 0) return -errno;
    ssize_t n = platform::write(fd, text, std::strlen(text));
    // errno is saved before close, since close could overwrite it before it is returned.
    int err = errno;
    platform::close(fd);
    return n < 0 ? -err : 0;
}

using SceneFileTest = MeterTest;

// Each case must make configure throw a SceneError whose message names the offending key path, for
// example "watchdog.timeout_s" for a nested key.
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
        // A fresh Meter for each case, so every scene is checked against the defaults and not
        // against what an earlier case set.
        sim::Meter fresh(dir_.path());
        try {
            fresh.configure(nlohmann::json::parse(c.json));
            // Reached only when configure threw nothing for this case.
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
    // parse_scene must prefix every message with the file name given, here "s.json". Text that
    // will not parse, including numbers too large to hold and truncated input, is "not valid
    // JSON". Valid JSON that is not an object is refused as well.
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

// initial holds before the first point, and each point's value applies from its time on,
// inclusive. So at 0.99 the value is still 1, at 1.0 and 1.49 it is 0, and from 1.5 onward
// (checked at 7) it is 1 again.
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
    // A path whose ".." would climb above the root cannot be opened.
    EXPECT_LT(platform::open("/home/root/../../../etc/passwd", O_RDONLY), 0);
    // host_path stops ".." at the root: three climbs from /home/root stop at "/", so the path maps
    // to the sandbox's /x.
    EXPECT_EQ(meter().host_path("/home/root/../../../x"), dir_.path() + "/x");
}

// Links in the sandbox resolve beneath its root, as openat2's
// RESOLVE_IN_ROOT does: absolute targets start at the root, ".." stops there.
TEST_F(MeterTest, SandboxLinksResolveBeneathTheRoot)
{
    namespace fs = std::filesystem;
    orvex_test::TempDir outside;
    const std::string secret = outside.path() + "/secret";
    std::ofstream(secret) << "outside\n";
    put("/home/root/config/inside.csv", "inside\n");
    const std::string cfg = host("/home/root/config");
    fs::create_symlink(secret, cfg + "/abs");                              // absolute, to the host
    // Enough ".." entries to climb above any host root before naming the secret file's absolute
    // path.
    fs::create_symlink("../../../../../../../../" + secret, cfg + "/rel");  // relative, climbing out
    fs::create_symlink(outside.path(), cfg + "/dir");                      // a directory elsewhere
    fs::create_symlink("/home/root/config/inside.csv", cfg + "/in-abs");   // absolute, meant for the meter
    fs::create_symlink("../config/./inside.csv", cfg + "/in-rel");
    fs::create_symlink("loop-b", cfg + "/loop-a");
    fs::create_symlink("loop-a", cfg + "/loop-b");

    // Each case gives a meter path, what reading it yields, and the host path it resolves to.
    // Links to host paths land under the sandbox's own root (dir_ + secret), where nothing exists,
    // so they cannot be opened.
    const struct {
        const char* path;
        const char* reads;  // nullptr: cannot be opened
        std::string host;   // where it resolves; empty: nowhere
    } cases[] = {
        {"/home/root/config/abs", nullptr, dir_.path() + secret},
        {"/home/root/config/rel", nullptr, dir_.path() + secret},
        {"/home/root/config/dir/secret", nullptr, dir_.path() + secret},
        {"/home/root/config/dir/../config/inside.csv", nullptr, dir_.path() + outside.path() + "/../config/inside.csv"},
        {"/home/root/config/in-abs", "inside\n", cfg + "/inside.csv"},
        {"/home/root/config/in-rel", "inside\n", cfg + "/inside.csv"},
        {"/../../home/root/config/inside.csv", "inside\n", cfg + "/inside.csv"},
        {"/home/root/config/loop-a", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string h = meter().host_path(c.path);
        // An empty expected host path marks the case that resolves nowhere, the loop.
        if (c.host.empty())
            EXPECT_EQ(h, "") << "a loop resolves nowhere";
        else
            EXPECT_EQ(fs::path(h).lexically_normal(), fs::path(c.host).lexically_normal());
        EXPECT_EQ(read_all(c.path), c.reads ? c.reads : "<cannot open>");
    }
    // Writing with O_CREAT|O_TRUNC through every case path shows that no link reaches the host
    // file. The last check after the loop also shows that links inside the sandbox still lead to
    // their target, which ends up holding "x".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Written through, the link never reaches the file outside.
        int fd = platform::open(c.path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            EXPECT_EQ(platform::write(fd, "x", 1), 1);
            platform::close(fd);
        }
        EXPECT_EQ(orvex_test::slurp(secret), "outside\n");
    }
    EXPECT_EQ(file("/home/root/config/inside.csv"), "x") << "links inside the sandbox still work";
    EXPECT_LT(platform::open("/home/root/config/loop-a", O_RDONLY), 0);
    EXPECT_EQ(errno, ELOOP);

    // The last place is not followed where the kernel does not follow it.
    EXPECT_LT(platform::open("/home/root/config/abs", O_RDONLY | O_NOFOLLOW), 0);
    EXPECT_EQ(errno, ELOOP);
    // O_CREAT|O_EXCL fails with EEXIST because the link itself exists, even though its target does
    // not.
    EXPECT_LT(platform::open("/home/root/config/abs", O_WRONLY | O_CREAT | O_EXCL, 0600), 0);
    EXPECT_EQ(errno, EEXIST);
    // The "dir" link resolves to dir_ + outside, which does not exist yet, so mkdir has no parent
    // to create in.
    EXPECT_LT(platform::mkdir("/home/root/config/dir/made", 0700), 0) << "the link's target is not in the sandbox";
    fs::create_directories(dir_.path() + outside.path());
    // Once that directory is created under the sandbox root, mkdir through the link succeeds
    // there, and the real outside directory gets nothing.
    EXPECT_EQ(platform::mkdir("/home/root/config/dir/made", 0700), 0);
    EXPECT_TRUE(fs::is_directory(dir_.path() + outside.path() + "/made"));
    EXPECT_FALSE(fs::exists(outside.path() + "/made"));
    EXPECT_EQ(platform::rename("/home/root/config/abs", "/home/root/config/abs2"), 0);
    EXPECT_TRUE(fs::is_symlink(cfg + "/abs2")) << "rename moves the link itself";
    EXPECT_EQ(platform::unlink("/home/root/config/abs2"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(cfg + "/abs2")));
    EXPECT_EQ(platform::shell("rm -rf /home/root/config/dir"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(cfg + "/dir")));
    EXPECT_EQ(orvex_test::slurp(secret), "outside\n") << "rm removes the link, not the directory it names";
    // exists follows links: in-rel reaches inside.csv, while loop-b resolves nowhere and counts as
    // missing.
    EXPECT_TRUE(platform::exists("/home/root/config/in-rel"));
    EXPECT_FALSE(platform::exists("/home/root/config/loop-b"));
}

// The sandbox keeps the writer's file calls in order, so a test can see a
// replace flushed before its rename and the directory after it.
TEST_F(MeterTest, SandboxRecordsSyncsAndRenames)
{
    put("/home/root/config/devicecfg.csv", "Device Type,0\n");
    // The temporary name the writer uses is planted beforehand as a link back to the target file.
    std::filesystem::create_symlink("/home/root/config/devicecfg.csv", host("/home/root/config/devicecfg.csv.tmp"));
    ASSERT_TRUE(platform::replace_file("/home/root/config/devicecfg.csv", "Device Type,5\n", 0600));
    // The log must list the temporary's fsync, then the rename, then the directory's fsync, in
    // that order.
    EXPECT_EQ(meter().file_log(), (std::vector<std::string>{"fsync /home/root/config/devicecfg.csv.tmp",
                                                            "rename /home/root/config/devicecfg.csv.tmp "
                                                            "/home/root/config/devicecfg.csv",
                                                            "fsync /home/root/config"}));
    EXPECT_EQ(file("/home/root/config/devicecfg.csv"), "Device Type,5\n");
    // Had the write gone through the planted link, the rename would leave devicecfg.csv as a link
    // to itself. This check shows a regular file took its place.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(host("/home/root/config/devicecfg.csv"))));
}

TEST_F(MeterTest, ClockMovesOnlyWhenTheFirmwareWaitsOrWorks)
{
    int64_t t0 = platform::monotonic_ns();
    // Reading the clock does not move it.
    EXPECT_EQ(platform::monotonic_ns(), t0);
    platform::sleep_us(1500000);
    EXPECT_EQ(platform::monotonic_ns() - t0, 1500000000);
    int64_t wall = platform::realtime_ns();
    // Reading /proc/cpuinfo counts as work, so the wall clock moves on.
    read_all("/proc/cpuinfo");
    EXPECT_GT(platform::realtime_ns(), wall);
    // Wall time and monotonic time differ by a fixed offset of 1767225600 s.
    EXPECT_EQ(platform::realtime_ns() - platform::monotonic_ns(), 1767225600LL * 1000000000LL);
}

// The IoT client's thread waits on the meter's clock, which only the main
// loop moves: its sleep ends once the main loop has carried the clock past
// its wake-up time, and the main loop's own time is not touched.
TEST_F(MeterTest, ASleepOnAnotherThreadTakesTheMeterTime)
{
    const int64_t t0 = platform::monotonic_ns();
    std::atomic<int64_t> slept{-1};
    std::atomic<int64_t> woke{-1};
    std::thread client([&] {
        slept = platform::monotonic_ns();
        platform::sleep_us(5000000);
        woke = platform::monotonic_ns();
    });
    // The main loop advances the clock in 0.1 s sleeps, at most 200 of them (20 s), until the
    // client reports that it woke.
    for (int i = 0; i < 200 && woke < 0; ++i) {
        platform::sleep_us(100000);
        // Let the other thread see each step of the clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    client.join();
    ASSERT_GE(woke, 0);
    // Not woken before the main loop's clock passed its time (the upper
    // bound only says it was woken while the main loop ran).
    EXPECT_GE(woke - slept, 5000000000);
    EXPECT_LT(woke - t0, 20000000000);
    // Every step the main loop took was 100000000 ns, so the total is a multiple of that. The
    // client's 5 s sleep added nothing of its own to the main loop's time.
    EXPECT_EQ((platform::monotonic_ns() - t0) % 100000000, 0) << "the main loop's steps alone";

    // A main loop that is not running (waiting for that thread) holds the
    // sleeper no longer than the sleep itself, in real time.
    const int64_t t1 = platform::monotonic_ns();
    const auto real0 = std::chrono::steady_clock::now();
    // The main thread is blocked in join and does not move the clock, so this 0.3 s sleep has to
    // end in real time.
    std::thread stuck([] { platform::sleep_us(300000); });
    stuck.join();
    EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(30));
    EXPECT_GE(std::chrono::steady_clock::now() - real0, std::chrono::milliseconds(250));
    // The stuck thread's sleep left the meter's clock where it was.
    EXPECT_EQ(platform::monotonic_ns(), t1);
}

TEST_F(MeterTest, EndOfRunStopsTheFirmwareAtTheEnd)
{
    // The run ends at 5 s. Seven 0.7 s sleeps reach 4.9 s, and the eighth stops at 5.0 s instead
    // of going on to 5.6 s.
    meter().set_end_ns(5000000000LL);
    try {
        for (;;) platform::sleep_us(700000);
    } catch (const sim::Stop& s) {
        EXPECT_EQ(s.kind, sim::Stop::End);
    }
    // The clock is left exactly at the end of the run, not where the last sleep would have taken
    // it.
    EXPECT_EQ(meter().now_ns(), 5000000000LL);
}

TEST_F(MeterTest, WatchdogResetsAtItsDeadlineUnlessFed)
{
    scene(R"({"watchdog": {"timeout_s": 3}})");
    int fd = platform::open("/dev/watchdog", O_RDWR);
    ASSERT_GE(fd, 0);
    // Only one opener at a time: the device stays held by fd.
    EXPECT_LT(platform::open("/dev/watchdog", O_RDWR), 0) << "a second opener is refused";
    EXPECT_EQ(errno, EBUSY);
    int dummy = 0;
    // Feeding every 2 s stays inside the 3 s timeout across all ten rounds (20 s).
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
    // The reset comes exactly one timeout (3 s) after the last feed, part way through the 10 s
    // sleep.
    EXPECT_EQ(meter().now_ns(), fed + 3000000000LL);
}

TEST_F(MeterTest, GpioExportDirectionValueAndHistory)
{
    scene(R"({"gpio": {"inputs": {"89": [[0, 1], [2.0, 0], [2.5, 1]]}}})");
    EXPECT_EQ(read_all("/sys/class/gpio/gpio48/value"), "<cannot open>") << "not exported yet";
    EXPECT_EQ(write_text("/sys/class/gpio/export", "48"), 0);
    // Exporting a line that is already exported fails with EBUSY.
    EXPECT_EQ(write_text("/sys/class/gpio/export", "48"), -EBUSY);
    EXPECT_EQ(read_all("/sys/class/gpio/gpio48/direction"), "in\n");
    EXPECT_EQ(write_text("/sys/class/gpio/gpio48/value", "1"), -EPERM) << "inputs cannot be driven";
    EXPECT_EQ(write_text("/sys/class/gpio/gpio48/direction", "sideways"), -EINVAL);
    EXPECT_EQ(write_text("/sys/class/gpio/gpio48/direction", "out"), 0);
    platform::sleep_us(1000000);
    EXPECT_EQ(write_text("/sys/class/gpio/gpio48/value", "1"), 0);
    EXPECT_EQ(read_all("/sys/class/gpio/gpio48/value"), "1\n");
    const auto& h = model<sim::Gpio>().history(48);
    // The history holds two entries: low, then high at about 1.0 s, the time of the write.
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
    // A second unexport of the same line fails with EINVAL, and its value file is gone.
    EXPECT_EQ(write_text("/sys/class/gpio/unexport", "48"), -EINVAL);
    EXPECT_FALSE(platform::exists("/sys/class/gpio/gpio48/value"));
    EXPECT_EQ(write_text("/sys/class/gpio/export", "500"), -EINVAL);
}

// A model mounted inside another's directory, answering every file with its name.
class Nested : public sim::Model {
public:
    // The constructor mounts the model under prefix. open answers any path beneath the prefix with
    // a node whose text is "nested " followed by the path.
    Nested(sim::Meter& meter, const char* prefix) : Model(meter) { meter.mount(prefix, this); }
    std::unique_ptr<sim::Node> open(const std::string& path, int) override
    {
        return std::make_unique<sim::AttrNode>("nested " + path + "\n", nullptr);
    }
};

// The Nested mount sits inside the GPIO model's directory. Each open must go to the longest
// matching prefix, whatever was opened just before.
TEST_F(MeterTest, FilesGoToTheLongestMountWhateverWasOpenedBefore)
{
    meter().add<Nested>("/sys/class/gpio/gpio7/");
    EXPECT_EQ(write_text("/sys/class/gpio/export", "48"), 0);
    // Each path twice, after a path of another mount and after its own.
    // Line 48 is an input, undriven: it reads high.
    const struct {
        const char* path;
        const char* text;
    } cases[] = {
        {"/sys/class/gpio/gpio48/value", "1\n"},
        {"/sys/class/gpio/gpio7/value", "nested /sys/class/gpio/gpio7/value\n"},
        {"/sys/class/gpio/gpio7/value", "nested /sys/class/gpio/gpio7/value\n"},
        {"/sys/class/gpio/gpio48/value", "1\n"},
        {"/sys/class/gpio/gpio48/value", "1\n"},
        {"/sys/class/gpio/gpio70/value", "<cannot open>"},
        {"/sys/class/net/eth0/address", "00:14:2d:4f:a1:07\n"},
        {"/sys/class/gpio/gpio7/direction", "nested /sys/class/gpio/gpio7/direction\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_all(c.path), c.text) << c.path;
}

TEST_F(MeterTest, OpenFilesKeepTheirOwnNodesWhateverIsClosedMeanwhile)
{
    EXPECT_EQ(write_text("/sys/class/gpio/export", "48"), 0);
    EXPECT_EQ(write_text("/sys/class/gpio/export", "89"), 0);
    EXPECT_EQ(write_text("/sys/class/gpio/gpio48/direction", "high"), 0);
    const int a = platform::open("/sys/class/gpio/gpio48/value", O_RDONLY);
    const int b = platform::open("/proc/sys/kernel/hostname", O_RDONLY);
    const int c = platform::open("/sys/class/gpio/gpio89/value", O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    // Closing the descriptor in the middle first must not disturb the ones opened before and after
    // it.
    EXPECT_EQ(platform::close(b), 0) << "the middle one first";
    // A second close, or a read on the closed descriptor, fails with EBADF.
    EXPECT_EQ(platform::close(b), -1);
    EXPECT_EQ(errno, EBADF);
    char buf[8] = {};
    EXPECT_EQ(platform::read(b, buf, 1), -1);
    EXPECT_EQ(platform::read(c, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "1\n");
    EXPECT_EQ(platform::read(a, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "1\n");
    EXPECT_EQ(platform::close(a), 0);
    EXPECT_EQ(platform::close(c), 0);
    EXPECT_EQ(platform::close(a), -1);
}

TEST_F(MeterTest, GpioValueWritesAndLineNamesInEveryForm)
{
    EXPECT_EQ(write_text("/sys/class/gpio/export", "48"), 0);
    EXPECT_EQ(write_text("/sys/class/gpio/gpio48/direction", "out"), 0);
    const struct {
        const char* path;
        const char* value;
        int rc;
        int level;  // of line 48 afterwards
    } cases[] = {
        {"/sys/class/gpio/gpio48/value", "1", 0, 1},
        {"/sys/class/gpio/gpio48/value", "0\n", 0, 0},
        {"/sys/class/gpio/gpio48/value", "7", 0, 1},
        {"/sys/class/gpio/gpio48/value", "0 ", 0, 0},
        {"/sys/class/gpio/gpio48/value", "-1", 0, 1},
        {"/sys/class/gpio/gpio48/value", "0000000000", 0, 0},
        {"/sys/class/gpio/gpio48/value", "x", -EINVAL, 0},
        {"/sys/class/gpio/gpio48/value", "", -EINVAL, 0},
        {"/sys/class/gpio/gpio48/value", "1x", -EINVAL, 0},
        {"/sys/class/gpio/gpio048/value", "1", 0, 1},
        {"/sys/class/gpio/gpio00000000048/value", "0", 0, 0},
        {"/sys/class/gpio/gpio+48/value", "1", -ENOENT, 0},
        {"/sys/class/gpio/gpio48x/value", "1", -ENOENT, 0},
        {"/sys/class/gpio/gpio/value", "1", -ENOENT, 0},
        {"/sys/class/gpio/gpio4800000000000/value", "1", -ENOENT, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_text(c.path, c.value), c.rc) << c.path << " <- \"" << c.value << "\"";
        EXPECT_EQ(model<sim::Gpio>().level(48), c.level) << c.path << " <- \"" << c.value << "\"";
    }
}

TEST_F(MeterTest, BoardIdentityFollowsTheScene)
{
    // Before any scene the default module's BogoMIPS is shown. The VF61 scene changes it.
    EXPECT_NE(read_all("/proc/cpuinfo").find("BogoMIPS\t: 264.00"), std::string::npos);
    scene(R"({"module": "VF61", "hostname": "meter-7", "mac": {"wlan0": "00:14:2d:00:00:01"}})");
    EXPECT_NE(read_all("/proc/cpuinfo").find("BogoMIPS\t: 331.77"), std::string::npos);
    EXPECT_EQ(read_all("/proc/sys/kernel/hostname"), "meter-7\n");
    EXPECT_EQ(read_all("/sys/class/net/wlan0/address"), "00:14:2d:00:00:01\n");
    // eth0 keeps its default address when the scene sets only wlan0's.
    EXPECT_EQ(read_all("/sys/class/net/eth0/address"), "00:14:2d:4f:a1:07\n");
    EXPECT_LT(write_text("/proc/cpuinfo", "x"), 0);
}

TEST_F(MeterTest, ShellCommandsAreLoggedAndTheirOutputRedirected)
{
    // ">" sends the tool's output into the file. The first enable succeeds and sets wifi_enabled.
    EXPECT_EQ(platform::shell("connmanctl enable wifi > /home/root/config/out.txt"), 0);
    EXPECT_EQ(file("/home/root/config/out.txt"), "Enabled wifi\n");
    EXPECT_TRUE(model<sim::SystemTools>().wifi_enabled);
    // A second enable fails with status 1. ">>" with 2>&1 appends its error to the same file.
    EXPECT_EQ(platform::shell("connmanctl enable wifi >> /home/root/config/out.txt 2>&1"), 1);
    EXPECT_EQ(file("/home/root/config/out.txt"), "Enabled wifi\nError wifi: Already enabled\n");
    // An unknown command exits with 127, as a shell does, and is still logged.
    EXPECT_EQ(platform::shell("frobnicate --all > /dev/null"), 127);
    EXPECT_EQ(platform::shell("sync"), 0);
    EXPECT_EQ(model<sim::SystemTools>().syncs, 1);
    // All four commands are logged in order, including the failing ones.
    ASSERT_EQ(meter().shell_log().size(), 4u);
    EXPECT_EQ(meter().shell_log()[2], "frobnicate --all > /dev/null");

    // A failing tool's complaint is its standard error: "2>" sends it
    // elsewhere, while the output of a tool that succeeds stays where it was.
    const std::string quiet = orvex_test::printed([] {
        EXPECT_EQ(platform::shell("connmanctl enable wifi 2>/dev/null"), 1);
        EXPECT_EQ(platform::shell("connmanctl disable wifi 2>/dev/null"), 0);
        EXPECT_EQ(platform::shell("connmanctl disable wifi > /home/root/config/out.txt 2> /home/root/config/err.txt"), 1);
    });
    // Only the successful disable printed to the console. Each failure's complaint went to its
    // "2>" target, /dev/null or err.txt.
    EXPECT_EQ(quiet, "Disabled wifi\n");
    EXPECT_EQ(file("/home/root/config/err.txt"), "Error wifi: Already disabled\n");
}

// platform::event keeps a count per name, and every call adds one.
TEST_F(MeterTest, EventsAreCounted)
{
    platform::event("pass");
    platform::event("pass");
    platform::event("telemetry");
    EXPECT_EQ(meter().events().at("pass"), 2);
    EXPECT_EQ(meter().events().at("telemetry"), 1);
}

}  // namespace

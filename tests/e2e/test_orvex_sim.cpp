// orvex-sim as a person runs it: whole runs through the program.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "tests/command.h"
#include "tests/fixture.h"
#include "orvex_paths.h"

namespace {

using Result = orvex_test::CommandResult;

Result orvex_sim(const std::string& args)
{
    // Merges stderr into stdout, so the result's output holds both, along with the exit status.
    return orvex_test::run_command(std::string(ORVEX_BINARY_DIR) + "/orvex-sim " + args + " 2>&1");
}

std::string scene_file(const orvex_test::TempDir& dir, const std::string& json)
{
    // Every call writes the same scene.json in dir, so each run reads the scene written last.
    std::string path = dir.path() + "/scene.json";
    std::ofstream(path) << json;
    return path;
}

nlohmann::json summary(const std::string& path) { return nlohmann::json::parse(orvex_test::slurp(path)); }

TEST(OrvexSim, RunsStartUpToItsEndAndSaysWhereItsFilesAre)
{
    orvex_test::TempDir dir;
    std::string root = dir.path() + "/meter";
    // Both modules share one root, so the second run reuses the sandbox that the first run made.
    for (const char* module : {"VF50", "VF61"}) {
        auto r = orvex_sim("--root " + root + " --for 30 --summary " + dir.path() + "/s.json --scene " +
                           scene_file(dir, std::string(R"({"module": ")") + module + "\"}"));
        EXPECT_EQ(r.status, 0) << r.out;
        // rfind at position 0 is a prefix check: the output must begin with the banner, the module
        // name, then the wifi and watchdog lines, in that order.
        EXPECT_EQ(r.out.rfind(std::string("orvex v3.2.6\n") + module + "\nEnabled wifi\nOpen WatchDog\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("ran 30.0 s of virtual time"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("the meter's files are in " + root), std::string::npos) << r.out;
        auto s = summary(dir.path() + "/s.json");
        EXPECT_EQ(s["resets"], 0);
        // The environment monitor: a double first pass, then a pass every few seconds.
        EXPECT_GE(s["events"]["pass"].get<int>(), 3);
        EXPECT_DOUBLE_EQ(s["virtual_s"].get<double>(), 30.0);
    }
    EXPECT_TRUE(std::filesystem::is_directory(root + "/home/root/config"));
    EXPECT_TRUE(std::filesystem::is_directory(root + "/var/lib/connman"));
}

TEST(OrvexSim, AnUnfedWatchdogResetsTheMeterAgainAndAgain)
{
    orvex_test::TempDir dir;
    // A one-second watchdog timeout makes the meter reset again and again within 10 s; without
    // --root, the sandbox path is read from the summary so the test can remove it.
    auto r = orvex_sim("--for 10 --summary " + dir.path() + "/s.json --scene " +
                       scene_file(dir, R"({"watchdog": {"timeout_s": 1}})"));
    EXPECT_EQ(r.status, 0) << r.out;
    auto s = summary(dir.path() + "/s.json");
    EXPECT_GE(s["resets"].get<int>(), 5);
    // One boot more than resets: the first start plus one after each reset.
    EXPECT_EQ(s["boots"].get<int>(), s["resets"].get<int>() + 1);
    EXPECT_NE(r.out.find("orvex-sim: watchdog reset at"), std::string::npos);
    EXPECT_NE(r.out.find(std::to_string(s["resets"].get<int>()) + " resets"), std::string::npos) << r.out;
    // Every boot starts again from main.
    size_t boots = 0;
    // ++pos steps past each match so each banner is counted once.
    for (size_t pos = 0; (pos = r.out.find("orvex v3.2.6", pos)) != std::string::npos; ++pos) ++boots;
    EXPECT_EQ(boots, s["boots"].get<size_t>());
    std::filesystem::remove_all(s["root"].get<std::string>());
}

// A boot cut short in the middle of a line (the switch-off's progress dots
// when the power goes) does not glue the run's own line to it.
TEST(OrvexSim, TheRunsOwnLinesStartOnALineOfTheirOwn)
{
    orvex_test::TempDir dir;
    const auto r = orvex_sim("--root " + dir.path() + "/m --for 30 --scene " + std::string(ORVEX_SOURCE_DIR) +
                             "/scenes/app-battery-meter.json");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NE(r.out.find("orvex-sim: power off (switch-off)"), std::string::npos) << r.out;
    // The progress dot gets its own newline before the power-off line instead of having the run's
    // message glued to it.
    EXPECT_NE(r.out.find("Setting DAC LOW to HIGH\n.\norvex-sim: power off"), std::string::npos) << r.out;
    // Every run message must start the output or follow a newline; a failure prints 60 characters
    // beginning up to 20 before it.
    for (size_t p = r.out.find("orvex-sim: "); p != std::string::npos; p = r.out.find("orvex-sim: ", p + 1))
        EXPECT_TRUE(p == 0 || r.out[p - 1] == '\n') << r.out.substr(p > 20 ? p - 20 : 0, 60);
}

TEST(OrvexSim, SettingsInTheSandboxSurviveTheNextRun)
{
    orvex_test::TempDir dir;
    std::string root = dir.path() + "/meter";
    // The first run creates the sandbox; the settings file written afterwards must come through
    // the second run byte for byte.
    ASSERT_EQ(orvex_sim("--root " + root + " --for 1").status, 0);
    std::ofstream(root + "/home/root/config/devicecfg.csv") << "Device Type,99\n";
    // Arguments after -- go to the firmware, here the -v option.
    auto r = orvex_sim("--root " + root + " --for 1 -- -v");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(orvex_test::slurp(root + "/home/root/config/devicecfg.csv"), "Device Type,99\n");
}

TEST(OrvexSim, BadOptionsAndScenesGetAClearError)
{
    orvex_test::TempDir dir;
    struct Case {
        std::string args;
        std::string says;
    } cases[] = {
        {"--for -3", "--for: \"-3\" is not a number of seconds above 0"},
        {"--for", "--for needs a number of seconds"},
        {"--seed x", "--seed: \"x\" is not a whole number"},
        {"--colour red", "unknown option \"--colour\""},
        {"--scene " + dir.path() + "/missing.json", "cannot read scene file"},
        {"--scene " + scene_file(dir, R"({"watchdog": {"timeout_s": 1, "bark": true}})"), "\"watchdog.bark\": unknown key"},
    };
    for (const auto& c : cases) {
        auto r = orvex_sim(c.args);
        // Exit status 2 marks a usage error, and the firmware banner must not appear.
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
        EXPECT_EQ(r.out.find("orvex v3.2.6"), std::string::npos) << "the firmware must not start";
    }
    // A scene cut off mid-object also fails with status 2, not a crash.
    auto bad_json = orvex_sim("--scene " + scene_file(dir, "{\"module\": "));
    EXPECT_EQ(bad_json.status, 2);
    EXPECT_NE(bad_json.out.find("not valid JSON"), std::string::npos) << bad_json.out;
}

// A run without --root leaves nothing behind unless asked to keep its
// sandbox; files asked for that cannot be written fail the run the same way.
TEST(OrvexSim, AFreshSandboxGoesWithItsRunUnlessKept)
{
    orvex_test::TempDir dir;
    auto r = orvex_sim("--for 2 --summary " + dir.path() + "/s.json");
    EXPECT_EQ(r.status, 0) << r.out;
    // Without --root, the summary names the temporary root and reports whether it was removed.
    auto s = summary(dir.path() + "/s.json");
    EXPECT_TRUE(s["root_removed"].get<bool>());
    EXPECT_FALSE(std::filesystem::exists(s["root"].get<std::string>())) << s["root"];
    EXPECT_NE(r.out.find("removed at the end (--keep keeps it"), std::string::npos) << r.out;

    r = orvex_sim("--for 2 --keep --summary " + dir.path() + "/s.json");
    EXPECT_EQ(r.status, 0) << r.out;
    s = summary(dir.path() + "/s.json");
    EXPECT_FALSE(s["root_removed"].get<bool>());
    const std::string kept = s["root"].get<std::string>();
    EXPECT_TRUE(std::filesystem::is_directory(kept + "/home/root/config"));
    EXPECT_NE(r.out.find("the meter's files are in " + kept), std::string::npos) << r.out;
    // A kept sandbox is left for the caller to delete.
    std::filesystem::remove_all(kept);

    // Each output file pointed into a missing directory must fail the run with status 2 and name
    // the path.
    for (const char* flag : {"--summary", "--lcd-png"}) {
        SCOPED_TRACE(flag);
        r = orvex_sim(std::string("--for 1 ") + flag + " " + dir.path() + "/no/such/dir/out");
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("orvex-sim: cannot write " + dir.path() + "/no/such/dir/out"), std::string::npos) << r.out;
    }
}

// The first run a person makes: someone passes now and then, the room is
// not occupied all the time.
TEST(OrvexSim, TheDefaultSceneIsAPlausibleRoom)
{
    orvex_test::TempDir dir;
    const auto r = orvex_sim("--root " + dir.path() + "/m --for 120 --scene " + std::string(ORVEX_SOURCE_DIR) +
                             "/scenes/default.json");
    ASSERT_EQ(r.status, 0) << r.out;
    size_t present = 0, absent = 0;
    for (size_t p = 0; (p = r.out.find("Motion (1=Active): ", p)) != std::string::npos; ++p) {
        // The label is 19 characters long, so atoi reads the value that follows it; 1 counts as
        // present, anything else as absent.
        const int v = std::atoi(r.out.c_str() + p + 19);
        (v == 1 ? present : absent) += 1;
    }
    EXPECT_GE(present, 1u) << r.out;
    EXPECT_GT(absent, present) << r.out;
}

TEST(OrvexSim, AServiceOptionRunsOnceAndEnds)
{
    orvex_test::TempDir dir;
    // With -v passed to the firmware, the run ends well before 100 s, after one boot and without
    // opening the watchdog.
    auto r = orvex_sim("--root " + dir.path() + "/m --for 100 --summary " + dir.path() + "/s.json -- -v");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Open WatchDog"), std::string::npos);
    auto s = summary(dir.path() + "/s.json");
    EXPECT_LT(s["virtual_s"].get<double>(), 100.0);
    EXPECT_EQ(s["boots"], 1);
}

}  // namespace

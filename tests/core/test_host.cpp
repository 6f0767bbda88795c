// orvex refuses to take over a machine that is not a meter unless told to;
// the virtual meter runs the firmware all the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "core/host.h"
#include "orvex_paths.h"
#include "tests/fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(Host, AMeterIsKnownByItsVybridProcessor)
{
    using namespace std::string_literals;
    // The s literals keep the embedded NUL separators that compatible files use; a plain char
    // pointer would stop at the first one.
    struct Case {
        const char* name;
        std::string compatible, cpuinfo;
        bool meter;
    } cases[] = {
        {"VF50 module", "toradex,colibri_vf50\0toradex,colibri_vf50-eval\0fsl,vf500\0"s, "", true},
        {"VF61 module", "toradex,colibri_vf61\0fsl,vf610\0"s, "", true},
        {"board-file kernel", "", "Processor\t: ARMv7\nHardware\t: Freescale Vybrid VF5xx/VF6xx (Device Tree)\n", true},
        {"another ARM board", "raspberrypi,4-model-b\0brcm,bcm2711\0"s, "Hardware\t: BCM2835\n", false},
        {"a name that only begins like one", "fsl,vf6100\0"s, "", false},
        {"a PC", "", "model name\t: Intel(R) Xeon(R)\nflags\t\t: fpu vme\n", false},
        {"nothing readable", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvex_test::TempDir dir;
        // The device-tree directory is always created, so only whether each file exists varies
        // between cases.
        fs::create_directories(dir.path() + "/proc/device-tree");
        if (!c.compatible.empty())
            std::ofstream(dir.path() + "/proc/device-tree/compatible", std::ios::binary) << c.compatible;
        if (!c.cpuinfo.empty()) std::ofstream(dir.path() + "/proc/cpuinfo") << c.cpuinfo;
        // host_is_meter reads these files under the given root. The cases expect a meter for the
        // Vybrid compatible strings of both modules and for a cpuinfo Hardware line naming Vybrid,
        // but not for fsl,vf6100, which only begins the same way.
        EXPECT_EQ(host_is_meter(dir.path()), c.meter);
        // A null override leaves the decision to detection alone.
        EXPECT_EQ(host_may_run_firmware(dir.path(), nullptr), c.meter);
        // Told so, it runs anywhere; any other value is no permission.
        EXPECT_TRUE(host_may_run_firmware(dir.path(), "1"));
        EXPECT_EQ(host_may_run_firmware(dir.path(), "yes"), c.meter);
        EXPECT_EQ(host_may_run_firmware(dir.path(), ""), c.meter);
    }
}

// Runs the built binary with ORVEX_ANY_HOST_ENV removed, so only detection can grant permission.
// The test is skipped on a real meter, where the firmware would actually start.
TEST(Host, OrvexOnThisMachineStopsBeforeDoingAnything)
{
    if (host_is_meter()) GTEST_SKIP() << "this machine is a meter";
    orvex_test::TempDir dir;
    const std::string out = dir.path() + "/out";
    const std::string cmd = "env -u " + std::string(ORVEX_ANY_HOST_ENV) + " " + ORVEX_BINARY_DIR + "/orvex >" + out +
                            " 2>&1 </dev/null";
    const int rc = std::system(cmd.c_str());
    // Death by a signal maps to -1 and fails the comparison, as does any exit code other than 1.
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1);
    const std::string text = orvex_test::slurp(out);
    EXPECT_NE(text.find("this machine is not a meter"), std::string::npos) << text;
    EXPECT_NE(text.find("ORVEX_ANY_HOST=1"), std::string::npos) << text;
    // Not even the version line: start-up never began.
    EXPECT_EQ(text.find("orvex v"), std::string::npos) << text;
}

}  // namespace

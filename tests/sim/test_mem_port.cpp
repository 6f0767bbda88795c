// The memory port stands in for the disk where a writer's output is wanted
// without one (the power-cut tool, the fuzzers): the atomic writer's every
// step must work on it as on a real directory.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "core/config.h"
#include "core/globals.h"
#include "platform/port.h"
#include "sim/mem_port.h"

namespace {

struct InstalledMemPort : ::testing::Test {
    sim::MemPort port;
    void SetUp() override { platform::install(&port); }
    void TearDown() override { platform::install(nullptr); }
};

TEST_F(InstalledMemPort, AtomicReplaceLeavesOnlyTheNewFile)
{
    port.files["/d/f.csv"] = "old";
    port.files["/d/f.csv.tmp"] = "leftover";
    ASSERT_TRUE(platform::replace_file("/d/f.csv", "new", 0600));
    EXPECT_EQ(port.files.at("/d/f.csv"), "new");
    EXPECT_EQ(port.files.count("/d/f.csv.tmp"), 0u);
}

TEST_F(InstalledMemPort, ConfigurationWritersProduceTheirFiles)
{
    globals_set_defaults();
    ASSERT_EQ(config_write_dazud_dark(), 0);
    ASSERT_EQ(config_write_rht_offsets(), 0);
    EXPECT_NE(port.files.at(config_path("rtgomdark.csv")).find("0.000000,"), std::string::npos);
    EXPECT_NE(port.files.at(config_path("rht-cal.csv")).find("RH offset,"), std::string::npos);
}

TEST_F(InstalledMemPort, OpenFollowsCreationAndDirectoryFlags)
{
    port.files["/d/f"] = "x";
    EXPECT_LT(port.open("/d/f", O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_GE(port.open("/d", O_RDONLY | O_DIRECTORY, 0), 0);
    EXPECT_LT(port.open("/e", O_RDONLY | O_DIRECTORY, 0), 0);
    const int dir = port.open("/d", O_RDONLY | O_DIRECTORY, 0);
    char c;
    EXPECT_LT(port.read(dir, &c, 1), 0);
}

}  // namespace

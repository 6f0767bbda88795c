// A roll-back of a firmware update, noted by the launcher, is told once in
// the next start message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/apps_e2e.h"

namespace {

TEST(RollbackNote, TheNextStartMessageTellsItOnce)
{
    struct Case {
        const char* name;
        std::string note, told;
    } cases[] = {
        {"as the launcher writes it",
         "rolled back from orvex-3.2.8: it ended with exit status 3, 3 times within 180 s of starting\n",
         "Starting: orvex v3.2.6 (rolled back from orvex-3.2.8: it ended with exit status 3, 3 times within 180 s of "
         "starting)"},
        {"first line only, control characters shown as ?", "bad\ttab\x1b[2J\nsecond line\n",
         "Starting: orvex v3.2.6 (bad?tab?[2J)"},
        {"bounded", std::string(1000, 'x'), "Starting: orvex v3.2.6 (" + std::string(300, 'x') + ")"},
        {"empty", "", "Starting: orvex v3.2.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apps_e2e::Meter meter;
        meter.config_file("rollback.txt", c.note);
        const apps_e2e::SimRun first = meter.run("{}", 3);
        ASSERT_EQ(first.status, 0) << first.out;
        ASSERT_FALSE(first.messages().empty()) << first.out;
        EXPECT_EQ(first.messages()[0], c.told);
        EXPECT_FALSE(std::filesystem::exists(meter.root() + "/home/root/config/rollback.txt"));

        const apps_e2e::SimRun second = meter.run("{}", 3);
        ASSERT_FALSE(second.messages().empty()) << second.out;
        EXPECT_EQ(second.messages()[0], "Starting: orvex v3.2.6");
    }
}

}  // namespace

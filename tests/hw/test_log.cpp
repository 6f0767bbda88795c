/*
 * Tests log_log_message against the global log settings. A message prints, followed by a newline,
 * only when its level is at or below the store level and console output is on. A store level of 0
 * silences everything. Each case restores the defaults first so no setting carries over from an
 * earlier case, and the defaults are restored once more after the loop for the tests that follow.
 */
#include <gtest/gtest.h>

#include "core/globals.h"
#include "hw/log.h"
#include "tests/fixture.h"

namespace {

struct LogCase {
    const char* name;
    int message_level;
    int store_level;
    bool to_console;
    bool printed;
};

TEST(Log, PrintsOnlyAtOrBelowTheStoreLevelAndOnlyToTheConsole)
{
    const LogCase cases[] = {
        {"error at error level", 1, 1, true, true},
        {"status at error level", 3, 1, true, false},
        {"status at status level", 3, 3, true, true},
        {"error at status level", 1, 3, true, true},
        {"everything off", 1, 0, true, false},
        {"console off", 1, 3, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        globals_set_defaults();
        globals_set_log_level(c.store_level);
        globals_set_log_to_console(c.to_console);
        std::string out = orvex_test::printed([&] { log_log_message(c.message_level, "Status: hello"); });
        EXPECT_EQ(out, c.printed ? "Status: hello\n" : "");
    }
    globals_set_defaults();
}

}  // namespace

// A roll-back of a firmware update, noted by the launcher, is told once in
// the next start message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/orvex.h"
#include "tests/e2e/apps_e2e.h"
#include "tests/fixture.h"

namespace {

TEST(RollbackNote, TheNextStartMessageTellsItOnce)
{
    apps_e2e::Meter meter;
    // The note sits in the sandbox's config directory before the first start, so the first run
    // finds it.
    meter.config_file("rollback.txt",
                      "rolled back from orvex-3.2.8: it ended with exit status 3, 3 times within 180 s of starting\n");
    // The first run takes the note: its first message adds the note in parentheses after the
    // version, and the file is gone afterwards.
    const apps_e2e::SimRun first = meter.run("{}", 3);
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_FALSE(first.messages().empty()) << first.out;
    EXPECT_EQ(first.messages()[0], "Starting: orvex v3.2.6 (rolled back from orvex-3.2.8: it ended with exit status 3, "
                                   "3 times within 180 s of starting)");
    EXPECT_FALSE(std::filesystem::exists(meter.root() + "/home/root/config/rollback.txt"));

    // The second run finds no note file, so the first message is the bare version line.
    const apps_e2e::SimRun second = meter.run("{}", 3);
    ASSERT_FALSE(second.messages().empty()) << second.out;
    EXPECT_EQ(second.messages()[0], "Starting: orvex v3.2.6");
}

class RollbackNoteFile : public orvex_test::MeterTest {};

TEST_F(RollbackNoteFile, IsTakenOnceAsOneBoundedLineOfPrintableText)
{
    struct Case {
        const char* name;
        std::string text, note;
    } cases[] = {
        {"first line only, control characters shown as ?", "bad\ttab\x1b[2J\xc3\xa9\nsecond line\n", "bad?tab?[2J??"},
        {"bounded", std::string(1000, 'x'), std::string(300, 'x')},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes the note file afresh, because each take removes it.
        put(ORVEX_ROLLBACK_NOTE, c.text);
        // Only the first line is kept, each byte that is not printable text becomes one ?, and the
        // result stops at 300 characters, so 1000 x's give 300.
        EXPECT_EQ(orvex_take_rollback_note(), c.note);
        // The file is removed even when it was empty.
        EXPECT_FALSE(std::filesystem::exists(host(ORVEX_ROLLBACK_NOTE)));
        // A second take with no file gives an empty note.
        EXPECT_EQ(orvex_take_rollback_note(), "");
    }
}

}  // namespace

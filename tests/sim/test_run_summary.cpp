// The run summary of orvex-sim: texts the firmware logged, whatever bytes
// they hold, come out as JSON, and the journal cuts them between characters.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/journal.h"
#include "sim/run.h"

namespace {

TEST(RunSummary, TextsThatAreNotUtf8AreShownWithAReplacementCharacter)
{
    sim::RunSummary s;
    s.events["message"] = 2;
    s.log.emplace_back(1.5, "message: Location set to caf\xff");
    s.log.emplace_back(2.0, "message: Location set to \xc3");
    s.root = "/tmp/meter\xfe";
    std::string text;
    ASSERT_NO_THROW(text = sim::summary_json(s));
    const auto j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    EXPECT_EQ(j["log"][0][1], "message: Location set to caf\xef\xbf\xbd");
    EXPECT_EQ(j["log"][1][1], "message: Location set to \xef\xbf\xbd");
    EXPECT_EQ(j["root"], "/tmp/meter\xef\xbf\xbd");
    EXPECT_EQ(j["events"]["message"], 2);
}

TEST(RunSummary, TheJournalCutsLongTextsBetweenCharacters)
{
    auto journal = std::make_unique<sim::Journal>();
    constexpr size_t keep = sim::JournalEntry::kText - 1;
    // A two-byte character across the cut goes whole; one that ends at the
    // cut stays.
    const std::string across = "message: " + std::string(keep - 10, 'a') + "\xc3\xa9" + "tail";
    const std::string ending = "message: " + std::string(keep - 11, 'a') + "\xc3\xa9" + "tail";
    const std::string four = "message: " + std::string(keep - 11, 'a') + "\xf0\x9f\x92\xa1";
    journal->record(1.0, 1, across);
    journal->record(2.0, 1, ending);
    journal->record(3.0, 1, four);
    ASSERT_EQ(journal->entries, 3);
    EXPECT_EQ(std::string(journal->entry[0].text), across.substr(0, keep - 1));
    EXPECT_EQ(std::string(journal->entry[1].text), ending.substr(0, keep));
    EXPECT_EQ(std::string(journal->entry[2].text), four.substr(0, keep - 2));
    // A kind name is cut the same way.
    const std::string kind = std::string(sizeof journal->kinds[0].name - 2, 'k') + "\xc3\xa9";
    journal->record(4.0, 1, kind + ": detail");
    EXPECT_EQ(std::string(journal->kinds[1].name), kind.substr(0, kind.size() - 2));

    sim::RunSummary s;
    for (int i = 0; i < journal->entries; ++i) s.log.emplace_back(journal->entry[i].t_s, journal->entry[i].text);
    for (const auto& k : journal->kinds)
        if (k.name[0]) s.events[k.name] = k.count;
    const auto j = nlohmann::json::parse(sim::summary_json(s));
    // Nothing was replaced: every text was cut whole.
    EXPECT_EQ(j.dump().find("\xef\xbf\xbd"), std::string::npos);
    EXPECT_EQ(j["log"][0][1], across.substr(0, keep - 1));
}

}  // namespace

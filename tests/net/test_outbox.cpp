// The outbox on the virtual meter's flash: framing, what survives a reopen,
// torn tails and damaged records, a full outbox and compaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/outbox.h"
#include "tests/fixture.h"

namespace {

class OutboxTest : public orvex_test::MeterTest {
protected:
    void TearDown() override
    {
        outbox_close();
        MeterTest::TearDown();
    }
    int open(size_t capacity = 64 * 1024) { return outbox_open(OUTBOX_FILE, capacity); }
    std::string raw() const { return file(OUTBOX_FILE); }
    void put_raw(const std::string& bytes) const { put(OUTBOX_FILE, bytes); }
    static std::vector<std::string> bodies()
    {
        std::vector<std::string> out;
        for (auto& r : outbox_peek(1000)) out.push_back(r.body);
        return out;
    }
    static std::vector<uint64_t> ids()
    {
        std::vector<uint64_t> out;
        for (auto& r : outbox_peek(1000)) out.push_back(r.id);
        return out;
    }
    static uint32_t u32(const std::string& s, size_t at)
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
        return v;
    }
    // Offsets of the frames of a file, walking their lengths.
    static std::vector<size_t> frames(const std::string& data)
    {
        std::vector<size_t> at;
        for (size_t pos = 0; pos + OUTBOX_FRAME_OVERHEAD <= data.size(); pos += OUTBOX_FRAME_OVERHEAD + u32(data, pos + 4))
            at.push_back(pos);
        return at;
    }
};

TEST(OutboxCrc, MatchesTheStandardCheckValue)
{
    EXPECT_EQ(outbox_crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(outbox_crc32(""), 0u);
    // Computed in pieces as in one go.
    EXPECT_EQ(outbox_crc32("6789", outbox_crc32("12345")), 0xCBF43926u);
}

TEST_F(OutboxTest, RecordsAreFramedWithLengthAndChecksumAndSurviveAReopenInOrder)
{
    ASSERT_EQ(open(), 0);
    const uint64_t a = outbox_add("$.ct=application%2Fjson", "{\"n\":1}");
    const uint64_t b = outbox_add("", "{\"n\":2}");
    ASSERT_NE(a, 0u);
    ASSERT_LT(a, b);

    const std::string data = raw();
    const auto at = frames(data);
    ASSERT_EQ(at.size(), 3u);  // the state, then the two records
    ASSERT_EQ(at.back() + OUTBOX_FRAME_OVERHEAD + u32(data, at.back() + 4), data.size());
    for (size_t pos : at) {
        EXPECT_EQ(data.substr(pos, 4), "OBX1");
        const uint32_t n = u32(data, pos + 4);
        EXPECT_EQ(u32(data, pos + 8), outbox_crc32(data.substr(pos + 12, n), outbox_crc32(data.substr(pos + 4, 4))));
    }
    EXPECT_NE(data.find("{\"n\":1}"), std::string::npos);

    // The bag begins with the message id; the body is as given.
    auto before = outbox_peek(10);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].bag, "$.mid=" + outbox_message_id(a) + "&$.ct=application%2Fjson");
    EXPECT_EQ(before[1].bag, "$.mid=" + outbox_message_id(b));

    outbox_close();
    ASSERT_EQ(open(), 0);
    auto after = outbox_peek(10);
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].bag, before[i].bag);
        EXPECT_EQ(after[i].body, before[i].body);
    }
    // Ids go on: a message id is never given twice.
    EXPECT_GT(outbox_add("", "3"), b);
}

TEST_F(OutboxTest, AcknowledgedRecordsAreGoneForGoodAndTheOthersStay)
{
    ASSERT_EQ(open(), 0);
    std::vector<uint64_t> id;
    for (int i = 0; i < 4; ++i) id.push_back(outbox_add("", std::to_string(i)));
    EXPECT_TRUE(outbox_ack(id[0]));
    EXPECT_TRUE(outbox_ack(id[2]));
    EXPECT_FALSE(outbox_ack(id[2]));  // twice: nothing more
    EXPECT_FALSE(outbox_ack(999));
    EXPECT_EQ(bodies(), (std::vector<std::string>{"1", "3"}));
    outbox_close();
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(bodies(), (std::vector<std::string>{"1", "3"}));
    // Peeking leaves out what the link has in flight.
    auto next = outbox_peek(1, [&](uint64_t i) { return i == id[1]; });
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].body, "3");
}

TEST_F(OutboxTest, ATornTailIsCutOffAtEveryLengthAndNeverSent)
{
    ASSERT_EQ(open(), 0);
    outbox_add("", "first");
    outbox_add("", "second record, the one cut");
    const std::string whole = raw();
    const size_t last = frames(whole).back();
    outbox_close();
    for (size_t keep = last + 1; keep < whole.size(); ++keep) {
        SCOPED_TRACE(keep - last);
        put_raw(whole.substr(0, keep));
        ASSERT_EQ(open(), 0);
        EXPECT_EQ(bodies(), std::vector<std::string>{"first"});
        EXPECT_EQ(outbox_get_stats().cut_bytes, keep - last);
        EXPECT_EQ(outbox_get_stats().damaged, 0u);
        // The file is written again without the tail: the next record
        // follows sound frames.
        EXPECT_EQ(raw().size(), last);
        outbox_add("", "after");
        outbox_close();
        ASSERT_EQ(open(), 0);
        EXPECT_EQ(bodies(), (std::vector<std::string>{"first", "after"}));
        EXPECT_EQ(outbox_get_stats().cut_bytes, 0u);
        outbox_close();
    }
    // Rubbish after the last frame (a block the flash left half-written).
    put_raw(whole + std::string("\xff\xff\x00OBX1\x05\x00", 9));
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(bodies(), (std::vector<std::string>{"first", "second record, the one cut"}));
    EXPECT_EQ(outbox_get_stats().cut_bytes, 9u);
}

TEST_F(OutboxTest, ADamagedRecordInTheMiddleIsSkippedAndTheRecordsAfterItKept)
{
    ASSERT_EQ(open(), 0);
    for (const char* b : {"one", "two: damaged", "three"}) outbox_add("", b);
    outbox_ack(outbox_peek(1)[0].id);  // an acknowledgement after the damage
    const std::string whole = raw();
    const auto at = frames(whole);
    ASSERT_EQ(at.size(), 5u);
    const size_t two = at[2];
    outbox_close();
    struct Case {
        const char* what;
        size_t offset;  // within the frame of "two"
    };
    for (const Case& c : {Case{"magic", 1}, Case{"length", 5}, Case{"length's top byte", 7}, Case{"checksum", 9},
                          Case{"type", 12}, Case{"id", 14}, Case{"message id", 32},
                          Case{"body", whole.find("damaged") - two}}) {
        SCOPED_TRACE(c.what);
        std::string data = whole;
        data[two + c.offset] = static_cast<char>(data[two + c.offset] ^ 0x5a);
        put_raw(data);
        ASSERT_EQ(open(), 0);
        EXPECT_EQ(bodies(), std::vector<std::string>{"three"});  // "one" was acknowledged
        EXPECT_EQ(outbox_get_stats().damaged, 1u);
        EXPECT_EQ(outbox_get_stats().cut_bytes, 0u);
        // Written again clean.
        EXPECT_EQ(raw().find("two: damaged"), std::string::npos);
        outbox_close();
    }
}

TEST_F(OutboxTest, AFullOutboxDropsTheOldestCountsThemAndKeepsTheCount)
{
    // Room for the state and about five records of 100 bytes.
    ASSERT_EQ(open(600), 0);
    const std::string pad(80, 'x');
    for (int i = 0; i < 12; ++i) ASSERT_NE(outbox_add("", std::to_string(i) + pad), 0u);
    auto st = outbox_get_stats();
    EXPECT_LE(st.file_bytes, 600u);
    EXPECT_LE(raw().size(), 600u);
    const auto kept = bodies();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), "11" + pad);
    // The newest kept, the oldest dropped, each counted once.
    EXPECT_EQ(st.dropped, 12u - kept.size());
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], std::to_string(12 - kept.size() + i) + pad);
    EXPECT_EQ(st.dropped_told, 0u);

    // Too big for even an empty outbox: refused, and counted as lost.
    EXPECT_EQ(outbox_add("", std::string(700, 'y')), 0u);
    EXPECT_EQ(outbox_get_stats().dropped, st.dropped + 1);

    outbox_close();
    ASSERT_EQ(open(600), 0);
    EXPECT_EQ(outbox_get_stats().dropped, st.dropped + 1);
    EXPECT_EQ(bodies(), kept);
    outbox_mark_told(st.dropped + 1);
    outbox_close();
    ASSERT_EQ(open(600), 0);
    EXPECT_EQ(outbox_get_stats().dropped_told, st.dropped + 1);

    // A smaller size at the next start drops what no longer fits.
    outbox_close();
    ASSERT_EQ(open(300), 0);
    EXPECT_LE(raw().size(), 300u);
    EXPECT_LT(bodies().size(), kept.size());
    EXPECT_EQ(bodies().back(), kept.back());
}

// Flash wear: a full outbox (an outage) makes room an eighth of its size at
// a time, rather than rewriting itself for every new record.
TEST_F(OutboxTest, AFullOutboxIsRewrittenOncePerEighthOfItsSize)
{
    ASSERT_EQ(open(8000), 0);
    const std::string body(80, 'x');  // frames of about 123 bytes
    for (int i = 0; i < 70; ++i) outbox_add("", body);
    ASSERT_GT(outbox_get_stats().dropped, 0u);
    const long before = outbox_get_stats().compactions;
    for (int i = 0; i < 80; ++i) outbox_add("", body);
    const long n = outbox_get_stats().compactions - before;
    // About 9840 bytes more: ten eighths of the size.
    EXPECT_GE(n, 8);
    EXPECT_LE(n, 12);
    EXPECT_LE(raw().size(), 8000u);
}

TEST_F(OutboxTest, CompactionReplacesTheFileAtomicallyAndKeepsItWithinItsSize)
{
    ASSERT_EQ(open(2000), 0);
    const size_t logged = meter().file_log().size();
    std::vector<std::string> waiting;
    // A link that sends as fast as records come, with two always waiting:
    // acknowledgements fill the file, and compactions clear it.
    for (int i = 0; i < 100; ++i) {
        outbox_add("p=1", "record " + std::to_string(i));
        waiting.push_back("record " + std::to_string(i));
        if (waiting.size() > 2) {
            ASSERT_TRUE(outbox_ack(outbox_peek(1)[0].id));
            waiting.erase(waiting.begin());
        }
        ASSERT_LE(raw().size(), 2000u) << i;
        ASSERT_EQ(raw().size(), outbox_get_stats().file_bytes) << i;
    }
    const auto st = outbox_get_stats();
    EXPECT_GE(st.compactions, 3);
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_EQ(bodies(), waiting);
    // Each compaction: the new file flushed, renamed over the old one, the
    // directory flushed.
    std::vector<std::string> mine;
    for (size_t k = logged; k < meter().file_log().size(); ++k)
        if (meter().file_log()[k].find(".tmp") != std::string::npos || meter().file_log()[k] == "fsync /var/lib/orvex")
            mine.push_back(meter().file_log()[k]);
    ASSERT_GE(mine.size(), 9u);
    for (size_t k = 0; k + 2 < mine.size(); k += 3) {
        EXPECT_EQ(mine[k], "fsync /var/lib/orvex/outbox.tmp");
        EXPECT_EQ(mine[k + 1], "rename /var/lib/orvex/outbox.tmp /var/lib/orvex/outbox");
        EXPECT_EQ(mine[k + 2], "fsync /var/lib/orvex");
    }
    // Each append is flushed before the record counts as stored.
    size_t appended = 0;
    for (size_t k = logged; k < meter().file_log().size(); ++k)
        appended += meter().file_log()[k] == "fsync /var/lib/orvex/outbox";
    EXPECT_EQ(static_cast<long>(appended), st.appends);
    outbox_close();
    ASSERT_EQ(open(2000), 0);
    EXPECT_EQ(bodies(), waiting);
}

TEST_F(OutboxTest, AFreshFileGetsNewMessageIdsAndTheDirectoryIsMade)
{
    ASSERT_FALSE(meter().exists(OUTBOX_DIRECTORY));
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(meter().exists(OUTBOX_FILE));
    const uint64_t id = outbox_add("", "x");
    const std::string first = outbox_message_id(id);
    EXPECT_EQ(first.substr(first.find('-')), "-" + std::to_string(id));
    outbox_close();
    // The file lost (a new flash): ids start again, under another epoch.
    ASSERT_EQ(meter().unlink(OUTBOX_FILE), 0);
    meter().advance(5'000'000'000);
    ASSERT_EQ(open(), 0);
    const uint64_t again = outbox_add("", "y");
    EXPECT_EQ(again, id);
    EXPECT_NE(outbox_message_id(again), first);
}

TEST_F(OutboxTest, InMemoryItWorksTheSameWithoutAFile)
{
    ASSERT_EQ(outbox_open("", 600), 0);
    for (int i = 0; i < 12; ++i) outbox_add("", std::to_string(i) + std::string(80, 'x'));
    EXPECT_GT(outbox_get_stats().dropped, 0u);
    EXPECT_FALSE(outbox_get_stats().on_flash);
    EXPECT_FALSE(meter().exists(OUTBOX_FILE));
    EXPECT_TRUE(outbox_ack(outbox_peek(1)[0].id));
    outbox_close();
    EXPECT_EQ(outbox_add("", "closed"), 0u);
}

}  // namespace

// The JSON reply builder: escaping, cutting and the length rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "net/reply_text.h"

namespace {

// One escaping case: the name shown by SCOPED_TRACE when a check fails, the input bytes, the
// longest output allowed (std::string::npos for no limit) and the exact escaped text expected.
struct EscapeCase {
    const char* name;
    std::string in;
    size_t max;
    std::string out;
};

TEST(JsonEscape, EscapesAndCutsWholeCharacters)
{
    const EscapeCase cases[] = {
        {"plain", "Lab 3", std::string::npos, "Lab 3"},
        {"quote", "Joe's \"lab\"", std::string::npos, "Joe's \\\"lab\\\""},
        {"backslash", "C:\\x", std::string::npos, "C:\\\\x"},
        {"line break", "a\nb\r\t", std::string::npos, "a\\nb\\r\\t"},
        {"other control", std::string("a\x01") + '\0' + "b", std::string::npos, "a\\u0001\\u0000b"},
        {"utf-8 kept", "Z\xc3\xbcrich \xe2\x82\xac", std::string::npos, "Z\xc3\xbcrich \xe2\x82\xac"},
        {"stray byte", "a\xff" "b", std::string::npos, "a\\ufffdb"},
        {"cut utf-8", "ab\xc3", std::string::npos, "ab\\ufffd"},
        {"overlong", "\xc0\xaf", std::string::npos, "\\ufffd\\ufffd"},
        {"surrogate", "\xed\xa0\x80", std::string::npos, "\\ufffd\\ufffd\\ufffd"},
        {"cut before escape", "ab\"c", 3, "ab"},
        {"cut before character", "a\xc3\xbc", 2, "a"},
        {"cut exact", "abc", 3, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = json_escape(c.in, c.max);
        EXPECT_EQ(out, c.out);
        // For the std::string::npos cases this bound holds trivially; it matters only for the last
        // three cases.
        EXPECT_LE(out.size(), c.max);
        // Always the inside of a valid JSON string.
        EXPECT_TRUE(nlohmann::json::accept("\"" + out + "\""));
    }
}

TEST(JsonEscape, Utf8HeadNeverEndsInsideACharacter)
{
    // The two-byte character after "ab" would end at byte 4, beyond the limit of 3, so the head
    // stops at 2 rather than splitting it.
    EXPECT_EQ(utf8_head("ab\xc3\xbc", 3), "ab");
    // A limit longer than the text returns the text whole.
    EXPECT_EQ(utf8_head("ab\xc3\xbc", 4), "ab\xc3\xbc");
    EXPECT_EQ(utf8_head("abc", 10), "abc");
    // Each euro sign is three bytes. The first ends at 3, within 5; the second would end at 6, so
    // only one is kept.
    EXPECT_EQ(utf8_head("\xe2\x82\xac\xe2\x82\xac", 5), "\xe2\x82\xac");
}

// Single control bytes become lower-case \xNN escapes, except that line break, carriage return and
// tab become \n, \r and \t. A backslash is doubled so that an escape in the output is never
// ambiguous.
TEST(ConsoleEscape, ControlCharactersAndStrayBytesBecomeEscapes)
{
    const struct {
        std::string text, shown;
    } cases[] = {
        {"00:05:00", "00:05:00"},
        {"a\nError: forged", "a\\nError: forged"},
        {"\r\t", "\\r\\t"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        // Whole characters stay; the C1 controls (CSI is U+009B) and bytes
        // that are not UTF-8 do not.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xa1", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xa1"},
        {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},
        {"\xc2\xa0", "\xc2\xa0"},
        {"caf\xff", "caf\\xff"},
        {"\x9b" "2J", "\\x9b2J"},
        {"\xe2\x82", "\\xe2\\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(console_escape(c.text), c.shown);
    }
}

TEST(ReplyText, PiecesAreCutTo99AndTheTextToTheUsableLength)
{
    // ReplyText(200) leaves 100 characters usable, which is what the checks below count against.
    // Each add is cut to 99 characters.
    ReplyText r(200);  // usable: 100
    r.add(std::string(150, 'a'));
    // The 150-character piece is cut to 99.
    EXPECT_EQ(r.text().size(), 99u);
    EXPECT_FALSE(r.too_long());
    r.add("b");
    // After the 1-character "b", the text is 99 + 1 = 100, exactly the usable length, which is
    // still allowed.
    EXPECT_FALSE(r.too_long());  // exactly 100
    r.add("c");
    // One more character makes 101, so too_long turns true.
    EXPECT_TRUE(r.too_long());
    char buffer[8] = "keep";
    // Delivering a text that is too long returns 2 and leaves the caller's buffer as it was.
    EXPECT_EQ(r.deliver(buffer), 2);
    EXPECT_STREQ(buffer, "keep");
}

// add_untested appends without checking. The length is tested again at the next add, which counts
// everything added so far.
TEST(ReplyText, UntestedPiecesWaitForTheNextTest)
{
    ReplyText r(101);  // usable: 1
    r.add("[");
    r.add_untested("],");
    // "[" is 1, within the usable 1. The untested "]," brings the text to 3, yet too_long stays
    // false.
    EXPECT_FALSE(r.too_long());
    r.add("x");
    // The checked add of "x" makes 4 against a usable length of 1, so the earlier untested piece
    // is now counted too.
    EXPECT_TRUE(r.too_long());
}

TEST(ReplyText, TextsFitTheirPieceAndStayJson)
{
    ReplyText r(1000);
    r.add("{");
    // Every quote escapes to two characters, so only part of the 150 fits in a 99-character piece.
    // The cut keeps whole escapes, so the result still parses as JSON.
    r.add_text(" \"Long\": ", std::string(150, '"'), ", ");
    // The first character is the "{" added alone; the rest is the piece that add_text built.
    const std::string piece = r.text().substr(1);
    EXPECT_LE(piece.size(), 99u);
    r.add(" \"End\": \"End\"}");
    const auto j = nlohmann::json::parse(r.text());
    // The kept value consists only of quote characters, so the cut left no stray backslash.
    EXPECT_EQ(j["Long"].get<std::string>(), std::string(j["Long"].get<std::string>().size(), '"'));
    EXPECT_GT(j["Long"].get<std::string>().size(), 30u);
}

TEST(ReplyText, NumbersThatAreNotFiniteAreNull)
{
    const double inf = std::numeric_limits<double>::infinity();
    ReplyText r(1000);
    r.add("{");
    // A finite number is formatted with its printf format and written inside quotes; here "%4.1f"
    // gives " 2.2" from 2.25.
    r.add_number(" \"A\": ", "%4.1f", 2.25, ", ");
    // A NaN or infinite value is written as a bare null instead of the formatted text.
    r.add_number(" \"B\": ", "%4.1f", std::nan(""), ", ");
    r.add_number(" \"C\": ", "%3.0fK", -inf, ", ");
    r.add(" \"D\":[");
    r.add_element("%g", inf);
    r.add(",");
    // add_integer_element drops the fraction toward zero, so -7.9 becomes -7.
    r.add_integer_element(-7.9);
    r.add(",");
    r.add_integer_element(std::nan(""));
    r.add(",");
    // -0.4 becomes 0, with no minus sign.
    r.add_integer_element(-0.4);
    r.add(",");
    // 1e12 is written in full, so the value is not held in a 32-bit integer.
    r.add_integer_element(1e12);
    r.add("]}");
    // The doubled blanks come from the ", " after one value followed by the leading blank of the
    // next prefix.
    EXPECT_EQ(r.text(), "{ \"A\": \" 2.2\",  \"B\": null,  \"C\": null,  \"D\":[null,-7,null,0,1000000000000]}");
    EXPECT_TRUE(nlohmann::json::accept(r.text()));
}

}  // namespace

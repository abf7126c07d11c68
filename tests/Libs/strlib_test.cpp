// Tests of the plain-text operations: copies, comparisons with and without
// the Swedish capitals, splitting into a list, trimming and UTF-8 repair.

#include "Libs/strlib.h"

#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Exercises the string helpers on short literals and writable buffers, checking return codes
// together with the text left behind. Functions that edit in place get a char array or the data()
// of a std::string, not a literal, because they write through the pointer. Larger sets of cases
// are rows of a local table walked by one loop, with SCOPED_TRACE naming the row that failed. The
// copies made by strdup_ and strset go back through WAllocator_Free, and a list that received
// parts is disposed before the next row.
TEST(strlib, CopiesInAllocatorMemory)
{
    char *copy = strdup_("hello");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "hello");
    EXPECT_EQ(strdup_(nullptr), nullptr);

    // strset takes the address of the pointer because it can store another one there, so copy must
    // be read again after the call. 0 means stored, -1 refused.
    EXPECT_EQ(strset(&copy, "world"), 0);
    EXPECT_STREQ(copy, "world");
    char *before = copy;
    EXPECT_EQ(strset(&copy, nullptr), -1);
    EXPECT_EQ(copy, before) << "nothing changes without a text";
    EXPECT_EQ(strset(nullptr, "x"), -1);
    WAllocator_Free(copy);

    // A null pointer is a valid start, and even an empty text gets a block that has to be freed.
    char *empty = nullptr;
    EXPECT_EQ(strset(&empty, ""), 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    WAllocator_Free(empty);
}

TEST(strlib, CaseInsensitiveComparison)
{
    char text[] = "MiXeD Case 123 \xC3\x85";
    strToLower(text);
    EXPECT_STREQ(text, "mixed case 123 \xC3\x85") << "only ASCII letters";
    strToLower(nullptr);

    EXPECT_EQ(strcmpi("Hello", "hELLO"), 0);
    EXPECT_LT(strcmpi("abc", "abd"), 0);
    EXPECT_GT(strcmpi("abd", "ABC"), 0);
    EXPECT_LT(strcmpi("ab", "abc"), 0);
    // The result is the difference of the folded bytes, 98 - 97 = 1, and not merely a sign.
    EXPECT_EQ(strcmpi("b", "a"), 'b' - 'a');
    EXPECT_NE(strcmpi("\xC3\x85SA", "\xC3\xA5sa"), 0) << "Å is not folded here";

    struct Row {
        const char *a;
        const char *b;
        // Limit in bytes, not characters: ÅSA needs 4 because Å takes two. With 3, abcX equals
        // ABCy; with 4, x against y decides. A zero or negative count compares nothing and gives
        // 0.
        int count;
        int sign;
    } rows[] = {
        {"\xC3\x85SA", "\xC3\xA5sa", 4, 0},
        {"\xC3\x84PPLE \xC3\x96L", "\xC3\xA4pple \xC3\xB6l", 11, 0},
        {"abcX", "ABCy", 3, 0},
        {"abcX", "ABCy", 4, -1},
        {"abc", "abd", 0, 0},
        {"abc", "abd", -3, 0},
        {"ab", "abc", 10, -1},
        {"same", "SAME", 100, 0},
        // A byte 0x85 on its own is no Å.
        {"\x85", "\xA5", 1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.a) + " / " + row.b);
        int r = strncmpi(row.a, row.b, row.count);
        EXPECT_EQ((r > 0) - (r < 0), row.sign);
    }
}

TEST(strlib, EndsWith)
{
    EXPECT_EQ(strEndsWith("config.json", ".json"), 1);
    EXPECT_EQ(strEndsWith("config.json", "config.json"), 1);
    EXPECT_EQ(strEndsWith("config.json", ""), 1);
    EXPECT_EQ(strEndsWith("json", ".json"), 0);
    EXPECT_EQ(strEndsWith("config.JSON", ".json"), 0);
    EXPECT_EQ(strEndsWith(nullptr, "x"), 0);
    EXPECT_EQ(strEndsWith("x", nullptr), 0);
}

TEST(strlib, SplitInPlace)
{
    struct Row {
        const char *text;
        const char *separator;
        // Empty parts are kept, so three commas in a,b,,c make four parts. An empty separator does
        // not split, and an empty text is still one part.
        std::vector<std::string> parts;
    } rows[] = {
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {"abc", ",", {"abc"}},
        {"key=>value=>", "=>", {"key", "value", ""}},
        {"abc", "", {"abc"}},
        {"", ",", {""}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        std::string text = row.text;
        LinkedList list{};
        ASSERT_EQ(LinkedList_Initialize(&list), 0);
        int n = strspl(text.data(), row.separator, &list);
        ASSERT_EQ(n, static_cast<int>(row.parts.size()));
        ASSERT_EQ(list.count, n);
        for (int i = 0; i < n; i++)
            EXPECT_STREQ(static_cast<const char *>(LinkedList_Get(&list, i)),
                         row.parts[static_cast<size_t>(i)].c_str());
        LinkedList_Dispose(&list);
    }
    LinkedList list{};
    EXPECT_EQ(strspl(nullptr, ",", &list), -2);
    char text[] = "a";
    EXPECT_EQ(strspl(text, ",", nullptr), -2);
}

TEST(strlib, Trimming)
{
    struct Row {
        const char *text;
        // Matched as a whole, not as a set of characters: xyx loses its leading xy, and the x left
        // over stays. An empty token changes nothing.
        const char *token;
        bool all;
        const char *after;
        int length;
    } rows[] = {
        {"--a--", "-", false, "a", 1},
        {"-a-b-", "-", false, "a-b", 3},
        {"a-b-c", "-", true, "abc", 3},
        {"xyxyAxyBxy", "xy", false, "AxyB", 4},
        {"xyxyAxyBxy", "xy", true, "AB", 2},
        {"----", "-", false, "", 0},
        {"----", "-", true, "", 0},
        {"  a  ", "", false, "  a  ", 5},
        {"  a  ", "", true, "  a  ", 5},
        {"xyx", "xy", false, "x", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.text) + " / " + row.token);
        std::string text = row.text;
        int n = row.all ? strtrim_all(text.data(), row.token) : strtrim(text.data(), row.token);
        EXPECT_EQ(n, row.length);
        // The std::string keeps its old size after the trim, so the comparison goes through
        // c_str() and ends at the terminator written by the call.
        EXPECT_STREQ(text.c_str(), row.after);
    }
    EXPECT_EQ(strtrim(nullptr, "-"), -1);
    EXPECT_EQ(strtrim_all(nullptr, "-"), -1);
}

TEST(strlib, BytesThatAreNoUtf8BecomeQuestionMarks)
{
    struct Row {
        const char *name;
        // Each bad byte becomes one mark, so both texts have the same length. In E2 28 A1 the
        // middle byte is a plain parenthesis and survives between two marks.
        std::string in, out;
    } rows[] = {
        {"ascii and whole sequences", "a\xC3\xA5\xE2\x82\xAC\xF0\x9F\x98\x80z", "a\xC3\xA5\xE2\x82\xAC\xF0\x9F\x98\x80z"},
        {"lone continuation", "a\x80z", "a?z"},
        {"overlong two-byte", "\xC0\xAF", "??"},
        {"overlong three-byte", "\xE0\x80\xAF", "???"},
        {"surrogate", "\xED\xA0\x80", "???"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"cut at the end", "ok\xE2\x82", "ok??"},
        {"bad inner byte", "\xE2\x28\xA1", "?(?"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = row.in;
        strMakeValidUtf8(text.data(), text.size());
        EXPECT_EQ(text, row.out);
    }
}

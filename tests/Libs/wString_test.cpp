// Tests of wString: growth in steps, formatting, searching, editing, the
// conversions (checked against Python where a reference exists), and the file
// operations in the test's own data volume.

#include "Libs/wString.h"

#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Built from the length field, not from the first NUL, so texts holding zero bytes compare in
// full.
std::string Text(const ::wString &s)
{
    return std::string(s.text, s.length);
}

// The record's invariants, including zeroed memory after the text.
void ExpectSound(const ::wString &s)
{
    // A fatal failure here leaves this helper but not the calling test. It keeps the loop below
    // from reading through a null pointer.
    ASSERT_NE(s.text, nullptr);
    // One block is reachable under three names and its length under two, so an edit that updates
    // only one of them shows up here.
    EXPECT_EQ(s.str, s.text);
    EXPECT_EQ(s.data, s.text);
    EXPECT_EQ(s.length, s.size);
    EXPECT_LE(s.length, s.capacity);
    // The loop runs up to and including index capacity, so the block must hold capacity + 1 bytes.
    // That extra byte is where the terminator goes when the text fills the capacity exactly.
    for (uint32_t i = s.length; i <= s.capacity; i++) {
        if (s.text[i] != '\0') {
            ADD_FAILURE() << "byte " << i << " after the text is not zero";
            break;
        }
    }
}

}  // namespace

// The fixture carries the module's name so that the suite is named after it;
// inside this namespace the record type is spelled ::wString.
namespace wString_tests {

// A string of step 8, closed and disposed after every test.
class wString : public ::testing::Test {
protected:
    // If this fails, the test body is skipped but TearDown still runs, so a refused record must be
    // fit for closing and disposing.
    void SetUp() override { ASSERT_EQ(wString_Initialize(&s, 8), 0); }
    void TearDown() override
    {
        // Some tests end with a file still open, so it is closed before the record goes. With no
        // file open the call just answers 1, which is ignored.
        wString_CloseFile(&s);
        wString_Dispose(&s);
    }
    ::wString s{};
};

// ---- creation and growth ---------------------------------------------------

TEST_F(wString, InitializeAndDispose)
{
    ::wString s;
    // The local record hides the fixture's one. Filling it with junk shows that Initialize sets
    // the fields itself and does not rely on zeroed memory.
    std::memset(&s, 0x5A, sizeof s);
    ASSERT_EQ(wString_Initialize(&s, 16), 0);
    EXPECT_EQ(s.capacity, 16u);
    EXPECT_EQ(s.growStep, 16u);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.file, nullptr);
    EXPECT_EQ(s.encoding, 0u);
    ExpectSound(s);
    wString_Dispose(&s);
    EXPECT_EQ(s.text, nullptr);
    EXPECT_EQ(s.str, nullptr);
    wString_Dispose(&s);  // twice is harmless

    // A capacity of 0 is refused, and the record stays safe to dispose.
    std::memset(&s, 0x5A, sizeof s);
    EXPECT_EQ(wString_Initialize(&s, 0), -2);
    EXPECT_EQ(s.text, nullptr);
    wString_Dispose(&s);
    EXPECT_EQ(wString_Initialize(nullptr, 8), -2);
}

TEST_F(wString, GrowsInWholeSteps)
{
    // Append wants two bytes more than the text: 5 + 2 = 7 fits in the 8 free bytes.
    ASSERT_EQ(wString_Append(&s, "12345", 0), 0);
    EXPECT_EQ(s.capacity, 8u) << "8 - 0 >= 5 + 2: no growth";
    ExpectSound(s);

    ::wString t{};
    ASSERT_EQ(wString_Initialize(&t, 8), 0);
    // One byte too many for the same rule: 7 + 2 = 9 is more than 8, so the capacity grows by 8 x
    // (7 / 8 + 1) = 8, to 16.
    ASSERT_EQ(wString_Append(&t, "1234567", 0), 0);
    EXPECT_EQ(t.capacity, 16u);
    ExpectSound(t);
    wString_Dispose(&t);

    ASSERT_EQ(wString_Initialize(&t, 8), 0);
    // With integer division 20 / 8 + 1 = 3 steps, so 24 bytes are added to the first 8.
    ASSERT_EQ(wString_Append(&t, "01234567890123456789", 20), 0);
    EXPECT_EQ(t.capacity, 32u) << "grows by 8 x (20 / 8 + 1)";
    EXPECT_EQ(Text(t), "01234567890123456789");
    ExpectSound(t);
    wString_Dispose(&t);
}

TEST_F(wString, ExtendBufferRefusesAnImpossibleSizeAndKeepsTheText)
{
    ASSERT_EQ(wString_Put(&s, "keep"), 0);
    char *before = s.text;
    // The growth for this count would be 8 x (4294967292 / 8 + 1) = 4294967296, which no longer
    // fits in 32 bits. Wrapped around it would be 0, so the request has to be refused before any
    // memory is touched.
    EXPECT_EQ(wString_ExtendBuffer(&s, UINT32_MAX - 3), -1);
    EXPECT_EQ(s.text, before);
    EXPECT_EQ(Text(s), "keep");
    EXPECT_EQ(s.capacity, 8u);
    // The same refusal while replacing or appending keeps the old text (the
    // bytes are never read when the room cannot be made).
    EXPECT_EQ(wString_SetBuffer(&s, s.text, UINT32_MAX - 3), -1);
    EXPECT_EQ(wString_Append(&s, s.text, UINT32_MAX - 3), -1);
    EXPECT_EQ(Text(s), "keep");
    ExpectSound(s);
    // Four of the eight bytes are free, so the request for two is met without a new block and
    // pointers into the text stay valid.
    EXPECT_EQ(wString_ExtendBuffer(&s, 2), 0);
    EXPECT_EQ(s.text, before) << "room enough: nothing moves";
}

TEST_F(wString, AppendPutSetConcat)
{
    // A null source counts as nothing to add and succeeds, even when the count says 5.
    EXPECT_EQ(wString_Append(&s, nullptr, 5), 0);
    EXPECT_EQ(wString_Put(&s, nullptr), 0);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(wString_Append(&s, "abc\0def", 0), 0) << "count 0: up to the NUL";
    EXPECT_EQ(Text(s), "abc");
    EXPECT_EQ(wString_Append(&s, "x\0y", 3), 0) << "an explicit count keeps NUL bytes";
    EXPECT_EQ(s.length, 6u);
    // Seven bytes are compared for a length of six, which takes in the terminator after the text.
    EXPECT_EQ(std::memcmp(s.text, "abcx\0y", 7), 0);

    EXPECT_EQ(wString_Set(&s, nullptr), 0);
    EXPECT_EQ(s.length, 6u) << "none leaves the string unchanged";
    EXPECT_EQ(wString_Set(&s, "hello"), 0);
    EXPECT_EQ(Text(s), "hello");
    ExpectSound(s);
    // The count cuts the source short: five bytes of "world!!" are taken.
    EXPECT_EQ(wString_SetBuffer(&s, "world!!", 5), 0);
    EXPECT_EQ(Text(s), "world");
    // As with Append, a count of 0 means measure up to the NUL, not store an empty text.
    EXPECT_EQ(wString_SetBuffer(&s, "ab", 0), 0);
    EXPECT_EQ(Text(s), "ab");
    ExpectSound(s);

    ::wString other{};
    ASSERT_EQ(wString_Initialize(&other, 4), 0);
    ASSERT_EQ(wString_Put(&other, "-cd-"), 0);
    EXPECT_EQ(wString_Concat(&s, &other), 0);
    EXPECT_EQ(Text(s), "ab-cd-");
    wString_Dispose(&other);
}

TEST_F(wString, OwnTextAsSource)
{
    // Growth moves the memory while the source is still being read.
    ASSERT_EQ(wString_Put(&s, "abcdef"), 0);
    // Twelve bytes do not fit in a capacity of 8, so the block grows while the source is that same
    // block. A source address kept from before the growth would be stale, and a length read after
    // the update would be wrong.
    EXPECT_EQ(wString_Concat(&s, &s), 0);
    EXPECT_EQ(Text(s), "abcdefabcdef");
    // Here the source arrives as a bare pointer with count 0, so its 12 bytes must be measured
    // before the copy overwrites the terminator that ends them.
    EXPECT_EQ(wString_Append(&s, s.text, 0), 0);
    EXPECT_EQ(Text(s), "abcdefabcdefabcdefabcdef");
    // Offset 18 of 24 leaves the last six bytes as the source. Set must not clear the old text
    // before copying, or it would wipe what it is about to read.
    EXPECT_EQ(wString_Set(&s, s.text + 18), 0);
    EXPECT_EQ(Text(s), "abcdef");
    ExpectSound(s);
}

TEST_F(wString, ClearAndTrim)
{
    ASSERT_EQ(wString_Put(&s, "0123456789abcdef"), 0);
    // Kept to show at the end that neither trimming nor clearing gives memory back.
    uint32_t capacity = s.capacity;
    EXPECT_EQ(wString_TrimStart(&s, 4), 0);
    EXPECT_EQ(Text(s), "456789abcdef");
    EXPECT_EQ(wString_TrimEnd(&s, 3), 0);
    EXPECT_EQ(Text(s), "456789abc");
    ExpectSound(s);
    // A count beyond the length empties the string and still succeeds; the subtraction must not
    // wrap below zero. TrimStart follows the same rule below.
    EXPECT_EQ(wString_TrimEnd(&s, 100), 0);
    EXPECT_EQ(s.length, 0u);
    ASSERT_EQ(wString_Put(&s, "xyz"), 0);
    EXPECT_EQ(wString_TrimStart(&s, 100), 0);
    EXPECT_EQ(s.length, 0u);
    ASSERT_EQ(wString_Put(&s, "xyz"), 0);
    EXPECT_EQ(wString_Clear(&s), 0);
    EXPECT_EQ(s.capacity, capacity);
    ExpectSound(s);
}

TEST_F(wString, UseAfterDisposeStartsAgain)
{
    // Disposing leaves a null text. Searches then find nothing, comparison treats the record as
    // empty, and the next Put allocates again; TearDown disposes of that new block.
    wString_Dispose(&s);
    EXPECT_EQ(wString_FindChar(&s, 'a'), -1);
    EXPECT_EQ(wString_Compare(&s, ""), 0);
    EXPECT_EQ(wString_Put(&s, "again"), 0);
    EXPECT_EQ(Text(s), "again");
    ExpectSound(s);
}

// ---- formatting ------------------------------------------------------------

TEST_F(wString, SprintfAppendsTheWholeText)
{
    // Unlike Append, formatting needs no spare bytes within the capacity: 8 characters fit in 8,
    // with the terminator in the extra byte behind them.
    EXPECT_EQ(wString_sprintf(&s, "%s", "12345678"), 0);
    EXPECT_EQ(Text(s), "12345678");
    EXPECT_EQ(s.capacity, 8u) << "exactly fills the free room";
    // No room is left at this point, so these 8 characters have to take the growing path, and the
    // text before them must survive it.
    EXPECT_EQ(wString_sprintf(&s, "-%d-%s", 42, "tail"), 0);
    EXPECT_EQ(Text(s), "12345678-42-tail");
    ExpectSound(s);

    // Far more than one step, so the needed size has to come from the formatted length rather than
    // from a fixed buffer.
    std::string big(5000, 'q');
    EXPECT_EQ(wString_sprintf(&s, "[%s]", big.c_str()), 0);
    EXPECT_EQ(Text(s), "12345678-42-tail[" + big + "]");
    EXPECT_EQ(s.capacity % s.growStep, 0u);
    ExpectSound(s);

    // The largest 64-bit value, printed through PRIu64 because the matching length modifier
    // differs between platforms.
    uint64_t big64 = 18446744073709551615ull;
    ASSERT_EQ(wString_Set(&s, ""), 0);
    EXPECT_EQ(wString_sprintf(&s, "%" PRIu64, big64), 0);
    EXPECT_EQ(Text(s), "18446744073709551615");
}

TEST_F(wString, SprintfFormattingErrorAppendsNothing)
{
    ASSERT_EQ(wString_Put(&s, "ab"), 0);
    // A wide character with no multibyte form in the C locale fails to format,
    // after the narrow part before it may already have been written.
    const wchar_t wide[] = {0x100, 0};
    // "ab" and "xyz" fit together in the 8 bytes, so the partial output may land directly behind
    // the text. It has to be zeroed again, which ExpectSound checks.
    EXPECT_EQ(wString_sprintf(&s, "%s%ls", "xyz", wide), -2);
    EXPECT_EQ(Text(s), "ab");
    ExpectSound(s);
    std::string big(100, 'z');
    // The same error with more narrow text than there is free room, so the failure also meets the
    // case where the output does not fit.
    EXPECT_EQ(wString_sprintf(&s, "%s%ls", big.c_str(), wide), -2);
    EXPECT_EQ(Text(s), "ab");
    ExpectSound(s);
}

// ---- searching and comparing ----------------------------------------------

TEST_F(wString, SearchingAndComparing)
{
    ASSERT_EQ(wString_Put(&s, "Hello World"), 0);
    EXPECT_EQ(wString_FindChar(&s, 'o'), 4);
    EXPECT_EQ(wString_FindChar(&s, 'z'), -1);
    EXPECT_EQ(wString_Compare(&s, "Hello World"), 0);
    // A text that is a prefix of the other sorts before it.
    EXPECT_LT(wString_Compare(&s, "Hello Worlds"), 0);
    EXPECT_GT(wString_Compare(&s, "Hello"), 0);
    EXPECT_EQ(wString_Contains(&s, "lo W"), 1);
    EXPECT_EQ(wString_Contains(&s, "low"), 0);
    EXPECT_EQ(wString_StartsWith(&s, "Hell"), 1);
    EXPECT_EQ(wString_StartsWith(&s, "hell"), 0);
    EXPECT_EQ(wString_EndsWith(&s, "World"), 1);
    // The searched text is one character longer than the string's 11. The answer must be no,
    // without computing a start position below zero.
    EXPECT_EQ(wString_EndsWith(&s, "Hello World!"), 0);
    EXPECT_EQ(wString_StartsWith(&s, "Hello World!"), 0);

    // The result is 0 when the given text matches the start of the string, ignoring case, and
    // otherwise the position of the first difference counted from 1. "help" differs at its fourth
    // letter, giving 4; the 11-character string runs out before the twelfth, giving 12.
    struct Row {
        const char *text;
        int result;
    } rows[] = {
        {"hello", 0}, {"HELLO WORLD", 0}, {"help", 4}, {"", 0},
        {"hello world and more", 12},  // the string ends first
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(wString_CaseCompare(&s, row.text), row.result);
    }
}

TEST_F(wString, SplitCountCountsOverlaps)
{
    // The count is the number of matches plus one, and the search moves on by one byte after a
    // match. "aaa" holds "aa" at 0 and at 1, giving 3. An empty separator matches nothing and
    // gives 1.
    struct Row {
        const char *text;
        const char *separator;
        int count;
    } rows[] = {
        {"a,b,c", ",", 3}, {"abc", ",", 1}, {"aaa", "aa", 3}, {"", ",", 1},
        {",,", ",", 3},    {"a, b, c", ", ", 3}, {"abc", "", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        ASSERT_EQ(wString_Set(&s, row.text), 0);
        EXPECT_EQ(wString_SplitCount(&s, row.separator), row.count);
    }
}

TEST_F(wString, JavaScriptValues)
{
    // The variables are preceded by a space, a tab or a newline in turn. "open" has no quote
    // followed by a semicolon anywhere after it, so its value never ends.
    ASSERT_EQ(wString_Put(&s,
                          "<script>\n var name = \"Kalle\";\tvar id = 42;\n"
                          "var quoted = \"a\"b\";\n var open = \"no end\n var neg = -7;"
                          " var last = 5;"),
              0);
    ::wString out{};
    ASSERT_EQ(wString_Initialize(&out, 8), 0);
    // Old content in the result shows that a found value replaces it instead of being appended.
    ASSERT_EQ(wString_Put(&out, "old"), 0);
    EXPECT_EQ(wString_GetJSStringValue(&s, "name", &out), 0);
    EXPECT_EQ(Text(out), "Kalle");
    EXPECT_EQ(wString_GetJSStringValue(&s, "quoted", &out), 0);
    EXPECT_EQ(Text(out), "a\"b") << "the value ends at a quote followed by a semicolon";
    // Three lookups fail in a row, and the result must still hold the last value found, so callers
    // have to go by the return value.
    EXPECT_EQ(wString_GetJSStringValue(&s, "open", &out), 1);
    EXPECT_EQ(wString_GetJSStringValue(&s, "missing", &out), 1);
    EXPECT_EQ(wString_GetJSStringValue(&s, "id", &out), 1) << "a number is no string";
    EXPECT_EQ(Text(out), "a\"b");

    int value = 99;
    EXPECT_EQ(wString_GetJSIntValue(&s, "id", &value), 0);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(wString_GetJSIntValue(&s, "neg", &value), 0);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(wString_GetJSIntValue(&s, "last", &value), 0) << "at the very end of the text";
    EXPECT_EQ(value, 5);
    // A marker value that the failing lookup must leave alone.
    value = 99;
    EXPECT_EQ(wString_GetJSIntValue(&s, "nothing", &value), 1);
    EXPECT_EQ(value, 99);

    // The text itself is left as it was.
    EXPECT_EQ(s.length, std::strlen(s.text));
    wString_Dispose(&out);
}

TEST_F(wString, JavaScriptVarNeedsABlankBefore)
{
    ::wString out{};
    ASSERT_EQ(wString_Initialize(&out, 8), 0);
    // The first "var" stands at the very start and the second follows a letter, so neither has a
    // blank before it; the third one supplies "z".
    ASSERT_EQ(wString_Put(&s, "var a = \"x\";avar a = \"y\"; var a = \"z\";"), 0);
    EXPECT_EQ(wString_GetJSStringValue(&s, "a", &out), 0);
    EXPECT_EQ(Text(out), "z");
    // An empty value is found, with result 0 and an empty text, which sets it apart from a missing
    // variable with result 1.
    ASSERT_EQ(wString_Set(&s, " var e = \"\";"), 0);
    EXPECT_EQ(wString_GetJSStringValue(&s, "e", &out), 0);
    EXPECT_EQ(Text(out), "");
    wString_Dispose(&out);
}

// ---- editing ----------------------------------------------------------------

TEST_F(wString, ReplaceChar)
{
    // A which of 0 replaces each match and returns their number. A positive one replaces just that
    // match and returns its index from 0, so the third dot of "a.b.c.d" gives 5. -1 picks the last
    // match. When the chosen match does not exist, the result is -1 and the text stays.
    struct Row {
        const char *text;
        int which;
        int result;
        const char *after;
    } rows[] = {
        {"a.b.c.d", 0, 3, "a_b_c_d"}, {"a.b.c.d", 1, 1, "a_b.c.d"}, {"a.b.c.d", 3, 5, "a.b.c_d"},
        {"a.b", 2, -1, "a.b"},        {"a.b.c", -1, 3, "a.b_c"},   {"abc", -1, -1, "abc"},
        {"abc", 0, 0, "abc"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.text) + " which " + std::to_string(row.which));
        ASSERT_EQ(wString_Set(&s, row.text), 0);
        EXPECT_EQ(wString_ReplaceChar(&s, '.', '_', row.which), row.result);
        EXPECT_EQ(Text(s), row.after);
    }
}

TEST_F(wString, ReplaceAll)
{
    // The search continues behind each match, so "aaaa" holds "aa" twice here, whereas SplitCount
    // would find it three times. An empty search text matches nothing; otherwise the scan could
    // never advance.
    struct Row {
        const char *text;
        const char *search;
        const char *replacement;
        const char *after;
    } rows[] = {
        {"a.b.c", ".", "::", "a::b::c"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},  // no overlaps, from the start
        {"abcabc", "abc", "", ""},
        {"abc", "", "x", "abc"},
        {"abc", "z", "x", "abc"},
        {"x", "x", "a much longer replacement than the step", "a much longer replacement than the step"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        ASSERT_EQ(wString_Set(&s, row.text), 0);
        // Only the absence of an error is checked, since rows with no match are in the table too.
        EXPECT_GE(wString_ReplaceAll(&s, row.search, row.replacement), 0);
        EXPECT_EQ(Text(s), row.after);
        ExpectSound(s);
    }
}

TEST_F(wString, Split)
{
    // Each separator yields one more part, and empty parts are kept: the three commas of "a,,b,"
    // give four parts. An empty text gives one empty part, so there is always at least one record
    // to release in these rows.
    struct Row {
        const char *text;
        const char *separator;
        std::vector<std::string> parts;
    } rows[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {"abc", ",", {"abc"}},
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"one<>two<>three", "<>", {"one", "two", "three"}},
        {"abc", "", {"abc"}},
        {"", ",", {""}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        ASSERT_EQ(wString_Set(&s, row.text), 0);
        ::wString *parts = nullptr;
        int n = wString_Split(&s, row.separator, &parts);
        // Fatal on purpose: the loop below indexes both lists by n.
        ASSERT_EQ(n, static_cast<int>(row.parts.size()));
        ASSERT_NE(parts, nullptr);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(Text(parts[i]), row.parts[static_cast<size_t>(i)]);
            // The parts get a step of their own, not the 8 of the string they were cut from.
            EXPECT_EQ(parts[i].growStep, 64u);
            ExpectSound(parts[i]);
            wString_Dispose(&parts[i]);
        }
        // The caller owns the array and the text in each record. The records live inside the
        // array, so they are disposed of first.
        WAllocator_Free(parts);
    }
    // A part longer than the parts' step.
    std::string long1(150, 'x');
    ASSERT_EQ(wString_Set(&s, (long1 + ";y").c_str()), 0);
    ::wString *parts = nullptr;
    ASSERT_EQ(wString_Split(&s, ";", &parts), 2);
    EXPECT_EQ(Text(parts[0]), long1);
    EXPECT_EQ(Text(parts[1]), "y");
    wString_Dispose(&parts[0]);
    wString_Dispose(&parts[1]);
    WAllocator_Free(parts);
}

TEST_F(wString, ToJSONSafe)
{
    // Five of the 15 bytes need an escape (two quotes, the slash, the tab and the backslash). Each
    // turns into two bytes, so the text grows to 20.
    ASSERT_EQ(wString_Put(&s, "say \"hi\"/\tnow\\\x01"), 0);
    EXPECT_EQ(wString_ToJSONSafe(&s), 0);
    EXPECT_EQ(Text(s), "say \\\"hi\\\"\\/\\tnow\\\\\x01") << "0x01 passes unchanged";
    ExpectSound(s);
}

TEST_F(wString, ToJSONSafeReadsBackInPython)
{
    // Every escape the function makes, plus UTF-8 text, as a JSON string.
    std::string original = "a\bb\tc\nd\fe\rf\"g/h\\i \xC3\xA5\xC3\x84\xC2\xB0 {[]}:,";
    ASSERT_EQ(wString_SetBuffer(&s, original.data(), static_cast<uint32_t>(original.size())), 0);
    ASSERT_EQ(wString_ToJSONSafe(&s), 0);
    int exitCode = -1;
    // The output is put between quotes and parsed as JSON. Python's parser rejects raw control
    // characters within a string, so a forgotten escape ends in a non-zero exit code rather than
    // in a wrong text.
    std::string out = Test_RunPython(
        "import sys, json\n"
        "data = sys.stdin.buffer.read().decode('utf-8')\n"
        "sys.stdout.buffer.write(json.loads('\"' + data + '\"').encode('utf-8'))\n",
        Text(s), &exitCode);
    ASSERT_EQ(exitCode, 0);
    EXPECT_EQ(out, original);
}

TEST_F(wString, RemoveJSONUnsafeKeepsTheFixedSet)
{
    // Every byte value once; the kept set is computed by Python from the set's
    // UTF-8 text, independently of the table in the module.
    std::string all;
    // Starts at 1, which leaves 255 bytes and no NUL among them.
    for (int b = 1; b < 256; b++)
        all.push_back(static_cast<char>(b));
    ASSERT_EQ(wString_SetBuffer(&s, all.data(), static_cast<uint32_t>(all.size())), 0);
    int removed = wString_RemoveJSONUnsafe(&s);
    int exitCode = -1;
    std::string expected = Test_RunPython(
        "import sys\n"
        "keep = set(\" !$#%&'()*+'-,./\u00b00123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
        "\u00c5\u00c4\u00d6[]_abcdefghijklmnopqrstuvwxyz\u00e5\u00e4\u00f6{|}~\".encode('utf-8'))\n"
        "sys.stdout.buffer.write(bytes(b for b in range(1, 256) if b in keep))\n",
        "", &exitCode);
    ASSERT_EQ(exitCode, 0);
    EXPECT_EQ(Text(s), expected);
    EXPECT_EQ(removed, 255 - static_cast<int>(expected.size()));
    ExpectSound(s);
    EXPECT_EQ(wString_Contains(&s, "\""), 0);
    EXPECT_EQ(wString_Contains(&s, "\\"), 0);
    EXPECT_EQ(wString_Contains(&s, "^"), 0);
    EXPECT_EQ(wString_Contains(&s, "`"), 0);
}

TEST_F(wString, CaseMapping)
{
    ASSERT_EQ(wString_Put(&s, "\xC3\xA5sa Berg"), 0);
    // Counts changed letters, not bytes: the two-byte first letter, s, a, e, r and g make 6, as B
    // is already a capital. Going back down, B changes as well, which makes 7.
    EXPECT_EQ(wString_toUpper(&s), 6);
    EXPECT_EQ(Text(s), "\xC3\x85SA BERG");
    EXPECT_EQ(wString_toLower(&s), 7);
    EXPECT_EQ(Text(s), "\xC3\xA5sa berg");
}

TEST_F(wString, Base64BothWays)
{
    ASSERT_EQ(wString_Put(&s, "x="), 0);
    EXPECT_EQ(wString_AppendAsBase64(&s, "foobar", 6), 0);
    EXPECT_EQ(Text(s), "x=Zm9vYmFy");
    // Each call encodes its bytes as a unit of its own, so a single byte becomes two characters
    // and two padding signs, whatever was appended before.
    EXPECT_EQ(wString_AppendAsBase64(&s, "f", 1), 0);
    EXPECT_EQ(Text(s), "x=Zm9vYmFyZg==");
    ExpectSound(s);

    ASSERT_EQ(wString_Set(&s, "<"), 0);
    // Twelve characters decode to nine bytes, two of them zero. The sample also uses both "/" and
    // "+", and the expected text needs an explicit length because of the zeros.
    const char *text = "AAEC/wB+Zm9v";
    EXPECT_EQ(wString_AppendBase64(&s, text, static_cast<uint32_t>(std::strlen(text))), 0);
    EXPECT_EQ(Text(s), std::string("<\x00\x01\x02\xff\x00~foo", 10));
    // "YQ==" gives "a"; the group after the padding is ignored without an error.
    EXPECT_EQ(wString_AppendBase64(&s, "YQ==YWJj", 8), 0) << "stops at the padding";
    EXPECT_EQ(Text(s), std::string("<\x00\x01\x02\xff\x00~fooa", 11));
    ExpectSound(s);

    // A long round trip through growth.
    std::string bytes;
    // 7 is odd, so the cast runs through all 256 byte values before repeating. The 3000 bytes form
    // 1000 groups of three, hence 4000 characters without padding.
    for (int i = 0; i < 3000; i++)
        bytes.push_back(static_cast<char>(i * 7));
    ::wString enc{};
    ASSERT_EQ(wString_Initialize(&enc, 16), 0);
    ASSERT_EQ(wString_AppendAsBase64(&enc, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    EXPECT_EQ(enc.length, 4000u);
    ASSERT_EQ(wString_Set(&s, ""), 0);
    ASSERT_EQ(wString_AppendBase64(&s, enc.text, enc.length), 0);
    EXPECT_EQ(Text(s), bytes);
    wString_Dispose(&enc);
}

TEST_F(wString, ConvertEncodingMatchesPythonLatin1)
{
    std::string latin1;
    for (int b = 1; b < 256; b++)
        latin1.push_back(static_cast<char>(b));
    ASSERT_EQ(wString_SetBuffer(&s, latin1.data(), static_cast<uint32_t>(latin1.size())), 0);

    // A fresh string has encoding 0, so there is nothing to convert; 1 reports that and the bytes
    // stay as they are.
    EXPECT_EQ(wString_ConvertEncoding(&s, 0), 1) << "already UTF-8";
    EXPECT_EQ(wString_ConvertEncoding(&s, 1), 1);
    EXPECT_EQ(Text(s), latin1);

    // Setting the field converts nothing. It declares what the bytes are, and ConvertEncoding goes
    // by that.
    s.encoding = wString_Encoding_ISO8859_1;
    EXPECT_EQ(wString_ConvertEncoding(&s, 0), 0);
    int exitCode = -1;
    std::string expected = Test_RunPython(
        "import sys\n"
        "sys.stdout.buffer.write(bytes(range(1, 256)).decode('latin-1').encode('utf-8'))\n", "",
        &exitCode);
    ASSERT_EQ(exitCode, 0);
    EXPECT_EQ(Text(s), expected);
    ExpectSound(s);
    EXPECT_EQ(s.encoding, 0u);
    // The first call set the encoding back to 0. Without that, a second call would encode the
    // UTF-8 bytes again, turning C3 A9 into C3 83 C2 A9.
    EXPECT_EQ(wString_ConvertEncoding(&s, 0), 1) << "converted once only";
    EXPECT_EQ(Text(s), expected);
}

TEST_F(wString, ConvertEncodingGrowsTheMemory)
{
    // Five bytes need no growth when put in. The two high bytes double in the conversion, giving
    // 7, and the capacity is expected to grow just as it does for a 7-byte append.
    ASSERT_EQ(wString_Put(&s, "caf\xE9\xC5"), 0);
    EXPECT_EQ(s.capacity, 8u);
    s.encoding = wString_Encoding_ISO8859_1;
    EXPECT_EQ(wString_ConvertEncoding(&s, 0), 0);
    EXPECT_EQ(Text(s), "caf\xC3\xA9\xC3\x85");
    EXPECT_GT(s.capacity, 8u);
    ExpectSound(s);
}

// ---- files ------------------------------------------------------------------

TEST_F(wString, SaveReadAndAppendFiles)
{
    std::string content;
    // The pattern includes zero bytes, and its period of 251 does not line up with power-of-two
    // blocks, so a lost or repeated block would change the content.
    for (int i = 0; i < 10000; i++)
        content.push_back(static_cast<char>(i % 251));
    ASSERT_EQ(wString_SetBuffer(&s, content.data(), static_cast<uint32_t>(content.size())), 0);
    EXPECT_EQ(wString_SaveToFile(&s, "blob.bin", 0), 0);
    EXPECT_EQ(Test_ReadFile("blob.bin"), content);

    ::wString in{};
    ASSERT_EQ(wString_Initialize(&in, 32), 0);
    EXPECT_EQ(wString_ReadFromFile(&in, "blob.bin", 1), 0);
    EXPECT_EQ(Text(in), content);
    ExpectSound(in);
    // A second read is refused instead of appending or replacing; callers clear the string first.
    EXPECT_EQ(wString_ReadFromFile(&in, "blob.bin", 1), -5) << "the string must be empty";
    EXPECT_EQ(Text(in), content);

    // Save truncates, append adds.
    ASSERT_EQ(wString_Set(&s, "first\n"), 0);
    EXPECT_EQ(wString_SaveToFile(&s, "blob.bin", 0), 0);
    ASSERT_EQ(wString_Set(&s, "second\n"), 0);
    EXPECT_EQ(wString_AppendToFile(&s, "blob.bin", 0), 0);
    EXPECT_EQ(Test_ReadFile("blob.bin"), "first\nsecond\n");
    EXPECT_EQ(wString_AppendToFile(&s, "fresh.txt", 0), 0) << "appending creates the file";
    EXPECT_EQ(Test_ReadFile("fresh.txt"), "second\n");
    wString_Dispose(&in);
}

TEST_F(wString, FilesInFolders)
{
    ASSERT_EQ(mkdir("apps", 0755), 0);
    ASSERT_EQ(wString_Put(&s, "{\"version\":1}"), 0);
    EXPECT_EQ(wString_SaveToFilename(&s, "apps", "config.json", 0), 0);
    EXPECT_EQ(Test_ReadFile("apps/config.json"), "{\"version\":1}");

    ::wString in{};
    ASSERT_EQ(wString_Initialize(&in, 8), 0);
    EXPECT_EQ(wString_ReadFromFilename(&in, "apps", "config.json", 0), 0);
    EXPECT_EQ(Text(in), "{\"version\":1}");

    // An absolute path is used as it is.
    wString_Clear(&in);
    std::string absolute = Test_TempDir() + "/apps/config.json";
    EXPECT_EQ(wString_ReadFromFile(&in, absolute.c_str(), 0), 0);
    EXPECT_EQ(Text(in), "{\"version\":1}");

    // Saving does not create the missing folder.
    EXPECT_EQ(wString_SaveToFilename(&s, "no-such-folder", "x", 0), -2);
    std::string longName(2100, 'n');
    EXPECT_EQ(wString_SaveToFilename(&s, "apps", longName.c_str(), 0), -2);
    // Needed because reading into a string that holds text is refused with -5, which would hide
    // the result looked for here.
    wString_Clear(&in);
    EXPECT_EQ(wString_ReadFromFilename(&in, "apps", longName.c_str(), 0), -1);
    wString_Dispose(&in);
}

TEST_F(wString, ReadFromFileFailures)
{
    EXPECT_EQ(wString_ReadFromFile(&s, "missing.txt", 0), -1);
    ASSERT_TRUE(Test_WriteFile("empty.txt", ""));
    // An empty file has a code of its own, so it can be told apart from one that cannot be opened.
    EXPECT_EQ(wString_ReadFromFile(&s, "empty.txt", 0), -2);
    EXPECT_EQ(s.length, 0u);
}

TEST_F(wString, ReadOnlyFilesCanBeRead)
{
    ASSERT_TRUE(Test_WriteFile("readonly.txt", "line one\nline two\n"));
    // With no write permission, a reader that opens the file for writing as well would be turned
    // away.
    ASSERT_EQ(chmod("readonly.txt", 0444), 0);
    std::string path = Test_TempDir() + "/readonly.txt";
    // Answers a bit per failed check, so that it can also run in a child.
    auto check = [&path]() {
        // Bit 1 stands for a failed setup, 2 for reading the whole file and 4 for reading by line.
        // The sums stay well below the 100 used further down.
        int failed = 0;
        ::wString t{};
        if (wString_Initialize(&t, 8) != 0)
            return 1;
        if (wString_ReadFromFile(&t, path.c_str(), 0) != 0 ||
            std::string(t.text, t.length) != "line one\nline two\n")
            failed |= 2;
        // ReadLine adds to the text already there, so the whole-file content is dropped first.
        wString_Clear(&t);
        if (wString_OpenFile(&t, path.c_str()) != 0 || wString_ReadLine(&t) != 8)
            failed |= 4;
        wString_CloseFile(&t);
        wString_Dispose(&t);
        return failed;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    // Root may write anything, so the reading is done by an unprivileged child.
    ASSERT_EQ(chmod(Test_TempDir().c_str(), 0755), 0);
    // The folder was opened up to 0755 just before, so that the child can still reach the file
    // after giving up root.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        // _exit ends the child at once, so it neither runs the remaining tests nor flushes output
        // buffers copied from the parent.
        _exit(check());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself and not through a signal.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100)
        GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(wString, SaveReportsDataThatNeverReachedTheFile)
{
    // The file-size limit makes the kernel refuse bytes beyond 1000; the text
    // is small enough to sit in the stream's buffer until it is flushed.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when the limit is hit. Ignored, the write fails with
    // an error the module can report.
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string content(2000, 'd');
    ASSERT_EQ(wString_Set(&s, content.c_str()), 0);
    // The results are kept and checked after the limit is restored. A fatal check in between would
    // leave the limit in force for later tests.
    int saved = wString_SaveToFile(&s, "limited.txt", 0);
    int appended = wString_AppendToFile(&s, "limited.txt", 0);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(saved, -3);
    EXPECT_EQ(appended, -3);
}

TEST_F(wString, ReadLines)
{
    ASSERT_TRUE(Test_WriteFile("lines.txt", std::string("a\r\nb\n\nc")));
    EXPECT_EQ(wString_ReadLine(&s), -3) << "no file open";
    ASSERT_EQ(wString_OpenFile(&s, "lines.txt"), 0);
    // Opening again while a file is open answers 1 and does not restart it: the next read still
    // returns the first line.
    EXPECT_EQ(wString_OpenFile(&s, "lines.txt"), 1);
    // The result is the line's length without its end, so CR LF adds nothing to it.
    EXPECT_EQ(wString_ReadLine(&s), 1);
    EXPECT_EQ(Text(s), "a");
    wString_Clear(&s);
    EXPECT_EQ(wString_ReadLine(&s), 1);
    EXPECT_EQ(Text(s), "b");
    wString_Clear(&s);
    // An empty line gives 0, which is why the end of the file needs a negative result.
    EXPECT_EQ(wString_ReadLine(&s), 0);
    EXPECT_EQ(Text(s), "");
    // The last line has no line end: its text is delivered, yet the result is already -1. A caller
    // that stops at a negative result must look at the text first.
    EXPECT_EQ(wString_ReadLine(&s), -1);
    EXPECT_EQ(Text(s), "c");
    EXPECT_EQ(wString_ReadLine(&s), -1);
    EXPECT_EQ(wString_CloseFile(&s), 0);
    EXPECT_EQ(wString_CloseFile(&s), 1);
    EXPECT_EQ(wString_OpenFile(&s, "lines.txt"), 0) << "opens again after closing";
    EXPECT_EQ(wString_CloseFile(&s), 0);
    // A failed open leaves no file attached, so the close after it reports 1.
    EXPECT_EQ(wString_OpenFile(&s, "missing.txt"), -1);
    EXPECT_EQ(wString_CloseFile(&s), 1);
}

TEST_F(wString, ReadLineEndings)
{
    // LF CR is one line end as well; a lone CR ends a line; CR CR is two.
    ASSERT_TRUE(Test_WriteFile("ends.txt", std::string("one\n\rtwo\rthree\r\rfour\n")));
    ASSERT_EQ(wString_OpenFile(&s, "ends.txt"), 0);
    std::vector<std::string> lines;
    for (;;) {
        wString_Clear(&s);
        int n = wString_ReadLine(&s);
        // Safe to drop the text here, because this file ends with a line end and no unfinished
        // line can be left over.
        if (n < 0)
            break;
        EXPECT_EQ(static_cast<uint32_t>(n), s.length);
        lines.push_back(Text(s));
    }
    // After a lone CR the next byte already belongs to the following line and must not be lost:
    // "three" keeps its t. Of the two CRs in a row, the second ends an empty line.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "", "four"}));
    // A long line grows the string.
    wString_CloseFile(&s);
    std::string longLine(3000, 'L');
    ASSERT_TRUE(Test_WriteFile("long.txt", longLine + "\n"));
    // The earlier file had to be closed first; with it still open, this call would answer 1.
    ASSERT_EQ(wString_OpenFile(&s, "long.txt"), 0);
    wString_Clear(&s);
    EXPECT_EQ(wString_ReadLine(&s), 3000);
    EXPECT_EQ(Text(s), longLine);
    ExpectSound(s);
}

}  // namespace wString_tests

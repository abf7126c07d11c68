// VLog: levels, tag overrides, the record handed to sinks, the sink chain and
// the line format (checked against Python's datetime).

#include "Libs/VLog/VLog.h"

#include "Libs/Platform.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// One call of a sink's write function. The record is a plain struct copy whose pointers still
// refer to the writer's storage, so the text and the tag are also copied into strings that can be
// checked after VLog_Write has returned.
struct Seen {
    std::string sink;
    VLog_Record record;
    std::string text;
    std::string tag;
};
// The sink callbacks are plain functions without a test object, so their results gather in these
// globals; SetUp empties both.
std::vector<Seen> s_Seen;
std::vector<std::string> s_Flushed;

void Recorder_Write(VLog_Sink *sink, const VLog_Record *r)
{
    s_Seen.push_back({sink->name, *r, r->text, r->tag ? r->tag : "(none)"});
}

void Recorder_Flush(VLog_Sink *sink)
{
    s_Flushed.push_back(sink->name);
}

// Three kinds of sink: s_A takes every level and can flush, s_B starts at WRN and has no flush,
// s_NoWrite can only flush. The null callbacks are there to show that the chain skips them.
VLog_Sink s_A = {.name = "a", .minimumLevel = VLOG_TRC, .write = Recorder_Write, .flush = Recorder_Flush, .next = nullptr};
VLog_Sink s_B = {.name = "b", .minimumLevel = VLOG_WRN, .write = Recorder_Write, .flush = nullptr, .next = nullptr};
VLog_Sink s_NoWrite = {.name = "nowrite", .minimumLevel = VLOG_TRC, .write = nullptr, .flush = Recorder_Flush, .next = nullptr};

const char s_Tag[] = "Module";

class VLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // VLog_Initialize answers 1 when the logger is already running, so a shutdown comes first
        // to make the 0 below certain. The lists are cleared afterwards because a shutdown flushes
        // the sinks still in the chain, which adds to s_Flushed.
        VLog_Shutdown();
        ASSERT_EQ(VLog_Initialize(), 0);
        s_Seen.clear();
        s_Flushed.clear();
    }
    void TearDown() override { VLog_Shutdown(); }

    // Formats into a buffer filled with '#', so the terminator that strlen finds is one the
    // formatter wrote, and checks that the return value counts the characters before it. The size
    // must be at least 1, since with 0 nothing is written.
    static std::string Format(const VLog_Record &r, size_t size = 2048)
    {
        std::vector<char> buf(size + 1, '#');
        int n = VLog_FormatLine(&r, buf.data(), size);
        EXPECT_EQ((size_t)n, strlen(buf.data()));
        return std::string(buf.data(), (size_t)n);
    }
};

}  // namespace

TEST_F(VLog, InitializeTwiceAnswersAlready)
{
    EXPECT_EQ(VLog_Initialize(), 1);
    VLog_Shutdown();
    EXPECT_EQ(VLog_Initialize(), 0);
}

TEST_F(VLog, LevelTexts)
{
    const char *names[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL", "OFF"};
    for (int i = 0; i <= 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(VLog_LevelString(i), names[i]);
        int level = -1;
        EXPECT_EQ(VLog_LevelFromString(names[i], &level), 0);
        EXPECT_EQ(level, i);
    }
    EXPECT_STREQ(VLog_LevelString(7), "???");
    EXPECT_STREQ(VLog_LevelString(-1), "???");
    int level = 42;
    for (const char *bad : {"trc", "WARN", "", "ERR ", "???"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(VLog_LevelFromString(bad, &level), -1);
    }
    EXPECT_EQ(VLog_LevelFromString(nullptr, &level), -1);
    EXPECT_EQ(VLog_LevelFromString("INF", nullptr), -1);
    EXPECT_EQ(level, 42);
    EXPECT_EQ(VLog_GetCompileLevel(), 3);
}

TEST_F(VLog, GlobalLevelFilters)
{
    EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_TRC);
    EXPECT_EQ(VLog_ShouldLog(VLOG_TRC, s_Tag), 1);
    VLog_SetGlobalLevel(VLOG_WRN);
    EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_WRN);
    EXPECT_EQ(VLog_ShouldLog(VLOG_INF, s_Tag), 0);
    EXPECT_EQ(VLog_ShouldLog(VLOG_WRN, s_Tag), 1);
    EXPECT_EQ(VLog_ShouldLog(VLOG_INF, nullptr), 0);
    EXPECT_EQ(VLog_ShouldLog(VLOG_ERR, nullptr), 1);
    VLog_SetGlobalLevel(1);  // no clamping here
    EXPECT_EQ(VLog_GetGlobalLevel(), 1);
    // A fresh start goes back to TRC.
    VLog_Shutdown();
    VLog_Initialize();
    EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_TRC);
}

TEST_F(VLog, TagOverridesMatchByIdentity)
{
    // Arrays are used because two equal string literals may share one address, which would defeat
    // a test of identity.
    static const char sameText[] = "Module";  // another object, the same text
    VLog_SetGlobalLevel(VLOG_ERR);
    VLog_SetTagLevel(s_Tag, VLOG_DBG);
    EXPECT_EQ(VLog_ShouldLog(VLOG_DBG, s_Tag), 1);
    EXPECT_EQ(VLog_ShouldLog(VLOG_TRC, s_Tag), 0);
    EXPECT_EQ(VLog_ShouldLog(VLOG_DBG, sameText), 0);  // falls back to the global level

    // Setting by equal text updates the entry, which then holds the new object.
    VLog_SetTagLevel(sameText, VLOG_INF);
    EXPECT_EQ(VLog_ShouldLog(VLOG_INF, sameText), 1);
    // s_Tag lost its override when the entry took over the other pointer, so the global ERR
    // applies to it again and INF is dropped.
    EXPECT_EQ(VLog_ShouldLog(VLOG_INF, s_Tag), 0);

    // An override may also be stricter than the global level.
    VLog_SetGlobalLevel(VLOG_TRC);
    VLog_SetTagLevel(sameText, VLOG_OFF);
    EXPECT_EQ(VLog_ShouldLog(VLOG_FTL, sameText), 0);
    VLog_SetTagLevel(nullptr, VLOG_TRC);
}

TEST_F(VLog, AtMost32TagOverrides)
{
    // Overrides are matched by address, so each tag needs its own storage that stays in place
    // while the table refers to it.
    static char tags[40][8];
    VLog_SetGlobalLevel(VLOG_FTL);
    for (int i = 0; i < 40; i++) {
        snprintf(tags[i], sizeof tags[i], "t%d", i);
        VLog_SetTagLevel(tags[i], VLOG_TRC);
    }
    // t0 to t31 fill the table and t32 to t39 are dropped without an error, so t32 falls back to
    // the global FTL.
    EXPECT_EQ(VLog_ShouldLog(VLOG_TRC, tags[31]), 1);
    EXPECT_EQ(VLog_ShouldLog(VLOG_TRC, tags[32]), 0);
    // Updating one of the 32 still works when the table is full.
    VLog_SetTagLevel(tags[0], VLOG_ERR);
    EXPECT_EQ(VLog_ShouldLog(VLOG_WRN, tags[0]), 0);
    // Shutdown drops them.
    VLog_Shutdown();
    VLog_Initialize();
    // The restart reset the global level to TRC, which would let the check below pass the message
    // even without an override.
    VLog_SetGlobalLevel(VLOG_FTL);
    EXPECT_EQ(VLog_ShouldLog(VLOG_TRC, tags[1]), 0);
}

TEST_F(VLog, WriteStampsTheRecordAndWalksTheChainInOrder)
{
    VLog_AddSink(&s_A);
    VLog_AddSink(&s_B);
    VLog_AddSink(&s_A);  // already there: stays first
    VLog_AddSink(&s_NoWrite);
    VLog_AddSink(nullptr);
    // Fixed clocks make both time stamps in the record exact values to compare.
    PlatformClock_SetWall(1700000000123ull);
    PlatformClock_SetMonotonic(777);

    VLog_Write(VLOG_INF, s_Tag, "src/x.cpp", 70000, "value %d of %s", 5, "ten");
    ASSERT_EQ(s_Seen.size(), 1u);  // b wants WRN and above
    const Seen &s = s_Seen[0];
    EXPECT_EQ(s.sink, "a");
    EXPECT_EQ(s.record.wall, 1700000000123ull);
    EXPECT_EQ(s.record.monotonic, 777u);
    EXPECT_EQ(s.record.level, VLOG_INF);
    // Compares pointers, not text: the record carries the caller's own tag object.
    EXPECT_EQ(s.record.tag, s_Tag);
    EXPECT_STREQ(s.record.source, "src/x.cpp");
    // The line number is kept modulo 65536, so 70000 arrives as 4464.
    EXPECT_EQ(s.record.line, 70000 % 65536);
    EXPECT_EQ(s.text, "value 5 of ten");
    EXPECT_EQ(s.record.length, 14u);

    s_Seen.clear();
    VLog_Write(VLOG_ERR, nullptr, nullptr, 1, "%s", "bad");
    ASSERT_EQ(s_Seen.size(), 2u);
    EXPECT_EQ(s_Seen[0].sink, "a");
    EXPECT_EQ(s_Seen[1].sink, "b");
    EXPECT_EQ(s_Seen[1].tag, "(none)");

    VLog_FlushAll();
    // b is passed over for lack of a flush function, while nowrite is flushed although it never
    // receives a record.
    EXPECT_EQ(s_Flushed, (std::vector<std::string>{"a", "nowrite"}));
}

TEST_F(VLog, WriteCutsLongMessagesAndToleratesNoFormat)
{
    VLog_AddSink(&s_A);
    std::string longText(2000, 'L');
    VLog_Write(VLOG_INF, s_Tag, nullptr, 0, "%s", longText.c_str());
    ASSERT_EQ(s_Seen.size(), 1u);
    // Of the 2000 characters 1023 remain, and the record's length gives the cut size, not the
    // original one.
    EXPECT_EQ(s_Seen[0].text, std::string(1023, 'L'));
    EXPECT_EQ(s_Seen[0].record.length, 1023u);
    s_Seen.clear();
    // A null format still reaches the sink, as an empty text and not a null pointer, which the
    // recorder could not turn into a string.
    VLog_Write(VLOG_INF, s_Tag, nullptr, 0, nullptr);
    ASSERT_EQ(s_Seen.size(), 1u);
    EXPECT_EQ(s_Seen[0].text, "");
    EXPECT_EQ(s_Seen[0].record.length, 0u);
}

TEST_F(VLog, NothingIsWrittenOutsideInitializeAndShutdown)
{
    VLog_AddSink(&s_A);
    VLog_Shutdown();
    EXPECT_EQ(s_Flushed, (std::vector<std::string>{"a"}));  // the shutdown flushed it
    // FTL is the highest level a message can have, so the level filter cannot be what stops it.
    VLog_Write(VLOG_FTL, s_Tag, nullptr, 0, "lost");
    EXPECT_TRUE(s_Seen.empty());
    // Re-initialised: the old chain is gone.
    VLog_Initialize();
    VLog_Write(VLOG_FTL, s_Tag, nullptr, 0, "nobody listens");
    EXPECT_TRUE(s_Seen.empty());
    VLog_AddSink(&s_B);
    VLog_Write(VLOG_FTL, s_Tag, nullptr, 0, "b listens");
    ASSERT_EQ(s_Seen.size(), 1u);
    EXPECT_EQ(s_Seen[0].sink, "b");
}

TEST_F(VLog, FormatLine)
{
    // The length stays 0 throughout, yet the text is printed in full: the formatter relies on the
    // text's terminator.
    VLog_Record r{};
    r.wall = 1700000000123ull;  // 2023-11-14 22:13:20.123 UTC
    r.level = VLOG_WRN;
    r.tag = "File";
    r.source = "Libs/File.cpp";
    r.line = 42;
    r.text = "File_Open: failed";
    EXPECT_EQ(Format(r), "{2023-11-14 22:13:20.123}{WRN}{File} File_Open: failed (Libs/File.cpp:42)");
    // The source is still set but is left out for INF; of the levels tried here, WRN and the
    // unknown 9 show it, INF and DBG do not.
    r.level = VLOG_INF;
    EXPECT_EQ(Format(r), "{2023-11-14 22:13:20.123}{INF}{File} File_Open: failed");
    r.level = VLOG_FTL;
    r.source = nullptr;
    EXPECT_EQ(Format(r), "{2023-11-14 22:13:20.123}{FTL}{File} File_Open: failed");
    r.level = 9;
    r.tag = nullptr;
    r.source = "s.c";
    EXPECT_EQ(Format(r), "{2023-11-14 22:13:20.123}{???}{-} File_Open: failed (s.c:42)");
    r.text = nullptr;
    r.level = VLOG_DBG;
    EXPECT_EQ(Format(r), "{2023-11-14 22:13:20.123}{DBG}{-} ");
}

TEST_F(VLog, FormatLineCutsToTheBuffer)
{
    VLog_Record r{};
    r.wall = 0;
    r.level = VLOG_ERR;
    r.tag = "T";
    r.source = "path/to/source.cpp";
    r.line = 7;
    r.text = "message";
    const std::string full = "{1970-01-01 00:00:00.000}{ERR}{T} message (path/to/source.cpp:7)";
    EXPECT_EQ(Format(r), full);
    // The full line has 64 characters, so 65 is the first size that holds it with its terminator
    // and 64 loses the closing parenthesis. Size 40 cuts inside the message, 45 inside the source
    // path, and 1 leaves only the terminator.
    for (size_t size : {1u, 10u, 40u, 45u, 50u, 64u, 65u, 66u, 200u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(Format(r, size), full.substr(0, size - 1));
    }
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(VLog_FormatLine(&r, nullptr, 10), 0);
    EXPECT_EQ(VLog_FormatLine(&r, buf, 0), 0);
    // Must be checked before the next call, which empties the buffer: size 0 touches nothing,
    // whereas a null record still yields an empty string.
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(VLog_FormatLine(nullptr, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST_F(VLog, FormatLineDatesAgreeWithPython)
{
    // The dates sit on calendar edges: 2000 is a leap year, 2100 is not, and 1709251199500 is the
    // last half second of 2024-02-29.
    const uint64_t times[] = {0ull, 951782400999ull /* 2000-02-29 */, 1709251199500ull,
                              4107542400001ull /* 2100-03-01 */, 2147483648000ull /* past 2038 */,
                              253402300799999ull /* 9999-12-31 23:59:59.999 */};
    std::ostringstream in;
    for (uint64_t t : times)
        in << t << "\n";
    // Adding a timedelta to a plain 1970 datetime keeps the local time zone out of the expected
    // lines.
    std::string expected = Test_RunPython(
        "import sys,datetime\n"
        "for l in sys.stdin:\n"
        "  ms=int(l)\n"
        "  d=datetime.datetime(1970,1,1)+datetime.timedelta(milliseconds=ms)\n"
        "  print('{%s.%03d}{INF}{-} x' % (d.strftime('%Y-%m-%d %H:%M:%S'), ms % 1000))\n",
        in.str());
    std::string got;
    for (uint64_t t : times) {
        VLog_Record r{};
        r.wall = t;
        r.level = VLOG_INF;
        r.text = "x";
        got += Format(r) + "\n";
    }
    EXPECT_EQ(got, expected);

    // Beyond the four-digit year the bracket form is used.
    VLog_Record r{};
    // One millisecond after the last time in the table above, which would need the year 10000; the
    // date is then dropped altogether.
    r.wall = 253402300800000ull;
    r.level = VLOG_WRN;
    r.tag = "T";
    r.text = "late";
    EXPECT_EQ(Format(r), "[WRN][T] late");
}

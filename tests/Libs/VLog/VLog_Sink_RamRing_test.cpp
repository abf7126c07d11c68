// VLog_Sink_RamRing: eviction of whole records, counts, and the replay.

#include "Libs/VLog/VLog_Sink_RamRing.h"

#include "Libs/Platform.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An owned copy of one replayed record, so the checks can run after the dump has returned.
struct Replayed {
    int level;
    std::string text;
    bool bare;  // no tag, no source, zero times
};
std::vector<Replayed> s_Replayed;

void Collect_Write(VLog_Sink *, const VLog_Record *r)
{
    // The text is taken by its length, so no terminating zero is needed.
    s_Replayed.push_back({r->level, std::string(r->text, r->length),
                          !r->tag && !r->source && r->line == 0 && r->wall == 0 && r->monotonic == 0});
}

// Handed straight to the dump and never added to the logger. It accepts the lowest level, so the
// filtering seen in the tests comes from the dump's own level argument.
VLog_Sink s_Collect = {.name = "collect", .minimumLevel = VLOG_TRC, .write = Collect_Write, .flush = nullptr, .next = nullptr};

const char s_Tag[] = "Ring";

class VLog_Sink_RamRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        VLog_Shutdown();
        VLog_Initialize();
        VLog_Sink_RamRing_Initialize(VLOG_TRC);
        s_Replayed.clear();
    }
    void TearDown() override { VLog_Shutdown(); }

    // A message whose formatted line is exactly lineLength characters,
    // numbered so that the order can be checked.
    static std::string MessageFor(size_t lineLength, int n)
    {
        // An empty text is formatted first to measure the prefix, here 37 characters: 25 for the
        // time, 5 for {INF}, 6 for {Ring} and a space. For length 200 and n = 7, "7:" then takes 2
        // characters and 161 fill characters follow. lineLength must cover prefix and number, or
        // the unsigned subtraction wraps.
        VLog_Record r{};
        r.wall = SystemWall();
        r.level = VLOG_INF;
        r.tag = s_Tag;
        r.text = "";
        char buf[256];
        size_t prefix = (size_t)VLog_FormatLine(&r, buf, sizeof buf);
        std::string m = std::to_string(n) + ":";
        m += std::string(lineLength - prefix - m.size(), 'm');
        return m;
    }
    static uint64_t SystemWall()
    {
        uint64_t ms = 0;
        Platform_ReadWallClock(&ms);
        return ms;
    }
};

}  // namespace

TEST_F(VLog_Sink_RamRing, KeepsTheNewestLinesWhole)
{
    // 200-character lines take 203 bytes each: 50 fit in 10240.
    for (int i = 0; i < 100; i++)
        VLog_Write(VLOG_INF, s_Tag, nullptr, 0, "%s", MessageFor(200, i).c_str());
    EXPECT_EQ(VLog_Sink_RamRing_Count(), 50u);
    EXPECT_EQ(VLog_Sink_RamRing_DroppedCount(), 50u);

    VLog_Sink_RamRing_Dump(&s_Collect, VLOG_TRC);
    ASSERT_EQ(s_Replayed.size(), 50u);
    for (int i = 0; i < 50; i++) {
        SCOPED_TRACE(i);
        const Replayed &r = s_Replayed[(size_t)i];
        EXPECT_EQ(r.level, VLOG_INF);
        // A replayed record carries the whole formatted line as its text, with the other fields
        // empty, so the receiving sink has no prefix to add.
        EXPECT_TRUE(r.bare);
        EXPECT_EQ(r.text.size(), 200u);
        EXPECT_NE(r.text.find("}{INF}{Ring} " + std::to_string(50 + i) + ":"), std::string::npos) << r.text;
    }
}

TEST_F(VLog_Sink_RamRing, DumpFiltersByLevelAndLeavesTheRingAlone)
{
    // Mixed sizes, so that records straddle the end of the ring.
    int levels[] = {VLOG_TRC, VLOG_INF, VLOG_ERR, VLOG_WRN, VLOG_DBG, VLOG_FTL};
    // Lengths run from 60 to 559 before the source suffix, and 60 still leaves room for the prefix
    // and a three-digit number.
    for (int i = 0; i < 300; i++)
        VLog_Write(levels[i % 6], s_Tag, "f.c", 1, "%s", MessageFor(60 + (size_t)(i * 37 % 500), i).c_str());
    uint32_t count = VLog_Sink_RamRing_Count();
    // A written line is either still held or counted as dropped.
    EXPECT_EQ(count + VLog_Sink_RamRing_DroppedCount(), 300u);

    VLog_Sink_RamRing_Dump(&s_Collect, VLOG_TRC);
    std::vector<Replayed> all = s_Replayed;
    ASSERT_EQ(all.size(), count);
    // The newest line is the last one written, whole.
    EXPECT_NE(all.back().text.find(" 299:"), std::string::npos);
    EXPECT_EQ(all.back().text.size(), 60 + (size_t)(299 * 37 % 500) + std::string(" (f.c:1)").size());

    s_Replayed.clear();
    VLog_Sink_RamRing_Dump(&s_Collect, VLOG_WRN);
    size_t wanted = 0;
    // The expected number comes from the unfiltered replay, since which lines survive depends on
    // their sizes.
    for (const Replayed &r : all)
        wanted += r.level >= VLOG_WRN;
    EXPECT_EQ(s_Replayed.size(), wanted);
    for (const Replayed &r : s_Replayed)
        EXPECT_GE(r.level, VLOG_WRN);

    // Dumping changed nothing.
    EXPECT_EQ(VLog_Sink_RamRing_Count(), count);
    s_Replayed.clear();
    VLog_Sink_RamRing_Dump(&s_Collect, VLOG_TRC);
    ASSERT_EQ(s_Replayed.size(), all.size());
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_EQ(s_Replayed[i].text, all[i].text);
}

TEST_F(VLog_Sink_RamRing, MinimumLevelEmptyLinesAndMissingTargets)
{
    VLog_Sink_RamRing_Initialize(VLOG_WRN);  // again: resets and keeps one chain entry
    VLog_Write(VLOG_INF, s_Tag, nullptr, 0, "below");
    VLog_Write(VLOG_WRN, s_Tag, nullptr, 0, "kept");
    EXPECT_EQ(VLog_Sink_RamRing_Count(), 1u);

    // An empty formatted line is not stored.
    g_VLog_Sink_RamRing.write(&g_VLog_Sink_RamRing, nullptr);
    EXPECT_EQ(VLog_Sink_RamRing_Count(), 1u);

    VLog_Sink noWrite = {.name = "x", .minimumLevel = VLOG_TRC, .write = nullptr, .flush = nullptr, .next = nullptr};
    VLog_Sink_RamRing_Dump(nullptr, VLOG_TRC);
    VLog_Sink_RamRing_Dump(&noWrite, VLOG_TRC);
    // The ring as its own target must not store its line a second time, so the count stays at 1.
    VLog_Sink_RamRing_Dump(&g_VLog_Sink_RamRing, VLOG_TRC);
    EXPECT_EQ(VLog_Sink_RamRing_Count(), 1u);

    VLog_Sink_RamRing_Initialize(VLOG_TRC);
    EXPECT_EQ(VLog_Sink_RamRing_Count(), 0u);
    EXPECT_EQ(VLog_Sink_RamRing_DroppedCount(), 0u);
    VLog_Sink_RamRing_Dump(&s_Collect, VLOG_TRC);
    EXPECT_TRUE(s_Replayed.empty());
}

// VLogLimit: one line per second per kind on the manual clock, the count of
// the held-back lines on the next one, and a fresh logger opening every limit.

#include "Libs/VLog/VLogLimit.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

namespace {

const char s_Tag[] = "Flood";

class VLogLimitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Platform_SetClockKind(PlatformClock_Manual, kTestWallStartMs, kTestMonoStartMs);
        VLog_Shutdown();
        ASSERT_EQ(VLog_Initialize(), 0);
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
    }
    void TearDown() override { VLog_Shutdown(); }

    // Both kinds are call sites of their own.
    static void Crc(int i) { VLOG_LIMITED(VLOG_ERR, s_Tag, "bad CRC %i", i); }
    static void Length(int i) { VLOG_LIMITED(VLOG_WRN, s_Tag, "bad length %i", i); }
};

TEST_F(VLogLimitTest, OneLinePerSecondAndTheNextCarriesTheCount)
{
    for (int i = 0; i < 10; i++) {
        Crc(i);
        PlatformClock_Advance(50);
    }
    EXPECT_EQ(g_TestLog_TagLines, (std::vector<std::string>{"Flood|bad CRC 0"}));

    PlatformClock_Advance(500);  // 1000 ms after the first line
    Crc(10);
    Crc(11);
    ASSERT_EQ(g_TestLog_TagLines.size(), 2u);
    EXPECT_EQ(g_TestLog_TagLines[1], "Flood|bad CRC 10 (+9 suppressed)");

    // A quiet second: the next line has nothing to report.
    PlatformClock_Advance(5000);
    Crc(12);
    ASSERT_EQ(g_TestLog_TagLines.size(), 3u);
    EXPECT_EQ(g_TestLog_TagLines[2], "Flood|bad CRC 12 (+1 suppressed)");
    PlatformClock_Advance(1000);
    Crc(13);
    EXPECT_EQ(g_TestLog_TagLines.back(), "Flood|bad CRC 13");
}

TEST_F(VLogLimitTest, KindsAreLimitedApart)
{
    for (int i = 0; i < 3; i++) {
        Crc(i);
        Length(i);
    }
    EXPECT_EQ(g_TestLog_TagLines, (std::vector<std::string>{"Flood|bad CRC 0", "Flood|bad length 0"}));
}

TEST_F(VLogLimitTest, PassDecidesBeforeTheLevelAndACountIsTakenOnce)
{
    VLogLimit limit{};
    uint32_t held = 99;
    const uint64_t t = 1000000;
    EXPECT_EQ(VLogLimit_Pass(&limit, t, &held), 1);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(VLogLimit_Pass(&limit, t + 999, &held), 0);
    EXPECT_EQ(VLogLimit_Pass(&limit, t + 500, &held), 0);
    EXPECT_EQ(VLogLimit_Pass(&limit, t + 1000, &held), 1);
    EXPECT_EQ(held, 2u);
    // A clock set back (a test, or a restarted count) does not hold lines back.
    EXPECT_EQ(VLogLimit_Pass(&limit, t, &held), 1);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(VLogLimit_Pass(nullptr, t, &held), 0);

    // A line below the level still uses up its second: the next one within
    // it is counted, and the count goes to the next line that is let through.
    VLog_SetGlobalLevel(VLOG_ERR);
    Length(1);
    Length(2);
    VLog_SetGlobalLevel(VLOG_TRC);
    Length(3);
    EXPECT_TRUE(g_TestLog_TagLines.empty());
    PlatformClock_Advance(1000);
    Length(4);
    EXPECT_EQ(g_TestLog_TagLines, (std::vector<std::string>{"Flood|bad length 4 (+2 suppressed)"}));
}

TEST_F(VLogLimitTest, AFreshLoggerOpensEveryLimit)
{
    Crc(1);
    Crc(2);
    VLog_Shutdown();
    ASSERT_EQ(VLog_Initialize(), 0);
    VLog_AddSink(&g_TestLog_TagSink);
    Crc(3);
    EXPECT_EQ(g_TestLog_TagLines, (std::vector<std::string>{"Flood|bad CRC 1", "Flood|bad CRC 3"}));
}

TEST_F(VLogLimitTest, TheCountSurvivesALongText)
{
    const std::string text(3000, 'x');
    VLogLimit limit{};
    VLogLimit_Write(&limit, VLOG_ERR, s_Tag, __FILE__, __LINE__, "%s", text.c_str());
    VLogLimit_Write(&limit, VLOG_ERR, s_Tag, __FILE__, __LINE__, "%s", text.c_str());
    PlatformClock_Advance(1000);
    VLogLimit_Write(&limit, VLOG_ERR, s_Tag, __FILE__, __LINE__, "%s", text.c_str());
    ASSERT_EQ(g_TestLog_TagLines.size(), 2u);
    const std::string &last = g_TestLog_TagLines[1];
    EXPECT_LE(last.size(), std::string("Flood|").size() + 1023);
    EXPECT_EQ(last.substr(last.size() - 16), " (+1 suppressed)");
}

}  // namespace

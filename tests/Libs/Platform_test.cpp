// The platform layer: paths under the root and the manual clock.

#include "Libs/Platform.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

// Checks how paths are placed under a configurable root and how the wall and monotonic clocks move
// under test control. The root and the clock are shared state, so the root test puts back what it
// changed. The clock test runs as one sequence in which later values build on earlier ones.
TEST(Platform, AbsolutePathsResolveUnderTheRoot)
{
    std::string root = Test_TempDir() + "/root";
    EXPECT_EQ(Platform_Path("/etc/wrap.key"), root + "/etc/wrap.key");
    EXPECT_EQ(Platform_Path("config.json"), "config.json");

    char out[64];
    // Success returns the length without the NUL: 7 for "apps/x/" and 11 for the name.
    EXPECT_EQ(Platform_ResolvePath("apps/x/config.json", out, sizeof out), 18);
    EXPECT_STREQ(out, "apps/x/config.json");

    char tiny[8];
    // A result that does not fit fails and leaves an empty string, not a cut path.
    EXPECT_EQ(Platform_ResolvePath("/sys/class/gpio", tiny, sizeof tiny), -1);
    EXPECT_STREQ(tiny, "");
    EXPECT_EQ(Platform_ResolvePath(nullptr, out, sizeof out), -1);
}

TEST(Platform, NoRootGivesTheUnitsOwnPaths)
{
    std::string saved = Platform_GetRoot();
    Platform_SetRoot(nullptr);
    EXPECT_EQ(Platform_Path("/dev/ttyUSB4"), "/dev/ttyUSB4");
    // Trailing slashes are dropped, so the joined path has a single one.
    Platform_SetRoot("/some/where///");
    EXPECT_EQ(Platform_Path("/tmp"), "/some/where/tmp");
    Platform_SetRoot(saved.c_str());
}

TEST(Platform, ManualClockMovesOnlyWhenTold)
{
    uint64_t wall = 0, mono = 0;
    ASSERT_EQ(Platform_ReadWallClock(&wall), 0);
    ASSERT_EQ(Platform_ReadMonotonicClock(&mono), 0);
    EXPECT_EQ(wall, kTestWallStartMs);
    EXPECT_EQ(mono, kTestMonoStartMs);

    PlatformClock_Advance(1500);
    Platform_ReadWallClock(&wall);
    Platform_ReadMonotonicClock(&mono);
    EXPECT_EQ(wall, kTestWallStartMs + 1500);
    EXPECT_EQ(mono, kTestMonoStartMs + 1500);

    // A step moves the wall clock alone and is recorded.
    EXPECT_EQ(Platform_StepWallClock(1000), 0);
    Platform_ReadWallClock(&wall);
    Platform_ReadMonotonicClock(&mono);
    EXPECT_EQ(wall, 1000u);
    EXPECT_EQ(mono, kTestMonoStartMs + 1500);
    EXPECT_EQ(g_PlatformClockSteps.count, 1u);
    EXPECT_EQ(g_PlatformClockSteps.lastMs, 1000u);

    // The refusal holds for one step: it changes neither clock nor count, and the next step
    // succeeds.
    g_PlatformClockSteps.refuseNext = 1;
    EXPECT_EQ(Platform_StepWallClock(5000), -1);
    Platform_ReadWallClock(&wall);
    EXPECT_EQ(wall, 1000u);
    EXPECT_EQ(g_PlatformClockSteps.count, 1u);
    EXPECT_EQ(Platform_StepWallClock(5000), 0);
}

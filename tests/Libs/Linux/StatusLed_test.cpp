// StatusLed: the three LEDs on lines under the platform root, driven by passes
// at explicit monotonic times; the test reads the value files the passes wrote.

#include "Libs/Linux/StatusLed.h"

#include "Libs/Linux/SysfsGpio.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestGpio.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> &s_Lines = g_TestLog_TagLines;
VLog_Sink &s_Capture = g_TestLog_TagSink;


void NoSleep(uint32_t) {}




// The unit's LED lines, channels 0, 1 and 2.
const int kGpio[3] = {22, 18, 23};

std::string Value(int channel)
{
    return Test_ReadFile(TestGpio_File(kGpio[channel], "value"));
}

class StatusLedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::remove_all(TestGpio_Dir());
        fs::create_directories(TestGpio_Dir());
        ASSERT_TRUE(Test_WriteFile(TestGpio_Dir() + "/export", ""));
        for (int gpio : kGpio)
            TestGpio_MakeLine(gpio, "x");
        saved = g_SysfsGpio_Hooks;
        g_SysfsGpio_Hooks.sleepMs = NoSleep;
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        s_Lines.clear();
        now = SystemMonotonicMS(nullptr);
    }
    void TearDown() override
    {
        StatusLed_Dispose();
        g_SysfsGpio_Hooks = saved;
        VLog_Shutdown();
    }

    // Moves the manual clock by ms and runs one pass at the new time.
    void Pass(uint64_t ms)
    {
        PlatformClock_Advance(ms);
        now = SystemMonotonicMS(nullptr);
        StatusLed_Work(now);
    }

    SysfsGpioHooks saved;
    uint64_t now = 0;
};

TEST_F(StatusLedTest, InitiateSetsUpOutputsAndTurnsThemOff)
{
    EXPECT_EQ(StatusLed_Initiate(22, 18, 23), 0);
    for (int ch = 0; ch < 3; ch++) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(Value(ch), "0");
        EXPECT_EQ(Test_ReadFile(TestGpio_File(kGpio[ch], "direction")), "out");
        EXPECT_EQ(Test_ReadFile(TestGpio_File(kGpio[ch], "active_low")), "0");
    }
    EXPECT_TRUE(s_Lines.empty());
}

TEST_F(StatusLedTest, ModesOverTime)
{
    ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
    StatusLed_Set(0, StatusLed_Mode_On);
    StatusLed_Set(1, StatusLed_Mode_Blink1Hz);
    StatusLed_Set(2, StatusLed_Mode_Blink5Hz);

    // Record every level change per channel over two seconds of 10 ms passes.
    std::vector<uint64_t> changes[3];
    std::string last[3] = {"0", "0", "0"};
    const uint64_t start = now;
    StatusLed_Work(now);
    for (int step = 0; step <= 200; step++) {
        if (step > 0)
            Pass(10);
        for (int ch = 0; ch < 3; ch++) {
            std::string v = Value(ch);
            if (v != last[ch]) {
                changes[ch].push_back(now - start);
                last[ch] = v;
            }
        }
    }
    // On: turned on at the first pass and left alone.
    EXPECT_EQ(changes[0], (std::vector<uint64_t>{0}));
    // 1 Hz: on at the first pass (both phases start by flipping), then every 500 ms.
    EXPECT_EQ(changes[1], (std::vector<uint64_t>{0, 500, 1000, 1500, 2000}));
    // 5 Hz: every 100 ms.
    ASSERT_EQ(changes[2].size(), 21u);
    for (size_t i = 0; i < changes[2].size(); i++)
        EXPECT_EQ(changes[2][i], 100 * i);
    // At 2000 ms both blinks have flipped an even number of times after the first.
    EXPECT_EQ(Value(0), "1");
    EXPECT_EQ(Value(1), "1");
    EXPECT_EQ(Value(2), "1");
}

TEST_F(StatusLedTest, BlinkingChannelsRunInStep)
{
    ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
    StatusLed_Set(0, StatusLed_Mode_Blink1Hz);
    StatusLed_Work(now);
    Pass(250);
    // Channel 1 joins the slow blink half-way through a phase: it takes the
    // shared phase, it does not start its own.
    StatusLed_Set(1, StatusLed_Mode_Blink1Hz);
    Pass(10);
    EXPECT_EQ(Value(0), "1");
    EXPECT_EQ(Value(1), "1");
    for (int i = 0; i < 30; i++) {
        Pass(50);
        EXPECT_EQ(Value(0), Value(1));
    }
}

TEST_F(StatusLedTest, LevelsAreWrittenOnlyWhenTheyChange)
{
    ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
    StatusLed_Set(0, StatusLed_Mode_On);
    StatusLed_Work(now);
    ASSERT_EQ(Value(0), "1");
    // Something else scribbles on the file: a pass that wants the same level
    // does not write.
    ASSERT_TRUE(Test_WriteFile(TestGpio_File(22, "value"), "x"));
    Pass(700);
    EXPECT_EQ(Value(0), "x");
    // Setting the same mode again is no change either.
    StatusLed_Set(0, StatusLed_Mode_On);
    Pass(10);
    EXPECT_EQ(Value(0), "x");
}

TEST_F(StatusLedTest, ChannelBackToOffAndBadChannels)
{
    ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
    StatusLed_Set(1, StatusLed_Mode_Blink1Hz);
    StatusLed_Work(now);
    ASSERT_EQ(Value(1), "1");
    StatusLed_Set(1, StatusLed_Mode_Off);
    Pass(10);  // well inside the on phase: off at once
    EXPECT_EQ(Value(1), "0");

    // Channel numbers outside 0..2 do nothing.
    StatusLed_Set(3, StatusLed_Mode_On);
    StatusLed_Set(-1, StatusLed_Mode_On);
    Pass(10);
    for (int ch = 0; ch < 3; ch++)
        EXPECT_EQ(Value(ch), "0");

    // An unknown mode shows as off.
    StatusLed_Set(2, StatusLed_Mode_On);
    Pass(10);
    ASSERT_EQ(Value(2), "1");
    StatusLed_Set(2, 9);
    Pass(10);
    EXPECT_EQ(Value(2), "0");
}

TEST_F(StatusLedTest, NothingBeforeInitiateOrAfterDispose)
{
    StatusLed_Set(0, StatusLed_Mode_On);
    StatusLed_Work(now);
    EXPECT_EQ(Value(0), "x");

    // The mode set before initiation is not kept.
    ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
    Pass(10);
    EXPECT_EQ(Value(0), "0");

    StatusLed_Set(0, StatusLed_Mode_On);
    Pass(10);
    ASSERT_EQ(Value(0), "1");
    StatusLed_Dispose();
    EXPECT_EQ(Value(0), "0");  // dark on the way out
    StatusLed_Set(0, StatusLed_Mode_On);
    Pass(10);
    EXPECT_EQ(Value(0), "0");
    StatusLed_Dispose();
}

TEST_F(StatusLedTest, UnavailableChannelStaysSilentWhileOthersWork)
{
    fs::remove_all(TestGpio_Dir() + "/gpio18");  // the kernel never shows this line
    EXPECT_EQ(StatusLed_Initiate(22, 18, 23), -ENOENT);
    EXPECT_EQ(TestLog_CountTagLines("StatusLed|channel 1 (gpio18) unavailable: -2"), 1);
    for (int ch = 0; ch < 3; ch++)
        StatusLed_Set(ch, StatusLed_Mode_On);
    Pass(10);
    EXPECT_EQ(Value(0), "1");
    EXPECT_EQ(Value(2), "1");
    EXPECT_FALSE(fs::exists(TestGpio_File(18, "value")));
}

TEST_F(StatusLedTest, FirstChannelErrorIsTheResult)
{
    // Channel 1's value does not open (a folder), channel 2 is never exported.
    fs::remove(TestGpio_File(18, "value"));
    fs::create_directories(TestGpio_File(18, "value"));
    fs::remove_all(TestGpio_Dir() + "/gpio23");
    EXPECT_EQ(StatusLed_Initiate(22, 18, 23), -EISDIR);
    EXPECT_EQ(TestLog_CountTagLines("StatusLed|channel 1 (gpio18) unavailable: -21"), 1);
    EXPECT_EQ(TestLog_CountTagLines("StatusLed|channel 2 (gpio23) unavailable: -2"), 1);
}

TEST_F(StatusLedTest, FailedWritesAreLoggedOncePerChannel)
{
    // Channel 2's value is a FIFO: every write at offset 0 fails.
    fs::remove(TestGpio_File(23, "value"));
    ASSERT_EQ(mkfifo(TestGpio_File(23, "value").c_str(), 0600), 0);
    EXPECT_EQ(StatusLed_Initiate(22, 18, 23), 0);
    StatusLed_Set(0, StatusLed_Mode_Blink5Hz);
    StatusLed_Set(2, StatusLed_Mode_Blink5Hz);
    StatusLed_Work(now);
    for (int i = 0; i < 10; i++)
        Pass(100);
    EXPECT_EQ(TestLog_CountTagLines("StatusLed|gpio23: write failed (-29); further failures on this channel are silenced"),
              1);
    EXPECT_EQ(TestLog_CountTagLines("StatusLed|gpio22"), 0);
    // The healthy channel kept blinking.
    EXPECT_EQ(Value(0), "1");
}

}  // namespace

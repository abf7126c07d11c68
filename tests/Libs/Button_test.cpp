// Button: the push button on a line under the platform root. The test presses
// it by writing the line's value file and polls it every 10 ms of the manual
// clock, as the main loop does; handlers record what they were given.

#include "Libs/Button.h"

#include "Libs/Linux/SysfsGpio.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "VeskCore.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestGpio.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// References to the shared capture, not copies: clearing s_Lines in SetUp empties the global
// vector itself, so a count in one test does not include lines from the test before.
std::vector<std::string> &s_Lines = g_TestLog_TagLines;
VLog_Sink &s_Capture = g_TestLog_TagSink;


// Takes the place of the GPIO code's sleepMs hook, so a wait made through it costs no real time
// and does not move the manual clock.
void NoSleep(uint32_t) {}

constexpr int kGpio = 24;           // the unit's button line
constexpr uint64_t kTimeoutMs = 500;  // the controller's release timeout
// Also the step by which the clock moves after a poll. The 10.0 tolerance on reported durations is
// one such step.
constexpr uint64_t kPollMs = 10;


std::string LineFile(const char *attribute)
{
    return TestGpio_File(kGpio, attribute);
}

// One handler call as a handler saw it.
struct Call {
    void *user;
    int presses;
    uint64_t duration;
    uint64_t at;  // monotonic ms of the poll that made the call
};
std::vector<Call> s_Calls;

// Reads the clock itself. Hold advances the clock after Button_Work returns, so the time stored
// here is the one that poll was given.
int Record(void *user, int presses, uint64_t duration)
{
    s_Calls.push_back({user, presses, duration, SystemMonotonicMS(nullptr)});
    return 0;
}

// The added 1000 marks the record as coming from this handler: a series of two presses is stored
// as 1002 here and as 2 by Record.
int Record2(void *user, int presses, uint64_t duration)
{
    return Record(user, presses + 1000, duration);
}

// The controller's rule, as its handler applies it: exactly five presses.
int s_ResetsStarted = 0;
// Counts reports, not presses. It works because a series arrives as one call with its final count:
// six presses come as a single 6 and do not pass through 5 on the way.
int FactoryResetRule(void *, int presses, uint64_t)
{
    if (presses == 5)
        s_ResetsStarted++;
    return 0;
}

class ButtonTest : public ::testing::Test {
protected:
    // The line's files must exist before Button_InitiateLinux, which exports the line and opens
    // its value file. Hooks and log also come first, so that set-up runs without sleeping and its
    // messages are captured.
    void SetUp() override
    {
        // Starts from an empty tree, since a test may have removed the export or value file.
        fs::remove_all(TestGpio_Dir());
        fs::create_directories(TestGpio_Dir() + "/gpio" + std::to_string(kGpio));
        ASSERT_TRUE(Test_WriteFile(TestGpio_Dir() + "/export", ""));
        ASSERT_TRUE(Test_WriteFile(LineFile("direction"), ""));
        ASSERT_TRUE(Test_WriteFile(LineFile("active_low"), ""));
        ASSERT_TRUE(Test_WriteFile(LineFile("value"), "0\n"));
        // The whole table is copied before one hook is replaced, so TearDown can put it back in a
        // single assignment.
        saved = g_SysfsGpio_Hooks;
        g_SysfsGpio_Hooks.sleepMs = NoSleep;
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        s_Lines.clear();
        s_Calls.clear();
        s_ResetsStarted = 0;
        // Taken once the log is up and before the button is set up. What the button and its
        // handlers allocate must be given back by the time TearDown compares.
        live = g_WAllocator_Test.live;
        ASSERT_EQ(Button_InitiateLinux(&button, kGpio, kTimeoutMs, 1), 0);
        start = SystemMonotonicMS(nullptr);
    }
    void TearDown() override
    {
        // Dispose comes before the count, or attached handlers would show up as leaks. The log is
        // shut down after it, because the baseline was taken with the log running.
        Button_Dispose(&button);
        EXPECT_EQ(g_WAllocator_Test.live, live);
        g_SysfsGpio_Hooks = saved;
        g_WAllocator_Test.failIn = -1;
        VLog_Shutdown();
    }

    // Sets the line (1 pressed) and polls every 10 ms for ms.
    void Hold(int pressed, uint64_t ms)
    {
        ASSERT_TRUE(Test_WriteFile(LineFile("value"), pressed ? "1\n" : "0\n"));
        // Polls first and advances afterwards, so the new level is seen at the moment it is set.
        // Hold(1, 80) polls at 0, 10 and so on to 70, eight times, and leaves the clock at 80.
        for (uint64_t t = 0; t < ms; t += kPollMs) {
            Button_Work(&button, SystemMonotonicMS(nullptr));
            PlatformClock_Advance(kPollMs);
        }
    }

    // Presses count times (down for downMs, up for upMs each), then leaves
    // the button alone for two seconds.
    void Series(int count, uint64_t downMs, uint64_t upMs)
    {
        for (int i = 0; i < count; i++) {
            Hold(1, downMs);
            Hold(0, upMs);
        }
        // Two seconds is well past the 500 ms timeout, so the series has been reported when this
        // returns and callers can look at s_Calls at once. For the presses to count as one series,
        // upMs has to stay below the timeout.
        Hold(0, 2000);
    }

    // TearDown disposes this again even when a test has already done so, which relies on a second
    // Button_Dispose being harmless.
    Button button;
    SysfsGpioHooks saved;
    int32_t live = 0;
    uint64_t start = 0;
};

// ---- set-up ------------------------------------------------------------------

TEST_F(ButtonTest, LinuxButtonIsAnActiveLowInput)
{
    // The tree holds plain files, so what the set-up wrote can be read back: the line number in
    // export, then the direction and the polarity.
    EXPECT_EQ(Test_ReadFile(TestGpio_Dir() + "/export"), "24");
    EXPECT_EQ(Test_ReadFile(LineFile("direction")), "in");
    EXPECT_EQ(Test_ReadFile(LineFile("active_low")), "1");
    EXPECT_GE(button.descriptor, 0);
    EXPECT_EQ(button.activeLow, 1);
    EXPECT_EQ(button.gpio, kGpio);
    EXPECT_EQ(button.timeout, kTimeoutMs);
}

TEST_F(ButtonTest, UnavailableLineNeverFires)
{
    Button_Dispose(&button);
    // Leaves export working and makes the next step, opening the value file, fail. The log line
    // then names the open.
    fs::remove(LineFile("value"));
    EXPECT_EQ(Button_InitiateLinux(&button, kGpio, kTimeoutMs, 1), -1);
    EXPECT_EQ(TestLog_CountTagLines("Button|Button_InitiateLinux: gpio24 open failed (-2); the button will never fire"), 1);
    EXPECT_EQ(button.descriptor, -1);
    ASSERT_EQ(Button_Attach(&button, Record, nullptr), 0);
    // Hold writes the value file again, yet a button whose set-up failed stays silent: five good
    // presses reach no handler.
    Series(5, 100, 100);  // the value file is missing: nothing to read
    EXPECT_TRUE(s_Calls.empty());

    Button_Dispose(&button);
    // Now the earlier step fails, with its own message, which shows that exporting comes before
    // opening.
    fs::remove(TestGpio_Dir() + "/export");
    EXPECT_EQ(Button_InitiateLinux(&button, kGpio, kTimeoutMs, 1), -1);
    EXPECT_EQ(TestLog_CountTagLines("Button|Button_InitiateLinux: gpio24 export failed (-2); the button will never fire"),
              1);
    EXPECT_EQ(Button_InitiateLinux(nullptr, kGpio, kTimeoutMs, 1), -1);
    EXPECT_EQ(Button_Initiate(nullptr, kGpio, kTimeoutMs), -1);
}

// ---- press series -------------------------------------------------------------

TEST_F(ButtonTest, SinglePressIsReportedAfterTheTimeout)
{
    void *user = &s_Calls;
    ASSERT_EQ(Button_Attach(&button, Record, user), 0);
    Hold(0, 100);
    // With the clock at T when the test starts, the press begins at T+100 and the release at
    // T+180. The report must then fall between T+680 and T+750.
    const uint64_t pressedAt = SystemMonotonicMS(nullptr);
    Hold(1, 80);
    const uint64_t releasedAt = SystemMonotonicMS(nullptr);
    Hold(0, 2000);

    ASSERT_EQ(s_Calls.size(), 1u);
    EXPECT_EQ(s_Calls[0].user, user);
    EXPECT_EQ(s_Calls[0].presses, 1);
    EXPECT_NEAR((double)s_Calls[0].duration, 80.0, 10.0);
    // 500 ms after the release was taken (which itself waits out the debounce).
    EXPECT_GE(s_Calls[0].at, releasedAt + kTimeoutMs);
    EXPECT_LE(s_Calls[0].at, releasedAt + kTimeoutMs + 70);
    EXPECT_GT(s_Calls[0].at, pressedAt);
    // Reporting clears the count, the hold time and the pending state, so the next series starts
    // from nothing.
    EXPECT_EQ(button.presses, 0);
    EXPECT_EQ(button.holding, 0u);
    EXPECT_EQ(button.pending, 0);
}

TEST_F(ButtonTest, SeriesOfPresses)
{
    struct Row {
        const char *name;
        int count;
        uint64_t downMs;
        uint64_t upMs;
        int resets;  // the controller starts a factory reset only for exactly five
    };
    // The 1500 ms press is longer than the timeout and still belongs to its series, because the
    // timeout runs from a release. The last row's 430 ms gap is below 500 ms, so its two presses
    // stay together.
    const Row rows[] = {
        {"five presses 200 ms apart", 5, 100, 100, 1},
        {"four presses", 4, 100, 100, 0},
        {"six presses", 6, 100, 100, 0},
        {"five with a long first press", 5, 1500, 150, 1},
        {"two, just inside the timeout", 2, 80, 430, 0},
    };
    // Both handlers stay attached for the whole table, so a row also checks that nothing is left
    // over from the row before it.
    ASSERT_EQ(Button_Attach(&button, Record, nullptr), 0);
    ASSERT_EQ(Button_Attach(&button, FactoryResetRule, nullptr), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        s_Calls.clear();
        s_ResetsStarted = 0;
        Series(row.count, row.downMs, row.upMs);
        ASSERT_EQ(s_Calls.size(), 1u);
        EXPECT_EQ(s_Calls[0].presses, row.count);
        // The duration is that of the first press.
        EXPECT_NEAR((double)s_Calls[0].duration, (double)row.downMs, 10.0);
        EXPECT_EQ(s_ResetsStarted, row.resets);
    }
}

TEST_F(ButtonTest, PausesLongerThanTheTimeoutSplitSeries)
{
    ASSERT_EQ(Button_Attach(&button, Record, nullptr), 0);
    Hold(1, 100);
    // 600 ms exceeds the 500 ms timeout plus the debounce, so the first series is reported during
    // this pause. The second press then counts from 1 again and brings its own duration.
    Hold(0, 600);
    Hold(1, 200);
    Hold(0, 2000);
    ASSERT_EQ(s_Calls.size(), 2u);
    EXPECT_EQ(s_Calls[0].presses, 1);
    EXPECT_NEAR((double)s_Calls[0].duration, 100.0, 10.0);
    EXPECT_EQ(s_Calls[1].presses, 1);
    EXPECT_NEAR((double)s_Calls[1].duration, 200.0, 10.0);
}

TEST_F(ButtonTest, GlitchesAreIgnored)
{
    ASSERT_EQ(Button_Attach(&button, Record, nullptr), 0);
    // A 30 ms glitch while released.
    Hold(0, 100);
    // Three polls see the line pressed, at 0, 10 and 20 ms, which is too short to be taken as a
    // press.
    Hold(1, 30);
    Hold(0, 2000);
    EXPECT_TRUE(s_Calls.empty());
    EXPECT_EQ(button.presses, 0);

    // A 30 ms bounce in the middle of a press does not split it.
    Hold(1, 200);
    // The bounce is neither a release nor a second press, and its time stays in the duration: 200
    // + 30 + 200 = 430 ms.
    Hold(0, 30);
    Hold(1, 200);
    Hold(0, 2000);
    ASSERT_EQ(s_Calls.size(), 1u);
    EXPECT_EQ(s_Calls[0].presses, 1);
    EXPECT_NEAR((double)s_Calls[0].duration, 430.0, 10.0);
}

TEST_F(ButtonTest, HeldPressReportsNothingUntilReleased)
{
    ASSERT_EQ(Button_Attach(&button, Record, nullptr), 0);
    Hold(1, 3000);
    EXPECT_TRUE(s_Calls.empty());
    // holding is updated while the button is down, so progress can be read before any handler
    // runs. Its last poll here was 2990 ms after the first.
    EXPECT_NEAR((double)button.holding, 3000.0, 70.0);
    Hold(1, 7000);
    EXPECT_TRUE(s_Calls.empty());
    EXPECT_NEAR((double)button.holding, 10000.0, 70.0);
    Hold(0, 1000);
    ASSERT_EQ(s_Calls.size(), 1u);
    EXPECT_EQ(s_Calls[0].presses, 1);
    // The reported duration is held to 10 ms where the running value was allowed 70.
    EXPECT_NEAR((double)s_Calls[0].duration, 10000.0, 10.0);
    EXPECT_EQ(button.holding, 0u);
}

TEST_F(ButtonTest, LineThatCannotBeReadCountsAsReleased)
{
    ASSERT_EQ(Button_Attach(&button, Record, nullptr), 0);
    Hold(1, 200);
    // Hold would write the value again, so the polls are made by hand below: 200 of them, 2000 ms,
    // enough for the release and its timeout.
    ASSERT_TRUE(Test_WriteFile(LineFile("value"), ""));  // short read from now on
    for (int i = 0; i < 200; i++) {
        Button_Work(&button, SystemMonotonicMS(nullptr));
        PlatformClock_Advance(kPollMs);
    }
    ASSERT_EQ(s_Calls.size(), 1u);
    EXPECT_EQ(s_Calls[0].presses, 1);
}

// ---- handlers ---------------------------------------------------------------------

TEST_F(ButtonTest, HandlersAreCalledInOrderAndDetachedByPair)
{
    // Just the addresses of these two matter, as distinct user values.
    int a = 0, b = 0;
    EXPECT_EQ(Button_Attach(&button, nullptr, &a), -1);
    EXPECT_EQ(Button_Attach(nullptr, Record, &a), -1);
    ASSERT_EQ(Button_Attach(&button, Record, &a), 0);
    ASSERT_EQ(Button_Attach(&button, Record2, &a), 0);
    ASSERT_EQ(Button_Attach(&button, Record, &b), 0);
    // One report reaches the three handlers in the order they were attached: 2 for a, 1002 for a,
    // 2 for b.
    Series(2, 100, 100);
    ASSERT_EQ(s_Calls.size(), 3u);
    EXPECT_EQ(s_Calls[0].user, &a);
    EXPECT_EQ(s_Calls[0].presses, 2);
    EXPECT_EQ(s_Calls[1].presses, 1002);
    EXPECT_EQ(s_Calls[2].user, &b);

    // Only the handler with both the callback and the user value goes.
    Button_Detach(&button, Record, &b);
    Button_Detach(&button, Record2, &b);  // no such pair
    // Like the call before it, this matches nothing. Of the three detaches one takes effect, which
    // leaves the two calls expected below.
    Button_Detach(&button, nullptr, &a);
    s_Calls.clear();
    Series(1, 100, 100);
    ASSERT_EQ(s_Calls.size(), 2u);
    EXPECT_EQ(s_Calls[0].user, &a);
    EXPECT_EQ(s_Calls[1].presses, 1001);
}

// A handler is given its user value and not the button, so DetachSelf finds the button here. The
// test must set this before the first series.
Button *s_Self = nullptr;
int DetachSelf(void *user, int presses, uint64_t duration)
{
    // Changes the handler list while Button_Work is calling through it, so that walk has to
    // survive both a removal and an addition.
    Button_Detach(s_Self, DetachSelf, user);
    Button_Attach(s_Self, Record2, nullptr);  // joins from the next series on
    return Record(user, presses, duration);
}

TEST_F(ButtonTest, HandlerMayDetachItselfWhileCalled)
{
    s_Self = &button;
    ASSERT_EQ(Button_Attach(&button, DetachSelf, nullptr), 0);
    ASSERT_EQ(Button_Attach(&button, Record, &s_Self), 0);
    Series(1, 100, 100);
    ASSERT_EQ(s_Calls.size(), 2u);
    EXPECT_EQ(s_Calls[1].user, &s_Self);  // the handler after it still ran
    // Started at two, lost DetachSelf and gained Record2. Record is now first, which is the order
    // the second series shows.
    EXPECT_EQ(button.callbacks.count, 2);
    s_Calls.clear();
    Series(1, 100, 100);
    ASSERT_EQ(s_Calls.size(), 2u);
    EXPECT_EQ(s_Calls[0].user, &s_Self);
    EXPECT_EQ(s_Calls[1].presses, 1001);
}

TEST_F(ButtonTest, AttachOutOfMemory)
{
    // failIn is the number of allocations let through before one fails. TearDown's count also
    // catches an entry that is left allocated when its list node cannot be had.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(Button_Attach(&button, Record, nullptr), -2);
    EXPECT_EQ(button.callbacks.count, 0);
    g_WAllocator_Test.failIn = 1;  // the entry, then the list node
    EXPECT_EQ(Button_Attach(&button, Record, nullptr), -2);
    EXPECT_EQ(button.callbacks.count, 0);
}

// ---- records ------------------------------------------------------------------------

TEST_F(ButtonTest, DisposeFreesHandlersAndIsSafeTwice)
{
    ASSERT_EQ(Button_Attach(&button, Record, nullptr), 0);
    ASSERT_EQ(Button_Attach(&button, Record2, nullptr), 0);
    Button_Dispose(&button);
    EXPECT_EQ(button.descriptor, -1);
    EXPECT_EQ(button.callbacks.count, 0);
    EXPECT_EQ(g_WAllocator_Test.live, live);
    Button_Dispose(&button);
    Button_Dispose(nullptr);
    Button_Work(nullptr, 0);
}

TEST_F(ButtonTest, GlobalButton)
{
    // A global button left by another test would make the first call below return 1 and hide the
    // allocation failure.
    ASSERT_EQ(g_Button, nullptr);
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(Button_InitiateGlobal(kGpio, kTimeoutMs), -1);
    EXPECT_EQ(g_Button, nullptr);
    EXPECT_EQ(Button_InitiateGlobal(kGpio, kTimeoutMs), 0);
    ASSERT_NE(g_Button, nullptr);
    EXPECT_EQ(g_Button->descriptor, -1);  // no line: Button_Initiate only
    EXPECT_EQ(g_Button->timeout, kTimeoutMs);
    // A second call returns 1 and leaves the existing button as it was: the line is still 24, not
    // 3.
    EXPECT_EQ(Button_InitiateGlobal(3, 100), 1);
    EXPECT_EQ(g_Button->gpio, kGpio);
    ASSERT_EQ(Button_Attach(g_Button, Record, nullptr), 0);
    // The handler is still attached, so disposing must free it together with the button.
    // TearDown's allocation count checks that.
    Button_DisposeGlobal();
    EXPECT_EQ(g_Button, nullptr);
    Button_DisposeGlobal();
    Button_DisposePtr(nullptr);
    EXPECT_EQ(Button_InitiatePtr(nullptr, kGpio, kTimeoutMs), -2);
}

// The core attaches the enrollment window's handler beside the controller's
// and lets it go again.
TEST_F(ButtonTest, CoreAttachesAndDetachesItsHandler)
{
    ASSERT_EQ(Button_Attach(&button, Record, nullptr), 0);
    ASSERT_EQ(VeskCore_RegisterButton(&button), 0);
    EXPECT_EQ(button.callbacks.count, 2);
    ASSERT_EQ(VeskCore_UnregisterButton(&button), 0);
    EXPECT_EQ(button.callbacks.count, 1);
    // The remaining handler still gets the full count, so the core took out its own entry and not
    // its neighbour's.
    Series(5, 100, 100);
    ASSERT_EQ(s_Calls.size(), 1u);
    EXPECT_EQ(s_Calls[0].presses, 5);
}

}  // namespace

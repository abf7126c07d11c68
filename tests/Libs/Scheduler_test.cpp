// Timer list: one-shot and repeating timers on both clocks, aligned frames,
// catch-up after a late pass, steps of the wall clock, removal during a pass.

#include "Libs/Scheduler.h"

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One firing as the scheduler reported it. The address in context tells timers apart, and next is
// the following deadline, or 0 when the entry will not fire again.
struct Call {
    void *context;
    uint64_t now;
    uint64_t wall;
    uint64_t next;
};
// Shared by the whole test program and kept in firing order, so tests can check sequence as well
// as count. A test that counts from a later moment clears it first.
std::vector<Call> s_calls;

int Record(void *context, uint64_t now, uint64_t wall, uint64_t next)
{
    s_calls.push_back({context, now, wall, next});
    return 0;
}

void NoSleep(unsigned) {}

// Matches by address, which is why each timer that is counted separately needs its own context
// object.
size_t CallsOf(void *context)
{
    size_t n = 0;
    for (const Call &c : s_calls)
        n += c.context == context;
    return n;
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_calls.clear();
        // Replaces the worker's sleep with a function that returns at once. Time then moves only
        // through the PlatformClock calls.
        g_StateMachineWorker_Hooks.sleep = NoSleep;
        // The baseline is taken before the worker and the scheduler allocate anything, so TearDown
        // demands that both give back all they took.
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Scheduler_Initialize());
    }
    void TearDown() override
    {
        Scheduler_Dispose();
        Scheduler_Dispose();  // safe twice
        // Comes after the scheduler's disposal, because that only marks the task and leaves the
        // worker to free it.
        StateMachineWorker_Dispose();
        g_StateMachineWorker_Hooks = {};
        // Disarms the failure injection even when a failed ASSERT left a test early with it armed.
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(nullptr, g_Scheduler.task);
        EXPECT_EQ(0, g_Scheduler.entries.count);
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live) << "the timer list left memory behind";
    }
    // The scheduler's task is the only normal task, so it runs every pass.
    void Pass(int n = 1)
    {
        for (int i = 0; i < n; i++)
            StateMachineWorker_Work(nullptr);
    }
    int32_t liveBefore = 0;
    // Only the addresses are used; the values are never read.
    int a = 0, b = 0, c = 0;  // contexts
};

TEST_F(SchedulerTest, InitializeOnceDisposeAndAgain)
{
    // SetUp has already initialized it, so a second call answers 1 and the existing task stays.
    EXPECT_EQ(1, Scheduler_Initialize());
    ASSERT_NE(nullptr, g_Scheduler.task);
    EXPECT_STREQ("Scheduler", g_Scheduler.task->name.text);
    EXPECT_EQ(&g_Scheduler, g_Scheduler.task->context);
    // Gives the following Dispose an entry to drop; the lookup after it must come back empty.
    Scheduler_New(&a, Record, 1000, 0);
    Scheduler_Dispose();
    EXPECT_EQ(nullptr, Scheduler_Get(&a));
    Pass(2);  // the marked task is freed by the worker

    // The task cannot be created: nothing is kept.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(-2, Scheduler_Initialize());
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(nullptr, g_Scheduler.task);
    // A failed attempt must leave the scheduler able to start normally, without a Dispose in
    // between.
    EXPECT_EQ(0, Scheduler_Initialize());
}

TEST_F(SchedulerTest, OneShotFiresOnceThenIsGone)
{
    SchedulerEntry *e = Scheduler_New(&a, Record, 1000, 0);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(kTestMonoStartMs + 1000, e->due);
    EXPECT_EQ(e, Scheduler_Get(&a));
    PlatformClock_Advance(999);
    Pass(3);
    EXPECT_TRUE(s_calls.empty());
    // The deadline itself counts as due: nothing fires at 999 ms, and the timer fires at exactly
    // 1000.
    PlatformClock_Advance(1);
    Pass();
    ASSERT_EQ(1u, s_calls.size());
    EXPECT_EQ(kTestMonoStartMs + 1000, s_calls[0].now);
    EXPECT_EQ(kTestWallStartMs + 1000, s_calls[0].wall);
    // A one-shot has no following deadline, so its callback is handed 0.
    EXPECT_EQ(0u, s_calls[0].next);
    EXPECT_EQ(nullptr, Scheduler_Get(&a));
    PlatformClock_Advance(5000);
    Pass(3);
    EXPECT_EQ(1u, s_calls.size());
}

TEST_F(SchedulerTest, LateRepeatingTimerCatchesUpOnConsecutivePasses)
{
    for (uint8_t clockFlag : {uint8_t(0), uint8_t(Scheduler_Flag_WallClock)}) {
        SCOPED_TRACE(clockFlag ? "wall clock" : "monotonic");
        s_calls.clear();
        SchedulerEntry *e = Scheduler_New(&a, Record, 1000, Scheduler_Flag_Repeat | clockFlag);
        ASSERT_NE(nullptr, e);
        // Read from the entry rather than computed from the start constants, because the second
        // round begins with both clocks already moved on.
        const uint64_t first = e->due;
        // The loop was held up for 3.5 periods: both clocks moved on.
        PlatformClock_Advance(3500);
        // With creation at T the clock is now T+3500. Three passes fire the deadlines T+1000,
        // T+2000 and T+3000, one each; the last two passes find T+4000 still ahead and do nothing.
        Pass(5);
        ASSERT_EQ(3u, s_calls.size());
        EXPECT_EQ(first + 1000, s_calls[0].next);
        EXPECT_EQ(first + 2000, s_calls[1].next);
        EXPECT_EQ(first + 3000, s_calls[2].next);
        // Back on its grid: next at creation + 4000.
        PlatformClock_Advance(499);
        Pass();
        EXPECT_EQ(3u, s_calls.size());
        PlatformClock_Advance(1);
        Pass();
        EXPECT_EQ(4u, s_calls.size());
        // Leaves the list empty, so the next round's entry is the only one that can fire.
        EXPECT_EQ(0, Scheduler_Remove(&a));
    }
}

TEST_F(SchedulerTest, WallClockStepMovesRepeatingTimersInsteadOfCatchingUp)
{
    // The unit starts in 1970 until the clock is first set.
    const uint8_t wasSet = g_SystemTimeMS_IsSet;
    g_SystemTimeMS_IsSet = 0;
    PlatformClock_SetWall(5000);
    // Restarted so that the scheduler's whole life in this test begins on the 1970 clock.
    Scheduler_Dispose();
    ASSERT_EQ(0, Scheduler_Initialize());

    Scheduler_New(&a, Record, 60000, Scheduler_Flag_WallClock | Scheduler_Flag_Repeat);
    Scheduler_New(&b, Record, 60000, Scheduler_Flag_Repeat);  // monotonic, for comparison
    Pass();
    // The wall timer was made at 5000 and is due at 65000. The clock now reads 35000, which leaves
    // 30000 ms to go when the step comes.
    PlatformClock_Advance(30000);
    Pass();
    const uint64_t setTo = kTestWallStartMs;
    ASSERT_EQ(0, SetSystemTimeMS(&setTo));
    EXPECT_EQ(1, g_SystemTimeMS_IsSet);

    // Without the move this would fire once per pass for every minute since 1970.
    Pass(1000);
    EXPECT_EQ(0u, s_calls.size());
    // It keeps its distance in real time: a minute after it was made.
    PlatformClock_Advance(29999);
    Pass();
    EXPECT_EQ(0u, CallsOf(&a));
    PlatformClock_Advance(1);
    // Three passes but one call per timer: a leftover catch-up would show here as extra calls.
    Pass(3);
    EXPECT_EQ(1u, CallsOf(&a));
    EXPECT_EQ(1u, CallsOf(&b));
    EXPECT_EQ(setTo + 30000, s_calls[0].wall);
    // The step moved the deadline to setTo + 30000, and firing there added one period of 60000.
    EXPECT_EQ(setTo + 30000 + 60000, Scheduler_Get(&a)->due);

    // A timer made after the step but before the next pass is left alone.
    PlatformClock_Advance(1000);
    // Lets the scheduler see the clock just before the step, so that the hour is the only jump it
    // has to account for.
    Pass();
    const uint64_t stepTo = SystemTimeMS(nullptr) + 3600000;
    ASSERT_EQ(0, SetSystemTimeMS(&stepTo));
    SchedulerEntry *fresh = Scheduler_New(&c, Record, 60000, Scheduler_Flag_WallClock | Scheduler_Flag_Repeat);
    // Kept from before the pass that handles the step. Moving this entry along with the older one
    // would put it an hour too late.
    const uint64_t freshDue = fresh->due;
    Pass();
    EXPECT_EQ(freshDue, fresh->due);
    EXPECT_EQ(0u, CallsOf(&c));
    // The older one was an hour behind and has been moved along with the step.
    EXPECT_EQ(1u, CallsOf(&a));
    // Before the step the clock read setTo + 31000 and the deadline was setTo + 90000, so 59000 ms
    // remained. Adding the hour to both keeps that distance.
    EXPECT_EQ(stepTo + 59000, Scheduler_Get(&a)->due);

    g_SystemTimeMS_IsSet = wasSet;
}

TEST_F(SchedulerTest, SmallWallClockStepKeepsTheCatchUp)
{
    SchedulerEntry *e = Scheduler_New(&a, Record, 100, Scheduler_Flag_WallClock | Scheduler_Flag_Repeat);
    Pass();
    // A step of one second is within what counts as no step.
    PlatformClock_SetWall(SystemTimeMS(nullptr) + Scheduler_WALL_STEP_MS);
    const uint64_t due = e->due;
    Pass(20);
    // Made at W with a period of 100, the timer has deadlines W+100 to W+1000 behind it once the
    // clock reads W+1000. That is ten calls, and the other ten passes are idle.
    EXPECT_EQ(10u, s_calls.size());
    EXPECT_EQ(due + 1000, e->due);
}

TEST_F(SchedulerTest, DailyAlignedWallTimerFiresAtUtcMidnight)
{
    // 2026-01-01 13:00 UTC.
    PlatformClock_SetWall(kTestWallStartMs + 13 * 3600000ull);
    // Alignment puts the first deadline at the next midnight, 11 hours away, and not a full day
    // after creation.
    SchedulerEntry *e = Scheduler_New(&a, Record, 86400000,
                                      Scheduler_Flag_WallClock | Scheduler_Flag_Repeat | Scheduler_Flag_Align);
    ASSERT_NE(nullptr, e);
    const std::string py = Test_RunPython(
        "import datetime\n"
        "for d in (2, 3):\n"
        "    t = datetime.datetime(2026, 1, d, tzinfo=datetime.timezone.utc)\n"
        "    print(int(t.timestamp()) * 1000)\n");
    std::istringstream in(py);
    uint64_t midnight2 = 0, midnight3 = 0;
    in >> midnight2 >> midnight3;
    // A failed read leaves the second number at zero too, so this one check covers both and prints
    // what the script said.
    ASSERT_NE(0u, midnight3) << py;
    EXPECT_EQ(midnight2, e->due);

    // This is a jump of almost 11 hours, not an advance. An aligned timer has to stay on midnight;
    // keeping its distance like an unaligned one would make it fire near 11:00 on 2 January.
    PlatformClock_SetWall(midnight2 - 1);
    Pass();
    EXPECT_TRUE(s_calls.empty());
    PlatformClock_SetWall(midnight2);
    Pass(2);
    ASSERT_EQ(1u, s_calls.size());
    EXPECT_EQ(midnight2, s_calls[0].wall);
    EXPECT_EQ(midnight3, s_calls[0].next);
}

TEST_F(SchedulerTest, AlignFramesAndSteps)
{
    struct Row {
        const char *name;
        uint64_t now;
        uint64_t period;
        uint64_t expected;
    };
    // Steps are counted from the start of a frame (minute, hour, and so on), and the last step is
    // cut short at the frame's end: 56000 with 7 s would give 63000, but the next minute begins at
    // 60000. The result lies strictly after now, so 60000 gives 67000. A result of 0 means the
    // period cannot be aligned.
    const Row rows[] = {
        {"7 s from the minute's start", 0, 7000, 7000},
        {"7 s in the middle", 20000, 7000, 21000},
        {"7 s short last step", 56000, 7000, 60000},
        {"7 s at a boundary", 60000, 7000, 67000},
        {"quarter second", 1999, 250, 2000},
        {"second grid", 1500, 1000, 2000},
        {"minute grid", 61000, 60000, 120000},
        {"hour frame", 3600000 + 1, 900000, 3600000 + 900000},
        {"non-dividing hour period", 3599999, 1000000, 3600000},
        {"30-day frame", 5, 2592000000ull, 2592000000ull},
        {"beyond 30 days", 5, 2592000001ull, 0},
        {"beyond 32 bits", 5, 4294967296ull, 0},
        {"period 0", 5, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.expected, Scheduler_Align(r.now, r.period));
    }
}

TEST_F(SchedulerTest, AlignedWeeklyAndDailyTimesFallOnUtcBoundaries)
{
    // Python's calendar as the independent reader: weekly times fall on
    // Thursday 00:00 UTC and daily ones on midnight, strictly after now.
    std::string input;
    uint64_t now = 1767225600000ull + 12345;
    for (int i = 0; i < 40; i++) {
        // A step of 3 days, 7 hours and 1.234 s makes the 40 samples fall on varying weekdays and
        // times of day.
        now += 86400000ull * 3 + 3600000ull * 7 + 1234;
        input += std::to_string(now) + " " + std::to_string(Scheduler_Align(now, 604800000ull)) + " " +
                 std::to_string(Scheduler_Align(now, 86400000ull)) + "\n";
    }
    // Weeks are counted from 1 January 1970, a Thursday, which Python numbers as weekday 3. The
    // upper limits make sure that no boundary was skipped.
    const std::string out = Test_RunPython(
        "import sys, datetime\n"
        "bad = 0\n"
        "for line in sys.stdin:\n"
        "    now, week, day = map(int, line.split())\n"
        "    w = datetime.datetime.fromtimestamp(week / 1000, datetime.timezone.utc)\n"
        "    d = datetime.datetime.fromtimestamp(day / 1000, datetime.timezone.utc)\n"
        "    ok = (w.weekday() == 3 and (w.hour, w.minute, w.second, w.microsecond) == (0, 0, 0, 0)\n"
        "          and 0 < week - now <= 604800000\n"
        "          and (d.hour, d.minute, d.second, d.microsecond) == (0, 0, 0, 0) and 0 < day - now <= 86400000)\n"
        "    bad += not ok\n"
        "print('bad', bad)\n",
        input);
    // Compares the whole output, so a script that broke off fails the test as well.
    EXPECT_EQ("bad 0\n", out);
}

TEST_F(SchedulerTest, UnalignablePeriodFiresOnceOnTheNextPass)
{
    // One millisecond over 30 days, the longest period that can be aligned.
    SchedulerEntry *e = Scheduler_New(&a, Record, 2592000001ull, Scheduler_Flag_Repeat | Scheduler_Flag_Align);
    ASSERT_NE(nullptr, e);
    // The 0 from Scheduler_Align becomes the deadline, and it counts as already passed.
    EXPECT_EQ(0u, e->due);
    Pass(3);
    ASSERT_EQ(1u, s_calls.size());
    // Despite the repeat flag there is no next deadline, so the entry is dropped like a one-shot.
    EXPECT_EQ(0u, s_calls[0].next);
    EXPECT_EQ(nullptr, Scheduler_Get(&a));
}

TEST_F(SchedulerTest, TwoOneShotsDueTogetherFireOnConsecutivePasses)
{
    Scheduler_New(&a, Record, 100, 0);
    Scheduler_New(&b, Record, 100, 0);
    Scheduler_New(&c, Record, 100, Scheduler_Flag_Repeat);
    PlatformClock_Advance(100);
    // Firing a one-shot ends the pass, so entries further down the list wait for the next one.
    // That holds back the repeating timer too, until both one-shots are gone.
    Pass();
    ASSERT_EQ(1u, s_calls.size());
    EXPECT_EQ(&a, s_calls[0].context);
    Pass();
    ASSERT_EQ(2u, s_calls.size());
    EXPECT_EQ(&b, s_calls[1].context);
    Pass();
    ASSERT_EQ(3u, s_calls.size());
    EXPECT_EQ(&c, s_calls[2].context);
}

TEST_F(SchedulerTest, DeadlinesSurviveAWrapOfTheClock)
{
    PlatformClock_SetMonotonic(UINT64_MAX - 500);
    SchedulerEntry *e = Scheduler_New(&a, Record, 1000, 0);
    // 2^64 - 501 + 1000 leaves 499 after the wrap.
    EXPECT_EQ(499u, e->due);  // wrapped
    // The clock value is far larger than 499 here, so a plain now >= due would fire at once. The
    // comparison has to work on the wrapped difference.
    Pass(2);
    EXPECT_TRUE(s_calls.empty());
    PlatformClock_Advance(999);
    Pass();
    EXPECT_TRUE(s_calls.empty());
    PlatformClock_Advance(1);
    Pass();
    EXPECT_EQ(1u, s_calls.size());
}

// Callbacks that change the list while it is being walked.
struct Mutator {
    void *removeContext;  // removed from inside the callback
    bool addZero;         // adds a one-shot of 0 ms
    bool dispose;         // disposes the whole scheduler
    int calls;
};
// Context of the one-shot that Mutate adds; it sits at file scope so that both the callback and
// the test can name it.
int s_other;

int Mutate(void *context, uint64_t now, uint64_t wall, uint64_t next)
{
    Mutator *m = (Mutator *)context;
    m->calls++;
    // Recorded before the list is changed, so s_calls shows this firing ahead of whatever it sets
    // off.
    Record(context, now, wall, next);
    if (m->removeContext) {
        EXPECT_EQ(0, Scheduler_Remove(m->removeContext));
        // The entry must be out of reach at once, even though the walk over the list is still
        // running: a second removal finds nothing.
        EXPECT_EQ(1, Scheduler_Remove(m->removeContext));
        m->removeContext = nullptr;
    }
    if (m->addZero) {
        m->addZero = false;
        EXPECT_NE(nullptr, Scheduler_New(&s_other, Record, 0, 0));
    }
    if (m->dispose)
        Scheduler_Dispose();
    return 0;
}

TEST_F(SchedulerTest, RemovalAndAdditionFromInsideACallback)
{
    Mutator m{&b, false, false, 0};
    Scheduler_New(&m, Mutate, 10, Scheduler_Flag_Repeat);
    Scheduler_New(&b, Record, 10, Scheduler_Flag_Repeat);  // due in the same pass, removed first
    Scheduler_New(&c, Record, 10, Scheduler_Flag_Repeat);
    PlatformClock_Advance(10);
    Pass();
    EXPECT_EQ(0u, CallsOf(&b));
    EXPECT_EQ(1u, CallsOf(&c));
    EXPECT_EQ(nullptr, Scheduler_Get(&b));
    // The entries of m and c remain; the removed one no longer counts once the pass is over.
    EXPECT_EQ(2, g_Scheduler.entries.count);

    // A callback removing its own entry is harmless too.
    m.removeContext = &m;
    PlatformClock_Advance(10);
    Pass();
    EXPECT_EQ(nullptr, Scheduler_Get(&m));
    // One call from the first pass and one from this pass, in which the entry removed itself.
    EXPECT_EQ(2, m.calls);

    // An entry added by a callback can fire in the same pass.
    Mutator adder{nullptr, true, false, 0};
    Scheduler_New(&adder, Mutate, 10, Scheduler_Flag_Repeat);
    PlatformClock_Advance(10);
    s_calls.clear();
    Pass();
    ASSERT_EQ(3u, s_calls.size());
    EXPECT_EQ(&c, s_calls[0].context);
    EXPECT_EQ(&adder, s_calls[1].context);
    // The new entry goes to the end of the list, where the running walk still reaches it, and a
    // delay of 0 makes it due immediately.
    EXPECT_EQ(&s_other, s_calls[2].context);
    EXPECT_EQ(nullptr, Scheduler_Get(&s_other));  // a one-shot, gone after firing
}

TEST_F(SchedulerTest, DisposeFromInsideACallbackFreesEverythingAfterThePass)
{
    Mutator m{nullptr, false, true, 0};
    Scheduler_New(&m, Mutate, 10, Scheduler_Flag_Repeat);
    Scheduler_New(&b, Record, 10, Scheduler_Flag_Repeat);
    PlatformClock_Advance(10);
    Pass();
    EXPECT_EQ(1, m.calls);
    // It was due in the same pass, but the disposal came first and the walk must not call it any
    // more.
    EXPECT_EQ(0u, CallsOf(&b));
    EXPECT_EQ(0, g_Scheduler.entries.count);
    EXPECT_EQ(nullptr, g_Scheduler.task);
    // The worker has to keep running without the scheduler's task; TearDown then checks that the
    // memory came back.
    Pass(2);
}

TEST_F(SchedulerTest, ForeignTaskContextIsRefused)
{
    // Due at once, so a call that was wrongly accepted would leave a record.
    Scheduler_New(&a, Record, 0, 0);
    StateMachineTask fake{};
    fake.context = &a;
    EXPECT_EQ(-1, Scheduler_Work(&fake, SystemMonotonicMS(nullptr)));
    EXPECT_EQ(-1, Scheduler_Work(nullptr, 0));
    EXPECT_TRUE(s_calls.empty());
    // The same call with the real task fires the timer, which shows that the task was the reason
    // for the refusals.
    EXPECT_EQ(0, Scheduler_Work(g_Scheduler.task, SystemMonotonicMS(nullptr)));
    EXPECT_EQ(1u, s_calls.size());
}

TEST_F(SchedulerTest, NewAndRemoveResults)
{
    // failIn is the number of allocations that still succeed before one fails: 0 hits the entry
    // itself, 1 hits what is allocated after it.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(nullptr, Scheduler_New(&a, Record, 10, 0));
    g_WAllocator_Test.failIn = 1;  // the list node
    // The entry already exists when its node fails, so it has to be released again; the live count
    // in TearDown would show it otherwise.
    EXPECT_EQ(nullptr, Scheduler_New(&a, Record, 10, 0));
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(nullptr, Scheduler_New(&a, nullptr, 10, 0));
    EXPECT_EQ(0, g_Scheduler.entries.count);

    SchedulerEntry *first = Scheduler_New(&a, Record, 10, 0);
    // One context may own several entries. Get and Remove act on the oldest, so each removal
    // uncovers the next.
    SchedulerEntry *second = Scheduler_New(&a, Record, 20, 0);
    EXPECT_EQ(first, Scheduler_Get(&a));
    EXPECT_EQ(0, Scheduler_Remove(&a));
    EXPECT_EQ(second, Scheduler_Get(&a));
    EXPECT_EQ(0, Scheduler_Remove(&a));
    EXPECT_EQ(1, Scheduler_Remove(&a));
}

TEST(SchedulerText, SecondsToString)
{
    // Units above the largest non-zero one are left out, while zeros below it stay: 3600 gives "1h
    // 0m 0s". The largest 32-bit value is 49710 days plus 23295 s, which is 6h 28m 15s.
    const struct {
        uint32_t seconds;
        const char *text;
    } rows[] = {
        {90061, "1d 1h 1m 1s"}, {59, "59s"},          {3600, "1h 0m 0s"},
        {0, "0s"},              {60, "1m 0s"},        {86400, "1d 0h 0m 0s"},
        {4294967295u, "49710d 6h 28m 15s"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.seconds);
        EXPECT_STREQ(r.text, seconds_to_string(r.seconds));
        // The text lives in one shared buffer, so a result is valid only until the next call.
        EXPECT_EQ(g_TimeBuffer, seconds_to_string(r.seconds));
    }
}

}  // namespace

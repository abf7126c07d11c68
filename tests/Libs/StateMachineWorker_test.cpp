// Task worker: turn order, suspension, deletion, throttle and statistics,
// driven by the manual clock with the sleep captured instead of slept.

#include "Libs/StateMachineWorker.h"

#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned> s_sleeps;
std::vector<std::string> s_shell;
int64_t s_cpuUs;
std::string s_ran;  // one letter per task run, in order

void CaptureSleep(unsigned us)
{
    s_sleeps.push_back(us);
}

int s_cpuReads;  // reads of the processor-time clock

int64_t FakeProcessorTime(void)
{
    s_cpuReads++;
    return s_cpuUs;
}

void CaptureShell(const char *command)
{
    s_shell.push_back(command);
}

// Context: the letter logged and the processor time the run "uses".
struct Job {
    char letter;
    int64_t cpuUs;
    int runs;
};

int RunJob(StateMachineTask *task, uint64_t)
{
    Job *job = (Job *)task->context;
    job->runs++;
    s_ran += job->letter;
    s_cpuUs += job->cpuUs;
    return 0;
}

int DeleteSelf(StateMachineTask *task, uint64_t now)
{
    RunJob(task, now);
    StateMachineWorker_DeleteTask(task);
    return 0;
}

class StateMachineWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_sleeps.clear();
        s_shell.clear();
        s_ran.clear();
        s_cpuUs = 0;
        s_cpuReads = 0;
        g_StateMachineWorker_Hooks = {CaptureSleep, FakeProcessorTime, CaptureShell};
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
    }
    void TearDown() override
    {
        StateMachineWorker_Dispose();
        StateMachineWorker_Dispose();  // safe twice
        g_StateMachineWorker_Hooks = {};
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live) << "the worker left memory behind";
    }
    // Runs passes, one ms apart, and returns what ran, '-' for a pass that
    // ran no normal task.
    std::string Passes(int n, uint64_t stepMs = 1)
    {
        std::string out;
        for (int i = 0; i < n; i++) {
            s_ran.clear();
            StateMachineWorker_Work(nullptr);
            out += s_ran.empty() ? std::string("-") : s_ran;
            PlatformClock_Advance(stepMs);
        }
        return out;
    }
    int32_t liveBefore = 0;
};

TEST_F(StateMachineWorkerTest, NormalTasksTakeTurnsAndPrioRunsEveryPass)
{
    Job a{'a', 0, 0}, b{'b', 0, 0}, c{'c', 0, 0}, p{'P', 0, 0};
    StateMachineTask *ta = StateMachineWorker_CreateTask(&a, RunJob, "T1", nullptr);
    StateMachineTask *tb = StateMachineWorker_CreateTask(&b, RunJob, "T2", "sub");
    StateMachineTask *tc = StateMachineWorker_CreateTask(&c, RunJob, "T3", "");
    StateMachineTask *tp = StateMachineWorker_CreatePrio(&p, RunJob);
    ASSERT_TRUE(ta && tb && tc && tp);
    EXPECT_STREQ("T1", ta->name.text);
    EXPECT_STREQ("T2/sub", tb->name.text);
    EXPECT_STREQ("T3", tc->name.text);
    EXPECT_STREQ("", tp->name.text);
    EXPECT_EQ(0u, ta->id);
    EXPECT_EQ(3u, tp->id);  // one counter for both lists

    EXPECT_EQ("PaPbPcPaPbPc", Passes(6));
}

TEST_F(StateMachineWorkerTest, WorkReturnsTheNowItUsed)
{
    EXPECT_EQ(kTestMonoStartMs, StateMachineWorker_Work(nullptr));
    const uint64_t given = 123456;
    EXPECT_EQ(given, StateMachineWorker_Work(&given));
}

TEST_F(StateMachineWorkerTest, SuspendedTaskSkipsItsTurnsUntilTheDeadline)
{
    Job a{'a', 0, 0}, b{'b', 0, 0}, c{'c', 0, 0};
    StateMachineWorker_CreateTask(&a, RunJob, "T1", nullptr);
    StateMachineTask *tb = StateMachineWorker_CreateTask(&b, RunJob, "T2", nullptr);
    StateMachineWorker_CreateTask(&c, RunJob, "T3", nullptr);
    StateMachineWorker_SuspendTask(tb, 200);
    EXPECT_EQ(kTestMonoStartMs + 200, tb->resumeTime);

    // Passes 50 ms apart: b's turns at +50 and +200; +200 is at the deadline.
    // The skipped pass runs no other normal task.
    EXPECT_EQ("a-cabcab", Passes(8, 50));
    EXPECT_EQ(0u, tb->resumeTime);
}

TEST_F(StateMachineWorkerTest, SuspendUntilResumedAndUntilWallClock)
{
    Job a{'a', 0, 0};
    StateMachineTask *t = StateMachineWorker_CreateTask(&a, RunJob, "T", nullptr);

    StateMachineWorker_SuspendTask(t, 0);
    EXPECT_EQ(StateMachineTask_SUSPENDED, t->resumeTime);
    PlatformClock_Advance(86400000);
    EXPECT_EQ("---", Passes(3));
    StateMachineWorker_ResumeTask(t);
    EXPECT_EQ("aa", Passes(2));

    // Runnable on the first turn after the wall clock has passed the time,
    // although the resume time says "until resumed"; the monotonic clock
    // stands still meanwhile.
    const uint64_t wall = SystemTimeMS(nullptr);
    StateMachineWorker_SuspendTaskUntil(t, wall + 5000);
    EXPECT_EQ(StateMachineTask_SUSPENDED, t->resumeTime);
    EXPECT_EQ("--", Passes(2, 0));
    PlatformClock_SetWall(wall + 5000);
    EXPECT_EQ("-", Passes(1, 0));  // not yet later than the wake time
    PlatformClock_SetWall(wall + 5001);
    EXPECT_EQ("a", Passes(1, 0));
    EXPECT_EQ(0u, t->wakeTime);
    EXPECT_EQ(0u, t->resumeTime);
}

TEST_F(StateMachineWorkerTest, SuspensionBeyondTheClockMeansUntilResumed)
{
    Job a{'a', 0, 0};
    StateMachineTask *t = StateMachineWorker_CreateTask(&a, RunJob, "T", nullptr);
    // now + ms would wrap to a time long past and wake the task at once.
    StateMachineWorker_SuspendTask(t, UINT64_MAX - 10);
    EXPECT_EQ(StateMachineTask_SUSPENDED, t->resumeTime);
    EXPECT_EQ("---", Passes(3));
}

TEST_F(StateMachineWorkerTest, DeletedTasksAreFreedAtTheirNextTurn)
{
    Job a{'a', 0, 0};
    StateMachineWorker_CreateTask(&a, DeleteSelf, "self", nullptr);
    const int32_t liveWithTask = g_WAllocator_Test.live;
    EXPECT_EQ("a", Passes(1));
    EXPECT_EQ(1, g_StateMachineWorker.tasks.count);  // only marked so far
    EXPECT_EQ("-", Passes(1));
    EXPECT_EQ(0, g_StateMachineWorker.tasks.count);
    EXPECT_LT(g_WAllocator_Test.live, liveWithTask);
    EXPECT_EQ("---", Passes(3));
    EXPECT_EQ(1, a.runs);

    // A priority task deletes itself the same way.
    Job p{'P', 0, 0};
    StateMachineWorker_CreatePrio(&p, DeleteSelf);
    EXPECT_EQ("P--", Passes(3));
    EXPECT_EQ(0, g_StateMachineWorker.prioTasks.count);
}

// Deletes the task in its context the first time it runs.
struct Killer {
    StateMachineTask *victim;
    Job job;
};

int KillOther(StateMachineTask *task, uint64_t now)
{
    Killer *k = (Killer *)task->context;
    if (k->victim) {
        StateMachineWorker_DeleteTask(k->victim);
        k->victim = nullptr;
    }
    s_ran += k->job.letter;
    (void)now;
    return 0;
}

TEST_F(StateMachineWorkerTest, DeletingTheNextTaskDoesNotDisturbTheCursor)
{
    Killer k{nullptr, {'k', 0, 0}};
    Job b{'b', 0, 0}, c{'c', 0, 0};
    StateMachineWorker_CreateTask(&k, KillOther, "killer", nullptr);
    k.victim = StateMachineWorker_CreateTask(&b, RunJob, "victim", nullptr);
    StateMachineWorker_CreateTask(&c, RunJob, "c", nullptr);
    // The victim's turn frees it; after that the list holds two.
    EXPECT_EQ("k-ckc", Passes(5));
    EXPECT_EQ(0, b.runs);
    EXPECT_EQ(2, g_StateMachineWorker.tasks.count);
}

bool s_spawned;

int Spawner(StateMachineTask *task, uint64_t)
{
    Job *child = (Job *)task->context;
    if (!s_spawned) {
        s_spawned = true;
        StateMachineWorker_CreateTask(child, RunJob, "child", nullptr);
    }
    s_ran += 's';
    return 0;
}

TEST_F(StateMachineWorkerTest, TaskCreatedDuringAPassRunsAtItsTurn)
{
    Job child{'c', 0, 0};
    Job other{'o', 0, 0};
    s_spawned = false;
    StateMachineWorker_CreateTask(&child, Spawner, "spawner", nullptr);
    StateMachineWorker_CreateTask(&other, RunJob, "other", nullptr);
    EXPECT_EQ("socsoc", Passes(6));
}

TEST_F(StateMachineWorkerTest, CreationFailsCleanlyWhenMemoryRunsOut)
{
    Job a{'a', 0, 0};
    const int32_t live = g_WAllocator_Test.live;
    // The task, its name and the list node are three allocations.
    for (int failIn = 0; failIn < 3; failIn++) {
        SCOPED_TRACE(failIn);
        g_WAllocator_Test.failIn = failIn;
        EXPECT_EQ(nullptr, StateMachineWorker_CreateTask(&a, RunJob, "T", "sub"));
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(live, g_WAllocator_Test.live);
        EXPECT_EQ(0, g_StateMachineWorker.tasks.count);
    }
    EXPECT_EQ(nullptr, StateMachineWorker_CreateTask(&a, nullptr, "no function", nullptr));
    StateMachineTask *t = StateMachineWorker_CreateTask(&a, RunJob, "T", nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0u, t->id);  // failed creations use up no id
}

// Throttle: cycles counted in one period of 1000 ms, then the evaluation.
struct ThrottleCase {
    const char *name;
    int cycles;
    int step;
    unsigned sleepBefore;
    unsigned sleepAfter;
};

TEST_F(StateMachineWorkerTest, ThrottleMovesTheSleepOncePerPeriod)
{
    const ThrottleCase cases[] = {
        {"fast raises", 70, 10, 100, 110},
        {"just outside tolerance raises", 56, 10, 100, 110},
        {"within tolerance", 52, 10, 100, 100},
        {"within tolerance below", 45, 10, 100, 100},
        {"slow lowers", 20, 10, 100, 90},
        {"floor kept", 20, 10, 10, 10},
        {"no wrap below zero", 20, 20, 15, 0},
    };
    Job a{'a', 0, 0};
    StateMachineWorker_CreateTask(&a, RunJob, "T", nullptr);
    for (const ThrottleCase &c : cases) {
        SCOPED_TRACE(c.name);
        StateMachineWorker_SetThrottle(1, 50, 5, c.step, 1000);
        EXPECT_EQ(100u, g_StateMachineWorker.throttle.sleepUs);
        g_StateMachineWorker.throttle.sleepUs = c.sleepBefore;
        const uint64_t start = SystemMonotonicMS(nullptr);
        EXPECT_EQ(start + 1000, g_StateMachineWorker.throttle.nextEvaluation);
        // One normal task: every pass ends a cycle.
        for (int i = 0; i < c.cycles - 1; i++) {
            const uint64_t now = start + (uint64_t)i;
            StateMachineWorker_Work(&now);
        }
        EXPECT_EQ(c.sleepBefore, g_StateMachineWorker.throttle.sleepUs);
        s_sleeps.clear();
        const uint64_t now = start + 1000;
        StateMachineWorker_Work(&now);
        EXPECT_EQ(c.sleepAfter, g_StateMachineWorker.throttle.sleepUs);
        EXPECT_EQ(start + 2000, g_StateMachineWorker.throttle.nextEvaluation);
        EXPECT_EQ(0, g_StateMachineWorker.throttle.cycleCount);
        // The pass sleeps what the throttle says, after the evaluation.
        ASSERT_EQ(1u, s_sleeps.size());
        EXPECT_EQ(c.sleepAfter, s_sleeps[0]);
    }
}

TEST_F(StateMachineWorkerTest, ThrottleCountsCyclesNotPasses)
{
    Job a{'a', 0, 0}, b{'b', 0, 0};
    StateMachineWorker_CreateTask(&a, RunJob, "A", nullptr);
    StateMachineWorker_CreateTask(&b, RunJob, "B", nullptr);
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    // 120 passes over two tasks are 60 cycles: outside 45..55, so it rises.
    const uint64_t start = SystemMonotonicMS(nullptr);
    for (int i = 0; i < 119; i++) {
        const uint64_t now = start + (uint64_t)i;
        StateMachineWorker_Work(&now);
    }
    const uint64_t now = start + 1000;
    StateMachineWorker_Work(&now);
    EXPECT_EQ(110u, g_StateMachineWorker.throttle.sleepUs);
    // Every pass slept, the cycle's middle passes too.
    EXPECT_EQ(120u, s_sleeps.size());

    StateMachineWorker_SetThrottle(0, 50, 5, 10, 1000);
    EXPECT_EQ(0, g_StateMachineWorker.throttle.enabled);
    EXPECT_EQ(0u, g_StateMachineWorker.throttle.sleepUs);
    EXPECT_EQ(0u, g_StateMachineWorker.throttle.period);
}

// A cycle ends on the pass that runs (or skips) the last normal task, and on
// every pass while there is none; work due once per cycle counts on it.
TEST_F(StateMachineWorkerTest, CyclesCountTheRoundsOverTheNormalTasks)
{
    EXPECT_EQ(0u, StateMachineWorker_Cycles());
    Passes(2);
    EXPECT_EQ(2u, StateMachineWorker_Cycles()) << "no normal task: every pass is a cycle";

    Job a{'a', 0, 0}, b{'b', 0, 0}, c{'c', 0, 0}, p{'P', 0, 0};
    StateMachineWorker_CreatePrio(&p, RunJob);
    StateMachineWorker_CreateTask(&a, RunJob, "A", nullptr);
    StateMachineTask *tb = StateMachineWorker_CreateTask(&b, RunJob, "B", nullptr);
    StateMachineWorker_CreateTask(&c, RunJob, "C", nullptr);
    std::vector<uint32_t> seen;
    for (int i = 0; i < 6; i++) {
        Passes(1);
        seen.push_back(StateMachineWorker_Cycles());
    }
    EXPECT_EQ((std::vector<uint32_t>{2, 2, 3, 3, 3, 4}), seen);
    // A suspended task uses up its turn; the cycle ends all the same.
    StateMachineWorker_SuspendTask(tb, 0);
    EXPECT_EQ("PaPPc", Passes(3));
    EXPECT_EQ(5u, StateMachineWorker_Cycles());

    StateMachineWorker_Dispose();
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    EXPECT_EQ(0u, StateMachineWorker_Cycles());
}

// The statistics screen costs its clock reads only while it is shown.
TEST_F(StateMachineWorkerTest, TheStatisticsReadNoClockWhileTheScreenIsOff)
{
    Job a{'a', 0, 0}, b{'b', 0, 0};
    StateMachineWorker_CreateTask(&a, RunJob, "A", nullptr);
    StateMachineWorker_CreateTask(&b, RunJob, "B", nullptr);
    Passes(10);
    EXPECT_EQ(0, s_cpuReads);
    StateMachineWorker_ToggleStats();
    Passes(10);
    EXPECT_EQ(20, s_cpuReads) << "before and after each normal task";
    StateMachineWorker_ToggleStats();
    Passes(10);
    EXPECT_EQ(20, s_cpuReads);
}

void RecordIdle(uint64_t now)
{
    s_ran += 'I';
    (void)now;
}

TEST_F(StateMachineWorkerTest, WaitingYieldsOrRunsTheIdleFunction)
{
    // No task: no wait at all.
    StateMachineWorker_Work(nullptr);
    EXPECT_TRUE(s_sleeps.empty());

    Job a{'a', 0, 0}, b{'b', 0, 0};
    StateMachineWorker_CreateTask(&a, RunJob, "A", nullptr);
    StateMachineWorker_CreateTask(&b, RunJob, "B", nullptr);
    // Throttle off: a zero sleep (a yield) on every pass.
    Passes(2);
    EXPECT_EQ((std::vector<unsigned>{0, 0}), s_sleeps);

    // An idle function replaces the sleep and runs when a cycle has ended.
    s_sleeps.clear();
    StateMachineWorker_SetIdleFunc(RecordIdle);
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    EXPECT_EQ("abIabI", Passes(4));
    EXPECT_TRUE(s_sleeps.empty());
    StateMachineWorker_SetIdleFunc(nullptr);
    Passes(1);
    EXPECT_EQ((std::vector<unsigned>{100}), s_sleeps);
}

TEST_F(StateMachineWorkerTest, ToggleStatsClearsTheScreenAndFlipsBothFlags)
{
    StateMachineWorker_ToggleStats();
    EXPECT_EQ(1, g_StateMachineWorker.statsCollect);
    EXPECT_EQ(1, g_StateMachineWorker.statsPrint);
    StateMachineWorker_ToggleStats();
    EXPECT_EQ(0, g_StateMachineWorker.statsCollect);
    EXPECT_EQ(0, g_StateMachineWorker.statsPrint);
    EXPECT_EQ((std::vector<std::string>{"clear", "clear"}), s_shell);
}

TEST_F(StateMachineWorkerTest, StatisticsRefreshShowsSharesOfProcessorTime)
{
    Job a{'a', 30, 0}, b{'b', 10, 0}, idle{'z', 0, 0}, p{'P', 1000, 0};
    StateMachineWorker_CreateTask(&a, RunJob, "busy", nullptr);
    StateMachineWorker_CreateTask(&b, RunJob, "light", "x");
    StateMachineWorker_CreateTask(&idle, RunJob, "", nullptr);
    StateMachineWorker_CreatePrio(&p, RunJob);  // not counted in the shares
    g_StateMachineWorker.statsCollect = 1;

    // 9 passes are 3 cycles; the monotonic second ends before the last.
    Passes(8, 0);
    PlatformClock_Advance(1000);
    Passes(1, 0);

    const std::string text = g_StateMachineWorker.statsText.text;
    EXPECT_EQ(9u, g_StateMachineWorker.passesPerSecond);
    EXPECT_EQ(3u, g_StateMachineWorker.cyclesPerSecond);
    EXPECT_EQ(0u, g_StateMachineWorker.passes);
    const std::string expected =
        "Main: 9/s                   \r\n"
        "Avg: ?/s                   \r\n"
        "Throttling: OFF\r\n"
        "---------------- Tasks (3/s) ----------------\r\n"
        "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n"
        "T000:\t75.00%\t00.00%\t\t75.00%\t\tbusy\r\n"
        "T001:\t25.00%\t00.00%\t\t25.00%\t\tlight/x\r\n"
        "T002:\t00.00%\t00.00%\t\t00.00%\t\tNoName\r\n";
    EXPECT_EQ(expected, text);
    EXPECT_EQ(0, g_StateMachineWorker.totalProcessorTime);
    EXPECT_EQ(SystemMonotonic() + 1, g_StateMachineWorker.nextRefresh);

    // After ten more refreshes the average of passes per second is known, and
    // after sixty samples the window average of each task.
    // (A wide tolerance keeps the sleep where it starts.)
    StateMachineWorker_SetThrottle(1, 50, 1000, 10, 1000);
    for (int second = 0; second < 59; second++) {
        Passes(2, 0);
        PlatformClock_Advance(1000);
        Passes(1, 0);
    }
    const std::string later = g_StateMachineWorker.statsText.text;
    EXPECT_NE(std::string::npos, later.find("Avg: 3/s ")) << later;
    EXPECT_NE(std::string::npos, later.find("Throttling: 50 (0.100ms)\r\n")) << later;
    EXPECT_NE(std::string::npos, later.find("T000:\t75.00%\t75.00%\t\t75.00%\t\tbusy\r\n")) << later;
    const StateMachineTask *busy = (const StateMachineTask *)LinkedList_GetFirst(&g_StateMachineWorker.tasks);
    EXPECT_EQ(0u, busy->statSamples);  // a new window has begun
}

TEST_F(StateMachineWorkerTest, PrintedScreenGoesToStandardOutputWithTotals)
{
    Job a{'a', 20, 0}, b{'b', 20, 0};
    StateMachineWorker_CreateTask(&a, RunJob, "A", nullptr);
    StateMachineWorker_CreateTask(&b, RunJob, "B", nullptr);
    StateMachineWorker_EnableStats();
    Passes(1, 0);
    PlatformClock_Advance(1000);
    testing::internal::CaptureStdout();
    Passes(1, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ((std::vector<std::string>{"clear", "clear"}), s_shell);
    EXPECT_NE(std::string::npos, out.find("T000:\t50.00%\t00.00%\t\t50.00%\t\tA\r\n")) << out;
    EXPECT_NE(std::string::npos,
              out.find("     \t100.00%\t00.00%\t\t100.00%\r\n"
                       "----------------------------------------------\r\n"))
        << out;
}

TEST_F(StateMachineWorkerTest, DisposedWorkerRunsNothingAndStartsAgainClean)
{
    Job a{'a', 0, 0}, p{'P', 0, 0};
    StateMachineWorker_CreateTask(&a, RunJob, "A", nullptr);
    StateMachineWorker_CreatePrio(&p, RunJob);
    StateMachineWorker_Dispose();
    EXPECT_EQ(0u, StateMachineWorker_Work(nullptr));
    EXPECT_EQ(0, a.runs + p.runs);
    EXPECT_TRUE(s_sleeps.empty());

    ASSERT_EQ(0, StateMachineWorker_Initialize());
    StateMachineTask *t = StateMachineWorker_CreateTask(&a, RunJob, "A", nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0u, t->id);
    EXPECT_EQ("a", Passes(1));

    // Started again without a Dispose: the old tasks are freed, not leaked.
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    EXPECT_EQ(0, g_StateMachineWorker.tasks.count);
}

}  // namespace

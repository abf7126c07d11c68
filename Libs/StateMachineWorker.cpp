// StateMachineWorker: one pass runs every priority task and one normal task,
// then throttles the loop and keeps the statistics screen.

#include "Libs/StateMachineWorker.h"

#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/Watchdog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>

// Schedules cooperative tasks from two lists held in one global worker. StateMachineWorker_Work
// drives everything: it runs the priority list, gives one normal task its turn through the cursor,
// then sleeps or calls the idle function, and finally updates the statistics. Suspending, resuming
// and deleting only change fields of a task, which the next pass to reach it acts on. That is why
// a running task may alter itself or others without breaking the list walk. Initialize must come
// before tasks are created, and after Dispose a pass does nothing until Initialize is called
// again.
StateMachineWorker g_StateMachineWorker;
StateMachineWorkerHooks g_StateMachineWorker_Hooks;

namespace {

constexpr uint32_t kStatsTextCapacity = 1024;
constexpr uint32_t kNameCapacity = 32;
constexpr unsigned kThrottleStartUs = 100;
// Below this the throttle no longer lowers the sleep.
constexpr unsigned kThrottleFloorUs = 10;
// Counted in refreshes, which come about once a second, so a window lasts about a minute.
constexpr uint32_t kStatsWindow = 60;
constexpr uint32_t kAverageSamples = 10;

void DefaultSleep(unsigned microseconds)
{
    if (microseconds == 0) {
        sched_yield();
        return;
    }
    // The time is split because tv_nsec must stay below one second: 1500000 microseconds become 1
    // s and 500000000 ns.
    struct timespec ts;
    ts.tv_sec = (time_t)(microseconds / 1000000u);
    ts.tv_nsec = (long)(microseconds % 1000000u) * 1000L;
    // One try: a signal that cuts the sleep short only shortens one pass.
    nanosleep(&ts, nullptr);
}

// Processor time of the whole process, not elapsed time: a task that merely blocks adds nothing,
// while work done by other threads meanwhile is included.
int64_t DefaultProcessorTimeUs(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
        return 0;
    return (int64_t)ts.tv_sec * 1000000 + (int64_t)(ts.tv_nsec / 1000);
}

void DefaultShell(const char *command)
{
    // The screen is cosmetic; a failed "clear" changes nothing else.
    int r = system(command);
    (void)r;
}

void Sleep(unsigned microseconds)
{
    if (g_StateMachineWorker_Hooks.sleep)
        g_StateMachineWorker_Hooks.sleep(microseconds);
    else
        DefaultSleep(microseconds);
}

int64_t ProcessorTimeUs(void)
{
    return g_StateMachineWorker_Hooks.processorTimeUs ? g_StateMachineWorker_Hooks.processorTimeUs()
                                                      : DefaultProcessorTimeUs();
}

void Shell(const char *command)
{
    if (g_StateMachineWorker_Hooks.shell)
        g_StateMachineWorker_Hooks.shell(command);
    else
        DefaultShell(command);
}

// Also used for half-built tasks: NewTask allocates zeroed memory, so the name can be disposed of
// even if its setup failed.
void FreeTask(StateMachineTask *task)
{
    wString_Dispose(&task->name);
    WAllocator_Free(task);
}

// Leaves w->cursor alone, so the caller must reset it or it would point to a freed node.
void FreeAll(LinkedList *list)
{
    while (list->count > 0)
        FreeTask((StateMachineTask *)LinkedList_RemoveFirst(list));
    LinkedList_Dispose(list);
}

// The task joins the list only when complete, so each failure before that needs just FreeTask.
// "heat" with the sub-name "pump" becomes "heat/pump"; a null or empty sub-name adds no slash.
StateMachineTask *NewTask(LinkedList *list, void *context, StateMachineTask_Function function,
                          const char *name, const char *subName)
{
    if (!function)
        return nullptr;
    StateMachineTask *task = (StateMachineTask *)WAllocator_Calloc(sizeof(StateMachineTask));
    if (!task)
        return nullptr;
    if (wString_Initialize(&task->name, kNameCapacity) != 0 || wString_Put(&task->name, name) != 0 ||
        (subName && *subName &&
         (wString_Put(&task->name, "/") != 0 || wString_Put(&task->name, subName) != 0))) {
        FreeTask(task);
        return nullptr;
    }
    task->context = context;
    task->function = function;
    if (LinkedList_AddLast(list, task) != 0) {
        FreeTask(task);
        return nullptr;
    }
    // Numbered only once it exists, so a failed creation uses up no id.
    task->id = g_StateMachineWorker.nextTaskId++;
    return task;
}

// Runs a task. The screen shows shares of the normal tasks' time, so only
// theirs is measured, and only while statistics are collected.
void RunTask(StateMachineWorker *w, StateMachineTask *task, uint64_t now, const char *unnamed, bool measure)
{
    Watchdog_Where(task->name.length > 0 ? task->name.text : unnamed);
    if (!measure || !w->statsCollect) {
        task->function(task, now);
        return;
    }
    const int64_t before = ProcessorTimeUs();
    task->function(task, now);
    // The task is still allocated here even if it deleted itself, because deletion only marks it.
    const int64_t used = ProcessorTimeUs() - before;
    // A difference of zero or less, as a failed clock reading can give, is ignored. The sum is
    // formed in 64 bits and capped at INT32_MAX, so a long-running task cannot turn negative.
    if (used > 0) {
        const int64_t sum = (int64_t)task->processorTime + used;
        task->processorTime = sum > INT32_MAX ? INT32_MAX : (int32_t)sum;
        w->totalProcessorTime += used;
    }
}

// Priority tasks, in list order; marked ones are freed here.
void RunPrioTasks(StateMachineWorker *w, uint64_t now)
{
    LinkedListNode *node = w->prioTasks.first;
    while (node) {
        StateMachineTask *task = (StateMachineTask *)node->item;
        if (task->deleted) {
            // The next node is fetched first because removal frees the current one. A priority
            // task marked by an earlier one in the same pass is therefore freed without running
            // again.
            LinkedListNode *next = node->next;
            LinkedList_Remove(&w->prioTasks, task);
            FreeTask(task);
            node = next;
            continue;
        }
        RunTask(w, task, now, "prio task", false);
        // Read after the call: a priority task appended by this one runs in
        // this pass too. Nodes are freed only here, so this one is still valid.
        node = node->next;
    }
}

// The normal task whose turn it is.
void RunNormalTask(StateMachineWorker *w, uint64_t now, uint64_t wall)
{
    // An empty cursor means that the last cycle ended, so the walk restarts at the head. A task
    // appended by the last task of a cycle waits for the next cycle.
    if (!w->cursor)
        w->cursor = w->tasks.first;
    LinkedListNode *node = w->cursor;
    if (!node)
        return;
    StateMachineTask *task = (StateMachineTask *)node->item;
    // Moved on before the task runs: whatever the task does to other tasks
    // only marks them, so the next node stays valid.
    w->cursor = node->next;

    // Tested before the suspension, so a marked task is freed even if it was suspended until
    // resumed. Freeing it uses up this pass's turn.
    if (task->deleted) {
        LinkedList_Remove(&w->tasks, task);
        FreeTask(task);
        return;
    }
    if (task->resumeTime != 0) {
        // The marker is excluded explicitly, as it is not a real deadline. The wall clock is a
        // second, independent way to wake and must be strictly later than wakeTime.
        const bool timeReached = task->resumeTime != StateMachineTask_SUSPENDED && now >= task->resumeTime;
        const bool wakeReached = task->wakeTime != 0 && wall > task->wakeTime;
        if (!timeReached && !wakeReached)
            return;  // a suspended task uses up its turn
        // Both times are cleared together. A wakeTime left behind would cut a later SuspendTask
        // short, since that function does not touch it.
        task->resumeTime = 0;
        task->wakeTime = 0;
    }
    RunTask(w, task, now, "task", true);
}

// The caller computes in signed 64 bits, so a result below 0 or above UINT_MAX is seen here before
// it is narrowed.
unsigned ClampSleep(int64_t us)
{
    if (us < 0)
        return 0;
    if (us > (int64_t)UINT_MAX)
        return UINT_MAX;
    return (unsigned)us;
}

// Counts a finished cycle and moves the sleep once per period.
void Throttle(StateMachineWorkerThrottle *t, uint64_t now)
{
    t->cycleCount++;
    if (now < t->nextEvaluation)
        return;
    // Counted from now and not from the missed deadline, so a long delay leads to one evaluation
    // instead of a burst of them.
    t->nextEvaluation = now + t->period;
    // A period of 0 would divide by zero; such a throttle only counts.
    if (t->period == 0) {
        t->cycleCount = 0;
        return;
    }
    // With target 50, tolerance 5, step 10 and period 1000, 60 cycles give a rate of 60, which is
    // 10 too fast, so a sleep of 100 becomes 110. With 40 cycles it becomes 90, and 45 to 55
    // change nothing. The sleep is taken on every pass, so with eight normal tasks one step shifts
    // a cycle by eight times as much.
    const float rate = (float)t->cycleCount / (float)((double)t->period / 1000.0);
    t->cycleCount = 0;
    const float off = rate - (float)t->target;
    if ((off < 0 ? -off : off) <= (float)t->tolerance)
        return;
    if (rate >= (float)t->target)
        t->sleepUs = ClampSleep((int64_t)t->sleepUs + t->step);
    else if (t->sleepUs > kThrottleFloorUs)
        // Clamped at 0 so that a step larger than the sleep never wraps.
        t->sleepUs = ClampSleep((int64_t)t->sleepUs - t->step);
}

// Turns the counts since the last refresh into rates and shares, rebuilds the text and restarts
// the counts. The counts are shown per second without dividing by the elapsed time.
void RefreshStats(StateMachineWorker *w)
{
    w->cyclesPerSecond = w->cycles;
    w->passesPerSecond = w->passes;
    w->averageSum += w->passesPerSecond;
    w->averageCount++;
    // The test is true at the eleventh sample, so the average covers eleven refreshes and then
    // starts over.
    if (w->averageCount > kAverageSamples) {
        w->averagePasses = w->averageSum / w->averageCount;
        // Zero is kept to mean that no average exists yet, which the screen shows as "?", so a
        // true zero is stored as 1.
        if (w->averagePasses == 0)
            w->averagePasses = 1;
        w->averageCount = 0;
        w->averageSum = 0;
    }
    w->passes = 0;
    w->cycles = 0;

    wString *s = &w->statsText;
    // If the text buffer could not be allocated, the figures are still updated and only the text
    // is skipped.
    if (s->text) {
        wString_Clear(s);
        wString_sprintf(s, "Main: %u/s                   \r\n", w->passesPerSecond);
        if (w->averagePasses != 0)
            wString_sprintf(s, "Avg: %u/s                   \r\n", w->averagePasses);
        else
            wString_Put(s, "Avg: ?/s                   \r\n");
        if (w->throttle.enabled)
            wString_sprintf(s, "Throttling: %i (%2.3fms)\r\n", w->throttle.target,
                            (double)w->throttle.sleepUs / 1000.0);
        else
            wString_Put(s, "Throttling: OFF\r\n");
        wString_sprintf(s, "---------------- Tasks (%u/s) ----------------\r\n", w->cyclesPerSecond);
        wString_Put(s, "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n");
    }

    float sumShare = 0, sumAverage = 0, sumMax = 0;
    for (LinkedListNode *node = w->tasks.first; node; node = node->next) {
        StateMachineTask *task = (StateMachineTask *)node->item;
        float share = 0;
        // A task that used 2500 of 10000 microseconds gets 25 percent. If nothing was measured the
        // share stays 0 and no division by zero occurs.
        if (task->processorTime > 0 && w->totalProcessorTime > 0)
            share = (float)((double)task->processorTime / (double)w->totalProcessorTime * 100.0);
        task->statShare = share;
        // Kept for the totals row, which adds up the averages as they stood before this refresh,
        // while the task's own row shows the updated one.
        const float averageBefore = task->statAverage;
        if (share > task->statMaxWindow)
            task->statMaxWindow = share;
        if (share > task->statMaxShown)
            task->statMaxShown = share;
        task->statWindowSum += share;
        task->statSamples++;
        // A new peak shows at once, but an old one fades only when a window closes. After a peak
        // of 80 percent, a following window that stays at or below 30 shows 80 until its sixtieth
        // sample, then 30. The closing share also seeds the next window's maximum.
        if (task->statSamples >= kStatsWindow) {
            task->statAverage = task->statWindowSum / (float)task->statSamples;
            task->statWindowSum = 0;
            task->statSamples = 0;
            task->statMaxShown = task->statMaxWindow;
            task->statMaxWindow = share;
        }
        if (s->text)
            wString_sprintf(s, "T%03u:\t%05.2f%%\t%05.2f%%\t\t%05.2f%%\t\t%s\r\n", task->id, (double)share,
                            (double)task->statAverage, (double)task->statMaxShown,
                            task->name.length > 0 ? task->name.text : "NoName");
        task->processorTime = 0;
        sumShare += share;
        sumAverage += averageBefore;
        sumMax += task->statMaxShown;
    }

    if (w->statsPrint && s->text) {
        wString_sprintf(s, "     \t%05.2f%%\t%05.2f%%\t\t%05.2f%%\r\n", (double)sumShare, (double)sumAverage,
                        (double)sumMax);
        wString_Put(s, "----------------------------------------------\r\n");
        Shell("clear");
        fputs(s->text, stdout);
        // The flush brings the text out now; otherwise it could stay in the stdout buffer after
        // the screen was cleared.
        fflush(stdout);
    }

    w->totalProcessorTime = 0;
    // The clock is read again here, so time spent printing does not make the next refresh due at
    // once.
    w->nextRefresh = SystemMonotonic() + 1;
}

}  // namespace

int StateMachineWorker_Initialize(void)
{
    StateMachineWorker *w = &g_StateMachineWorker;
    // A worker started twice without a Dispose would otherwise leak its tasks.
    FreeAll(&w->tasks);
    FreeAll(&w->prioTasks);
    wString_Dispose(&w->statsText);

    *w = StateMachineWorker{};
    // The lists are set up after the whole record has been reset, which also clears the disposed
    // mark and lets passes run again.
    LinkedList_Initialize(&w->tasks);
    LinkedList_Initialize(&w->prioTasks);
    w->nextRefresh = SystemMonotonic() + 1;
    return wString_Initialize(&w->statsText, kStatsTextCapacity);
}

void StateMachineWorker_Dispose(void)
{
    StateMachineWorker *w = &g_StateMachineWorker;
    wString_Dispose(&w->statsText);
    FreeAll(&w->tasks);
    FreeAll(&w->prioTasks);
    w->cursor = nullptr;
    w->disposed = 1;
}

StateMachineTask *StateMachineWorker_CreateTask(void *context, StateMachineTask_Function function,
                                                const char *name, const char *subName)
{
    return NewTask(&g_StateMachineWorker.tasks, context, function, name, subName);
}

StateMachineTask *StateMachineWorker_CreatePrio(void *context, StateMachineTask_Function function)
{
    return NewTask(&g_StateMachineWorker.prioTasks, context, function, nullptr, nullptr);
}

// With now at 1000, a delay of 500 gives a deadline of 1500. The delay is compared with the room
// left on the clock, so the sum is formed only when it fits.
void StateMachineWorker_SuspendTask(StateMachineTask *task, uint64_t ms)
{
    if (!task)
        return;
    if (ms == 0) {
        task->resumeTime = StateMachineTask_SUSPENDED;
        return;
    }
    const uint64_t now = SystemMonotonicMS(nullptr);
    // A deadline past the end of the clock would wrap to a time long gone
    // and wake the task at once; it means "until resumed".
    task->resumeTime = ms >= StateMachineTask_SUSPENDED - now ? StateMachineTask_SUSPENDED : now + ms;
}

// The monotonic deadline is switched off, leaving the wall clock or a resume to wake the task.
// With epochMs 5000 it still waits at 5000 and may run from 5001; 0 means no wake time at all.
void StateMachineWorker_SuspendTaskUntil(StateMachineTask *task, uint64_t epochMs)
{
    if (!task)
        return;
    task->wakeTime = epochMs;
    task->resumeTime = StateMachineTask_SUSPENDED;
}

void StateMachineWorker_ResumeTask(StateMachineTask *task)
{
    if (!task || task->resumeTime == 0)
        return;
    task->resumeTime = 0;
    task->wakeTime = 0;
}

void StateMachineWorker_DeleteTask(StateMachineTask *task)
{
    if (task)
        task->deleted = 1;
}

void StateMachineWorker_Abort(StateMachineTask *task)
{
    StateMachineWorker_DeleteTask(task);
}

uint64_t StateMachineWorker_Work(const uint64_t *nowIn)
{
    StateMachineWorker *w = &g_StateMachineWorker;
    if (w->disposed)
        return 0;
    const uint64_t now = nowIn ? *nowIn : SystemMonotonicMS(nullptr);
    // Both clocks are read once, so all tasks of a pass are judged by the same moment. A given now
    // replaces only the monotonic one.
    const uint64_t wall = SystemTimeMS(nullptr);

    RunPrioTasks(w, now);

    // Read after the priority tasks, so a normal task created by one of them gets its turn in this
    // pass.
    const bool haveTasks = w->tasks.first != nullptr;
    if (!haveTasks)
        w->cycleCount++;
    if (haveTasks) {
        RunNormalTask(w, now, wall);
        const bool cycleEnded = w->cursor == nullptr;
        if (cycleEnded)
            w->cycleCount++;
        if (w->throttle.enabled && cycleEnded)
            Throttle(&w->throttle, now);
        // With the throttle off a sleep of 0 is requested, which by default yields the processor
        // to other threads.
        if (!w->idle)
            Sleep(w->throttle.enabled ? w->throttle.sleepUs : 0);
        else if (cycleEnded)
            w->idle(now);
    }

    if (w->statsCollect) {
        w->passes++;
        // The cursor is also empty when there are no normal tasks, so each such pass counts as a
        // cycle, as it does in cycleCount. Unlike that counter, this one restarts at every
        // refresh.
        if (!w->cursor)
            w->cycles++;
        if (SystemMonotonic() >= w->nextRefresh)
            RefreshStats(w);
    }
    return now;
}

uint32_t StateMachineWorker_Cycles(void)
{
    return g_StateMachineWorker.cycleCount;
}

// Enabling again discards the sleep reached so far and starts from 100 microseconds. The count
// restarts with the deadline one period ahead, so the first rate covers a full period.
void StateMachineWorker_SetThrottle(uint8_t enabled, int target, int tolerance, int step, uint64_t period)
{
    StateMachineWorkerThrottle *t = &g_StateMachineWorker.throttle;
    if (!enabled) {
        *t = StateMachineWorkerThrottle{};
        return;
    }
    t->enabled = enabled;
    t->target = target;
    t->tolerance = tolerance;
    t->step = step;
    t->period = period;
    t->nextEvaluation = SystemMonotonicMS(nullptr) + period;
    t->sleepUs = kThrottleStartUs;
    t->cycleCount = 0;
}

void StateMachineWorker_SetIdleFunc(StateMachineWorker_IdleFunction idle)
{
    g_StateMachineWorker.idle = idle;
}

// Earlier counts are not cleared and the refresh time may be long past, so the first screen can
// come on the next pass and cover very little time.
void StateMachineWorker_EnableStats(void)
{
    Shell("clear");
    g_StateMachineWorker.statsCollect = 1;
    g_StateMachineWorker.statsPrint = 1;
}

// Only the flags change; the tasks keep their averages and maxima for the next time statistics are
// enabled.
void StateMachineWorker_DisableStats(void)
{
    g_StateMachineWorker.statsCollect = 0;
    g_StateMachineWorker.statsPrint = 0;
    Shell("clear");
}

void StateMachineWorker_ToggleStats(void)
{
    if (g_StateMachineWorker.statsCollect)
        StateMachineWorker_DisableStats();
    else
        StateMachineWorker_EnableStats();
}

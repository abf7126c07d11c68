// StateMachineWorker: the task worker of the single cooperative main loop.
//
// Every module with periodic work owns tasks (a context, a function, a name)
// held by the one worker, g_StateMachineWorker. Each StateMachineWorker_Work
// is one pass: every priority task runs, then exactly one normal task, the
// normal tasks taking turns in the order they were created. Tasks suspend
// themselves for a time, until resumed or until a wall-clock moment, and are
// deleted by marking, so a task may delete itself from inside its function;
// the worker frees a marked task when it next reaches it. A throttle sleeps a
// few microseconds per pass and adjusts that sleep so that the normal tasks are
// gone through about a target number of times per second. An optional
// statistics screen for the console shows passes per second and each task's
// share of processor time.
//
// The worker reads the clocks through Libs/SystemTime.h. The throttle's sleep,
// the process processor-time clock and the shell command "clear" of the
// statistics screen go through g_StateMachineWorker_Hooks, so that a test can
// see what would be slept instead of sleeping.
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/wString.h"

struct StateMachineTask;

// A task's function. now: the monotonic milliseconds of the pass. The worker
// does not use the result.
typedef int (*StateMachineTask_Function)(StateMachineTask *task, uint64_t now);

// The idle function: runs with the pass's now at the end of every cycle over
// the normal tasks, in place of the throttle's sleep.
typedef void (*StateMachineWorker_IdleFunction)(uint64_t now);

// resumeTime value of a task suspended until StateMachineWorker_ResumeTask.
constexpr uint64_t StateMachineTask_SUSPENDED = UINT64_MAX;

// One task; allocated and freed by the worker, callers keep only the pointer.
struct StateMachineTask {
    void *context;                       // given at creation, for the function
    uint8_t deleted;                     // set by StateMachineWorker_DeleteTask
    StateMachineTask_Function function;  // function(task, now)
    uint64_t resumeTime;                 // monotonic ms; 0 runnable, SUSPENDED until resumed
    uint64_t wakeTime;                   // wall-clock epoch ms; 0 none
    int32_t processorTime;               // microseconds since the last statistics refresh
    wString name;                        // "name" or "name/sub"; empty for priority tasks
    uint32_t id;                         // running number shared by both lists
    // statistics, in percent of the normal tasks' processor time
    float statShare;       // share in the last refresh period
    float statMaxShown;    // maximum shown
    float statMaxWindow;   // maximum of the current 60-sample window
    float statAverage;     // average of the last complete window
    float statWindowSum;   // running sum of the current window
    uint32_t statSamples;  // samples in the current window
};

// The throttle's settings and state.
struct StateMachineWorkerThrottle {
    uint8_t enabled;
    int target;               // cycles per second aimed at
    uint64_t period;          // milliseconds between evaluations
    int tolerance;            // cycles per second tolerated either side of the target
    int step;                 // microseconds the sleep moves per evaluation
    uint64_t nextEvaluation;  // monotonic ms
    int cycleCount;           // cycles since the last evaluation
    unsigned sleepUs;         // sleep per pass, microseconds
};

struct StateMachineWorker {
    LinkedList tasks;          // normal tasks, in creation order
    LinkedList prioTasks;      // priority tasks, in creation order
    LinkedListNode *cursor;    // node of the normal task that runs next; none: start at the first
    uint8_t statsCollect;      // statistics are collected
    uint8_t statsPrint;        // the statistics screen is printed at each refresh
    uint32_t passes;           // passes since the last refresh
    uint32_t cycles;           // cycles since the last refresh
    uint32_t cyclesPerSecond;  // refresh results
    uint32_t passesPerSecond;
    uint32_t averagePasses;    // average passes per second over the last samples
    uint32_t averageCount;
    uint32_t averageSum;
    int64_t totalProcessorTime;  // microseconds of all normal tasks since the last refresh
    uint32_t nextRefresh;        // monotonic whole seconds
    wString statsText;           // the statistics screen
    uint8_t disposed;            // passes return 0 at once
    uint32_t nextTaskId;
    StateMachineWorker_IdleFunction idle;
    StateMachineWorkerThrottle throttle;
    uint32_t cycleCount;  // cycles ended since initialisation (wraps); see StateMachineWorker_Cycles
};

extern StateMachineWorker g_StateMachineWorker;

// What the worker does outside itself. An empty slot uses the real thing; the
// record is left alone by Initialize and Dispose, so a test sets it once and
// clears it in its teardown.
struct StateMachineWorkerHooks {
    void (*sleep)(unsigned microseconds);  // default: nanosleep (0 only yields)
    int64_t (*processorTimeUs)(void);      // default: the process's processor time
    void (*shell)(const char *command);    // default: system()
};
extern StateMachineWorkerHooks g_StateMachineWorker_Hooks;

// ---- life cycle ----------------------------------------------------------------

// Starts the worker afresh: both lists empty, no cursor, not disposed, ids from
// 0, no idle function, throttle off, statistics cleared, next refresh at the
// monotonic seconds + 1, and a statistics text of 1024 bytes. Tasks left by an
// earlier Initialize that was not followed by Dispose are freed first.
// Returns 0, or the statistics text's initialisation failure (-1 out of
// memory).
int StateMachineWorker_Initialize(void);

// Frees the statistics text and every task of both lists (names included),
// empties the lists and marks the worker disposed: passes then return 0 and
// run nothing. Task pointers must not be used afterwards. Safe to call twice.
void StateMachineWorker_Dispose(void);

// ---- tasks -------------------------------------------------------------------------

// Creates a normal task named name, or name + "/" + subName when subName is
// given and not empty, with the next id, and appends it to the normal list.
// Returns the task (owned by the worker), or none when no function is given,
// when memory runs out or the list append fails; nothing is left allocated.
StateMachineTask *StateMachineWorker_CreateTask(void *context, StateMachineTask_Function function,
                                                const char *name, const char *subName);

// As StateMachineWorker_CreateTask for the priority list, with an empty name.
// Priority tasks run on every pass and are never suspended.
StateMachineTask *StateMachineWorker_CreatePrio(void *context, StateMachineTask_Function function);

// Suspends a task for ms milliseconds of the monotonic clock (a delay too
// large for the clock counts as until resumed); 0 suspends it until
// StateMachineWorker_ResumeTask. The wake time is left as it is.
void StateMachineWorker_SuspendTask(StateMachineTask *task, uint64_t ms);

// Suspends a task until resumed, and also until the wall clock is later than
// epochMs.
void StateMachineWorker_SuspendTaskUntil(StateMachineTask *task, uint64_t epochMs);

// Makes a suspended task runnable at its next turn (clears both times).
void StateMachineWorker_ResumeTask(StateMachineTask *task);

// Marks a task for deletion; the worker frees it (name included) when it next
// reaches it, so a task may delete itself. The pointer must not be used
// afterwards. StateMachineWorker_Abort is the same.
void StateMachineWorker_DeleteTask(StateMachineTask *task);
void StateMachineWorker_Abort(StateMachineTask *task);

// ---- the pass ----------------------------------------------------------------------

// One pass: every priority task (marked ones are freed); then the normal task
// whose turn it is: freed when marked, skipped while suspended (no other
// normal task runs in that pass), else run. When that ends a cycle over the
// normal tasks the throttle counts it and, once per period, moves the sleep by
// its step when the cycle rate is outside target +- tolerance (never lowering
// it at or below 10 microseconds). Then the wait: the throttle's sleep (or a
// zero sleep with the throttle off) on every pass, or with an idle function
// no sleep and the idle function at the end of each cycle; no wait at all
// while there is no normal task. Last the statistics, refreshed once per
// monotonic second while collected.
//   now: the monotonic milliseconds to use, or none to read the clock.
// Returns the now it used, or 0 once the worker is disposed.
uint64_t StateMachineWorker_Work(const uint64_t *now);

// The number of cycles over the normal tasks that have ended since the worker
// was initialised (wrapping): a pass whose normal task was the last of the
// list ends one, and so does a pass while the list is empty. Work that is due
// once per cycle rather than once per pass (the console's key test) compares
// it with the value it saw last.
uint32_t StateMachineWorker_Cycles(void);

// ---- settings ------------------------------------------------------------------------

// enabled 0 turns the throttle off and clears its fields. Otherwise stores
// the target cycles per second, the tolerance, the step (microseconds) and the
// evaluation period (ms), starts the sleep at 100 microseconds and evaluates
// first at the monotonic now + period. The core uses 1, 50, 5, 10, 1000.
void StateMachineWorker_SetThrottle(uint8_t enabled, int target, int tolerance, int step,
                                    uint64_t period);

// Sets the idle function, or none. With one set the worker never sleeps.
void StateMachineWorker_SetIdleFunc(StateMachineWorker_IdleFunction idle);

// ---- statistics screen -------------------------------------------------------------

// Clears the console ("clear") and starts collecting and printing statistics.
void StateMachineWorker_EnableStats(void);
// Stops collecting and printing statistics and clears the console.
void StateMachineWorker_DisableStats(void);
// Disables the statistics when they are collected, else enables them.
void StateMachineWorker_ToggleStats(void);

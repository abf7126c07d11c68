// Scheduler: the one timer list of the main loop (g_Scheduler).
//
// Timers are one-shot or repeating callbacks on the monotonic or the wall
// clock, optionally aligned to period boundaries (whole seconds, minutes,
// hours, UTC days, weeks from Thursday 1970-01-01, 30-day frames). The list is
// run by the worker task "Scheduler" (Libs/StateMachineWorker.h) on every
// turn; the core creates it at start-up and disposes it at shutdown. A timer
// made late fires on consecutive passes until it is back on its grid; a step
// of the wall clock (the first time it is set, for one) is not lateness, so
// repeating wall-clock timers are moved with such a step instead of firing
// once for every period the clock skipped. Entries are freed by the scheduler.
// Also here: seconds_to_string, a duration as text in g_TimeBuffer.
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"

struct StateMachineTask;

// Called when an entry is due: its context, the pass's monotonic and wall
// times (ms) and the entry's next due time (0: the entry is removed after the
// call). The scheduler does not look at the result.
typedef int (*Scheduler_Callback)(void *context, uint64_t now, uint64_t wallNow, uint64_t nextDue);

// Flags of an entry.
enum {
    Scheduler_Flag_WallClock = 1,  // SystemTimeMS instead of the monotonic clock
    Scheduler_Flag_Repeat = 2,     // fires every period, else once
    Scheduler_Flag_Align = 4,      // due times on period boundaries (Scheduler_Align)
};

struct SchedulerEntry {
    void *context;                // handed to the callback; the key of Get and Remove
    Scheduler_Callback callback;
    uint64_t period;              // one-shot delay or repeat period, ms
    uint64_t due;                 // next due time on the entry's clock; 0 after a one-shot fired
    uint8_t flags;                // Scheduler_Flag_*
    uint8_t removed;              // removed during a pass; freed when the pass ends
};

struct Scheduler {
    StateMachineTask *task;  // the worker task "Scheduler"; none before Initialize
    LinkedList entries;      // SchedulerEntry records, in the order they were added
    int32_t working;         // depth of Scheduler_Work under way
    uint8_t sweep;           // entries were marked during the pass
    uint8_t disposing;       // Scheduler_Dispose ran inside a pass
    // Both clocks at the previous pass, to tell a step of the wall clock from
    // a late pass.
    uint64_t lastWall;
    uint64_t lastMonotonic;
};

extern Scheduler g_Scheduler;

// A step of the wall clock against the monotonic clock, in ms, above which
// repeating wall-clock timers are moved with the step.
constexpr uint64_t Scheduler_WALL_STEP_MS = 1000;

// ---- life cycle ----------------------------------------------------------------

// Creates the worker task "Scheduler" (the task worker must be initialised).
// Returns 0; 1 already created; -2 the task could not be created (nothing is
// kept). (-1, out of memory for the list, cannot happen: the list is part of
// the record.)
int Scheduler_Initialize(void);

// Deletes the task and frees every entry; safe to call twice. Called from a
// timer callback, the entries stop firing at once and are freed when the pass
// ends.
void Scheduler_Dispose(void);

// ---- timers ----------------------------------------------------------------------

// Adds an entry, due period ms from now on its clock, or with
// Scheduler_Flag_Align at Scheduler_Align(now, period). An aligned period that
// cannot be aligned gives due 0: the entry fires on the next pass and is
// removed after it. May be called from a timer callback; the entry can then
// fire in the same pass.
// Returns the entry (owned by the scheduler), or none when out of memory or no
// callback is given (nothing is added).
SchedulerEntry *Scheduler_New(void *context, Scheduler_Callback callback, uint64_t period, uint8_t flags);

// The first entry with that context, or none.
SchedulerEntry *Scheduler_Get(void *context);

// Removes and frees the first entry with that context.
// Returns 0 removed; 1 no entry has it.
int Scheduler_Remove(void *context);

// The next due time after now on a grid of the period within its frame
// (1 s, 1 min, 1 h, 1 day, 1 week or 30 days, the smallest that holds the
// period; counted from the clock's zero, so the grid restarts at every frame
// boundary and a period that does not divide its frame gives a short last
// step). Returns 0 when the period is 0 or above 30 days.
uint64_t Scheduler_Align(uint64_t now, uint64_t period);

// ---- the pass ----------------------------------------------------------------------

// The function of the task "Scheduler". Reads the wall clock once (moving
// repeating wall-clock timers with a step of it, see above), then walks the
// entries in order: each whose clock has reached its due time gets its next
// due time first (aligned: the next boundary; repeating: due + period, so a
// late entry fires again on the following passes; one-shot: 0) and is then
// called. An entry left with due 0 is removed and ends the pass; the entries
// after it wait for the next pass. The task's context must be g_Scheduler,
// else "Scheduler_Work: Invalid StateMachineTask context!" is logged (ERR) and
// nothing happens.
// Returns 0; -1 for a foreign task.
int Scheduler_Work(StateMachineTask *task, uint64_t now);

// ---- text --------------------------------------------------------------------------

// A duration as "1d 1h 1m 1s", "1h 0m 0s", "1m 0s" or "59s" (leading units
// that are zero left out), in g_TimeBuffer (valid until its next use).
char *seconds_to_string(uint32_t seconds);

// Scheduler: the timer list, walked once per turn of its worker task.
//
// Deadlines are compared as the signed difference of unsigned times, which
// stays right across a wrap of the clock. Entries removed while the list is
// being walked are only marked and are freed when the walk has ended, so no
// callback can free a node under the walk.

#include "Libs/Scheduler.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstdio>

Scheduler g_Scheduler;

namespace {

const char s_Tag[] = "Scheduler";

// Frames of Scheduler_Align, smallest first: a second, a minute, an hour, a
// day, a week and 30 days.
constexpr uint64_t kFrames[] = {1000ull, 60000ull, 3600000ull, 86400000ull, 604800000ull, 2592000000ull};

// True once time has reached due.
bool Reached(uint64_t time, uint64_t due)
{
    return (int64_t)(time - due) >= 0;
}

uint64_t FirstDue(uint64_t now, uint64_t period, uint8_t flags)
{
    return (flags & Scheduler_Flag_Align) ? Scheduler_Align(now, period) : now + period;
}

void FreeMarked(Scheduler *s)
{
    LinkedListNode *node = s->entries.first;
    while (node) {
        LinkedListNode *next = node->next;
        SchedulerEntry *entry = (SchedulerEntry *)node->item;
        if (entry->removed) {
            LinkedList_Remove(&s->entries, entry);
            WAllocator_Free(entry);
        }
        node = next;
    }
    s->sweep = 0;
}

void FreeAll(Scheduler *s)
{
    while (s->entries.count > 0)
        WAllocator_Free(LinkedList_RemoveFirst(&s->entries));
    LinkedList_Dispose(&s->entries);
}

// A wall clock that moved further than the monotonic clock since the last
// pass was set, not late. A repeating, non-aligned wall-clock entry adds its
// period to its old due time to catch up after a late pass; after a step (the
// clock's first setting jumps from 1970 to today) that would fire it once per
// pass for every period the clock skipped. Such an entry, when more than a
// period behind, is moved forward by the step instead, so that it keeps its
// distance in real time; never beyond one period from now. Aligned entries
// find their grid again at their next firing; one-shots fire once anyway.
void FollowWallStep(Scheduler *s, uint64_t wall, uint64_t monotonic)
{
    // A clock that could not be read (0) is neither a step nor a reference.
    if (wall == 0)
        return;
    if (s->lastWall != 0) {
        const int64_t step = (int64_t)(wall - s->lastWall) - (int64_t)(monotonic - s->lastMonotonic);
        if (step > (int64_t)Scheduler_WALL_STEP_MS) {
            for (LinkedListNode *node = s->entries.first; node; node = node->next) {
                SchedulerEntry *e = (SchedulerEntry *)node->item;
                if (e->removed || (e->flags & (Scheduler_Flag_WallClock | Scheduler_Flag_Repeat |
                                               Scheduler_Flag_Align)) !=
                                      (Scheduler_Flag_WallClock | Scheduler_Flag_Repeat))
                    continue;
                if (!Reached(wall, e->due) || wall - e->due <= e->period)
                    continue;
                const uint64_t moved = e->due + (uint64_t)step;
                const uint64_t limit = wall + e->period;
                e->due = Reached(moved, limit) ? limit : moved;
            }
        }
    }
    s->lastWall = wall;
    s->lastMonotonic = monotonic;
}

}  // namespace

int Scheduler_Initialize(void)
{
    Scheduler *s = &g_Scheduler;
    if (s->task)
        return 1;
    s->task = StateMachineWorker_CreateTask(s, Scheduler_Work, "Scheduler", nullptr);
    if (!s->task)
        return -2;
    s->disposing = 0;
    s->lastWall = SystemTimeMS(nullptr);
    s->lastMonotonic = SystemMonotonicMS(nullptr);
    return 0;
}

void Scheduler_Dispose(void)
{
    Scheduler *s = &g_Scheduler;
    if (s->task) {
        StateMachineWorker_DeleteTask(s->task);
        s->task = nullptr;
    }
    if (s->working > 0) {
        for (LinkedListNode *node = s->entries.first; node; node = node->next)
            ((SchedulerEntry *)node->item)->removed = 1;
        s->sweep = 1;
        s->disposing = 1;
        return;
    }
    FreeAll(s);
    *s = Scheduler{};
}

SchedulerEntry *Scheduler_New(void *context, Scheduler_Callback callback, uint64_t period, uint8_t flags)
{
    if (!callback)
        return nullptr;
    SchedulerEntry *e = (SchedulerEntry *)WAllocator_Calloc(sizeof(SchedulerEntry));
    if (!e)
        return nullptr;
    e->context = context;
    e->callback = callback;
    e->period = period;
    e->flags = flags;
    const uint64_t now = (flags & Scheduler_Flag_WallClock) ? SystemTimeMS(nullptr) : SystemMonotonicMS(nullptr);
    e->due = FirstDue(now, period, flags);
    if (LinkedList_AddLast(&g_Scheduler.entries, e) != 0) {
        WAllocator_Free(e);
        return nullptr;
    }
    return e;
}

SchedulerEntry *Scheduler_Get(void *context)
{
    for (LinkedListNode *node = g_Scheduler.entries.first; node; node = node->next) {
        SchedulerEntry *e = (SchedulerEntry *)node->item;
        if (!e->removed && e->context == context)
            return e;
    }
    return nullptr;
}

int Scheduler_Remove(void *context)
{
    Scheduler *s = &g_Scheduler;
    SchedulerEntry *e = Scheduler_Get(context);
    if (!e)
        return 1;
    if (s->working > 0) {
        e->removed = 1;
        s->sweep = 1;
        return 0;
    }
    LinkedList_Remove(&s->entries, e);
    WAllocator_Free(e);
    return 0;
}

uint64_t Scheduler_Align(uint64_t now, uint64_t period)
{
    if (period == 0 || period > UINT32_MAX)
        return 0;
    uint64_t frame = 0;
    for (uint64_t f : kFrames) {
        if (period <= f) {
            frame = f;
            break;
        }
    }
    if (frame == 0)
        return 0;
    const uint64_t r = now % frame;
    uint64_t offset = (r / period + 1) * period;
    if (offset > frame)
        offset = frame;
    return now - r + offset;
}

int Scheduler_Work(StateMachineTask *task, uint64_t now)
{
    Scheduler *s = &g_Scheduler;
    if (!task || task->context != s) {
        VLOG(VLOG_ERR, s_Tag, "Scheduler_Work: Invalid StateMachineTask context!");
        return -1;
    }
    const uint64_t wall = SystemTimeMS(nullptr);
    if (s->working == 0)
        FollowWallStep(s, wall, SystemMonotonicMS(nullptr));

    s->working++;
    LinkedListNode *node = s->entries.first;
    while (node) {
        SchedulerEntry *e = (SchedulerEntry *)node->item;
        const uint64_t clock = (e->flags & Scheduler_Flag_WallClock) ? wall : now;
        if (e->removed || !Reached(clock, e->due)) {
            node = node->next;
            continue;
        }
        uint64_t next = 0;
        if (e->flags & Scheduler_Flag_Repeat)
            // Not now + period: a late entry fires on the following passes
            // until it is back on its grid.
            next = (e->flags & Scheduler_Flag_Align) ? Scheduler_Align(clock, e->period) : e->due + e->period;
        e->due = next;
        e->callback(e->context, now, wall, next);
        if (!e->removed && e->due == 0) {
            // The remaining entries wait for the next pass.
            e->removed = 1;
            s->sweep = 1;
            break;
        }
        // Read after the call, so that entries added by the callback can fire
        // in this pass; marked nodes stay linked until the walk has ended.
        node = node->next;
    }
    s->working--;

    if (s->working == 0) {
        if (s->sweep)
            FreeMarked(s);
        if (s->disposing) {
            FreeAll(s);
            *s = Scheduler{};
        }
    }
    return 0;
}

char *seconds_to_string(uint32_t seconds)
{
    const unsigned days = seconds / 86400u;
    const unsigned hours = seconds % 86400u / 3600u;
    const unsigned minutes = seconds % 3600u / 60u;
    const unsigned secs = seconds % 60u;
    if (days > 0)
        snprintf(g_TimeBuffer, sizeof g_TimeBuffer, "%ud %uh %um %us", days, hours, minutes, secs);
    else if (hours > 0)
        snprintf(g_TimeBuffer, sizeof g_TimeBuffer, "%uh %um %us", hours, minutes, secs);
    else if (minutes > 0)
        snprintf(g_TimeBuffer, sizeof g_TimeBuffer, "%um %us", minutes, secs);
    else
        snprintf(g_TimeBuffer, sizeof g_TimeBuffer, "%us", secs);
    return g_TimeBuffer;
}

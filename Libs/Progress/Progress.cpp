// Progress: the table of running activities (see Progress.h).
#include "Libs/Progress/Progress.h"

#include <cmath>
#include <cstring>

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"

// Tracks running activities in a fixed table in which id 0 marks a free slot. Progress_Begin fills
// a slot and hands out its id, and later calls find the slot again by that id. Progress_End frees
// it, or Progress_Work does when updates stop coming. Beginnings, endings and noticeable changes
// raise the generation, so a reader can compare one number instead of the whole table.
ProgressTable g_Progress;

namespace {

uint64_t Now()
{
    return SystemMonotonicMS(nullptr);
}

// Copies up to the field's room; true when the text changed.
bool Progress_SetField(char *field, size_t size, const char *text)
{
    // The comparison runs on the shortened text, so a 50-character task whose first 47 characters
    // are already stored counts as unchanged. A field must not be larger than this buffer, since
    // size bytes are copied out of it; the largest is 48.
    char copy[64] = {};
    std::strncpy(copy, text ? text : "", size - 1);
    if (std::strcmp(copy, field) == 0)
        return false;
    std::memcpy(field, copy, size);
    field[size - 1] = 0;
    return true;
}

ProgressEntry *Progress_Find(uint32_t id)
{
    // Free slots carry id 0, so a search for it would return an unused one.
    if (id == 0 || !g_Progress.initialised)
        return nullptr;
    for (ProgressEntry &e : g_Progress.entries)
        if (e.id == id)
            return &e;
    return nullptr;
}

bool SetFraction(float *field, float value)
{
    if (!(value >= 0))
        return false;  // negative or not a number: kept
    const float v = value > 1 ? 1.0f : value;
    const float old = *field;
    *field = v;
    // Arriving at exactly 0 or 1 counts however small the step, so a start or a completion is
    // reported. From 0.998 to 1 is a change, while 0.500 to 0.503 is stored without being one.
    if ((v == 0.0f || v == 1.0f) && v != old)
        return true;
    return std::fabs(v - old) >= 0.005f;
}

}  // namespace

int Progress_InitializeGlobal(void)
{
    // A repeated call keeps the running entries, which lets Progress_Begin call this each time.
    if (g_Progress.initialised)
        return 1;
    std::memset(&g_Progress, 0, sizeof g_Progress);
    g_Progress.initialised = 1;
    g_Progress.nextId = 1;
    g_Progress.generation = 1;
    return 0;
}

void Progress_DisposeGlobal(void)
{
    std::memset(&g_Progress, 0, sizeof g_Progress);
}

uint32_t Progress_Begin(const char *module, const char *task)
{
    (void)Progress_InitializeGlobal();
    for (ProgressEntry &e : g_Progress.entries) {
        if (e.id != 0)
            continue;
        std::memset(&e, 0, sizeof e);
        e.id = g_Progress.nextId++;
        // After the largest 32-bit id the counter wraps to 0, which would mark the new entry as
        // free, so it goes on at 1.
        if (g_Progress.nextId == 0)
            g_Progress.nextId = 1;
        (void)Progress_SetField(e.module, sizeof e.module, module);
        (void)Progress_SetField(e.task, sizeof e.task, task);
        e.started = e.lastUpdate = Now();
        g_Progress.generation++;
        return e.id;
    }
    return 0;
}

void Progress_Update(uint32_t id, const char *current, float currentProgress, float totalProgress)
{
    ProgressEntry *e = Progress_Find(id);
    if (!e)
        return;
    bool changed = current && Progress_SetField(e->current, sizeof e->current, current);
    // The |= form runs SetFraction even when changed is already true; a short-circuit || would
    // leave the fractions unstored.
    changed |= SetFraction(&e->currentProgress, currentProgress);
    changed |= SetFraction(&e->totalProgress, totalProgress);
    // Refreshed even when nothing changed, so repeating the same values keeps an entry from
    // expiring.
    e->lastUpdate = Now();
    if (changed)
        g_Progress.generation++;
}

void Progress_SetTask(uint32_t id, const char *task)
{
    ProgressEntry *e = Progress_Find(id);
    if (!e)
        return;
    if (Progress_SetField(e->task, sizeof e->task, task))
        g_Progress.generation++;
    e->lastUpdate = Now();
}

void Progress_End(uint32_t *id)
{
    if (!id)
        return;
    // The entry may have expired already; the caller's id is cleared either way, so ending twice
    // does no harm.
    if (ProgressEntry *e = Progress_Find(*id)) {
        std::memset(e, 0, sizeof *e);
        g_Progress.generation++;
    }
    *id = 0;
}

int Progress_IsActive(uint32_t id)
{
    return Progress_Find(id) ? 1 : 0;
}

int Progress_Count(void)
{
    int n = 0;
    for (const ProgressEntry &e : g_Progress.entries)
        n += e.id != 0;
    return n;
}

const ProgressEntry *Progress_At(int n)
{
    // The id test comes first, so n counts down only on used slots: with slots 0 and 3 in use, n =
    // 1 gives slot 3. The pointer leads into the table and shows whatever the slot holds later.
    for (const ProgressEntry &e : g_Progress.entries)
        if (e.id != 0 && n-- == 0)
            return &e;
    return nullptr;
}

uint32_t Progress_Generation(void)
{
    return g_Progress.generation;
}

void Progress_Work(uint64_t now)
{
    for (ProgressEntry &e : g_Progress.entries) {
        // A now behind lastUpdate is skipped first, because the unsigned difference would wrap to
        // a huge age. An entry last updated at 1000 expires from 121000 on.
        if (e.id == 0 || now < e.lastUpdate || now - e.lastUpdate < Progress_STALE_MS)
            continue;
        // Logged before the slot is zeroed, as the names are lost with it.
        VLOG(VLOG_WRN, "Progress", "Progress: expiring stale entry '%s' / '%s' (no update for %llu ms)", e.module,
             e.task, (unsigned long long)(now - e.lastUpdate));
        std::memset(&e, 0, sizeof e);
        g_Progress.generation++;
    }
}

json_t *Progress_ToJSON(void)
{
    json_t *o = json_object();
    json_t *items = json_array();
    const uint64_t now = Now();
    for (const ProgressEntry &e : g_Progress.entries) {
        if (e.id == 0)
            continue;
        json_t *item = json_object();
        json_object_set_new(item, "id", json_integer(e.id));
        json_object_set_new(item, "module", json_string(e.module));
        json_object_set_new(item, "task", json_string(e.task));
        json_object_set_new(item, "current", json_string(e.current));
        json_object_set_new(item, "currentProgress", json_real(e.currentProgress));
        json_object_set_new(item, "totalProgress", json_real(e.totalProgress));
        json_object_set_new(item, "elapsed", json_integer(now >= e.started ? (json_int_t)(now - e.started) : 0));
        json_array_append_new(items, item);
    }
    json_object_set_new(o, "generation", json_integer(g_Progress.generation));
    json_object_set_new(o, "items", items);
    // The _new calls took over the references to the parts, so the caller has just this object to
    // release.
    return o;
}

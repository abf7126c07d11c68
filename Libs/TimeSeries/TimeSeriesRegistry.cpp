// TimeSeriesRegistry: shared series and their flush on signals.
//
// The signal flush table is the only state the handler reads. The main loop
// fills a free slot before a series is used and clears it before the series
// is closed; when the table is full it builds a larger copy, publishes it
// with one atomic store and only then frees the old one. One thread: while
// the handler runs the main loop is suspended, so the handler always sees a
// whole table, old or new, and never a descriptor that is already closed.

#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

TimeSeriesRegistry *g_TimeSeriesRegistry = nullptr;

namespace {

const char s_Tag[] = "TimeSeriesRegistry";

#define REG_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// ---- the signal flush table -------------------------------------------------------

struct FlushTable {
    int32_t capacity;
    volatile sig_atomic_t *fds;  // -1 for a free slot
};

std::atomic<FlushTable *> s_FlushTable{nullptr};
static_assert(std::atomic<FlushTable *>::is_always_lock_free,
              "the signal handler reads the table pointer");

constexpr int32_t kFirstCapacity = 16;

// Puts fd into a free slot. Returns the slot, or -1 without memory.
int32_t FlushAdd(int fd)
{
    FlushTable *table = s_FlushTable.load();
    if (table)
        for (int32_t i = 0; i < table->capacity; i++)
            if (table->fds[i] < 0) {
                table->fds[i] = fd;
                return i;
            }
    int32_t old = table ? table->capacity : 0;
    int32_t capacity = old ? old * 2 : kFirstCapacity;
    FlushTable *grown = (FlushTable *)WAllocator_Alloc(sizeof(FlushTable));
    auto *fds = (volatile sig_atomic_t *)WAllocator_Alloc(sizeof(sig_atomic_t) * (size_t)capacity);
    if (!grown || !fds) {
        WAllocator_Free(grown);
        WAllocator_Free((void *)fds);
        return -1;
    }
    for (int32_t i = 0; i < capacity; i++)
        fds[i] = i < old ? table->fds[i] : -1;
    fds[old] = fd;
    grown->capacity = capacity;
    grown->fds = fds;
    s_FlushTable.store(grown);
    if (table) {
        WAllocator_Free((void *)table->fds);
        WAllocator_Free(table);
    }
    return old;
}

void FlushRemove(int32_t slot)
{
    FlushTable *table = s_FlushTable.load();
    if (table && slot >= 0 && slot < table->capacity)
        table->fds[slot] = -1;
}

// Frees the table once nothing is in it.
void FlushFreeIfEmpty(void)
{
    FlushTable *table = s_FlushTable.load();
    if (!table)
        return;
    for (int32_t i = 0; i < table->capacity; i++)
        if (table->fds[i] >= 0)
            return;
    s_FlushTable.store(nullptr);
    WAllocator_Free((void *)table->fds);
    WAllocator_Free(table);
}

// Enters the entry's open file into the table, once.
void Track(TimeSeriesRegistryEntry *entry)
{
    if (entry->flushSlot >= 0 || !entry->series->file.file)
        return;
    entry->flushSlot = FlushAdd(fileno(entry->series->file.file));
    if (entry->flushSlot < 0)
        REG_LOG(VLOG_WRN, "TimeSeriesRegistry: %s is not flushed on signals (out of memory)",
                entry->id.text);
}

void Untrack(TimeSeriesRegistryEntry *entry)
{
    FlushRemove(entry->flushSlot);
    entry->flushSlot = -1;
}

// ---- entries ----------------------------------------------------------------------

TimeSeriesRegistryEntry *FindEntry(const char *canonical)
{
    if (!g_TimeSeriesRegistry)
        return nullptr;
    for (LinkedListNode *n = g_TimeSeriesRegistry->entries.first; n; n = n->next) {
        auto *entry = (TimeSeriesRegistryEntry *)n->item;
        if (strcmp(entry->id.text, canonical) == 0)
            return entry;
    }
    return nullptr;
}

// The entry of a uuid text in any case, or none.
TimeSeriesRegistryEntry *FindText(const char *text)
{
    uuid id;
    if (!text || uuid_Parse(&id, text) != 0)
        return nullptr;
    return FindEntry(id.text);
}

void CloseEntry(TimeSeriesRegistryEntry *entry)
{
    Untrack(entry);
    TimeSeries_DisposePtr(&entry->series);
    WAllocator_Free(entry);
}

int StartedResult(const TimeSeries *series)
{
    return series->header.interval ? 0 : 1;
}

}  // namespace

// ---- life cycle ------------------------------------------------------------------

int TimeSeriesRegistry_Initialize(void)
{
    if (g_TimeSeriesRegistry)
        return 1;
    auto *registry = (TimeSeriesRegistry *)WAllocator_Calloc(sizeof(TimeSeriesRegistry));
    if (!registry)
        return -1;
    LinkedList_Initialize(&registry->entries);
    g_TimeSeriesRegistry = registry;
    TimeSeriesRegistry_InstallSignal(SIGINT);
    TimeSeriesRegistry_InstallSignal(SIGTERM);
    TimeSeriesRegistry_InstallSignal(SIGHUP);
    return 0;
}

void TimeSeriesRegistry_Dispose(void)
{
    TimeSeriesRegistry *registry = g_TimeSeriesRegistry;
    if (!registry)
        return;
    while (LinkedListNode *n = registry->entries.first) {
        auto *entry = (TimeSeriesRegistryEntry *)n->item;
        REG_LOG(VLOG_WRN, "Dangling entry for %s at shutdown (writer=%i, readers=%i)",
                entry->id.text, entry->writer ? 1 : 0, (int)entry->readers);
        LinkedList_RemoveFirst(&registry->entries);
        CloseEntry(entry);
    }
    LinkedList_Dispose(&registry->entries);
    g_TimeSeriesRegistry = nullptr;
    WAllocator_Free(registry);
    FlushFreeIfEmpty();
}

// ---- holding series -------------------------------------------------------------

int TimeSeriesRegistry_Acquire(const char *uuidText, int writer, TimeSeries **out)
{
    if (!uuidText || !out)
        return -3;
    *out = nullptr;
    if (TimeSeriesRegistry_Initialize() < 0)
        return -2;

    TimeSeriesRegistryEntry *entry = FindText(uuidText);
    if (entry) {
        if (writer && entry->writer)
            return -1;
        if (writer && !entry->series->file.file) {
            // Readers opened it without a file; the writer will start it.
            int r = TimeSeries_OpenFile(entry->series);
            if (r < 0) {
                REG_LOG(VLOG_ERR, "TimeSeriesRegistry: Failed to open TimeSeries %s: %i", uuidText, r);
                return -2;
            }
            Track(entry);
        }
        if (writer)
            entry->writer = 1;
        else
            entry->readers++;
        *out = entry->series;
        return StartedResult(entry->series);
    }

    TimeSeries *series = nullptr;
    int r = TimeSeries_InitializePtrEx(uuidText, writer ? 1 : 0, &series);
    if (r < 0) {
        REG_LOG(VLOG_ERR, "TimeSeriesRegistry: Failed to open TimeSeries %s: %i", uuidText, r);
        return -2;
    }
    entry = (TimeSeriesRegistryEntry *)WAllocator_Calloc(sizeof(TimeSeriesRegistryEntry));
    if (!entry || LinkedList_AddLast(&g_TimeSeriesRegistry->entries, entry) != 0) {
        WAllocator_Free(entry);
        TimeSeries_DisposePtr(&series);
        return -2;
    }
    entry->series = series;
    uuid_Copy(&entry->id, &series->id);
    entry->flushSlot = -1;
    if (writer)
        entry->writer = 1;
    else
        entry->readers = 1;
    Track(entry);
    *out = series;
    return StartedResult(series);
}

int TimeSeriesRegistry_Release(const char *uuidText, int writer)
{
    if (!uuidText)
        return -1;
    TimeSeriesRegistryEntry *entry = FindText(uuidText);
    if (!entry) {
        REG_LOG(VLOG_ERR, "TimeSeriesRegistry: Release for unknown UUID %s", uuidText);
        return -1;
    }
    if (writer) {
        if (!entry->writer)
            return -2;
        entry->writer = 0;
    } else {
        if (entry->readers <= 0)
            return -3;
        entry->readers--;
    }
    if (entry->writer || entry->readers > 0)
        return 0;
    LinkedList_Remove(&g_TimeSeriesRegistry->entries, entry);
    CloseEntry(entry);
    return 0;
}

// ---- queries ----------------------------------------------------------------------

int TimeSeriesRegistry_HasWriter(const char *uuidText)
{
    TimeSeriesRegistryEntry *entry = FindText(uuidText);
    return entry && entry->writer ? 1 : 0;
}

int TimeSeriesRegistry_Find(const char *uuidText, TimeSeries **out)
{
    TimeSeriesRegistryEntry *entry = FindText(uuidText);
    if (!entry)
        return 1;
    if (out)
        *out = entry->series;
    return 0;
}

// ---- flushing --------------------------------------------------------------------

void TimeSeriesRegistry_FlushAll(void)
{
    if (!g_TimeSeriesRegistry)
        return;
    for (LinkedListNode *n = g_TimeSeriesRegistry->entries.first; n; n = n->next)
        TimeSeries_Sync(((TimeSeriesRegistryEntry *)n->item)->series);
}

int TimeSeriesRegistry_InstallSignal(int signal)
{
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) != 0)
        return -1;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL)
        return 1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = TimeSeriesRegistry_SignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(signal, &action, nullptr) == 0 ? 0 : -1;
}

void TimeSeriesRegistry_SignalHandler(int signal)
{
    const int saved = errno;
    // The series files are unbuffered streams: what was written is with the
    // kernel already, and fsync of the descriptor puts it on the disk.
    if (FlushTable *table = s_FlushTable.load(std::memory_order_relaxed))
        for (int32_t i = 0; i < table->capacity; i++) {
            int fd = table->fds[i];
            if (fd >= 0)
                fsync(fd);
        }
    struct sigaction action;
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
    raise(signal);
    errno = saved;
}

int TimeSeriesRegistry_FlushTableCount(void)
{
    FlushTable *table = s_FlushTable.load();
    int n = 0;
    if (table)
        for (int32_t i = 0; i < table->capacity; i++)
            n += table->fds[i] >= 0;
    return n;
}

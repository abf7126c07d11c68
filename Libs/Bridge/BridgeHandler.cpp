// BridgeHandler: keeps the buses and works them from one normal task.
#include "Libs/Bridge/BridgeHandler.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

// Holds the single handler through which buses are found by name, created, destroyed and polled.
// Initialising creates the worker task and then the main bus; from then on each task run works the
// listed buses in order. The functions here reach the list through this pointer, so they find
// nothing or do nothing while it is null, except that destroying a bus still frees it.
BridgeHandler *g_BusHandler = nullptr;

namespace {

const char s_Tag[] = "BridgeHandler";

void FreeBuses(BridgeHandler *handler)
{
    while (handler->buses.count > 0) {
        auto *bus = (Bridge *)LinkedList_RemoveFirst(&handler->buses);
        Bridge_DisposePtr(&bus);
    }
    LinkedList_Dispose(&handler->buses);
    // mainBus only points at an entry of the list, so it would dangle once the buses are freed.
    handler->mainBus = nullptr;
}

// The worker frees its tasks when it is disposed; a handler that outlived such
// a disposal must not mark a task that is gone.
void DeleteTask(BridgeHandler *handler)
{
    if (handler->task && LinkedList_IndexOf(&g_StateMachineWorker.tasks, handler->task) >= 0)
        StateMachineWorker_DeleteTask(handler->task);
    handler->task = nullptr;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

int BridgeHandler_Initialize(void)
{
    if (g_BusHandler)
        return 1;
    auto *handler = (BridgeHandler *)WAllocator_Calloc(sizeof(BridgeHandler));
    if (!handler)
        return -1;
    ComValue_Clear(&handler->name);
    (void)ComValue_SetString(&handler->name, "MainBus", 0);
    LinkedList_Initialize(&handler->buses);
    // The task may exist before the global is set: BridgeHandler_Work returns at once while that
    // is null.
    handler->task = StateMachineWorker_CreateTask(handler, BridgeHandler_TaskWork, "BridgeHandler", "");
    if (!handler->task) {
        WAllocator_Free(handler);
        return -1;
    }
    // Must come before the main bus is made, because BridgeHandler_GetOrCreateBus works on the
    // global and returns -1 without it.
    g_BusHandler = handler;
    // The list is still empty, so the result 1 for an existing bus cannot occur and anything but 0
    // is a failure.
    if (BridgeHandler_GetOrCreateBus(&handler->name, &handler->mainBus) != 0) {
        FreeBuses(handler);
        DeleteTask(handler);
        WAllocator_Free(handler);
        g_BusHandler = nullptr;
        return -1;
    }
    return 0;
}

int BridgeHandler_Dispose(void)
{
    BridgeHandler *handler = g_BusHandler;
    if (!handler)
        return 0;
    FreeBuses(handler);
    DeleteTask(handler);
    WAllocator_Free(handler);
    g_BusHandler = nullptr;
    return 0;
}

// ---- buses ---------------------------------------------------------------------------

int BridgeHandler_GetBus(const ComValue *name, Bridge **out)
{
    if (!g_BusHandler || !name)
        return 1;
    for (LinkedListNode *node = g_BusHandler->buses.first; node; node = node->next) {
        auto *bus = (Bridge *)node->item;
        if (ComValue_Compare(&bus->name, name) == 0) {
            if (out)
                *out = bus;
            return 0;
        }
    }
    return 1;
}

int BridgeHandler_GetOrCreateBus(const ComValue *name, Bridge **out)
{
    if (!g_BusHandler)
        return -1;
    Bridge *bus = nullptr;
    // A match returns 1 and a new bus 0; both set out, so a caller that accepts either must test
    // for a negative result.
    if (BridgeHandler_GetBus(name, &bus) == 0) {
        if (out)
            *out = bus;
        return 1;
    }
    if (Bridge_InitializePtr(name, &bus) != 0)
        return -1;
    if (LinkedList_AddLast(&g_BusHandler->buses, bus) != 0) {
        VLOG(VLOG_ERR, s_Tag, "FAILED7!");
        Bridge_DisposePtr(&bus);
        return -2;
    }
    if (out)
        *out = bus;
    return 0;
}

void BridgeHandler_DestroyBus(Bridge *bus)
{
    if (!bus)
        return;
    // Unlisted before it is freed, so that neither the polling walk nor a lookup meets a freed
    // bus. Pointers that callers kept become invalid.
    if (g_BusHandler) {
        (void)LinkedList_Remove(&g_BusHandler->buses, bus);
        if (g_BusHandler->mainBus == bus)
            g_BusHandler->mainBus = nullptr;
    }
    Bridge_DisposePtr(&bus);
}

LinkedList *BridgeHandler_GetList(void)
{
    // This is the live list, not a copy: it changes as buses come and go, and ends with the
    // handler.
    return g_BusHandler ? &g_BusHandler->buses : nullptr;
}

// ---- polling -------------------------------------------------------------------------

void BridgeHandler_Work(uint64_t now)
{
    if (!g_BusHandler)
        return;
    for (LinkedListNode *node = g_BusHandler->buses.first; node;) {
        // Read before the bus is worked, so the walk can go on if that bus is destroyed meanwhile.
        LinkedListNode *next = node->next;
        Bridge_Work((Bridge *)node->item, now);
        node = next;
    }
}

int BridgeHandler_TaskWork(StateMachineTask *, uint64_t now)
{
    BridgeHandler_Work(now);
    return 0;
}

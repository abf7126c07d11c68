// Bridge: one message bus; copies every message that arrives on one interface
// to all the others, and works its transport and interfaces.
#include "Libs/Bridge/Bridge.h"

#include <cstring>

#include "Libs/WAllocator.h"

namespace {

// Builds and tears down a bus, keeps its list of interfaces and moves messages between them. That
// one list serves everything: distribution queues a message on each entry but its source, the size
// query takes the smallest room found in it, route selection compares its non-local entries, and
// polling works them after the transport. The transport and the interface "BUS" hold pointers to
// each other's side through their hooks, so both must exist before they are wired, and they are
// torn down together.
void SetDefaultName(ComValue *name)
{
    ComValue_Clear(name);
    (void)ComValue_SetString(name, "MainBus", 0);
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

int Bridge_Initialize(Bridge *bus, const ComValue *name)
{
    if (!bus)
        return -3;
    // Clears the pointers as well, so busInterface and transport are null until their own steps
    // below succeed.
    memset(bus, 0, sizeof *bus);
    if (name)
        bus->name = *name;
    else
        SetDefaultName(&bus->name);
    LinkedList_Initialize(&bus->interfaces);

    // Made before any other interface, which puts it first in the list; local 1 keeps it out of
    // route selection.
    if (Bridge_CreateInterface(bus, "BUS", 1, &bus->busInterface) != 0)
        return -1;
    if (wComTransport_InitializePtr(&bus->transport) != 0) {
        Bridge_DestroyInterface(bus, &bus->busInterface);
        LinkedList_Dispose(&bus->interfaces);
        return -2;
    }
    // Wired only now because user needs the finished transport. Until this point "BUS" has no
    // upper side to pull from or hand to.
    bus->busInterface->upper = {
        .reserved = 0,
        .user = bus->transport,                            // the bus's own transport
        .NextMessage = wComTransport_NextMessage,          // what the transport sends on the bus
        .MessageReceived = wComTransport_MessageReceived,  // what the bus hands the transport
        .JSONMessageReceived = nullptr,
    };
    bus->transport->lower = {.reserved = 0, .user = bus, .GetMaxSize = Bridge_GetMaxSize};
    return 0;
}

int Bridge_InitializePtr(const ComValue *name, Bridge **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    auto *bus = (Bridge *)WAllocator_Calloc(sizeof(Bridge));
    if (!bus)
        return -1;
    if (Bridge_Initialize(bus, name) != 0) {
        WAllocator_Free(bus);
        return -2;
    }
    *out = bus;
    return 0;
}

void Bridge_Dispose(Bridge *bus)
{
    if (!bus)
        return;
    // Goes through the bus so that it also leaves the list; otherwise the loop below would dispose
    // it a second time.
    Bridge_DestroyInterface(bus, &bus->busInterface);
    // Interfaces whose owner did not take them off belong to the bus: they
    // go with it rather than being lost with their queued messages.
    while (bus->interfaces.count > 0) {
        auto *iface = (BridgeInterface *)LinkedList_RemoveFirst(&bus->interfaces);
        BridgeInterface_DisposePtr(&iface);
    }
    LinkedList_Dispose(&bus->interfaces);
    // Comes after the interfaces because the upper hooks of "BUS" point at this transport.
    wComTransport_DisposePtr(&bus->transport);
}

void Bridge_DisposePtr(Bridge **holder)
{
    if (!holder || !*holder)
        return;
    Bridge_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- interfaces ---------------------------------------------------------------------

int Bridge_CreateInterface(Bridge *bus, const char *name, uint8_t local, BridgeInterface **out)
{
    if (!bus)
        return -1;
    BridgeInterface *iface = nullptr;
    if (BridgeInterface_InitializePtr(bus, name, local, &iface) != 0)
        return -1;
    if (LinkedList_AddLast(&bus->interfaces, iface) != 0) {
        BridgeInterface_DisposePtr(&iface);
        return -2;
    }
    if (out)
        *out = iface;
    return 0;
}

void Bridge_DestroyInterface(Bridge *bus, BridgeInterface **holder)
{
    if (!holder || !*holder)
        return;
    // The copy is needed because the holder may be the bus's own busInterface field, as in
    // Bridge_Dispose. Clearing that field below empties the holder too, and the interface could
    // then no longer be reached for disposal.
    BridgeInterface *iface = *holder;
    if (bus) {
        (void)LinkedList_Remove(&bus->interfaces, iface);
        if (bus->busInterface == iface)
            bus->busInterface = nullptr;
    }
    BridgeInterface_DisposePtr(&iface);
    *holder = nullptr;
}

int Bridge_GetBestInterface(Bridge *bus, const ComMessage *message, BridgeInterface **out)
{
    if (!bus || !message)
        return 1;
    BridgeInterface *best = nullptr;
    const BridgeRoute *bestRoute = nullptr;
    for (LinkedListNode *node = bus->interfaces.first; node; node = node->next) {
        auto *iface = (BridgeInterface *)node->item;
        if (iface->local)
            continue;
        BridgeRoute *route = nullptr;
        if (BridgeInterface_GetRoute(iface, &message->network, &message->dst, &route) != 0)
            continue;
        // With routes of 2 hops at time 500, 1 hop at 900 and 1 hop at 700, in list order, each
        // replaces the one before: first on fewer hops, then on the earlier time. A later route of
        // 1 hop at 700 changes nothing.
        if (!bestRoute || route->hops < bestRoute->hops ||
            (route->hops == bestRoute->hops && route->time < bestRoute->time)) {
            best = iface;
            bestRoute = route;
        }
    }
    if (!best)
        return 1;
    if (out)
        *out = best;
    return 0;
}

// ---- messages -------------------------------------------------------------------------

int Bridge_GetMaxSize(void *user, ComMessage *message)
{
    auto *bus = (Bridge *)user;
    // The upper bound is also the answer without a bus or with an empty list. Rooms of 480, 200
    // and 300 bring it down to 200.
    int size = ComMessage_MAX_SIZE;
    if (!bus)
        return size;
    for (LinkedListNode *node = bus->interfaces.first; node; node = node->next) {
        const int room = BridgeInterface_GetMaxSize((BridgeInterface *)node->item, message);
        if (room < size)
            size = room;
    }
    return size;
}

int Bridge_MessageReceived(Bridge *bus, BridgeInterface *source, ComMessage *message, uint64_t now)
{
    if (!bus || !message)
        return 0;
    // Both must be missing: a message with only a network or only a destination is still
    // distributed.
    if (message->network.type == ComValue_Type_NONE && message->dst.type == ComValue_Type_NONE)
        return 0;
    // Queueing may move the read position of the shared body, so it is put back after each
    // hand-over. The next interface then reads from the same place, and the caller gets the body
    // back as it was.
    const uint32_t readAt = Buffer_GetReadAddress(&message->body);
    for (LinkedListNode *node = bus->interfaces.first; node;) {
        // Taken before the hand-over: what an interface does with the message
        // must not decide where the walk goes on.
        LinkedListNode *next = node->next;
        auto *iface = (BridgeInterface *)node->item;
        if (iface != source) {
            (void)BridgeInterface_QueueMessage(iface, message, now);
            (void)Buffer_SetReadAddress(&message->body, readAt);
        }
        node = next;
    }
    return 1;
}

int Bridge_NextMessage(Bridge *, ComMessage *, uint64_t)
{
    return 0;
}

// ---- polling ------------------------------------------------------------------------------

void Bridge_Work(Bridge *bus, uint64_t now)
{
    if (!bus)
        return;
    if (bus->transport)
        wComTransport_Work(bus->transport, now);
    for (LinkedListNode *node = bus->interfaces.first; node;) {
        // Taken first so that an interface may leave the list during its own work; it must not
        // remove the one after it.
        LinkedListNode *next = node->next;
        BridgeInterface_Work((BridgeInterface *)node->item, now);
        node = next;
    }
}

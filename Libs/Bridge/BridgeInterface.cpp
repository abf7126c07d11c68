// BridgeInterface: one carrier on a message bus; queues copies for the layer
// below and pulls the layer above on every bus work.
#include "Libs/Bridge/BridgeInterface.h"

#include <cstring>

#include "Libs/Bridge/Bridge.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

namespace {

// Messages cross here in two directions between a carrier below and a bus above it. What the
// carrier receives goes to the bus at once through BridgeInterface_MessageReceived, while what the
// bus hands over is either passed straight to the upper hook or copied into a queue that the
// carrier drains with BridgeInterface_NextMessage. BridgeInterface_Work feeds the bus from the
// upper NextMessage hook, one message per call, using a single reused work message. The enabled
// flag gates all four paths, and the route functions keep a separate list that none of these paths
// consults.
const char s_Tag[] = "BridgeInterface";

// Gives the interface a name of its own, so the caller's text may go away after creation; the
// result is none when memory runs out, which BridgeInterface_Initialize turns into -1.
char *CopyName(const char *name)
{
    const char *text = name ? name : "interface";
    const size_t n = strlen(text);
    auto *copy = (char *)WAllocator_Alloc(n + 1);
    if (copy)
        memcpy(copy, text, n + 1);
    return copy;
}

void SetSequenceZero(ComValue *v)
{
    // The counter has to be a UI64: BridgeInterface_Work increments value.ui64 directly, and
    // BridgeInterface_SetRoute counts any other type as sequence 0.
    ComValue_Clear(v);
    v->type = ComValue_Type_UI64;
    v->size = 8;
    v->value.ui64 = 0;
}

void FreeRoutes(BridgeInterface *iface)
{
    // The list holds plain pointers to routes allocated in BridgeInterface_SetRoute, so they are
    // freed one by one before the list itself is disposed.
    while (iface->routes.count > 0)
        WAllocator_Free(LinkedList_RemoveFirst(&iface->routes));
    LinkedList_Dispose(&iface->routes);
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

int BridgeInterface_Initialize(BridgeInterface *iface, Bridge *bus, const char *name, uint8_t local)
{
    if (!iface)
        return -2;
    // Overwrites whatever the record held without releasing it, so the record must be fresh or
    // already disposed. The zeroes also leave both hook sets empty, which the later hook tests
    // rely on.
    memset(iface, 0, sizeof *iface);
    iface->name = CopyName(name);
    if (!iface->name)
        return -1;
    if (ComMessage_Initialize(&iface->workMessage, ComMessage_Type_NONE, -1) != 0) {
        // The name is the one thing allocated so far; releasing it here lets a caller drop the
        // record without calling BridgeInterface_Dispose.
        WAllocator_Free(iface->name);
        iface->name = nullptr;
        return -1;
    }
    iface->bus = bus;
    iface->local = local ? 1 : 0;
    ComValue_Clear(&iface->networkID);
    iface->queueLimit = BridgeInterface_QUEUE_LIMIT;
    iface->enabled = 1;
    Queue_Init(&iface->queue);
    LinkedList_Initialize(&iface->routes);
    SetSequenceZero(&iface->sequence);
    return 0;
}

int BridgeInterface_InitializePtr(Bridge *bus, const char *name, uint8_t local,
                                  BridgeInterface **out)
{
    if (!out)
        return -2;
    *out = nullptr;
    auto *iface = (BridgeInterface *)WAllocator_Calloc(sizeof(BridgeInterface));
    if (!iface)
        return -1;
    // Every failure of the set-up comes back as -2, even its own out-of-memory -1; a -1 from this
    // function means that the record itself could not be allocated.
    if (BridgeInterface_Initialize(iface, bus, name, local) != 0) {
        WAllocator_Free(iface);
        return -2;
    }
    *out = iface;
    return 0;
}

void BridgeInterface_Dispose(BridgeInterface *iface)
{
    if (!iface)
        return;
    ComMessage_Dispose(&iface->workMessage);
    // The queued copies belong to the interface, so they are disposed while the queue can still be
    // walked, before Queue_Dispose.
    BridgeInterface_ClearQueue(iface);
    Queue_Dispose(&iface->queue);
    FreeRoutes(iface);
    WAllocator_Free(iface->name);
    iface->name = nullptr;
    memset(&iface->upper, 0, sizeof iface->upper);
    memset(&iface->lower, 0, sizeof iface->lower);
    iface->bus = nullptr;
}

void BridgeInterface_DisposePtr(BridgeInterface **holder)
{
    if (!holder || !*holder)
        return;
    BridgeInterface_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- settings ---------------------------------------------------------------------------

void BridgeInterface_SetEnabled(BridgeInterface *iface, uint8_t enabled)
{
    if (iface)
        iface->enabled = enabled ? 1 : 0;
}

void BridgeInterface_SetNetworkID(BridgeInterface *iface, const ComValue *networkID)
{
    if (!iface)
        return;
    if (networkID)
        iface->networkID = *networkID;
    else
        ComValue_Clear(&iface->networkID);
}

// ---- hooks for the layer below -------------------------------------------------------------

int BridgeInterface_GetMaxSize(BridgeInterface *iface, ComMessage *message)
{
    if (!iface || !iface->lower.GetMaxSize)
        return ComMessage_MAX_SIZE;
    return iface->lower.GetMaxSize(iface->lower.user, message);
}

int BridgeInterface_MessageReceived(void *user, ComMessage *message, uint64_t now)
{
    auto *iface = (BridgeInterface *)user;
    if (!iface || !message || !iface->enabled || !iface->bus)
        return 0;
    // Every network layer on the way adds a hop, so a message caught circling
    // between buses dies out here.
    if (message->hops >= BridgeInterface_MAX_HOPS)
        return 0;
    return Bridge_MessageReceived(iface->bus, iface, message, now);
}

int BridgeInterface_NextMessage(void *user, ComMessage *message, uint64_t)
{
    auto *iface = (BridgeInterface *)user;
    if (!iface || !message || !iface->enabled)
        return 0;
    // Loops because a message that cannot be copied is dropped and the next one tried; a single
    // unfit message therefore does not hold up those behind it.
    while (ComMessage *queued = (ComMessage *)Queue_Pop(&iface->queue)) {
        const int r = ComMessage_Copy(message, queued);
        // The popped message is out of the queue and has no other owner, so it is released whether
        // or not the copy succeeded; r keeps the outcome for the test below.
        ComMessage_DisposePtr(&queued);
        if (r == 0)
            return 1;
        // Sending the header with a cut body would hand the far end a corrupt
        // message; this one can never fit the layer below, so it goes.
        Buffer_Reset(&message->body);
        VLOG(VLOG_ERR, s_Tag, "%s: message dropped, its body does not fit the link: %i", iface->name, r);
    }
    return 0;
}

// ---- from the bus -----------------------------------------------------------------------------

int BridgeInterface_QueueMessage(BridgeInterface *iface, ComMessage *message, uint64_t now)
{
    if (!iface || !message || !iface->enabled)
        return 0;
    // With an upper hook the queue and its limit play no part, and the hook's answer reaches the
    // bus unchanged.
    if (iface->upper.MessageReceived)
        return iface->upper.MessageReceived(iface->upper.user, message, now);

    // A full queue loses all its waiting messages, not just the oldest: with the limit at 512, the
    // 513th message finds 512 queued, empties the queue and is then the only one in it.
    if (iface->queueLimit > 0 && iface->queue.count >= iface->queueLimit)
        BridgeInterface_ClearQueue(iface);

    ComMessage *copy = nullptr;
    // The size asked for is the written count, which is at least the unread count, as only the
    // unread part is copied below.
    if (ComMessage_InitializePtr(message->type, (int32_t)message->body.written, &copy) != 0)
        return 0;  // no memory for the copy: the message is not taken
    if (!Queue_Enqueue(&iface->queue, copy)) {
        VLOG(VLOG_ERR, s_Tag, "BridgeInput message lost! Failed to queue!");
        ComMessage_DisposePtr(&copy);
        return 0;
    }
    // The copy is filled after it was queued. The queue holds the pointer, so the header and body
    // set here are what BridgeInterface_NextMessage later pops.
    ComMessage_Set(copy, message);
    if (message->body.unread > 0)
        (void)Buffer_AddBuffer(&copy->body, Buffer_GetReadPtr(&message->body), message->body.unread);
    return 1;
}

void BridgeInterface_Work(BridgeInterface *iface, uint64_t now)
{
    if (!iface || !iface->enabled || !iface->upper.NextMessage)
        return;
    // The same message is reused on every call, so it is reset first to keep the last one's
    // content out of the next; a receiver that needs it longer has to copy it, as
    // BridgeInterface_QueueMessage does.
    ComMessage *m = &iface->workMessage;
    ComMessage_Reset(m);
    if (iface->upper.NextMessage(iface->upper.user, m, now) <= 0)
        return;
    // The stamp comes before the increment, so the first message carries 0 and the second 1. The
    // number is used up even when the bus does not distribute the message.
    m->sequence = iface->sequence;
    iface->sequence.value.ui64++;
    if (iface->bus)
        (void)Bridge_MessageReceived(iface->bus, iface, m, now);
}

void BridgeInterface_ClearQueue(BridgeInterface *iface)
{
    if (!iface)
        return;
    while (ComMessage *queued = (ComMessage *)Queue_Pop(&iface->queue))
        ComMessage_DisposePtr(&queued);
}

// ---- routes -------------------------------------------------------------------------------------

int BridgeInterface_GetRoute(BridgeInterface *iface, const ComValue *networkID,
                             const ComValue *address, BridgeRoute **out)
{
    if (!iface)
        return 1;
    // A missing argument is compared as a NONE value, so it matches routes whose field is NONE and
    // does not act as a wildcard.
    ComValue none;
    ComValue_Clear(&none);
    const ComValue *net = networkID ? networkID : &none;
    const ComValue *addr = address ? address : &none;
    for (LinkedListNode *node = iface->routes.first; node; node = node->next) {
        auto *route = (BridgeRoute *)node->item;
        if (ComValue_Compare(&route->networkID, net) == 0 &&
            ComValue_Compare(&route->address, addr) == 0) {
            if (out)
                *out = route;
            return 0;
        }
    }
    return 1;
}

int BridgeInterface_SetRoute(BridgeInterface *iface, const ComMessage *message, BridgeRoute **out)
{
    // Network and source together are the key of a route, so a message lacking either cannot teach
    // one.
    if (!iface || !message || message->network.type == ComValue_Type_NONE ||
        message->src.type == ComValue_Type_NONE)
        return -1;
    const uint64_t sequence =
        message->sequence.type == ComValue_Type_UI64 ? message->sequence.value.ui64 : 0;

    BridgeRoute *route = nullptr;
    if (BridgeInterface_GetRoute(iface, &message->network, &message->src, &route) != 0) {
        route = (BridgeRoute *)WAllocator_Calloc(sizeof(BridgeRoute));
        if (!route)
            return -2;
        route->networkID = message->network;
        route->address = message->src;
        route->hops = message->hops;
        route->sequence = sequence;
        route->time = message->time;
        // Until the list has taken the route, nothing else refers to it, so it must be freed here
        // on failure.
        if (LinkedList_AddLast(&iface->routes, route) != 0) {
            WAllocator_Free(route);
            return -2;
        }
        ComMessage_Print("Adding route", message);
        if (out)
            *out = route;
        return 0;
    }
    if (out)
        *out = route;
    // Age is tested before hops, so an old message cannot improve a route. For a route with
    // sequence 10 and 2 hops, a message with sequence 9 and 1 hop returns 2 and changes nothing.
    if (sequence < route->sequence)
        return 2;
    // Sequence and time move only together with a lower hop count. For that same route, sequence
    // 12 over 1 hop stores all three, while sequence 50 over 3 hops returns 1 and leaves the
    // stored sequence at 10.
    if (message->hops < route->hops) {
        route->hops = message->hops;
        route->time = message->time;
        route->sequence = sequence;
        ComMessage_Print("Updated route", message);
    }
    return 1;
}

void BridgeInterface_RemoveRoute(BridgeInterface *iface, BridgeRoute *route)
{
    if (!iface || !route)
        return;
    // The route is freed only when the list reports that it was removed, so a pointer that is not
    // in this interface's list is left alone.
    if (LinkedList_Remove(&iface->routes, route))
        WAllocator_Free(route);
}

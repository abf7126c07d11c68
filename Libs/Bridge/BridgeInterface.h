// BridgeInterface: one message carrier on a message bus (Bridge).
//
// An interface stands between the bus and one carrier of device-protocol
// messages. The carrier below (the cloud client's network layer for "Cloud")
// hands received messages up through BridgeInterface_MessageReceived and pulls
// outgoing ones with BridgeInterface_NextMessage; the bus hands messages to the
// interface with BridgeInterface_QueueMessage. An interface with an upper
// MessageReceived hook (the bus's own "BUS", whose upper side is the bus's
// transport) passes such messages straight up; any other keeps a copy in its
// queue until the layer below asks for it. BridgeInterface_Work pulls at most
// one message from the layer above and hands it to the bus.
//
// Ownership: the interface owns its name, its work message, every queued copy
// and its routes; the bus owns the interface (Bridge_CreateInterface,
// Bridge_DestroyInterface). Memory comes from WAllocator. Times are monotonic
// milliseconds. Log tag: "BridgeInterface".
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"

struct Bridge;

// Messages a queue holds before it is emptied for the next one.
constexpr int BridgeInterface_QUEUE_LIMIT = 512;
// Hop count from which a received message is no longer forwarded.
constexpr uint8_t BridgeInterface_MAX_HOPS = 4;

// A route learned from a received message.
struct BridgeRoute {
    ComValue networkID;  // network of the message that taught the route
    ComValue address;    // its source address
    uint8_t hops;        // hop count of the message that set the current count
    uint64_t sequence;   // its sequence number
    uint64_t time;       // its time (monotonic ms)
};

struct BridgeInterface {
    Bridge *bus;              // owner
    uint8_t local;            // the bus's own interface "BUS"; never a best interface
    ComValue networkID;       // set by BridgeInterface_SetNetworkID; not used for forwarding
    char *name;               // owned copy; "interface" when none was given
    int queueLimit;           // 512; 0 or below: no limit
    uint8_t enabled;          // 1 at creation
    wComUpperInterface upper; // the layer above; empty at creation
    wComLowerInterface lower; // the layer below; empty at creation
    Queue queue;              // ComMessage copies waiting for the layer below
    ComMessage workMessage;   // reused by BridgeInterface_Work; type NONE, growable body
    LinkedList routes;        // BridgeRoute pointers
    ComValue sequence;        // UI64, stamped into every message taken from above
};

// ---- life cycle ---------------------------------------------------------------------

// Sets up an interface of the bus: name copied (none: "interface"), local flag,
// queue limit 512, enabled, empty hooks, queue and routes, network id NONE,
// sequence UI64 0, work message of type NONE with a growable body. Does not
// list it on the bus (Bridge_CreateInterface does).
// Returns 0; -1 out of memory (nothing is left allocated); -2 no record given.
[[nodiscard]] int BridgeInterface_Initialize(BridgeInterface *iface, Bridge *bus, const char *name,
                                             uint8_t local);

// Allocates and initializes an interface into *out; freed with
// BridgeInterface_DisposePtr.
// Returns 0; -1 out of memory; -2 initialisation failed or no out given.
[[nodiscard]] int BridgeInterface_InitializePtr(Bridge *bus, const char *name, uint8_t local,
                                                BridgeInterface **out);

// Releases the work message, every queued message, the queue, the routes and
// the name, and clears the hooks and the bus. Safe to call twice.
void BridgeInterface_Dispose(BridgeInterface *iface);

// Disposes and frees the interface and clears the holder. None or an empty
// holder does nothing.
void BridgeInterface_DisposePtr(BridgeInterface **holder);

// ---- settings ---------------------------------------------------------------------------

// Enables (non-zero) or disables (0) the interface. A disabled interface takes
// nothing from the bus, hands nothing down and pulls nothing from above.
void BridgeInterface_SetEnabled(BridgeInterface *iface, uint8_t enabled);

// Copies the network id; none clears it (NONE).
void BridgeInterface_SetNetworkID(BridgeInterface *iface, const ComValue *networkID);

// ---- hooks for the layer below -------------------------------------------------------------

// The room the layer below has for the message: its GetMaxSize, or 500 without
// a lower hook (also for no interface).
int BridgeInterface_GetMaxSize(BridgeInterface *iface, ComMessage *message);

// Upper MessageReceived hook for the layer below (hook shape: the first
// argument is the BridgeInterface). An enabled interface hands a message of
// fewer than 4 hops to its bus (Bridge_MessageReceived) with itself as source.
// Returns the bus's answer (1 distributed, 0 not); 0 when disabled, when the
// message has travelled 4 hops or more, or when nothing is given.
int BridgeInterface_MessageReceived(void *iface, ComMessage *message, uint64_t now);

// Upper NextMessage hook for the layer below (hook shape: the first argument is
// the BridgeInterface): the oldest queued message is copied (header and whole
// body) into the given message and released. A queued message whose body does
// not fit the given one is dropped (logged at ERR) and the next one is tried.
// Returns 1 when the given message was filled; 0 when disabled or empty.
int BridgeInterface_NextMessage(void *iface, ComMessage *message, uint64_t now);

// ---- from the bus -----------------------------------------------------------------------------

// Hands a message to the interface. With an upper MessageReceived hook the
// message goes straight up and the hook's answer is returned. Otherwise a copy
// of its header and unread body is queued; a queue that holds the limit is
// emptied first. The message stays the caller's.
// Returns 1 taken; 0 disabled, no copy could be made, or it could not be
// queued (logged at ERR); the upper hook's answer when there is one.
int BridgeInterface_QueueMessage(BridgeInterface *iface, ComMessage *message, uint64_t now);

// Asks the upper NextMessage hook (when enabled and set) for one message,
// stamps it with the interface's sequence number (then advanced by 1) and
// hands it to the bus with this interface as source.
void BridgeInterface_Work(BridgeInterface *iface, uint64_t now);

// Disposes every queued message.
void BridgeInterface_ClearQueue(BridgeInterface *iface);

// ---- routes -------------------------------------------------------------------------------------

// The first route whose network id and address equal the given ones (none
// stands for NONE).
// Returns 0 with *out set (when out is given); 1 none.
int BridgeInterface_GetRoute(BridgeInterface *iface, const ComValue *networkID,
                             const ComValue *address, BridgeRoute **out);

// Learns a route from a received message (network, source, hops, sequence when
// it is a UI64 else 0, time), or improves a known one when the message came
// over fewer hops and is not older.
// Returns 0 added; 1 known (improved or not); 2 the message is older (lower
// sequence) than the route, nothing changed; -1 the message has no network or
// no source (or none is given); -2 out of memory. *out (when given) receives
// the route on 0, 1 and 2.
int BridgeInterface_SetRoute(BridgeInterface *iface, const ComMessage *message, BridgeRoute **out);

// Unlists and frees the route.
void BridgeInterface_RemoveRoute(BridgeInterface *iface, BridgeRoute *route);

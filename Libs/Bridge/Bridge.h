// Bridge: one message bus of the device protocol.
//
// A bus joins several message carriers, its interfaces, to one transport of
// its own (wComTransport), so that every device on that transport can be
// reached over any carrier. A message that arrives on one interface is handed
// to every other interface; a message the transport produces is pulled by the
// bus's own interface "BUS" and handed to every other interface. The bus does
// no addressing of its own: the transport and its devices decide whom a
// message is for.
//
// Ownership: the bus owns its interfaces and its transport (and through it the
// devices on it). Buses live in the bus handler (BridgeHandler), whose task
// works them. Memory comes from WAllocator; times are monotonic milliseconds.
#pragma once

#include <cstdint>

#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/wComTransport.h"

struct Bridge {
    ComValue name;                  // given at creation, STRING "MainBus" without one
    LinkedList interfaces;          // BridgeInterface pointers in creation order; "BUS" first
    BridgeInterface *busInterface;  // the bus's own interface "BUS" (local)
    wComTransport *transport;       // the bus's transport
};

// ---- life cycle ---------------------------------------------------------------------

// Builds a bus named name (none: STRING "MainBus") with its interface "BUS"
// and its transport, wired to each other: "BUS" pulls from and hands to the
// transport, and the transport asks the bus for room (Bridge_GetMaxSize).
// Returns 0; -1 "BUS" could not be made; -2 the transport could not be made
// ("BUS" is destroyed again); -3 no record given.
[[nodiscard]] int Bridge_Initialize(Bridge *bus, const ComValue *name);

// Allocates and builds a bus into *out; freed with Bridge_DisposePtr.
// Returns 0; -1 out of memory or no out given; -2 building failed.
[[nodiscard]] int Bridge_InitializePtr(const ComValue *name, Bridge **out);

// Destroys the interface "BUS" and every other interface still listed, then
// the transport (its devices and queued messages go with it, without events).
// Safe to call twice.
void Bridge_Dispose(Bridge *bus);

// Disposes and frees the bus and clears the holder. None or an empty holder
// does nothing.
void Bridge_DisposePtr(Bridge **holder);

// ---- interfaces ---------------------------------------------------------------------

// Creates an interface (name none: "interface") and appends it to the bus.
// Returns 0 with *out set (when out is given); -1 it could not be created;
// -2 it could not be listed (it is disposed again).
[[nodiscard]] int Bridge_CreateInterface(Bridge *bus, const char *name, uint8_t local,
                                         BridgeInterface **out);

// Removes the interface in the holder from the bus, disposes and frees it and
// clears the holder. Its queued messages are released. None or an empty holder
// does nothing.
void Bridge_DestroyInterface(Bridge *bus, BridgeInterface **holder);

// The interface with the best route to the message's network and destination
// among the non-local ones: the fewest hops, and on equal hops the strictly
// earlier route time (so the first found wins a full tie).
// Returns 0 with *out set (when out is given); 1 when no interface has a route.
int Bridge_GetBestInterface(Bridge *bus, const ComMessage *message, BridgeInterface **out);

// ---- messages -------------------------------------------------------------------------

// Lower hook of the bus's transport (hook shape: the first argument is the
// Bridge): the smallest room any interface has for the message, never above
// 500.
int Bridge_GetMaxSize(void *bus, ComMessage *message);

// Hands a message to every interface but the source (none: to every one),
// each seeing the body from the same read position. A message with neither a
// network nor a destination is not forwarded. What the interfaces answer is
// not reported back.
// Returns 1 distributed; 0 not (no network and no destination, or nothing
// given).
int Bridge_MessageReceived(Bridge *bus, BridgeInterface *source, ComMessage *message,
                           uint64_t now);

// The bus produces nothing of its own. Returns 0.
int Bridge_NextMessage(Bridge *bus, ComMessage *message, uint64_t now);

// ---- polling ------------------------------------------------------------------------------

// Works the transport (resends, time-outs), then every interface in list order.
void Bridge_Work(Bridge *bus, uint64_t now);

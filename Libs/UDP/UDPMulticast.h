// UDPMulticast: a framed datagram link over an IPv4 multicast group.
//
// Carries device-protocol messages between controllers on the local network:
// every datagram to the group and port holds exactly one data frame of the
// link framing (Libs/wCom/wComLink.h), at most 507 bytes. The link is a lower
// layer of the protocol stack (the record and its steps are UDPFramedLink,
// Libs/UDP/UDPFramedLink.h): its owner copies the upper hook record of the
// layer above into `upper` and gives that layer a lower hook whose user is the
// link and whose GetMaxSize is UDPMulticast_GetMaxSize. Each link runs its own
// task "UDPMulticast" in the task worker, and its owner may step it in
// addition; a step never waits. The receiving socket is bound to any address
// and the port and joins the group on any interface; after a socket failure
// the link logs it, waits 4000 ms and opens both sockets afresh. Log tag
// "UDPMulticast" (level ERR).
#pragma once

#include "Libs/UDP/UDPFramedLink.h"

#include <cstdint>

typedef UDPFramedLink UDPMulticast;

// ---- life cycle -------------------------------------------------------------------

// Sets up a link for the group (dotted IPv4 text) and port, in state Start,
// with its task created (the task worker must be initialised).
// Returns 0; -1 the text is not a dotted IPv4 address (the record is not
// touched); -2 out of memory or the task could not be created.
[[nodiscard]] int UDPMulticast_Initialize(UDPMulticast *link, const char *group, uint16_t port);

// Allocates (WAllocator) and sets up a link; *out receives it
// (UDPMulticast_DisposePtr).
// Returns 0; -1 out of memory (or no out); -2 the text is not a dotted IPv4
// address. Nothing is kept on a failure.
[[nodiscard]] int UDPMulticast_InitializePtr(const char *group, uint16_t port, UDPMulticast **out);

// Shuts down and closes both sockets, deletes the task, releases the text.
// Safe to call twice.
void UDPMulticast_Dispose(UDPMulticast *link);

// Disposes and frees the link in *holder and clears the holder; none is ignored.
void UDPMulticast_DisposePtr(UDPMulticast **holder);

// ---- stepping --------------------------------------------------------------------

// One step of the link: open a socket, take one datagram (a good one goes up,
// a bad one is dropped with one log line), or send one message from
// upper.NextMessage; or a step of the error wait. unused is ignored.
void UDPMulticast_Work(UDPMulticast *link, void *unused, uint64_t now);

// The task function: UDPMulticast_Work with the task's link. Returns 0.
int UDPMulticast_WorkTask(StateMachineTask *task, uint64_t now);

// Hands a received body up to upper.MessageReceived in a message that lives
// for the call. Returns the hook's result; 0 without a hook.
int UDPMulticast_HandlePacket(UDPMulticast *link, uint8_t *body, uint32_t length, uint64_t now);

// ---- queries -------------------------------------------------------------------------

// Fits wComLowerInterface.GetMaxSize with the link as user: the answer of the
// link's own lower hook when set, else 200. 0 without a link.
int UDPMulticast_GetMaxSize(void *link, ComMessage *message);

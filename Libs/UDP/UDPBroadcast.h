// UDPBroadcast: a framed datagram link over IPv4 broadcast.
//
// Carries device-protocol messages between controllers on the local network:
// every datagram to 255.255.255.255 and the port holds exactly one data frame
// of the link framing (Libs/wCom/wComLink.h), at most 507 bytes. The link is a lower
// layer of the protocol stack (the record and its steps are UDPFramedLink,
// Libs/UDP/UDPFramedLink.h): its owner copies the upper hook record of the
// layer above into `upper` and gives that layer a lower hook whose user is the
// link and whose GetMaxSize is UDPBroadcast_GetMaxSize. Each link runs its own
// task "UDPBroadcast" in the task worker, and its owner may step it in
// addition; a step never waits. The receiving socket is bound to
// 255.255.255.255 and the port, so it takes broadcasts only; both sockets have
// SO_BROADCAST. After a socket failure the link logs it, waits 1000 ms and
// opens both sockets afresh. Log tag "UDPBroadcast" (level ERR).
#pragma once

#include "Libs/UDP/UDPFramedLink.h"

#include <cstdint>

typedef UDPFramedLink UDPBroadcast;

// ---- life cycle -------------------------------------------------------------------

// Sets up a link for the port, in state Start, with its task created (the task
// worker must be initialised). The address text (none allowed) is kept but not
// used: the link always sends to 255.255.255.255.
// Returns 0; -2 out of memory or the task could not be created.
[[nodiscard]] int UDPBroadcast_Initialize(UDPBroadcast *link, const char *address, uint16_t port);

// Allocates (WAllocator) and sets up a link; *out receives it
// (UDPBroadcast_DisposePtr).
// Returns 0; -1 out of memory, the task could not be created, or no out.
// Nothing is kept on a failure.
[[nodiscard]] int UDPBroadcast_InitializePtr(const char *address, uint16_t port, UDPBroadcast **out);

// Shuts down and closes both sockets, deletes the task, releases the text.
// Safe to call twice.
void UDPBroadcast_Dispose(UDPBroadcast *link);

// Disposes and frees the link in *holder and clears the holder; none is ignored.
void UDPBroadcast_DisposePtr(UDPBroadcast **holder);

// ---- stepping --------------------------------------------------------------------

// One step of the link: open a socket, take one datagram (a good one goes up,
// a bad one is dropped with one log line), or send one message from
// upper.NextMessage; or a step of the error wait. unused is ignored.
void UDPBroadcast_Work(UDPBroadcast *link, void *unused, uint64_t now);

// The task function: UDPBroadcast_Work with the task's link. Returns 0.
int UDPBroadcast_WorkTask(StateMachineTask *task, uint64_t now);

// Hands a received body up to upper.MessageReceived in a message that lives
// for the call. Returns the hook's result; 0 without a hook.
int UDPBroadcast_HandlePacket(UDPBroadcast *link, uint8_t *body, uint32_t length, uint64_t now);

// ---- queries -------------------------------------------------------------------------

// Fits wComLowerInterface.GetMaxSize with the link as user: the answer of the
// link's own lower hook when set, else 200. 0 without a link.
int UDPBroadcast_GetMaxSize(void *link, ComMessage *message);

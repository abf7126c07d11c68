// CloudClientNetwork: one cloud network of the cloud client.
//
// A cloud network is one device (wComDevice) on the main bus's transport,
// with the controller's device id and the network's id, so that the cloud
// reaches the unit in that network. Modules open their sessions on it
// (CloudClientSession) and talk to the cloud through them. The global
// network g_CloudNetwork is the unit's own network, the one the core session
// hangs from; it belongs to the global client but is not in its list.
//
// Ownership: a network owns its sessions and (through the transport, which
// frees it on its next pass once removed) its device; the client owns the
// networks in its list. Log tag: "CloudClientNetwork".
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"

struct CloudClient;
struct CloudClientSession;
struct wComDevice;

struct CloudClientNetwork {
    uint8_t alive;        // 1 after initialisation, 0 after disposal
    CloudClient *client;  // owner
    ComValue networkId;   // the network this device belongs to
    wComDevice *device;   // on the main bus's transport; none after disposal
    LinkedList sessions;  // CloudClientSession pointers, in opening order
};

// The unit's own network; none before CloudClientNetwork_InitializeGlobal
// and after CloudClientNetwork_DisposeGlobal.
extern CloudClientNetwork *g_CloudNetwork;

// ---- life cycle ---------------------------------------------------------------------

// Creates g_CloudNetwork for the id on the global client.
// Returns 0 created; 1 it exists already; -1 no cloud client; -2 it could not
// be created (logged "CloudClientNetwork_InitializePtr: %i").
int CloudClientNetwork_InitializeGlobal(const ComValue *networkId);

// Allocates (WAllocator) and initialises a network into *holder.
// Returns 0; -1 out of memory (or no holder); -2 initialisation failed
// (logged "CloudClientNetwork_Initialize: %i", the record freed).
[[nodiscard]] int CloudClientNetwork_InitializePtr(CloudClient *client, const ComValue *networkId,
                                                   CloudClientNetwork **holder);

// Copies the id and creates the device on the main bus's transport with the
// client's device id and this network id.
// Returns 0; -1 when the device could not be created (logged
// "wComTransport_CreateDevice: %i"; also without client or bus).
int CloudClientNetwork_Initialize(CloudClientNetwork *network, CloudClient *client,
                                  const ComValue *networkId);

// Disposes every session, removes the device from the main bus's transport
// and marks the network not alive. Safe to call twice.
void CloudClientNetwork_Dispose(CloudClientNetwork *network);
// Disposes and frees the network in the holder and clears the holder.
void CloudClientNetwork_DisposePtr(CloudClientNetwork **holder);
// Disposes and frees g_CloudNetwork if it exists.
void CloudClientNetwork_DisposeGlobal(void);

// Replaces the network id and sets it on the device.
// Returns 0; -1 no network or no id.
int CloudClientNetwork_SetID(CloudClientNetwork *network, const ComValue *networkId);

// ---- sessions --------------------------------------------------------------------------

// Opens a session on the network's device with the function, the channel
// (none: NONE) and the remote id (none: any peer), appends it to the list and
// stores it in the holder.
// Returns 0; -1 it could not be opened (logged
// "CloudClientSession_InitializePtr: %i").
int CloudClientNetwork_OpenSession(CloudClientNetwork *network, const ComValue *function,
                                   const ComValue *channel, const ComValue *remote,
                                   CloudClientSession **holder);

// Takes the session out of the list, disposes and frees it.
void CloudClientNetwork_CloseSession(CloudClientNetwork *network, CloudClientSession *session);

// The first session whose protocol session's function equals the given one
// (the first session at all when none is given), stored in the holder when
// one is given.
// Returns 0 found; 1 none (also without network).
int CloudClientNetwork_GetSession(CloudClientNetwork *network, const ComValue *function,
                                  CloudClientSession **holder);

// Takes the session out of the list without disposing it; it is the caller's
// from then on.
void CloudClientNetwork_RemoveSession(CloudClientNetwork *network, CloudClientSession *session);

// ---- polling --------------------------------------------------------------------------

// Works every session in list order.
void CloudClientNetwork_Work(CloudClientNetwork *network);

// CloudClientSession: one session on a cloud network.
//
// A thin handle on a protocol session (wComSession) that lives on the cloud
// network's device: modules create and send their messages through it and set
// the JSON handler that answers the requests addressed to it. The protocol
// layers do the work (keep-alive, encryption, replies); this record only ties
// the session to its network.
//
// Ownership: the network owns the session record; the record owns its
// protocol session, which it destroys on its device at disposal. Messages
// belong to the transport queue from their creation on. Log tag:
// "CloudClientSession".
#pragma once

#include <cstdint>

#include <jansson.h>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"

struct CloudClientNetwork;
struct wComSession;

// The JSON request hook of a session: user, request, parsed body (borrowed),
// out reply (ownership passes to the session), now. Returns the reply code.
typedef int (*wComSession_JSONMessageReceived)(void *user, ComMessage *message, json_t *body,
                                              json_t **reply, uint64_t now);

struct CloudClientSession {
    uint8_t alive;                // 1 after initialisation, 0 after disposal
    CloudClientNetwork *network;  // owner
    wComSession *session;         // the protocol session on the network's device; or none
};

// ---- life cycle ---------------------------------------------------------------------

// Allocates (WAllocator) and initialises a session into *holder.
// Returns 0; -1 out of memory (or no holder); -2 the protocol session could
// not be created (the record is freed).
[[nodiscard]] int CloudClientSession_InitializePtr(CloudClientNetwork *network, const ComValue *function,
                                                   const ComValue *channel, const ComValue *remote,
                                                   CloudClientSession **holder);

// Creates the protocol session on the network's device, without a service
// uuid, with the function, channel and remote (none: NONE).
// Returns 0; -1 it could not be created (also without network or device).
int CloudClientSession_Initialize(CloudClientSession *session, CloudClientNetwork *network,
                                  const ComValue *function, const ComValue *channel,
                                  const ComValue *remote);

// Destroys the sessions spawned from the protocol session (they end with it)
// and then the protocol session on its device, and marks the record not
// alive. Safe to call twice.
void CloudClientSession_Dispose(CloudClientSession *session);
// Disposes and frees the session in the holder and clears the holder.
void CloudClientSession_DisposePtr(CloudClientSession **holder);

// ---- messages ---------------------------------------------------------------------------

// Queues a new message of the type (ComMessage_Type) addressed to the
// session's remote, with the method (none: no method) and a body of the
// capacity (-1 growable, 0 none, n fixed bytes), stored in the holder. The
// caller sends it (CloudClientSession_SendMessage) or destroys it
// (wComSession_DestroyMessage).
// Returns 0; -1 it could not be created.
[[nodiscard]] int CloudClientSession_CreateMessage(CloudClientSession *session, uint32_t type,
                                                   const char *method, int32_t capacity,
                                                   ComMessage **holder);

// Hands a created message to the protocol session with the timeout, tries
// and event callback (none allowed) with its user value.
// Returns 0 handed over; -1 refused: the caller still owns the message and
// destroys it with wComSession_DestroyMessage.
[[nodiscard]] int CloudClientSession_SendMessage(CloudClientSession *session, ComMessage *message,
                                                 uint64_t timeout, int32_t tries,
                                                 ComMessage_Callback callback, void *user);

// ---- settings ---------------------------------------------------------------------------

// Parses the uuid text into the protocol session's service uuid.
// Returns 0; 1 there is no protocol session; -1 the text does not parse
// (logged "uuid_Parse(%s) failed: %i").
int CloudClientSession_SetUtilizer(CloudClientSession *session, const char *uuidText);

// Sets the protocol session's received-message user and JSON handler and
// clears its two other hooks (none as handler clears all three).
void CloudClientSession_OnMessage(CloudClientSession *session, void *user,
                                  wComSession_JSONMessageReceived handler);

// ---- polling ----------------------------------------------------------------------------

// Nothing to do: the protocol session works from its device. Returns 0.
int CloudClientSession_Work(CloudClientSession *session);

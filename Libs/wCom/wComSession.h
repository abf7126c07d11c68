// wComSession: an address inside one device of the device protocol (a
// function and a channel, with a session type uuid and an optional remote id).
//
// Stand-in until the full session layer replaces it: only the record fields
// and the operations the device layer (wComDevice) calls are here. A received
// message goes to the upper MessageReceived hook that the owner sets; the
// session produces no messages of its own, sends no keep-alive and does no
// work. Sessions are made by wComDevice_CreateSession and live in the device's
// session list; they outlive a cleaned-up device with an empty device link.
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/uuid.h"

struct wComDevice;

struct wComSession {
    uint8_t allocated;         // 1: made by wComSession_InitializePtr; Dispose frees it
    wComDevice *device;        // the device the session lives on, or none
    uuid type;                 // session type (a service uuid); cleared when none is given
    ComValue function;         // first part of the session address
    ComValue channel;          // second part of the address; NONE when none
    ComValue remote;           // the peer's id; NONE = any peer
    wComUpperInterface upper;  // the owner's hooks; empty at creation
    uint64_t nextKeepAlive;    // when the next keep-alive is due; 0 = at once
};

// ---- life cycle ---------------------------------------------------------------------

// Allocates (WAllocator) a session on the device with the type uuid parsed
// from the text (cleared when none is given or it does not parse), and the
// function, channel and remote copied from the values given (NONE for none).
// The caller (the device) lists it.
// Returns 0 with *out set; -1 out of memory; -2 no out given.
[[nodiscard]] int wComSession_InitializePtr(wComDevice *device, const char *typeUuid,
                                            const ComValue *function, const ComValue *channel,
                                            const ComValue *remote, wComSession **out);

// Takes the session out of its device's list (when it has a device) and frees
// the record when it was allocated. None does nothing.
void wComSession_Dispose(wComSession *session);

// ---- the device's calls ----------------------------------------------------------------

// Asked by the device for the session's next outgoing message.
// Returns 0: this session produces none.
int wComSession_NextMessage(wComSession *session, ComMessage *message, uint64_t now);

// A message addressed to this session: handed to the upper MessageReceived.
// Returns the hook's result; 0 without a hook.
int wComSession_MessageReceived(wComSession *session, ComMessage *message, uint64_t now);

// The session's periodic step; nothing to do here.
void wComSession_Work(wComSession *session, uint64_t now);

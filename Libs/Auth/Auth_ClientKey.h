// Auth_ClientKey: one key entry of the authentication-server client, the
// unit's cache of the private and public key of one key id.
//
// An entry holds the key objects loaded from the id's key files
// ("<id>.private", "<id>.public" in "/etc/vesk/certs") and keeps the public
// key fresh: while the client is online it asks the authentication server
// for it with "GetKey" once a minute (longer after failed saves). A received
// key replaces the file only when it passes the acceptance checks, because a
// public key file is also a certificate that the trust subsystem relies on:
// a share certificate this unit signed, an owner's identity certificate that
// authorises a live share, the unit's own key and the pinned server key are
// never overwritten by a different copy from the server, and the key of any
// other party is stored only when the master key, or the server's own key
// that the master signed, signed it.
//
// Entries are made by Auth_Client_AddKey, listed and worked by the client
// (Libs/Auth/Auth_Client.h) and freed with it or by Auth_Client_RemoveKey.
// Logs under the tag "Auth_Client".
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/uuid.h"

struct Auth_Client;

// Time between two "GetKey" requests of an entry without save failures.
constexpr uint64_t Auth_ClientKey_BASE_PERIOD_MS = 60000;
// Longest period once saves have failed, and the most doublings.
constexpr uint64_t Auth_ClientKey_MAX_PERIOD_MS = 3600000;
constexpr uint32_t Auth_ClientKey_MAX_SHIFT = 6;
// How long an outstanding request blocks the next one at most.
constexpr uint64_t Auth_ClientKey_OUTSTANDING_MS = 30000;
// "GetKey": timeout and transmissions.
constexpr uint64_t Auth_ClientKey_GETKEY_TIMEOUT_MS = 4000;
constexpr int32_t Auth_ClientKey_GETKEY_TRIES = 4;

struct Auth_ClientKey {
    uint8_t allocated;          // 1 when made by Auth_ClientKey_InitializePtr
    Auth_Client *client;        // owner; none after disposal
    uuid keyId;                 // the id this entry is for, with its text
    ComPrivateKey *privateKey;  // owned; loaded from "<id>.private" when present
    ComPublicKey *publicKey;    // owned; loaded from "<id>.public" when present
    int fetch;                  // the flag given at creation; nothing reads it
    int state;                  // 0 idle, 1 a "GetKey" request is outstanding
    uint64_t basePeriod;        // 60000 ms
    uint64_t lastRequest;       // monotonic ms of the last request or of its end; 0 at start
    uint8_t saveFailures;       // failed saves of a received key in a row, at most 255
};


// ---- life cycle ----------------------------------------------------------------------

// Sets up an entry for the key id (uuid text) owned by client: loads the
// private and public key objects from the id's files (any key type), idle,
// base period 60000 ms, no request made yet.
//   0   set up
//   -1  the id text is not a uuid, or the private key object could not be made
//   -2  the public key object could not be made (the private one is released)
[[nodiscard]] int Auth_ClientKey_Initialize(Auth_ClientKey *key, Auth_Client *client,
                                            const char *keyId, int fetch);

// Allocates (WAllocator) and sets up an entry into *holder.
//   0   *holder holds it
//   -1  out of memory (or no holder)
//   -2  the set-up failed (nothing is left allocated, *holder none)
[[nodiscard]] int Auth_ClientKey_InitializePtr(Auth_Client *client, const char *keyId, int fetch,
                                               Auth_ClientKey **holder);

// Removes every pending message callback that carries this entry (from the
// client's session, which covers its encrypted sub-session, or else from the
// encrypted session), releases both key objects, clears the id and the
// client, and frees the record when it was allocated. Safe to call twice on
// a record the caller owns.
void Auth_ClientKey_Dispose(Auth_ClientKey *key);

// Disposes the entry in *holder and clears the holder; nothing when empty.
void Auth_ClientKey_DisposePtr(Auth_ClientKey **holder);

// ---- files -----------------------------------------------------------------------------

// Reloads both key objects from the id's files (what is on disk now; a
// missing file gives an empty object). Pointers handed out before (the
// unlocked key among them) are no longer valid afterwards.
//   0   reloaded
//   -1  a key object could not be made (the entry keeps its old objects)
int Auth_ClientKey_Reload(Auth_ClientKey *key);

// Removes the id's ".public" and ".private" files. A file that is not there
// counts as removed.
//   0   removed
//   -1  the public file could not be removed
//   -2  the private file could not be removed
int Auth_ClientKey_Delete(Auth_ClientKey *key);

// ---- the request schedule and its answer -----------------------------------------------

// Runs on every run of the client's task. Idle: once the period has passed
// since the last request (60 s doubled per save failure in a row, at most 6
// times, at most one hour once saves failed) and while the client is online,
// sends "GetKey" on the encrypted session. Outstanding: the request ends with
// its REMOVED event, after 30 s, or at once when the client goes offline.
//   0   nothing sent
//   1   a request was sent
//   -1  no entry or no client
//   -2  the request could not be made or sent
int Auth_ClientKey_Work(Auth_ClientKey *key, uint64_t now);

// The event callback of "GetKey" (user: the entry). RESPONSE with an answer:
// the received public key is checked and, when accepted, saved as the id's
// public key file and reloaded (see the acceptance rules in the source).
// REMOVED: the request has ended (last request = now, idle). Always 0.
int Auth_ClientKet_GetKey_Callback(void *user, uint32_t event, ComMessage *request,
                                   ComMessage *answer, uint64_t now);

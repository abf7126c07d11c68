// wComSession: the top layer of the device protocol stack, an address inside
// one device (wComDevice).
//
// A session is two ComValues, function and channel, that incoming messages are
// matched against, with a session type uuid and an optional remote id. Every
// module that talks over the protocol does so through a session: it creates,
// sends and destroys messages through the operations below, answers requests
// through its JSONMessageReceived hook (the reply goes back as
// {"code", "data"}) and listens to the session's events. Sessions spawned from
// another one share its function and remote and differ by their channel; the
// parent hands them the messages whose channel is theirs. Every session sends
// the "CF" keep-alive on its own from its first work step on.
//
// Ownership: a session belongs to its device's session list (made by
// wComDevice_CreateSession, destroyed by wComDevice_DestroySession or
// wComSession_Unspawn) and outlives a cleaned-up device with an empty device
// link; the owner then disposes it. Messages belong to the device's transport
// queue from their creation on. Sessions the protocol ends are only flagged
// (release) and dispose themselves at their next work step, so that nothing is
// freed while the device walks its list.
// Encrypted sub-sessions ("Encrypt", "EncryptRelease") and messages
// encrypted to the device key are in wComSession_Encrypt.h; signed messages,
// "PubKey" and the validation of the remote in wComSession_Signed.h. Handlers
// see received messages decrypted and verified: the flags AES_Decrypted,
// RSA_Decrypted, RSA_Validated and the signer, never ciphertext or a
// signature prefix.
// Times are monotonic milliseconds. Log tag: "wComSession".
#pragma once

#include <cstdint>

#include <jansson.h>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ZPH_AESEncryption.h"
#include "Libs/EventHooks.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct wComDevice;

// The log tag of the session layer (one object for all its files).
extern const char *const wComSession_LogTag;

// Keep-alive intervals: a young session (its first 10 s), a keyed
// sub-session, every other session, and the retry after a failed send.
constexpr uint64_t wComSession_KEEPALIVE_YOUNG_MS = 1000;
constexpr uint64_t wComSession_KEEPALIVE_KEYED_MS = 2000;
constexpr uint64_t wComSession_KEEPALIVE_MS = 10000;
constexpr uint64_t wComSession_KEEPALIVE_RETRY_MS = 100;
constexpr uint64_t wComSession_YOUNG_MS = 10000;
// Timeout of a "CF" (one try) and of the reply to a JSON request (one try).
constexpr uint64_t wComSession_KEEPALIVE_TIMEOUT_MS = 1000;
constexpr uint64_t wComSession_REPLY_TIMEOUT_MS = 2000;
// How far traffic moves the expiry of an encrypted sub-session.
constexpr uint64_t wComSession_EXPIRY_MS = 10000;

// Events raised on a session's event hooks; the data is a wComSession.
enum wComSession_Event : int32_t {
    wComSession_Event_PeerOpened = 0,      // a peer opened a sub-session (data: it); negative refuses
    wComSession_Event_PeerReleased = 1,    // a peer-opened sub-session was released or timed out
    wComSession_Event_Encrypted = 2,       // encryption established
    wComSession_Event_EncryptFailed = 3,   // the attempt to encrypt failed
    wComSession_Event_Expired = 4,         // the own encrypted sub-session expired
    wComSession_Event_EncryptRefused = 5,  // the peer refused to encrypt
    wComSession_Event_Changed = 7,         // function or channel changed, or the peer validated
    wComSession_Event_Disposing = 8,       // the session is being disposed
};

// Encryption states.
enum wComSession_EncryptionState : int32_t {
    wComSession_Encryption_Plain = 0,
    wComSession_Encryption_Wanted = 1,
    wComSession_Encryption_Sent = 2,      // "Encrypt" sent
    wComSession_Encryption_Encrypted = 3,
    wComSession_Encryption_Keyed = 4,     // a keyed sub-session
};

// Validation states of the remote.
enum wComSession_ValidationState : int32_t {
    wComSession_Validation_None = 0,
    wComSession_Validation_Pending = 1,
    wComSession_Validation_Validated = 2,
    wComSession_Validation_Invalid = 3,   // signature invalid
    wComSession_Validation_Failed = 4,
};

struct wComSession {
    uint8_t allocated;            // 1: made by wComSession_InitializePtr; Dispose frees it
    uint8_t release;              // 1: dispose at the next work step
    wComDevice *device;           // the device the session lives on, or none
    wComSession *parent;          // the session it was spawned from; none for a top session
    uuid type;                    // session type (a service uuid); cleared when none is given
    ComValue function;            // first part of the session address
    ComValue channel;             // second part of the address; NONE when none
    ComValue remote;              // the peer's id; NONE = any peer
    wComUpperInterface upper;     // the owner's hooks; empty at creation
    uint64_t createdAt;           // monotonic ms of initialisation
    uint64_t nextKeepAlive;       // when the next "CF" is due; 0 = at once
    uint64_t expiry;              // end of life of an encrypted sub-session; 0 = none
    uint64_t nextEncryptionAttempt;
    int32_t encryptionState;      // wComSession_EncryptionState
    uint8_t offeredKey[32];       // key offered with "Encrypt"
    uint32_t offeredKeyLength;    // 32 once a key is offered; 0 when cleared
    uint8_t keyReady;             // 1: offeredKey holds a key
    ZPH_AESKey cipher;            // key of a keyed sub-session and the IV last used on it
    ZPH_AESCipher aes;            // the cipher context made once for that key; wiped on dispose
    LinkedList peerSessions;      // wComSession pointers: sub-sessions a peer opened here
    wComSession *encryptedSession;  // the sub-session this session opened to its remote, or none
    uint8_t validationNonce[16];
    int32_t validationState;      // wComSession_ValidationState
    uint8_t nonce[16];            // session nonce
    uint8_t nonceOrigin;          // 1 drawn at creation, 2 received from the peer, 0 none
    EventHooks events;            // session events (wComSession_Event); owner: the session
    LinkedList children;          // wComSession pointers made by wComSession_Spawn on this one
};

// ---- life cycle ---------------------------------------------------------------------

// Sets up a session record on the device (none allowed): the type uuid parsed
// from the text (cleared when none is given or it does not parse), function,
// channel and remote copied from the values given (NONE for none), empty
// hooks and lists, a fresh random session nonce, keep-alive due at once.
// Does not list it on the device.
// Returns 0; -1 no session given.
int wComSession_Initialize(wComSession *session, wComDevice *device, const char *typeUuid,
                           const ComValue *function, const ComValue *channel,
                           const ComValue *remote);

// Allocates (WAllocator) and initialises a session into *out; the caller (the
// device) lists it.
// Returns 0 with *out set; -1 out of memory (or no out given); -2
// initialisation failed (the record is freed).
[[nodiscard]] int wComSession_InitializePtr(wComDevice *device, const char *typeUuid,
                                            const ComValue *function, const ComValue *channel,
                                            const ComValue *remote, wComSession **out);

// Raises event 8, releases the sub-sessions, frees the event hooks and the
// lists (children are left to their owners, who unspawn them), takes the
// session out of its device's list and frees the record when it was
// allocated. None does nothing.
void wComSession_Dispose(wComSession *session);

// ---- addressing and spawning -----------------------------------------------------------

// Creates a child session on the parent's device: type uuid, function and
// remote default to the parent's own when none is given; the channel is the
// one given (none: NONE). The child is listed in the parent's children.
// Returns 0 with *child set (when given); -1 the device could not create it
// (or it could not be listed as a child: it is destroyed again); -2 the
// parent has no device; -3 a channel of type NONE was given.
int wComSession_Spawn(wComSession *parent, const char *typeUuid, const ComValue *function,
                      const ComValue *channel, const ComValue *remote, wComSession **child);

// Destroys the child on the parent's device (disposes it directly when there
// is no device) and takes it out of the parent's children.
void wComSession_Unspawn(wComSession *parent, wComSession *child);

// Copies a given function and a given channel that differ from the current
// ones; when either changed, the keep-alive becomes due at once and event 7
// is raised.
void wComSession_Set(wComSession *session, const ComValue *function, const ComValue *channel);

// Sets the remote id (none: NONE).
// Returns 1 unchanged; 0 set, with the keep-alive due at once; -1 no session.
int wComSession_SetRemoteID(wComSession *session, const ComValue *remote);

// Makes the owner's JSON handler (with its user) the session's upper
// interface: the requests that reach the session go to the handler, and the
// owner neither produces messages nor takes plain ones. A handler of none
// detaches the owner. Nothing without a session.
void wComSession_SetJSONHandler(wComSession *session, void *user,
                                int (*handler)(void *user, ComMessage *message, json_t *body,
                                               json_t **reply, uint64_t now));

// ---- messages -------------------------------------------------------------------------

// Queues a new message of the type with the session's function and channel
// (on the own encrypted sub-session when there is one), proto WCOM, dst the
// given one or else the remote, and the method text as a STRING when given.
// capacity: -1 growable, 0 no body, n fixed. The caller sends or destroys it.
// Returns 0 with *out set; -1 the device could not create it; -2 no device;
// -3 the method is longer than 128 characters (the message is destroyed).
[[nodiscard]] int wComSession_CreateMessage(wComSession *session, const ComValue *dst,
                                            uint32_t type, const char *method, int32_t capacity,
                                            ComMessage **out);

// wComSession_CreateMessage with a growable body holding the JSON value
// (which stays the caller's), content JSON.
// Returns 0 with *out set; -1 the message could not be created; -2 the body
// could not be set (logged, the message destroyed).
[[nodiscard]] int wComSession_CreateJSONMessage(wComSession *session, const ComValue *dst,
                                                uint32_t type, const char *method,
                                                json_t *value, ComMessage **out);

// Queues the answer to a received request on the session's device (that of
// the own encrypted sub-session when there is one).
// Returns the device's result (0 with *out set; 1 queue full; -1; -2 no answer
// type or no transport; -3); -4 no device.
[[nodiscard]] int wComSession_CreateResponseMessage(wComSession *session, int32_t capacity,
                                                    const ComMessage *request, ComMessage **out);

// wComSession_CreateResponseMessage with a growable body holding the JSON
// value (which stays the caller's), content JSON.
// Returns 0 with *out set; -1 the answer could not be created; -2 the body
// could not be set (logged, the answer destroyed).
[[nodiscard]] int wComSession_CreateReponseJSONMessage(wComSession *session, json_t *value,
                                                       const ComMessage *request,
                                                       ComMessage **out);

// Releases a created message for transmission with the timeout and number of
// tries: a Service "CF" goes straight to the device; otherwise through the own
// encrypted sub-session when there is one (and a response to a request that
// came through a peer-opened sub-session through that one), else with the
// callback and user attached; a keyed sub-session encrypts the body first. On
// a failure the message stays the caller's to destroy.
// Returns 0; for "CF" the device's result; -1 the encrypted sub-session failed
// to send it, or no memory to encrypt; -2 no device; -6 the body could not be
// encrypted; -7 the body cannot hold the ciphertext, or the device refused it.
[[nodiscard]] int wComSession_SendMessage(wComSession *session, ComMessage *message,
                                          uint64_t timeout, int32_t tries,
                                          ComMessage_Callback callback, void *user);

// Marks a created message that will not be sent for removal from the device's
// queue; nothing without a device.
void wComSession_DestroyMessage(wComSession *session, ComMessage *message);

// Removes the callbacks registered with user from the messages of the own
// encrypted sub-session, of every peer-opened sub-session and of the device.
void wComSession_RemoveCallbacks(wComSession *session, void *user);

// Kept for callers of the nested-message interface; does nothing.
// Returns 0.
int wComSession_NestedMessage(void);

// ---- the device's calls ----------------------------------------------------------------

// Asks the owner's NextMessage hook for a message and stamps it with the
// session's function, channel and (as dst) remote.
// Returns the hook's result; 0 without a hook.
int wComSession_NextMessage(wComSession *session, ComMessage *message, uint64_t now);

// A message addressed to this session: filtered by the remote, decrypted and
// verified, session-layer methods ("CF" ...) handled here, then handed to the
// child whose channel matches, or to the owner's JSON handler (a Request gets
// the reply {"code", "data"}), or else to the MessageReceived hook.
// Returns 1 when a child or the JSON handler took it; 1 for a refused
// "Encrypt"; else 0 or the MessageReceived hook's result.
int wComSession_MessageReceived(wComSession *session, ComMessage *message, uint64_t now);

// The periodic step (every 100 ms, from the device): disposes a released
// session, else sends a due keep-alive, else ends expired peer sub-sessions.
// The session may be freed when this returns.
void wComSession_Work(wComSession *session, uint64_t now);

// The encryption and signature operations work on the same record.
#include "Libs/wCom/wComSession_Encrypt.h"
#include "Libs/wCom/wComSession_Signed.h"

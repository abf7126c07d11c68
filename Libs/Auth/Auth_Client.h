// Auth_Client: the unit's client of the maker's authentication server, and
// its cache of key objects.
//
// One client (g_AuthClient) keeps a session to the server through the cloud
// router: a cloud network (Auth_Client_CONFIG_NETWORK) and on it a session
// (function STRING "Core", channel STRING "Auth", remote the server id) that
// asks for encryption. Over it the unit learns the server's public key
// ("PubKey", accepted only when signed by the master key), hands the server
// its own public key when asked ("SetPublicKey"), fetches the public keys of
// other parties (Auth_ClientKey, "GetKey") and has the server send mails and
// notifications. For every key id it keeps an entry with the key objects
// loaded from the key files, which the session and device layers use to
// encrypt, decrypt and sign through the key store it registers with them
// (Libs/wCom/wComKeys.h). The client is online while its encrypted
// sub-session exists.
//
// A normal task "Auth_Client" of the task worker runs Auth_Client_Work;
// queued mails ride on timers of the scheduler; everything else happens in
// the session layer's callbacks, all on the main loop. The core creates the
// client at start-up and disposes it at shutdown. Logs under the tag
// "Auth_Client".
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/EventHooks.h"
#include "Libs/LinkedList.h"
#include "Libs/Auth/Auth_ClientKey.h"

struct CloudClientNetwork;
struct CloudClientSession;
struct StateMachineTask;
struct wComSession;

// ---- settings --------------------------------------------------------------------------
// Bare uuid texts (no type prefix). The server's ids begin with the bytes
// 53 45 52 56 and six zero bytes. Read when a client is initialised.

// The authentication server: the session's remote and the id its key carries.
extern const char *Auth_Client_CONFIG_SERVERID;
// The cloud network on which the server is reached.
extern const char *Auth_Client_CONFIG_NETWORK;
// The defaults of both.
constexpr const char *Auth_Client_DEFAULT_SERVERID = "53455256-0000-0000-0000-000000000001";
constexpr const char *Auth_Client_DEFAULT_NETWORK = "41555448-0000-0000-0000-000000000001";

// Timeouts and tries of the messages to the server.
constexpr uint64_t Auth_Client_MESSAGE_TIMEOUT_MS = 4000;
constexpr int32_t Auth_Client_SETPUBLICKEY_TRIES = 4;
// Reopening of a missing network or session, and the missing-session warnings.
constexpr uint64_t Auth_Client_REOPEN_MS = 1000;
constexpr uint64_t Auth_Client_FIRST_WARNING_MS = 30000;
constexpr uint64_t Auth_Client_WARNING_MS = 60000;
// Queued mails: one try per second, at most 60 retries.
constexpr uint64_t Auth_Client_MAIL_RETRY_MS = 1000;
constexpr int Auth_Client_MAIL_TRIES = 60;
// The most extra texts of a notification.
constexpr int Auth_Client_NOTIFICATION_TEXTS_MAX = 255;

struct Auth_Client {
    CloudClientNetwork *network;   // the cloud network Auth_Client_CONFIG_NETWORK, or none
    CloudClientSession *session;   // "Core"/"Auth" to the server, or none
    EventHook *hook;               // this client's hook on the session's events, or none
    wComSession *encryptedSession; // the encrypted sub-session to the server, or none: set
                                   // means online; others may send their own requests on it
    LinkedList keys;               // Auth_ClientKey entries, in creation order
    StateMachineTask *task;        // normal task "Auth_Client" running Auth_Client_Work
    uint64_t nextOpen;             // next time a missing network or session is opened
    ComValue networkId;            // UUID of Auth_Client_CONFIG_NETWORK
    ComValue serverId;             // UUID of Auth_Client_CONFIG_SERVERID
    uint64_t unencryptedSince;     // first pass without encryption; 0 while encrypted
    uint64_t nextWarning;          // next time the missing session is logged
    uint8_t warned;                // a warning was logged since the session was last encrypted
    uint32_t unanswered;           // "PubKey" requests timed out since last encrypted
};

extern Auth_Client *g_AuthClient;

// The back-off of the server-key requests after failed saves of the server
// key (module state: 0 at start and again when the global client is made).
struct Auth_Client_ServerKeyState {
    uint8_t saveFailures;  // failed saves in a row, at most 16
    uint32_t skip;         // requests still to skip, at most 120
};
extern Auth_Client_ServerKeyState g_Auth_Client_ServerKey;

// ---- life cycle ------------------------------------------------------------------------

// Registers the client's key entries as the session layer's key store
// (Auth_Client_RegisterKeyStore), then creates g_AuthClient when it does not
// exist.
//   0   the client exists
//   -1  out of memory
//   -2  the initialisation failed (logged at ERR; no client is left)
int Auth_Client_InitializeGlobal(void);

// Registers Auth_Client_AddKey, Auth_Client_AddAndUnlockKey and
// Auth_Client_RequestServerKey as the session layer's key store
// (Libs/wCom/wComKeys.h). The registration outlives the client: like the
// calls themselves, the store makes the client again when it is asked after
// a dispose.
void Auth_Client_RegisterKeyStore(void);

// Allocates (WAllocator) and initialises a client into *holder.
//   0   *holder holds it
//   -1  out of memory (or no holder)
//   -2  the initialisation failed (nothing is left allocated, *holder none)
[[nodiscard]] int Auth_Client_InitializePtr(Auth_Client **holder);

// Initialises a client record: empty, the folder "/etc/vesk/certs" made, both
// settings parsed, the task created; the network and session are opened by
// the task.
//   0   initialised
//   -1  the folder "/etc/vesk/certs" cannot be created
//   -2  Auth_Client_CONFIG_SERVERID is not a bare uuid (logged)
//   -3  Auth_Client_CONFIG_NETWORK is not a bare uuid (logged)
//   -4  the task could not be created
// On a failure nothing is left to dispose.
[[nodiscard]] int Auth_Client_Initialize(Auth_Client *client);

// Disposes every key entry, unhooks from and closes the session, removes the
// network, deletes the task, drops the mails still queued for this client and
// empties the list. Safe to call twice.
void Auth_Client_Dispose(Auth_Client *client);

// Disposes the client in *holder, frees it and clears the holder.
void Auth_Client_DisposePtr(Auth_Client **holder);

// Auth_Client_DisposePtr of g_AuthClient when it exists.
void Auth_Client_DisposeGlobal(void);
// 1 when the global client has its encrypted session to the server, else 0.
int Auth_Client_IsOnline(void);

// ---- the task and the session ------------------------------------------------------------

// The task function (context: the client): opens a missing network or
// session once a second, tracks whether the session is encrypted and logs at
// ERR when it has not been for 30 s (then every 60 s), and works every key
// entry. Always 0.
int Auth_Client_Work(StateMachineTask *task, uint64_t now);

// The hook on the session's events (context: the client): 2 online (data:
// the encrypted sub-session), 3 and 4 offline, 8 the session goes away, 5 the
// server wants this unit's public key ("SetPublicKey" is sent). Always 0.
int Auth_Client_SessionEvent(EventHooks *hooks, int32_t event, EventHook *hook, void *data);

// ---- the server's key ----------------------------------------------------------------------

// Asks the server for its public key ("PubKey") on the session, which wants
// encryption and lacks the key of its remote. The session layer calls it
// again while the key is missing.
//   0   sent
//   1   the session's remote is not the server (or not a uuid)
//   2   skipped (back-off after failed saves)
//   -1  Auth_Client_CONFIG_SERVERID does not parse
//   -2  the message could not be made
//   -3  it could not be sent
int Auth_Client_RequestServerKey(wComSession *session);

// The event callback of "PubKey". TIMEOUT counts an unanswered request;
// RESPONSE with an answer checks the server key (its id must be the server
// id, it must be signed by the master key and verify against it) and saves it
// as the public key file of its id. Always 0.
int Auth_Client_PubKey_Callback(void *user, uint32_t event, ComMessage *request,
                                ComMessage *answer, uint64_t now);

// ---- key entries ----------------------------------------------------------------------------
// Key ids are uuid texts, compared exactly. The global client is created
// first when it does not exist. Entries belong to the client.

// The entry of a key id, into *holder (may be none).
//   0   found
//   1   none
//   -1  the client is unavailable (logged at ERR)
int Auth_Client_GetKey(const char *keyId, Auth_ClientKey **holder);

// An existing entry reloads its key objects from their files; otherwise a
// new entry is made and appended. fetch (0 or 1) is kept with a new entry.
// Key pointers taken from the entry before are not valid afterwards.
//   0   *holder (may be none) holds the entry
//   -1  the client is unavailable (logged at ERR)
//   -2  the entry could not be created
int Auth_Client_AddKey(const char *keyId, int fetch, Auth_ClientKey **holder);

// Auth_Client_AddKey, then the soft unlock of the entry's private key. The
// unlocked key stays the entry's, valid until the entry is reloaded or
// removed; none when there is no entry or no key that unlocks.
ComKey *Auth_Client_AddAndUnlockKey(const char *keyId, int fetch);

// When the global client has an entry for the id: unlists it, deletes its key
// files, disposes and frees it. Does not create the client.
//   0   removed
//   1   no such entry (or no client)
//   -1  a key file could not be deleted (the entry is removed all the same)
int Auth_Client_RemoveKey(const char *keyId);

// ---- mail and notifications -------------------------------------------------------------------

// Queues a mail that the server sends; it goes out once the client is online
// (tried once a second, dropped after 60 retries with an ERR line). The texts
// are copied.
//   0   queued
//   -1  no network
//   -2  no session
//   -3  out of memory
//   -4  a text could not be copied (or none given)
//   -5  the timer could not be made
int Auth_Client_SendMail(Auth_Client *client, const char *recipient, const char *subject,
                         const char *body);

// Sends a notification (form 1: 16-byte id, title, text) without waiting for
// the session to be online. None as a text is sent as an empty text.
//   0   sent
//   -1  no network
//   -2  no session
//   -3  the message could not be made
//   -4  it could not be sent
int Auth_Client_SendNotification(Auth_Client *client, const uint8_t id[16], const char *title,
                                 const char *text);

// Form 2: as Auth_Client_SendNotification followed by a count byte n (count
// clamped to 0..255; 0 when the list is none or the count negative) and n
// texts (none entries as empty texts). Results as Auth_Client_SendNotification.
int Auth_Client_SendNotificationEx(Auth_Client *client, const uint8_t id[16], const char *title,
                                   const char *text, const char *const *texts, int count);

// The event callback of "SendNotification": logs a refusing answer (ERR), a
// timeout (WRN) and a transport error (ERR); nothing is retried. Always 0.
int Auth_Client_SendNotification_Callback(void *user, uint32_t event, ComMessage *request,
                                          ComMessage *answer, uint64_t now);

// RemotePoints: points of other controllers of the same network, without a
// central table (one instance, g_RemotePoints).
//
// Units announce a hash of their device list, learn from each other which
// device lives on which unit (its peer), push written values to the owning
// peer ("set") and pull read values from it ("get"), all as device-protocol
// messages with the method "rpoint" and a small JSON body on the
// remote-points session that the virtual-device manager opens on the cloud
// network's device. The manager is the only caller: it starts and stops the
// module with that session and reaches it through its remote-points seam
// (RemotePoints_Install fills it).
//
// Who may do what: a message counts only when it carries the unit's own
// network id and names a sender other than the unit. What changes this unit's
// points or its idea of where a device lives ("set", and the "resolved"
// device lists) is taken only from a sender that signed it with its device
// key, the signer being the sender and its key a device certificate signed by
// the master key; such a sender becomes an authenticated peer, which no
// newcomer pushes out of the peer table. Unsigned messages may still ping,
// announce (which at most makes the unit ask the sender for its signed list)
// and read point values ("get"). Messages of senders that are not in the
// peer table share one limit of 64 a second; each peer has 64 of its own.
// The unit signs its own "set" messages and "resolved" answers with its
// device key when it has one; at most 16 answers a second are signed (the
// others go unanswered and the asker asks again), so that a flood of
// questions cannot keep the unit signing.
//
// All tables are fixed and allocated once; nothing is kept across a restart.
// The command-line test options ("rp-...") live in RemotePoints_Lab.cpp and
// run from the work step. Devices layer; times are monotonic ms; one thread.
// Log tag: "RemotePoints".
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/uuid.h"

struct ComMessage;
struct VirtualModel;
struct wComSession;

// ---- sizes and times ----------------------------------------------------------------------

constexpr uint32_t RemotePoints_ENTRIES = 32;
constexpr uint32_t RemotePoints_PEERS = 8;
constexpr uint32_t RemotePoints_QUERIES = 16;
constexpr uint32_t RemotePoints_SENDS = 32;
constexpr uint32_t RemotePoints_SOURCES = 32;
constexpr uint32_t RemotePoints_ADDRESS_TEXT = 127;  // characters of an address
constexpr uint32_t RemotePoints_VALUE_TEXT = 160;    // characters of a value text

constexpr uint32_t RemotePoints_PEER_IN_FLIGHT = 4;      // messages per peer at most
constexpr uint64_t RemotePoints_PEER_GAP_MS = 20;        // between two sends to a peer
constexpr uint64_t RemotePoints_RATE_WINDOW_MS = 1000;   // incoming limit window
constexpr uint32_t RemotePoints_RATE_LIMIT = 64;         // messages per window
constexpr uint64_t RemotePoints_FRESH_MS = 10000;        // a cached value is served this long
constexpr uint64_t RemotePoints_GET_EVERY_MS = 2000;     // a source asks at most this often
constexpr uint64_t RemotePoints_PEER_EXPIRY_MS = 210000; // silence that forgets a peer or entry
constexpr uint64_t RemotePoints_QUERY_IDLE_MS = 60000;   // an unused query is freed
constexpr uint64_t RemotePoints_NEGATIVE_MS = 30000;     // after three unanswered queries
constexpr uint64_t RemotePoints_SYNC_BACKOFF_MS = 5000;
constexpr uint64_t RemotePoints_ANNOUNCE_MS = 60000;     // plus 0..9999 ms
constexpr uint64_t RemotePoints_BAD_VALUE_LOG_MS = 30000;
constexpr uint32_t RemotePoints_SIGNED_ANSWERS = 16;     // device lists signed per second at most

// ---- records ------------------------------------------------------------------------------

// Where a device lives.
struct RemotePointsEntry {
    uint8_t used;
    uuid device;
    uint8_t peer[16];
    uint64_t lastSeen;
    uint8_t mark;  // set while the peer's list is taken in: removed unless listed again
};

struct RemotePointsPeer {
    uint8_t used;
    uint8_t id[16];          // the "src" of its messages
    uint32_t hash;           // its last announced device-list hash
    uint8_t hashKnown;
    uint64_t lastHeard;      // announce or list
    uint8_t syncInFlight;
    uint16_t syncMessage;    // transport id of the sync in flight
    uint64_t nextSync;
    uint8_t inFlight;        // messages to it still in the transport queue
    uint64_t lastSend;
    uint64_t rateStart;
    uint16_t rateCount;
    uint8_t authenticated;   // a signed device list came from it
};

struct RemotePointsQuery {
    uint8_t used;
    uuid device;
    uint8_t attempts;
    uint8_t inFlight;
    uint16_t message;        // transport id of the query in flight
    uint64_t nextRetry;
    uint64_t negativeUntil;
    uint64_t lastUsed;
};

struct RemotePointsSend {
    uint8_t used;
    uuid device;
    char address[RemotePoints_ADDRESS_TEXT + 1];
    char value[RemotePoints_VALUE_TEXT + 1];
    uint64_t queuedAt;
};

struct RemotePointsSource {
    uint8_t used;
    uuid device;
    char address[RemotePoints_ADDRESS_TEXT + 1];
    ComValue value;
    uint8_t hasValue;
    uint64_t valueAt;
    uint64_t lastGet;        // 0: never asked
    uint64_t lastUsed;
    uint8_t getInFlight;
    uint16_t getMessage;     // transport id of the get in flight
    uint8_t stale;
};

// State of the command-line test options (RemotePoints_Lab.cpp).
struct RemotePointsTest {
    VirtualModel *labModel;
    uint8_t labRegistered;
    uint8_t labReady;
    uint8_t labGivenUp;
    uint64_t labNextStep;
    uint32_t driveCount;
    uint64_t nextDrive;
    uint64_t pullDropTime;
    uint8_t pullDropped;
    uint64_t fuzzTime;
    uint32_t fuzzCounter;
    uint64_t pingTime;
    uint16_t pingMessage;
    uint8_t pingInFlight;
    int resolveResult;       // -1000 until the first resolve
    uint8_t watch;
};

struct RemotePoints {
    wComSession *session;
    RemotePointsEntry entries[RemotePoints_ENTRIES];
    RemotePointsPeer peers[RemotePoints_PEERS];
    RemotePointsQuery queries[RemotePoints_QUERIES];
    RemotePointsSend sends[RemotePoints_SENDS];
    RemotePointsSource sources[RemotePoints_SOURCES];
    uint64_t nextAnnounce;       // 0 until the first work step
    uint8_t localChange;
    uint64_t nextHousekeeping;
    uint64_t badValueLogTime;    // 0: never logged
    uint64_t strangerWindowStart;  // the shared limit of senders not in the peer table
    uint16_t strangerCount;
    uint64_t signWindowStart;    // the budget of signed answers
    uint16_t signCount;
    RemotePointsTest test;
};

// The module, or none when it is not running.
extern RemotePoints *g_RemotePoints;

// ---- life cycle --------------------------------------------------------------------------

// Fills the virtual-device manager's remote-points seam with this module.
void RemotePoints_Install(void);

// Starts the module on the session (an existing one is disposed first) and
// makes RemotePoints_JSON_Received the session's JSON handler.
// Returns 0; -1 no session; -2 out of memory (ERR "RemotePoints: out of
// memory (%u bytes), module disabled").
int RemotePoints_Initialize(wComSession *session);

// Detaches from the session (its handler and the callbacks of messages still
// queued) and frees the module. Safe when not running.
void RemotePoints_Dispose(void);

// ---- work and the manager's calls ----------------------------------------------------------

// Announces, pumps sends and gets, housekeeping and the test options.
void RemotePoints_Work(uint64_t now);

// Queues the value for a remote address (only the newest per address waits)
// and pumps the queue.
// Returns 0 queued (also when a value text over 160 characters is dropped);
// -1 address or value missing; -2 not running; -3 the address does not parse
// (logged under "VirtualManager").
int RemotePoints_Send(const char *address, const ComValue *value);

// The cached value of a remote address, which is registered as a source and
// kept alive by the call.
// Returns 0 with *out a value younger than 10000 ms; -100 none yet, too old,
// or not running; -1 missing arguments; -2 the address does not parse.
int RemotePoints_GetCached(const char *address, ComValue *out);

// The peer that holds the device.
// Returns 0 with *peer (16 bytes, may be none) filled; 1 not known yet (a
// query may have gone out); -1 no text; -2 not running; -3 not a uuid.
int RemotePoints_Resolve(const char *deviceUuid, uint8_t *peer);

// Asks for an early announce (the device list changed).
void RemotePoints_NotifyLocalChange(void);

// Forgets the peer and every device entry that points to it.
void RemotePoints_Invalidate(const uint8_t *peer);

// The session's JSON handler: "rpoint" messages only; others are left alone.
// Returns 0 (answers go out as their own messages or as *reply).
int RemotePoints_JSON_Received(void *user, ComMessage *message, json_t *body, json_t **reply, uint64_t now);

// The event callback of every message the module sends (user: the module).
int RemotePoints_MessageEvent(void *user, uint32_t event, ComMessage *message, ComMessage *answer,
                              uint64_t now);

// ---- queries for tests and the test options -------------------------------------------------

// 1 when the message's sender is authenticated (see above), else 0.
int RemotePoints_IsAuthenticated(const ComMessage *message);
// The peer record of the id, or none.
RemotePointsPeer *RemotePoints_FindPeer(const uint8_t *id);

// ---- the test options (RemotePoints_Lab.cpp) -------------------------------------------------

// The lab device's id for a lab name: the name-based uuid of "rp-lab-<name>".
void RemotePoints_LabDeviceID(const char *name, uuid *out);
// A lab peer named by an option: the value itself when it is a uuid, else the
// lab device id of that name. Returns 0; -1 no text.
int RemotePoints_LabPeerID(const char *value, uuid *out);
// The create slot of the model "RPLAB".
int RemotePoints_LabModelCreate(VirtualModel *model, void *context, json_t *data, struct VirtualDevice *device);
// The test options' work: every work step (watch, fuzz) and, with
// perSecond, the options of the housekeeping cadence.
void RemotePoints_LabWork(uint64_t now, int perSecond);
// The lab's answer hook: 1 when the "get" answer's "src" is to be forged.
int RemotePoints_LabEvilEcho(void);
// Undoes what the options registered (the model "RPLAB").
void RemotePoints_LabDispose(void);
// The answer to a "ping" of the option "rp-ping" (event callback).
void RemotePoints_LabPingEvent(uint32_t event, ComMessage *answer);

// ---- internal, shared with RemotePoints_Lab.cpp ---------------------------------------------

// Sends an "rpoint" body (consumed) to a peer (or none: no destination) as the
// type with the timeout; signed with the unit's device key when sign is set
// and the key is at hand. *messageId (may be none) gets the transport id.
// Returns 0 sent; negative not sent.
int RemotePoints_SendBody(const uint8_t *peer, uint32_t type, json_t *body, uint64_t timeout, int sign,
                          uint16_t *messageId);

// CloudClient: the unit's one TCP link to the maker's cloud router.
//
// The client stacks the device protocol into one chain: a TCP client is the
// carrier of a DataLink (link framing), whose upper side is a wComNetwork
// (network header), whose upper side is the bus interface "Cloud" on the main
// bus "MainBus". What arrives over the link reaches the bus's transport, where
// every cloud network (CloudClientNetwork) is one device with the controller's
// device id and sessions (CloudClientSession) hang from those devices.
//
// On top of the link the client keeps a heartbeat to the cloud's central
// server with the digest of the unit's central data document, uploads that
// document ("Data") when the server asks for it, and watches the link: a live
// link on which the server has stopped answering end to end, while the
// authentication session is down too, is forced to reconnect with a back-off
// of 30 s doubling up to 300 s.
//
// Ownership: the client owns its TCP client, link, network layer, the "Cloud"
// interface, its listed networks, the central data document and its prio
// task; its disposal also disposes the bus handler (BridgeHandler). One
// instance lives in g_CloudClient; most operations that take a client accept
// none for it. Everything runs on the main loop; times are monotonic
// milliseconds. Log tag: "CloudClient".
#pragma once

#include <cstdint>

#include <jansson.h>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/StateMachineWorker.h"

struct TCPClient;
struct DataLink;
struct wComNetwork;
struct BridgeInterface;
struct CloudClientNetwork;
struct CloudClientSession;

// The central server and its network.
constexpr const char *CloudClient_CENTRAL_NETWORK = "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
constexpr const char *CloudClient_CENTRAL_SERVER = "UUID(53455256-0000-0000-0000-345a606ee010)";
constexpr const char *CloudClient_CENTRAL_FUNCTION = "STRING(Central)";
constexpr const char *CloudClient_CENTRAL_CHANNEL = "UI8(0)";

// Timing of the task step, the heartbeat and the "Data" upload.
constexpr uint64_t CloudClient_STEP_MS = 100;
constexpr uint64_t CloudClient_FIRST_HEARTBEAT_MS = 1000;
constexpr uint64_t CloudClient_HEARTBEAT_MS = 10000;
constexpr uint64_t CloudClient_HEARTBEAT_TIMEOUT_MS = 5000;
constexpr uint64_t CloudClient_DATA_TIMEOUT_MS = 10000;
// Body of a heartbeat: version and the 16-byte digest.
constexpr int32_t CloudClient_HEARTBEAT_BODY = 17;
// Room the link gives the network layer for one message.
constexpr int CloudClient_LINK_ROOM = 500;

// The link watchdog.
constexpr uint64_t CloudClient_SILENCE_MS = 30000;        // up, silent and without auth this long
constexpr uint64_t CloudClient_BACKOFF_MIN_MS = 30000;
constexpr uint64_t CloudClient_BACKOFF_MAX_MS = 300000;
constexpr uint64_t CloudClient_BACKOFF_RESET_MS = 120000;  // healthy this long after a forced reconnect

struct CloudClient {
    uint8_t alive;                         // 1 after initialisation, 0 after disposal
    TCPClient *tcp;                        // carrier of the link; none when creation failed
    DataLink *link;                        // framing over the TCP client; none when creation failed
    wComNetwork *network;                  // network header layer above the link; or none
    BridgeInterface *cloudInterface;       // "Cloud" on the main bus; or none
    ComValue deviceId;                     // the controller's device id; every network's device uses it
    LinkedList networks;                   // CloudClientNetwork pointers, in creation order
    StateMachineTask *task;                // prio task running CloudClient_Work
    uint64_t nextStep;                     // monotonic time of the next 100 ms step
    json_t *centralData;                   // the unit's central data document (owned)
    uint8_t centralDigest[16];             // MD5 of the central data text; zero until computed
    CloudClientNetwork *centralNetwork;    // the central network, or none
    CloudClientSession *centralSession;    // the session to the central server, or none
    uint64_t nextHeartbeat;                // 0 until armed
    uint64_t lastServerReply;              // time of the last heartbeat answer; 0 at start
    uint8_t dataRequested;                 // 1 when the server asked for the central data
    uint64_t linkUpSince;                  // first step the link was seen up; 0 while it is not
    uint64_t authLostSince;                // first check the authentication session was down; 0 while up
    uint64_t earliestForcedReconnect;      // no forced reconnect before this time
    uint64_t backoff;                      // delay after the next forced reconnect (30000..300000)
    uint64_t lastForcedReconnect;          // time of the last forced reconnect; 0 at start
    uint32_t forcedReconnects;             // forced reconnects since start, for the log
};

// The one client; none before CloudClient_InitializeGlobal and after
// CloudClient_DisposeGlobal.
extern CloudClient *g_CloudClient;

// ---- life cycle ---------------------------------------------------------------------

// Creates g_CloudClient for the router's host and port with the controller's
// device id (copied).
// Returns 0 created; 1 g_CloudClient exists already; -1 it could not be
// created.
int CloudClient_InitializeGlobal(const char *host, uint16_t port, const ComValue *deviceId);

// Allocates (WAllocator) and initialises a client into *holder; freed with
// CloudClient_DisposePtr.
// Returns 0; -1 out of memory (or no holder); -2 initialisation failed.
[[nodiscard]] int CloudClient_InitializePtr(const char *host, uint16_t port, const ComValue *deviceId,
                                            CloudClient **holder);

// Builds the chain TCP client -> DataLink -> wComNetwork -> "Cloud" on the
// main bus, the prio task, an empty central data document, the central
// network and its session to the central server. A part of the chain that
// cannot be made is left out, and the parts after it too: the client then
// runs without a link (CloudClient_Reconnect answers -1, CloudClient_CheckLink
// does nothing). Without the bus handler there is no "Cloud" interface and no
// central network.
// Returns 0 (also for a client built without some parts); -1 when no record
// is given.
int CloudClient_Initialize(CloudClient *client, const char *host, uint16_t port,
                           const ComValue *deviceId);

// Closes the central session and removes the central network, deletes the
// task, disposes every listed network, frees the network layer, destroys the
// "Cloud" interface, frees the link and the TCP client, disposes the bus
// handler and releases the central data; alive 0. Safe to call twice.
void CloudClient_Dispose(CloudClient *client);
// Disposes and frees the client in the holder and clears the holder.
void CloudClient_DisposePtr(CloudClient **holder);
// Disposes g_CloudNetwork (when it is still there) and g_CloudClient. Without
// a client the bus handler is disposed all the same: the client owns its life
// from start-up on.
void CloudClient_DisposeGlobal(void);

// ---- networks -------------------------------------------------------------------------

// Creates a cloud network for the id (its device on the main bus's
// transport), appends it to the client's list and stores it in the holder.
// Returns 0; -1 no client (or no holder); -2 the network could not be created
// (nothing stored).
int CloudClient_NewNetwork(CloudClient *client, const ComValue *networkId, CloudClientNetwork **holder);

// The first listed network whose id equals the given one (stored in the
// holder when one is given).
// Returns 0 found; 1 none; -1 no client.
int CloudClient_GetNetwork(CloudClient *client, const ComValue *networkId, CloudClientNetwork **holder);

// Takes the network in the holder out of the list, disposes and frees it
// (its sessions and its device go with it) and clears the holder. An empty
// holder does nothing.
void CloudClient_RemoveNetwork(CloudClient *client, CloudClientNetwork **holder);

// Sets the network id of the "Cloud" interface; none clears it.
// Returns 0; -1 no client or no interface.
int CloudClient_SetNetworkID(CloudClient *client, const ComValue *networkId);

// ---- central data -------------------------------------------------------------------------

// Recomputes the central digest from the central data document as it is now
// (the core fills the document, then calls this).
// Returns 0; -1 the document cannot be dumped (digest unchanged); -2 no client.
int CloudClient_CentralData_Updated(CloudClient *client);

// ---- the link ------------------------------------------------------------------------------

// The link watchdog, called by the core on every pass. authUp: 1 when the
// authentication client has an encrypted session. A link that has been up
// 30 s, on which the server has been silent 30 s and the authentication
// session down 30 s, is forced to reconnect; a healthy check (authentication
// up, server heard within 30 s) at least 120 s after the last forced
// reconnect brings the back-off back to 30 s. No client or no link: nothing.
void CloudClient_CheckLink(CloudClient *client, int authUp, uint64_t now);

// Milliseconds since the later of the link coming up and the last server
// reply; 0 while the link is not up, when that time is not in the past, or
// without a client.
uint64_t CloudClient_ServerSilentFor(CloudClient *client, uint64_t now);

// Forces the link to reconnect, logged at WRN with the count, the reason
// (none: "-") and the back-off that follows; the back-off then doubles up to
// 300 s.
// Returns 0 done; 1 refused (silently) because now is before the earliest
// forced reconnect; -1 no client or no link.
int CloudClient_Reconnect(CloudClient *client, const char *reason, uint64_t now);

// ---- polling --------------------------------------------------------------------------------

// The prio task's function (the task's context is the client): works the link
// on every pass, and every 100 ms the networks, the "Data" upload or the
// heartbeat. Returns 0.
int CloudClient_Work(StateMachineTask *task, uint64_t now);

// Works every listed network in list order (and the central network is one).
void CloudClient_WorkNetworks(CloudClient *client);

// The event callback of a heartbeat (user: the client). On RESPONSE it notes
// the server's reply and reads the answer {1, any, 1} as a request for the
// central data. Always returns 0.
int VeskCentralHeartbeat_Callback(void *user, uint32_t event, ComMessage *request, ComMessage *answer,
                                  uint64_t now);

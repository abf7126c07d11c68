// CloudClient: the chain TCP client -> DataLink -> wComNetwork -> "Cloud" on
// the main bus, the heartbeat to the central server with the "Data" upload it
// asks for, and the watchdog that forces a reconnect of a link on which the
// server has gone silent end to end.
#include "Libs/wCom/Client/CloudClient.h"

#include <cstring>

#include "Libs/Bridge/Bridge.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/Buffer.h"
#include "Libs/JSON/JSON.h"
#include "Libs/MD5.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

// Runs one cloud connection from a single polled task. CloudClient_Work drives the link on each
// call and, behind a step gate, the listed networks, then either a pending upload or the
// heartbeat. The heartbeat's answer returns through VeskCentralHeartbeat_Callback, which sets
// lastServerReply and dataRequested. CloudClient_CheckLink weighs that reply time against
// linkUpSince and authLostSince to decide on a reconnect, and SendCentralData clears the request.
// This state sits in the CloudClient record without any locking, so the calls have to stay on one
// loop. Disposal withdraws pending callbacks before it frees what they point to.
CloudClient *g_CloudClient = nullptr;

static const char *const s_Tag = "CloudClient";
static const char *const s_SilentReason = "no server reply end to end on a live link";

// A null client stands for g_CloudClient. The result is still null while no global client exists,
// so callers test it again.
static CloudClient *Resolve(CloudClient *client)
{
    return client ? client : g_CloudClient;
}

// The link takes at most one full frame body per message.
static int LinkRoom(void *, ComMessage *)
{
    return CloudClient_LINK_ROOM;
}

// The central data as "Data" carries it; freed with jansson_free_dump.
static char *DumpCentralData(const CloudClient *c)
{
    if (!c || !c->centralData)
        return nullptr;
    // Digest and upload both take their text from here. They match as long as the document has not
    // changed since the last CloudClient_CentralData_Updated.
    return json_dumps(c->centralData, JSON_PRESERVE_ORDER);
}

// ---- life cycle ---------------------------------------------------------------------

// Steps 1 to 3 of the chain; each part needs the one before it, so the first
// failure leaves the rest out.
static void BuildChain(CloudClient *c, const char *host, uint16_t port)
{
    // A part that fails has its field reset to null, because later code tests these fields to
    // learn what exists: CloudClient_Work skips a missing link and CloudClient_SetNetworkID
    // refuses without an interface.
    if (TCPClient_InitializePtr(host, port, &c->tcp) != 0) {
        c->tcp = nullptr;
        return;
    }
    if (DataLink_InitializePtr(&c->link) != 0) {
        c->link = nullptr;
        return;
    }
    const DataLinkCarrier carrier = {
        .user = c->tcp,                      // the carrier's record
        .Connect = TCPClient_Connect,        // resolve and connect, polled
        .Read = TCPClient_Read,              // what has arrived
        .Write = TCPClient_Write,            // what the socket takes now
        .reserved = nullptr,
        .Work = nullptr,                     // nothing to do between steps
        .Disconnect = TCPClient_Disconnect,  // close the socket
    };
    (void)DataLink_Setup(c->link, &carrier);

    if (wComNetwork_InitializePtr(&c->network) != 0) {
        c->network = nullptr;
        return;
    }
    // Each layer reaches the one above through upper and asks the one below for room through
    // lower. Both sides must be wired, or messages pass in one direction only or without a size
    // limit to ask for.
    c->link->upper = {
        .reserved = 0,
        .user = c->network,                              // the network layer
        .NextMessage = wComNetwork_NextMessage,          // its next frame body
        .MessageReceived = wComNetwork_MessageReceived,  // a received frame body
        .JSONMessageReceived = nullptr,
    };
    c->network->lower = {.reserved = 0, .user = c->link, .GetMaxSize = LinkRoom};

    // The bus handler has to exist before the client is initialised. Without it the TCP client,
    // link and network layer stay in place and only the top of the chain is absent.
    if (!g_BusHandler || !g_BusHandler->mainBus ||
        Bridge_CreateInterface(g_BusHandler->mainBus, "Cloud", 0, &c->cloudInterface) != 0) {
        c->cloudInterface = nullptr;
        return;
    }
    c->network->upper = {
        .reserved = 0,
        .user = c->cloudInterface,                           // the bus interface "Cloud"
        .NextMessage = BridgeInterface_NextMessage,          // what the bus sends to the cloud
        .MessageReceived = BridgeInterface_MessageReceived,  // what the cloud sends to the bus
        .JSONMessageReceived = nullptr,
    };
    c->cloudInterface->lower = {.reserved = 0, .user = c->network, .GetMaxSize = wComNetwork_GetMaxSize};
}

static void OpenCentralSession(CloudClient *c)
{
    ComValue networkId, function, channel, remote;
    // All four values must parse before anything is created, so a bad one leaves neither a network
    // nor a session behind.
    if (ComValue_Parse(CloudClient_CENTRAL_NETWORK, &networkId) <= 0 ||
        ComValue_Parse(CloudClient_CENTRAL_FUNCTION, &function) <= 0 ||
        ComValue_Parse(CloudClient_CENTRAL_CHANNEL, &channel) <= 0 ||
        ComValue_Parse(CloudClient_CENTRAL_SERVER, &remote) <= 0)
        return;
    if (CloudClient_NewNetwork(c, &networkId, &c->centralNetwork) != 0) {
        c->centralNetwork = nullptr;
        return;
    }
    // A failed session leaves the central network listed but centralSession null, and
    // SendHeartbeat and SendCentralData both test for that before they build a message.
    if (CloudClientNetwork_OpenSession(c->centralNetwork, &function, &channel, &remote, &c->centralSession) != 0)
        c->centralSession = nullptr;
}

int CloudClient_Initialize(CloudClient *client, const char *host, uint16_t port, const ComValue *deviceId)
{
    if (!client)
        return -1;
    CloudClient *c = client;
    // Wipes the record without releasing anything, so it must not be called on a client that is
    // still in use. The list and the device id are set up after this for the same reason.
    std::memset(c, 0, sizeof *c);
    LinkedList_Initialize(&c->networks);
    if (deviceId)
        c->deviceId = *deviceId;
    else
        ComValue_Clear(&c->deviceId);

    // The device id is already stored at this point; OpenCentralSession further down needs it,
    // since the central network's device is created with it.
    BuildChain(c, host, port);

    c->task = StateMachineWorker_CreatePrio(c, CloudClient_Work);
    c->centralData = json_object();
    OpenCentralSession(c);

    c->backoff = CloudClient_BACKOFF_MIN_MS;
    c->forcedReconnects = 0;
    // Set last: CloudClient_Work returns at once while alive is 0, so the task created above does
    // nothing with a half-built record.
    c->alive = 1;
    return 0;
}

int CloudClient_InitializePtr(const char *host, uint16_t port, const ComValue *deviceId, CloudClient **holder)
{
    if (!holder)
        return -1;
    auto *c = (CloudClient *)WAllocator_Calloc(sizeof(CloudClient));
    if (!c)
        return -1;
    if (CloudClient_Initialize(c, host, port, deviceId) != 0) {
        WAllocator_Free(c);
        return -2;
    }
    *holder = c;
    return 0;
}

int CloudClient_InitializeGlobal(const char *host, uint16_t port, const ComValue *deviceId)
{
    if (g_CloudClient)
        return 1;
    // The global is written only after initialisation has succeeded. Until then a null client
    // resolves to nothing, which is why the set-up code passes its own pointer along.
    return CloudClient_InitializePtr(host, port, deviceId, &g_CloudClient) == 0 ? 0 : -1;
}

void CloudClient_Dispose(CloudClient *client)
{
    if (!client)
        return;
    CloudClient *c = client;
    // A heartbeat still queued must not call back into a record that is gone.
    if (g_BusHandler && g_BusHandler->mainBus && g_BusHandler->mainBus->transport)
        wComTransport_RemoveCallbacks(g_BusHandler->mainBus->transport, c);

    // The session is closed while its network still exists, because
    // CloudClientNetwork_CloseSession looks it up in that network's list.
    if (c->centralNetwork && c->centralSession)
        CloudClientNetwork_CloseSession(c->centralNetwork, c->centralSession);
    c->centralSession = nullptr;
    if (c->centralNetwork)
        CloudClient_RemoveNetwork(c, &c->centralNetwork);
    c->centralNetwork = nullptr;

    // The task goes before the remaining networks and the link, so that no further step can run on
    // parts that are being freed.
    if (c->task)
        StateMachineWorker_DeleteTask(c->task);
    c->task = nullptr;

    // Each network leaves the list before it is freed, so the list never holds a dead pointer. The
    // central one was removed above and does not turn up here again.
    while (auto *network = (CloudClientNetwork *)LinkedList_RemoveFirst(&c->networks))
        CloudClientNetwork_DisposePtr(&network);
    LinkedList_Dispose(&c->networks);

    if (c->network) {
        wComNetwork_Dispose(c->network);
        wComNetwork_DisposePtr(&c->network);
    }
    // Has to come before BridgeHandler_Dispose below, as the interface is destroyed through its
    // bus.
    if (c->cloudInterface)
        Bridge_DestroyInterface(c->cloudInterface->bus, &c->cloudInterface);
    c->cloudInterface = nullptr;
    // The link disconnects its carrier: it goes before the TCP client.
    DataLink_DisposePtr(&c->link);
    TCPClient_DisposePtr(&c->tcp);

    // The alive test keeps a second disposal of the same record from disposing the bus handler
    // again, which by then may serve a new client.
    if (c->alive)
        BridgeHandler_Dispose();

    if (c->centralData)
        json_decref(c->centralData);
    c->centralData = nullptr;
    c->alive = 0;
}

void CloudClient_DisposePtr(CloudClient **holder)
{
    if (!holder || !*holder)
        return;
    CloudClient_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

void CloudClient_DisposeGlobal(void)
{
    // The unit's own network hangs from the client's bus.
    if (g_CloudNetwork)
        CloudClientNetwork_DisposeGlobal();
    if (g_CloudClient)
        CloudClient_DisposePtr(&g_CloudClient);
    else
        BridgeHandler_Dispose();
}

// ---- networks -------------------------------------------------------------------------

int CloudClient_NewNetwork(CloudClient *client, const ComValue *networkId, CloudClientNetwork **holder)
{
    CloudClient *c = Resolve(client);
    if (!c || !holder)
        return -1;
    // The new network is held in a local until it is listed, so the caller's holder is left
    // untouched on every failure.
    CloudClientNetwork *network = nullptr;
    if (CloudClientNetwork_InitializePtr(c, networkId, &network) != 0)
        return -2;
    if (LinkedList_AddLast(&c->networks, network) != 0) {
        CloudClientNetwork_DisposePtr(&network);
        return -2;
    }
    *holder = network;
    return 0;
}

int CloudClient_GetNetwork(CloudClient *client, const ComValue *networkId, CloudClientNetwork **holder)
{
    // The holder is optional, which lets a caller use this as a plain test for existence. It is
    // not written when nothing matches.
    CloudClient *c = Resolve(client);
    if (!c)
        return -1;
    if (!networkId)
        return 1;
    for (LinkedListNode *node = c->networks.first; node; node = node->next) {
        auto *network = (CloudClientNetwork *)node->item;
        if (ComValue_Compare(&network->networkId, networkId) != 0)
            continue;
        if (holder)
            *holder = network;
        return 0;
    }
    return 1;
}

void CloudClient_RemoveNetwork(CloudClient *client, CloudClientNetwork **holder)
{
    if (!holder || !*holder)
        return;
    // This copy is needed because holder may point at c->centralNetwork or g_CloudNetwork. Both
    // are set to null below, and *holder would then be empty before the network is freed.
    CloudClientNetwork *network = *holder;
    CloudClient *c = Resolve(client);
    if (c) {
        (void)LinkedList_Remove(&c->networks, network);
        // The central session goes with its network: the heartbeat must not
        // reach for it afterwards.
        if (c->centralNetwork == network) {
            c->centralNetwork = nullptr;
            c->centralSession = nullptr;
        }
    }
    if (g_CloudNetwork == network)
        g_CloudNetwork = nullptr;
    // The holder may be one of the fields cleared above.
    *holder = nullptr;
    CloudClientNetwork_DisposePtr(&network);
}

int CloudClient_SetNetworkID(CloudClient *client, const ComValue *networkId)
{
    CloudClient *c = Resolve(client);
    if (!c || !c->cloudInterface)
        return -1;
    BridgeInterface_SetNetworkID(c->cloudInterface, networkId);
    return 0;
}

// ---- central data -------------------------------------------------------------------------

int CloudClient_CentralData_Updated(CloudClient *client)
{
    CloudClient *c = Resolve(client);
    if (!c)
        return -2;
    char *text = DumpCentralData(c);
    if (!text)
        return -1;
    MD5_Context md5;
    MD5_Init(&md5);
    // The terminating zero is left out of the digest. c->centralDigest is written only after the
    // dump has succeeded, so a failure keeps the previous value.
    MD5_Update(&md5, text, std::strlen(text));
    MD5_Final(c->centralDigest, &md5);
    jansson_free_dump(text);
    return 0;
}

// ---- the link ------------------------------------------------------------------------------

uint64_t CloudClient_ServerSilentFor(CloudClient *client, uint64_t now)
{
    CloudClient *c = Resolve(client);
    if (!c || c->linkUpSince == 0)
        return 0;
    // Counting from the later of the two times gives a new link a full period of its own. With the
    // link up at 1000 and the last reply at 21000, a call at 51000 yields 30000; a reply from
    // before the link came up is ignored.
    uint64_t since = c->linkUpSince > c->lastServerReply ? c->linkUpSince : c->lastServerReply;
    return now > since ? now - since : 0;
}

int CloudClient_Reconnect(CloudClient *client, const char *reason, uint64_t now)
{
    CloudClient *c = Resolve(client);
    if (!c || !c->link)
        return -1;
    // earliestForcedReconnect starts at 0, so the first forced reconnect is not held back. A
    // refusal changes no state and can simply be tried again on the next check.
    if (now < c->earliestForcedReconnect)
        return 1;
    if (c->backoff < CloudClient_BACKOFF_MIN_MS)
        c->backoff = CloudClient_BACKOFF_MIN_MS;
    c->forcedReconnects++;
    VLOG(VLOG_WRN, s_Tag, "Forcing router reconnect #%u: %s (next forced reconnect earliest in %u s)",
         (unsigned)c->forcedReconnects, reason ? reason : "-", (unsigned)(c->backoff / 1000));
    DataLink_Reconnect(c->link);
    // Marks the link as down at once, so CloudClient_CheckLink stays quiet until CloudClient_Work
    // sees it up again and the silence is measured anew.
    c->linkUpSince = 0;
    c->lastForcedReconnect = now;
    // The wait uses the back-off as it was before doubling. A first reconnect at 100000 allows the
    // next from 130000 and raises the back-off to 60000.
    c->earliestForcedReconnect = now + c->backoff;
    // Comparing with half the maximum caps the value before it is doubled: 120000 becomes 240000,
    // but 240000 is above 150000 and becomes 300000.
    c->backoff = c->backoff > CloudClient_BACKOFF_MAX_MS / 2 ? CloudClient_BACKOFF_MAX_MS : c->backoff * 2;
    return 0;
}

void CloudClient_CheckLink(CloudClient *client, int authUp, uint64_t now)
{
    CloudClient *c = Resolve(client);
    if (!c || !c->link)
        return;
    // Only the value 1 counts as up. The loss time is kept current even while the link is down,
    // hence before the linkUpSince test, and it holds the first failed check rather than the
    // latest.
    if (authUp == 1)
        c->authLostSince = 0;
    else if (c->authLostSince == 0)
        c->authLostSince = now;
    if (c->linkUpSince == 0)
        return;

    const uint64_t upFor = now > c->linkUpSince ? now - c->linkUpSince : 0;
    const uint64_t silent = CloudClient_ServerSilentFor(c, now);
    uint64_t authLostFor = 0;
    if (c->authLostSince) {
        // Time without authentication counts only while the link is up. Lost at 10000 with the
        // link up at 50000, it amounts to 30000 at 80000, not 70000.
        uint64_t since = c->linkUpSince > c->authLostSince ? c->linkUpSince : c->authLostSince;
        authLostFor = now > since ? now - since : 0;
    }

    // All three conditions must hold together, so a working authentication session alone is enough
    // to keep a link whose central server is silent.
    if (upFor >= CloudClient_SILENCE_MS && silent >= CloudClient_SILENCE_MS &&
        authLostFor >= CloudClient_SILENCE_MS) {
        (void)CloudClient_Reconnect(c, s_SilentReason, now);
        return;
    }
    // The comparison of now with lastForcedReconnect comes first because the unsigned difference
    // would wrap to a huge value if now were earlier.
    if (authUp == 1 && silent < CloudClient_SILENCE_MS && c->backoff > CloudClient_BACKOFF_MIN_MS &&
        now >= c->lastForcedReconnect && now - c->lastForcedReconnect >= CloudClient_BACKOFF_RESET_MS)
        c->backoff = CloudClient_BACKOFF_MIN_MS;
}

// ---- polling --------------------------------------------------------------------------------

void CloudClient_WorkNetworks(CloudClient *client)
{
    CloudClient *c = Resolve(client);
    if (!c)
        return;
    // The next pointer is read after the call, so a network's work must leave its own list node in
    // place.
    for (LinkedListNode *node = c->networks.first; node; node = node->next)
        CloudClientNetwork_Work((CloudClientNetwork *)node->item);
}

// Hands the central data to the central server; the request stays set until
// a "Data" message was handed over.
static void SendCentralData(CloudClient *c)
{
    // Each early return leaves dataRequested at 1, so CloudClient_Work comes back here on the next
    // step.
    if (!c->centralSession)
        return;
    char *text = DumpCentralData(c);
    if (!text)
        return;
    ComMessage *message = nullptr;
    if (CloudClientSession_CreateMessage(c->centralSession, ComMessage_Type_Ack, "Data", -1, &message) != 0) {
        jansson_free_dump(text);
        return;
    }
    // The body is a version byte of 1, the 16-byte digest and the document text, in that order.
    // The chain stops at the first failed append, and a partly filled message is not sent.
    bool written = Buffer_AddUInt8(&message->body, 1) == 0 &&
                   Buffer_AddBuffer(&message->body, c->centralDigest, sizeof c->centralDigest) == 0 &&
                   Buffer_AddString(&message->body, text) == 0;
    jansson_free_dump(text);
    if (written && CloudClientSession_SendMessage(c->centralSession, message, CloudClient_DATA_TIMEOUT_MS, 1,
                                                  nullptr, nullptr) == 0) {
        c->dataRequested = 0;
        return;
    }
    // Reached when filling or sending failed. The message is still this function's to release
    // then; after a successful send it must not be touched.
    wComSession_DestroyMessage(c->centralSession->session, message);
}

static void SendHeartbeat(CloudClient *c, uint64_t now)
{
    if (now < c->nextHeartbeat)
        return;
    // Zero means not armed yet. If the first step comes at 5000, the first heartbeat is due at
    // 6000 and the following one about 10 s after it is sent.
    if (c->nextHeartbeat == 0) {
        c->nextHeartbeat = now + CloudClient_FIRST_HEARTBEAT_MS;
        return;
    }
    // Moved on before the attempt, so a missing session or a failed send waits for the next period
    // instead of being retried on every step.
    c->nextHeartbeat = now + CloudClient_HEARTBEAT_MS;
    if (!c->centralSession)
        return;
    ComMessage *message = nullptr;
    if (CloudClientSession_CreateMessage(c->centralSession, ComMessage_Type_Request, "Heartbeat",
                                         CloudClient_HEARTBEAT_BODY, &message) != 0)
        return;
    bool written = Buffer_AddUInt8(&message->body, 1) == 0 &&
                   Buffer_AddBuffer(&message->body, c->centralDigest, sizeof c->centralDigest) == 0;
    // The client itself is the callback's user pointer, which is what CloudClient_Dispose uses to
    // withdraw queued callbacks.
    if (written && CloudClientSession_SendMessage(c->centralSession, message, CloudClient_HEARTBEAT_TIMEOUT_MS,
                                                  1, VeskCentralHeartbeat_Callback, c) == 0)
        return;
    wComSession_DestroyMessage(c->centralSession->session, message);
}

int CloudClient_Work(StateMachineTask *task, uint64_t now)
{
    auto *c = task ? (CloudClient *)task->context : nullptr;
    if (!c || !c->alive)
        return 0;
    if (c->link) {
        DataLink_Work(c->link, now);
        // Both states count as up. linkUpSince keeps the time of the first such pass, and any
        // other state resets it, so an interrupted link starts counting from the beginning.
        if (c->link->state == DataLink_State_Connected || c->link->state == DataLink_State_NothingToDo) {
            if (c->linkUpSince == 0)
                c->linkUpSince = now;
        } else {
            c->linkUpSince = 0;
        }
    }
    if (now < c->nextStep)
        return 0;
    // Counted from now rather than from the planned time, so a late pass is followed by one normal
    // step and not by a burst of catch-up steps.
    c->nextStep = now + CloudClient_STEP_MS;
    CloudClient_WorkNetworks(c);
    // A pending upload takes the place of the heartbeat in this step. nextHeartbeat is not moved,
    // so a heartbeat that falls due meanwhile goes out on the first step after the upload was
    // handed over.
    if (c->dataRequested) {
        SendCentralData(c);
        return 0;
    }
    SendHeartbeat(c, now);
    return 0;
}

int VeskCentralHeartbeat_Callback(void *user, uint32_t event, ComMessage *request, ComMessage *answer,
                                  uint64_t now)
{
    (void)request;
    auto *c = (CloudClient *)user;
    if (event != ComMessage_Event_RESPONSE || !c)
        return 0;
    // Noted before the body is looked at: an empty or unreadable answer still proves that the
    // server can be reached.
    c->lastServerReply = now;
    if (!answer)
        return 0;
    // The three bytes are read in order and a short body ends the reading. The body 1, 0, 1 sets
    // dataRequested; 1, 0, 0 leaves it as it is, so an earlier request stays pending until
    // SendCentralData clears it.
    uint8_t version = 0, unused = 0, wanted = 0;
    if (Buffer_ReadUInt8(&answer->body, &version) != 0 || version != 1)
        return 0;
    if (Buffer_ReadUInt8(&answer->body, &unused) != 0 || Buffer_ReadUInt8(&answer->body, &wanted) != 0)
        return 0;
    if (wanted == 1)
        c->dataRequested = 1;
    return 0;
}

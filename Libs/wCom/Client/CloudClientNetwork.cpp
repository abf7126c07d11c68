// CloudClientNetwork: a device of the controller on the main bus's transport
// for one cloud network, and the sessions modules open on it.
#include "Libs/wCom/Client/CloudClientNetwork.h"

#include <cstring>

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

// Ties a cloud network id to a device on the main bus's transport and keeps the list of sessions
// opened on it. Initialisation creates the device and fails without one. Sessions are then opened,
// polled and closed through the network, which owns those in its list. Disposal frees the sessions
// first and then gives the device back to its transport. The one global network is created for
// g_CloudClient but held in g_CloudNetwork, apart from the client's own list.
CloudClientNetwork *g_CloudNetwork = nullptr;

static const char *const s_Tag = "CloudClientNetwork";

// The transport the cloud networks' devices live on, or none without a bus.
static wComTransport *MainTransport(void)
{
    if (!g_BusHandler || !g_BusHandler->mainBus)
        return nullptr;
    return g_BusHandler->mainBus->transport;
}

// ---- life cycle ---------------------------------------------------------------------

int CloudClientNetwork_Initialize(CloudClientNetwork *network, CloudClient *client,
                                  const ComValue *networkId)
{
    if (!network)
        return -1;
    std::memset(network, 0, sizeof *network);
    LinkedList_Initialize(&network->sessions);
    // The client is only pointed to, not owned; its device id is needed just below to create the
    // device.
    network->client = client;
    if (networkId)
        network->networkId = *networkId;
    else
        ComValue_Clear(&network->networkId);

    wComTransport *transport = MainTransport();
    // Stays -1 when there is no client or no transport, so the log line below shows -1 for these
    // cases as well as for a call that returned it.
    int r = -1;
    if (client && transport)
        r = wComTransport_CreateDevice(transport, &client->deviceId, &network->networkId, &network->device);
    // A result of 0 without a device is treated as a failure too, so alive is 1 only on a network
    // that has one.
    if (r != 0 || !network->device) {
        network->device = nullptr;
        VLOG(VLOG_ERR, s_Tag, "wComTransport_CreateDevice: %i", r);
        return -1;
    }
    network->alive = 1;
    return 0;
}

int CloudClientNetwork_InitializePtr(CloudClient *client, const ComValue *networkId,
                                     CloudClientNetwork **holder)
{
    if (!holder)
        return -1;
    auto *network = (CloudClientNetwork *)WAllocator_Calloc(sizeof(CloudClientNetwork));
    if (!network)
        return -1;
    int r = CloudClientNetwork_Initialize(network, client, networkId);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "CloudClientNetwork_Initialize: %i", r);
        // Plain freeing is enough here, as a failed initialisation leaves no session and no device
        // to give back.
        WAllocator_Free(network);
        return -2;
    }
    *holder = network;
    return 0;
}

int CloudClientNetwork_InitializeGlobal(const ComValue *networkId)
{
    if (!g_CloudClient)
        return -1;
    if (g_CloudNetwork)
        return 1;
    CloudClientNetwork *network = nullptr;
    int r = CloudClientNetwork_InitializePtr(g_CloudClient, networkId, &network);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "CloudClientNetwork_InitializePtr: %i", r);
        return -2;
    }
    // Not appended to the client's list, so disposing the client does not release it.
    // CloudClientNetwork_DisposeGlobal or CloudClient_RemoveNetwork has to do that.
    g_CloudNetwork = network;
    return 0;
}

void CloudClientNetwork_Dispose(CloudClientNetwork *network)
{
    if (!network)
        return;
    // Sessions go before the device they hang from, and each one leaves the list before it is
    // freed.
    while (CloudClientSession *session = (CloudClientSession *)LinkedList_RemoveFirst(&network->sessions))
        CloudClientSession_DisposePtr(&session);
    LinkedList_Dispose(&network->sessions);
    if (network->device) {
        // The transport frees the device on its next pass; without a bus left
        // it went with the bus already.
        wComTransport *transport = network->device->transport;
        wComTransport_RemoveDevice(transport, &network->device);
        network->device = nullptr;
    }
    network->alive = 0;
}

void CloudClientNetwork_DisposePtr(CloudClientNetwork **holder)
{
    if (!holder || !*holder)
        return;
    CloudClientNetwork_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

void CloudClientNetwork_DisposeGlobal(void)
{
    CloudClientNetwork_DisposePtr(&g_CloudNetwork);
}

int CloudClientNetwork_SetID(CloudClientNetwork *network, const ComValue *networkId)
{
    if (!network || !networkId)
        return -1;
    // The record is updated first and the device then takes the id from it, so the two agree.
    // Unlike initialisation, a null id is refused here and does not clear the old one.
    network->networkId = *networkId;
    if (network->device)
        wComDevice_SetNetworkID(network->device, &network->networkId);
    return 0;
}

// ---- sessions --------------------------------------------------------------------------

int CloudClientNetwork_OpenSession(CloudClientNetwork *network, const ComValue *function,
                                   const ComValue *channel, const ComValue *remote,
                                   CloudClientSession **holder)
{
    CloudClientSession *session = nullptr;
    // A null network gives -2, which appears only in the log; the caller gets -1 for each kind of
    // failure.
    int r = network ? CloudClientSession_InitializePtr(network, function, channel, remote, &session) : -2;
    if (r == 0 && LinkedList_AddLast(&network->sessions, session) != 0) {
        CloudClientSession_DisposePtr(&session);
        r = -1;
    }
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "CloudClientSession_InitializePtr: %i", r);
        return -1;
    }
    // Without a holder the session still exists and belongs to the network, and
    // CloudClientNetwork_GetSession can find it later.
    if (holder)
        *holder = session;
    return 0;
}

void CloudClientNetwork_CloseSession(CloudClientNetwork *network, CloudClientSession *session)
{
    if (!network || !session)
        return;
    // Only a session of this network is freed here: anything else belongs to
    // someone else.
    if (!LinkedList_Remove(&network->sessions, session))
        return;
    CloudClientSession_DisposePtr(&session);
}

int CloudClientNetwork_GetSession(CloudClientNetwork *network, const ComValue *function,
                                  CloudClientSession **holder)
{
    if (!network)
        return 1;
    for (LinkedListNode *node = network->sessions.first; node; node = node->next) {
        auto *session = (CloudClientSession *)node->item;
        // A null function matches the first session in the list. When a function is given, an
        // entry without an inner session is skipped, since it has nothing to compare.
        if (function && (!session->session || ComValue_Compare(&session->session->function, function) != 0))
            continue;
        if (holder)
            *holder = session;
        return 0;
    }
    return 1;
}

void CloudClientNetwork_RemoveSession(CloudClientNetwork *network, CloudClientSession *session)
{
    // Only takes the session off the list and frees nothing, in contrast to
    // CloudClientNetwork_CloseSession. Afterwards the network no longer polls or disposes it, so
    // the caller has to see to its release.
    if (!network || !session)
        return;
    (void)LinkedList_Remove(&network->sessions, session);
}

// ---- polling --------------------------------------------------------------------------

void CloudClientNetwork_Work(CloudClientNetwork *network)
{
    if (!network)
        return;
    // The list is walked while the sessions work, so a session must not take itself off the list
    // from within this call.
    for (LinkedListNode *node = network->sessions.first; node; node = node->next)
        (void)CloudClientSession_Work((CloudClientSession *)node->item);
}

// CloudClientSession: a protocol session on a cloud network's device, and the
// few operations modules need to talk through it.
#include "Libs/wCom/Client/CloudClientSession.h"

#include <cstring>

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"

// Ties a record to one protocol session created on the network's device and forwards message
// creation, sending and settings to it. The session pointer gates everything: it is set only once
// creation has succeeded and cleared first at disposal, and the forwarding calls refuse when it is
// null. Teardown runs from the leaves up: spawned children, then the protocol session, then the
// record. The network's session list is not touched here.
static const char *const s_Tag = "CloudClientSession";

// ---- life cycle ---------------------------------------------------------------------

int CloudClientSession_Initialize(CloudClientSession *session, CloudClientNetwork *network,
                                  const ComValue *function, const ComValue *channel,
                                  const ComValue *remote)
{
    if (!session)
        return -1;
    // Zeroing comes before the network check, so a failed call leaves a record without a protocol
    // session, which CloudClientSession_Dispose accepts.
    std::memset(session, 0, sizeof *session);
    if (!network || !network->device)
        return -1;
    wComSession *protocol = nullptr;
    // A result of 0 that brings no session counts as a failure too, so alive never stands at 1
    // over a null pointer.
    if (wComDevice_CreateSession(network->device, nullptr, function, channel, remote, &protocol) != 0 ||
        !protocol)
        return -1;
    session->network = network;
    session->session = protocol;
    session->alive = 1;
    return 0;
}

int CloudClientSession_InitializePtr(CloudClientNetwork *network, const ComValue *function,
                                     const ComValue *channel, const ComValue *remote,
                                     CloudClientSession **holder)
{
    if (!holder)
        return -1;
    auto *session = (CloudClientSession *)WAllocator_Calloc(sizeof(CloudClientSession));
    if (!session)
        return -1;
    // The -1 from initialisation becomes -2 here, which keeps it apart from running out of memory.
    // The holder is written on success only.
    if (CloudClientSession_Initialize(session, network, function, channel, remote) != 0) {
        WAllocator_Free(session);
        return -2;
    }
    *holder = session;
    return 0;
}

// Sessions spawned from a cloud session end with it: their owners (the
// remote shell, for one) rely on that and never give them back, and a
// protocol session leaves its children alive when it goes.
static void EndChildren(wComSession *parent)
{
    // The head of the list is read afresh each turn, so the loop ends only because
    // wComSession_Unspawn takes the child out of the parent's list.
    while (LinkedListNode *node = parent->children.first) {
        auto *child = (wComSession *)node->item;
        // Depth first: with A holding B and B holding C, C is unspawned from B before B is
        // unspawned from A.
        EndChildren(child);
        wComSession_Unspawn(parent, child);
    }
}

void CloudClientSession_Dispose(CloudClientSession *session)
{
    if (!session)
        return;
    if (session->session) {
        wComSession *protocol = session->session;
        // Cleared before the teardown starts, so a second disposal, or one reached from within it,
        // skips this block.
        session->session = nullptr;
        // The children go first because unspawning needs the parent still in existence.
        EndChildren(protocol);
        // A session whose device has gone already belongs to its owner alone.
        if (protocol->device)
            wComDevice_DestroySession(protocol->device, protocol);
        else
            wComSession_Dispose(protocol);
    }
    session->alive = 0;
}

// A session that is still in the network's list must be taken out before this call, or the list
// keeps a pointer to freed memory.
void CloudClientSession_DisposePtr(CloudClientSession **holder)
{
    if (!holder || !*holder)
        return;
    CloudClientSession_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- messages ---------------------------------------------------------------------------

int CloudClientSession_CreateMessage(CloudClientSession *session, uint32_t type, const char *method,
                                     int32_t capacity, ComMessage **holder)
{
    if (!session || !session->session || !holder)
        return -1;
    ComMessage *message = nullptr;
    if (wComSession_CreateMessage(session->session, nullptr, type, method, capacity, &message) != 0 ||
        !message)
        return -1;
    *holder = message;
    return 0;
}

int CloudClientSession_SendMessage(CloudClientSession *session, ComMessage *message, uint64_t timeout,
                                   int32_t tries, ComMessage_Callback callback, void *user)
{
    if (!session || !session->session || !message)
        return -1;
    // Every nonzero result of the session layer is folded into -1, and in that case the message
    // stays with the caller.
    return wComSession_SendMessage(session->session, message, timeout, tries, callback, user) == 0 ? 0
                                                                                                   : -1;
}

// ---- settings ---------------------------------------------------------------------------

int CloudClientSession_SetUtilizer(CloudClientSession *session, const char *uuidText)
{
    if (!session || !session->session)
        return 1;
    uuid parsed;
    uuid_Clear(&parsed);
    // A missing text takes the same error path as a malformed one, without reaching the parser.
    int r = uuidText ? uuid_Parse(&parsed, uuidText) : -1;
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "uuid_Parse(%s) failed: %i", uuidText ? uuidText : "(null)", r);
        return -1;
    }
    // Parsing goes into a local first, so a text that fails leaves the previous service uuid in
    // place.
    uuid_Copy(&session->session->type, &parsed);
    return 0;
}

void CloudClientSession_OnMessage(CloudClientSession *session, void *user,
                                  wComSession_JSONMessageReceived handler)
{
    if (!session || !session->session)
        return;
    wComSession_SetJSONHandler(session->session, user, handler);
}

// The session is not looked at, so a null one is accepted.
int CloudClientSession_Work(CloudClientSession *)
{
    return 0;
}

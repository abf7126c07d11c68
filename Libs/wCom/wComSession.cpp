// wComSession: stand-in for the session layer; the full session layer replaces it.

#include "Libs/wCom/wComSession.h"

#include <cstring>

#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"

int wComSession_InitializePtr(wComDevice *device, const char *typeUuid, const ComValue *function,
                              const ComValue *channel, const ComValue *remote, wComSession **out)
{
    if (!out)
        return -2;
    *out = nullptr;
    auto *s = (wComSession *)WAllocator_Calloc(sizeof(wComSession));
    if (!s)
        return -1;
    s->allocated = 1;
    s->device = device;
    if (!typeUuid || uuid_Parse(&s->type, typeUuid) != 0)
        uuid_Clear(&s->type);
    if (function)
        s->function = *function;
    if (channel)
        s->channel = *channel;
    if (remote)
        s->remote = *remote;
    *out = s;
    return 0;
}

void wComSession_Dispose(wComSession *session)
{
    if (!session)
        return;
    if (session->device)
        wComDevice_RemoveSession(session->device, session);
    session->device = nullptr;
    if (session->allocated)
        WAllocator_Free(session);
}

int wComSession_NextMessage(wComSession *session, ComMessage *message, uint64_t now)
{
    (void)session;
    (void)message;
    (void)now;
    return 0;
}

int wComSession_MessageReceived(wComSession *session, ComMessage *message, uint64_t now)
{
    if (!session || !session->upper.MessageReceived)
        return 0;
    return session->upper.MessageReceived(session->upper.user, message, now);
}

void wComSession_Work(wComSession *session, uint64_t now)
{
    (void)session;
    (void)now;
}

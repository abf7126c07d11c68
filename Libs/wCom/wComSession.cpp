// wComSession: the session layer. Addresses inside a device, spawned child
// sessions, the "CF" keep-alive, and the road of a received message through
// decryption and signature checks to the owner's hooks with the
// {"code", "data"} reply to JSON requests. Encryption and signatures live in
// wComSession_Encrypt and wComSession_Signed.

#include "Libs/wCom/wComSession.h"

#include <cstring>

#include "Libs/Encryption/ZPH_RSA.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession_Encrypt.h"
#include "Libs/wCom/wComSession_Signed.h"

// Carries one address's traffic on a device in both directions. Outgoing messages are made on the
// session or its encrypted sub-session and encrypted on their way to the device; incoming ones are
// decrypted and checked, then end in the session layer, in a child with the message's channel or
// in the hooks of upper. wComSession_Work drives the timed part: keep-alive, expiry of peer
// sessions and the encryption step. The encrypted sub-session and the peer sessions go down with
// their session, while children are only linked to it. Setting release postpones a session's end
// to its own next work step.
const char *const wComSession_LogTag = "wComSession";
static const char *const s_Tag = wComSession_LogTag;

namespace {

const char kKeepAliveMethod[] = "CF";

bool IsSet(const ComValue &v)
{
    return v.type != ComValue_Type_NONE;
}

bool Equal(const ComValue &a, const ComValue &b)
{
    return ComValue_Compare(&a, &b) == 0;
}

// A range test, so it depends on the order of the enum: a type placed between these two bounds is
// treated as session traffic and never reaches the owner's hooks.
bool IsServiceFamily(uint32_t type)
{
    return type >= ComMessage_Type_Service && type <= ComMessage_Type_ConfirmServiceResponse;
}

// The whole name has to match, so "Encrypt" does not match "EncryptRelease". The bound keeps the
// compare inside the field when the string fills it without a terminator.
bool MethodIs(const ComMessage *m, const char *name)
{
    return m->method.type == ComValue_Type_STRING &&
           std::strncmp(m->method.value.string, name, sizeof m->method.value.string) == 0;
}

// Builds a message on exactly this session (no redirection to an encrypted
// sub-session): the keep-alive belongs to the session it keeps alive.
int CreateOn(wComSession *s, const ComValue *dst, uint32_t type, const char *method,
             int32_t capacity, ComMessage **out)
{
    // Results: -2 without a device, -1 when the device makes no message, -3 when the method is not
    // accepted. *out is written only on success.
    if (!s->device)
        return -2;
    ComMessage *m = nullptr;
    if (wComDevice_CreateMessage(s->device, type, capacity, &m) != 0 || !m)
        return -1;
    m->proto = ComMessage_ProtoType_WCOM;
    // An explicit destination wins over the session's remote. With neither, dst stays as the
    // device created it.
    if (dst)
        m->dst = *dst;
    else if (IsSet(s->remote))
        m->dst = s->remote;
    m->function = s->function;
    m->channel = s->channel;
    if (method && ComMessage_SetMethodString(m, method) != 0) {
        wComDevice_DestroyMessage(s->device, m);
        return -3;
    }
    *out = m;
    return 0;
}

// Only these two types make wComSession_SendMessage look for a peer-opened sub-session to go back
// through.
bool IsResponse(uint32_t type)
{
    return type == ComMessage_Type_Response || type == ComMessage_Type_ServiceResponse;
}

// ---- receiving ----------------------------------------------------------------------------

// Holds the plain copy a decryption step made and releases it when the
// receive step ends, whatever the outcome.
struct PlainCopy {
    ComMessage *copy = nullptr;
    ~PlainCopy() { ComMessage_DisposePtr(&copy); }
    // Takes a new copy over (releasing an older one) and answers the message
    // the later steps work on.
    ComMessage *Adopt(ComMessage *current, ComMessage *made)
    {
        if (!made)
            return current;
        // current may be the very copy released here, so the caller has to go on with the returned
        // pointer and drop the one it passed in.
        ComMessage_DisposePtr(&copy);
        copy = made;
        return made;
    }
};

// Builds {"code": code, "data": reply} for a request and sends it on the
// session. The reply is taken over in every case.
void SendJSONReply(wComSession *s, ComMessage *request, int code, json_t *reply)
{
    // Code 0 with a reply gives {"code": 0, "data": ...}; code 5 without one gives {"code": 5}, as
    // the "data" key is left out when there is no reply.
    json_t *answer = json_object();
    bool built = answer != nullptr;
    if (!built)
        json_decref(reply);
    else if (json_object_set_new(answer, "code", json_integer(code)) != 0) {
        // The reply has not been handed to the object yet at this point, so it needs its own
        // release; once it is passed to set_new below, jansson owns it even on failure.
        json_decref(reply);
        built = false;
    } else if (reply && json_object_set_new(answer, "data", reply) != 0) {
        built = false;  // set_new has released the reply
    }
    if (!built) {
        json_decref(answer);
        VLOG_LIMITED(VLOG_ERR, s_Tag, "Failed to create JSON response message! Errorcode: %i", -1);
        return;
    }
    ComMessage *response = nullptr;
    int r = wComSession_CreateReponseJSONMessage(s, answer, request, &response);
    json_decref(answer);
    if (r != 0) {
        VLOG_LIMITED(VLOG_ERR, s_Tag, "Failed to create JSON response message! Errorcode: %i", r);
        return;
    }
    // The reply goes out on the session that got the request; wComSession_SendMessage finds the
    // encrypted way back by itself. No callback is set, so nobody here learns whether the peer got
    // it.
    r = wComSession_SendMessage(s, response, wComSession_REPLY_TIMEOUT_MS, 1, nullptr, nullptr);
    if (r != 0) {
        VLOG_LIMITED(VLOG_ERR, s_Tag, "Failed to send response message! Errorcode: %i", r);
        // A failed send leaves the message with its sender, so it has to be destroyed here.
        wComSession_DestroyMessage(s, response);
    }
}

// ---- work -----------------------------------------------------------------------------------

void SendKeepAlive(wComSession *s, uint64_t now)
{
    // Stands when the "CF" cannot be made or sent.
    s->nextKeepAlive = now + wComSession_KEEPALIVE_RETRY_MS;
    ComMessage *m = nullptr;
    // CreateOn instead of wComSession_CreateMessage: the latter would give the message the
    // encrypted sub-session's address.
    if (CreateOn(s, nullptr, ComMessage_Type_Service, kKeepAliveMethod, 0, &m) != 0)
        return;
    if (wComSession_SendMessage(s, m, wComSession_KEEPALIVE_TIMEOUT_MS, 1, nullptr, nullptr) !=
        0) {
        wComSession_DestroyMessage(s, m);
        return;
    }
    uint64_t interval = wComSession_KEEPALIVE_MS;
    // Youth is tested first, so a keyed session still uses the young interval until createdAt +
    // wComSession_YOUNG_MS has passed; only then does the keyed interval apply.
    if (s->createdAt + wComSession_YOUNG_MS > now)
        interval = wComSession_KEEPALIVE_YOUNG_MS;
    else if (s->encryptionState == wComSession_Encryption_Keyed)
        interval = wComSession_KEEPALIVE_KEYED_MS;
    s->nextKeepAlive = now + interval;
}

// Hands a sub-session of a session that is going to its own next work step.
void DeferSubSession(wComSession *s, wComSession *sub)
{
    if (!sub)
        return;
    // The sub-session's next wComSession_Work sees this flag and disposes of it there.
    sub->release = 1;
    // Its hooks may lead to this session, which is freed before the
    // sub-session's own step.
    sub->upper = {};
    if (sub->parent == s) {
        (void)LinkedList_Remove(&s->children, sub);
        // Without this, the sub-session's own Dispose would reach into the children list of a
        // parent that has been freed by then.
        sub->parent = nullptr;
    }
}

// Takes overdue sub-sessions off the list and leaves their destruction to their own work step. The
// PeerReleased event is raised while the sub-session still exists, so listeners can drop their
// pointers to it.
void ExpirePeerSessions(wComSession *s, uint64_t now)
{
    LinkedListNode *node = s->peerSessions.first;
    while (node) {
        // Read before the body runs, because removing sub from the list takes the current node
        // with it.
        LinkedListNode *next = node->next;
        auto *sub = (wComSession *)node->item;
        // Expiry 0 means the sub-session has no time limit. Otherwise it ends at the first step
        // where now reaches expiry, unless a "CF" moved that time on before.
        if (sub->expiry != 0 && now >= sub->expiry) {
            VLOG_LIMITED(VLOG_WRN, s_Tag, "%p Spawed session (%p) %s timeout",
                 (void *)s, (void *)sub, ComValue_ToString(&sub->function));
            // Until its own step it hears nothing: its hooks lead here.
            sub->release = 1;
            sub->upper = {};
            (void)LinkedList_Remove(&s->peerSessions, sub);
            (void)EventHooks_NewEvent(&s->events, wComSession_Event_PeerReleased, sub);
        }
        node = next;
    }
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

int wComSession_Initialize(wComSession *session, wComDevice *device, const char *typeUuid,
                           const ComValue *function, const ComValue *channel,
                           const ComValue *remote)
{
    if (!session)
        return -1;
    // Wipes the record without releasing anything, so it must not be called on a session in use.
    // It also clears allocated, which marks the record as the caller's memory.
    std::memset(session, 0, sizeof *session);
    session->device = device;
    // A missing or unreadable type is no error: the session simply gets a cleared uuid.
    if (!typeUuid || uuid_Parse(&session->type, typeUuid) != 0)
        uuid_Clear(&session->type);
    if (function)
        session->function = *function;
    if (channel)
        session->channel = *channel;
    if (remote)
        session->remote = *remote;
    // Start of the young period in which SendKeepAlive uses its own interval.
    session->createdAt = SystemMonotonicMS(nullptr);
    (void)LinkedList_Initialize(&session->peerSessions);
    (void)LinkedList_Initialize(&session->children);
    (void)s_read_ZPH_ChosenRandomFunc(session->nonce, sizeof session->nonce);
    session->nonceOrigin = 1;
    if (EventHooks_Initialize(&session->events, session) != 0)
        return -2;
    return 0;
}

int wComSession_InitializePtr(wComDevice *device, const char *typeUuid, const ComValue *function,
                              const ComValue *channel, const ComValue *remote, wComSession **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    auto *s = (wComSession *)WAllocator_Calloc(sizeof(wComSession));
    if (!s)
        return -1;
    if (wComSession_Initialize(s, device, typeUuid, function, channel, remote) != 0) {
        WAllocator_Free(s);
        return -2;
    }
    // Has to follow wComSession_Initialize, which zeroes the record. It tells wComSession_Dispose
    // to free the memory as well.
    s->allocated = 1;
    *out = s;
    return 0;
}

// The order matters: listeners hear Disposing while everything is intact, the peer is told about
// the encrypted sub-session while that still exists, then callbacks, sub-sessions, hooks and links
// go, and the memory last. For an allocated session the pointer is dead on return.
void wComSession_Dispose(wComSession *session)
{
    if (!session)
        return;
    (void)EventHooks_NewEvent(&session->events, wComSession_Event_Disposing, session);

    // Comes before the callbacks are removed and the sub-session is unspawned, since the release
    // message is built from both sessions.
    if (session->encryptedSession)
        wComSession_SendEncryptRelease(session, session->encryptedSession);
    // Requests still queued ("Encrypt", "Sign", those of a keyed
    // sub-session) must not call back into the freed record.
    if (session->device)
        wComDevice_RemoveCallbacks(session->device, session);
    // Each sub-session leaves the list before it is destroyed, so the loop ends even if the
    // destruction touches this session, and the list never holds a freed entry.
    while (session->peerSessions.count > 0) {
        auto *sub = (wComSession *)LinkedList_RemoveFirst(&session->peerSessions);
        wComSession_Unspawn(session, sub);
    }
    LinkedList_Dispose(&session->peerSessions);
    if (session->encryptedSession) {
        wComSession *own = session->encryptedSession;
        // Cleared before the unspawn, so that code running during the destruction no longer finds
        // the sub-session through this one and sends nothing through it.
        session->encryptedSession = nullptr;
        wComSession_Unspawn(session, own);
    }

    EventHooks_Dispose(&session->events);
    // The children belong to their owners, who unspawn them; they only lose
    // their link to a parent that is gone.
    for (LinkedListNode *node = session->children.first; node; node = node->next)
        ((wComSession *)node->item)->parent = nullptr;
    LinkedList_Dispose(&session->children);
    // A child destroyed on its own must not stay listed with its parent.
    if (session->parent) {
        (void)LinkedList_Remove(&session->parent->children, session);
        session->parent = nullptr;
    }

    // The device must forget the session before the memory goes, or its next walk over the
    // sessions would meet a freed record.
    if (session->device)
        wComDevice_RemoveSession(session->device, session);
    session->device = nullptr;
    // The key schedule made for the session's key goes with it, wiped.
    ZPH_AESCipher_Dispose(&session->aes);
    if (session->allocated)
        WAllocator_Free(session);
}

// ---- addressing and spawning -----------------------------------------------------------

int wComSession_Spawn(wComSession *parent, const char *typeUuid, const ComValue *function,
                      const ComValue *channel, const ComValue *remote, wComSession **child)
{
    if (child)
        *child = nullptr;
    if (!parent || !parent->device)
        return -2;
    // A null channel is passed on to the device, but a channel that is given and holds NONE is
    // refused. Type, function and remote are taken from the parent when left out.
    if (channel && channel->type == ComValue_Type_NONE)
        return -3;
    wComSession *s = nullptr;
    if (wComDevice_CreateSession(parent->device, typeUuid ? typeUuid : parent->type.text,
                                 function ? function : &parent->function, channel,
                                 remote ? remote : &parent->remote, &s) != 0 ||
        !s)
        return -1;
    if (LinkedList_AddLast(&parent->children, s) != 0) {
        // The device has already registered the new session, so it is undone through the device.
        // Its parent is not set yet, so its disposal leaves the parent's list alone.
        wComDevice_DestroySession(parent->device, s);
        return -1;
    }
    s->parent = parent;
    if (child)
        *child = s;
    return 0;
}

// Takes the child off the parent's children list only. Callers that hold it in peerSessions or
// encryptedSession have to detach it there first, as wComSession_Dispose does.
void wComSession_Unspawn(wComSession *parent, wComSession *child)
{
    if (!child)
        return;
    if (parent)
        (void)LinkedList_Remove(&parent->children, child);
    // Destruction goes through the parent's device, else the child's own. Only a child with
    // neither is disposed of directly.
    wComDevice *device = parent && parent->device ? parent->device : child->device;
    if (device)
        wComDevice_DestroySession(device, child);
    else
        wComSession_Dispose(child);
}

// A null argument leaves that part of the address as it is. Setting equal values does nothing: no
// Changed event and no early keep-alive.
void wComSession_Set(wComSession *session, const ComValue *function, const ComValue *channel)
{
    if (!session)
        return;
    bool changed = false;
    if (function && !Equal(*function, session->function)) {
        session->function = *function;
        changed = true;
    }
    if (channel && !Equal(*channel, session->channel)) {
        session->channel = *channel;
        changed = true;
    }
    if (!changed)
        return;
    // Zero is always due, so the next work step sends a "CF" under the new address without waiting
    // for the interval to run out.
    session->nextKeepAlive = 0;
    (void)EventHooks_NewEvent(&session->events, wComSession_Event_Changed, session);
}

// Returns 0 when the remote changed, 1 when it was the same already and -1 without a session. A
// null remote resets it to an empty value.
int wComSession_SetRemoteID(wComSession *session, const ComValue *remote)
{
    if (!session)
        return -1;
    ComValue next{};
    if (remote)
        next = *remote;
    if (Equal(next, session->remote))
        return 1;
    session->remote = next;
    session->nextKeepAlive = 0;
    return 0;
}

void wComSession_SetJSONHandler(wComSession *session, void *user,
                                int (*handler)(void *user, ComMessage *message, json_t *body,
                                               json_t **reply, uint64_t now))
{
    if (!session)
        return;
    // Replaces the whole set of hooks, so any set earlier are gone. A JSON message that cannot be
    // parsed then has no hook to fall back on and is reported as not handled.
    session->upper = {
        .reserved = 0,
        .user = user,                    // handed back to the handler
        .NextMessage = nullptr,          // the owner only answers
        .MessageReceived = nullptr,      // no plain messages
        .JSONMessageReceived = handler,  // the owner's requests
    };
}

// ---- messages -------------------------------------------------------------------------

int wComSession_CreateMessage(wComSession *session, const ComValue *dst, uint32_t type,
                              const char *method, int32_t capacity, ComMessage **out)
{
    if (out)
        *out = nullptr;
    if (!session)
        return -2;
    if (!out)
        return -1;
    // Inside an encrypted sub-session the message carries the sub-session's address.
    if (session->encryptedSession)
        return wComSession_CreateMessage(session->encryptedSession, dst, type, method, capacity,
                                         out);
    return CreateOn(session, dst, type, method, capacity, out);
}

// Returns -1 when no message could be made, whatever the cause, and -2 when the JSON could not be
// stored. Without an out the message is built, destroyed again and 0 returned.
int wComSession_CreateJSONMessage(wComSession *session, const ComValue *dst, uint32_t type,
                                  const char *method, json_t *value, ComMessage **out)
{
    if (out)
        *out = nullptr;
    ComMessage *m = nullptr;
    if (wComSession_CreateMessage(session, dst, type, method, -1, &m) != 0 || !m)
        return -1;
    const int r = ComMessage_SetJSON(m, value);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "ComMessage_SetJSON: %i", r);
        wComSession_DestroyMessage(session, m);
        return -2;
    }
    // The receiving side chooses the JSON hook by this mark, not by looking at the body.
    m->content = ComMessage_Content_JSON;
    if (out)
        *out = m;
    else
        wComSession_DestroyMessage(session, m);
    return 0;
}

int wComSession_CreateResponseMessage(wComSession *session, int32_t capacity,
                                      const ComMessage *request, ComMessage **out)
{
    if (out)
        *out = nullptr;
    if (!session)
        return -4;
    // The response is made on the encrypted sub-session when there is one, the same choice
    // wComSession_CreateMessage makes for new messages.
    wComSession *on = session->encryptedSession ? session->encryptedSession : session;
    if (!on->device)
        return -4;
    return wComDevice_CreateResponseMessage(on->device, capacity, request, out);
}

int wComSession_CreateReponseJSONMessage(wComSession *session, json_t *value,
                                         const ComMessage *request, ComMessage **out)
{
    if (out)
        *out = nullptr;
    ComMessage *m = nullptr;
    if (wComSession_CreateResponseMessage(session, -1, request, &m) != 0 || !m)
        return -1;
    const int r = ComMessage_SetJSON(m, value);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "ComMessage_SetJSON: %i", r);
        wComSession_DestroyMessage(session, m);
        return -2;
    }
    m->content = ComMessage_Content_JSON;
    if (out)
        *out = m;
    else
        wComSession_DestroyMessage(session, m);
    return 0;
}

// On 0 the message has been passed on; on any other result it is still the caller's to destroy, as
// SendJSONReply and SendKeepAlive do. A "CF" takes a short way to the device on which callback and
// user are not used.
int wComSession_SendMessage(wComSession *session, ComMessage *message, uint64_t timeout,
                            int32_t tries, ComMessage_Callback callback, void *user)
{
    if (!session || !message)
        return -2;
    // The keep-alive always travels plain on the session's own device.
    if (message->type == ComMessage_Type_Service && MethodIs(message, kKeepAliveMethod))
        return wComDevice_SendMessage(session->device, message, timeout, tries);

    // A response to a request that came through a peer-opened sub-session
    // goes back through it, encrypted like the request.
    wComSession *through = session->encryptedSession;
    // The session's own encrypted sub-session has priority. The search for a reply session is
    // skipped on a keyed session, which encrypts the body itself further down.
    if (!through && session->encryptionState != wComSession_Encryption_Keyed &&
        IsResponse(message->type))
        through = wComSession_Encrypt_ReplySession(session, message);
    if (through) {
        // The same function runs again on the sub-session, which sets the callback and encrypts
        // there. If that fails, the error is returned; the message is not sent plain instead.
        const int r = wComSession_SendMessage(through, message, timeout, tries, callback, user);
        if (r == 0)
            return 0;
        VLOG_LIMITED(VLOG_ERR, s_Tag, "EncryptedSession > wComSession_SendMessage: %i", r);
        return -1;
    }

    // Set before the message reaches the device, so that no event of the send is missed. A null
    // callback leaves one already on the message in place.
    if (callback)
        (void)ComMessage_SetCallback(message, callback, user);
    if (!session->device)
        return -2;
    if (session->encryptionState == wComSession_Encryption_Keyed) {
        // Done last before the device takes the message. On failure nothing has been queued and
        // the encryption's own code is returned.
        const int r = wComSession_Encrypt_EncryptBody(session, message);
        if (r != 0)
            return r;
    }
    const int r = wComDevice_SendMessage(session->device, message, timeout, tries);
    if (r != 0) {
        VLOG_LIMITED(VLOG_ERR, s_Tag, "wComDevice_SendMessage: %i", r);
        return -7;
    }
    return 0;
}

void wComSession_DestroyMessage(wComSession *session, ComMessage *message)
{
    if (session && session->device && message)
        wComDevice_DestroyMessage(session->device, message);
}

// Covers the encrypted and peer-opened sub-sessions with all they contain, but not the children,
// whose owners have to call this for them.
void wComSession_RemoveCallbacks(wComSession *session, void *user)
{
    if (!session)
        return;
    if (session->encryptedSession)
        wComSession_RemoveCallbacks(session->encryptedSession, user);
    for (LinkedListNode *node = session->peerSessions.first; node; node = node->next)
        wComSession_RemoveCallbacks((wComSession *)node->item, user);
    if (session->device)
        wComDevice_RemoveCallbacks(session->device, user);
}

int wComSession_NestedMessage(void)
{
    return 0;
}

// ---- the device's calls ----------------------------------------------------------------

int wComSession_NextMessage(wComSession *session, ComMessage *message, uint64_t now)
{
    if (!session || !message || !session->upper.NextMessage)
        return 0;
    const int r = session->upper.NextMessage(session->upper.user, message, now);
    // Only a result of 1 gets the session's address stamped on the message, overwriting what the
    // hook put there. Other results are passed back with the address fields untouched.
    if (r == 1) {
        message->function = session->function;
        message->channel = session->channel;
        message->dst = session->remote;
    }
    return r;
}

// Returns 0 for a message that is not for this session, fails a check or is left unhandled, and
// otherwise 1 or what the called hook answers. Steps run from the outside in: AES, signature, RSA,
// then session traffic, children and the owner's hooks.
int wComSession_MessageReceived(wComSession *session, ComMessage *message, uint64_t now)
{
    if (!session || !message)
        return 0;
    // Once a remote is set, only its messages pass; without one, any source is accepted.
    if (IsSet(session->remote) && !Equal(session->remote, message->src))
        return 0;

    PlainCopy plain;
    ComMessage *m = message;
    ComMessage *made = nullptr;
    // The flags for finished steps are tested too, because a message handed to a child runs
    // through this function again and must not be decrypted or checked twice.
    if (m->cryptography.AES_Encrypted && !m->cryptography.AES_Decrypted) {
        if (wComSession_Encrypt_ReceiveAES(session, m, &made, now) != 0)
            return 0;
        m = plain.Adopt(m, made);
    }
    // The signature covers the body as it travelled, an RSA ciphertext included.
    if (m->cryptography.RSA_Signed && !m->cryptography.RSA_Validated) {
        // The last argument is true when AES decryption has already put a plain copy in the place
        // of the received message.
        if (wComSession_Signed_ReceiveSignature(session, m, m != message) != 0)
            return 0;
    }
    if (m->cryptography.RSA_Encrypted && !m->cryptography.RSA_Decrypted) {
        if (wComSession_Encrypt_ReceiveRSA(session, m, &made) != 0)
            return 0;
        m = plain.Adopt(m, made);
    }

    // Session-layer traffic never reaches the owner's hooks.
    if (IsServiceFamily(m->type)) {
        if (m->method.type != ComValue_Type_STRING)
            return 0;
        if (MethodIs(m, kKeepAliveMethod)) {
            // Each "CF" moves the expiry to now + wComSession_EXPIRY_MS, which keeps the session
            // from being dropped by ExpirePeerSessions. A session without an expiry does not gain
            // one.
            if (session->expiry != 0)
                session->expiry = now + wComSession_EXPIRY_MS;
            return 0;
        }
        if (MethodIs(m, "Encrypt") || MethodIs(m, "EncryptRelease"))
            return wComSession_Encrypt_ReceiveMethod(session, m, now);
        if (MethodIs(m, "PubKey"))
            return wComSession_Signed_ReceivePubKey(session, m);
        return 0;
    }

    if (IsSet(m->channel)) {
        for (LinkedListNode *node = session->children.first; node; node = node->next) {
            auto *child = (wComSession *)node->item;
            if (Equal(child->channel, m->channel)) {
                (void)wComSession_MessageReceived(child, m, now);
                // The first child with the channel ends the search, and the result is 1 even if
                // that child turns the message down, for example because its remote differs. The
                // owner's hooks do not see it then.
                return 1;
            }
        }
    }

    if (m->content == ComMessage_Content_JSON && session->upper.JSONMessageReceived) {
        // Reading the JSON moves the read position, so it is kept for the case that parsing fails.
        const uint32_t cursor = Buffer_GetReadAddress(&m->body);
        json_t *body = ComMessage_ReadJSON(m);
        if (!body) {
            VLOG_LIMITED(VLOG_ERR, s_Tag, "Failed to read JSON from message!");
            // The MessageReceived hook gets the body as it came.
            (void)Buffer_SetReadAddress(&m->body, cursor);
        } else {
            json_t *reply = nullptr;
            const int code =
                session->upper.JSONMessageReceived(session->upper.user, m, body, &reply, now);
            // The body lives only for the duration of the handler; one that wants to keep it has
            // to take its own reference.
            json_decref(body);
            // Code 0 without a reply means the handler did not take the message: no answer is
            // sent, and MessageReceived is not tried either.
            if (code == 0 && !reply)
                return 0;
            // Only a Request is answered. For other types the reply is released here, since the
            // handler gave its reference away.
            if (m->type == ComMessage_Type_Request)
                SendJSONReply(session, m, code, reply);
            else
                json_decref(reply);
            return 1;
        }
    }

    if (session->upper.MessageReceived)
        return session->upper.MessageReceived(session->upper.user, m, now);
    return 0;
}

void wComSession_Work(wComSession *session, uint64_t now)
{
    if (!session)
        return;
    // Checked before anything else, so a session marked for release sends no further keep-alive
    // and starts no encryption step.
    if (session->release) {
        // The device is walking its list, and the sub-sessions come later in
        // it: they are released to their own next step instead of being
        // destroyed under the walk.
        if (session->encryptedSession)
            wComSession_SendEncryptRelease(session, session->encryptedSession);
        DeferSubSession(session, session->encryptedSession);
        // Cleared along with the emptied peer list, so wComSession_Dispose finds no sub-sessions:
        // it neither sends the release a second time nor destroys them during the walk.
        session->encryptedSession = nullptr;
        while (session->peerSessions.count > 0)
            DeferSubSession(session, (wComSession *)LinkedList_RemoveFirst(&session->peerSessions));
        wComSession_Dispose(session);
        // The session may be freed by now and must not be touched again.
        return;
    }
    if (now >= session->nextKeepAlive) {
        SendKeepAlive(session, now);
        // A step that tries a keep-alive does nothing else; expiry and encryption wait for the
        // next one. SendKeepAlive has moved nextKeepAlive on even when it failed, so they are not
        // held up for good.
        return;
    }
    ExpirePeerSessions(session, now);
    wComSession_Encrypt_Work(session, now);
}

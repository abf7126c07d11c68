// wComDevice: one node on a transport. It stamps its identity on what its
// sessions send, segments large bodies, answers "Discover" and "Sign", and
// routes received messages to segment receivers, sessions or its owner.

#include "Libs/wCom/wComDevice.h"

#include <strings.h>

#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComKeys.h"
#include "Libs/wCom/wComSegmentReceiver.h"
#include "Libs/wCom/wComSegmentSender.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/VeskCoreRecord.h"

static const char *const s_Tag = "wComDevice";

namespace {

constexpr uint64_t kMinimumTimeout = 100;
// Room for a signature; the answer carries at most 256 bytes of it (the
// length byte 0 stands for 256).
constexpr uint32_t kSignatureArea = 1024;
constexpr uint32_t kLongestSignature = 256;

// When the program last signed, over every device (a peer can reach several
// devices of the unit); 0: not yet.
uint64_t s_LastSignature = 0;

// Whether a signature may be made at now.
bool SignatureAllowed(uint64_t now)
{
    return s_LastSignature == 0 || now < s_LastSignature || now - s_LastSignature >= wComDevice_SIGN_INTERVAL_MS;
}

void CountSignature(uint64_t now)
{
    s_LastSignature = now ? now : 1;
}

bool IsSet(const ComValue &v)
{
    return v.type != ComValue_Type_NONE;
}

bool Equal(const ComValue &a, const ComValue &b)
{
    return ComValue_Compare(&a, &b) == 0;
}

const ComValue &OrNone(const ComValue *v)
{
    static const ComValue none{};
    return v ? *v : none;
}

bool IsServiceFamily(uint32_t type)
{
    return type >= ComMessage_Type_Service && type <= ComMessage_Type_ConfirmServiceResponse;
}

bool MethodIs(const ComMessage *m, const char *name)
{
    return m->method.type == ComValue_Type_STRING &&
           std::strncmp(m->method.value.string, name, sizeof m->method.value.string) == 0;
}

bool IsOpening(const ComMessage *m)
{
    return m->segment.address == 0 && m->segment.size != 0;
}

// Releases a device-level answer, or gives it back to the queue for removal.
void SendAnswer(wComDevice *d, ComMessage *answer, const char *what)
{
    const int r = wComDevice_SendMessage(d, answer, wComDevice_ANSWER_TIMEOUT_MS, 1);
    if (r == 0)
        return;
    VLOG_LIMITED(VLOG_ERR, s_Tag, "wComDevice_SendMessage(%s): %i", what, r);
    wComDevice_DestroyMessage(d, answer);
}

// "Discover": the identity of the device, its name and area, and the sessions
// this requester may reach.
void AnswerDiscover(wComDevice *d, const ComMessage *request)
{
    ComMessage *answer = nullptr;
    if (wComDevice_CreateResponseMessage(d, -1, request, &answer) != 0)
        return;
    uint8_t identifier[16] = {0};
    if (d->deviceID.type == ComValue_Type_UUID)
        std::memcpy(identifier, d->deviceID.value.id, sizeof identifier);
    const json_t *config = g_VeskCore.config;
    const char *name = config ? JSON_getString(config, "name", "", nullptr) : "";
    const char *area = config ? JSON_getString(config, "area", "", nullptr) : "";
    Buffer *b = &answer->body;
    bool ok = Buffer_AddUInt8(b, 1) == 0 && Buffer_AddBuffer(b, identifier, 16) == 0 &&
              Buffer_AddString(b, name ? name : "") == 0 &&
              Buffer_AddString(b, area ? area : "") == 0;
    for (LinkedListNode *node = d->sessions.first; ok && node; node = node->next) {
        auto *s = (wComSession *)node->item;
        if (IsSet(s->remote) && !Equal(s->remote, request->src))
            continue;
        ok = Buffer_AddBuffer(b, s->type.data, 16) == 0 && Buffer_AddComValue(b, &s->function) == 0 &&
             Buffer_AddComValue(b, &s->channel) == 0;
    }
    if (!ok) {
        wComDevice_DestroyMessage(d, answer);
        return;
    }
    SendAnswer(d, answer, "Discover");
}

enum class SignOutcome { Continue, Stop };

// "Sign": u8 version, u8 n and n bytes, signed with the device key. Malformed
// requests, a device without an unlocked key and a request within a second
// of the last signature get no answer.
SignOutcome AnswerSign(wComDevice *d, ComMessage *request, uint64_t now)
{
    Buffer *b = &request->body;
    uint8_t version = 0;
    uint8_t n = 0;
    if (Buffer_ReadUInt8(b, &version) != 0)
        return SignOutcome::Continue;
    if (version != 1)
        return SignOutcome::Stop;
    if (Buffer_ReadUInt8(b, &n) != 0 || n > b->unread)
        return SignOutcome::Continue;
    if (d->deviceID.type != ComValue_Type_UUID)
        return SignOutcome::Continue;
    // The bound is checked before the private key is fetched and unlocked,
    // so that a flood of requests costs no key work.
    if (!SignatureAllowed(now))
        return SignOutcome::Continue;
    char idText[37];
    (void)uuid_ToString(d->deviceID.value.id, idText);
    ComKey *key = wComKeys_AddAndUnlockKey(idText, 0);
    if (!key)
        return SignOutcome::Continue;
    CountSignature(now);
    ComMessage *answer = nullptr;
    if (wComDevice_CreateResponseMessage(d, -1, request, &answer) != 0)
        return SignOutcome::Continue;

    uint8_t signature[kSignatureArea];
    uint32_t length = sizeof signature;
    const int signedResult = ComKey_CreateSignature(key, Buffer_GetReadPtr(b), n, signature, &length);
    (void)Buffer_ForwardRead(b, n);
    Buffer *out = &answer->body;
    bool ok;
    if (signedResult != 0) {
        ok = Buffer_AddInt8(out, -3) == 0;
    } else if (length > kLongestSignature) {
        // Longer than any key of this system makes; the length byte cannot say it.
        ok = Buffer_AddInt8(out, -4) == 0;
    } else {
        // The length modulo 256: 0 for the 256 bytes of a 2048-bit key.
        ok = Buffer_AddInt8(out, 0) == 0 && Buffer_AddUInt8(out, (uint8_t)(length % 256)) == 0 &&
             Buffer_AddBuffer(out, signature, length) == 0;
    }
    if (!ok) {
        wComDevice_DestroyMessage(d, answer);
        return SignOutcome::Continue;
    }
    SendAnswer(d, answer, "Sign");
    return SignOutcome::Continue;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

int wComDevice_Initialize(wComDevice *device, wComTransport *transport, const ComValue *deviceID,
                          const ComValue *networkID)
{
    if (!device)
        return -1;
    std::memset(device, 0, sizeof *device);
    device->transport = transport;
    if (deviceID) {
        device->deviceID = *deviceID;
    } else {
        uuid u;
        if (uuid_Generate(&u) != 0)
            return -1;
        device->deviceID.type = ComValue_Type_UUID;
        device->deviceID.size = 16;
        std::memcpy(device->deviceID.value.id, u.data, 16);
    }
    if (networkID)
        device->networkID = *networkID;
    (void)LinkedList_Initialize(&device->sessions);
    (void)LinkedList_Initialize(&device->receivers);
    (void)LinkedList_Initialize(&device->senders);
    device->answerDeviceMethods = 1;
    return 0;
}

int wComDevice_InitializePtr(wComTransport *transport, const ComValue *deviceID,
                             const ComValue *networkID, wComDevice **out)
{
    if (!out)
        return -2;
    *out = nullptr;
    auto *d = (wComDevice *)WAllocator_Alloc(sizeof(wComDevice));
    if (!d)
        return -1;
    if (wComDevice_Initialize(d, transport, deviceID, networkID) != 0) {
        WAllocator_Free(d);
        return -2;
    }
    *out = d;
    return 0;
}

void wComDevice_Dispose(wComDevice *device)
{
    if (device)
        device->disposed = 1;
}

void wComDevice_Cleanup(wComDevice *device)
{
    if (!device)
        return;
    for (LinkedListNode *node = device->sessions.first; node; node = node->next)
        ((wComSession *)node->item)->device = nullptr;
    LinkedList_Clear(&device->sessions);
    device->sessionCursor = nullptr;
    while (device->receivers.count > 0) {
        auto *r = (wComSegmentReceiver *)LinkedList_RemoveFirst(&device->receivers);
        wComSegmentReceiver_DisposePtr(&r);
    }
    while (device->senders.count > 0) {
        auto *s = (wComSegmentSender *)LinkedList_RemoveFirst(&device->senders);
        wComSegmentSender_DisposePtr(&s);
    }
    device->disposed = 0;
}

void wComDevice_DisposePtr(wComDevice **holder)
{
    if (!holder || !*holder)
        return;
    wComDevice_Cleanup(*holder);
    LinkedList_Dispose(&(*holder)->sessions);
    LinkedList_Dispose(&(*holder)->receivers);
    LinkedList_Dispose(&(*holder)->senders);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

void wComDevice_SetNetworkID(wComDevice *device, const ComValue *networkID)
{
    if (!device)
        return;
    device->networkID = OrNone(networkID);
    for (LinkedListNode *node = device->sessions.first; node; node = node->next)
        ((wComSession *)node->item)->nextKeepAlive = 0;
}

// ---- sessions ---------------------------------------------------------------------------

int wComDevice_CreateSession(wComDevice *device, const char *typeUuid, const ComValue *function,
                             const ComValue *channel, const ComValue *remote, wComSession **out)
{
    if (out)
        *out = nullptr;
    if (!device)
        return -1;
    wComSession *s = nullptr;
    if (wComSession_InitializePtr(device, typeUuid, function, channel, remote, &s) != 0 || !s)
        return -1;
    if (LinkedList_AddLast(&device->sessions, s) != 0) {
        s->device = nullptr;
        wComSession_Dispose(s);
        return -2;
    }
    if (out)
        *out = s;
    return 0;
}

int wComDevice_GetSession(wComDevice *device, const char *typeUuid, const ComValue *function,
                          const ComValue *channel, const ComValue *remote, wComSession **out)
{
    if (!device)
        return 1;
    for (LinkedListNode *node = device->sessions.first; node; node = node->next) {
        auto *s = (wComSession *)node->item;
        // uuid texts are kept in lower case; a caller's may be in either.
        if (typeUuid && strcasecmp(s->type.text, typeUuid) != 0)
            continue;
        if (!Equal(s->function, OrNone(function)) || !Equal(s->channel, OrNone(channel)) ||
            !Equal(s->remote, OrNone(remote)))
            continue;
        if (out)
            *out = s;
        return 0;
    }
    return 1;
}

void wComDevice_RemoveSession(wComDevice *device, wComSession *session)
{
    if (!device || !session)
        return;
    (void)LinkedList_Remove(&device->sessions, session);
    device->sessionCursor = nullptr;
}

void wComDevice_DestroySession(wComDevice *device, wComSession *session)
{
    if (!device || !session)
        return;
    wComDevice_RemoveSession(device, session);
    wComSession_Dispose(session);
}

// ---- messages -----------------------------------------------------------------------------

int wComDevice_CreateMessage(wComDevice *device, uint32_t type, int32_t capacity, ComMessage **out)
{
    if (out)
        *out = nullptr;
    if (!device || !device->transport)
        return -2;
    ComMessage *m = nullptr;
    if (wComTransport_CreateMessage(device->transport, type, capacity, &m) != 0 || !m)
        return -1;
    m->proto = ComMessage_ProtoType_WCOM;
    m->src = device->deviceID;
    m->network = device->networkID;
    if (out)
        *out = m;
    return 0;
}

int wComDevice_CreateResponseMessage(wComDevice *device, int32_t capacity, const ComMessage *request,
                                     ComMessage **out)
{
    if (out)
        *out = nullptr;
    if (!device || !device->transport)
        return -2;
    return wComTransport_CreateReponseMessage(device->transport, capacity, request, out);
}

void wComDevice_DestroyMessage(wComDevice *device, ComMessage *message)
{
    if (device && device->transport)
        wComTransport_DestroyMessage(device->transport, message);
}

int wComDevice_SendMessage(wComDevice *device, ComMessage *message, uint64_t timeout, int32_t tries)
{
    if (!device || !device->transport)
        return -2;
    if (!message || message->state != ComMessage_State_INIT)
        return 1;
    message->src = device->deviceID;
    const int room =
        wComTransport_GetMaxSize(device->transport, message) - wComDevice_SEGMENT_MARGIN;
    if (room <= 0 || message->body.written <= (uint32_t)room)
        return wComTransport_SendMessage(device->transport, message, timeout, tries) == 0 ? 0 : -3;

    if (!IsSet(device->deviceID))
        return 2;
    if (!IsSet(message->dst))
        return 3;
    // A segmented message is always acknowledged.
    if (message->type == ComMessage_Type_UnAck)
        message->type = ComMessage_Type_Ack;
    message->time = SystemMonotonicMS(nullptr);
    message->timeout = timeout < kMinimumTimeout ? kMinimumTimeout : timeout;
    message->retries = tries < 2 ? 0 : tries;
    message->retryCount = 0;
    // The segments carry the tries; the whole message is never transmitted
    // again, so it gets no resend time of its own.
    message->resendTime = 0;
    return wComDevice_CreateSenderSegment(device, nullptr, message, nullptr) == 0 ? 0 : -1;
}

// ---- hooks of the transport ---------------------------------------------------------------

int wComDevice_NextMessage(wComDevice *device, ComMessage *message, uint64_t now)
{
    if (!device || !message)
        return 0;
    int result = 0;
    if (device->sessionCursor) {
        while (device->sessionCursor) {
            LinkedListNode *node = device->sessionCursor;
            device->sessionCursor = node->next;
            if (wComSession_NextMessage((wComSession *)node->item, message, now) == 1) {
                result = 1;
                break;
            }
        }
    } else {
        device->sessionCursor = device->sessions.first;
        if (device->upper.NextMessage &&
            device->upper.NextMessage(device->upper.user, message, now) == 1)
            result = 1;
    }
    if (result == 1) {
        message->src = device->deviceID;
        message->network = device->networkID;
    }
    return result;
}

int wComDevice_MessageReceived(wComDevice *device, ComMessage *message, uint64_t now)
{
    if (!device || !message)
        return 0;

    if (message->type == ComMessage_Type_ServiceRequest && device->answerDeviceMethods &&
        message->method.type == ComValue_Type_STRING) {
        // The sessions read the body from where the device found it.
        const uint32_t cursor = Buffer_GetReadAddress(&message->body);
        if (MethodIs(message, "Discover")) {
            AnswerDiscover(device, message);
        } else if (MethodIs(message, "Sign")) {
            if (AnswerSign(device, message, now) == SignOutcome::Stop) {
                (void)Buffer_SetReadAddress(&message->body, cursor);
                return 0;
            }
        }
        (void)Buffer_SetReadAddress(&message->body, cursor);
    }

    if (message->type == ComMessage_Type_SegmentRequest) {
        wComSegmentReceiver *r = nullptr;
        if (wComDevice_GetReceiverSegment(device, message, &r) == 0)
            return wComSegmentReceiver_MessageReceived(r, message, now);
        if (IsOpening(message) && wComDevice_CreateReceiverSegment(device, message, &r) == 0) {
            const int result = wComSegmentReceiver_MessageReceived(r, message, now);
            // A refused opening has been answered; without an assembled
            // message nothing can match it again, and a flood of refused
            // openings must not pile up receivers until the next passes.
            if (!r->message && LinkedList_GetLast(&device->receivers) == r) {
                (void)LinkedList_RemoveLast(&device->receivers);
                wComSegmentReceiver_DisposePtr(&r);
            }
            return result;
        }
    }

    for (LinkedListNode *node = device->sessions.first; node; node = node->next) {
        auto *s = (wComSession *)node->item;
        if (!Equal(s->function, message->function))
            continue;
        const bool addressed = (message->cryptography.AES_Encrypted && !IsSet(s->channel)) ||
                               Equal(s->channel, message->channel);
        if (!addressed)
            continue;
        (void)wComSession_MessageReceived(s, message, now);
        return 1;
    }

    if (!IsServiceFamily(message->type) && device->upper.MessageReceived)
        return device->upper.MessageReceived(device->upper.user, message, now);
    return 0;
}

void wComDevice_Work(wComDevice *device, uint64_t now)
{
    if (!device)
        return;
    if (now >= device->sessionWorkDeadline) {
        device->sessionWorkDeadline = now + wComDevice_SESSION_WORK_MS;
        // A session may dispose itself in its step; the next node is taken first.
        LinkedListNode *node = device->sessions.first;
        while (node) {
            LinkedListNode *next = node->next;
            wComSession_Work((wComSession *)node->item, now);
            node = next;
        }
    }
    // Every finished receiver and sender goes in the same pass: a peer can
    // open (and have refused) far more transfers in one pass than one a pass
    // could ever take away again.
    for (LinkedListNode *node = device->receivers.first; node;) {
        LinkedListNode *next = node->next;
        auto *r = (wComSegmentReceiver *)node->item;
        wComSegmentReceiver_Work(r, now);
        if (r->state == wComSegmentReceiver_State_Dispose) {
            (void)LinkedList_Remove(&device->receivers, r);
            wComSegmentReceiver_DisposePtr(&r);
        }
        node = next;
    }
    for (LinkedListNode *node = device->senders.first; node;) {
        LinkedListNode *next = node->next;
        auto *s = (wComSegmentSender *)node->item;
        wComSegmentSender_Work(s, now);
        if (s->state == wComSegmentSender_State_Dispose) {
            (void)LinkedList_Remove(&device->senders, s);
            wComSegmentSender_DisposePtr(&s);
        }
        node = next;
    }
}

void wComDevice_ResetSignBudget(void)
{
    s_LastSignature = 0;
}

// ---- segments -------------------------------------------------------------------------------

int wComDevice_CreateSenderSegment(wComDevice *device, const ComValue *segmentID,
                                   ComMessage *message, wComSegmentSender **out)
{
    if (out)
        *out = nullptr;
    if (!device || !device->transport)
        return -2;
    ComValue id;
    if (segmentID)
        id = *segmentID;
    else
        wComTransport_GetNextSegmentID(device->transport, &id);
    wComSegmentSender *s = nullptr;
    if (wComSegmentSender_InitializePtr(device, &id, message, &s) != 0 || !s)
        return -1;
    if (LinkedList_AddLast(&device->senders, s) != 0) {
        wComSegmentSender_DisposePtr(&s);
        return -2;
    }
    if (out)
        *out = s;
    return 0;
}

int wComDevice_GetSenderSegment(wComDevice *device, const ComValue *segmentID,
                                wComSegmentSender **out)
{
    if (!device || !segmentID)
        return 1;
    for (LinkedListNode *node = device->senders.first; node; node = node->next) {
        auto *s = (wComSegmentSender *)node->item;
        if (Equal(s->segmentID, *segmentID)) {
            if (out)
                *out = s;
            return 0;
        }
    }
    return 1;
}

int wComDevice_CreateReceiverSegment(wComDevice *device, const ComMessage *segment,
                                     wComSegmentReceiver **out)
{
    if (out)
        *out = nullptr;
    if (!device)
        return -1;
    wComSegmentReceiver *r = nullptr;
    if (wComSegmentReceiver_InitializePtr(device, segment, &r) != 0 || !r)
        return -1;
    if (LinkedList_AddLast(&device->receivers, r) != 0) {
        wComSegmentReceiver_DisposePtr(&r);
        return -2;
    }
    if (out)
        *out = r;
    return 0;
}

int wComDevice_GetReceiverSegment(wComDevice *device, const ComMessage *segment,
                                  wComSegmentReceiver **out)
{
    if (!device || !segment)
        return 1;
    // Newest first: the transfer in progress was opened last, behind the
    // finished ones held for their hold time. A segment id and source name at
    // most one receiver (an opening that finds one goes to it), so the order
    // changes only how many are compared.
    LinkedListNode *newest = device->receivers.last ? device->receivers.last : device->receivers.first;
    for (LinkedListNode *node = newest; node; node = node->previous) {
        auto *r = (wComSegmentReceiver *)node->item;
        if (!r->message)
            continue;
        if (Equal(r->message->segment.id, segment->segment.id) && Equal(r->message->src, segment->src)) {
            if (out)
                *out = r;
            return 0;
        }
    }
    return 1;
}

void wComDevice_RemoveCallbacks(wComDevice *device, void *user)
{
    if (!device)
        return;
    // Segmented messages and held requests are queued messages too; the walks
    // below also cover a queue that is shared with other devices.
    if (device->transport)
        wComTransport_RemoveCallbacks(device->transport, user);
    for (LinkedListNode *node = device->senders.first; node; node = node->next)
        wComSegmentSender_RemoveCallbacks((wComSegmentSender *)node->item, user);
    for (LinkedListNode *node = device->receivers.first; node; node = node->next)
        wComSegmentReceiver_RemoveCallbacks((wComSegmentReceiver *)node->item, user);
}

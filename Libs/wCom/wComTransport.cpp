// wComTransport: the queue of one device-protocol stack. It pairs answers with
// requests, confirms answers and acknowledged messages, retries and times out
// what it sends, and shares the link's turns between its queue, its owner and
// its devices.

#include "Libs/wCom/wComTransport.h"

#include <cstring>

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"

static const char *const s_Tag = "wComTransport";

namespace {

constexpr uint64_t kMinimumTimeout = 100;
constexpr uint64_t kConfirmTimeout = 1000;

// The answer a queued message of this type waits for (0: none).
uint32_t ExpectedAnswer(uint32_t type)
{
    switch (type) {
    case ComMessage_Type_ServiceRequest: return ComMessage_Type_ServiceResponse;
    case ComMessage_Type_ServiceResponse: return ComMessage_Type_ConfirmServiceResponse;
    case ComMessage_Type_Ack: return ComMessage_Type_ConfirmAck;
    case ComMessage_Type_Request: return ComMessage_Type_Response;
    case ComMessage_Type_Response: return ComMessage_Type_ConfirmResponse;
    case ComMessage_Type_SegmentRequest: return ComMessage_Type_SegmentResponse;
    case ComMessage_Type_SegmentResponse: return ComMessage_Type_ConfirmSegmentResponse;
    default: return 0;
    }
}

bool IsConfirm(uint32_t type)
{
    return type == ComMessage_Type_ConfirmServiceResponse || type == ComMessage_Type_ConfirmAck ||
           type == ComMessage_Type_ConfirmResponse || type == ComMessage_Type_ConfirmSegmentResponse;
}

bool IsResponse(uint32_t type)
{
    return type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_Response ||
           type == ComMessage_Type_SegmentResponse;
}

// Whether a queued message waits for an answer of the peer once it has gone
// out. A peer confirms only answers of proto WCOM: an answer of proto NONE
// (the transport makes them so) would hold its place in the queue for its
// whole timeout waiting for a confirm that never comes.
bool ExpectsAnswer(const ComMessage *m)
{
    if (IsResponse(m->type) && m->proto != ComMessage_ProtoType_WCOM)
        return false;
    return ExpectedAnswer(m->type) != 0;
}

// What the unit sends because a peer sent something: the answers to a peer's
// requests and the confirm of a peer's Ack. A flood of requests makes these;
// they keep their order among themselves (a ConfirmAck of a message that
// came in segments must follow the answer to the transfer's confirm).
bool IsPeerAnswer(uint32_t type)
{
    return IsResponse(type) || type == ComMessage_Type_ConfirmAck;
}

int32_t QueuedAnswers(const wComTransport *t)
{
    int32_t n = 0;
    for (LinkedListNode *node = t->queue.first; node; node = node->next)
        n += IsPeerAnswer(((const ComMessage *)node->item)->type) ? 1 : 0;
    return n;
}

bool IsSegmentPair(uint32_t type)
{
    return type == ComMessage_Type_SegmentRequest || type == ComMessage_Type_SegmentResponse;
}

// The Service family keeps the last places of the queue for itself.
int32_t LimitFor(const wComTransport *t, uint32_t type)
{
    int32_t limit = t->queueLimit;
    const bool serviceFamily = type >= ComMessage_Type_Service &&
                               type <= ComMessage_Type_ConfirmServiceResponse;
    if (!serviceFamily && limit > wComTransport_QUEUE_RESERVE)
        limit -= wComTransport_QUEUE_RESERVE;
    return limit;
}

bool Equal(const ComValue &a, const ComValue &b)
{
    return ComValue_Compare(&a, &b) == 0;
}

bool IsSet(const ComValue &v)
{
    return v.type != ComValue_Type_NONE;
}

uint64_t Deadline(const ComMessage *m)
{
    return m->time + m->timeout;
}

void SetUInt16(ComValue *v, uint16_t number)
{
    ComValue_Clear(v);
    v->type = ComValue_Type_UI16;
    v->size = 2;
    v->value.ui16 = number;
}

// ---- the pairing index ------------------------------------------------------------
// Every queued message is filed in one bucket by its id. Equal ids always
// give the same bucket (ComValue_Compare holds integers of one type equal
// by value, and every other type lands in bucket 0), so the bucket of an
// answer's id holds every message the answer can belong to.

uint32_t PairBucket(const ComValue &id)
{
    uint64_t v = 0;
    switch (id.type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
    case ComValue_Type_BOOL: v = id.value.ui8; break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: v = id.value.ui16; break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: v = id.value.ui32; break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: v = id.value.ui64; break;
    default: v = 0; break;
    }
    return (uint32_t)(v % wComTransport_PAIRING_BUCKETS);
}

void File(wComTransport *t, ComMessage *m)
{
    const uint32_t bucket = PairBucket(m->id);
    m->pairBucket = (uint8_t)bucket;
    m->pairNext = t->pairing[bucket];
    t->pairing[bucket] = m;
    m->paired = 1;
}

void Unfile(wComTransport *t, ComMessage *m)
{
    if (!m->paired)
        return;
    for (ComMessage **at = &t->pairing[m->pairBucket]; *at; at = &(*at)->pairNext) {
        if (*at == m) {
            *at = m->pairNext;
            break;
        }
    }
    m->pairNext = nullptr;
    m->paired = 0;
}

// Files a message anew when its id has moved it to another bucket.
void Refile(wComTransport *t, ComMessage *m)
{
    if (m->paired && PairBucket(m->id) == m->pairBucket)
        return;
    Unfile(t, m);
    File(t, m);
}

// Whether a queued message q is what the answer belongs to (see
// wComTransport_GetRequestMessage).
bool Answers(const ComMessage *q, const ComMessage *answer)
{
    const uint32_t expected = ExpectedAnswer(q->type);
    if (expected == 0 || answer->type != expected)
        return false;
    if (!Equal(q->id, answer->id) || !Equal(q->src, answer->dst))
        return false;
    if (IsSegmentPair(q->type) &&
        !(IsSet(q->segment.id) && IsSet(answer->segment.id) && Equal(q->segment.id, answer->segment.id)))
        return false;
    return !IsSet(q->dst) || Equal(q->dst, answer->src);
}

// Queues the confirm of a received response or Ack, addressed back to its
// sender, for one transmission.
// Returns 0; -1 when it could not be created.
int SendConfirm(wComTransport *t, const ComMessage *m, uint32_t type, bool withSegment)
{
    if (IsPeerAnswer(type) && QueuedAnswers(t) >= wComTransport_ANSWER_LIMIT)
        return -1;
    ComMessage *c = nullptr;
    if (wComTransport_CreateMessage(t, type, 0, &c) != 0)
        return -1;
    c->id = m->id;
    c->sequence = m->sequence;
    c->network = m->network;
    c->function = m->function;
    c->channel = m->channel;
    if (withSegment)
        c->segment = m->segment;
    c->src = m->dst;
    c->dst = m->src;
    Refile(t, c);
    if (wComTransport_SendMessage(t, c, kConfirmTimeout, 1) != 0)
        c->state = ComMessage_State_REMOVE;
    return 0;
}

// An answer meets the request it belongs to.
int ReceiveAnswer(wComTransport *t, ComMessage *answer, uint64_t now)
{
    ComMessage *q = nullptr;
    if (wComTransport_GetRequestMessage(t, answer, &q) != 0 || q->state == ComMessage_State_REMOVE)
        return 0;
    const bool confirm = IsConfirm(answer->type);
    const int r = ComMessage_EventCallback(
        q, confirm ? ComMessage_Event_CONFIRMED : ComMessage_Event_RESPONSE, answer, now);
    if (confirm) {
        if (q->state != ComMessage_State_SEGMENTED)
            q->state = ComMessage_State_REMOVE;
        return 1;
    }
    if (answer->proto == ComMessage_ProtoType_WCOM)
        (void)SendConfirm(t, answer, ExpectedAnswer(answer->type), true);
    if (!IsSet(q->dst)) {
        // Sent to no one in particular: more answers may come until the
        // callback says it has what it wanted.
        if (r == 1)
            q->state = ComMessage_State_REMOVE;
    } else if (r == 2) {
        // kept as it is
    } else if (r == 3) {
        if (q->state != ComMessage_State_SEGMENTED)
            q->state = ComMessage_State_WAITING;
        q->resendTime = 0;
    } else if (q->state != ComMessage_State_SEGMENTED) {
        q->state = ComMessage_State_REMOVE;
    }
    return 1;
}

bool IsUTCBroadcast(const ComMessage *m)
{
    return m->type == ComMessage_Type_Service && !IsSet(m->network) && !IsSet(m->src) &&
           !IsSet(m->dst) && m->method.type == ComValue_Type_STRING &&
           std::strncmp(m->method.value.string, "UTC", sizeof m->method.value.string) == 0;
}

// Records the time of a "UTC" broadcast that reached the transport (one
// without a network layer below) and steps the body past it.
void NoteUTC(wComTransport *t, ComMessage *m)
{
    uint8_t head[1];
    if (m->body.unread < 9 || Buffer_ReadBuffer_Peek(&m->body, head, 1) != 1 || head[0] != 1)
        return;
    uint8_t form = 0;
    double time = 0;
    if (Buffer_ReadUInt8(&m->body, &form) == 0 && Buffer_ReadDouble(&m->body, &time) == 0)
        t->lastUTC = time;
}

// Whether a device may see a received message: the networks fit, it is not
// the device's own message, and it is addressed to the device or to no one.
bool DeviceMaySee(const wComDevice *d, const ComMessage *m)
{
    if (IsSet(d->networkID) && IsSet(m->network) && !Equal(d->networkID, m->network))
        return false;
    if (Equal(d->deviceID, m->src))
        return false;
    if (IsSet(m->dst) && !Equal(m->dst, d->deviceID))
        return false;
    return true;
}

int ReceiveOther(wComTransport *t, ComMessage *m, uint64_t now)
{
    if (IsUTCBroadcast(m))
        NoteUTC(t, m);

    bool taken = false;
    const uint32_t cursor = Buffer_GetReadAddress(&m->body);
    for (LinkedListNode *node = t->devices.first; node; node = node->next) {
        auto *d = (wComDevice *)node->item;
        if (!DeviceMaySee(d, m))
            continue;
        if (wComDevice_MessageReceived(d, m, now) == 1)
            taken = true;
        // Every device reads the body from where the first one did.
        (void)Buffer_SetReadAddress(&m->body, cursor);
    }
    if (!taken) {
        if (!t->upper.MessageReceived || t->upper.MessageReceived(t->upper.user, m, now) != 1)
            return -3;
    }
    if (m->type == ComMessage_Type_Ack &&
        SendConfirm(t, m, ComMessage_Type_ConfirmAck, false) != 0)
        return -3;
    return 1;
}

// Puts a message back out of the queue and frees it; only for messages
// nobody else has seen yet.
void Unqueue(wComTransport *t, ComMessage *m)
{
    Unfile(t, m);
    (void)LinkedList_Remove(&t->queue, m);
    ComMessage_DisposePtr(&m);
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

int wComTransport_Initialize(wComTransport *transport)
{
    if (!transport)
        return -1;
    std::memset(transport, 0, sizeof *transport);
    (void)LinkedList_Initialize(&transport->queue);
    (void)LinkedList_Initialize(&transport->devices);
    transport->queueLimit = wComTransport_QUEUE_LIMIT;
    transport->messageID = 0;
    SetUInt16(&transport->segmentID, 0);
    transport->deviceCursor = nullptr;
    transport->lastUTC = 0;
    ComMessage_Scratch_Initialize(&transport->scratch);
    return 0;
}

int wComTransport_InitializePtr(wComTransport **out)
{
    if (!out)
        return -2;
    *out = nullptr;
    auto *transport = (wComTransport *)WAllocator_Alloc(sizeof(wComTransport));
    if (!transport)
        return -1;
    (void)wComTransport_Initialize(transport);
    *out = transport;
    return 0;
}

void wComTransport_Dispose(wComTransport *transport)
{
    if (!transport)
        return;
    // Devices first: their segment receivers hand held requests back to the
    // queue while they are released.
    while (transport->devices.count > 0) {
        auto *d = (wComDevice *)LinkedList_RemoveFirst(&transport->devices);
        wComDevice_DisposePtr(&d);
    }
    LinkedList_Dispose(&transport->devices);
    transport->deviceCursor = nullptr;
    while (transport->queue.count > 0) {
        auto *m = (ComMessage *)LinkedList_RemoveFirst(&transport->queue);
        ComMessage_DisposePtr(&m);
    }
    LinkedList_Dispose(&transport->queue);
    std::memset(transport->pairing, 0, sizeof transport->pairing);
}

void wComTransport_DisposePtr(wComTransport **holder)
{
    if (!holder || !*holder)
        return;
    wComTransport_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- sizes and numbering ---------------------------------------------------------------

int wComTransport_GetMaxSize(void *transport, ComMessage *message)
{
    auto *t = (wComTransport *)transport;
    if (t && t->lower.GetMaxSize)
        return t->lower.GetMaxSize(t->lower.user, message);
    return ComMessage_MAX_SIZE;
}

uint16_t wComTransport_GetNextMessageID(wComTransport *transport)
{
    if (!transport)
        return 0;
    return transport->messageID++;
}

void wComTransport_GetNextSegmentID(wComTransport *transport, ComValue *out)
{
    if (!transport)
        return;
    const uint16_t last = transport->segmentID.type == ComValue_Type_UI16
                              ? transport->segmentID.value.ui16
                              : 0;
    SetUInt16(&transport->segmentID, (uint16_t)(last + 1));
    if (out)
        *out = transport->segmentID;
}

// ---- creating and releasing messages ---------------------------------------------------

int wComTransport_CreateMessage(wComTransport *transport, uint32_t type, int32_t capacity,
                                ComMessage **out)
{
    if (!transport || !out)
        return -1;
    *out = nullptr;
    if (transport->queue.count >= LimitFor(transport, type))
        return 1;
    ComMessage *m = nullptr;
    if (ComMessage_InitializePtr(type, capacity, &m) != 0)
        return -1;
    if (LinkedList_AddLast(&transport->queue, m) != 0) {
        ComMessage_DisposePtr(&m);
        VLOG(VLOG_ERR, s_Tag, "FAILED 1!");
        return -2;
    }
    SetUInt16(&m->id, wComTransport_GetNextMessageID(transport));
    File(transport, m);
    m->state = ComMessage_State_INIT;
    *out = m;
    return 0;
}

int wComTransport_CopyMessage(wComTransport *transport, const ComMessage *source, ComMessage **out)
{
    if (!transport || !source || !out)
        return -1;
    *out = nullptr;
    ComMessage *m = nullptr;
    if (wComTransport_CreateMessage(transport, source->type, (int32_t)source->body.written, &m) != 0)
        return -1;
    if (ComMessage_Copy(m, source) != 0) {
        Unqueue(transport, m);
        return -1;
    }
    Refile(transport, m);
    *out = m;
    return 0;
}

int wComTransport_CreateReponseMessage(wComTransport *transport, int32_t capacity,
                                       const ComMessage *request, ComMessage **out)
{
    if (!transport || !out)
        return -1;
    *out = nullptr;
    if (!request)
        return -2;
    uint32_t type;
    switch (request->type) {
    case ComMessage_Type_Request: type = ComMessage_Type_Response; break;
    case ComMessage_Type_SegmentRequest: type = ComMessage_Type_SegmentResponse; break;
    case ComMessage_Type_ServiceRequest: type = ComMessage_Type_ServiceResponse; break;
    default: return -2;
    }
    if (transport->queue.count >= LimitFor(transport, type) ||
        QueuedAnswers(transport) >= wComTransport_ANSWER_LIMIT)
        return 1;
    ComMessage *m = nullptr;
    if (ComMessage_InitializePtr(type, capacity, &m) != 0)
        return -1;
    m->id = request->id;
    m->sequence = request->sequence;
    m->network = request->network;
    m->function = request->function;
    m->channel = request->channel;
    m->method = request->method;
    m->segment = request->segment;
    m->src = request->dst;
    m->dst = request->src;
    m->proto = ComMessage_ProtoType_NONE;
    m->state = ComMessage_State_INIT;
    if (LinkedList_AddLast(&transport->queue, m) != 0) {
        ComMessage_DisposePtr(&m);
        VLOG(VLOG_ERR, s_Tag, "FAILED 2!");
        return -3;
    }
    File(transport, m);
    *out = m;
    return 0;
}

int wComTransport_SendMessage(wComTransport *transport, ComMessage *message, uint64_t timeout,
                              int32_t tries)
{
    (void)transport;
    if (!message || message->state != ComMessage_State_INIT)
        return 1;
    if (timeout < kMinimumTimeout)
        timeout = kMinimumTimeout;
    if (tries < 2)
        tries = 0;
    message->timeout = timeout;
    message->retries = tries;
    message->time = SystemMonotonicMS(nullptr);
    message->retryCount = 0;
    message->resendTime = tries >= 2 ? message->time + timeout / (uint64_t)tries : 0;
    message->state = ComMessage_State_ENQUEUED;
    // The id is the creator's to set until the release.
    if (transport && message->paired)
        Refile(transport, message);
    return 0;
}

void wComTransport_DestroyMessage(wComTransport *transport, ComMessage *message)
{
    (void)transport;
    if (message)
        message->state = ComMessage_State_REMOVE;
}

// ---- pairing ----------------------------------------------------------------------------

int wComTransport_GetRequestMessage(wComTransport *transport, const ComMessage *answer,
                                    ComMessage **out)
{
    if (!transport || !answer)
        return 1;
    ComMessage *found = nullptr;
    bool several = false;
    for (ComMessage *q = transport->pairing[PairBucket(answer->id)]; q; q = q->pairNext) {
        if (!Answers(q, answer))
            continue;
        several = found != nullptr;
        found = q;
        if (several)
            break;
    }
    if (several) {
        // The bucket keeps no order; the first in the queue is the one.
        for (LinkedListNode *node = transport->queue.first; node; node = node->next) {
            auto *q = (ComMessage *)node->item;
            if (Answers(q, answer)) {
                found = q;
                break;
            }
        }
    }
    if (!found)
        return 1;
    if (out)
        *out = found;
    return 0;
}

// ---- hooks for the layer below ----------------------------------------------------------

int wComTransport_NextMessage(void *transport, ComMessage *frame, uint64_t now)
{
    auto *t = (wComTransport *)transport;
    if (!t || !frame)
        return 0;

    for (;;) {
        // The first waiting message of each kind: the unit's own, and the
        // answers to peers' requests.
        ComMessage *own = nullptr;
        ComMessage *answer = nullptr;
        for (LinkedListNode *node = t->queue.first; node && !(own && answer); node = node->next) {
            auto *m = (ComMessage *)node->item;
            if (m->state != ComMessage_State_ENQUEUED || now >= Deadline(m))
                continue;
            ComMessage *&first = IsPeerAnswer(m->type) ? answer : own;
            if (!first)
                first = m;
        }
        ComMessage *m = own && answer ? (t->answerTurn ? answer : own) : (own ? own : answer);
        if (!m)
            break;
        t->answerTurn = m == own ? 1 : 0;
        if (ComMessage_Copy(frame, m) != 0) {
            // A body the layer below cannot take would go out cut short; the
            // message fails instead and its sender hears of it (ERROR).
            m->state = ComMessage_State_ERROR;
            continue;
        }
        frame->timeout = m->timeout;
        m->state = (m->retries >= 2 || ExpectsAnswer(m)) ? ComMessage_State_WAITING
                                                          : ComMessage_State_REMOVE;
        (void)ComMessage_EventCallback(
            m, m->retryCount == 0 ? ComMessage_Event_SENT : ComMessage_Event_RESENT, nullptr, now);
        return 1;
    }

    // Every other pass only moves the device cursor back to the start; the
    // scratch message is made for the passes that ask someone.
    if (!t->deviceCursor && !t->upper.NextMessage) {
        t->deviceCursor = t->devices.first;
        return 0;
    }
    uint8_t bytes[ComMessage_MAX_SIZE];
    ComMessage *scratch = ComMessage_Scratch_Offer(&t->scratch, bytes, sizeof bytes);
    int produced = 0;
    if (t->deviceCursor) {
        while (t->deviceCursor && !produced) {
            LinkedListNode *node = t->deviceCursor;
            t->deviceCursor = node->next;
            produced = wComDevice_NextMessage((wComDevice *)node->item, scratch, now) == 1;
        }
    } else if (t->upper.NextMessage && t->upper.NextMessage(t->upper.user, scratch, now) == 1) {
        produced = 1;
    } else {
        t->deviceCursor = t->devices.first;
    }
    const int result = produced && ComMessage_Copy(frame, scratch) == 0 ? 1 : 0;
    ComMessage_Scratch_Done(&t->scratch, produced);
    return result;
}

int wComTransport_MessageReceived(void *transport, ComMessage *message, uint64_t now)
{
    auto *t = (wComTransport *)transport;
    if (!t || !message)
        return -3;
    if (IsConfirm(message->type) || IsResponse(message->type))
        return ReceiveAnswer(t, message, now);
    return ReceiveOther(t, message, now);
}

// ---- polling ------------------------------------------------------------------------------

void wComTransport_Work(wComTransport *transport, uint64_t now)
{
    if (!transport)
        return;
    wComTransport *t = transport;

    // Callbacks may queue new messages (appended behind the walk) but only
    // this pass takes nodes out, so the next node stays valid.
    LinkedListNode *node = t->queue.first;
    while (node) {
        LinkedListNode *next = node->next;
        auto *m = (ComMessage *)node->item;
        switch (m->state) {
        case ComMessage_State_INIT:
            // Not released yet: its creator may still set the id.
            Refile(t, m);
            break;
        case ComMessage_State_SEGMENTED:
            break;
        case ComMessage_State_REMOVE:
            (void)ComMessage_EventCallback(m, ComMessage_Event_REMOVED, nullptr, now);
            Unqueue(t, m);
            break;
        case ComMessage_State_ERROR:
            (void)ComMessage_EventCallback(m, ComMessage_Event_ERROR, nullptr, now);
            m->state = ComMessage_State_REMOVE;
            break;
        default:
            if (now < Deadline(m)) {
                if (m->state == ComMessage_State_WAITING && m->resendTime != 0 &&
                    now >= m->resendTime) {
                    m->retryCount++;
                    if (m->retryCount < m->retries) {
                        m->resendTime = now + m->timeout / (uint64_t)m->retries;
                        m->state = ComMessage_State_ENQUEUED;
                        (void)LinkedList_MoveToEnd(&t->queue, m);
                    } else {
                        m->resendTime = 0;
                        m->state = ComMessage_State_REMOVE;
                    }
                }
            } else {
                uint32_t event = ComMessage_Event_TIMEOUT;
                if (!ExpectsAnswer(m) && m->retries >= 1 &&
                    (int32_t)m->retryCount + 1 >= m->retries)
                    event = ComMessage_Event_DONE;
                (void)ComMessage_EventCallback(m, event, nullptr, now);
                m->state = ComMessage_State_REMOVE;
            }
            break;
        }
        node = next;
    }

    for (LinkedListNode *dn = t->devices.first; dn; dn = dn->next) {
        auto *d = (wComDevice *)dn->item;
        if (!d->disposed)
            wComDevice_Work(d, now);
        if (d->disposed) {
            if (t->deviceCursor == dn)
                t->deviceCursor = dn->next;
            (void)LinkedList_Remove(&t->devices, d);
            wComDevice_DisposePtr(&d);
            break;
        }
    }
}

void wComTransport_RemoveCallbacks(wComTransport *transport, void *user)
{
    if (!transport)
        return;
    for (LinkedListNode *node = transport->queue.first; node; node = node->next)
        (void)ComMessage_RemoveCallback((ComMessage *)node->item, user);
}

// ---- devices ----------------------------------------------------------------------------

int wComTransport_CreateDevice(wComTransport *transport, const ComValue *deviceID,
                               const ComValue *networkID, wComDevice **out)
{
    if (out)
        *out = nullptr;
    if (!transport)
        return -1;
    wComDevice *d = nullptr;
    if (wComDevice_InitializePtr(transport, deviceID, networkID, &d) != 0 || !d)
        return -1;
    if (LinkedList_AddLast(&transport->devices, d) != 0) {
        wComDevice_DisposePtr(&d);
        return -2;
    }
    if (out)
        *out = d;
    return 0;
}

int wComTransport_GetDevice(wComTransport *transport, const ComValue *deviceID,
                            const ComValue *networkID, wComDevice **out)
{
    if (!transport)
        return 1;
    ComValue none;
    ComValue_Clear(&none);
    const ComValue &id = deviceID ? *deviceID : none;
    const ComValue &network = networkID ? *networkID : none;
    for (LinkedListNode *node = transport->devices.first; node; node = node->next) {
        auto *d = (wComDevice *)node->item;
        if (Equal(d->deviceID, id) && Equal(d->networkID, network)) {
            if (out)
                *out = d;
            return 0;
        }
    }
    return 1;
}

void wComTransport_RemoveDevice(wComTransport *transport, wComDevice **holder)
{
    (void)transport;
    if (!holder || !*holder)
        return;
    wComDevice_Dispose(*holder);
    *holder = nullptr;
}

// wComSegmentReceiver: the receiving side of a segmented transfer. It answers
// every segment, writes the chunks into the assembled message and hands the
// whole message to the transport once the confirm comes and nothing is missing.

#include "Libs/wCom/wComSegmentReceiver.h"

#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSegmentSender.h"
#include "Libs/wCom/wComTransport.h"

static const char *const s_Tag = "wComSegmentReceiver";

const char *const wComSegmentReceiver_State_PRI[wComSegmentReceiver_State_Count] = {
    "Initiated", "Requested", "Receiving", "Done", "Timeout", "Error", "Remove", "Dispose",
};

// Every line here follows from what a peer sent, as often as it likes.
#define RECEIVER_LOG(level, ...) VLOG_LIMITED(level, s_Tag, __VA_ARGS__)

namespace {

constexpr uint8_t kVersion = 1;

const char *StateName(uint32_t state)
{
    return state < wComSegmentReceiver_State_Count ? wComSegmentReceiver_State_PRI[state] : "Unknown";
}

wComTransport *TransportOf(const wComSegmentReceiver *r)
{
    return r->device ? r->device->transport : nullptr;
}

// Over every receiver of the program: the transfers that hold an assembled
// message, and the bytes their bodies and bits hold.
uint32_t s_Transfers = 0;
uint32_t s_Bytes = 0;

bool SameValue(const ComValue &a, const ComValue &b)
{
    return ComValue_Compare(&a, &b) == 0;
}

// What the peer of an opening (its src) holds on the device already.
struct PeerShare {
    uint32_t transfers;
    uint32_t bytes;
};

PeerShare ShareOf(const wComDevice *d, const ComValue &src, const wComSegmentReceiver *except)
{
    PeerShare share{0, 0};
    if (!d)
        return share;
    for (LinkedListNode *node = d->receivers.first; node; node = node->next) {
        auto *r = (const wComSegmentReceiver *)node->item;
        if (r == except || !r->message || !SameValue(r->message->src, src))
            continue;
        share.transfers++;
        share.bytes += r->heldBytes;
    }
    return share;
}

void Adopt(wComSegmentReceiver *r, ComMessage *m)
{
    r->message = m;
    s_Transfers++;
}

// Lets go of the assembled message and its memory, with its place in the
// bounds; a request it held waits for its answer again.
void Release(wComSegmentReceiver *r)
{
    ComMessage *q = wComSegmentReceiver_ResolveRequestMessage(r);
    if (q && r->held && q->state == ComMessage_State_SEGMENTED)
        q->state = ComMessage_State_WAITING;
    r->request = nullptr;
    r->held = 0;
    if (r->message) {
        ComMessage_DisposePtr(&r->message);
        s_Transfers--;
    }
    WAllocator_Free(r->received);
    r->received = nullptr;
    s_Bytes -= r->heldBytes;
    r->heldBytes = 0;
}

// The log lines of one kind of answer.
struct AnswerTexts {
    const char *create;
    const char *queue;
};
constexpr AnswerTexts kOpenTexts = {
    "Failed to initialize wComSegment. Failed to create response message!",
    "Failed to initialize wComSegment. Failed to add response message to queue!"};
constexpr AnswerTexts kDataTexts = {
    "Failed to initialize wComSegment. Failed to create SegmentTransfer response message!",
    "Failed to initialize wComSegment. Failed to add SegmentTransfer response message to queue!"};
constexpr AnswerTexts kConfirmTexts = {
    "Failed to initialize wComSegment. Failed to create confirm message!",
    "Failed to initialize wComSegment. Failed to add confirm message to queue!"};

// Queues the SegmentResponse to a segment with the given body.
// Returns 1 released; -2 not created; -3 not released (destroyed).
int Answer(wComSegmentReceiver *r, const ComMessage *segment, const uint8_t *bytes, uint32_t n,
           const AnswerTexts &texts)
{
    ComMessage *answer = nullptr;
    if (wComDevice_CreateResponseMessage(r->device, (int32_t)n, segment, &answer) != 0 || !answer) {
        RECEIVER_LOG(VLOG_ERR, "%s", texts.create);
        return -2;
    }
    if (Buffer_AddBuffer(&answer->body, bytes, n) != 0) {
        RECEIVER_LOG(VLOG_ERR, "%s", texts.create);
        wComDevice_DestroyMessage(r->device, answer);
        return -2;
    }
    if (wComDevice_SendMessage(r->device, answer, wComSegmentReceiver_ANSWER_TIMEOUT_MS, 1) != 0) {
        RECEIVER_LOG(VLOG_ERR, "%s", texts.queue);
        wComDevice_DestroyMessage(r->device, answer);
        return -3;
    }
    return 1;
}

void HoldRequest(wComSegmentReceiver *r, ComMessage *q)
{
    if (q->state != ComMessage_State_SEGMENTED) {
        q->state = ComMessage_State_SEGMENTED;
        r->held = 1;
    }
}

// Frees the body and the bits of a transfer that has handed its message up;
// the header stays for matching repeated confirms.
void FreeAssembly(wComSegmentReceiver *r)
{
    if (r->message)
        ComMessage_Free(r->message);
    WAllocator_Free(r->received);
    r->received = nullptr;
    s_Bytes -= r->heldBytes;
    r->heldBytes = 0;
}

// Makes room for a transfer of this peer at the opening: finished transfers
// on the device go first (they have handed their message up and are only
// kept to answer a repeated confirm), the oldest first; for the peer's bound
// only its own. True when the peer and the unit are then below their bounds.
bool RoomForTransfer(wComSegmentReceiver *r, const ComValue &src)
{
    wComDevice *d = r->device;
    uint32_t mine = ShareOf(d, src, r).transfers;
    for (LinkedListNode *node = d ? d->receivers.first : nullptr;
         node && (mine >= wComSegmentReceiver_PEER_TRANSFERS || s_Transfers >= wComSegmentReceiver_TRANSFERS);
         node = node->next) {
        auto *old = (wComSegmentReceiver *)node->item;
        if (old == r || !old->message || old->state != wComSegmentReceiver_State_Done)
            continue;
        const bool own = SameValue(old->message->src, src);
        if (!own && s_Transfers < wComSegmentReceiver_TRANSFERS)
            continue;
        Release(old);
        old->state = wComSegmentReceiver_State_Remove;
        if (own)
            mine--;
    }
    return mine < wComSegmentReceiver_PEER_TRANSFERS && s_Transfers < wComSegmentReceiver_TRANSFERS;
}

// Grows the assembled body (and its bits) to hold end bytes, within the
// announced size and the bounds of the peer and of all receivers.
// Returns 0; -3 past a bound; -2 no memory.
int Grow(wComSegmentReceiver *r, uint32_t end)
{
    ComMessage *m = r->message;
    Buffer *body = &m->body;
    if (end <= body->capacity)
        return 0;
    const uint32_t size = m->segment.size;
    uint32_t capacity = body->capacity + body->capacity / 2;
    if (capacity < body->capacity + wComSegmentReceiver_GROW_STEP)
        capacity = body->capacity + wComSegmentReceiver_GROW_STEP;
    if (capacity < end)
        capacity = end;
    if (capacity > size)
        capacity = size;
    const PeerShare share = ShareOf(r->device, m->src, r);
    auto fits = [&](uint32_t c) {
        const uint32_t bytes = c + (c + 7) / 8;
        return share.bytes + bytes <= wComSegmentReceiver_PEER_BYTES &&
               s_Bytes - r->heldBytes + bytes <= wComSegmentReceiver_BYTES;
    };
    // Growing ahead of the data is only worth it while it fits the bounds.
    if (!fits(capacity))
        capacity = end;
    if (!fits(capacity))
        return -3;
    const uint32_t bytes = capacity + (capacity + 7) / 8;
    const uint32_t oldBits = (body->capacity + 7) / 8;
    const uint32_t bits = (capacity + 7) / 8;
    auto *received = (uint8_t *)WAllocator_Alloc(bits);
    if (!received || Buffer_ExpandTo(body, capacity) != 0) {
        WAllocator_Free(received);
        return -2;
    }
    if (oldBits > 0)
        std::memcpy(received, r->received, oldBits);
    std::memset(received + oldBits, 0, bits - oldBits);
    WAllocator_Free(r->received);
    r->received = received;
    s_Bytes = s_Bytes - r->heldBytes + bytes;
    r->heldBytes = bytes;
    return 0;
}

// The first opening: the assembled message and, for a Response, the request
// it answers. Returns the answer's status; *deniedReason > 0 denies the
// transfer with reason *deniedReason - 1.
uint8_t OpenFirst(wComSegmentReceiver *r, ComMessage *s, uint8_t *deniedReason, uint64_t now)
{
    Buffer *b = &s->body;
    uint8_t version = 0;
    uint8_t type = 0;
    if (Buffer_ReadUInt8(b, &version) != 0)
        return wComSegmentReceiver_Open_VersionUnreadable;
    if (version != kVersion)
        return wComSegmentReceiver_Open_BadVersion;
    if (Buffer_ReadUInt8(b, &type) != 0 || type >= ComMessage_Type_Count)
        return wComSegmentReceiver_Open_BadType;
    const uint32_t size = s->segment.size;
    if (size > wComSegmentReceiver_MAX_SIZE) {
        RECEIVER_LOG(VLOG_WRN, "Warning! SegmentReceiver refused a transfer of %u bytes (at most %u)!",
                     (unsigned)size, (unsigned)wComSegmentReceiver_MAX_SIZE);
        *deniedReason = 1 + wComSegmentSender_DeniedReason_TooLarge;
        r->state = wComSegmentReceiver_State_Error;
        return wComSegmentReceiver_Open_Accepted;
    }
    if (!RoomForTransfer(r, s->src)) {
        RECEIVER_LOG(VLOG_WRN, "Warning! SegmentReceiver refused a transfer from %s: %u transfers open (at most %u, %u from one peer)!",
                     ComValue_ToString(&s->src), (unsigned)s_Transfers, (unsigned)wComSegmentReceiver_TRANSFERS,
                     (unsigned)wComSegmentReceiver_PEER_TRANSFERS);
        *deniedReason = 1 + wComSegmentSender_DeniedReason_OutOfMemory;
        r->state = wComSegmentReceiver_State_Error;
        return wComSegmentReceiver_Open_Accepted;
    }

    // The body starts empty: its memory comes with the chunks.
    ComMessage *m = nullptr;
    if (ComMessage_InitializePtr(type, 0, &m) != 0 || !m)
        return wComSegmentReceiver_Open_NoMemory;
    if (Buffer_Allocate(&m->body, 0, 1) != 0) {
        ComMessage_DisposePtr(&m);
        return wComSegmentReceiver_Open_NoMemory;
    }
    ComMessage_Set(m, s);
    m->type = type;
    uint32_t hold = 0;
    if (ComMessage_ReadValue(s, &m->id) != 0 || Buffer_ReadUInt32(b, &hold) != 0) {
        // An opening cut short is as unreadable as one without a version.
        ComMessage_DisposePtr(&m);
        return wComSegmentReceiver_Open_VersionUnreadable;
    }
    Adopt(r, m);
    r->holdTime = hold < wComSegmentReceiver_MAX_HOLD_MS ? hold : wComSegmentReceiver_MAX_HOLD_MS;
    r->state = wComSegmentReceiver_State_Requested;

    if (type == ComMessage_Type_Response) {
        ComMessage *q = nullptr;
        wComTransport *t = TransportOf(r);
        if (t && wComTransport_GetRequestMessage(t, m, &q) == 0 && q &&
            q->state != ComMessage_State_REMOVE) {
            r->request = q;
            HoldRequest(r, q);
            (void)ComMessage_EventCallback(q, ComMessage_Event_SEGMENTEDRESPONSE, m, now);
        } else {
            r->state = wComSegmentReceiver_State_Error;
            return wComSegmentReceiver_Open_NotReceiving;
        }
    }
    return wComSegmentReceiver_Open_Accepted;
}

int Open(wComSegmentReceiver *r, ComMessage *s, uint64_t now)
{
    uint8_t status;
    uint8_t deniedReason = 0;
    if (!r->message) {
        status = OpenFirst(r, s, &deniedReason, now);
    } else {
        status = (r->state == wComSegmentReceiver_State_Requested ||
                  r->state == wComSegmentReceiver_State_Receiving)
                     ? wComSegmentReceiver_Open_Accepted
                     : wComSegmentReceiver_Open_NotReceiving;
    }
    uint8_t bytes[3] = {status, 0, 0};
    uint32_t n = 1;
    if (status == wComSegmentReceiver_Open_Accepted) {
        if (deniedReason > 0) {
            bytes[1] = 1;
            bytes[2] = (uint8_t)(deniedReason - 1);
            n = 3;
        } else {
            n = 2;
        }
    }
    const int result = Answer(r, s, bytes, n, kOpenTexts);
    if (result != 1)
        return result;
    r->deadline = now + r->holdTime;
    if (ComMessage *q = wComSegmentReceiver_ResolveRequestMessage(r))
        q->time = now;
    return 1;
}

// Sets the bits of n bytes from offset (n > 0): the partial bytes at either
// end bit by bit, the whole bytes between in one fill.
void MarkReceived(uint8_t *bits, uint32_t offset, uint32_t n)
{
    uint32_t i = offset;
    const uint32_t end = offset + n;
    for (; i < end && i % 8 != 0; i++)
        bits[i / 8] = (uint8_t)(bits[i / 8] | (1u << (i % 8)));
    const uint32_t whole = (end - i) / 8;
    std::memset(bits + i / 8, 0xFF, whole);
    for (i += whole * 8; i < end; i++)
        bits[i / 8] = (uint8_t)(bits[i / 8] | (1u << (i % 8)));
}

// Writes a chunk at its offset. Only bytes inside the announced size are
// taken: the offset comes from the wire.
// Returns 0; -1 outside the announced size; -2 the body refused the bytes;
// -3 the peer or all receivers would hold more than their bounds.
int StoreChunk(wComSegmentReceiver *r, uint32_t offset, const uint8_t *bytes, uint32_t n)
{
    ComMessage *m = r->message;
    const uint32_t size = m->segment.size;
    if (offset > size || n > size - offset)
        return -1;
    if (n == 0)
        return 0;
    const int grown = Grow(r, offset + n);
    if (grown != 0)
        return grown;
    if (Buffer_WriteBuffer(&m->body, offset, bytes, n) < 0)
        return -2;
    MarkReceived(r->received, offset, n);
    Buffer_Reset(&m->body);
    (void)Buffer_ForwardWrite(&m->body, offset + n);
    return 0;
}

int Data(wComSegmentReceiver *r, ComMessage *s, uint64_t now)
{
    switch (r->state) {
    case wComSegmentReceiver_State_Requested:
    case wComSegmentReceiver_State_Receiving:
        break;
    case wComSegmentReceiver_State_Initiated:
        RECEIVER_LOG(VLOG_WRN,
                     "Warning! SegmentReceiver received transfer segment before request message!");
        r->state = wComSegmentReceiver_State_Error;
        return 1;
    default:
        RECEIVER_LOG(VLOG_WRN, "Warning! SegmentReceiver received transfer segment when Segment is in state: %s!",
                     StateName(r->state));
        return 1;
    }
    r->state = wComSegmentReceiver_State_Receiving;

    uint8_t status;
    uint32_t taken = 0;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(&s->body, &version) != 0) {
        status = wComSegmentReceiver_Data_VersionUnreadable;
    } else if (version != kVersion) {
        status = wComSegmentReceiver_Data_BadVersion;
    } else {
        const uint32_t n = s->body.unread;
        const int code = StoreChunk(r, s->segment.address - 1, Buffer_GetReadPtr(&s->body), n);
        if (code != 0) {
            RECEIVER_LOG(VLOG_ERR, "Failed to write received segment into buffer! Errorocode: %i", code);
            status = wComSegmentReceiver_Data_NotStored;
            // A transfer past its bounds is let go at once: the sender fails
            // it on this answer.
            if (code == -3) {
                Release(r);
                r->state = wComSegmentReceiver_State_Error;
            }
        } else {
            status = wComSegmentReceiver_Data_Taken;
            taken = n;
        }
    }
    uint8_t bytes[5] = {status, 0, 0, 0, 0};
    uint32_t n = 1;
    if (status == wComSegmentReceiver_Data_Taken) {
        (void)Memory_UInt32ToBuffer(&taken, bytes + 1);
        n = 5;
    }
    const int result = Answer(r, s, bytes, n, kDataTexts);
    if (result != 1)
        return result;
    r->deadline = now + r->holdTime;
    if (ComMessage *q = wComSegmentReceiver_ResolveRequestMessage(r)) {
        if (!r->held)
            HoldRequest(r, q);
        (void)ComMessage_EventCallback(q, ComMessage_Event_SEGMENTEDRESPONSE, r->message, now);
        q->time = now;
    }
    return 1;
}

// Every byte of the announced size has arrived, and the confirm announces the
// same size as the opening.
bool Complete(const wComSegmentReceiver *r, const ComMessage *s)
{
    const uint32_t size = r->message->segment.size;
    if (s->segment.size != size || r->message->body.capacity < size || (size > 0 && !r->received))
        return false;
    const uint8_t *bits = r->received;
    const uint32_t whole = size / 8;
    if (whole > 0 && (bits[0] != 0xFF || std::memcmp(bits, bits + 1, whole - 1) != 0))
        return false;
    for (uint32_t i = size - size % 8; i < size; i++)
        if (!(r->received[i / 8] & (1u << (i % 8))))
            return false;
    return true;
}

// The whole message goes up the transport's receive path as if it had come in
// one frame.
void HandUp(wComSegmentReceiver *r, uint64_t now)
{
    ComMessage *m = r->message;
    Buffer_Reset(&m->body);
    (void)Buffer_ForwardWrite(&m->body, m->segment.size);
    m->state = ComMessage_State_RECEIVED;
    ComMessage *q = wComSegmentReceiver_ResolveRequestMessage(r);
    if (q && r->held && q->state == ComMessage_State_SEGMENTED) {
        q->state = ComMessage_State_WAITING;
        q->time = now;
    }
    r->held = 0;
    if (wComTransport *t = TransportOf(r))
        (void)wComTransport_MessageReceived(t, m, now);
    // The layers above copied what they keep.
    FreeAssembly(r);
}

int Confirm(wComSegmentReceiver *r, ComMessage *s, uint64_t now)
{
    uint8_t status;
    uint8_t version = 0;
    bool handUp = false;
    if (Buffer_ReadUInt8(&s->body, &version) != 0) {
        status = wComSegmentReceiver_Confirm_VersionUnreadable;
    } else if (version != kVersion) {
        status = wComSegmentReceiver_Confirm_BadVersion;
    } else if (r->state == wComSegmentReceiver_State_Done) {
        status = wComSegmentReceiver_Confirm_Done;
    } else if (!Complete(r, s)) {
        // Handing it up would pass on a body with holes in it.
        RECEIVER_LOG(VLOG_WRN, "Warning! SegmentReceiver received confirm of an incomplete transfer!");
        r->state = wComSegmentReceiver_State_Error;
        status = wComSegmentReceiver_Confirm_Incomplete;
    } else {
        status = wComSegmentReceiver_Confirm_Done;
        handUp = true;
    }
    // The answer is queued before the message goes up: whatever the layers
    // above answer (a ConfirmAck, a Response) must reach the sender after it
    // has its transfer confirmed and the message back in its queue.
    const uint8_t bytes[1] = {status};
    const int result = Answer(r, s, bytes, 1, kConfirmTexts);
    if (handUp) {
        HandUp(r, now);
        r->state = wComSegmentReceiver_State_Done;
        r->deadline = now + r->holdTime;
    }
    if (result != 1)
        return result;
    if (status == wComSegmentReceiver_Confirm_Done) {
        r->state = wComSegmentReceiver_State_Done;
        r->deadline = now + r->holdTime;
    }
    return 1;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

int wComSegmentReceiver_Initialize(wComSegmentReceiver *receiver, wComDevice *device,
                                   const ComMessage *segment)
{
    if (!receiver || !segment || segment->segment.address != 0 || segment->segment.size == 0)
        return -1;
    std::memset(receiver, 0, sizeof *receiver);
    receiver->device = device;
    receiver->holdTime = wComSegmentReceiver_DEFAULT_HOLD_MS;
    receiver->state = wComSegmentReceiver_State_Initiated;
    return 0;
}

int wComSegmentReceiver_InitializePtr(wComDevice *device, const ComMessage *segment,
                                      wComSegmentReceiver **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    auto *r = (wComSegmentReceiver *)WAllocator_Alloc(sizeof(wComSegmentReceiver));
    if (!r)
        return -1;
    if (wComSegmentReceiver_Initialize(r, device, segment) != 0) {
        WAllocator_Free(r);
        return -2;
    }
    *out = r;
    return 0;
}

void wComSegmentReceiver_Dispose(wComSegmentReceiver *receiver)
{
    if (!receiver)
        return;
    Release(receiver);
}

void wComSegmentReceiver_DisposePtr(wComSegmentReceiver **holder)
{
    if (!holder || !*holder)
        return;
    wComSegmentReceiver_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- receiving -----------------------------------------------------------------------------

int wComSegmentReceiver_MessageReceived(wComSegmentReceiver *receiver, ComMessage *segment,
                                        uint64_t now)
{
    if (!receiver || !segment)
        return 1;
    const uint32_t address = segment->segment.address;
    const uint32_t size = segment->segment.size;
    if (address == 0 && size != 0)
        return Open(receiver, segment, now);
    if (!receiver->message) {
        receiver->state = wComSegmentReceiver_State_Error;
        return 1;
    }
    if (address == 0)
        return 1;
    if (size == 0)
        return Data(receiver, segment, now);
    return Confirm(receiver, segment, now);
}

void wComSegmentReceiver_Work(wComSegmentReceiver *receiver, uint64_t now)
{
    if (!receiver)
        return;
    wComSegmentReceiver *r = receiver;
    bool due = false;
    if (r->deadline == 0) {
        r->deadline = now + r->holdTime;
    } else if (now >= r->deadline) {
        due = true;
        if (r->state != wComSegmentReceiver_State_Remove &&
            r->state != wComSegmentReceiver_State_Dispose && r->state != wComSegmentReceiver_State_Done)
            r->state = wComSegmentReceiver_State_Timeout;
    }
    r->previousState = r->state;
    switch (r->state) {
    case wComSegmentReceiver_State_Done:
        // A finished transfer is kept for its hold time, so that a confirm
        // sent again after a lost answer is still answered.
        if (due)
            r->state = wComSegmentReceiver_State_Remove;
        break;
    case wComSegmentReceiver_State_Timeout:
    case wComSegmentReceiver_State_Error:
        r->state = wComSegmentReceiver_State_Remove;
        break;
    case wComSegmentReceiver_State_Remove:
        r->state = wComSegmentReceiver_State_Dispose;
        break;
    default:
        break;
    }
}

ComMessage *wComSegmentReceiver_ResolveRequestMessage(wComSegmentReceiver *receiver)
{
    if (!receiver || !receiver->request)
        return nullptr;
    ComMessage *q = nullptr;
    wComTransport *t = TransportOf(receiver);
    // The request may have left the queue since: only the queue's own answer
    // tells whether the pointer still names it.
    if (!t || !receiver->message || wComTransport_GetRequestMessage(t, receiver->message, &q) != 0 ||
        q != receiver->request || q->state == ComMessage_State_REMOVE) {
        receiver->request = nullptr;
        receiver->held = 0;
        return nullptr;
    }
    return q;
}

void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver *receiver, void *user)
{
    if (ComMessage *q = wComSegmentReceiver_ResolveRequestMessage(receiver))
        (void)ComMessage_RemoveCallback(q, user);
}

// ---- queries ------------------------------------------------------------------------------

uint32_t wComSegmentReceiver_OpenTransfers(void)
{
    return s_Transfers;
}

uint32_t wComSegmentReceiver_HeldBytes(void)
{
    return s_Bytes;
}

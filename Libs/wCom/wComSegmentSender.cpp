// wComSegmentSender: the sending side of a segmented transfer. One step per
// device work pass; the answers to its segments move it on through the
// segments' event callbacks.

#include "Libs/wCom/wComSegmentSender.h"

#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComTransport.h"

static const char *const s_Tag = "wComSegmentSender";

const char *const wComSegmentSender_State_PRI[wComSegmentSender_State_Count] = {
    "Initiated", "Request",   "Requesting", "Transfer", "Transfering", "Confirm",
    "Confirming", "Done",     "Timeout",    "Error",    "Remove",      "Dispose",
};

const char *const wComSegmentSender_DeniedReason_PRI[wComSegmentSender_DeniedReason_Count] = {
    "NoReason", "OutOfMemory", "TooLarge", "UnSupported"};

#define SENDER_ERR(...) VLOG_LIMITED(VLOG_ERR, s_Tag, __VA_ARGS__)

namespace {

constexpr uint8_t kVersion = 1;
constexpr uint64_t kShortPause = 100;
constexpr uint64_t kLongPause = 1000;
constexpr int32_t kOpenCapacity = 128;

const char *StateName(uint32_t state)
{
    return state < wComSegmentSender_State_Count ? wComSegmentSender_State_PRI[state] : "Unknown";
}

// How long a transfer may go without progress: twice the message's timeout
// and two seconds.
uint64_t Span(const wComSegmentSender *s)
{
    const uint64_t timeout = s->message ? s->message->timeout : 0;
    return 2 * timeout + 2000;
}

void Pause(wComSegmentSender *s, uint64_t now, uint64_t ms)
{
    s->pauseUntil = now + ms;
}

wComTransport *TransportOf(const wComSegmentSender *s)
{
    return s->device ? s->device->transport : nullptr;
}

// A new segment with the header of the segmented message; on failure the
// sender pauses and tries again.
ComMessage *NewSegment(wComSegmentSender *s, int32_t capacity, uint32_t address, uint32_t size,
                       uint64_t now)
{
    ComMessage *seg = nullptr;
    if (wComDevice_CreateMessage(s->device, ComMessage_Type_SegmentRequest, capacity, &seg) != 0 ||
        !seg) {
        Pause(s, now, kShortPause);
        return nullptr;
    }
    const ComMessage *m = s->message;
    seg->highSpeed = m->highSpeed;
    seg->proto = m->proto;
    seg->content = m->content;
    seg->sequence = m->sequence;
    seg->network = m->network;
    seg->dst = m->dst;
    seg->function = m->function;
    seg->channel = m->channel;
    seg->method = m->method;
    seg->hops = m->hops;
    seg->retryCount = m->retryCount;
    seg->cryptography = m->cryptography;
    seg->src = s->device->deviceID;
    seg->segment.id = s->segmentID;
    seg->segment.address = address;
    seg->segment.size = size;
    return seg;
}

// A segment that could not be completed or released goes back to the queue for
// removal, and the step is tried again a second later.
void Abandon(wComSegmentSender *s, ComMessage *seg, uint64_t now)
{
    SENDER_ERR("wComSegmentSender error! State: %s", StateName(s->state));
    wComDevice_DestroyMessage(s->device, seg);
    Pause(s, now, kLongPause);
}

void Release(wComSegmentSender *s, ComMessage *seg, ComMessage_Callback callback, uint32_t next,
             uint64_t now)
{
    if (ComMessage_SetCallback(seg, callback, s) != 0 ||
        wComTransport_SendMessage(TransportOf(s), seg, s->message->timeout, s->message->retries) != 0) {
        Abandon(s, seg, now);
        return;
    }
    s->state = next;
    s->waiting = 1;
    const uint32_t event = next == wComSegmentSender_State_Requesting ? ComMessage_Event_REQUESTING
                                                                       : ComMessage_Event_TRANSFERING;
    (void)ComMessage_EventCallback(s->message, event, seg, now);
}

// The opening's body: version, the message's type and id, the hold time.
// Returns 0; non-zero when it does not fit the buffer.
int WriteOpening(Buffer *b, const ComMessage *m)
{
    const uint32_t hold = 2 * ((uint32_t)m->timeout + 1000);
    if (Buffer_AddUInt8(b, kVersion) != 0 || Buffer_AddUInt8(b, (uint8_t)m->type) != 0 ||
        Buffer_AddComValue(b, &m->id) != 0 || Buffer_AddUInt32(b, hold) != 0)
        return -1;
    return 0;
}

void StepRequest(wComSegmentSender *s, uint64_t now)
{
    ComMessage *m = s->message;
    ComMessage *seg = NewSegment(s, kOpenCapacity, 0, m->body.written, now);
    if (!seg)
        return;
    if (WriteOpening(&seg->body, m) != 0) {
        Abandon(s, seg, now);
        return;
    }
    Release(s, seg, wComSegmentSender_RequestCallback, wComSegmentSender_State_Requesting, now);
}

void StepTransfer(wComSegmentSender *s, uint64_t now)
{
    ComMessage *m = s->message;
    if (m->body.unread == 0) {
        s->state = wComSegmentSender_State_Confirm;
        return;
    }
    // The body (growable, as every segment's) is allocated once its size is
    // known, from the room the header leaves.
    ComMessage *seg = NewSegment(s, 0, 1 + Buffer_GetReadAddress(&m->body), 0, now);
    if (!seg)
        return;
    // The version byte goes in front of the chunk.
    const int room = wComTransport_GetMaxSize(TransportOf(s), seg) - 1;
    const uint32_t chunk = room > 0 ? (m->body.unread < (uint32_t)room ? m->body.unread : (uint32_t)room) : 0;
    if (chunk == 0 || Buffer_Allocate(&seg->body, 1 + chunk, 1) != 0 || Buffer_AddUInt8(&seg->body, kVersion) != 0 ||
        Buffer_AddBuffer(&seg->body, Buffer_GetReadPtr(&m->body), chunk) != 0) {
        Abandon(s, seg, now);
        return;
    }
    Release(s, seg, wComSegmentSender_TransferCallback, wComSegmentSender_State_Transfering, now);
}

void StepConfirm(wComSegmentSender *s, uint64_t now)
{
    ComMessage *seg = NewSegment(s, 1, 1, s->message->body.written, now);
    if (!seg)
        return;
    if (Buffer_AddUInt8(&seg->body, kVersion) != 0) {
        Abandon(s, seg, now);
        return;
    }
    Release(s, seg, wComSegmentSender_ConfirmCallback, wComSegmentSender_State_Confirming, now);
}

// The message goes back to the transport: what expects an answer waits for
// it (the peer answers once it has the whole message), the rest is removed.
// The wait for the answer starts now, however long the transfer took. A
// transfer that timed out or failed left the peer without the message, so no
// answer can come: its TIMEOUT or ERROR has been told and it is removed.
void HandBack(wComSegmentSender *s, uint64_t now)
{
    ComMessage *m = s->message;
    if (m) {
        const bool answered = m->type == ComMessage_Type_ServiceRequest ||
                              m->type == ComMessage_Type_Ack || m->type == ComMessage_Type_Request;
        if (answered && s->confirmed) {
            m->state = ComMessage_State_WAITING;
            m->time = now;
        } else {
            m->state = ComMessage_State_REMOVE;
        }
    }
    s->message = nullptr;
    s->state = wComSegmentSender_State_Dispose;
}

// Sends the sender back to a step after a pause.
int Back(wComSegmentSender *s, uint32_t state, uint64_t now, uint64_t pause)
{
    s->state = state;
    Pause(s, now, pause);
    return 0;
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

int wComSegmentSender_Initialize(wComSegmentSender *sender, wComDevice *device,
                                 const ComValue *segmentID, ComMessage *message)
{
    if (!sender || !segmentID || segmentID->type == ComValue_Type_NONE || !message)
        return -1;
    uint8_t opening[kOpenCapacity];
    Buffer b;
    (void)Buffer_Set(&b, opening, sizeof opening);
    if (WriteOpening(&b, message) != 0) {
        VLOG_LIMITED(VLOG_ERR, s_Tag, "wComSegmentSender: the id %s is too long for a segmented transfer; the %s is not sent",
                     ComValue_ToString(&message->id),
                     message->type < ComMessage_Type_Count ? ComMessage_Type_PRI[message->type] : "message");
        return -2;
    }
    std::memset(sender, 0, sizeof *sender);
    sender->device = device;
    sender->segmentID = *segmentID;
    sender->message = message;
    message->state = ComMessage_State_SEGMENTED;
    sender->state = wComSegmentSender_State_Initiated;
    return 0;
}

int wComSegmentSender_InitializePtr(wComDevice *device, const ComValue *segmentID,
                                    ComMessage *message, wComSegmentSender **out)
{
    if (!out)
        return -2;
    *out = nullptr;
    auto *s = (wComSegmentSender *)WAllocator_Alloc(sizeof(wComSegmentSender));
    if (!s)
        return -1;
    if (wComSegmentSender_Initialize(s, device, segmentID, message) != 0) {
        WAllocator_Free(s);
        return -2;
    }
    *out = s;
    return 0;
}

void wComSegmentSender_Dispose(wComSegmentSender *sender)
{
    if (!sender)
        return;
    wComTransport *t = TransportOf(sender);
    // Segments still queued would call back into a freed sender.
    if (t)
        wComTransport_RemoveCallbacks(t, sender);
    // A message still held would stay SEGMENTED in the queue for good.
    if (sender->message && t)
        wComTransport_DestroyMessage(t, sender->message);
    sender->message = nullptr;
    sender->waiting = 0;
    sender->state = wComSegmentSender_State_Dispose;
}

void wComSegmentSender_DisposePtr(wComSegmentSender **holder)
{
    if (!holder || !*holder)
        return;
    wComSegmentSender_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- stepping ----------------------------------------------------------------------------

void wComSegmentSender_Work(wComSegmentSender *sender, uint64_t now)
{
    if (!sender || sender->state == wComSegmentSender_State_Dispose)
        return;
    wComSegmentSender *s = sender;
    if (s->deadline == 0) {
        s->deadline = now + Span(s);
    } else if (now >= s->deadline) {
        if (s->state != wComSegmentSender_State_Remove)
            s->state = wComSegmentSender_State_Timeout;
    } else if (s->pauseUntil != 0 && now < s->pauseUntil) {
        return;
    }
    s->pauseUntil = 0;

    if (s->state == wComSegmentSender_State_Remove) {
        if (!s->waiting)
            HandBack(s, now);
        return;
    }
    if (!s->message) {
        s->state = wComSegmentSender_State_Remove;
        return;
    }
    switch (s->state) {
    case wComSegmentSender_State_Initiated:
        s->deadline = now + Span(s);
        s->state = wComSegmentSender_State_Request;
        (void)ComMessage_EventCallback(s->message, ComMessage_Event_SEGMENTED, nullptr, now);
        break;
    case wComSegmentSender_State_Request:
        StepRequest(s, now);
        break;
    case wComSegmentSender_State_Transfer:
        StepTransfer(s, now);
        break;
    case wComSegmentSender_State_Confirm:
        StepConfirm(s, now);
        break;
    case wComSegmentSender_State_Done:
        s->confirmed = 1;
        s->state = wComSegmentSender_State_Remove;
        (void)ComMessage_EventCallback(s->message, ComMessage_Event_CONFIRMED, nullptr, now);
        break;
    case wComSegmentSender_State_Timeout:
        s->state = wComSegmentSender_State_Remove;
        (void)ComMessage_EventCallback(s->message, ComMessage_Event_TIMEOUT, nullptr, now);
        break;
    case wComSegmentSender_State_Error:
        s->state = wComSegmentSender_State_Remove;
        (void)ComMessage_EventCallback(s->message, ComMessage_Event_ERROR, nullptr, now);
        break;
    default:  // Requesting, Transfering, Confirming: the callbacks move on
        break;
    }
}

// ---- segment callbacks --------------------------------------------------------------------
// Each acts only while its segment is the one the sender waits for: a late
// event of an earlier segment must not revive a finished transfer.

int wComSegmentSender_RequestCallback(void *user, uint32_t event, ComMessage *segment,
                                      ComMessage *answer, uint64_t now)
{
    (void)segment;
    auto *s = (wComSegmentSender *)user;
    if (!s)
        return 0;
    if (event == ComMessage_Event_REMOVED) {
        s->waiting = 0;
        return 0;
    }
    if (s->state != wComSegmentSender_State_Requesting || !s->message)
        return 0;
    switch (event) {
    case ComMessage_Event_RESPONSE: {
        Buffer *b = answer ? &answer->body : nullptr;
        uint8_t status = 0;
        uint8_t denied = 0;
        uint8_t reason = 0;
        if (!b || Buffer_ReadUInt8(b, &status) != 0) {
            SENDER_ERR("wComSegment_RequestCallback: Buffer_Read success error!");
        } else if (status == 0) {
            if (Buffer_ReadUInt8(b, &denied) != 0) {
                SENDER_ERR("wComSegment_RequestCallback: Buffer_Read allow error!");
            } else {
                s->denied = denied;
                if (denied == 0) {
                    s->deadline = now + Span(s);
                    s->state = wComSegmentSender_State_Transfer;
                    return 1;
                }
                if (denied == 1) {
                    if (Buffer_ReadUInt8(b, &reason) != 0)
                        SENDER_ERR("wComSegment_RequestCallback: Buffer_Read reason error!");
                    else if (reason < wComSegmentSender_DeniedReason_Count)
                        (void)ComMessage_EventCallback(s->message, ComMessage_Event_ERROR, answer,
                                                       now);
                }
            }
        }
        return Back(s, wComSegmentSender_State_Request, now, kLongPause);
    }
    case ComMessage_Event_ERROR:
        SENDER_ERR("wComSegmentSender_RequestCallback: ComMessage_Event_ERROR");
        return Back(s, wComSegmentSender_State_Request, now, kLongPause);
    case ComMessage_Event_TIMEOUT:
        return Back(s, wComSegmentSender_State_Request, now, kLongPause);
    default:
        return 0;
    }
}

int wComSegmentSender_TransferCallback(void *user, uint32_t event, ComMessage *segment,
                                       ComMessage *answer, uint64_t now)
{
    (void)segment;
    auto *s = (wComSegmentSender *)user;
    if (!s)
        return 0;
    if (event == ComMessage_Event_REMOVED) {
        s->waiting = 0;
        return 0;
    }
    if (s->state != wComSegmentSender_State_Transfering)
        return 0;
    switch (event) {
    case ComMessage_Event_RESPONSE: {
        Buffer *b = answer ? &answer->body : nullptr;
        uint8_t status = 0;
        uint32_t taken = 0;
        if (!b || Buffer_ReadUInt8(b, &status) != 0) {
            SENDER_ERR("wComSegmentSender_TransferCallback: Buffer_Read success error!");
        } else if (status == 0) {
            if (Buffer_ReadUInt32(b, &taken) != 0) {
                SENDER_ERR("wComSegmentSender_TransferCallback: Buffer_Read bytesWritten error!");
            } else if (taken != 0 && s->message && taken <= s->message->body.unread) {
                // A peer that claims more than is left cannot be followed; the
                // read cursor would not move and the chunk would go out for good.
                (void)Buffer_ForwardRead(&s->message->body, taken);
                s->deadline = now + Span(s);
                s->state = wComSegmentSender_State_Transfer;
                return 1;
            }
        }
        return Back(s, wComSegmentSender_State_Error, now, kShortPause);
    }
    case ComMessage_Event_ERROR:
        SENDER_ERR("wComSegmentSender_TransferCallback: ComMessage_Event_ERROR");
        return Back(s, wComSegmentSender_State_Transfer, now, kShortPause);
    case ComMessage_Event_TIMEOUT:
        return Back(s, wComSegmentSender_State_Transfer, now, kShortPause);
    default:
        return 0;
    }
}

int wComSegmentSender_ConfirmCallback(void *user, uint32_t event, ComMessage *segment,
                                      ComMessage *answer, uint64_t now)
{
    (void)segment;
    auto *s = (wComSegmentSender *)user;
    if (!s)
        return 0;
    if (event == ComMessage_Event_REMOVED) {
        s->waiting = 0;
        return 0;
    }
    if (s->state != wComSegmentSender_State_Confirming)
        return 0;
    switch (event) {
    case ComMessage_Event_RESPONSE: {
        uint8_t status = 0;
        if (!answer || Buffer_ReadUInt8(&answer->body, &status) != 0) {
            SENDER_ERR("wComSegmentSender_ConfirmCallback: Buffer_Read success error!");
            return Back(s, wComSegmentSender_State_Confirm, now, kShortPause);
        }
        if (status == 0) {
            // The message is handed back at once: the peer's answer to it
            // (a Response, a ConfirmAck) follows this answer on the link and
            // must find it waiting, not SEGMENTED.
            ComMessage *m = s->message;
            s->confirmed = 1;
            HandBack(s, now);
            (void)ComMessage_EventCallback(m, ComMessage_Event_CONFIRMED, nullptr, now);
            return 1;
        }
        (void)Back(s, wComSegmentSender_State_Request, now, kShortPause);
        return 1;
    }
    case ComMessage_Event_ERROR:
    case ComMessage_Event_TIMEOUT:
        return Back(s, wComSegmentSender_State_Confirm, now, kShortPause);
    default:
        return 0;
    }
}

// ---- callbacks of others ------------------------------------------------------------------

void wComSegmentSender_RemoveCallbacks(wComSegmentSender *sender, void *user)
{
    if (sender && sender->message)
        (void)ComMessage_RemoveCallback(sender->message, user);
}

// wComLink: frames over a byte carrier with keep-alive and the optional hello
// handshake; stepped by its owner's task, one bounded read and write per step.

#include "Libs/wCom/wComLink.h"

#include <algorithm>
#include <cstring>

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

static const char s_Tag[] = "wComLink";

static constexpr uint32_t kReadChunk = 512;
// Serves twice: how long a sent hello waits for its answer, and how long a received answer permits
// data.
static constexpr uint64_t kHelloMs = 1000;
static constexpr uint64_t kKeepAliveMs = 1000;
static constexpr uint64_t kStatisticsMs = 1000;
// The most body bytes a frame buffer holds: 5 head bytes and 2 CRC bytes
// around it, whatever the owner puts in the limit.
static constexpr uint32_t kBodyRoom = wComLink_FRAME_BYTES - wComLink_HEAD_SIZE - 2;

static void ResetFrameAll(wComLinkFrame *frame)
{
    memset(frame, 0, sizeof(*frame));
    frame->enabled = 1;
}

// ---- life cycle -------------------------------------------------------------------

int wComLink_Initialize(wComLink *link, void *user, wComLink_ConnectFn connect,
                        wComLink_ReadFn read, wComLink_WriteFn write,
                        wComLink_DisconnectFn disconnect)
{
    if (!link)
        return -1;
    uint64_t now = SystemMonotonicMS(nullptr);
    memset(link, 0, sizeof(*link));
    link->user = user;
    link->Connect = connect;
    link->Read = read;
    link->Write = write;
    link->Disconnect = disconnect;
    link->limit = ComMessage_MAX_SIZE;
    link->up = connect ? 0 : 1;
    link->sendPaused = 0;
    ResetFrameAll(&link->rx);
    ResetFrameAll(&link->tx);
    link->keepAliveDeadline = now;
    // Zero is already past, so the first wComLink_Work calls Connect at once; a link without
    // Connect starts with a full receive time-out instead.
    link->receiveDeadline = connect ? 0 : now + wComLink_RECEIVE_TIMEOUT_MS;
    // Zero would turn the statistics off; 1 makes the first roll due on the first work step.
    link->statisticsDeadline = 1;
    return 0;
}

int wComLink_InitializePtr(void *user, wComLink_ConnectFn connect, wComLink_ReadFn read,
                           wComLink_WriteFn write, wComLink_DisconnectFn disconnect, wComLink **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    wComLink *link = (wComLink *)WAllocator_Alloc(sizeof(wComLink));
    if (!link)
        return -1;
    wComLink_Initialize(link, user, connect, read, write, disconnect);
    *out = link;
    return 0;
}

void wComLink_Dispose(wComLink *link)
{
    (void)link;
}

void wComLink_DisposePtr(wComLink **holder)
{
    if (!holder || !*holder)
        return;
    wComLink_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- frames -----------------------------------------------------------------------------

void wComLink_ResetBuffer(wComLinkFrame *frame)
{
    if (!frame)
        return;
    frame->ready = 0;
    frame->kind = 0;
    frame->cursor = 0;
    frame->length = 0;
}

int wComLink_PrepareBuffer(wComLinkFrame *frame, uint8_t kind)
{
    if (!frame)
        return -1;
    // On entry length counts the body bytes already placed after the head; on return it counts the
    // frame bytes still to write, so 10 becomes 17. Preparing a frame a second time would
    // therefore count its head and CRC as body.
    uint16_t n = frame->length;
    if (n > (uint16_t)ComMessage_MAX_SIZE)
        return -1;
    frame->kind = kind;
    frame->length = (uint16_t)wComFrame_Seal(frame->bytes, kind, n);
    frame->ready = 1;
    frame->cursor = 0;
    return 0;
}

// A frame without body (keep-alive, hello, hello answer), ready to write.
static void PrepareEmpty(wComLinkFrame *frame, uint8_t kind)
{
    wComLink_ResetBuffer(frame);
    wComLink_PrepareBuffer(frame, kind);
}

// ---- receiving ---------------------------------------------------------------------------

static void HandleFrame(wComLink *link, uint64_t now)
{
    wComLinkFrame *rx = &link->rx;
    // A frame whose CRCs hold renews the deadline whatever its kind, which keeps the link up while
    // no data flows.
    link->receiveDeadline = now + wComLink_RECEIVE_TIMEOUT_MS;
    link->completeFrames++;
    switch (rx->kind) {
    case wComLink_KIND_DATA: {
        rx->counters.frames++;
        if (!link->upper.MessageReceived)
            return;
        uint16_t n = wComFrame_BodyLength(rx->bytes);
        ComMessage message;
        ComMessage_Clear(&message);
        message.state = ComMessage_State_RECEIVED;
        if (n > 0) {
            // The body points into the receive frame and is no copy, so whoever wants to keep the
            // bytes has to copy them during the call. The write position is moved by n so that
            // they count as content.
            Buffer_Set(&message.body, rx->bytes + wComLink_HEAD_SIZE, n);
            Buffer_ForwardWrite(&message.body, n);
        }
        link->upper.MessageReceived(link->upper.user, &message, now);
        // The message lives only for the call; a body the layer above
        // allocated in its place is not kept.
        ComMessage_Dispose(&message);
        return;
    }
    case wComLink_KIND_HELLO:
        // Nothing in the work step clears this again: once a hello has come, data goes out only
        // after the peer has answered a hello of this side.
        link->peerUsesHello = 1;
        link->answerOwed = 1;
        return;
    case wComLink_KIND_HELLO_ANSWER:
        link->answerReceived = 1;
        link->helloDeadline = now + kHelloMs;
        return;
    default:  // keep-alive: the deadline above is all it does
        return;
    }
}

// Appends up to need of the n bytes at *p to the receive frame; steps *p and
// *n past what it took.
static void Take(wComLinkFrame *rx, const uint8_t **p, uint32_t *n, uint32_t need)
{
    // Takes less than needed when the block ends inside a field; the state then stays put and the
    // next block goes on at the cursor.
    const uint32_t take = std::min(*n, need);
    memcpy(rx->bytes + rx->cursor, *p, take);
    rx->cursor = (uint16_t)(rx->cursor + take);
    rx->length = rx->cursor;
    *p += take;
    *n -= take;
}

// Runs the receiver over a block of bytes as they came, taking each field as
// one run. The Idle, CRCFailed and Complete states take no byte, so a byte
// that ends a bad frame is still looked at as a possible kind byte.
static void ReceiveBlock(wComLink *link, const uint8_t *p, uint32_t n, uint64_t now)
{
    wComLinkFrame *rx = &link->rx;
    // Capped by the buffer as well, so that head, body and CRC of an accepted frame fit into
    // rx->bytes.
    const uint32_t limit = std::min<uint32_t>(link->limit, kBodyRoom);
    while (n > 0) {
        switch (link->receiveState) {
        case wComLink_Receive_Idle:
            wComLink_ResetBuffer(rx);
            link->receiveState = wComLink_Receive_Preamble;
            continue;
        case wComLink_Receive_CRCFailed:
        case wComLink_Receive_Complete:
            link->receiveState = wComLink_Receive_Idle;
            continue;
        case wComLink_Receive_Preamble: {
            const uint32_t skip = wComFrame_Hunt(p, n);
            p += skip;
            n -= skip;
            if (n == 0)
                return;
            rx->kind = p[0];
            rx->cursor = 0;
            Take(rx, &p, &n, 1);
            link->receiveState = wComLink_Receive_Header;
            continue;
        }
        case wComLink_Receive_Header: {
            Take(rx, &p, &n, wComLink_HEAD_SIZE - rx->cursor);
            if (rx->cursor < wComLink_HEAD_SIZE)
                return;
            if (!wComFrame_CheckHead(rx->bytes, nullptr, nullptr)) {
                // The head bytes are already consumed, so the hunt resumes with the byte after
                // them. Unlike a bad body CRC, this is not counted as a failure.
                link->receiveState = wComLink_Receive_CRCFailed;
                continue;
            }
            const uint16_t body = wComFrame_BodyLength(rx->bytes);
            // Checked before a body byte is stored. An oversized frame is dropped on its head
            // alone, and the bytes of its body are then hunted through for kind bytes.
            if (body > limit) {
                link->receiveState = wComLink_Receive_Idle;
                continue;
            }
            if (body == 0) {
                link->receiveState = wComLink_Receive_Complete;
                HandleFrame(link, now);
                link->receiveState = wComLink_Receive_Idle;
                continue;
            }
            link->receiveState = wComLink_Receive_Body;
            continue;
        }
        case wComLink_Receive_Body: {
            // With a 3-byte body this is 8, and the CRC state then collects up to 10. Either field
            // may be split across reads.
            const uint32_t end = wComLink_HEAD_SIZE + wComFrame_BodyLength(rx->bytes);
            Take(rx, &p, &n, end - rx->cursor);
            if (rx->cursor >= end)
                link->receiveState = wComLink_Receive_CRC;
            continue;
        }
        case wComLink_Receive_CRC: {
            const uint16_t body = wComFrame_BodyLength(rx->bytes);
            const uint32_t size = wComFrame_Size(body);
            Take(rx, &p, &n, size - rx->cursor);
            if (rx->cursor < size)
                return;
            if (!wComFrame_CheckBody(rx->bytes, body)) {
                rx->counters.failures++;
                link->receiveState = wComLink_Receive_CRCFailed;
                continue;
            }
            link->receiveState = wComLink_Receive_Complete;
            HandleFrame(link, now);
            link->receiveState = wComLink_Receive_Idle;
            continue;
        }
        default:
            link->receiveState = wComLink_Receive_Idle;
            continue;
        }
    }
}

void wComLink_ProcessRead(wComLink *link, uint64_t now)
{
    if (!link || !link->Read)
        return;
    uint8_t chunk[kReadChunk];
    link->rx.counters.calls++;
    int got = link->Read(link->user, chunk, kReadChunk);
    if (got <= 0)
        return;
    // A carrier that reports more than it was asked for must not lead the receiver past the end of
    // chunk.
    uint32_t count = std::min<uint32_t>((uint32_t)got, kReadChunk);
    link->rx.counters.bytes += count;
    ReceiveBlock(link, chunk, count, now);
}

// ---- sending ------------------------------------------------------------------------------

void wComLink_ProcessWrite(wComLink *link, uint64_t now)
{
    if (!link)
        return;
    wComLinkFrame *tx = &link->tx;
    tx->counters.calls++;
    if (!tx->ready || !tx->enabled)
        return;
    if (tx->length > 0) {
        if (!link->Write) {
            // Nowhere to write to: the frame cannot leave, so it is let go
            // rather than blocking every later frame.
            tx->length = 0;
        } else {
            // cursor is the offset of the first unsent byte and length is what remains: if 10 of
            // 17 bytes are taken, the next step writes 7 from offset 10. A result of 0 or less
            // leaves the frame as it is for another try.
            int wrote = link->Write(link->user, tx->bytes + tx->cursor, tx->length);
            if (wrote > 0) {
                uint16_t taken = (uint16_t)std::min<uint32_t>((uint32_t)wrote, tx->length);
                tx->cursor = (uint16_t)(tx->cursor + taken);
                tx->length = (uint16_t)(tx->length - taken);
                tx->counters.bytes += taken;
                // A send-only link stays up while it writes.
                if (!link->rx.enabled)
                    link->receiveDeadline = now + wComLink_RECEIVE_TIMEOUT_MS;
            }
        }
    }
    if (tx->length == 0) {
        tx->counters.frames++;
        wComLink_ResetBuffer(tx);
    }
}

// Takes the link down; a link that was up says why.
static void GoDown(wComLink *link, uint64_t now, const char *reason)
{
    // Only the log line depends on the old state; Disconnect and UpDown also run when a link that
    // is already down fails to connect again.
    if (link->up)
        VLOG(VLOG_WRN, s_Tag, "wComLink: the link is down: %s", reason);
    if (link->Disconnect)
        link->Disconnect(link->user);
    link->up = 0;
    // On a link that is down, the deadline serves as the pause before the next Connect.
    link->receiveDeadline = now + wComLink_RECEIVE_TIMEOUT_MS;
    // The hook gets 1 for down and, in GoUp, 0 for up; the up flag is changed first so that the
    // hook finds the new state.
    if (link->UpDown)
        link->UpDown(link->upDownUser, 1, now);
}

static void GoUp(wComLink *link, uint64_t now)
{
    link->receiveDeadline = now + wComLink_RECEIVE_TIMEOUT_MS;
    link->up = 1;
    if (link->UpDown)
        link->UpDown(link->upDownUser, 0, now);
}

static void RollStatistics(wComLinkFrame *frame)
{
    frame->lastSecond = frame->counters;
    memset(&frame->counters, 0, sizeof(frame->counters));
}

// Asks the layer above for a body, built in place after the 5 head bytes.
static void DataStep(wComLink *link, uint64_t now)
{
    if (!link->upper.NextMessage)
        return;
    wComLinkFrame *tx = &link->tx;
    wComLink_ResetBuffer(tx);
    uint8_t *area = tx->bytes + wComLink_HEAD_SIZE;
    ComMessage &message = link->txMessage;
    message.proto = ComMessage_ProtoType_WCOM;
    Buffer_Set(&message.body, area, (uint32_t)ComMessage_MAX_SIZE);
    int r = link->upper.NextMessage(link->upper.user, &message, now);
    if (r == 1) {
        uint32_t n = message.body.written;
        if (message.body.memory != area) {
            // The layer above gave the body memory of its own; the frame
            // still carries the bytes when they fit.
            if (n <= (uint32_t)ComMessage_MAX_SIZE && message.body.memory)
                memcpy(area, message.body.memory, n);
            else
                r = 0;
        }
        if (r == 1) {
            tx->length = (uint16_t)n;
            link->keepAliveDeadline = now + kKeepAliveMs;
            wComLink_PrepareBuffer(tx, wComLink_KIND_DATA);
            // One answer permits one data frame: towards a hello peer, the next one waits for a
            // new hello and its answer.
            link->helloSent = 0;
            link->answerReceived = 0;
            link->helloDeadline = now + kHelloMs;
        }
    }
    ComMessage_Dispose(&message);
}

// A step handles statistics, the receive deadline, one read and at most one write, in that order.
// Reading comes before sending so that a hello answer just received can open the way for data in
// the same step. At most one new frame is built per step, and an unfinished one keeps new ones
// back.
void wComLink_Work(wComLink *link, uint64_t now)
{
    if (!link)
        return;
    if (link->statisticsDeadline && now >= link->statisticsDeadline) {
        link->statisticsDeadline = now + kStatisticsMs;
        RollStatistics(&link->rx);
        RollStatistics(&link->tx);
    }
    if (!link->rx.enabled && !link->tx.enabled) {
        // Runs once when both directions are switched off. The receive deadline is left alone, so
        // after a direction is enabled again the link comes up only when that deadline has passed.
        if (link->up) {
            if (link->Disconnect)
                link->Disconnect(link->user);
            link->up = 0;
            if (link->UpDown)
                link->UpDown(link->upDownUser, 1, now);
        }
        return;
    }
    if (now >= link->receiveDeadline) {
        // The hello state belongs to the connection that ended. peerUsesHello is kept, so a known
        // hello peer is greeted again before it gets data.
        link->helloSent = 0;
        link->answerReceived = 0;
        link->answerOwed = 0;
        if (link->up)
            GoDown(link, now, "nothing received within the receive time-out");
        if (link->Connect) {
            int r = link->Connect(link->user);
            if (r == 0) {
                GoUp(link, now);
            } else if (r == 2) {
                // Result 2 does not move the deadline. A link that was already down is past it and
                // calls Connect again on the next step; one taken down just above waits out its
                // new time-out first.
                if (!link->up)
                    return;
            } else {
                GoDown(link, now, "its line could not be opened");
                return;
            }
        } else {
            // With no line to open, a link that timed out is reported down and up again within the
            // same step.
            GoUp(link, now);
        }
    }
    if (!link->up)
        return;
    if (link->rx.enabled)
        wComLink_ProcessRead(link, now);

    wComLinkFrame *tx = &link->tx;
    // The pause stops sending only, since the read has already run. A frame in progress is
    // dropped, even when part of it has been written.
    if (link->sendPaused) {
        if (tx->ready)
            wComLink_ResetBuffer(tx);
        return;
    }
    if (!tx->enabled)
        return;
    // An unfinished frame goes before everything else, keep-alives included, because other bytes
    // in between would break it for the receiver.
    if (tx->ready) {
        wComLink_ProcessWrite(link, now);
        return;
    }
    if (now >= link->keepAliveDeadline) {
        link->keepAliveDeadline = now + kKeepAliveMs;
        if (link->peerUsesHello) {
            // A hello peer gets hellos, not keep-alives.
            link->helloSent = 0;
            link->answerReceived = 0;
            link->answerOwed = 0;
        } else {
            PrepareEmpty(tx, wComLink_KIND_KEEPALIVE);
        }
        // In the hello case no frame is ready, so this only counts a call; the new hello follows
        // on a later step.
        wComLink_ProcessWrite(link, now);
        return;
    }
    if (link->peerUsesHello) {
        // The owed answer goes before this side's own hello, so two peers that greet each other at
        // the same time do not both keep waiting.
        if (link->answerOwed) {
            link->keepAliveDeadline = now + kKeepAliveMs;
            link->answerOwed = 0;
            PrepareEmpty(tx, wComLink_KIND_HELLO_ANSWER);
            wComLink_ProcessWrite(link, now);
            return;
        }
        if (link->answerReceived) {
            // While the answer is fresh, control falls through to DataStep. When it has expired,
            // this step may still send data, and the next hello starts on a later step.
            if (now >= link->helloDeadline) {
                link->helloSent = 0;
                link->answerReceived = 0;
            }
        } else if (link->helloSent) {
            // After 1000 ms without an answer the flag drops and a later step sends the hello
            // anew. Until an answer comes, the layer above is not asked for data.
            if (now >= link->helloDeadline)
                link->helloSent = 0;
            wComLink_ProcessWrite(link, now);
            return;
        } else {
            link->helloSent = 1;
            link->helloDeadline = now + kHelloMs;
            link->answerReceived = 0;
            link->keepAliveDeadline = now + kKeepAliveMs;
            PrepareEmpty(tx, wComLink_KIND_HELLO);
            wComLink_ProcessWrite(link, now);
            return;
        }
    }
    DataStep(link, now);
    wComLink_ProcessWrite(link, now);
}

// ---- queries -------------------------------------------------------------------------

int wComLink_GetMaxSize(void *user, ComMessage *message)
{
    wComLink *link = (wComLink *)user;
    if (!link)
        return 0;
    // The lower layer's answer replaces the link's own limit; the smaller of the two is not taken.
    if (link->lower.GetMaxSize)
        return link->lower.GetMaxSize(link->lower.user, message);
    return (int)link->limit;
}

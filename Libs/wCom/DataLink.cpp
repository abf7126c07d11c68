// DataLink: frames over the cloud client's TCP carrier, with the connection
// state machine that reconnects after silence, write stalls and failures.

#include "Libs/wCom/DataLink.h"

#include <algorithm>
#include <cstring>

#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComFrame.h"

// Moves frames between a byte carrier and the layer above, driven by DataLink_Work, which runs one
// state per call and stores the state it returns. A connected pass reads one block, parses it into
// rx and hands data bodies up, then either writes a piece of tx or, when tx is empty, builds the
// next frame there. All timing comes from the caller's now in milliseconds, and a stored wait or
// receive deadline of 0 means none is set. A lost link passes through Disconnect and Disconnected,
// which empties both frames, and starts again at Idle.
static const char *const s_Tag = "DataLink";

// Longest silence between two valid frames on a connected link; it also bounds a connect that
// stays under way.
static constexpr uint64_t kReceiveTimeoutMs = 6000;
static constexpr uint64_t kWriteStallMs = 6000;
// A third of the receive timeout, so a peer with the same timeout gets about three chances to hear
// a quiet link before dropping it.
static constexpr uint64_t kKeepAliveMs = 2000;
static constexpr uint64_t kRetryMs = 100;
static constexpr uint64_t kDisconnectedMs = 1000;
// Most bytes offered to the carrier in one pass: a frame of 450 bytes needs at least three passes
// (200, 200, 50), with a read before each.
static constexpr uint32_t kWriteChunk = 200;
static constexpr uint32_t kHead = wComLink_HEAD_SIZE;
// While the layer above writes a body, the frame buffer ends after the head
// and the largest body, so the body CRC always has its two bytes.
static constexpr uint32_t kBuildRoom = kHead + (uint32_t)ComMessage_MAX_SIZE;

// Indexed by the state value, so the order must follow the state constants; the same holds for the
// read states below.
static const char *const s_StateNames[] = {
    "Idle", "Connecting", "Connected", "NothingToDo", "Disconnect", "Disconnected", "Timeout", "Error",
};
static const char *const s_ReadStateNames[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"};

// ---- texts and frames ------------------------------------------------------------

const char *DataLink_StateToString(uint32_t state)
{
    return state < sizeof(s_StateNames) / sizeof(s_StateNames[0]) ? s_StateNames[state] : "Unknown";
}

const char *DataLink_ReadStateToString(uint32_t state)
{
    return state < sizeof(s_ReadStateNames) / sizeof(s_ReadStateNames[0]) ? s_ReadStateNames[state]
                                                                           : "Unknown";
}

void DataLink_ResetMessageBuffer(DataLinkFrame *frame)
{
    if (!frame)
        return;
    // A body the layer above may have put in place of the frame bytes is
    // released (Buffer_Free only lets go of memory it does not own).
    Buffer_Free(&frame->message.body);
    frame->kind = 0;
    frame->length = 0;
    memset(frame->bytes, 0, sizeof(frame->bytes));
    ComMessage_Clear(&frame->message);
    // Protocol and body are set after the clear so that it cannot undo them. The body then borrows
    // the frame's own bytes, with nothing written and nothing unread.
    frame->message.proto = ComMessage_ProtoType_WCOM;
    Buffer_Set(&frame->message.body, frame->bytes, DataLink_FRAME_BYTES);
}

// ---- life cycle -------------------------------------------------------------------

int DataLink_Initialize(DataLink *link)
{
    if (!link)
        return -1;
    // Wipes the record without releasing anything, so it is meant for new or disposed links. The
    // hooks of the layer above are null afterwards and have to be set later.
    memset(link, 0, sizeof(*link));
    link->readingEnabled = 1;
    DataLink_ResetMessageBuffer(&link->rx);
    DataLink_ResetMessageBuffer(&link->tx);
    link->peerHelloReceived = 0;
    link->helloAnswerReceived = 0;
    return 0;
}

int DataLink_InitializePtr(DataLink **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    DataLink *link = (DataLink *)WAllocator_Alloc(sizeof(DataLink));
    if (!link)
        return -1;
    DataLink_Initialize(link);
    *out = link;
    return 0;
}

int DataLink_Setup(DataLink *link, const DataLinkCarrier *carrier)
{
    if (!link)
        return -1;
    // The hooks are copied, so the caller's struct may go away, but what its user pointer refers
    // to must outlive the link's use of it.
    if (carrier)
        link->carrier = *carrier;
    else
        memset(&link->carrier, 0, sizeof(link->carrier));
    // A carrier that has no connect step counts as connected from the start, so the first
    // DataLink_Work already reads and writes.
    if (!link->carrier.Connect)
        link->state = DataLink_State_Connected;
    return 0;
}

void DataLink_Dispose(DataLink *link)
{
    if (!link)
        return;
    // Runs in whatever state the link is, so the carrier must accept it without an open
    // connection. The hooks are wiped last, which makes a second disposal skip this call.
    if (link->carrier.Disconnect)
        link->carrier.Disconnect(link->carrier.user);
    link->waitUntil = 0;
    link->receiveDeadline = 0;
    link->keepAliveDeadline = 0;
    link->lastWriteProgress = 0;
    link->state = DataLink_State_Idle;
    link->previousState = DataLink_State_Idle;
    link->readState = DataLink_ReadState_Idle;
    link->previousReadState = DataLink_ReadState_Idle;
    DataLink_ResetMessageBuffer(&link->rx);
    DataLink_ResetMessageBuffer(&link->tx);
    memset(&link->carrier, 0, sizeof(link->carrier));
}

void DataLink_DisposePtr(DataLink **holder)
{
    if (!holder || !*holder)
        return;
    DataLink_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- receiving ---------------------------------------------------------------------------

void DataLink_HandleIncommingPacket(DataLink *link, uint64_t now)
{
    if (!link)
        return;
    DataLinkFrame *rx = &link->rx;
    // Any frame that passed its checks proves the peer alive, whatever its kind, so keep-alives
    // and unknown kinds extend the deadline too.
    link->receiveDeadline = now + kReceiveTimeoutMs;
    switch (rx->kind) {
    case wComLink_KIND_DATA: {
        // An empty data frame only counts as a sign of life and is not passed up.
        uint16_t n = rx->length;
        if (n == 0 || !link->upper.MessageReceived)
            return;
        Buffer *body = &rx->message.body;
        // The layer above sees the body bytes only: the head is stepped over
        // and the body CRC is not part of the payload.
        Buffer_ReverseWrite(body, 2);
        // For a body of 10 bytes, 17 were written (5 head, 10 body, 2 CRC): the step back leaves
        // 15, and reading from 5 gives exactly the 10.
        Buffer_SetReadAddress(body, kHead);
        // The message is on loan for this call: rx is reset when the next frame begins, so the
        // layer above must use or copy the bytes before it returns.
        link->upper.MessageReceived(link->upper.user, &rx->message, now);
        return;
    }
    case wComLink_KIND_HELLO:
        link->peerHelloReceived = 1;
        return;
    case wComLink_KIND_HELLO_ANSWER:
        link->helloAnswerReceived = 1;
        return;
    default:
        return;
    }
}

static void SetReadState(DataLink *link, uint32_t state)
{
    link->previousReadState = link->readState;
    link->readState = state;
}

static void Complete(DataLink *link, uint64_t now)
{
    DataLink_HandleIncommingPacket(link, now);
    SetReadState(link, DataLink_ReadState_Idle);
}

// Appends up to need of the n bytes at *p to the receive frame; steps *p and
// *n past what it took.
static void Take(Buffer *body, const uint8_t **p, uint32_t *n, uint32_t need)
{
    // A field split over two reads is taken in pieces; callers work out need from body->written,
    // so the next block carries on where this one ended.
    const uint32_t take = std::min(*n, need);
    (void)Buffer_AddBuffer(body, *p, take);
    *p += take;
    *n -= take;
}

// Runs the receiver over a block of bytes as they came, taking each field as
// one run. Idle and CRCFailed take no byte, so a byte that ends a bad frame
// is still looked at as a possible kind byte.
static void ReceiveBlock(DataLink *link, const uint8_t *p, uint32_t n, uint64_t now)
{
    DataLinkFrame *rx = &link->rx;
    Buffer *body = &rx->message.body;
    // The progress lives in readState and rx, not in locals, so a frame may span several calls and
    // one block may hold several frames.
    while (n > 0) {
        switch (link->readState) {
        case DataLink_ReadState_Idle:
        case DataLink_ReadState_CRCFailed:
            SetReadState(link, link->readState == DataLink_ReadState_Idle ? DataLink_ReadState_Preamble
                                                                           : DataLink_ReadState_Idle);
            continue;
        case DataLink_ReadState_Preamble: {
            // Skips the bytes that cannot start a frame; when none can, the whole block is used up
            // and the hunt goes on with the next one.
            const uint32_t skip = wComFrame_Hunt(p, n);
            p += skip;
            n -= skip;
            if (n == 0)
                return;
            // Resetting here rather than after the previous frame puts body->written at 0, on
            // which the length sums of the later states rest.
            DataLink_ResetMessageBuffer(rx);
            rx->kind = p[0];
            Take(body, &p, &n, 1);
            SetReadState(link, DataLink_ReadState_Header);
            continue;
        }
        case DataLink_ReadState_Header: {
            // The kind byte is already in, so 4 of the 5 head bytes are due. If only 2 arrive,
            // written is 3 and the next block supplies the other 2.
            Take(body, &p, &n, kHead - body->written);
            if (body->written < kHead)
                return;
            uint16_t crcIn = 0;
            uint16_t crcCalc = 0;
            if (!wComFrame_CheckHead(rx->bytes, &crcIn, &crcCalc)) {
                VLOG_LIMITED(VLOG_ERR, s_Tag, "DataLink Header CRC Failed! crc_in: 0x%04X crc_calc: 0x%04X",
                             (unsigned)crcIn, (unsigned)crcCalc);
                // The head bytes are used up by now; the hunt resumes at the byte after them.
                SetReadState(link, DataLink_ReadState_CRCFailed);
                continue;
            }
            uint16_t length = wComFrame_BodyLength(rx->bytes);
            // This bound keeps the body and its CRC inside the frame's bytes, so it has to come
            // before any body byte is taken.
            if (length > (uint16_t)ComMessage_MAX_SIZE) {
                VLOG_LIMITED(VLOG_WRN, s_Tag, "Warning! wComLink RX exceeded ComMessage_MAX_SIZE (%i)! > %u",
                             ComMessage_MAX_SIZE, (unsigned)length);
                SetReadState(link, DataLink_ReadState_Idle);
                continue;
            }
            rx->length = length;
            // A frame without a body carries no body CRC, so the head alone completes it.
            if (length == 0)
                Complete(link, now);
            else
                SetReadState(link, DataLink_ReadState_Body);
            continue;
        }
        case DataLink_ReadState_Body:
            // When the block runs out here the state stays Body, and body->written records how
            // much is still due.
            Take(body, &p, &n, kHead + rx->length - body->written);
            if (body->written >= kHead + rx->length)
                SetReadState(link, DataLink_ReadState_CRC);
            continue;
        case DataLink_ReadState_CRC: {
            const uint32_t size = wComFrame_Size(rx->length);
            Take(body, &p, &n, size - body->written);
            if (body->written < size)
                return;
            // Nothing reaches the layer above or extends the receive deadline until this check has
            // passed.
            if (!wComFrame_CheckBody(rx->bytes, rx->length)) {
                VLOG_LIMITED(VLOG_ERR, s_Tag, "DataLink Body CRC Failed");
                SetReadState(link, DataLink_ReadState_CRCFailed);
                continue;
            }
            Complete(link, now);
            continue;
        }
        default:
            SetReadState(link, DataLink_ReadState_Idle);
            continue;
        }
    }
}

void DataLink_Work_Connected_Read(DataLink *link, uint64_t now)
{
    if (!link)
        return;
    link->dataReadThisPass = 0;
    // Switching reading off does not stop the receive deadline: a connected link left that way for
    // 6000 ms is dropped.
    if (!link->carrier.Read || !link->readingEnabled)
        return;
    uint8_t chunk[DataLink_FRAME_BYTES];
    int got = link->carrier.Read(link->carrier.user, chunk, DataLink_FRAME_BYTES);
    // Nothing to read and a failed read look the same here; a dead connection shows through the
    // receive deadline or a write stall.
    if (got <= 0)
        return;
    link->dataReadThisPass = 1;
    // Guards the parser against a carrier that reports more bytes than the chunk holds.
    uint32_t count = std::min<uint32_t>((uint32_t)got, DataLink_FRAME_BYTES);
    ReceiveBlock(link, chunk, count, now);
}

// ---- sending ------------------------------------------------------------------------------

// Writes kind, body length and head CRC into the 5 reserved bytes, appends
// the body CRC when there is a body, and puts the read cursor (the next byte
// to write) on the first byte.
static void FinishFrame(DataLinkFrame *tx, uint8_t kind, uint16_t n)
{
    tx->kind = kind;
    tx->length = n;
    const uint32_t size = wComFrame_Seal(tx->bytes, kind, n);
    // Setting the buffer again returns both cursors to the start and lifts the smaller build
    // limit; stepping the write cursor by size then makes exactly the sealed bytes unread, which
    // is what the writer sends.
    Buffer_Set(&tx->message.body, tx->bytes, DataLink_FRAME_BYTES);
    Buffer_ForwardWrite(&tx->message.body, size);
}

// Tries a data frame, then a due keep-alive, then leaves tx empty. It overwrites tx, so it may run
// only when nothing in it is unread.
void DataLink_Work_Connected_NextOutgoing(DataLink *link, uint64_t now)
{
    if (!link)
        return;
    DataLinkFrame *tx = &link->tx;
    DataLink_ResetMessageBuffer(tx);
    Buffer *body = &tx->message.body;
    Buffer_Set(body, tx->bytes, kBuildRoom);
    // Both cursors start past the head, so the layer above writes the body at its final place and
    // no copy is needed.
    Buffer_ForwardWrite(body, kHead);
    Buffer_SetReadAddress(body, kHead);
    int r = 0;
    if (link->upper.NextMessage)
        r = link->upper.NextMessage(link->upper.user, &tx->message, now);
    if (r == 1) {
        uint32_t n = 0;
        bool fits = true;
        // The address tells whether the layer above wrote in place. In that case written includes
        // the head: 25 written means a body of 20.
        if (body->memory == tx->bytes) {
            n = body->written - kHead;
        } else {
            // The layer above gave the body memory of its own: the frame
            // carries its bytes when they fit.
            n = body->written;
            fits = body->memory && n <= (uint32_t)ComMessage_MAX_SIZE;
            if (fits)
                memcpy(tx->bytes + kHead, body->memory, n);
            // Released after the copy, and also when the body does not fit; the message is then
            // not sent and the keep-alive check below takes over.
            Buffer_Free(body);
        }
        if (fits) {
            FinishFrame(tx, wComLink_KIND_DATA, (uint16_t)n);
            // A data frame proves the link alive as well as a keep-alive does, so it pushes the
            // next one back.
            link->keepAliveDeadline = now + kKeepAliveMs;
            return;
        }
    }
    DataLink_ResetMessageBuffer(tx);
    // The deadline is 0 on a new link, so its first pass without data sends a keep-alive at once.
    if (now >= link->keepAliveDeadline) {
        FinishFrame(tx, wComLink_KIND_KEEPALIVE, 0);
        link->keepAliveDeadline = now + kKeepAliveMs;
        return;
    }
    // Nothing to send: the frame stays empty.
    Buffer_Set(&tx->message.body, tx->bytes, DataLink_FRAME_BYTES);
}

uint32_t DataLink_Work_Connected_Write(DataLink *link, uint64_t now)
{
    if (!link)
        return DataLink_State_Error;
    Buffer *body = &link->tx.message.body;
    uint32_t pending = body->unread;
    // Building and writing are separate passes: the frame made here goes out from the next call
    // on. Having nothing to write counts as progress, so an idle link does not look stalled.
    if (pending == 0) {
        link->lastWriteProgress = now;
        DataLink_Work_Connected_NextOutgoing(link, now);
        return DataLink_State_Connected;
    }
    uint32_t count = std::min(pending, kWriteChunk);
    if (!link->carrier.Write) {
        // Without a write hook the frame is dropped, so the layer above keeps being drained
        // instead of sticking at one message.
        Buffer_Reset(body);
        return DataLink_State_Connected;
    }
    int wrote = link->carrier.Write(link->carrier.user, Buffer_GetReadPtr(body), count);
    // A short write is normal: the unread rest stays in tx and is offered again on the next pass.
    if (wrote > 0) {
        link->lastWriteProgress = now;
        (void)Buffer_ForwardRead(body, std::min<uint32_t>((uint32_t)wrote, count));
        return DataLink_State_Connected;
    }
    if (link->lastWriteProgress == 0)
        link->lastWriteProgress = now;
    uint64_t stalled = now - link->lastWriteProgress;
    // The first test covers a clock that is behind the stored time: with now 5000 and progress at
    // 5010 the unsigned difference would wrap to a huge stall.
    if (now < link->lastWriteProgress || stalled < kWriteStallMs)
        return DataLink_State_Connected;
    VLOG(VLOG_WRN, s_Tag, "DataLink: no write progress for %u ms (%u bytes pending), dropping the link",
         (unsigned)stalled, (unsigned)pending);
    link->lastWriteProgress = 0;
    return DataLink_State_Timeout;
}

// ---- the state machine ------------------------------------------------------------------

uint32_t DataLink_Work_Idle(DataLink *link, uint64_t now)
{
    (void)now;
    return link->carrier.Connect ? DataLink_State_Connecting : DataLink_State_Connected;
}

uint32_t DataLink_Work_Connecting(DataLink *link, uint64_t now)
{
    if (!link->carrier.Connect)
        return DataLink_State_Connected;
    // Called again on each pass through this state, so the hook both starts a connect and polls
    // it: 0 is up, 1 ended, 2 under way, anything else an error.
    int r = link->carrier.Connect(link->carrier.user);
    switch (r) {
    case 0:
        // Replaces the deadline that timed the connect, so the new connection has its full 6000 ms
        // for a first frame.
        link->receiveDeadline = now + kReceiveTimeoutMs;
        link->lastWriteProgress = now;
        SetReadState(link, DataLink_ReadState_Idle);
        return DataLink_State_Connected;
    case 1:
        return DataLink_State_Disconnect;
    case 2:
        // A connect that stays under way (a peer that never answers) is given
        // up after as long as a silent link, and begun afresh.
        if (link->receiveDeadline == 0)
            link->receiveDeadline = now + kReceiveTimeoutMs;
        else if (now >= link->receiveDeadline)
            return DataLink_State_Timeout;
        link->waitUntil = now + kRetryMs;
        return DataLink_State_Connecting;
    default:
        return DataLink_State_Error;
    }
}

uint32_t DataLink_Work_Connected(DataLink *link, uint64_t now)
{
    // Unset when the link reached this state without a connect step; the silence is then timed
    // from this first pass.
    if (link->receiveDeadline == 0) {
        link->receiveDeadline = now + kReceiveTimeoutMs;
    } else if (now >= link->receiveDeadline) {
        // The deadline lies 6000 ms after the last valid frame, or after the start of timing if
        // none came: with a deadline of 16000 and now at 16250, the log says 6250.
        VLOG(VLOG_WRN, s_Tag, "DataLink: no whole frame received for %u ms, dropping the link",
             (unsigned)(now - link->receiveDeadline + kReceiveTimeoutMs));
        return DataLink_State_Timeout;
    }
    DataLink_Work_Connected_Read(link, now);
    // Only the write decides the next state; the read before it acts through the deadline it
    // extends.
    return DataLink_Work_Connected_Write(link, now);
}

uint32_t DataLink_Work_Disconnect(DataLink *link, uint64_t now)
{
    (void)now;
    if (link->carrier.Disconnect)
        link->carrier.Disconnect(link->carrier.user);
    return DataLink_State_Disconnected;
}

uint32_t DataLink_Work_Disconnected(DataLink *link, uint64_t now)
{
    // Holds the following Idle state back for a second, which spaces out the attempts to
    // reconnect.
    link->waitUntil = now + kDisconnectedMs;
    link->peerHelloReceived = 0;
    link->helloAnswerReceived = 0;
    DataLink_ResetMessageBuffer(&link->rx);
    // A frame sent in part must not go on over the next connection, where the peer would receive
    // it from the middle.
    DataLink_ResetMessageBuffer(&link->tx);
    // The connecting state takes a nonzero value as a timer already running, so an old deadline
    // here would end the next attempt at once.
    link->receiveDeadline = 0;
    SetReadState(link, DataLink_ReadState_Idle);
    return DataLink_State_Idle;
}

// From here a new connect is at least 1100 ms away: 100 ms before Disconnect and 1000 ms before
// Idle. The error state takes the same path.
uint32_t DataLink_Work_Timeout(DataLink *link, uint64_t now)
{
    link->waitUntil = now + kRetryMs;
    return DataLink_State_Disconnect;
}

uint32_t DataLink_Work_Error(DataLink *link, uint64_t now)
{
    link->waitUntil = now + kRetryMs;
    return DataLink_State_Disconnect;
}

void DataLink_Work(DataLink *link, uint64_t now)
{
    if (!link)
        return;
    link->previousState = link->state;
    // A pending wait holds up the whole pass, the carrier's own Work hook included.
    if (link->waitUntil) {
        if (now < link->waitUntil)
            return;
        link->waitUntil = 0;
    }
    uint32_t next;
    switch (link->state) {
    case DataLink_State_Idle: next = DataLink_Work_Idle(link, now); break;
    case DataLink_State_Connecting: next = DataLink_Work_Connecting(link, now); break;
    case DataLink_State_Connected: next = DataLink_Work_Connected(link, now); break;
    case DataLink_State_NothingToDo: next = DataLink_State_Connected; break;
    case DataLink_State_Disconnect: next = DataLink_Work_Disconnect(link, now); break;
    case DataLink_State_Disconnected: next = DataLink_Work_Disconnected(link, now); break;
    case DataLink_State_Timeout: next = DataLink_Work_Timeout(link, now); break;
    case DataLink_State_Error: next = DataLink_Work_Error(link, now); break;
    default: next = DataLink_State_Error; break;
    }
    // Stored before the carrier's Work hook runs, so the hook already finds the new state.
    link->state = next;
    if (link->carrier.Work)
        link->carrier.Work(link->carrier.user, now);
}

void DataLink_Reconnect(DataLink *link)
{
    if (!link)
        return;
    // The other states already lead to a new connection, so a request made in them changes
    // nothing.
    if (link->state == DataLink_State_Connecting || link->state == DataLink_State_Connected ||
        link->state == DataLink_State_NothingToDo) {
        if (link->state != DataLink_State_Connecting)
            VLOG(VLOG_WRN, s_Tag, "DataLink: a reconnect was asked for, dropping the link");
        // Drops a pending connect retry, so the next DataLink_Work disconnects without delay; this
        // call itself does not touch the carrier.
        link->waitUntil = 0;
        link->state = DataLink_State_Disconnect;
    }
}

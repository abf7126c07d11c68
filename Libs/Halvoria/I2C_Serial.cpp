// I2C_Serial: frames to the display board and the link state machine that
// reads its answers, one byte per main-loop pass.

#include "Libs/Halvoria/I2C_Serial.h"

#include "Libs/Serial.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstring>

namespace {

// Turns device writes and reads into frames on a byte transport and runs the link that brings the
// answers back. I2C_Serial_WorkBridge opens the transport, drains it, waits for the board's hello
// byte and then handles at most one received byte per pass. A write or read sets a pending flag
// and remembers its address; the answer, a board restart or, for reads, a timeout clears the flag
// and leads to the handler in the address's slot. Answers carry no address, so this memory is what
// routes them, and a read is refused while another request is outstanding.
const char *s_Tag = "I2C_Serial";

constexpr uint8_t kFrameWrite = 0xFF;
constexpr uint8_t kFrameRead = 0xFE;
constexpr uint8_t kFrameReadReg = 0xFD;
// Sent alone when the link is idle, and also the closing byte of a write frame.
constexpr uint8_t kKeepAlive = 0x1F;

constexpr uint8_t kHello = 0x2D;
constexpr uint8_t kReply = 0x2C;
constexpr uint8_t kNack = 0x2E;
constexpr uint8_t kAck = 0x2F;

constexpr uint64_t kKeepAliveMs = 1000;
constexpr uint64_t kReadTimeoutMs = 250;
// Paces the wait for the hello byte; the running state is not slowed by it.
constexpr uint64_t kPollMs = 100;

// Kinds sent from here: 0 drained and waiting for hello, 1 link running, 2 transport closed for a
// restart, 3 frame not fully written, 4 input byte with its code. No event function means the
// report is dropped.
void Report(I2C_Serial *b, int kind, int code)
{
    if (b->event)
        b->event(b, kind, code, b->eventUser);
}

// The input code of a byte from the board, or -1.
int InputCode(uint8_t byte)
{
    switch (byte) {
    case 0x0A: return 0;
    case 0x0B: return 1;
    case 0x0C: return 2;
    case 0x0D: return 3;
    case 0x0E: return 7;
    case 0x0F: return 8;
    case 0xAD: return 4;
    case 0xBD: return 5;
    case 0xCD: return 6;
    default: return -1;
    }
}

// The slot of an address, or the lowest free one; none when full.
I2C_Serial_Slot *SlotFor(I2C_Serial *b, uint8_t address, bool *isNew)
{
    // The whole table is searched for the address before a free slot is taken. Otherwise a slot
    // freed lower down would give a registered device a second entry.
    for (auto &s : b->slots)
        if (s.used && s.address == address) {
            *isNew = false;
            return &s;
        }
    for (auto &s : b->slots)
        if (!s.used) {
            *isNew = true;
            return &s;
        }
    return nullptr;
}

// The slot of an address, a fresh one for a new address; none (logged) when
// the registry is full.
I2C_Serial_Slot *Claim(I2C_Serial *b, uint8_t address, bool forRead)
{
    if (!b)
        return nullptr;
    // Bit 0 is the direction, so 0x78 and 0x79 share one slot.
    address &= 0xFE;
    bool isNew = false;
    I2C_Serial_Slot *s = SlotFor(b, address, &isNew);
    if (!s) {
        if (forRead)
            VLOG(VLOG_ERR, s_Tag, "I2C_Serial registry full (%d slots); read handler for 0x%02X NOT set",
                 I2C_Serial_SLOTS, address);
        else
            VLOG(VLOG_ERR, s_Tag, "I2C_Serial registry full (%d slots); device 0x%02X NOT registered",
                 I2C_Serial_SLOTS, address);
        return nullptr;
    }
    // Only a new slot is reset, so the acknowledgement and read handlers of one address can be set
    // in either order without erasing each other.
    if (isNew)
        *s = I2C_Serial_Slot{1, address, nullptr, nullptr, nullptr, nullptr};
    return s;
}

void CompleteRead(I2C_Serial *b, const uint8_t *data, int length)
{
    if (!b->readPending)
        return;
    b->ready = 1;
    // Cleared before the handler runs, so the handler can already start the next read. A null data
    // pointer with length 0 tells it that the read failed.
    b->readPending = 0;
    for (auto &s : b->slots)
        if (s.used && s.address == b->readAddress && s.read) {
            s.read(s.readUser, b->readAddress, data, length);
            return;
        }
    VLOG(VLOG_ERR, s_Tag, "I2C_Serial read reply for 0x%02X dropped: no registered read handler",
         b->readAddress);
}

// An acknowledgement with no write outstanding is ignored, and one for a device without a handler
// is dropped without a log entry.
void RouteAck(I2C_Serial *b, uint8_t acknowledged)
{
    if (!b->writeAckPending)
        return;
    b->writeAckPending = 0;
    for (auto &s : b->slots)
        if (s.used && s.address == b->lastWriteAddress && s.ack) {
            s.ack(s.ackUser, b->lastWriteAddress, acknowledged);
            return;
        }
}

// Forgets outstanding requests without telling their handlers, unlike the hello case in Running.
void ClearPending(I2C_Serial *b)
{
    b->writeAckPending = 0;
    b->readPending = 0;
    b->replyState = 0;
}

// Sends a read or register-read frame after the checks both share.
int SendRead(I2C_Serial *b, uint8_t address, const uint8_t *frame, uint32_t n, int count, const char *op)
{
    bool known = false;
    // Refused before sending, because the answer would have nowhere to go.
    for (auto &s : b->slots)
        if (s.used && s.address == address && s.read)
            known = true;
    if (!known) {
        VLOG(VLOG_ERR, s_Tag, "%s(0x%02X): no read handler registered; refusing read", op, address);
        return -1;
    }
    int w = b->write(b->transport, frame, n);
    // Only a complete frame starts the wait for an answer. A short write is reported as event 3
    // and still returns 0, so the result alone does not show that the frame went out.
    if (w == (int)n) {
        b->readPending = 1;
        b->readAddress = address;
        b->readCount = count;
        b->replyState = 0;
        // The deadline is compared with the time given to I2C_Serial_WorkBridge, which must
        // therefore come from the same clock.
        b->readDeadline = SystemMonotonicMS(nullptr) + kReadTimeoutMs;
    } else {
        Report(b, 3, 0);
    }
    b->ready = 0;
    // 0 asks the next pass to set a fresh deadline, which puts the keep-alive off by a full second
    // after a frame.
    b->keepAliveDeadline = 0;
    return 0;
}

bool CanRead(const I2C_Serial *b, int count)
{
    return b && b->write && b->linkState == I2C_Serial_RUNNING && count >= 1 &&
           count <= I2C_Serial_MAX_READ && !b->writeAckPending && !b->readPending;
}

void Running(I2C_Serial *b, uint64_t now)
{
    // No keep-alive goes out while an answer is awaited.
    if (!b->writeAckPending && !b->readPending && now >= b->keepAliveDeadline) {
        uint8_t k = kKeepAlive;
        b->write(b->transport, &k, 1);
        b->keepAliveDeadline = now + kKeepAliveMs;
    }
    uint8_t byte = 0;
    int r = b->read(b->transport, &byte, 1);
    // The byte was taken from the transport before this check. After a timeout it is therefore not
    // lost but handled below as the start of something new, since replyState is back to 0.
    if (b->readPending && now >= b->readDeadline) {
        CompleteRead(b, nullptr, 0);
        b->replyState = 0;
        if (r != 1)
            return;
    }
    if (r != 1)
        return;
    // Inside a reply each byte is length or data, so this must come before the control bytes are
    // recognised: a data byte of 0x2F is not an acknowledgement. State 1 expects the length, state
    // 2 the data.
    if (b->replyState != 0) {
        b->ready = 1;
        if (b->replyState == 1) {
            // The board may answer with fewer bytes than asked but not more. After a request for
            // 4, a length of 3 is accepted, while 0 or 5 ends the read as failed. This check also
            // bounds the writes into reply.
            if (byte >= 1 && byte <= I2C_Serial_MAX_READ && byte <= b->readCount) {
                b->replyLength = byte;
                b->replyReceived = 0;
                b->replyState = 2;
            } else {
                CompleteRead(b, nullptr, 0);
                b->replyState = 0;
            }
        } else {
            b->reply[b->replyReceived++] = byte;
            if (b->replyReceived >= b->replyLength) {
                // Reset before the handler is called, so the reply is finished by the time it can
                // start another read.
                b->replyState = 0;
                CompleteRead(b, b->reply, b->replyLength);
            }
        }
        return;
    }
    int code = InputCode(byte);
    if (byte == kReply) {
        b->ready = 1;
        // A reply marker that no read is waiting for is dropped, and the bytes after it are taken
        // as ordinary ones.
        if (b->readPending)
            b->replyState = 1;
    } else if (byte == kNack || byte == kAck) {
        b->ready = 1;
        RouteAck(b, byte == kAck ? 1 : 0);
    } else if (code >= 0) {
        Report(b, 4, code);
    } else if (byte == kHello) {
        // The board restarted: nothing it was asked for before will be answered.
        b->writeAckPending = 0;
        CompleteRead(b, nullptr, 0);
        b->replyState = 0;
        b->linkState = I2C_Serial_WAIT_HELLO;
        // Each device with an acknowledgement handler is told 0, whether or not it had a write
        // outstanding, so all of them learn of the restart.
        for (auto &s : b->slots)
            if (s.used && s.ack)
                s.ack(s.ackUser, s.address, 0);
    }
}

// Adapters from the transport slots to Libs/Serial.
int SerialOpen(void *c) { return Serial_Open(static_cast<Serial *>(c)); }
int SerialRead(void *c, void *buffer, uint32_t size) { return Serial_Read(static_cast<Serial *>(c), buffer, size); }
int SerialWrite(void *c, const void *data, uint32_t length) { return Serial_Write(static_cast<Serial *>(c), data, length); }
int SerialClose(void *c) { return Serial_Close(static_cast<Serial *>(c)); }
int SerialFlushRX(void *c) { return Serial_FlushRX(static_cast<Serial *>(c)); }
int SerialFlushTX(void *c) { return Serial_FlushTX(static_cast<Serial *>(c)); }

}  // namespace

int I2C_Serial_Initialize(I2C_Serial_EventFn event, void *eventUser, I2C_Serial **out)
{
    if (!out)
        return -1;
    auto *b = static_cast<I2C_Serial *>(WAllocator_Alloc(sizeof(I2C_Serial)));
    if (!b)
        return -1;
    memset(b, 0, sizeof(*b));
    b->event = event;
    b->eventUser = eventUser;
    // The record starts without transport operations, so the task idles in this state until
    // I2C_Serial_UseSerial supplies them.
    b->linkState = I2C_Serial_OPEN;
    b->task = StateMachineWorker_CreatePrio(b, I2C_Serial_Work);
    if (!b->task) {
        WAllocator_Free(b);
        return -1;
    }
    *out = b;
    return 0;
}

void I2C_Serial_UseSerial(I2C_Serial *bridge, Serial *port)
{
    if (!bridge)
        return;
    bridge->transport = port;
    bridge->open = SerialOpen;
    bridge->read = SerialRead;
    bridge->write = SerialWrite;
    bridge->close = SerialClose;
    bridge->flushRX = SerialFlushRX;
    bridge->flushTX = SerialFlushTX;
}

void I2C_Serial_Dispose(I2C_Serial *bridge)
{
    if (!bridge)
        return;
    // The task holds the record as its context and has to go before the memory does.
    if (bridge->task)
        StateMachineWorker_DeleteTask(bridge->task);
    WAllocator_Free(bridge);
}

int I2C_Serial_RegisterDevice(I2C_Serial *bridge, uint8_t address, I2C_Serial_AckFn ack, void *user)
{
    I2C_Serial_Slot *s = Claim(bridge, address, false);
    if (!s)
        return -1;
    s->ack = ack;
    s->ackUser = user;
    return 0;
}

int I2C_Serial_SetReadHandler(I2C_Serial *bridge, uint8_t address, I2C_Serial_ReadHandlerFn handler,
                              void *user)
{
    I2C_Serial_Slot *s = Claim(bridge, address, true);
    if (!s)
        return -1;
    s->read = handler;
    s->readUser = user;
    return 0;
}

void I2C_Serial_UnregisterDevice(I2C_Serial *bridge, uint8_t address)
{
    if (!bridge)
        return;
    address &= 0xFE;
    for (auto &s : bridge->slots)
        if (s.address == address)
            s.used = 0;
}

// ready alone is not enough: it is cleared by sending a frame and set again by an answer from the
// board, while the pending flags cover the request still under way.
int I2C_Serial_Ready(void *bridge)
{
    auto *b = static_cast<I2C_Serial *>(bridge);
    return b && b->ready && !b->writeAckPending && !b->readPending ? 1 : 0;
}

int I2C_Serial_Write(void *bridge, uint8_t address, const uint8_t *data, int length)
{
    auto *b = static_cast<I2C_Serial *>(bridge);
    if (!b || !b->write || b->linkState != I2C_Serial_RUNNING || b->readPending || length < 0 ||
        length > I2C_Serial_MAX_WRITE || (length > 0 && !data))
        return -1;
    address &= 0xFE;
    uint8_t frame[I2C_Serial_MAX_WRITE + 4];
    frame[0] = kFrameWrite;
    frame[1] = (uint8_t)length;
    frame[2] = address;
    if (length > 0)
        memcpy(frame + 3, data, (size_t)length);
    // The frame is marker, length, address, data and closing byte. Two data bytes for 0x78 give FF
    // 02 78, the data, then 1F: n is 6 and the closing byte sits at index 5.
    frame[3 + length] = kKeepAlive;
    uint32_t n = (uint32_t)length + 4;
    if (b->write(b->transport, frame, n) == (int)n) {
        b->lastWriteAddress = address;
        b->writeAckPending = 1;
    } else {
        Report(b, 3, 0);
    }
    b->ready = 0;
    b->keepAliveDeadline = 0;
    return 0;
}

int I2C_Serial_Read(I2C_Serial *bridge, uint8_t address, int count)
{
    if (!CanRead(bridge, count))
        return -1;
    address &= 0xFE;
    // The plain read carries the address with the read bit set; the register form below sends it
    // with the bit clear, followed by the register.
    uint8_t frame[3] = {kFrameRead, (uint8_t)(address | 1), (uint8_t)count};
    return SendRead(bridge, address, frame, sizeof frame, count, "I2C_Serial_Read");
}

int I2C_Serial_ReadFromReg(I2C_Serial *bridge, uint8_t address, uint8_t reg, int count)
{
    if (!CanRead(bridge, count))
        return -1;
    address &= 0xFE;
    uint8_t frame[4] = {kFrameReadReg, address, reg, (uint8_t)count};
    return SendRead(bridge, address, frame, sizeof frame, count, "I2C_Serial_ReadFromReg");
}

void I2C_Serial_WorkBridge(I2C_Serial *b, uint64_t now)
{
    if (!b)
        return;
    if (b->keepAliveDeadline == 0)
        b->keepAliveDeadline = now + kKeepAliveMs;
    // nextRun is set only while draining and waiting for hello. Once running, the last value
    // passes and each call does work.
    if (b->nextRun != 0 && now < b->nextRun)
        return;
    switch (b->linkState) {
    case I2C_Serial_OPEN:
        // Without these four operations the state does not advance, so the later states can call
        // them unchecked.
        if (b->open && b->read && b->write && b->close) {
            b->open(b->transport);
            b->linkState = I2C_Serial_FLUSH;
        }
        break;
    case I2C_Serial_FLUSH: {
        uint8_t junk[8];
        // Drains bytes left from before, so that an old answer or hello is not taken for a new
        // one.
        while (b->read(b->transport, junk, sizeof junk) > 0) {
        }
        b->nextRun = now + kPollMs;
        b->ready = 0;
        ClearPending(b);
        b->linkState = I2C_Serial_WAIT_HELLO;
        Report(b, 0, 0);
        break;
    }
    case I2C_Serial_WAIT_HELLO: {
        uint8_t byte = 0;
        // One byte is taken per poll, and anything but the hello byte is discarded. Writes and
        // reads are refused until this succeeds.
        if (b->read(b->transport, &byte, 1) == 1 && byte == kHello) {
            b->linkState = I2C_Serial_RUNNING;
            b->ready = 1;
            ClearPending(b);
            Report(b, 1, 0);
        }
        b->nextRun = now + kPollMs;
        break;
    }
    case I2C_Serial_RUNNING:
        Running(b, now);
        break;
    case I2C_Serial_RESTART:
        // The next pass reopens the same transport, and the link goes through draining and hello
        // again.
        b->close(b->transport);
        b->linkState = I2C_Serial_OPEN;
        Report(b, 2, 0);
        break;
    }
}

int I2C_Serial_Work(StateMachineTask *task, uint64_t now)
{
    if (task)
        I2C_Serial_WorkBridge(static_cast<I2C_Serial *>(task->context), now);
    return 0;
}

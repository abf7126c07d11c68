// wComLink: link framing of the device protocol over a byte carrier: the
// serial line to the I/O microcontroller and the byte carriers of logic
// applications.
//
// It cuts the carrier's byte stream into frames and frames into message
// bodies, keeps the stream alive with keep-alive frames and offers a hello
// handshake that the peer can switch on. Above it sits the network layer,
// reached through the upper hook record: the link asks NextMessage for a body
// to send and hands each received data frame to MessageReceived. The carrier
// (connect, read, write, disconnect) is filled by whoever builds the stack;
// reads and writes must not block. Stepped by its owner's task with
// wComLink_Work; frames are built in place, without allocation.
//
// Frame (multi-byte fields big-endian): kind (0xFF data, 0xAA keep-alive,
// 0xAB hello, 0xAC hello answer), body length n (u16, at most 500),
// CRC-16/X-25 of those 3 bytes, the n body bytes and, when n > 0, the
// CRC-16/X-25 of the body; the codec is wComFrame (Libs/wCom/wComFrame.h),
// which DataLink and the datagram links use as well. The frame record and
// wComLink_ResetBuffer / wComLink_PrepareBuffer are shared with the datagram
// links, which send one frame per datagram.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComFrame.h"

// ---- frame format --------------------------------------------------------------

constexpr uint8_t wComLink_KIND_DATA = wComFrame_KIND_DATA;
constexpr uint8_t wComLink_KIND_KEEPALIVE = wComFrame_KIND_KEEPALIVE;
constexpr uint8_t wComLink_KIND_HELLO = wComFrame_KIND_HELLO;
constexpr uint8_t wComLink_KIND_HELLO_ANSWER = wComFrame_KIND_HELLO_ANSWER;
// Kind, length and head CRC.
constexpr uint32_t wComLink_HEAD_SIZE = wComFrame_HEAD_SIZE;
// Frame bytes of a wComLinkFrame: a full frame of 500 body bytes is 507.
constexpr uint32_t wComLink_FRAME_BYTES = 509;
// Without a complete frame for this long a link counts as gone.
constexpr uint64_t wComLink_RECEIVE_TIMEOUT_MS = 6000;

// ---- carrier slots ---------------------------------------------------------------
// Connect: 0 up, 2 in progress (asked again on a later step), other = failed.
// Read: bytes read into buffer, 0 nothing now, negative an error.
// Write: bytes taken, 0 none now, negative an error.
typedef int (*wComLink_ConnectFn)(void *user);
typedef int (*wComLink_ReadFn)(void *user, uint8_t *buffer, uint32_t size);
typedef int (*wComLink_WriteFn)(void *user, const uint8_t *data, uint32_t size);
typedef int (*wComLink_DisconnectFn)(void *user);
// Told when the link goes up (down = 0) or down (down = 1).
typedef void (*wComLink_UpDownFn)(void *user, int down, uint64_t now);

// ---- records ------------------------------------------------------------------------

struct wComLinkCounters {
    uint32_t calls;     // read or write calls
    uint32_t bytes;     // bytes read or written
    uint32_t frames;    // data frames received, frames sent
    uint32_t failures;  // frames dropped for a bad body CRC
};

// A frame being received or sent.
struct wComLinkFrame {
    uint8_t enabled;  // 1 at creation; the owner may clear it to stop receiving or sending
    uint8_t ready;    // a frame is complete and waiting to be written
    uint8_t kind;
    uint8_t bytes[wComLink_FRAME_BYTES];
    uint16_t cursor;  // next byte to receive or to write
    uint16_t length;  // bytes received, or bytes still to write
    wComLinkCounters counters;
    wComLinkCounters lastSecond;  // the counters of the last whole second
};

// Receive states; the first six are also the read states of DataLink.
enum wComLink_ReceiveState : uint8_t {
    wComLink_Receive_Idle = 0,
    wComLink_Receive_Preamble = 1,
    wComLink_Receive_Header = 2,
    wComLink_Receive_Body = 3,
    wComLink_Receive_CRC = 4,
    wComLink_Receive_CRCFailed = 5,
    wComLink_Receive_Complete = 6,
};

struct wComLink {
    uint8_t debug;         // no visible effect
    uint8_t receiveState;  // wComLink_ReceiveState
    void *user;            // carrier user pointer
    wComLink_ConnectFn Connect;
    wComLink_ReadFn Read;
    wComLink_WriteFn Write;
    wComLink_DisconnectFn Disconnect;
    void *reserved[2];
    wComUpperInterface upper;  // the network layer above
    wComLowerInterface lower;  // the link's own size limit, when set
    void *upDownUser;
    wComLink_UpDownFn UpDown;
    uint32_t limit;           // largest body accepted (500)
    uint8_t up;
    uint8_t sendPaused;       // set by the owner: receive only, write nothing
    uint32_t completeFrames;  // frames of any kind received, read by the owner
    wComLinkFrame rx;
    wComLinkFrame tx;
    uint64_t receiveDeadline;
    uint64_t keepAliveDeadline;
    uint8_t peerUsesHello;
    uint8_t helloSent;
    uint8_t answerOwed;
    uint8_t answerReceived;
    uint64_t helloDeadline;
    uint64_t statisticsDeadline;
    // The message the layer above fills for the next data frame (the hook has
    // it fill header fields and body): cleared at initialization and kept
    // from step to step, each step setting its body to the frame's body area
    // and its proto to WCOM, so that a step clears no whole record.
    ComMessage txMessage;
};

// ---- life cycle -------------------------------------------------------------------

// Sets the carrier slots (each may be none), empty hooks, limit 500, up when
// there is no Connect, sending not paused, both frames reset and enabled, the
// keep-alive deadline now; the receive deadline now + 6000 ms without Connect,
// else 0 (the first step connects); hello flags clear; the first step rolls
// the statistics. Returns 0; -1 no link.
int wComLink_Initialize(wComLink *link, void *user, wComLink_ConnectFn connect,
                        wComLink_ReadFn read, wComLink_WriteFn write,
                        wComLink_DisconnectFn disconnect);

// Allocates and initializes a link; *out receives it (wComLink_DisposePtr).
// Returns 0; -1 out of memory or no out.
[[nodiscard]] int wComLink_InitializePtr(void *user, wComLink_ConnectFn connect,
                                         wComLink_ReadFn read, wComLink_WriteFn write,
                                         wComLink_DisconnectFn disconnect, wComLink **out);

// The link holds nothing to release; the carrier stays the owner's.
void wComLink_Dispose(wComLink *link);
// Frees the link and clears the holder.
void wComLink_DisposePtr(wComLink **holder);

// ---- stepping --------------------------------------------------------------------

// One step: statistics, up and down on the receive deadline, receiving,
// keep-alive and hello frames, the next data frame, writing.
void wComLink_Work(wComLink *link, uint64_t now);

// Reads up to 512 bytes from the carrier and runs the receiver over them;
// complete data frames go to the upper MessageReceived.
void wComLink_ProcessRead(wComLink *link, uint64_t now);

// Writes what is left of a ready transmit frame; a frame written to its end
// counts as sent and the frame is reset.
void wComLink_ProcessWrite(wComLink *link, uint64_t now);

// ---- queries -------------------------------------------------------------------------

// The largest body the layer above may produce: the answer of the link's own
// lower hook when set, else the body limit. Fits wComLowerInterface.GetMaxSize
// with the link as user. 0 without a link.
int wComLink_GetMaxSize(void *link, ComMessage *message);

// ---- frames (also used by the datagram links) ----------------------------------------

// ready 0, kind 0, cursor at the first byte, length 0 (enabled and counters
// are kept).
void wComLink_ResetBuffer(wComLinkFrame *frame);

// Completes a frame whose length holds the body length and whose body bytes
// are in place after the 5 head bytes: writes kind, length and head CRC,
// appends the body CRC when the body is not empty, sets length to the whole
// frame size, ready 1, cursor at the first byte.
// Returns 0; -1 no frame or a body length above 500 (the frame is not made
// ready).
int wComLink_PrepareBuffer(wComLinkFrame *frame, uint8_t kind);

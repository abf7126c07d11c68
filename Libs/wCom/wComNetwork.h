// wComNetwork: the network layer of the device protocol.
//
// It turns a ComMessage into the bytes of a link frame body and back: it
// writes and parses the network header (type, proto, content, the addressing
// values, the segment fields and the crypto flags) in front of the payload.
// It sits between a framing link below (wComLink, DataLink) and a transport or
// a bus interface above, wired through its two hook records. It also consumes
// the "UTC" time broadcast and sets the wall clock from it (SetSystemTimeMS).
//
// The layer owns nothing but its record: received messages live in the link's
// frame for the duration of one call, and outgoing ones are built in a scratch
// message on the stack. Nothing here allocates on the send or receive path.
//
// Header (multi-byte fields big-endian):
//   version 1 | flags 1 | flags 2 | hops | type | proto | content |
//   id? sequence network? src? dst? function? channel? method? (ComValue wire
//   form each) | segment id + u32 address + u32 size ? | crypto (01, bits) ? |
//   payload
//   flags 1: bit 0 id, 1 sequence (always set), 2 network, 3 src, 4 dst,
//            5 function, 6 channel, 7 method
//   flags 2: bit 0 segment fields, 1 highSpeed, 2 crypto bytes
//   crypto bits: 0 RSA_Signed, 1 RSA_Encrypted, 2 AES_Encrypted
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"

// Statistics of the "UTC" broadcasts that were applied.
struct wComNetwork_UTCStats {
    uint32_t count;              // broadcasts applied since the statistics were last taken
    int64_t lastDifference;      // wall clock before setting minus the received time (ms)
    int64_t smallestDifference;  // smallest difference since the statistics were taken
    int64_t largestDifference;   // largest difference since the statistics were taken
    uint64_t lastReceived;       // monotonic ms of the last applied broadcast
};

struct wComNetwork {
    wComUpperInterface upper;  // the transport or bus interface above
    wComLowerInterface lower;  // the link below (room for a body)
    uint8_t debugLevel;        // 3: print built messages other than Service; 4+: print all
    uint8_t acceptUTC;         // 1: "UTC" broadcasts set the wall clock
    wComNetwork_UTCStats utc;
    ComMessage_Scratch scratch;  // what the layer above fills (wComNetwork_NextMessage)
};

// ---- results of wComNetwork_BuildMessage ----------------------------------------------
enum {
    wComNetwork_Build_ID = -1,
    wComNetwork_Build_Sequence = -2,
    wComNetwork_Build_Network = -3,
    wComNetwork_Build_Function = -4,
    wComNetwork_Build_Channel = -5,
    wComNetwork_Build_Src = -6,
    wComNetwork_Build_Dst = -7,
    wComNetwork_Build_Method = -8,
    wComNetwork_Build_SegmentID = -9,
    wComNetwork_Build_SegmentAddress = -10,
    wComNetwork_Build_SegmentSize = -11,
    wComNetwork_Build_CryptoMarker = -12,
    wComNetwork_Build_CryptoBits = -13,
    wComNetwork_Build_Payload = -14,
    wComNetwork_Build_Fixed = -15,  // the seven fixed header bytes found no room
    wComNetwork_Build_Missing = -16,  // no frame message or no message given
};

// ---- results of wComNetwork_MessageReceived -------------------------------------------
enum {
    wComNetwork_Parse_Flags = -1,       // fewer than 2 bytes after the version
    wComNetwork_Parse_Fixed = -2,       // fewer than 4 bytes after the flags
    wComNetwork_Parse_Content = -3,     // content code above 2
    wComNetwork_Parse_ID = -4,
    wComNetwork_Parse_Sequence = -5,
    wComNetwork_Parse_Network = -6,
    wComNetwork_Parse_Src = -7,
    wComNetwork_Parse_Dst = -8,
    wComNetwork_Parse_Function = -9,
    wComNetwork_Parse_Channel = -10,
    wComNetwork_Parse_Method = -11,
    wComNetwork_Parse_SegmentID = -12,
    wComNetwork_Parse_SegmentAddress = -13,
    wComNetwork_Parse_SegmentSize = -14,
    wComNetwork_Parse_CryptoMarkerMissing = -15,
    wComNetwork_Parse_CryptoMarker = -16,  // the marker byte is not 1
    wComNetwork_Parse_CryptoBitsMissing = -17,
    wComNetwork_Parse_CryptoBits = -18,    // the bits byte is above 7
    wComNetwork_Parse_Type = -19,          // message type code above 13
    wComNetwork_Parse_Missing = -20,       // no network or no frame message given
};

// ---- life cycle ---------------------------------------------------------------------

// Empty hooks, debug level 0, accept-UTC 1, statistics zero.
// Returns 0; -1 when no record is given.
int wComNetwork_Initialize(wComNetwork *network);

// Allocates (WAllocator) and initializes a network layer into *out; the
// caller frees it with wComNetwork_DisposePtr.
// Returns 0; -1 no memory; -2 no out given.
[[nodiscard]] int wComNetwork_InitializePtr(wComNetwork **out);

// Nothing to release; the record can be initialized again.
void wComNetwork_Dispose(wComNetwork *network);

// Frees a record made by wComNetwork_InitializePtr and clears the holder.
// None or an empty holder does nothing.
void wComNetwork_DisposePtr(wComNetwork **holder);

// ---- sizes ----------------------------------------------------------------------------

// The bytes the network header of this message takes: 8 + the sequence's
// payload + (1 + payload) per other present value + (9 + payload) for the
// segment fields + 2 for the crypto bytes, payloads as ComValue_GetSize counts
// them with the length byte of a BUFFER added. A message whose sequence is
// NONE gets the sequence UI64 0 here (it is then sent that way). 0 for no
// message.
int wComNetwork_GetHeaderSize(ComMessage *message);

// Lower hook for the layer above (hook shape: the first argument is the
// wComNetwork): the lower layer's GetMaxSize for the message (500 without a
// lower hook) minus the message's header size, never below 0.
int wComNetwork_GetMaxSize(void *network, ComMessage *message);

// ---- sending ---------------------------------------------------------------------------

// Copies the header fields of message into frame (ComMessage_Set) and appends
// header and payload (every written byte of message's body) to frame's body.
// On a failure frame's body is put back to what it held before.
// Returns 0, or a wComNetwork_Build_* result naming the part that found no
// room (-14 the payload, after a debug print of the message).
int wComNetwork_BuildMessage(wComNetwork *network, ComMessage *frame, ComMessage *message);

// Upper hook for the link (hook shape: the first argument is the wComNetwork):
// asks the layer above for its next message in a scratch message (type UnAck,
// 500-byte body; the layer above fills its header fields and body, as the
// hook asks, and a call that gives no message leaves the scratch as the layer
// above left it) and builds it into frame.
// Returns 1 when a message was built; 0 when the layer above had none or the
// build failed (the message is then dropped: the layer above has already
// counted it as sent).
int wComNetwork_NextMessage(void *network, ComMessage *frame, uint64_t now);

// ---- receiving --------------------------------------------------------------------------

// Upper hook for the link (hook shape: the first argument is the wComNetwork):
// parses the header at frame's body read cursor into frame's fields (absent
// values NONE, segment fields cleared, crypto group cleared and set from the
// crypto bits) and leaves the cursor at the payload. A "UTC" broadcast (type
// Service, no network, src or dst, method STRING "UTC") is consumed here and
// sets the wall clock when accept-UTC is set and the time passes
// SystemTime_CheckPeerTime (a refused one is logged at WRN, at most once a
// second); any other message gets time = now and goes to the upper
// MessageReceived.
// Returns 1 taken (also a consumed "UTC" broadcast); 0 an empty or version 0
// frame, or the layer above did not take it (also without a hook); negative
// (wComNetwork_Parse_*) for a malformed header, which is never handed up.
int wComNetwork_MessageReceived(void *network, ComMessage *frame, uint64_t now);

// ---- queries ------------------------------------------------------------------------------

// Copies the "UTC" statistics to *out (when given) and sets the count to 0, so
// the next applied broadcast starts the smallest and largest afresh.
void wComNetwork_TakeUTCStats(wComNetwork *network, wComNetwork_UTCStats *out);

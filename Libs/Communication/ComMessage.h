// ComMessage: the one message record of the device protocol (wCom), and the
// two hook records that chain its layers.
//
// Every layer (link framing, network layer, transport queue, device, session,
// segmented transfer) reads and writes the same record: the link fills the
// body with the received bytes, the network layer parses the header into the
// typed fields, the transport queues the message and pairs answers with
// requests, the session decrypts it and hands it to a service. The record also
// carries the transport's per-message timing, up to four event callbacks that
// report a message's fate to its sender, and the cryptographic flags the
// session layer sets.
//
// Ownership: a message made with ComMessage_InitializePtr owns its record and
// its body; a queued message belongs to its transport queue, which frees it;
// a message built on a layer's stack for one call owns no heap memory unless
// its body was allocated. Bodies come from WAllocator; JSON bodies of 500
// bytes and more are compressed with zlib (through WAllocator as well).
// Log tag: "ComMessage".
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"

// The largest body a link frame carries, and what a layer without a lower
// hook assumes it may hand down.
constexpr int ComMessage_MAX_SIZE = 500;
// Characters a method name holds.
constexpr int ComMessage_METHOD_MAX = 128;
// The largest JSON text a body may carry to the unit, plain or once inflated.
// The largest documents the protocol brings are settings (the core's and a
// service's configuration, a device's data, a process document of at most
// 8192 bytes) and trust records of a few KB; content (bundles, logic
// documents, firmware) comes by HTTP download instead. 64 KiB is eight
// times the largest of them; inflating and parsing it is a small slice of one
// pass of the loop, where an unbounded body could hold the loop for seconds
// and take all of the unit's memory before anything was authorised.
constexpr uint32_t ComMessage_JSON_MAX_SIZE = 64u * 1024u;
// Event callbacks a message holds.
constexpr int ComMessage_CALLBACK_SLOTS = 4;

// ---- enumerations (numbers are wire values where the field travels) ----------

enum ComMessage_Type : uint32_t {
    ComMessage_Type_NONE = 0,
    ComMessage_Type_Service = 1,                 // broadcast, not answered
    ComMessage_Type_ServiceRequest = 2,          // answered by ServiceResponse
    ComMessage_Type_ServiceResponse = 3,         // answered by ConfirmServiceResponse
    ComMessage_Type_ConfirmServiceResponse = 4,
    ComMessage_Type_UnAck = 5,                   // not answered
    ComMessage_Type_Ack = 6,                     // answered by ConfirmAck
    ComMessage_Type_ConfirmAck = 7,
    ComMessage_Type_Request = 8,                 // answered by Response
    ComMessage_Type_Response = 9,                // answered by ConfirmResponse
    ComMessage_Type_ConfirmResponse = 10,
    ComMessage_Type_SegmentRequest = 11,         // answered by SegmentResponse
    ComMessage_Type_SegmentResponse = 12,        // answered by ConfirmSegmentResponse
    ComMessage_Type_ConfirmSegmentResponse = 13,
};
constexpr uint32_t ComMessage_Type_Count = 14;
// "NONE", "Service", ... "ConfirmSegmentResponse", indexed by type.
extern const char *const ComMessage_Type_PRI[ComMessage_Type_Count];

enum ComMessage_State : uint32_t {
    ComMessage_State_INIT = 0,
    ComMessage_State_ENQUEUED = 1,
    ComMessage_State_WAITING = 2,
    ComMessage_State_DEQUEUED = 3,
    ComMessage_State_SEGMENTED = 4,
    ComMessage_State_TIMEOUT = 5,
    ComMessage_State_REMOVE = 6,
    ComMessage_State_ERROR = 7,
    ComMessage_State_RECEIVED = 8,
};
constexpr uint32_t ComMessage_State_Count = 9;
extern const char *const ComMessage_State_PRI[ComMessage_State_Count];

enum ComMessage_ProtoType : uint32_t {
    ComMessage_ProtoType_NONE = 0,
    ComMessage_ProtoType_WCOM = 1,
    ComMessage_ProtoType_BACNET = 2,
    ComMessage_ProtoType_MODBUS = 3,
    ComMessage_ProtoType_LONWORKS = 4,
    ComMessage_ProtoType_MBUS = 5,
    ComMessage_ProtoType_SHELLY = 6,
    ComMessage_ProtoType_ZUNTAR = 7,
    ComMessage_ProtoType_NIMBLE = 8,
};
constexpr uint32_t ComMessage_ProtoType_Count = 9;
// Nine texts and a terminating null entry.
extern const char *const ComMessage_ProtoType_PRI[ComMessage_ProtoType_Count + 1];

enum ComMessage_Content : uint32_t {
    ComMessage_Content_RAW = 0,
    ComMessage_Content_STRING = 1,
    ComMessage_Content_JSON = 2,
};
constexpr uint32_t ComMessage_Content_Count = 3;
extern const char *const ComMessage_Content_PRI[ComMessage_Content_Count];

// The events a message's callbacks are told about, and who raises them.
enum ComMessage_Event : uint32_t {
    ComMessage_Event_SENDING = 0,            // not raised by the stack
    ComMessage_Event_SENT = 1,               // transport, first transmission
    ComMessage_Event_RESENT = 2,             // transport, later transmissions
    ComMessage_Event_SEGMENTED = 3,          // segment sender, transfer started
    ComMessage_Event_REQUESTING = 4,         // segment sender, opening request queued
    ComMessage_Event_TRANSFERING = 5,        // segment sender, data or confirm segment queued
    ComMessage_Event_RESPONSE = 6,           // transport (answer), session (decrypted answer)
    ComMessage_Event_SEGMENTEDRESPONSE = 7,  // segment receiver, part of a segmented answer
    ComMessage_Event_CONFIRMED = 8,          // transport, segment sender
    ComMessage_Event_DONE = 9,               // transport, all transmissions made
    ComMessage_Event_TIMEOUT = 10,           // transport, segment sender
    ComMessage_Event_ERROR = 11,             // transport, segment sender
    ComMessage_Event_REMOVED = 12,           // transport, the message leaves the queue (last event)
    ComMessage_Event_CHUNK_START = 13,       // not raised by the stack
    ComMessage_Event_CHUNK_NEXT = 14,        // not raised by the stack
    ComMessage_Event_CHUNK_SENT = 15,        // not raised by the stack
    ComMessage_Event_CHUNK_END = 16,         // not raised by the stack
    ComMessage_Event_DECRYPTION_ERROR = 17,  // not raised by the stack
};
constexpr uint32_t ComMessage_Event_Count = 18;
// Eighteen texts and a terminating null entry.
extern const char *const ComMessage_Event_PRI[ComMessage_Event_Count + 1];

// ---- the record ---------------------------------------------------------------

struct ComMessage;

// An event callback: (user, event, the message, the answer or none, now as
// monotonic ms). For RESPONSE the result tells the transport what to do with
// the request: 2 keeps it waiting unchanged, 3 keeps it waiting for further
// answers without further transmissions, any other value ends it. Segment
// callbacks return 1 when they consumed an answer.
typedef int (*ComMessage_Callback)(void *user, uint32_t event, ComMessage *message,
                                   ComMessage *answer, uint64_t now);

struct ComMessage_CallbackSlot {
    void *user;
    ComMessage_Callback callback;  // none: the slot is free
};

// Segmented transfer fields (id NONE and zeros outside a transfer).
struct ComMessage_Segment {
    ComValue id;       // id of the segmented transfer
    uint32_t size;     // total size of the segmented body, or 0
    uint32_t address;  // 1-based position of this segment, or 0
};

// The crypto group: six flags and the signer, 22 contiguous bytes that are
// copied and cleared as a whole.
struct ComMessage_Cryptography {
    uint8_t RSA_Signed;     // carries (or is to carry) an RSA signature
    uint8_t RSA_Validated;  // signature verified by the session layer
    uint8_t RSA_Encrypted;  // body is RSA-encrypted
    uint8_t RSA_Decrypted;  // body was RSA-decrypted
    uint8_t AES_Encrypted;  // body is AES-encrypted (sub-session)
    uint8_t AES_Decrypted;  // body was AES-decrypted
    uint8_t signer[16];     // uuid of the verified signer, set with RSA_Validated
};
static_assert(sizeof(ComMessage_Cryptography) == 22, "the crypto group is 22 bytes");

struct ComMessage {
    uint32_t type;      // ComMessage_Type
    uint32_t state;     // ComMessage_State: place in a transport queue
    uint32_t proto;     // ComMessage_ProtoType
    uint32_t content;   // ComMessage_Content: kind of body
    ComValue id;        // message id; the transport gives new messages a UI16 id
    ComValue src;       // source device id
    ComValue dst;       // destination device id; NONE = no particular destination
    ComValue sequence;  // sequence value; always sent (UI64 0 when unset)
    ComValue network;   // network id
    ComValue function;  // session function
    ComValue channel;   // session channel
    ComValue method;    // operation name, a STRING of at most 128 characters
    ComMessage_Segment segment;
    Buffer body;        // payload bytes with write and read cursors
    uint64_t timeout;   // ms the transport keeps the message
    uint64_t time;      // monotonic ms of queuing; on received messages of arrival
    ComMessage_CallbackSlot callbacks[ComMessage_CALLBACK_SLOTS];
    uint8_t highSpeed;  // carried in the network header; the stack only carries it
    int32_t retries;    // number of transmissions (0 = one)
    uint8_t retryCount; // transmissions made after the first
    uint64_t resendTime;  // when the next transmission is due, 0 = none
    uint8_t hops;       // hop count carried in the network header
    ComMessage_Cryptography cryptography;
    // The queue's pairing index (wComTransport): the next queued message
    // filed under the same id, the bucket this one is filed in, and whether it
    // is filed. Not copied with the header; zero on a message of no queue.
    ComMessage *pairNext;
    uint8_t pairBucket;
    uint8_t paired;
};

// ---- hook records that chain the layers -----------------------------------------
// Embedded in every layer record; all slots are empty at creation and filled by
// whoever wires the stack. "now" is the monotonic clock in ms.

// The layer above.
struct wComUpperInterface {
    uint32_t reserved;  // kept zero
    void *user;         // handed back as the first argument of the hooks
    // Asks for the next outgoing message: fills the given message (header
    // fields and body) and returns 1 when it produced one, anything else when
    // it has none.
    int (*NextMessage)(void *user, ComMessage *message, uint64_t now);
    // Hands a received message up: 1 taken, 0 not taken, negative on a parse
    // or dispatch failure.
    int (*MessageReceived)(void *user, ComMessage *message, uint64_t now);
    // Sessions only: the JSON request handler of their owner (user, message,
    // the parsed body (borrowed), out reply (ownership passes to the session),
    // now) -> 0 success, negative failure. Layers below leave it empty.
    int (*JSONMessageReceived)(void *user, ComMessage *message, json_t *body, json_t **reply,
                               uint64_t now);
};

// The layer below.
struct wComLowerInterface {
    uint32_t reserved;  // kept zero
    void *user;         // handed back to the hook
    // The largest body in bytes the layer below can carry for this message.
    // A layer without this hook assumes ComMessage_MAX_SIZE.
    int (*GetMaxSize)(void *user, ComMessage *message);
};

// ---- life cycle -------------------------------------------------------------------

// Zeroes the whole record (no body memory is freed: see ComMessage_Dispose).
void ComMessage_Clear(ComMessage *message);

// Clears the record and gives it a body: capacity 0 no body; > 0 a body of
// exactly that many bytes that never grows; < 0 a growable body starting at
// 64 bytes. Sets the type; highSpeed 0.
// Returns 0; -1 the body cannot be allocated (the record is then cleared,
// nothing is held).
[[nodiscard]] int ComMessage_Initialize(ComMessage *message, uint32_t type, int32_t capacity);

// Allocates and initializes a message (ComMessage_Initialize). *out receives
// it and the caller owns it (ComMessage_DisposePtr).
// Returns 0; -1 no memory for the record or no out; -2 the body failed
// (nothing is left allocated, *out none).
[[nodiscard]] int ComMessage_InitializePtr(uint32_t type, int32_t capacity, ComMessage **out);

// Frees the body the message owns and leaves it without one. Safe on a
// cleared message and safe to call twice.
void ComMessage_Dispose(ComMessage *message);

// Disposes *holder, frees the record and sets *holder to none. None or an
// empty holder does nothing.
void ComMessage_DisposePtr(ComMessage **holder);

// A scratch message that a layer keeps and hands to the layer above to fill
// (the NextMessage hook: it fills header fields and body): type UnAck and
// otherwise cleared at first, and made so again after every message taken
// from it; while the layer above gives none it stays as that layer left it,
// so a pass with nothing to send clears no record.
struct ComMessage_Scratch {
    ComMessage message;
    uint8_t taken;  // a message was taken from it since it was last made fresh
};

// Makes the scratch fresh.
void ComMessage_Scratch_Initialize(ComMessage_Scratch *scratch);

// The message to offer for one call, fresh again if one was taken from it,
// its body over the caller's memory of size bytes.
ComMessage *ComMessage_Scratch_Offer(ComMessage_Scratch *scratch, void *body, uint32_t size);

// Ends the call: produced is the result of the layer above (1: a message was
// taken). Frees a body the layer above gave the message in place of the
// caller's memory.
void ComMessage_Scratch_Done(ComMessage_Scratch *scratch, int produced);

// ---- body -----------------------------------------------------------------------------

// Frees any body and allocates a fixed (never growing) body of size bytes.
// Returns 0; -1 out of memory (the message then has no body).
[[nodiscard]] int ComMessage_Alloc(ComMessage *message, uint32_t size);

// Empties the body: both cursors at the start, memory kept.
void ComMessage_Reset(ComMessage *message);

// Frees the body (ComMessage_Dispose).
void ComMessage_Free(ComMessage *message);

// Reads one ComValue in wire form at the body's read cursor.
// Returns the result of Buffer_ReadComValue: 0, or non-zero on failure.
int ComMessage_ReadValue(ComMessage *message, ComValue *value);

// Appends one ComValue in wire form at the body's write cursor.
// Returns the result of Buffer_AddComValue: 0, or negative on failure.
int ComMessage_WriteValue(ComMessage *message, const ComValue *value);

// ---- header ------------------------------------------------------------------------------

// Copies the header from source into target: highSpeed, type, proto, content,
// id, sequence, network, src, dst, function, channel, method, the segment
// fields, hops, retry count and the crypto group. The state, body, timeout,
// time, callbacks, retries and resend time of the target stay as they were.
void ComMessage_Set(ComMessage *target, const ComMessage *source);

// ComMessage_Set, then the target's body is emptied and the source body's
// written bytes appended (the source's cursors are not moved).
// Returns 0; the negative result of the body append when the target's body
// has no room (Buffer_AddBuffer: -1 no room, -2 growth failed).
int ComMessage_Copy(ComMessage *target, const ComMessage *source);
// The same as ComMessage_Copy.
int ComMessage_Clone(ComMessage *target, const ComMessage *source);

// Sets the method from a text: NONE for an empty text, else STRING(text).
// Returns 0; -1 when the text is longer than 128 characters or missing (the
// method is then unchanged).
int ComMessage_SetMethodString(ComMessage *message, const char *text);

// ---- JSON body -------------------------------------------------------------------------

// Appends the JSON body and sets content JSON. None stands for "{}". A text of
// up to 499 bytes goes in as it is with its terminating zero; from 500 bytes
// on it goes in as a zero byte, the text length as a big-endian u32 and the
// zlib stream of the text (level 6). The value stays the caller's.
// Returns 0; -1 the value cannot be dumped; -2 the body refused the bytes;
// -3 no memory for compression; -4 compression failed. On a failure the body
// holds what it held before.
int ComMessage_SetJSON(ComMessage *message, json_t *value);

// Decodes the JSON body at the body's read cursor (plain or compressed form).
// A text longer than ComMessage_JSON_MAX_SIZE is refused before it is
// parsed, a compressed one before anything is allocated or inflated, and a
// stream is inflated into a buffer of its declared length and no further.
// Returns the parsed value, which the caller owns (json_decref); none when the
// content is not JSON, the body is empty, the text (or its declared length)
// is above ComMessage_JSON_MAX_SIZE or above what its compressed bytes can
// carry, the body does not inflate to its declared length or the text does
// not parse (each logged at ERR, at most once a second per kind).
json_t *ComMessage_ReadJSON(ComMessage *message);

// ---- event callbacks ------------------------------------------------------------------

// Stores (callback, user) in the first slot, in slot order, whose callback is
// empty. Returns 0; -1 when all four slots are taken (or no callback is
// given); nothing changes then.
int ComMessage_SetCallback(ComMessage *message, ComMessage_Callback callback, void *user);

// Finds the first slot registered with that user and stores its callback in
// *out (when out is given). Returns 0 found; 1 not found.
int ComMessage_GetCallback(ComMessage *message, void *user, ComMessage_Callback *out);

// Calls the callbacks from the last slot to the first (newest first), each
// with its user, the event, the message, the answer and now, and stops at the
// first non-zero result. Returns that result; 0 when every callback returned
// 0 or none is set.
int ComMessage_EventCallback(ComMessage *message, uint32_t event, ComMessage *answer,
                             uint64_t now);

// Empties every slot registered with that user. Returns 0.
int ComMessage_RemoveCallback(ComMessage *message, void *user);

// Whether the message arrived decrypted (its body was RSA- or AES-decrypted
// on its way in): the form requests that need confidentiality must have.
// False for none.
bool ComMessage_ArrivedDecrypted(const ComMessage *message);

// ---- debugging and checksums -------------------------------------------------------

// Prints the header to standard output under the caption (debugging only).
void ComMessage_Print(const char *caption, const ComMessage *message);

// A CRC-32 chained over the text forms (each with its terminating zero) of id,
// src, dst, network, function, channel and method, started from the bitwise
// complement of the retry count.
uint32_t ComMessage_GetHeaderCRC(const ComMessage *message);

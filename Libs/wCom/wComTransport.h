// wComTransport: the message queue of one device-protocol stack.
//
// It numbers new messages, keeps every outgoing message until it is answered,
// confirmed, timed out or done, hands them to the layer below (and again for
// each further try) when that layer asks for its next message, pairs incoming
// answers with the requests they answer, confirms answers and acknowledged
// messages by itself, reports each message's fate through the message's event
// callbacks, and offers every other incoming message to the devices that live
// on it (wComDevice).
//
// It sits under the devices and above a network layer (wComNetwork) or the
// bus of the bridge. The layer below calls wComTransport_NextMessage and
// wComTransport_MessageReceived as its upper hooks; the transport's own upper
// hooks reach its owner (asked for messages when neither the queue nor the
// devices have any, and given received messages no device took); its lower
// hook gives the room of the layer below.
//
// Ownership: the transport owns every queued message from its creation to its
// last event REMOVED, after which it frees it; the creator fills the message
// and releases it (wComTransport_SendMessage) or destroys it. It owns its
// devices and frees a removed one on its next work pass. Times are monotonic
// milliseconds (SystemMonotonicMS); callers pass the same clock as now.
// Log tag: "wComTransport".
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"

struct wComDevice;

// Messages a queue holds at most; all but the Service family (types 1 to 4)
// stop wComTransport_QUEUE_RESERVE earlier, so that service traffic always has
// room.
constexpr int32_t wComTransport_QUEUE_LIMIT = 256;
constexpr int32_t wComTransport_QUEUE_RESERVE = 32;
// Answers to peers (ServiceResponse, Response, SegmentResponse, and the
// ConfirmAck of a peer's Ack) the queue holds at most. A flood of requests makes one answer each, and
// answers used to fill the queue until the unit's own traffic (its
// heartbeat, the sessions' keep-alives, confirms, its own requests) found no
// room. The rest of the queue stays the unit's own. 64 answers are more than
// a second of what the link carries (see README): a request answered later
// than that would be answered after its sender has stopped waiting, so
// beyond it a request is dropped unanswered (wComTransport_CreateReponseMessage
// answers 1, as for a full queue).
constexpr int32_t wComTransport_ANSWER_LIMIT = 64;
// Buckets of the pairing index: queued messages filed by their id, so that an
// answer meets the few messages with its id instead of the whole queue.
constexpr uint32_t wComTransport_PAIRING_BUCKETS = 64;

struct wComTransport {
    wComUpperInterface upper;      // the owner: messages nobody else has or takes
    wComLowerInterface lower;      // room of the layer below
    LinkedList queue;              // ComMessage pointers, in transmission order
    int32_t queueLimit;            // 256
    uint16_t messageID;            // the id the next new message gets
    ComValue segmentID;            // UI16; the last segment id handed out
    LinkedList devices;            // wComDevice pointers, in creation order
    LinkedListNode *deviceCursor;  // next device to ask for a message, or none
    double lastUTC;                // time of the last "UTC" broadcast seen (ms since 1970)
    uint32_t reserved[2];
    uint8_t answerTurn;            // 1: an answer goes next when both kinds wait
    // The pairing index: every queued message, filed by its id (chained
    // through ComMessage.pairNext).
    ComMessage *pairing[wComTransport_PAIRING_BUCKETS];
    ComMessage_Scratch scratch;  // what the devices and the owner fill when nothing is queued
};

// ---- life cycle ---------------------------------------------------------------------

// Empty queue with limit 256, counters 0, segment counter UI16 0, no devices,
// empty hooks. Returns 0; -1 when no record is given.
int wComTransport_Initialize(wComTransport *transport);

// Allocates (WAllocator) and initializes a transport into *out; the caller
// frees it with wComTransport_DisposePtr.
// Returns 0; -1 no memory; -2 no out given.
[[nodiscard]] int wComTransport_InitializePtr(wComTransport **out);

// Releases every device and then every queued message, without raising
// events: a user of callbacks removes them (wComTransport_RemoveCallbacks)
// before the transport goes. Safe on an initialized transport and safe to
// call twice.
void wComTransport_Dispose(wComTransport *transport);

// Disposes and frees a transport made by wComTransport_InitializePtr and
// clears the holder. None or an empty holder does nothing.
void wComTransport_DisposePtr(wComTransport **holder);

// ---- sizes and numbering ---------------------------------------------------------------

// The lower hook's answer for the message, or 500 without one. Hook shape:
// the first argument is the wComTransport, so a device or bus can use it as its
// lower hook.
int wComTransport_GetMaxSize(void *transport, ComMessage *message);

// The message-id counter's value; the counter then advances by 1 (65535 is
// followed by 0).
uint16_t wComTransport_GetNextMessageID(wComTransport *transport);

// Advances the segment counter by 1 (wrapping as UI16; the first id is 1) and
// copies it to *out.
void wComTransport_GetNextSegmentID(wComTransport *transport, ComValue *out);

// ---- creating and releasing messages ---------------------------------------------------

// Queues a new message of the type with the body capacity (see
// ComMessage_Initialize), id UI16 from the message-id counter, state INIT.
// The creator fills it and then releases it (wComTransport_SendMessage) or
// destroys it (wComTransport_DestroyMessage).
// Returns 0 with *out set; 1 the queue is full (nothing created; 224 messages
// for every type but 1 to 4, 256 for those); -1 the message could not be
// created; -2 it could not be queued (freed again, logged at ERR).
[[nodiscard]] int wComTransport_CreateMessage(wComTransport *transport, uint32_t type,
                                              int32_t capacity, ComMessage **out);

// Queues a message of the source's type with a body of the source's written
// size and copies the source into it (ComMessage_Copy); state INIT.
// Returns 0 with *out set; -1 nothing was queued (queue full, no memory, or
// the copy failed).
[[nodiscard]] int wComTransport_CopyMessage(wComTransport *transport, const ComMessage *source,
                                            ComMessage **out);

// Queues the answer to a received request: Response to a Request,
// SegmentResponse to a SegmentRequest, ServiceResponse to a ServiceRequest.
// It takes the request's id, sequence, network, function, channel, method and
// segment fields, src = the request's dst and dst = the request's src; proto
// NONE, state INIT.
// Returns 0 with *out set; 1 the queue is full, or holds
// wComTransport_ANSWER_LIMIT answers already; -1 the message could not be
// created; -2 the request's type has no answer; -3 it could not be queued
// (freed again, logged at ERR).
[[nodiscard]] int wComTransport_CreateReponseMessage(wComTransport *transport, int32_t capacity,
                                                     const ComMessage *request, ComMessage **out);

// Releases a queued INIT message for transmission: a timeout below 100 ms
// becomes 100 ms, tries below 2 become 0 (one transmission); time = now
// (SystemMonotonicMS), retry count 0, with tries >= 2 the next transmission is
// due after timeout / tries; state ENQUEUED. The message is kept until
// time + timeout at most.
// Returns 0; 1 when the message is not in state INIT (or none is given).
int wComTransport_SendMessage(wComTransport *transport, ComMessage *message, uint64_t timeout,
                              int32_t tries);

// Marks a queued message REMOVE; the next work pass raises REMOVED and frees
// it. None does nothing.
void wComTransport_DestroyMessage(wComTransport *transport, ComMessage *message);

// ---- pairing ----------------------------------------------------------------------------

// Finds the first queued message q that the answer belongs to: q.src equals
// the answer's dst, the answer's type is the one q's type expects (for the
// segment pairs both segment ids are set and equal), q.id equals the answer's
// id, and q.dst is NONE or equals the answer's src. Only the messages filed
// under the answer's id are looked at (the queue in its order only when more
// than one of them matches). A queued message's id is the transport's own
// (given at creation, taken from the request for an answer, from the source
// for a copy); an id its creator sets by hand before the release is filed
// anew at the release (wComTransport_SendMessage) or at a work pass before it.
// Returns 0 with *out set (when out is given); 1 when none matches.
int wComTransport_GetRequestMessage(wComTransport *transport, const ComMessage *answer,
                                    ComMessage **out);

// ---- hooks for the layer below ----------------------------------------------------------

// Produces the next message to transmit into frame (hook shape: the first
// argument is the wComTransport). The first ENQUEUED message still before its
// deadline is copied (header, body and timeout) and raises SENT (first
// transmission) or RESENT; it then waits for its answer or next try, or is
// marked REMOVE when it expects nothing more. Answers to peers (answers to
// their requests, confirms of their Acks) and the unit's own messages take
// turns: while both wait, no own message waits behind more than one answer,
// however many requests came in; each kind keeps its own order. An answer
// sent with proto NONE expects no confirm (a peer confirms only answers of
// proto WCOM) and is done once its tries are sent. Without a queued message,
// the owner above and the devices take turns: one call asks the owner, the
// following calls ask the devices one by one.
// Returns 1 when frame holds a message; 0 when nothing is to be sent.
int wComTransport_NextMessage(void *transport, ComMessage *frame, uint64_t now);

// Takes an incoming message (hook shape: the first argument is the
// wComTransport). Answers are paired with their queued request (RESPONSE or
// CONFIRMED on it; responses of proto WCOM are confirmed); any other message
// is offered to the devices whose network and id fit, then to the owner above;
// an Ack that was taken is confirmed. The message's body read cursor is
// restored after each device's look at it.
// Returns 1 taken; 0 an answer with no pending request; -3 nobody took the
// message (or its ConfirmAck could not be created).
int wComTransport_MessageReceived(void *transport, ComMessage *message, uint64_t now);

// ---- polling ------------------------------------------------------------------------------

// One pass over the queue (REMOVED and ERROR events, further tries, TIMEOUT
// and DONE at the deadline) and then over the devices (worked, or freed when
// removed; a freed device ends the pass).
void wComTransport_Work(wComTransport *transport, uint64_t now);

// Removes every callback registered with user from every queued message.
void wComTransport_RemoveCallbacks(wComTransport *transport, void *user);

// ---- devices ----------------------------------------------------------------------------

// Creates a device on the transport (none as device id: a new random UUID;
// none as network id: any network) and lists it; the transport owns it.
// Returns 0 with *out set (when out is given); -1 the device could not be
// created; -2 it could not be listed (the device is released).
[[nodiscard]] int wComTransport_CreateDevice(wComTransport *transport, const ComValue *deviceID,
                                             const ComValue *networkID, wComDevice **out);

// The first listed device whose device id and network id equal the given
// ones (none stands for NONE).
// Returns 0 with *out set (when out is given); 1 when none matches.
int wComTransport_GetDevice(wComTransport *transport, const ComValue *deviceID,
                            const ComValue *networkID, wComDevice **out);

// Marks the device disposed and clears the holder; the next work pass takes it
// out of the list and frees it. None or an empty holder does nothing.
void wComTransport_RemoveDevice(wComTransport *transport, wComDevice **holder);

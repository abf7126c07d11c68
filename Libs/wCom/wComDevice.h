// wComDevice: one addressable node on a device-protocol transport.
//
// A device has a device id and a network id, owns the sessions opened on it
// (wComSession) and the segment senders and receivers of its large messages
// (wComSegmentSender, wComSegmentReceiver). It stamps its identity on
// outgoing messages, sends a body that does not fit one frame in segments,
// dispatches incoming messages to the session addressed by their function and
// channel, and answers two device-level service requests itself: "Discover"
// (who is this device, which sessions does it offer) and "Sign" (sign bytes
// with the device key).
//
// It sits under the sessions and on a transport (wComTransport), which calls
// wComDevice_NextMessage, wComDevice_MessageReceived and wComDevice_Work and
// frees a device marked disposed on its next work pass. The owner's upper
// hooks get the outgoing turns and the traffic that no session handles.
// Messages belong to the transport queue; sessions belong to the device's list
// but outlive a cleaned-up device; senders and receivers belong to the device.
// Times are monotonic milliseconds. Log tag: "wComDevice".
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/wComTransport.h"

struct wComSession;
struct wComSegmentSender;
struct wComSegmentReceiver;

// Bytes a whole message keeps free below the transport's size limit.
constexpr int wComDevice_SEGMENT_MARGIN = 12;
// "Sign": the answer is i8 status; with status 0, u8 the signature's length
// modulo 256 and the signature. A 1024-bit key's signature gives 128; a
// 2048-bit key's (the unit's own) 256 bytes give 0, as the signature prefix
// of signed messages writes it. Status -3: signing failed. Whoever asks, the
// unit signs at most once per wComDevice_SIGN_INTERVAL_MS: an RSA private-key
// operation takes a large part of a second of the unit's processor, a peer
// validates the unit once per session, and at a peer's pace signing took the
// loop from everything else. A request past that gets no answer (an answer
// would take the place of one a peer waits for).
constexpr uint64_t wComDevice_SIGN_INTERVAL_MS = 1000;
// Timeout of the answers to "Discover" and "Sign" (one transmission).
constexpr uint64_t wComDevice_ANSWER_TIMEOUT_MS = 1000;
// Interval of the sessions' work steps.
constexpr uint64_t wComDevice_SESSION_WORK_MS = 100;

struct wComDevice {
    uint8_t disposed;               // set by wComDevice_Dispose; the transport then frees the device
    wComTransport *transport;       // the transport the device lives on
    ComValue networkID;             // NONE = any network
    ComValue deviceID;              // normally a UUID; NONE allowed
    wComUpperInterface upper;       // the owner: traffic no session handles
    uint8_t answerDeviceMethods;    // 1: the device answers "Discover" and "Sign"
    LinkedList sessions;            // wComSession pointers, in creation order
    LinkedListNode *sessionCursor;  // next session to ask for a message, or none
    uint64_t sessionWorkDeadline;   // next time the sessions are worked
    LinkedList receivers;           // wComSegmentReceiver pointers
    LinkedList senders;             // wComSegmentSender pointers
};

// ---- life cycle ---------------------------------------------------------------------

// Sets up a device on the transport: none as device id gives a new random
// UUID, none as network id NONE (any network); empty hooks and lists,
// answer-device-methods 1. Does not list it on the transport.
// Returns 0; -1 no device given or no random id could be made.
int wComDevice_Initialize(wComDevice *device, wComTransport *transport, const ComValue *deviceID,
                          const ComValue *networkID);

// Allocates (WAllocator) and initializes a device into *out (used by
// wComTransport_CreateDevice, which lists it).
// Returns 0; -1 no memory; -2 no out given or initialization failed.
[[nodiscard]] int wComDevice_InitializePtr(wComTransport *transport, const ComValue *deviceID,
                                           const ComValue *networkID, wComDevice **out);

// Marks the device disposed; the transport cleans it up and frees it on its
// next work pass.
void wComDevice_Dispose(wComDevice *device);

// Clears each session's device link (the sessions stay alive and belong to
// their owners again), empties the session list, frees every segment
// receiver and sender, clears disposed. Safe to call twice.
void wComDevice_Cleanup(wComDevice *device);

// Cleans up and frees a device made by wComDevice_InitializePtr and clears
// the holder. None or an empty holder does nothing.
void wComDevice_DisposePtr(wComDevice **holder);

// Sets the network id; every session on the device becomes due for its
// keep-alive at once.
void wComDevice_SetNetworkID(wComDevice *device, const ComValue *networkID);

// ---- sessions ---------------------------------------------------------------------------

// Creates a session (type uuid text or none, function, channel, remote; none
// stands for NONE) and appends it to the device's list.
// Returns 0 with *out set (when out is given); -1 the session could not be
// created; -2 it could not be listed (the session is disposed).
int wComDevice_CreateSession(wComDevice *device, const char *typeUuid, const ComValue *function,
                             const ComValue *channel, const ComValue *remote, wComSession **out);

// The first session whose type uuid text equals the text (when one is given)
// and whose function, channel and remote equal the values (none = NONE).
// Returns 0 with *out set (when out is given); 1 when none matches.
int wComDevice_GetSession(wComDevice *device, const char *typeUuid, const ComValue *function,
                          const ComValue *channel, const ComValue *remote, wComSession **out);

// Takes the session out of the list and clears the session cursor.
void wComDevice_RemoveSession(wComDevice *device, wComSession *session);

// Removes the session and disposes it.
void wComDevice_DestroySession(wComDevice *device, wComSession *session);

// ---- messages -----------------------------------------------------------------------------

// Queues a new message on the transport (wComTransport_CreateMessage) with
// proto WCOM, src = the device id and network = the device's network id.
// Returns 0 with *out set; -1 the transport created nothing (queue full
// included); -2 no transport.
[[nodiscard]] int wComDevice_CreateMessage(wComDevice *device, uint32_t type, int32_t capacity,
                                           ComMessage **out);

// Queues the answer to a received request (wComTransport_CreateReponseMessage).
// Returns the transport's result (0, 1 queue full, -1, -2 no answer type,
// -3); -2 also when there is no transport.
[[nodiscard]] int wComDevice_CreateResponseMessage(wComDevice *device, int32_t capacity,
                                                   const ComMessage *request, ComMessage **out);

// Marks a queued message for removal (wComTransport_DestroyMessage).
void wComDevice_DestroyMessage(wComDevice *device, ComMessage *message);

// Sends a queued INIT message: src becomes the device id; a body that fits
// (the transport's size limit for it minus 12 bytes) is released whole with
// the timeout and tries; a larger one is sent in segments (an UnAck becomes an
// Ack) by a new segment sender, the message staying in the queue.
// Returns 0; 1 the message is not in state INIT; 2 too large and the device
// has no id; 3 too large and the message has no dst; -1 the segment sender
// could not be created (also for an id too long for the transfer's opening,
// logged once); -2 no transport; -3 the transport refused it. On 2, 3 and -1
// the caller destroys the message.
int wComDevice_SendMessage(wComDevice *device, ComMessage *message, uint64_t timeout,
                           int32_t tries);

// ---- hooks of the transport ---------------------------------------------------------------

// The next outgoing message of the sessions (from the session cursor on) or,
// when the cursor is empty, of the owner; it gets src = device id and network
// = the device's network id.
// Returns 1 when message holds one; 0 when nothing is to be sent.
int wComDevice_NextMessage(wComDevice *device, ComMessage *message, uint64_t now);

// A message the transport addressed to this device: "Discover" and "Sign"
// are answered first (when answer-device-methods is set); segments go to
// their receiver; then the first addressed session takes it, else the owner
// (for every type but the Service family).
// Returns 1 taken; 0 not taken (also "Sign" of another version); otherwise
// the result of the segment receiver or of the owner's hook.
int wComDevice_MessageReceived(wComDevice *device, ComMessage *message, uint64_t now);

// Works the sessions (every 100 ms), the segment receivers and the senders,
// and frees every receiver and sender that is finished.
void wComDevice_Work(wComDevice *device, uint64_t now);

// Lets the next "Sign" of the whole program be signed at once (tests start
// so; a clock set back does the same).
void wComDevice_ResetSignBudget(void);

// ---- segments -------------------------------------------------------------------------------

// Creates a segment sender for a queued message (none as segment id: the
// transport's next one) and appends it; the sender takes the message over.
// Returns 0 with *out set (when given); -1 the sender could not be made; -2 no
// transport or it could not be listed (the sender is freed).
int wComDevice_CreateSenderSegment(wComDevice *device, const ComValue *segmentID,
                                   ComMessage *message, wComSegmentSender **out);

// The sender with that segment id. Returns 0 with *out set (when given); 1 none.
int wComDevice_GetSenderSegment(wComDevice *device, const ComValue *segmentID,
                                wComSegmentSender **out);

// Creates a segment receiver for an opening segment and appends it.
// Returns 0 with *out set (when given); -1 refused (not an opening) or no
// memory; -2 it could not be listed (the receiver is freed).
int wComDevice_CreateReceiverSegment(wComDevice *device, const ComMessage *segment,
                                     wComSegmentReceiver **out);

// The receiver whose assembled message has the segment's segment id and src;
// receivers without an assembled message never match.
// Returns 0 with *out set (when given); 1 none.
int wComDevice_GetReceiverSegment(wComDevice *device, const ComMessage *segment,
                                  wComSegmentReceiver **out);

// Removes every callback registered with user from the messages of the
// device's transport queue: whole messages, messages being sent in segments
// and the requests that segmented answers belong to.
void wComDevice_RemoveCallbacks(wComDevice *device, void *user);

// wComSegmentSender: sends one message whose body does not fit a frame, in
// segments.
//
// The device (wComDevice_SendMessage) hands the message over; the sender opens
// a transfer at the peer with an opening segment, sends the body in chunks as
// data segments and closes the transfer with a confirm segment. Every segment
// is an ordinary SegmentRequest of the transport queue, answered by a
// SegmentResponse with the same segment id; the answers reach the sender
// through the segments' event callbacks. Meanwhile the message keeps its place
// in the queue in state SEGMENTED (neither transmitted nor timed out by the
// transport) until the sender hands it back. That happens as soon as the peer
// answers the confirm: a ServiceRequest, Ack or Request then waits for its
// answer, its timeout counted from then on, anything else is removed. A
// transfer that times out (2 x timeout + 2000 ms without progress) or fails
// raises TIMEOUT or ERROR on the message, which is then removed.
//
// Segments (SegmentRequest; header copied from the message, src the device):
//   opening  address 0, size = body size: 01, type, id (ComValue), u32 hold time
//   data     address 1 + offset, size 0:  01, the chunk
//   confirm  address 1, size = body size: 01
// The message belongs to the transport queue; the sender belongs to its
// device, which works it and frees it once it reaches Dispose.
// Log tag: "wComSegmentSender".
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"

struct wComDevice;

enum wComSegmentSender_State : uint32_t {
    wComSegmentSender_State_Initiated = 0,
    wComSegmentSender_State_Request = 1,
    wComSegmentSender_State_Requesting = 2,
    wComSegmentSender_State_Transfer = 3,
    wComSegmentSender_State_Transfering = 4,
    wComSegmentSender_State_Confirm = 5,
    wComSegmentSender_State_Confirming = 6,
    wComSegmentSender_State_Done = 7,
    wComSegmentSender_State_Timeout = 8,
    wComSegmentSender_State_Error = 9,
    wComSegmentSender_State_Remove = 10,
    wComSegmentSender_State_Dispose = 11,
};
constexpr uint32_t wComSegmentSender_State_Count = 12;
// "Initiated", "Request", ... "Dispose", indexed by state.
extern const char *const wComSegmentSender_State_PRI[wComSegmentSender_State_Count];

// Why a peer denied an opening (after status 0 and denied 1).
enum wComSegmentSender_DeniedReason : uint8_t {
    wComSegmentSender_DeniedReason_NoReason = 0,
    wComSegmentSender_DeniedReason_OutOfMemory = 1,
    wComSegmentSender_DeniedReason_TooLarge = 2,
    wComSegmentSender_DeniedReason_UnSupported = 3,
};
constexpr uint32_t wComSegmentSender_DeniedReason_Count = 4;
// "NoReason", "OutOfMemory", "TooLarge", "UnSupported".
extern const char *const wComSegmentSender_DeniedReason_PRI[wComSegmentSender_DeniedReason_Count];

struct wComSegmentSender {
    uint8_t waiting;       // a segment of this sender is still in the transport queue
    wComDevice *device;
    ComValue segmentID;    // carried by every segment and answer of the transfer
    ComMessage *message;   // the segmented message (owned by the transport queue), or none
    uint32_t state;        // wComSegmentSender_State
    uint64_t pauseUntil;   // no step before this time; 0 = none
    uint64_t deadline;     // the transfer fails here without progress; 0 = not yet set
    uint32_t denied;       // denied flag of the last opening answer
    uint8_t confirmed;     // the peer confirmed the whole transfer
};

// ---- life cycle ---------------------------------------------------------------------

// Takes the message over (state SEGMENTED) for a transfer with that segment
// id: state Initiated, no deadline, no pause, not waiting. The opening of the
// transfer carries the message's id in a segment of 128 bytes, so an id whose
// wire form takes more than 122 bytes (a peer's STRING or BUFFER id that an
// answer takes over) can never be opened: such a message is refused at once
// with one log line, and left as it was.
// Returns 0; -1 no sender, no segment id (NONE) or no message; -2 the id does
// not fit an opening.
int wComSegmentSender_Initialize(wComSegmentSender *sender, wComDevice *device,
                                 const ComValue *segmentID, ComMessage *message);

// Allocates (WAllocator) and initializes a sender into *out.
// Returns 0; -1 no memory; -2 no out given or initialization refused.
[[nodiscard]] int wComSegmentSender_InitializePtr(wComDevice *device, const ComValue *segmentID,
                                                  ComMessage *message, wComSegmentSender **out);

// State Dispose. A message the sender still holds is handed to the transport
// for removal, and the sender's callbacks leave every queued segment, so no
// segment event reaches a freed sender.
void wComSegmentSender_Dispose(wComSegmentSender *sender);

// Disposes and frees a sender and clears the holder. None does nothing.
void wComSegmentSender_DisposePtr(wComSegmentSender **holder);

// ---- stepping ----------------------------------------------------------------------------

// One step of the transfer (from the device's work): deadline and pause, then
// by state (opening, chunks, confirm, events, hand-back).
void wComSegmentSender_Work(wComSegmentSender *sender, uint64_t now);

// ---- segment callbacks (ComMessage_Callback, the sender as user) --------------------------

// Answers and fate of the opening segment. Returns 1 when the answer accepted
// the transfer, else 0.
int wComSegmentSender_RequestCallback(void *user, uint32_t event, ComMessage *segment,
                                      ComMessage *answer, uint64_t now);
// Answers and fate of a data segment. Returns 1 when the chunk was taken.
int wComSegmentSender_TransferCallback(void *user, uint32_t event, ComMessage *segment,
                                       ComMessage *answer, uint64_t now);
// Answers and fate of the confirm segment. Returns 1 when an answer was read.
int wComSegmentSender_ConfirmCallback(void *user, uint32_t event, ComMessage *segment,
                                      ComMessage *answer, uint64_t now);

// ---- callbacks of others ------------------------------------------------------------------

// Removes that user's callbacks from the segmented message.
void wComSegmentSender_RemoveCallbacks(wComSegmentSender *sender, void *user);

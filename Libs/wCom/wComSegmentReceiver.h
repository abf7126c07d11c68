// wComSegmentReceiver: reassembles one message that a peer sends in segments.
//
// The device routes an opening segment to a new receiver and every later
// segment of the same transfer (segment id and src) to it. The receiver
// answers each segment with a SegmentResponse, writes the chunks into a copy
// of the message (the assembled message) and, once the confirm has come and
// every byte of the announced size has arrived, answers the confirm and then
// hands the whole message to its transport's receive path as if it had come
// in one frame: a Response meets its request there, anything else goes to the
// devices. While a segmented Response comes in, the local request it answers
// is held in state SEGMENTED so that it does not time out. A finished
// transfer is kept for its hold time, so that a confirm sent again after a
// lost answer is answered once more (without handing the message up again).
//
// Answers (u8 status first): opening 0 + denied (0, or 1 and a reason:
// TooLarge for a size above the largest body, OutOfMemory for a peer or a
// unit at its bound of open transfers), 2 version unreadable, 3 version not
// 1, 4 bad type, 5 no memory, 6 no pending request / not receiving; data 0 +
// u32 bytes taken, 1, 2, 3 the chunk could not be stored (also past the
// bytes bounds); confirm 0, 1, 2, 3 incomplete.
// The assembled message belongs to the receiver; the receiver belongs to its
// device, which works it and frees it once it reaches Dispose.
// Log tag: "wComSegmentReceiver".
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"

struct wComDevice;

enum wComSegmentReceiver_State : uint32_t {
    wComSegmentReceiver_State_Initiated = 0,
    wComSegmentReceiver_State_Requested = 1,
    wComSegmentReceiver_State_Receiving = 2,
    wComSegmentReceiver_State_Done = 3,
    wComSegmentReceiver_State_Timeout = 4,
    wComSegmentReceiver_State_Error = 5,
    wComSegmentReceiver_State_Remove = 6,
    wComSegmentReceiver_State_Dispose = 7,
};
constexpr uint32_t wComSegmentReceiver_State_Count = 8;
// "Initiated", "Requested", ... "Dispose", indexed by state.
extern const char *const wComSegmentReceiver_State_PRI[wComSegmentReceiver_State_Count];

// Bounds on what peers may have the unit hold for them. Every size here
// comes from the wire before anything is authorised, and the unit has 64 MB
// of memory for everything it does.
//
// The largest body an opening may announce: the largest JSON body the unit
// reads (ComMessage_JSON_MAX_SIZE) with room for what travels around it (the
// compressed form's five bytes and deflate's overhead on text that does not
// pack, an AES sub-session's IV and padding, a signature prefix of 273
// bytes). A larger opening is denied as TooLarge.
constexpr uint32_t wComSegmentReceiver_MAX_SIZE = ComMessage_JSON_MAX_SIZE + 1024u;
// Transfers one peer (one src) may have open on a device at once. A peer of
// the unit sends a request and waits for its answer before the next; a
// second transfer may overlap a repeated one, and the rest is slack. An
// opening past the bound is denied as OutOfMemory, once the peer's finished
// transfers have been let go.
constexpr uint32_t wComSegmentReceiver_PEER_TRANSFERS = 4;
// Transfers open at once over every receiver of the program: a handful of
// cloud clients, each at its bound, and the I/O microcontroller's link.
constexpr uint32_t wComSegmentReceiver_TRANSFERS = 16;
// What a transfer of the largest body holds: the body, and one bit per byte
// for which of them came.
constexpr uint32_t wComSegmentReceiver_MAX_HELD = wComSegmentReceiver_MAX_SIZE + wComSegmentReceiver_MAX_SIZE / 8;
// Bytes the transfers of one peer may hold together: two of the largest.
constexpr uint32_t wComSegmentReceiver_PEER_BYTES = 2u * wComSegmentReceiver_MAX_HELD;
// Bytes the transfers may hold together over every receiver: eight of the
// largest, about 585 KiB of the unit's memory at most.
constexpr uint32_t wComSegmentReceiver_BYTES = 8u * wComSegmentReceiver_MAX_HELD;
// Memory is taken as the data arrives, never at the opening: a body grows to
// hold the chunks that came, by at least this much at a time. A chunk that
// would take a peer or all receivers past their bytes is not stored (the
// sender fails the transfer), and the transfer is let go.
constexpr uint32_t wComSegmentReceiver_GROW_STEP = 4096;
// Hold time until an opening gives one.
constexpr uint32_t wComSegmentReceiver_DEFAULT_HOLD_MS = 2000;
// The longest hold time an opening may ask for: the senders of this system
// ask for 2 x (timeout + 1000 ms), 22000 ms for the longest timeout of its
// requests (10000 ms); a peer asking for more gets this.
constexpr uint32_t wComSegmentReceiver_MAX_HOLD_MS = 30000;
// Timeout of every answer (one transmission).
constexpr uint64_t wComSegmentReceiver_ANSWER_TIMEOUT_MS = 1000;

// Status values of the answers.
enum {
    wComSegmentReceiver_Open_Accepted = 0,
    wComSegmentReceiver_Open_VersionUnreadable = 2,
    wComSegmentReceiver_Open_BadVersion = 3,
    wComSegmentReceiver_Open_BadType = 4,
    wComSegmentReceiver_Open_NoMemory = 5,
    wComSegmentReceiver_Open_NotReceiving = 6,
    wComSegmentReceiver_Data_Taken = 0,
    wComSegmentReceiver_Data_VersionUnreadable = 1,
    wComSegmentReceiver_Data_BadVersion = 2,
    wComSegmentReceiver_Data_NotStored = 3,
    wComSegmentReceiver_Confirm_Done = 0,
    wComSegmentReceiver_Confirm_VersionUnreadable = 1,
    wComSegmentReceiver_Confirm_BadVersion = 2,
    wComSegmentReceiver_Confirm_Incomplete = 3,
};

struct wComSegmentReceiver {
    wComDevice *device;
    ComMessage *message;   // the assembled message (owned here), none until the opening
    uint32_t state;        // wComSegmentReceiver_State
    uint32_t previousState;
    uint64_t deadline;     // the receiver ends here without progress; 0 = not yet set
    uint32_t holdTime;     // ms; 2000 until the opening sets it
    ComMessage *request;   // the local request a segmented Response answers, or none
    uint8_t held;          // 1: this receiver put the request into SEGMENTED
    uint8_t *received;     // one bit per byte of the body's memory: which bytes arrived
    uint32_t heldBytes;    // bytes of the body and the bits, as counted in the bounds
};

// ---- life cycle ---------------------------------------------------------------------

// Sets up a receiver for an opening segment (address 0 and a size): hold time
// 2000 ms, everything else cleared. The segment itself is handled by
// wComSegmentReceiver_MessageReceived.
// Returns 0; -1 no receiver or the segment is not an opening.
int wComSegmentReceiver_Initialize(wComSegmentReceiver *receiver, wComDevice *device,
                                   const ComMessage *segment);

// Allocates (WAllocator) and initializes a receiver into *out.
// Returns 0; -1 no memory (or no out); -2 refused (not an opening).
[[nodiscard]] int wComSegmentReceiver_InitializePtr(wComDevice *device, const ComMessage *segment,
                                                    wComSegmentReceiver **out);

// Releases a held pending request (SEGMENTED -> WAITING), forgets it and frees
// the assembled message. Safe to call twice.
void wComSegmentReceiver_Dispose(wComSegmentReceiver *receiver);

// Disposes and frees a receiver and clears the holder. None does nothing.
void wComSegmentReceiver_DisposePtr(wComSegmentReceiver **holder);

// ---- receiving -----------------------------------------------------------------------------

// Handles one segment of the transfer (opening, data or confirm) and answers it.
// Returns 1 handled (also when nothing is answered); -2 the answer could not be
// created; -3 it could not be released (it is destroyed).
int wComSegmentReceiver_MessageReceived(wComSegmentReceiver *receiver, ComMessage *segment,
                                        uint64_t now);

// Deadline and cleanup steps: Timeout after the hold time without progress;
// Done (once its hold time has passed), Timeout and Error go to Remove,
// Remove to Dispose.
void wComSegmentReceiver_Work(wComSegmentReceiver *receiver, uint64_t now);

// The pending request while it is still the queued message that the assembled
// message pairs with and not being removed; otherwise the receiver forgets it
// and answers none.
ComMessage *wComSegmentReceiver_ResolveRequestMessage(wComSegmentReceiver *receiver);

// Removes that user's callbacks from the pending request.
void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver *receiver, void *user);

// ---- queries ------------------------------------------------------------------------------

// Transfers open over every receiver of the program (receivers that hold an
// assembled message), and the bytes their bodies hold.
uint32_t wComSegmentReceiver_OpenTransfers(void);
uint32_t wComSegmentReceiver_HeldBytes(void);

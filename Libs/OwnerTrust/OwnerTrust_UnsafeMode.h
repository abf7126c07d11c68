// OwnerTrust_UnsafeMode: the enrollment window ("UM"), the short period in
// which the unit accepts enrollment of owners at the device.
//
// A press of the push button opens it for 120 s; a module that declares
// itself always open has it opened by the work step once the system has been
// up for 60 s and never timed out. While the hold predicate answers 1 (an
// enrollment exchange is active) the deadline keeps sliding. Exactly one
// listener (the controller's enrollment driver) is told of every opening and
// closing, synchronously, so it may call back into the window.
//
// Trust layer; a singleton without allocation, driven from the core's work
// pass with the monotonic time. Refused openings are silent. Main-loop only.
#pragma once

#include <cstdint>

// Close reasons handed to the listener.
enum {
    OwnerTrust_UM_ReasonClaimed = 0,     // a single-owner claim made the unit owned
    OwnerTrust_UM_ReasonTimedOut = 1,    // the deadline passed
    OwnerTrust_UM_ReasonController = 2,  // the controller closed it
};

constexpr uint64_t OwnerTrust_UM_OpenMs = 120000;
constexpr uint64_t OwnerTrust_UM_AlwaysOpenAfterMs = 60000;

// The listener: (open flag 1 with reason 0, or 0 with the close reason, context).
typedef void (*OwnerTrust_UM_Listener)(int open, int reason, void *context);
// The hold predicate: only an answer of 1 slides the deadline.
typedef int (*OwnerTrust_UM_HoldPredicate)(void *context);

// ---- the button ---------------------------------------------------------------------------

// The button callback the core attaches (context 0): forwards to OnButton.
int OwnerTrust_UM_ButtonTrampoline(void *context, int clicks, uint64_t holdMs);
// 1 when the press opened (or re-armed) the window, else 0 (a pattern that
// does not match, or a refusal).
int OwnerTrust_UM_OnButton(int clicks, uint64_t holdMs);
// Sets the press pattern. 0; -1 for zero clicks (nothing changes).
int OwnerTrust_UM_SetButtonPattern(int clicks, uint64_t minHoldMs);

// ---- work and queries -----------------------------------------------------------------------

// The per-pass driver: the module boot check, the always-open opening, the
// sliding deadline and the time-out (inclusive).
void OwnerTrust_UM_Work(uint64_t nowMs);
// 1 while open, else 0.
int OwnerTrust_UM_IsOpen(void);
// The state value: 0 closed, 1 open.
int OwnerTrust_UM_GetState(void);
// The close deadline (monotonic ms), 0 while closed.
uint64_t OwnerTrust_UM_Deadline(void);
// None when the window may open, else why not (a fixed text).
const char *OwnerTrust_UM_Refusal(void);

// ---- closing ---------------------------------------------------------------------------------

// Closes an open window and tells the listener before it returns; nothing
// when closed.
void OwnerTrust_UM_Close(int reason);
// OwnerTrust_UM_Close(OwnerTrust_UM_ReasonClaimed).
void OwnerTrust_UM_CloseOnClaim(void);

// ---- hooks ------------------------------------------------------------------------------------

// Store the pair (a null function removes it); 0.
int OwnerTrust_UM_SetListener(OwnerTrust_UM_Listener listener, void *context);
int OwnerTrust_UM_SetHoldPredicate(OwnerTrust_UM_HoldPredicate predicate, void *context);

// ---- life cycle (tests) ---------------------------------------------------------------------

// Back to the start: closed, pattern one click of any length, no hooks.
void OwnerTrust_UM_Dispose(void);

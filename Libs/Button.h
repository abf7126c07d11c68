// Button: the unit's push button, debounced and counted into press series.
//
// The button sits on a GPIO line of its own (SysfsGpio). Button_Work polls
// the line once per main-loop pass: a level that holds for more than 50 ms is
// taken as the button's state, presses closer together than the record's
// timeout make one series, and once the button has been released for the
// timeout every attached handler gets the series as (user value, presses,
// duration of the first press in ms). A press held without end reports nothing
// until it is released. The controller owns the unit's button and attaches
// its own handler (five presses start the factory reset); the core polls it
// every pass and attaches the enrollment window's handler. The record belongs
// to its caller (or to g_Button); the handler entries come from WAllocator.
// Failures are logged at ERR under the tag "Button".
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"

// A press series handler: user value, presses in the series, duration of the
// first press (ms). The result is not used.
typedef int (*Button_Callback)(void *user, int presses, uint64_t durationMs);

struct Button {
    int gpio;
    int presses;          // presses counted in the current series
    uint64_t firstPress;  // start of the series' first press; its duration once it ended
    uint64_t lastChange;  // when the raw level last changed
    uint64_t releasedAt;  // when the last press ended
    uint64_t timeout;     // quiet time after the last release that ends a series
    uint64_t holding;     // while the first press is held: how long so far
    uint8_t rawLevel;     // level read on the last poll (1 pressed)
    uint8_t stableLevel;  // debounced level
    uint8_t pending;      // a series has ended its last press and waits for the timeout
    int descriptor;       // the open value file, -1 when none
    uint8_t activeLow;    // the line's polarity, from set-up
    LinkedList callbacks; // entries {user value, callback}
    uint8_t dispatching;  // handlers are being called: detaching only marks
};

// The button of Button_InitiateGlobal, or none.
extern Button *g_Button;

// ---- life cycle ----------------------------------------------------------------

// Clears the record: no line opened (descriptor -1), no handlers, the given
// GPIO number and release timeout. A record with handlers attached must be
// disposed first.
// Returns 0; -1 no record.
int Button_Initiate(Button *button, int gpio, uint64_t timeoutMs);

// Button_Initiate, then exports the line as an input with the given polarity
// and opens its value, so that a pressed button reads 1.
// Returns 0; -1 no record, or the line could not be set up (logged
// "Button_InitiateLinux: gpio%d export failed (%i); the button will never
// fire" or "... open failed (%i) ..."): the record is then usable but never
// fires.
int Button_InitiateLinux(Button *button, int gpio, uint64_t timeoutMs, uint8_t activeLow);

// Allocates a record and runs Button_Initiate on it; *holder receives it.
// Returns 0; -1 out of memory; -2 initialisation failed (logged
// "Button_InitiatePtr: Button_Initiate failed: %i") or no holder.
int Button_InitiatePtr(Button **holder, int gpio, uint64_t timeoutMs);

// Button_InitiatePtr into g_Button.
// Returns its result, or 1 when g_Button exists already.
int Button_InitiateGlobal(int gpio, uint64_t timeoutMs);

// Closes the line, clears the state and frees the handler entries. Safe to
// call twice and on a record that was only initiated. Not from a handler.
void Button_Dispose(Button *button);

// Button_Dispose, then frees the record and clears *holder. None (holder or
// *holder) is ignored.
void Button_DisposePtr(Button **holder);

// Button_DisposePtr of g_Button.
void Button_DisposeGlobal(void);

// ---- handlers ------------------------------------------------------------------------

// Appends a handler; the same pair may be attached more than once.
// Returns 0; -1 no record or no callback; -2 out of memory.
int Button_Attach(Button *button, Button_Callback callback, void *user);

// Removes the first handler with this callback and user value; nothing when
// there is none. A handler may detach itself (or another) while it is called.
void Button_Detach(Button *button, Button_Callback callback, void *user);

// ---- polling -------------------------------------------------------------------------

// One poll of the line at the monotonic now (ms): debounces, counts presses
// and, when a series has been released for the timeout, calls every handler in
// the order attached, then starts a new series. Nothing without a record.
void Button_Work(Button *button, uint64_t now);

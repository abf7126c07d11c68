// EventHooks: a list of listeners bound to an owner object.
//
// An owner (a session, the core, the authentication client) embeds one
// EventHooks record and raises its events with EventHooks_NewEvent; every
// hook listening to that event, or to all events, is called in the order it
// was added, and their answers are merged into one result: the most negative
// answer when any is negative, else the largest positive one, else 0. A
// callback may unhook any record of the list, its own included, while an event
// is being raised: records are only marked then and freed once the outermost
// raise has ended. The owner disposes the list; hook records are freed by it.
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"

struct EventHooks;
struct EventHook;

// Event id of a hook that listens to every event.
constexpr int32_t EventHooks_ALL_EVENTS = 0x7fffffff;

// A listener. It reaches its own data through hook->context and the owner
// through hooks->owner. The answer is merged as described above.
typedef int (*EventHook_Callback)(EventHooks *hooks, int32_t event, EventHook *hook, void *data);

struct EventHook {
    int32_t event;                // the event listened to, or EventHooks_ALL_EVENTS
    void *context;                // the listener's own data
    EventHook_Callback callback;  // called for each matching event
    uint8_t removed;              // unhooked during a raise; freed when it ends
};

struct EventHooks {
    LinkedList list;   // EventHook records, in the order they were added
    void *owner;       // given at initialisation
    int32_t raising;   // depth of EventHooks_NewEvent calls under way
    uint8_t sweep;     // records were marked while raising
};

// ---- life cycle ----------------------------------------------------------------

// Empties the list (without freeing anything it may hold) and stores the
// owner. Returns 0; -1 when no hooks are given.
int EventHooks_Initialize(EventHooks *hooks, void *owner);

// Frees every hook record and empties the list; safe to call twice. Called
// from inside a callback, the records are no longer called and are freed when
// the raise ends.
void EventHooks_Dispose(EventHooks *hooks);

// ---- listeners -------------------------------------------------------------------

// Appends a hook for one event id (EventHooks_ALL_EVENTS for every event).
// Returns the new record, owned by the list; none when out of memory or when
// no hooks or no callback is given (nothing is added).
EventHook *EventHooks_HookEvent(EventHooks *hooks, int32_t event, void *context, EventHook_Callback callback);

// EventHooks_HookEvent for every event.
EventHook *EventHooks_Hook(EventHooks *hooks, void *context, EventHook_Callback callback);

// Removes a hook record and frees it (inside a raise: once the raise ends).
// The record must not be used afterwards.
// Returns 0; -1 when the record is not in this list (nothing is freed).
int EventHooks_Unhook(EventHooks *hooks, EventHook *hook);

// ---- raising -----------------------------------------------------------------------

// Calls every hook whose event is the given one or EventHooks_ALL_EVENTS, in
// list order, each with the data, whatever the others answer.
// Returns the most negative answer when any is negative, else the largest
// positive answer, else 0 (also when no hook listens or no hooks are given).
int EventHooks_NewEvent(EventHooks *hooks, int32_t event, void *data);

// wScheduleV2: one week schedule, a named list of items with eight named
// outputs, stored as "Schedules/<uuid>.json".
//
// Schedule layer. Once a second the schedule works its items, picks the item
// whose occurrence runs or comes first, sets the flags of the outputs that
// running items name, and keeps the seconds until that item starts and ends;
// the week-schedule block reads these results. The file is replaced
// atomically (through "Schedules/<uuid>.tmp") whenever the schedule changed,
// so a cut leaves the old or the new schedule; item state changes are
// appended to "Schedules/<uuid>.events", one line each.
//
// File form, keys in this order and without spaces (items as
// wScheduleV2Item_Write gives them):
//   {"version":2,"uuid":"...","name":"...",
//    "value":{"enabled":false,"unit":"","max":0.0000,"min":0.0000},
//    "outputs":["", ... 8 names],"items":[...]}
// A file of a higher version is not opened and is left as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"
#include "Libs/wString.h"

struct wSchedulesV2;

constexpr int wScheduleV2_OUTPUTS = 8;
constexpr int wScheduleV2_OUTPUT_NAME = 32;
constexpr int wScheduleV2_VERSION = 2;

extern const char *const wScheduleV2_EventStr[7];

struct wScheduleV2_Output {
    uint8_t flag;
    char name[wScheduleV2_OUTPUT_NAME + 1];
};

struct wScheduleV2 {
    wSchedulesV2 *collection;
    uuid id;
    char *path;                  // "Schedules/<uuid>.json"
    char *name;
    uint8_t valueEnabled;        // value settings: stored and reported only
    char *unit;
    double max, min;
    LinkedList items;            // of wScheduleV2Item, in file order
    uint8_t changed;             // the file must be rewritten
    uint8_t disabled;            // set by the week-schedule block's input
    uint64_t nextWork;           // ms of the task clock; 0 not started
    uint8_t hasItem;             // an item runs or comes
    uint8_t active;              // that item runs
    wScheduleV2Item *activeItem;
    int64_t secondsToStart;      // 0 while running; -1 without item
    int64_t secondsToEnd;        // 0 when over; -1 without item
    uint8_t outputMask;          // bit n = flag of output n+1
    wScheduleV2_Output outputs[wScheduleV2_OUTPUTS];
    uint32_t holders;            // week-schedule blocks that use it
};

// Result codes.
enum {
    wScheduleV2_Load_Rewrite = 1,
    wScheduleV2_Load_OutOfMemory = -1,
    wScheduleV2_Load_Missing = -2,
    wScheduleV2_Load_Unreadable = -3,
};

// ---- life cycle -------------------------------------------------------------------------

// Opens a schedule: the uuid from the text when it is one (else a new random
// one), the name a copy of the given one (or "New schedule"), the outputs the
// given names (8 texts of up to 32 characters; none: empty); then its file is
// loaded. A missing or empty file is written at once; a load that asks for a
// rewrite saves at once. Returns 0 with *out; -1 out of memory; -2 the file
// does not parse ("JSON error: %s"), has a higher version, or cannot be
// written (nothing is left open).
[[nodiscard]] int wScheduleV2_Initialize(wSchedulesV2 *collection, const char *uuidText, const char *name,
                                         const char outputs[wScheduleV2_OUTPUTS][wScheduleV2_OUTPUT_NAME + 1],
                                         wScheduleV2 **out);
// Disposes its items and frees it; the files stay. None is ignored.
void wScheduleV2_Dispose(wScheduleV2 *schedule);

// ---- the file --------------------------------------------------------------------------------

// Returns 0; 1 a rewrite is wanted (defaults filled in, items left out); -1 out
// of memory; -2 the file is missing or empty; -3 not JSON, a higher version,
// or a file that cannot be read (it is left as it is).
[[nodiscard]] int wScheduleV2_Load(wScheduleV2 *schedule);
// Replaces the file with the schedule and its items; clears the changed flag
// and every item's dirty flag. Returns 0; -1 out of memory; -3 the write
// failed (the old file stays whole and the changed flag set).
[[nodiscard]] int wScheduleV2_Save(wScheduleV2 *schedule);
// Appends the file form (items only when asked). 0, or -1 out of memory.
int wScheduleV2_GetData(const wScheduleV2 *schedule, uint8_t withItems, wString *text);
// Takes "name" and "value" {"enabled", "unit", "max", "min"} where given and
// different, and saves when anything changed. Returns 0 saved; 1 nothing
// changed; -2 "version" is not 2; -3 the save failed.
[[nodiscard]] int wScheduleV2_SetData(wScheduleV2 *schedule, const _json_value *document);

// The cloud's "write" as text: name and value settings, and every item when
// "items" is an array, all or nothing. An item that cannot be made refuses
// the whole write and the schedule stays as it was. Returns 0 (saved when
// anything changed); -1 the text is not a JSON object; -2 "version" is not 2;
// -3 the save failed; -4 an item was refused, whose index is in *badItem
// (its reason: 1 a uuid an earlier item has, else the item's own result).
[[nodiscard]] int wScheduleV2_ApplyWrite(wScheduleV2 *schedule, const char *text, size_t length, uint32_t *badItem,
                                         int *reason);

// ---- items -------------------------------------------------------------------------------------

// Makes an item from JSON and appends it; unless loading, the item is dirty
// and the schedule changed. Returns 0 made; 1 an item with that uuid exists
// (returned; nothing changes); -1 refused (the item's own result is in
// *reason when given: -1 out of memory, -2 no readable "startDate").
int wScheduleV2_CreateItem(wScheduleV2 *schedule, const _json_value *json, wScheduleV2Item **out, uint8_t loading,
                           int *reason = nullptr);
// Unlists the item (the status is cleared when it was the active one);
// unless loading the schedule changed. The caller disposes the item.
void wScheduleV2_RemoveItem(wScheduleV2 *schedule, wScheduleV2Item *item, uint8_t loading);
// 0 found; 1 not.
int wScheduleV2_GetItem(const wScheduleV2 *schedule, const char *uuidText, wScheduleV2Item **out);

// ---- work ----------------------------------------------------------------------------------------

// Gives every output named by the text (every output for none) the flag.
void wScheduleV2_SetOutputName(wScheduleV2 *schedule, const char *name, uint8_t flag);
// Appends "1,<wall seconds>,<event name>,<item uuid or NULL>\r\n" to the event
// file. Returns the append result (0, or the negative one of wString).
int wScheduleV2_WriteEvent(wScheduleV2 *schedule, const wScheduleV2Item *item, int32_t event);
// One step, about once a second (now: the task clock in ms).
void wScheduleV2_Work(wScheduleV2 *schedule, uint64_t now);

// VirtualPoint: one typed value of a virtual device and its connections.
//
// A point has two value slots. The producer side (the point's owner, usually
// the model module) sets the current value with VirtualPoint_SetValue; the
// consumer side receives values into the received slot from its connections,
// from pushes of other points and from the cloud, and the owner adopts a
// received value when it reads the point with VirtualPoint_GetValue. Up to 16
// connections name other points by address ("<device uuid>.<name>",
// PointAddress.h). The point's work, run by its device on every turn of the
// manager's task, ends a pulse, pulls its sources (input points), pushes its
// value to its connections, reports it to the cloud and logs it to a time
// series; every change raises the save level that tells the device when to
// write its file (levels in VirtualDevice.h).
//
// All times are monotonic milliseconds, the pulse end included, so that a
// step of the wall clock neither stretches nor cuts a pulse; only the logged
// samples are placed on the wall clock. One thread: the owner, the manager's
// task and the points API call in turn. Log tag: "VirtualPoint".
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/uuid.h"

struct TimeSeries;
struct VirtualDevice;

constexpr int VirtualPoint_CONNECTIONS = 16;

// Cadences of a point's work, ms.
constexpr uint64_t VirtualPoint_PULL_MS = 1000;          // input points read their sources
constexpr uint64_t VirtualPoint_PUSH_MIN_MS = 50;        // a changed value goes out no sooner
constexpr uint64_t VirtualPoint_PUSH_REPEAT_MS = 2000;   // an unchanged one goes out again (not pulse points)
constexpr uint64_t VirtualPoint_REPORT_MIN_MS = 1000;    // with a live heartbeat: changed values
constexpr uint64_t VirtualPoint_REPORT_REPEAT_MS = 4000; // with a live heartbeat: every value
constexpr uint64_t VirtualPoint_REPORT_IDLE_MS = 600000; // without a heartbeat
constexpr uint64_t VirtualPoint_PULSE_MS = 250;          // length of a pulse

struct VirtualPoint {
    VirtualDevice *device;      // the owner
    uint8_t direction;          // 0 input, 1 output
    char *name;                 // owned; "No name!" when the definition has none
    char *unit;                 // owned, "" by default
    char *description;          // owned, "" by default
    uint8_t mcp;                // 1: exposed to the assistant tools
    char *connections[VirtualPoint_CONNECTIONS];  // owned addresses, or none
    ComValue value;             // the current value
    ComValue received;          // the last value received
    ComValue pulse;             // NONE: no pulse point
    ComValue defaultValue;      // what a pulse returns to
    ComValue lastOffered;       // the value last offered to a pulse point
    json_t *settings;           // always an object; one reference held
    uint8_t saveLevel;          // 0..5, the highest pending
    uint8_t pushPending;
    uint8_t reportPending;
    uint8_t connected;          // 1 while any connection slot is in use
    uint8_t firstRead;          // 1 until the owner's first read
    uint8_t workStarted;        // the first work pass has run
    // 1 once the point's value was computed by its producer or given to it
    // (a write, a set from the cloud or another unit, or a value from a
    // source that was live itself) since start; the value a point starts
    // with, stored or defined, is not. A field device drives its output
    // only from a live value, so a restart never changes an output.
    uint8_t live;
    uint64_t lastPull;
    uint64_t lastPush;
    uint64_t lastReport;
    uint64_t pulseEnd;          // monotonic ms at which a running pulse ends; 0 none
    TimeSeries *logSeries;      // the series the point writes, or none
    uuid logUuid;               // that series' uuid
    uint8_t logHeld;            // 1 while the point holds the series as its writer
    uint64_t nextLogTime;       // monotonic ms of the next sample; 0 not yet known
};

// ---- life cycle --------------------------------------------------------------------

// Allocates and makes a point of the device from a definition object (keys
// "name", "direction", "type", "unit", "description", "mcp", "value",
// "default", "pulse", "logInterval").
//   seedValue:    a stored value text that replaces the definition's "value",
//                 or none;
//   seedSettings: stored settings (copied), or none.
// The definition's reference is taken over and released on every path.
// Returns 0 with *out set; -1 out of memory (or no out); -2 making the point
// failed (ERR "VirtualPoint_InitializePtr failed with error code: %d").
int VirtualPoint_InitializePtr(VirtualDevice *device, json_t *definition, const char *seedValue,
                               json_t *seedSettings, VirtualPoint **out);

// Makes a point in a record the caller owns; as VirtualPoint_InitializePtr.
// Returns 0; -1 out of memory (nothing is kept); -3 no point or definition.
int VirtualPoint_Initialize(VirtualPoint *point, VirtualDevice *device, json_t *definition,
                            const char *seedValue, json_t *seedSettings);

// Releases the series' writer hold, the settings, the texts and the
// connections. Safe on a zeroed record and twice.
void VirtualPoint_Dispose(VirtualPoint *point);
// VirtualPoint_Dispose, then frees the record and clears the holder.
void VirtualPoint_DisposePtr(VirtualPoint **holder);

// ---- the producer side ----------------------------------------------------------------

// Sets the current value.
// Returns 0 changed (save level 1, push and report pending); 1 equal to the
// current value (ComValue_Compare), nothing changed; -1 no point or value.
int VirtualPoint_SetValue(VirtualPoint *point, const ComValue *value);

// ---- the consumer side ----------------------------------------------------------------

// Offers a value (or none) to the point.
// Returns 0 taken (save level 2), or a pulse started; 1 equal to the received
// value, or no edge of a pulse point; 2 ignored: an input point with
// connections takes values only from them; -1 refused: none for a point that
// is not a pulse point (ERR), or a value that neither has the point's type
// nor is a number offered to a numeric point.
int VirtualPoint_ReceivedValue(VirtualPoint *point, const ComValue *value);

// As VirtualPoint_ReceivedValue for a value pushed by a point of this unit:
// the value is live only when its source was (VirtualPoint::live).
int VirtualPoint_OfferValue(VirtualPoint *point, const ComValue *value, uint8_t live);

// As VirtualPoint_ReceivedValue for a write through the points API; a taken
// value raises the save level to 3.
int VirtualPoint_WriteValue(VirtualPoint *point, const ComValue *value);

// ---- the owner's read --------------------------------------------------------------

// Copies the current value out (out may be none) after adopting the received
// value.
// Returns 0 the value is new (the first read, or a received value that
// differs from the current one, which then becomes current and is pushed and
// reported); 1 unchanged; -1 no point.
int VirtualPoint_GetValue(VirtualPoint *point, ComValue *out);

// Copies the current value without any other effect.
// Returns 0; -1 an argument is missing.
int VirtualPoint_PeekValue(const VirtualPoint *point, ComValue *out);

// ---- connections --------------------------------------------------------------------

// 1 when the point has any connection (address none) or one equal to the
// address; else 0.
int VirtualPoint_IsConnected(const VirtualPoint *point, const char *address);

// Adds a connection in the first free slot (save level 4).
// Returns 0 connected; 1 already connected; -1 all 16 slots in use; -2 no
// point or no address; -3 out of memory.
int VirtualPoint_Connect(VirtualPoint *point, const char *address);

// Removes the first connection equal to the address (save level 4).
// Returns 0 removed; 1 not connected (also for no address); -1 no point.
int VirtualPoint_Disconnect(VirtualPoint *point, const char *address);

// ---- settings and description -----------------------------------------------------------

// Replaces the settings with a deep copy of the object (an empty object for
// none); save level 5.
// Returns 0; -1 no point; -2 not an object; -3 the copy failed.
int VirtualPoint_SetSettings(VirtualPoint *point, json_t *settings);

// The settings object (borrowed), or none.
json_t *VirtualPoint_GetSettings(const VirtualPoint *point);

// A new object describing the point: "name", "direction", "type", "isPulse",
// "value", "unit", "description", "mcp", "settings", "connections" and
// "logUUID" (the series uuid while the point holds it, else null). None for
// no point or out of memory.
json_t *VirtualPoint_GetData(const VirtualPoint *point);

// ---- work ------------------------------------------------------------------------------

// Pulse end, pull, push, cloud report and logging, in that order (now:
// monotonic ms).
void VirtualPoint_Work(VirtualPoint *point, uint64_t now);

// MonitoringEngine: the engine design that metrics, reports and
// notifications share. An engine holds the definitions of one kind, loads
// them from the kind's folder at start, works on all of them from the main
// loop under a shared budget of 512 series reads a pass (the first claim on
// it rotates from pass to pass), gives each definition its points on one
// device of the kind's device model, and answers "list", "get", "create",
// "update" and "delete". What differs between the kinds is a constant
// record (MonitoringKind): names, texts, the points, and the definition's
// own operations.
//
// Monitoring layer. A disposed engine clears the model's context, so the
// model's callbacks, which outlive it, find no engine. A delete answers
// success only once the definition's file is gone. Log tag: the kind's.
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"

struct ComMessage;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

constexpr int32_t MonitoringEngine_BUDGET = 512;
constexpr int MonitoringEngine_POINTS = 2;

struct MonitoringPointForm {
    const char *format;  // "metrics/%s/live": the definition's name (its id when empty)
    int direction;       // 0 input, 1 output
    int type;            // a ComValue type code
    const char *value;   // the initial value; also the default of a pulse point
    const char *pulse;   // none: no pulse point
    bool definitionUnit; // the definition's unit, else none
};

struct MonitoringKind {
    const char *tag;           // "MetricsEngine"
    const char *folder;        // "metrics"
    const char *extraFolder;   // made at start too (none)
    const char *model, *modelDescription;
    const char *deviceSeed;    // the device uuid is the MD5 name-based uuid of it
    const char *deviceName, *deviceDescription;
    const char *notFound;      // "Metric not found"
    const char *exists;        // "A metric with this id already exists"
    const char *initFailed;    // "Failed to initialize metric"
    const char *saveFailed;    // "Failed to save metric file"
    const char *updateFailed;  // "Failed to initialize updated metric"
    const char *deleteFailed;  // "Failed to delete metric file"
    size_t nameLimit;          // longest point name
    int pointCount;
    MonitoringPointForm points[MonitoringEngine_POINTS];
    bool syncOnDispose;
    bool logLoadFailure;       // "create" logs a definition that does not load

    // The definition's operations.
    int (*load)(json_t *document, void **out);
    void (*dispose)(void *definition);  // frees the record too
    void (*work)(void *definition, uint64_t now, int32_t *budget);
    void (*sync)(void *definition);
    int (*save)(void *definition);
    json_t *(*summary)(void *definition);
    json_t *(*details)(void *definition, json_t *body);
    json_t *(*document)(void *definition);
    const char *(*id)(void *definition);
    const char *(*name)(void *definition);
    const char *(*unit)(void *definition);
    VirtualPoint **(*pointSlot)(void *definition, int index);
    void (*publish)(void *definition);
    void (*created)(void *definition);     // after "create" loaded it (none)
    int (*deleteOutput)(void *definition); // at "delete" (none)
};

struct MonitoringEngine {
    const MonitoringKind *kind;
    LinkedList definitions;  // owned, in load and creation order
    VirtualModel *model;
    VirtualDevice *device;
    int32_t rotation;
};

// 0; -1 no out or kind; -2 out of memory; -3 the folder cannot be made.
int MonitoringEngine_Initialize(const MonitoringKind *kind, MonitoringEngine **out);
void MonitoringEngine_Dispose(MonitoringEngine *engine);
void MonitoringEngine_SyncAll(MonitoringEngine *engine);
void MonitoringEngine_Work(MonitoringEngine *engine, uint64_t now);
// 0 (a reply set); -1 no engine, message or reply slot; -2 no method; -3
// an unknown method.
int MonitoringEngine_HandleMessage(MonitoringEngine *engine, ComMessage *message, json_t *body, json_t **reply);
// 0; -1; -2 no device; -3 an empty point name; -4, -5 the first or second
// point could not be made. Publishes the definition's value in any case.
int MonitoringEngine_EnsurePoint(MonitoringEngine *engine, void *definition);
void MonitoringEngine_RemovePoint(MonitoringEngine *engine, void *definition);
void *MonitoringEngine_Find(MonitoringEngine *engine, const char *id);
void MonitoringEngine_DeviceId(const MonitoringKind *kind, char *out37);

// ---- what the kinds' definitions share ----

// A trigger point's edges: a true received value is a new edge when the
// last one read was false (or none was read yet); edges within 1000 ms of
// wall time of the last accepted one are the same trigger. A true value of
// a point without connections is reset to false, so a write acts as one
// pulse.
struct MonitoringTrigger {
    uint8_t last, seen;
    uint64_t lastTime;  // wall ms of the last accepted edge
};
// 1 an edge was accepted, else 0.
int MonitoringTrigger_Poll(MonitoringTrigger *trigger, VirtualPoint *point, uint64_t wall);

// A time as the definitions write it: the local "%Y-%m-%d" at midnight
// (dateAtMidnight) or "%Y-%m-%d %H:%M:%S", or the integer ms while local
// time is not yet known.
json_t *Monitoring_TimeValue(uint64_t ms, bool dateAtMidnight);
// "startTime" of a document: a local date or date-time text, or epoch ms
// above 0, moved to the start of its slot (kind, period) and written back;
// 0 when there is none.
uint64_t Monitoring_ReadStartTime(json_t *document, uint32_t kind, int64_t period);

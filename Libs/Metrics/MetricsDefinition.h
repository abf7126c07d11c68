// MetricsDefinition: one metric: a new series of one value per interval
// slot, computed from logged series. For every closed slot it aggregates
// its sources (MetricsAggregate), evaluates its expression
// (MetricsExpression) and stores the result at the slot's start in its own
// output series (uuid from the MD5 of "metric:<id>"); while the current
// slot is open it publishes a provisional value on its live point. It
// catches up missed slots one per pass under the engine's read budget,
// shows progress while more than two slots behind, and recomputes its
// history when its trigger point is written.
//
// Monitoring layer. Loaded from and saved to "metrics/<id>.json". Output
// values: a result that is not finite is stored as 0; integer types take
// the result toward zero, saturated at the type's range; BOOL stores
// true for any non-zero result. Log tag "MetricsDefinition".
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsExpression.h"
#include "Libs/Monitoring/MonitoringEngine.h"
#include "Libs/uuid.h"

struct TimeSeries;
struct VirtualPoint;

// The first field is the id text, as the expression parser reads it.
struct MetricsSource {
    char *id;
    char *address;
    char *acquired;  // the series id the handle was taken under
    TimeSeries *series;
};

struct MetricsDefinition {
    uuid id;
    char *name;
    uint8_t enabled;
    uint32_t kind;
    int64_t period;
    uint64_t pollInterval, nextPoll;
    uint64_t startTime, maxLateness, scheduleOffset;
    MetricsSource *sources;
    int32_t sourceCount;
    MetricsExprNode *expression;
    char *expressionText;
    TimeSeries *output;
    uuid outputId;
    uint8_t outputAcquired;
    uint8_t outputType;
    char unit[9];
    uint64_t currentSlot;
    uint8_t outputReady;
    VirtualPoint *livePoint, *triggerPoint;
    float lastValue;
    uint8_t lastValid;
    MonitoringTrigger trigger;
    uint8_t triggerPending;
    MetricsAggregateCursor closing;
    MetricsSlotData closingData;
    uint8_t closingActive;
    uint64_t closeA, closeB, closeN;
    MetricsAggregateCursor live;
    MetricsSlotData liveData;
    uint8_t liveActive;
    uint64_t liveStart, liveTime;
    uint32_t progress;
    uint64_t progressBase;
    json_t *document;
};

constexpr uint64_t MetricsDefinition_DEFAULT_INTERVAL = 900000;
constexpr uint64_t MetricsDefinition_DEFAULT_POLL = 60000;

// 0; -1 no argument; -2 no "id"; -3 not a uuid; -4 interval; -5 "sources"
// missing or not an array; -6 empty; -7 out of memory; -8 no "expression";
// -9 the expression does not parse. The definition keeps the document only
// on success.
int MetricsDefinition_Initialize(MetricsDefinition *d, json_t *document);
int MetricsDefinition_InitializePtr(json_t *document, MetricsDefinition **out);
void MetricsDefinition_Work(MetricsDefinition *d, uint64_t now, int32_t *budget);
int MetricsDefinition_Save(MetricsDefinition *d);
json_t *MetricsDefinition_ToSummaryJSON(MetricsDefinition *d);
json_t *MetricsDefinition_ToDetailsJSON(MetricsDefinition *d, int count);
void MetricsDefinition_PublishValue(MetricsDefinition *d);
void MetricsDefinition_LivePointName(const MetricsDefinition *d, char *buffer, size_t size);
void MetricsDefinition_TriggerPointName(const MetricsDefinition *d, char *buffer, size_t size);
uint64_t MetricsDefinition_NextSlotBoundary(const MetricsDefinition *d, uint64_t t);
uint64_t MetricsDefinition_AlignSlotStart(const MetricsDefinition *d, uint64_t t);
void MetricsDefinition_Sync(MetricsDefinition *d);
int MetricsDefinition_DeleteOutput(MetricsDefinition *d);
void MetricsDefinition_Dispose(MetricsDefinition *d);
void MetricsDefinition_DisposePtr(MetricsDefinition **d);

// The stored value of a result in a series type.
void MetricsDefinition_OutputValue(uint8_t type, float result, struct ComValue *out);

// ReportDefinition: one report: a table over calendar periods (by default
// the last twelve months), one row per period and one column per
// expression over the report's source series. For every period start from
// its start time (or the current period) one output file
// "reports/output/<id>/<period>.json" is written with its rows "open",
// "incomplete" or "closed"; outputs whose rows are all closed are never
// rewritten, the current period's always is. Generation runs under the
// engine's read budget and resumes at the exact row in the next pass; a
// trigger point walks the outputs again.
//
// Monitoring layer. Output names are the local start of their period
// ("%Y-%m-%d_%H-%M-%S"); the second of two periods that the autumn change
// gives the same local name gets "_1" after it, which sorts after the
// first and before the next hour. Log tag "ReportDefinition".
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

constexpr const char ReportDefinition_FOLDER[] = "reports";
constexpr const char ReportDefinition_OUTPUT[] = "reports/output";

// The first field is the id text, as the expression parser reads it.
struct ReportSource {
    char *id;
    char *ts;
    TimeSeries *series;
};

struct ReportColumn {
    char *id, *label, *unit;
    char *expressionText;
    MetricsExprNode *expression;
};

struct ReportDefinition {
    uuid id;
    char *name;
    uint8_t enabled;
    uint32_t kind;
    int64_t period;
    int32_t periods;
    uint64_t startTime, scheduleOffset;
    ReportSource *sources;
    int32_t sourceCount;
    ReportColumn *columns;
    int32_t columnCount;
    uint64_t nextDue;
    uint8_t ready;
    uint64_t lastGenerated;
    uint64_t cursor;
    uint8_t caughtUp;
    uint64_t nextWork;
    VirtualPoint *triggerPoint, *lastGeneratedPoint;
    MonitoringTrigger trigger;
    // A generation in progress.
    struct {
        uint8_t active;
        uint64_t T, generated;
        uint64_t *bounds;  // periods + 1
        uint8_t *used;     // per source
        json_t *document, *rows;
        MetricsSlotData slot;
        MetricsAggregateCursor cursor;
        uint8_t periodActive;
        uint64_t A, B;
        int32_t row;
        uint8_t incomplete, open;
    } gen;
    uint32_t progress;
    uint64_t progressBase;
    json_t *document;
};

// 0; -1 no argument; -2 no "id"; -3 not a uuid; -4 the interval; -5 no
// interval (0 or negative); -6 "sources" not an array; -7 empty; -8 out of
// memory; -9 "columns" not an array; -10 empty; -11 out of memory; -12 a
// column's expression missing or not parsing.
int ReportDefinition_Initialize(ReportDefinition *d, json_t *document);
int ReportDefinition_InitializePtr(json_t *document, ReportDefinition **out);
void ReportDefinition_Work(ReportDefinition *d, uint64_t now, int32_t *budget);
int ReportDefinition_Save(ReportDefinition *d);
json_t *ReportDefinition_ToSummaryJSON(ReportDefinition *d);
json_t *ReportDefinition_ToDetailsJSON(ReportDefinition *d);
// The newest output file of a report: 0; -1 bad arguments; -3 no folder;
// -4 no output.
int ReportDefinition_LatestOutputPathForId(const char *id, char *buffer, size_t size);
int ReportDefinition_DeleteOutput(ReportDefinition *d);
void ReportDefinition_TriggerPointName(const ReportDefinition *d, char *buffer, size_t size);
void ReportDefinition_LastGeneratedPointName(const ReportDefinition *d, char *buffer, size_t size);
void ReportDefinition_PublishLastGenerated(ReportDefinition *d);
void ReportDefinition_Invalidate(ReportDefinition *d);
int ReportDefinition_Generate(ReportDefinition *d);
// The output path of the period starting at T: 0, or -1 when it does not fit.
int ReportDefinition_PeriodPath(const ReportDefinition *d, uint64_t T, char *buffer, size_t size);
void ReportDefinition_Dispose(ReportDefinition *d);
void ReportDefinition_DisposePtr(ReportDefinition **d);

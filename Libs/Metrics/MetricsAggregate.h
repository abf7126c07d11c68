// MetricsAggregate: reduces each source series of a metric or report to the
// aggregates of one slot [A, B): first, last, min, max, sum, count and avg
// of the samples inside it, and the meter difference "delta" between the
// series' interpolated values at B and at A. Resumable under a budget of
// slot reads: a step stops when the budget is spent and the next call with
// the same cursor goes on from exactly there, so the engines can catch up
// months without blocking the main loop.
//
// Monitoring layer. The cursor holds all state; no allocation. A meter
// value at a boundary needs a sample at or after it no later than N (the
// forward scan stops there, and at the newest stored slot of the series:
// nothing can be found beyond it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Metrics/MetricsExpression.h"

struct TimeSeries;

struct MetricsInterpCursor {
    uint8_t state;  // 0 backward, 1 forward, 2 done
    uint64_t target;
    uint8_t haveBefore;
    uint64_t beforeTime;
    float beforeValue;
    uint8_t haveAfter;
    uint64_t afterTime;
    float afterValue;
    uint8_t valid;
    float result;
};

struct MetricsAggregateCursor {
    uint8_t started;
    int32_t source;
    uint8_t phase;  // 0 sampling, 1 meter at B, 2 meter at A, 3 finishing
    uint64_t sampleTime;
    uint64_t interval;
    uint8_t hasFirst;
    float first, last, min, max, sum;
    int32_t count;
    MetricsInterpCursor meter;
    uint8_t endValid;
    float endValue;
    uint8_t startValid;
    float startValue;
};

void MetricsAggregate_CursorReset(MetricsAggregateCursor *cursor);
// -1 no cursor or slot data; 4 N < B + G (nothing touched); 1 the budget is
// spent (call again); 0 done. *reads (may be none) receives the reads made.
int MetricsAggregate_Step(MetricsAggregateCursor *cursor, TimeSeries *const *series, int n, uint64_t A, uint64_t B,
                          uint64_t N, uint64_t G, uint32_t budget, uint32_t *reads, MetricsSlotData *slot);
// MetricsAggregate_Step over the series handles of n records of `stride`
// bytes (the handle at `offset` in each), gathered in place for up to 8
// (allocated beyond: -12 when out of memory), under a budget shared with
// the caller's other work that the reads reduce (none: no limit).
int MetricsAggregate_StepRecords(MetricsAggregateCursor *cursor, const void *records, size_t stride, size_t offset,
                                 int n, uint64_t A, uint64_t B, uint64_t N, int32_t *budget, MetricsSlotData *slot);
float MetricsAggregate_CursorProgress(const MetricsAggregateCursor *cursor, int n, uint64_t A, uint64_t B);
int MetricsAggregate_Slot(TimeSeries *const *series, int n, uint64_t A, uint64_t B, uint64_t N, uint64_t G,
                          MetricsSlotData *slot);
// 1 with the meter value at T0; 0 none (also for step 0).
int MetricsAggregate_InterpolateMeter(TimeSeries *series, uint64_t T0, uint64_t limit, uint64_t step, float *value);

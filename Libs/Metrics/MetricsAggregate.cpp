// MetricsAggregate: budgeted slot aggregation (see MetricsAggregate.h).
#include "Libs/Metrics/MetricsAggregate.h"

#include <cfloat>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/WAllocator.h"

namespace {

// Reduces each source series to its aggregates for one slot, in small steps that a read budget can
// interrupt. MetricsAggregate_Step takes the sources in turn: it samples [A, B), finds the meter
// value at B, then the one at A, and lets Finish write the result. The cursor records the source,
// phase and position, so a call that returned 1 must be repeated with the same cursor, series,
// bounds and slot data. Budget counts the reads of one call, and a limit of 0 means no limit.
struct Budget {
    uint32_t limit;  // 0: none
    uint32_t reads;
    bool Spent() const { return limit != 0 && reads >= limit; }
};

// The exact slot at t: 1 with the value.
int ReadExact(TimeSeries *s, uint64_t t, float *value)
{
    ComValue v{};
    // A copy, because the lookup takes the time by pointer and the caller's t must stay as it is.
    uint64_t at = t;
    if (TimeSeries_GetValue(s, &at, &v, TimeSeries_Mode_Exact) != 0)
        return 0;
    *value = (float)ComValue_ToDouble(&v);
    return 1;
}

// Zeroing selects the backward search (state 0), which starts at the target itself.
void ClearMeter(MetricsInterpCursor *m, uint64_t target)
{
    std::memset(m, 0, sizeof *m);
    m->target = target;
    m->beforeTime = target;
}

// 0 done, 1 the budget is spent.
int MetricsAggregate_InterpStep(MetricsInterpCursor *m, TimeSeries *s, uint64_t limit, uint64_t step, Budget *b)
{
    // Nothing is stored past the series' end: the forward scan stops there.
    const uint64_t end = TimeSeries_GetEndTime(s);
    for (;;) {
        if (m->state == 2)
            break;
        if (b->Spent())
            return 1;
        if (m->state == 0) {
            ComValue v{};
            uint64_t at = m->beforeTime;
            uint32_t examined = 0;
            // Never 0 under a real limit, because Spent() was checked just above. A 0 is passed on
            // only when there is no limit.
            const uint32_t allowed = b->limit ? b->limit - b->reads : 0;
            const int r = TimeSeries_GetValueBudgeted(s, &at, &v, TimeSeries_Mode_AtOrBefore, allowed, &examined);
            b->reads += examined;
            if (r == 1) {
                // The backward search ran out of budget. The time it reached is kept, so the next
                // call goes on from there instead of from the target.
                m->beforeTime = at;
                return 1;
            }
            if (r == 0) {
                m->haveBefore = 1;
                m->beforeTime = at;
                m->beforeValue = (float)ComValue_ToDouble(&v);
            } else {
                m->haveBefore = 0;
            }
            const uint64_t start = s->header.start;
            // The first slot time at or after the target, found by rounding up on the series' own
            // grid. With start 1000 and step 500, target 1600 gives 1000 + 1099 / 500 * 500 =
            // 2000, while target 1500 gives 1500 itself.
            m->afterTime = start >= m->target ? start : start + (m->target + step - 1 - start) / step * step;
            m->state = 1;
            continue;
        }
        // A sample exactly at the limit still counts, but one at the end time does not.
        if (m->afterTime > limit || m->afterTime >= end) {
            m->haveAfter = 0;
            m->state = 2;
            continue;
        }
        b->reads++;
        float value;
        if (ReadExact(s, m->afterTime, &value)) {
            m->haveAfter = 1;
            m->afterValue = value;
            m->state = 2;
        } else {
            m->afterTime += step;
        }
    }
    // Without a sample at or after the target there is no value, even if an earlier one exists.
    // With only a later sample, that sample's value is used. With both, the value lies on the line
    // between them: 10 at 1000 and 20 at 2000 give 12.5 at 1250. Equal times mean that the target
    // itself is stored.
    if (!m->haveAfter) {
        m->valid = 0;
    } else if (!m->haveBefore) {
        m->result = m->afterValue;
        m->valid = 1;
    } else if (m->beforeTime < m->afterTime) {
        // Each step rounded to double, also where the floating-point unit
        // keeps more (x87) or could fuse the multiply and the add.
        volatile double F = (double)(m->target - m->beforeTime) / (double)(m->afterTime - m->beforeTime);
        volatile double rise = (double)m->afterValue - (double)m->beforeValue;
        volatile double scaled = rise * F;
        volatile double value = scaled + (double)m->beforeValue;
        m->result = (float)value;
        m->valid = 1;
    } else {
        m->result = m->beforeValue;
        m->valid = 1;
    }
    return 0;
}

// A missing series gets interval 0, which MetricsAggregate_Step takes as a source to pass over.
void Prepare(MetricsAggregateCursor *c, TimeSeries *const *series, uint64_t A)
{
    TimeSeries *s = series[c->source];
    c->phase = 0;
    c->sampleTime = A;
    c->interval = s ? s->header.interval : 0;
    c->hasFirst = 0;
    c->first = c->last = c->sum = 0;
    c->count = 0;
    // Start values from the wrong ends of the range, so that the first sample replaces both.
    c->min = FLT_MAX;
    c->max = -FLT_MAX;
    c->endValid = c->startValid = 0;
    c->endValue = c->startValue = 0;
}

// Relies on the slot data having been zeroed at the start of the pass: without samples, or without
// both meter values, the fields are left at 0. The interval must not be 0 here, as it is a
// divisor.
void Finish(MetricsAggregateCursor *c, uint64_t A, uint64_t B, MetricsSlotAggregate *r)
{
    if (c->count > 0) {
        r->hasValues = 1;
        r->first = c->first;
        r->last = c->last;
        r->min = c->min;
        r->max = c->max;
        r->sum = c->sum;
        r->count = c->count;
        r->avg = c->sum / (float)c->count;
    }
    // The number of samples a full slot would hold: an hour of 3600000 ms at an interval of 60000
    // expects 60, so 59 samples mark the slot incomplete.
    r->expected = A < B ? (int32_t)(uint32_t)((B - A) / c->interval) : 0;
    r->incomplete = r->count < r->expected;
    if (c->endValid && c->startValid) {
        r->delta = c->endValue - c->startValue;
        r->hasDelta = 1;
    }
}

}  // namespace

void MetricsAggregate_CursorReset(MetricsAggregateCursor *cursor)
{
    if (cursor)
        std::memset(cursor, 0, sizeof *cursor);
}

int MetricsAggregate_Step(MetricsAggregateCursor *c, TimeSeries *const *series, int n, uint64_t A, uint64_t B,
                          uint64_t N, uint64_t G, uint32_t budget, uint32_t *reads, MetricsSlotData *slot)
{
    if (reads)
        *reads = 0;
    if (!c || !slot || !slot->sources)
        return -1;
    // Refused before the cursor or the slot data change, so the same pass can simply be tried
    // later with a greater N.
    if (N < B + G)
        return 4;
    Budget b{budget, 0};
    auto done = [&](int r) {
        if (reads)
            *reads = b.reads;
        return r;
    };
    // The results are cleared only when a pass begins. A resumed call must keep the sources
    // already finished.
    if (!c->started) {
        std::memset(slot->sources, 0, sizeof(MetricsSlotAggregate) * (size_t)(n > 0 ? n : 0));
        c->started = 1;
        c->source = 0;
        if (n <= 0)
            return done(0);
        Prepare(c, series, A);
    }
    while (c->source < n) {
        TimeSeries *s = series ? series[c->source] : nullptr;
        // Such a source keeps its zeroed aggregate and costs no reads.
        if (!s || c->interval == 0) {
            if (++c->source < n)
                Prepare(c, series, A);
            continue;
        }
        if (c->phase == 0) {
            while (c->sampleTime < B) {
                if (b.Spent())
                    return done(1);
                // A slot without a value costs a read as well, so gaps cannot stretch a step
                // beyond its budget.
                b.reads++;
                float v;
                if (ReadExact(s, c->sampleTime, &v)) {
                    if (!c->hasFirst) {
                        c->first = v;
                        c->hasFirst = 1;
                    }
                    c->last = v;
                    if (c->min > v)
                        c->min = v;
                    if (c->max < v)
                        c->max = v;
                    c->sum += v;
                    c->count++;
                }
                c->sampleTime += c->interval;
            }
            // The phase moves on together with a fresh meter cursor, so a return during the meter
            // search resumes there and does not sample again.
            c->phase = 1;
            ClearMeter(&c->meter, B);
        }
        if (c->phase == 1) {
            if (MetricsAggregate_InterpStep(&c->meter, s, N, c->interval, &b) == 1)
                return done(1);
            c->endValid = c->meter.valid;
            c->endValue = c->meter.result;
            // A delta needs both ends, so without a value at B the search at A is skipped.
            if (c->endValid) {
                c->phase = 2;
                ClearMeter(&c->meter, A);
            } else {
                c->phase = 3;
            }
        }
        if (c->phase == 2) {
            if (MetricsAggregate_InterpStep(&c->meter, s, N, c->interval, &b) == 1)
                return done(1);
            c->startValid = c->meter.valid;
            c->startValue = c->meter.result;
            c->phase = 3;
        }
        Finish(c, A, B, &slot->sources[c->source]);
        if (++c->source < n)
            Prepare(c, series, A);
    }
    return done(0);
}

int MetricsAggregate_StepRecords(MetricsAggregateCursor *c, const void *records, size_t stride, size_t offset, int n,
                                 uint64_t A, uint64_t B, uint64_t N, int32_t *budget, MetricsSlotData *slot)
{
    constexpr int kInPlace = 8;
    TimeSeries *inPlace[kInPlace];
    TimeSeries **list = inPlace;
    if (n > kInPlace) {
        list = static_cast<TimeSeries **>(WAllocator_Calloc(sizeof(TimeSeries *) * (size_t)n));
        if (!list)
            return -12;
    }
    // The handle is copied out bytewise, because stride and offset describe records whose type is
    // unknown here.
    for (int i = 0; i < n; i++)
        std::memcpy(&list[i], static_cast<const uint8_t *>(records) + (size_t)i * stride + offset, sizeof(TimeSeries *));
    uint32_t reads = 0;
    // A budget of 0 would mean no limit to MetricsAggregate_Step, so a caller that passes one must
    // make sure it is above 0.
    const int r = MetricsAggregate_Step(c, list, n, A, B, N, 0, budget ? (uint32_t)*budget : 0, &reads, slot);
    if (list != inPlace)
        WAllocator_Free(list);
    // Stops at 0, so the shared budget never turns negative.
    if (budget)
        *budget = *budget > (int32_t)reads ? *budget - (int32_t)reads : 0;
    return r;
}

// Finished sources plus the sampled part of the current one, over n. Halfway through the second of
// four sources gives 1.5 / 4 = 0.375. Once sampling is over, the source counts as whole, although
// its meter searches may still run.
float MetricsAggregate_CursorProgress(const MetricsAggregateCursor *c, int n, uint64_t A, uint64_t B)
{
    if (!c || n <= 0 || !c->started)
        return 0;
    if (c->source >= n)
        return 1;
    if (c->phase == 0 && A < B) {
        if (c->sampleTime <= A)
            return (float)c->source / (float)n;
        if (c->sampleTime < B)
            return (float)(((double)c->source + (double)(c->sampleTime - A) / (double)(B - A)) / n);
    }
    return (float)(c->source + 1) / (float)n;
}

// With budget 0 the pass cannot be interrupted, so a cursor on the stack is enough.
int MetricsAggregate_Slot(TimeSeries *const *series, int n, uint64_t A, uint64_t B, uint64_t N, uint64_t G,
                          MetricsSlotData *slot)
{
    MetricsAggregateCursor c;
    MetricsAggregate_CursorReset(&c);
    return MetricsAggregate_Step(&c, series, n, A, B, N, G, 0, nullptr, slot);
}

// The budget has no limit, so one step finishes the search. *value is left untouched when the
// result is 0.
int MetricsAggregate_InterpolateMeter(TimeSeries *series, uint64_t T0, uint64_t limit, uint64_t step, float *value)
{
    if (!series || step == 0)
        return 0;
    MetricsInterpCursor m;
    ClearMeter(&m, T0);
    Budget b{0, 0};
    (void)MetricsAggregate_InterpStep(&m, series, limit, step, &b);
    if (!m.valid)
        return 0;
    if (value)
        *value = m.result;
    return 1;
}

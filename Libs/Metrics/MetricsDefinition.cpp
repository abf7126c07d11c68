// MetricsDefinition: one metric (see MetricsDefinition.h).
#include "Libs/Metrics/MetricsDefinition.h"

#include "Libs/Monitoring/MonitoringEngine.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Libs/CalendarInterval.h"
#include "Libs/ComValue.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Progress/Progress.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

// Runs one metric: it evaluates an expression over aggregated source series for successive time
// slots and stores one value per finished slot. MetricsDefinition_Initialize reads the JSON
// document, and MetricsDefinition_Work, called repeatedly, does the rest. On its first successful
// poll Setup acquires the source and output series and finds the slot to resume at; then Close
// finishes due slots, and a live pass values the running one. currentSlot ties these together, and
// the closing and live cursors carry unfinished passes from one call to the next.
#define MD_LOG(level, ...) VLOG(level, "MetricsDefinition", __VA_ARGS__)

namespace {

// A missing key, a negative number and a value that is not a JSON integer, such as 5.0 or "5", all
// give the fallback.
uint64_t Unsigned(const json_t *doc, const char *key, uint64_t fallback)
{
    const json_t *v = json_object_get(doc, key);
    return json_is_integer(v) && json_integer_value(v) >= 0 ? (uint64_t)json_integer_value(v) : fallback;
}

uint64_t Wall()
{
    return SystemTimeMS(nullptr);
}

// Gives the log calls a string even when copying the name failed, as a null must not reach %s.
const char *NameOf(const MetricsDefinition *d)
{
    return d->name ? d->name : "";
}

// Output type names as written in the document. The comparison is case-sensitive, and an unknown
// name leaves the output at FLOAT.
struct TypeName {
    const char *name;
    uint8_t type;
};
const TypeName kTypes[] = {
    {"UINT8", ComValue_Type_UI8}, {"UINT16", ComValue_Type_UI16}, {"UINT32", ComValue_Type_UI32},
    {"UINT64", ComValue_Type_UI64}, {"INT8", ComValue_Type_I8},   {"INT16", ComValue_Type_I16},
    {"INT32", ComValue_Type_I32}, {"INT64", ComValue_Type_I64},  {"BOOL", ComValue_Type_BOOL},
    {"FLOAT", ComValue_Type_FLOAT}, {"DOUBLE", ComValue_Type_DOUBLE},
};

// The latest stored value at or before t: 1 with its time and value.
int Latest(TimeSeries *s, uint64_t t, uint64_t *at, float *value)
{
    // Interval 0 marks a series that has not been created yet, and before its start there is
    // nothing to find.
    if (!s || s->header.interval == 0 || t < s->header.start)
        return 0;
    ComValue v{};
    uint64_t time = t;
    if (TimeSeries_GetValue(s, &time, &v, TimeSeries_Mode_AtOrBefore) != 0)
        return 0;
    *at = time;
    if (value)
        *value = (float)ComValue_ToDouble(&v);
    return 1;
}

void FreeSlot(MetricsSlotData *s)
{
    WAllocator_Free(s->sources);
    s->sources = nullptr;
    s->count = 0;
}

// Keeps a buffer of the right size, with its old contents, because MetricsAggregate_Step clears it
// when a pass begins. The count is set only after the allocation succeeded, so a failure leaves an
// empty buffer with count 0.
int MetricsDefinition_EnsureSlotBuffer(int count, MetricsSlotData *s)
{
    if (count < 1)
        return -1;
    if (s->sources && s->count == count)
        return 0;
    FreeSlot(s);
    s->sources = static_cast<MetricsSlotAggregate *>(WAllocator_Calloc(sizeof(MetricsSlotAggregate) * (size_t)count));
    if (!s->sources)
        return -2;
    s->count = count;
    return 0;
}

// Each series is released under the id it was acquired with, so this must happen before that text
// is freed. It also serves a half-loaded definition, whose sources have no series yet.
void MetricsDefinition_FreeSources(MetricsDefinition *d)
{
    for (int32_t i = 0; d->sources && i < d->sourceCount; i++) {
        MetricsSource &s = d->sources[i];
        if (s.series && s.acquired)
            (void)TimeSeriesRegistry_Release(s.acquired, 0);
        WAllocator_Free(s.id);
        WAllocator_Free(s.address);
        WAllocator_Free(s.acquired);
    }
    WAllocator_Free(d->sources);
    d->sources = nullptr;
    d->sourceCount = 0;
}

int MetricsDefinition_AggregateStep(MetricsDefinition *d, MetricsAggregateCursor *c, uint64_t A, uint64_t B,
                                    uint64_t N, int32_t *budget, MetricsSlotData *slot)
{
    if (!slot->sources)
        return -1;
    // Checked here because MetricsAggregate_Step would silently pass over such a source, and the
    // expression would then work on zeros.
    for (int32_t i = 0; i < d->sourceCount; i++) {
        if (!d->sources[i].series)
            return -10;
        if (d->sources[i].series->header.interval == 0)
            return -11;
    }
    // An exhausted budget must not go further, since 0 would be read as no limit there. The result
    // 1 leaves the cursor as it is, to go on later.
    if (budget && *budget <= 0)
        return 1;
    return MetricsAggregate_StepRecords(c, d->sources, sizeof(MetricsSource), offsetof(MetricsSource, series),
                                        d->sourceCount, A, B, N, budget, slot);
}

// The setup of a pass: sources and output. True when ready.
bool Setup(MetricsDefinition *d)
{
    const char *name = NameOf(d);
    bool unresolved = false;
    for (int32_t i = 0; i < d->sourceCount; i++) {
        MetricsSource &s = d->sources[i];
        // Resolved by an earlier attempt. It is not acquired twice, so each source holds one
        // reference to release.
        if (s.series)
            continue;
        if (!s.address || !*s.address) {
            MD_LOG(VLOG_WRN, "MetricsDefinition '%s': Source[%i] has no address", name, i);
            unresolved = true;
            continue;
        }
        const char *seriesId = s.address;
        // An address with a dot names a virtual point, whose log uuid identifies the series.
        // Without a dot the address is the series id itself.
        if (std::strchr(s.address, '.')) {
            VirtualPoint *p = nullptr;
            if (VirtualManager_GetPoint(s.address, &p) != 0 || !p || uuid_IsEmpty(&p->logUuid)) {
                unresolved = true;
                // The loop goes on after a failure, so that one attempt resolves as many sources
                // as it can and the next has only the rest to do.
                continue;
            }
            seriesId = p->logUuid.text;
        }
        TimeSeries *series = nullptr;
        const int r = TimeSeriesRegistry_Acquire(seriesId, 0, &series);
        if (r < 0) {
            MD_LOG(VLOG_ERR, "MetricsDefinition '%s': Source[%i] '%s' acquire failed (%i)", name, i, s.address, r);
            unresolved = true;
            continue;
        }
        // The registry knows the id but there is no usable series yet. The reference is given
        // back, and the source is tried again at a later poll.
        if (r == 1 || !series || series->header.interval == 0) {
            (void)TimeSeriesRegistry_Release(seriesId, 0);
            unresolved = true;
            continue;
        }
        s.series = series;
        // A copy of the id, since the point's log uuid could differ by the time the series is
        // released.
        s.acquired = strdup_(seriesId);
    }
    if (unresolved)
        return false;

    char text[64];
    // The output id is hashed from the metric's own id, so the metric finds the same series after
    // a restart, also when it was renamed.
    std::snprintf(text, sizeof text, "metric:%s", d->id.text);
    (void)uuid_GenerateHash(&d->outputId, text);
    TimeSeries *out = nullptr;
    const int acquired = TimeSeriesRegistry_Acquire(d->outputId.text, 1, &out);
    if (acquired < 0 || !out) {
        MD_LOG(VLOG_ERR, "MetricsDefinition '%s': TimeSeriesRegistry_Acquire failed (%i)", name, acquired);
        return false;
    }
    d->output = out;
    d->outputAcquired = 1;
    const uint64_t W = Wall();
    const uint64_t wantedStart = MetricsDefinition_AlignSlotStart(d, d->startTime ? d->startTime : W);
    // A calendar slot has no constant length, so its values go into a series with hourly slots,
    // each at the start of its calendar slot.
    const uint64_t wantedInterval = d->kind == CalendarInterval_Fixed ? (uint64_t)d->period : 3600000;
    // Where creating the series puts its start: the wanted start aligned
    // down to the interval (a local midnight half an hour off the hour is
    // not a start of a UTC hour).
    const uint64_t aligned = wantedStart - wantedStart % wantedInterval;
    // Creates the output with its unit and header. On failure it gives the series back and clears
    // the handle, so Setup can start over at the next poll.
    auto create = [&](uint64_t start, const char *what) {
        const int r = TimeSeries_Create(out, start, wantedInterval, d->outputType);
        if (r != 0) {
            MD_LOG(VLOG_ERR, "MetricsDefinition '%s': %s failed (%i)", name, what, r);
            (void)TimeSeriesRegistry_Release(d->outputId.text, 1);
            d->output = nullptr;
            d->outputAcquired = 0;
            return false;
        }
        (void)TimeSeries_SetUnit(out, d->unit);
        (void)TimeSeries_WriteHeader(out);
        return true;
    };
    if (acquired == 1 || out->header.interval == 0) {
        // The acquired series is new or was never given an interval, so there are no values to
        // lose.
        if (!create(wantedStart, "TimeSeries_Create"))
            return false;
    } else if (out->header.interval != wantedInterval || (d->startTime && out->header.start != aligned)) {
        // Not the same series: made again, its values discarded.
        if (!create(d->startTime ? wantedStart : MetricsDefinition_AlignSlotStart(d, out->header.start),
                    "TimeSeries_Create (reset)"))
            return false;
        // The last value belonged to the discarded series and must not be published any more.
        d->lastValid = 0;
    }
    (void)TimeSeriesMeta_Set(d->outputId.text, name, d->expressionText ? d->expressionText : "");

    // Resume after the newest stored value.
    uint64_t t = MetricsDefinition_AlignSlotStart(d, W);
    // The search starts at the later of the running slot and the series' end, so that a stored
    // value is found even when it lies ahead of the clock.
    const uint64_t end = TimeSeries_GetEndTime(out);
    if (end > t)
        t = end;
    uint64_t at = 0;
    float value = 0;
    // The slot of the newest value is done, so work goes on with the one after it: in an hourly
    // metric a value at 7200000 makes 10800000 the current slot. The value itself becomes the last
    // known one.
    if (Latest(out, t, &at, &value)) {
        d->currentSlot = MetricsDefinition_NextSlotBoundary(d, MetricsDefinition_AlignSlotStart(d, at));
        d->lastValue = value;
        d->lastValid = 1;
    } else if (!out->header.start) {
        d->currentSlot = MetricsDefinition_AlignSlotStart(d, W);
    } else {
        // A series that starts at the aligned wanted start begins with the
        // wanted slot itself.
        d->currentSlot = out->header.start == aligned ? wantedStart : out->header.start;
    }
    d->outputReady = 1;
    return true;
}

// Polled on each call of MetricsDefinition_Work, ahead of the poll interval. Setting nextPoll to
// now lets that same call go on to the work. The flag stays set while Setup fails, so the trigger
// is not lost.
void Trigger(MetricsDefinition *d, uint64_t now)
{
    if (MonitoringTrigger_Poll(&d->trigger, d->triggerPoint, Wall())) {
        d->triggerPending = 1;
        d->nextPoll = now;
    }
}

uint64_t LongestSourceInterval(const MetricsDefinition *d)
{
    uint64_t longest = 0;
    for (int32_t i = 0; i < d->sourceCount; i++)
        if (d->sources[i].series && d->sources[i].series->header.interval > longest)
            longest = d->sources[i].series->header.interval;
    return longest;
}

// Closes at most one slot. True when more work is pending.
bool Close(MetricsDefinition *d, uint64_t W, int32_t *budget)
{
    const char *name = NameOf(d);
    const uint64_t longest = LongestSourceInterval(d);
    bool closed = false;
    for (;;) {
        const uint64_t S = d->currentSlot, E = MetricsDefinition_NextSlotBoundary(d, S);
        // The slot is closed once its end and the schedule offset have passed. An hourly slot
        // ending at 10:00 with an offset of 300000 ms is due at 10:05.
        if (!(S < W && W >= E + d->scheduleOffset))
            return false;
        // Reached a second time after a slot was closed, only to learn whether the next one is due
        // too.
        if (closed || (budget && *budget <= 0))
            return true;
        // The bounds are fixed when the pass begins. A pass spread over several calls must keep
        // the same closeN although the clock moves on, because the cursor is valid only for
        // unchanged bounds.
        if (!d->closingActive) {
            if (MetricsDefinition_EnsureSlotBuffer(d->sourceCount, &d->closingData) != 0) {
                MD_LOG(VLOG_ERR, "MetricsDefinition '%s': Failed to allocate slot data. Will retry.", name);
                return false;
            }
            MetricsAggregate_CursorReset(&d->closing);
            d->closingActive = 1;
            d->closeA = S;
            d->closeB = E;
            d->closeN = W;
        }
        const int r = MetricsDefinition_AggregateStep(d, &d->closing, d->closeA, d->closeB, d->closeN, budget,
                                                      &d->closingData);
        if (r == 1)
            return true;
        // The pass has ended, with a result or an error. After an error currentSlot stays, so the
        // next poll aggregates the same slot afresh.
        d->closingActive = 0;
        if (r != 0)
            return false;
        if (MetricsExpression_CanEvaluate(d->expression, &d->closingData)) {
            float value = MetricsExpression_Evaluate(d->expression, &d->closingData);
            // An infinite result or NaN is stored as 0.
            if (!std::isfinite(value))
                value = 0;
            ComValue v{};
            MetricsDefinition_OutputValue(d->outputType, value, &v);
            uint64_t at = S;
            const int stored = TimeSeries_SetValue(d->output, &at, &v, 1);
            // The slot does not advance, so its value is computed and stored again at a later
            // poll.
            if (stored < 0) {
                MD_LOG(VLOG_ERR, "MetricsDefinition '%s': TimeSeries_SetValue failed (%i)", name, stored);
                return false;
            }
            d->lastValue = value;
            d->lastValid = 1;
        } else if (W < E + d->maxLateness * longest) {
            return false;  // waits for its data
        }
        d->currentSlot = E;
        closed = true;
    }
}

void ShowProgress(MetricsDefinition *d, uint64_t W)
{
    const uint64_t S = d->currentSlot, E = MetricsDefinition_NextSlotBoundary(d, S);
    const uint64_t L = E > S ? E - S : 0;
    // Shown only when the clock is more than two slot lengths past the start of a due slot. For
    // hourly slots from 00:00 that is after 02:00, so ordinary closing shows no progress.
    if (W >= E + d->scheduleOffset && L > 0 && W > S && W - S > 2 * L) {
        if (!d->progress) {
            char task[96];  // the table keeps 47 characters of it
            // The 12 characters of the prefix, at most 80 of the name and the terminator make 93,
            // which fits.
            std::snprintf(task, sizeof task, "Calculating %.80s", d->name && *d->name ? d->name : d->id.text);
            d->progress = Progress_Begin("Metrics", task);
            d->progressBase = S;
        }
        if (d->progress) {
            char label[48];
            CalendarInterval_Label(d->kind, d->period, S, label, sizeof label);
            const float current =
                d->closingActive ? MetricsAggregate_CursorProgress(&d->closing, d->sourceCount, d->closeA, d->closeB) : 0;
            float total = 0;
            // The share of time caught up since the display began: with a base at 0 h, the slot at
            // 3 h and the clock at 12 h it is 0.25. It can shrink slightly while one slot takes
            // long, because W keeps moving.
            if (d->progressBase && d->progressBase < W && S >= d->progressBase)
                total = (float)((double)(S - d->progressBase) / (double)(W - d->progressBase));
            Progress_Update(d->progress, label, current, total);
        }
    } else if (d->progress) {
        Progress_End(&d->progress);
        d->progressBase = 0;
    }
}

}  // namespace

// ---- values -----------------------------------------------------------------------------------------

void MetricsDefinition_OutputValue(uint8_t type, float result, ComValue *out)
{
    std::memset(out, 0, sizeof *out);
    out->type = type;
    const double r = std::isfinite(result) ? std::trunc((double)result) : 0;
    auto clampU = [r](double hi) { return r < 0 ? 0.0 : (r > hi ? hi : r); };
    auto clampS = [r](double lo, double hi) { return r < lo ? lo : (r > hi ? hi : r); };
    switch (type) {
    case ComValue_Type_UI8: out->value.ui8 = (uint8_t)clampU(255); out->size = 1; break;
    case ComValue_Type_UI16: out->value.ui16 = (uint16_t)clampU(65535); out->size = 2; break;
    case ComValue_Type_UI32: out->value.ui32 = (uint32_t)clampU(4294967295.0); out->size = 4; break;
    case ComValue_Type_UI64:
        // UINT64_MAX has no exact double and would round up to 2^64, so the comparison uses 2^64
        // itself and the maximum is assigned directly.
        out->value.ui64 = r <= 0 ? 0 : (r >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)r);
        out->size = 8;
        break;
    case ComValue_Type_I8: out->value.i8 = (int8_t)clampS(-128, 127); out->size = 1; break;
    case ComValue_Type_I16: out->value.i16 = (int16_t)clampS(-32768, 32767); out->size = 2; break;
    case ComValue_Type_I32: out->value.i32 = (int32_t)clampS(-2147483648.0, 2147483647.0); out->size = 4; break;
    case ComValue_Type_I64:
        out->value.i64 = r <= -9223372036854775808.0 ? INT64_MIN
                                                      : (r >= 9223372036854775808.0 ? INT64_MAX : (int64_t)r);
        out->size = 8;
        break;
    case ComValue_Type_BOOL:
        // Tests the untruncated result, so 0.4 counts as true although its whole part is 0.
        out->value.boolean = std::isfinite(result) && result != 0 ? 1 : 0;
        out->size = 1;
        break;
    case ComValue_Type_DOUBLE: out->value.d = std::isfinite(result) ? (double)result : 0; out->size = 8; break;
    default:
        // A type not listed above is stored as FLOAT, and the value says so itself.
        out->type = ComValue_Type_FLOAT;
        out->value.f = std::isfinite(result) ? result : 0;
        out->size = 4;
        break;
    }
}

// ---- loading ----------------------------------------------------------------------------------------

int MetricsDefinition_Initialize(MetricsDefinition *d, json_t *doc)
{
    if (!d || !doc)
        return -1;
    std::memset(d, 0, sizeof *d);
    const char *id = json_string_value(json_object_get(doc, "id"));
    if (!id) {
        MD_LOG(VLOG_ERR, "MetricsDefinition: Missing 'id' field");
        return -2;
    }
    if (!uuid_Validate(id) || uuid_Parse(&d->id, id) != 0) {
        MD_LOG(VLOG_ERR, "MetricsDefinition: Invalid id '%s'", id);
        return -3;
    }
    const char *name = json_string_value(json_object_get(doc, "name"));
    d->name = strdup_(name ? name : "(unnamed)");
    const json_t *enabled = json_object_get(doc, "enabled");
    d->enabled = json_is_boolean(enabled) ? json_is_true(enabled) : 1;
    d->kind = CalendarInterval_Fixed;
    d->period = (int64_t)MetricsDefinition_DEFAULT_INTERVAL;
    d->pollInterval = Unsigned(doc, "pollInterval", MetricsDefinition_DEFAULT_POLL);
    // Frees what has been built so far. The expression needs no release here, because it is parsed
    // last and no failure follows a successful parse.
    auto fail = [&](int code) {
        MetricsDefinition_FreeSources(d);
        WAllocator_Free(d->expressionText);
        WAllocator_Free(d->name);
        std::memset(d, 0, sizeof *d);
        return code;
    };
    if (json_t *interval = json_object_get(doc, "interval")) {
        uint32_t kind = 0;
        int64_t period = 0;
        if (CalendarInterval_Parse(interval, &kind, &period) != 0) {
            MD_LOG(VLOG_ERR, "MetricsDefinition '%s': Failed to parse interval", d->name);
            return fail(-4);
        }
        d->kind = kind;
        // Calendar kinds leave the default period in place, so the check for a positive period
        // below concerns fixed intervals only.
        if (kind == CalendarInterval_Fixed)
            d->period = period;
    }
    // No interval, and a negative one that would wrap every slot's
    // arithmetic, are refused alike.
    if (d->kind == CalendarInterval_Fixed && d->period <= 0)
        return fail(-4);
    if (d->pollInterval == 0)
        d->pollInterval = MetricsDefinition_DEFAULT_POLL;

    d->startTime = Monitoring_ReadStartTime(doc, d->kind, d->period);
    d->maxLateness = Unsigned(doc, "maxLatenessIntervals", 0);
    d->scheduleOffset = Unsigned(doc, "scheduleOffsetMs", 0);

    const json_t *sources = json_object_get(doc, "sources");
    if (!json_is_array(sources)) {
        MD_LOG(VLOG_ERR, "MetricsDefinition '%s': Missing or invalid 'sources' array", d->name);
        return fail(-5);
    }
    if (json_array_size(sources) == 0)
        return fail(-6);
    d->sourceCount = (int32_t)json_array_size(sources);
    d->sources = static_cast<MetricsSource *>(WAllocator_Calloc(sizeof(MetricsSource) * (size_t)d->sourceCount));
    if (!d->sources) {
        d->sourceCount = 0;
        return fail(-7);
    }
    for (int32_t i = 0; i < d->sourceCount; i++) {
        const json_t *s = json_array_get(sources, (size_t)i);
        // The entry keeps its place without id or address. Setup then reports that it has no
        // address, and the metric never becomes ready.
        if (!json_is_object(s))
            continue;
        const char *sid = json_string_value(json_object_get(s, "id"));
        const char *address = json_string_value(json_object_get(s, "source"));
        d->sources[i].id = sid ? strdup_(sid) : nullptr;
        d->sources[i].address = address ? strdup_(address) : nullptr;
    }
    const char *expression = json_string_value(json_object_get(doc, "expression"));
    if (!expression) {
        MD_LOG(VLOG_ERR, "MetricsDefinition '%s': Missing 'expression'", d->name);
        return fail(-8);
    }
    d->expressionText = strdup_(expression);
    // The parser sees the sources through this table, so they must be filled before the expression
    // is parsed.
    const MetricsExpressionSources table{d->sources, sizeof(MetricsSource), d->sourceCount};
    d->expression = MetricsExpression_Parse(expression, &table);
    if (!d->expression) {
        MD_LOG(VLOG_ERR, "MetricsDefinition '%s': Failed to parse expression \"%s\"", d->name, expression);
        return fail(-9);
    }
    d->outputType = ComValue_Type_FLOAT;
    if (const json_t *output = json_object_get(doc, "output"); json_is_object(output)) {
        if (const char *unit = json_string_value(json_object_get(output, "unit")))
            std::snprintf(d->unit, sizeof d->unit, "%.8s", unit);
        if (const char *type = json_string_value(json_object_get(output, "type")))
            for (const TypeName &t : kTypes)
                if (std::strcmp(t.name, type) == 0)
                    d->outputType = t.type;
    }
    d->document = doc;
    // The document is kept for saving and for the details, and MetricsDefinition_Dispose gives
    // this reference back.
    json_incref(doc);
    return 0;
}

// -1 stands for a failed allocation as well as a missing document. When loading fails, the memory
// is freed and *out stays unchanged.
int MetricsDefinition_InitializePtr(json_t *doc, MetricsDefinition **out)
{
    auto *d = static_cast<MetricsDefinition *>(WAllocator_Calloc(sizeof(MetricsDefinition)));
    if (!d)
        return -1;
    const int r = MetricsDefinition_Initialize(d, doc);
    if (r != 0) {
        WAllocator_Free(d);
        return r;
    }
    if (out)
        *out = d;
    return 0;
}

// ---- work -------------------------------------------------------------------------------------------

void MetricsDefinition_Work(MetricsDefinition *d, uint64_t now, int32_t *budget)
{
    // Slots are placed by the system time, so nothing is computed before it is set.
    if (!d || !d->enabled || g_SystemTimeMS_IsSet != 1)
        return;
    Trigger(d, now);
    if (now < d->nextPoll)
        return;
    d->nextPoll = now + d->pollInterval;
    if (!d->outputReady && !Setup(d))
        return;
    const uint64_t W = Wall();
    if (d->triggerPending) {
        // A trigger recomputes the metric from its configured start, or from the start of the
        // output series. Both unfinished passes are dropped, since a closing pass begun for the
        // old slot would otherwise store its result in the new one.
        d->triggerPending = 0;
        d->currentSlot = d->startTime ? MetricsDefinition_AlignSlotStart(d, d->startTime)
                                      : MetricsDefinition_AlignSlotStart(d, d->output ? d->output->header.start : W);
        d->lastValid = 0;
        d->closingActive = 0;
        d->liveActive = 0;
    }
    const bool pending = Close(d, W, budget);
    ShowProgress(d, W);

    const uint64_t S = d->currentSlot, E = MetricsDefinition_NextSlotBoundary(d, S);
    // True only when no older slot is waiting, so while catching up no live value is computed.
    if (S < W && W < E) {
        if (!d->liveActive && !(budget && *budget <= 0) &&
            MetricsDefinition_EnsureSlotBuffer(d->sourceCount, &d->liveData) == 0) {
            MetricsAggregate_CursorReset(&d->live);
            d->liveActive = 1;
            // The running slot is aggregated from its start up to this moment. The end is kept in
            // liveTime, so that a resumed pass uses the same bounds.
            d->liveStart = S;
            d->liveTime = W;
        }
        if (d->liveActive) {
            const int r = MetricsDefinition_AggregateStep(d, &d->live, d->liveStart, d->liveTime, d->liveTime, budget,
                                                          &d->liveData);
            // The budget ran out. The next call goes on without waiting for the poll interval, and
            // until then the last known value is published.
            if (r == 1) {
                d->nextPoll = now;
                MetricsDefinition_PublishValue(d);
                return;
            }
            d->liveActive = 0;
            if (r == 0 && MetricsExpression_CanEvaluate(d->expression, &d->liveData)) {
                // The live value is only published. The output series receives a value when the
                // slot is closed.
                d->lastValue = MetricsExpression_Evaluate(d->expression, &d->liveData);
                d->lastValid = 1;
            }
        }
    } else {
        d->liveActive = 0;
    }
    // More slots are due or a pass is unfinished, so the next call continues at once.
    if (pending)
        d->nextPoll = now;
    MetricsDefinition_PublishValue(d);
}

// ---- the rest ---------------------------------------------------------------------------------------

int MetricsDefinition_Save(MetricsDefinition *d)
{
    if (!d || !d->document)
        return -1;
    char path[256];
    std::snprintf(path, sizeof path, "metrics/%s.json", d->id.text);
    char *text = json_dumps(d->document, JSON_INDENT(2));
    const int r = text ? File_WriteAtomicTmp(path, text, (int)std::strlen(text)) : -1;
    jansson_free_dump(text);
    if (r != 0) {
        MD_LOG(VLOG_ERR, "MetricsDefinition_Save: Failed to write %s", path);
        return -2;
    }
    return 0;
}

uint64_t MetricsDefinition_NextSlotBoundary(const MetricsDefinition *d, uint64_t t)
{
    return d ? CalendarInterval_NextBoundary(d->kind, d->period, t) : t;
}

uint64_t MetricsDefinition_AlignSlotStart(const MetricsDefinition *d, uint64_t t)
{
    return d ? CalendarInterval_AlignStart(d->kind, d->period, t) : t;
}

// Uses the name, or the id when the name is empty, as in metrics/boiler/live. A result too long
// for the buffer is cut off but still terminated.
void MetricsDefinition_LivePointName(const MetricsDefinition *d, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    if (!d) {
        buffer[0] = 0;
        return;
    }
    std::snprintf(buffer, size, "metrics/%s/live", d->name && *d->name ? d->name : d->id.text);
}

void MetricsDefinition_TriggerPointName(const MetricsDefinition *d, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    if (!d) {
        buffer[0] = 0;
        return;
    }
    std::snprintf(buffer, size, "metrics/%s/trigger", d->name && *d->name ? d->name : d->id.text);
}

// Does nothing until a first value is known, so the point never shows a made-up 0.
void MetricsDefinition_PublishValue(MetricsDefinition *d)
{
    if (!d || !d->livePoint || !d->lastValid)
        return;
    ComValue v{};
    ComValue_SetDouble(&v, (double)d->lastValue, 1);
    (void)VirtualPoint_SetValue(d->livePoint, &v);
}

// The caller owns the returned object. lastValue comes from the stored series, not from the live
// value, and is left out when nothing is stored yet. The interval is a number for fixed periods
// and a name for calendar kinds.
json_t *MetricsDefinition_ToSummaryJSON(MetricsDefinition *d)
{
    if (!d)
        return nullptr;
    json_t *o = json_object();
    json_object_set_new(o, "id", json_string(d->id.text));
    json_object_set_new(o, "name", json_string(d->name ? d->name : ""));
    json_object_set_new(o, "enabled", json_boolean(d->enabled));
    json_object_set_new(o, "interval", d->kind == CalendarInterval_Fixed ? json_integer((json_int_t)d->period)
                                                                          : json_string(CalendarInterval_TypeName(d->kind)));
    uint64_t at = 0;
    float value = 0;
    if (d->output && Latest(d->output, Wall(), &at, &value)) {
        json_object_set_new(o, "lastValue", json_real(value));
        json_object_set_new(o, "lastTime", json_integer((json_int_t)at));
    }
    return o;
}

// The history runs from the newest value back and holds at most count entries. Gaps take no entry,
// because each lookup goes to the latest value at or before t. Without an output or a positive
// count, only the definition is returned.
json_t *MetricsDefinition_ToDetailsJSON(MetricsDefinition *d, int count)
{
    if (!d)
        return nullptr;
    json_t *o = json_object();
    json_object_set(o, "definition", d->document);
    if (!d->output || count <= 0 || d->output->header.interval == 0)
        return o;
    json_t *history = json_array();
    uint64_t t = MetricsDefinition_AlignSlotStart(d, Wall());
    while (t >= d->output->header.start && (int)json_array_size(history) < count) {
        uint64_t at = 0;
        float value = 0;
        if (!Latest(d->output, t, &at, &value))
            break;
        json_t *entry = json_object();
        json_object_set_new(entry, "time", json_integer((json_int_t)at));
        json_object_set_new(entry, "value", json_real(value));
        json_array_append_new(history, entry);
        // Time 0 has no predecessor, and at - 1 would wrap to the largest value.
        if (at == 0)
            break;
        // The slot before the value just found: for an hourly metric, 7200000 leads to 7199999 and
        // from there to 3600000.
        const uint64_t next = MetricsDefinition_AlignSlotStart(d, at - 1);
        if (next == at)
            break;
        t = next;
    }
    json_object_set_new(o, "history", history);
    return o;
}

void MetricsDefinition_Sync(MetricsDefinition *d)
{
    if (d && d->output)
        TimeSeries_Sync(d->output);
}

int MetricsDefinition_DeleteOutput(MetricsDefinition *d)
{
    if (!d || !d->output)
        return -1;
    const int r = TimeSeries_Delete(d->output);
    if (d->outputAcquired)
        (void)TimeSeriesRegistry_Release(d->outputId.text, 1);
    d->output = nullptr;
    d->outputAcquired = 0;
    // Makes the next poll run Setup again, which acquires the output anew. The sources stay
    // acquired.
    d->outputReady = 0;
    return r;
}

void MetricsDefinition_Dispose(MetricsDefinition *d)
{
    if (!d)
        return;
    if (d->output) {
        // Synchronised while the handle is still held, as the release below gives it up.
        TimeSeries_Sync(d->output);
        if (d->outputAcquired)
            (void)TimeSeriesRegistry_Release(d->outputId.text, 1);
    }
    MetricsExpression_Dispose(d->expression);
    WAllocator_Free(d->expressionText);
    MetricsDefinition_FreeSources(d);
    FreeSlot(&d->closingData);
    FreeSlot(&d->liveData);
    Progress_End(&d->progress);
    WAllocator_Free(d->name);
    json_decref(d->document);
    // Zeroing also clears enabled, so a later MetricsDefinition_Work returns at once. The
    // structure itself belongs to the caller, and MetricsDefinition_DisposePtr frees it for
    // definitions made by MetricsDefinition_InitializePtr.
    std::memset(d, 0, sizeof *d);
}

void MetricsDefinition_DisposePtr(MetricsDefinition **d)
{
    if (!d || !*d)
        return;
    MetricsDefinition_Dispose(*d);
    WAllocator_Free(*d);
    *d = nullptr;
}

// ReportDefinition: one report (see ReportDefinition.h).
#include "Libs/Reports/ReportDefinition.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Libs/CalendarInterval.h"
#include "Libs/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Progress/Progress.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

// Computes tables of periods and columns from time series and writes each one as a JSON file.
// ReportDefinition_Initialize reads the definition; ReportDefinition_Work, called repeatedly,
// acquires the series and then moves d->cursor period by period up to the current one. Each
// period's report passes through GenBegin, GenStep and GenWrite, with its state in d->gen, so a
// step that runs out of budget resumes on the next call. A trigger or the end of a period sends
// the cursor back through Restart.
#define RD_LOG(level, ...) VLOG(level, "ReportDefinition", __VA_ARGS__)

namespace {

// Period boundaries and generation times use this clock. The now passed to ReportDefinition_Work
// is compared only with nextWork, so the two must not be mixed.
uint64_t Wall()
{
    return SystemTimeMS(nullptr);
}

const char *NameOf(const ReportDefinition *d)
{
    return d->name ? d->name : "";
}

// Returns a copy the caller must free, or null when the key is absent or not a string.
char *Text(const json_t *o, const char *key)
{
    const char *v = json_string_value(json_object_get(o, key));
    return v ? strdup_(v) : nullptr;
}

uint64_t Next(const ReportDefinition *d, uint64_t t)
{
    return CalendarInterval_NextBoundary(d->kind, d->period, t);
}

uint64_t Start(const ReportDefinition *d, uint64_t t)
{
    return CalendarInterval_AlignStart(d->kind, d->period, t);
}

// The handle is released by its ts text, so the release must come before ts is freed. Sources that
// were never acquired have no series and are skipped.
void FreeSources(ReportDefinition *d)
{
    for (int32_t i = 0; d->sources && i < d->sourceCount; i++) {
        ReportSource &s = d->sources[i];
        if (s.series && s.ts)
            (void)TimeSeriesRegistry_Release(s.ts, 0);
        WAllocator_Free(s.id);
        WAllocator_Free(s.ts);
    }
    WAllocator_Free(d->sources);
    d->sources = nullptr;
    d->sourceCount = 0;
}

void FreeColumns(ReportDefinition *d)
{
    for (int32_t i = 0; d->columns && i < d->columnCount; i++) {
        ReportColumn &c = d->columns[i];
        WAllocator_Free(c.id);
        WAllocator_Free(c.label);
        WAllocator_Free(c.unit);
        WAllocator_Free(c.expressionText);
        MetricsExpression_Dispose(c.expression);
    }
    WAllocator_Free(d->columns);
    d->columns = nullptr;
    d->columnCount = 0;
}

// Ends a generation, finished or not. The rows array belongs to the document and goes with it, so
// it is not released separately. The zeroed state clears active and makes a second call harmless.
void GenAbort(ReportDefinition *d)
{
    WAllocator_Free(d->gen.bounds);
    WAllocator_Free(d->gen.used);
    WAllocator_Free(d->gen.slot.sources);
    json_decref(d->gen.document);
    std::memset(&d->gen, 0, sizeof d->gen);
}

json_t *DateTime(uint64_t ms)
{
    return Monitoring_TimeValue(ms, false);
}

// Prepares the report for the period starting at T, which becomes the last row. Returns 0, or a
// negative code with no generation active. A generation already under way is dropped.
int GenBegin(ReportDefinition *d, uint64_t T)
{
    if (!d)
        return -1;
    GenAbort(d);
    d->gen.T = T;
    // Taken once and kept until the file is written, so all rows share one cut-off even when the
    // work spreads over many calls.
    d->gen.generated = Wall();
    const int32_t n = d->periods;
    d->gen.bounds = static_cast<uint64_t *>(WAllocator_Calloc(sizeof(uint64_t) * (size_t)(n + 1)));
    if (!d->gen.bounds)
        return -2;
    // The bounds are filled from the end, each start found from the millisecond before the next
    // one. Monthly with periods 3 and T at 1 March gives 1 April, then 1 March, 1 February and 1
    // January, so row i runs from bounds[i] to bounds[i + 1].
    d->gen.bounds[n] = Next(d, T);
    // A bound of 0 stays 0 for all earlier rows; subtracting 1 from it would wrap to the largest
    // value.
    for (int32_t i = n - 1; i >= 0; i--)
        d->gen.bounds[i] = d->gen.bounds[i + 1] ? Start(d, d->gen.bounds[i + 1] - 1) : 0;
    // Marks the sources that some column refers to. Only these can make a row incomplete.
    d->gen.used = static_cast<uint8_t *>(WAllocator_Calloc((size_t)d->sourceCount));
    d->gen.slot.sources =
        static_cast<MetricsSlotAggregate *>(WAllocator_Calloc(sizeof(MetricsSlotAggregate) * (size_t)d->sourceCount));
    if (!d->gen.used || !d->gen.slot.sources) {
        GenAbort(d);
        return -3;
    }
    d->gen.slot.count = d->sourceCount;
    for (int32_t c = 0; c < d->columnCount; c++)
        MetricsExpression_CollectSources(d->columns[c].expression, d->gen.used, d->sourceCount);
    json_t *doc = json_object();
    json_object_set_new(doc, "id", json_string(d->id.text));
    json_object_set_new(doc, "name", json_string(NameOf(d)));
    json_object_set_new(doc, "generated", DateTime(d->gen.generated));
    if (d->startTime)
        json_object_set_new(doc, "startTime", Monitoring_TimeValue(d->startTime, true));
    json_object_set_new(doc, "interval", d->kind == CalendarInterval_Fixed
                                             ? json_integer((json_int_t)d->period)
                                             : json_string(CalendarInterval_TypeName(d->kind)));
    json_object_set_new(doc, "periods", json_integer(d->periods));
    json_t *columns = json_array();
    for (int32_t c = 0; c < d->columnCount; c++) {
        const ReportColumn &col = d->columns[c];
        json_array_append_new(columns, json_pack("{s:s, s:s, s:s}", "id", col.id ? col.id : "", "label",
                                                 col.label ? col.label : "", "unit", col.unit ? col.unit : ""));
    }
    json_object_set_new(doc, "columns", columns);
    // gen.rows is a borrowed pointer: the document takes over the reference on the next line, and
    // GenStep appends through it while the document lives.
    d->gen.rows = json_array();
    json_object_set_new(doc, "rows", d->gen.rows);
    d->gen.document = doc;
    d->gen.active = 1;
    return 0;
}

// Writes the finished document. One incomplete row makes the whole report "incomplete", which
// outranks "open"; "closed" needs neither. ClosedOutputExists later relies on this word.
int GenWrite(ReportDefinition *d)
{
    json_object_set_new(d->gen.document, "state",
                        json_string(d->gen.incomplete ? "incomplete" : (d->gen.open ? "open" : "closed")));
    char folder[256], path[320];
    std::snprintf(folder, sizeof folder, "%s/%s", ReportDefinition_OUTPUT, d->id.text);
    // The folder is checked again after a failed create, so one that exists by then is accepted.
    if (Folder_Exists(folder) != 1 && Folder_CreateRecursive(folder) != 0 && Folder_Exists(folder) != 1) {
        RD_LOG(VLOG_ERR, "ReportDefinition '%s': Failed to create output dir %s", NameOf(d), folder);
        return -4;
    }
    char *text = nullptr;
    // If the path does not fit, text stays null and the case is handled as a failed write.
    if (ReportDefinition_PeriodPath(d, d->gen.T, path, sizeof path) == 0)
        text = json_dumps(d->gen.document, JSON_INDENT(2));
    const int r = text ? File_WriteAtomicTmp(path, text, (int)std::strlen(text)) : -1;
    jansson_free_dump(text);
    if (r != 0) {
        RD_LOG(VLOG_ERR, "ReportDefinition '%s': Failed to write %s", NameOf(d), path);
        return -5;
    }
    // Changed only after a successful write, and set to the time the generation began, not the
    // time the file was written.
    d->lastGenerated = d->gen.generated;
    ReportDefinition_PublishLastGenerated(d);
    return 0;
}

// 1 the budget is spent; otherwise the write's result (0 written).
int GenStep(ReportDefinition *d, int32_t *budget)
{
    // The row number, cursor and aggregates live in d->gen, so returning 1 in the middle of a row
    // loses nothing and the next call goes on from there.
    auto &g = d->gen;
    while (g.row < d->periods) {
        const uint64_t A = g.bounds[g.row], B = g.bounds[g.row + 1];
        // Periods that begin before startTime get no row, so early reports are shorter. With
        // bounds from 1 January to 1 April and startTime 1 February, the January row is left out
        // and two rows remain.
        if (d->startTime && A < d->startTime) {
            g.row++;
            continue;
        }
        // A null budget means no limit. Testing here keeps a new row from starting on a spent
        // budget.
        if (budget && *budget <= 0)
            return 1;
        // Done once per row. A resumed row must keep its partial aggregates and cursor, or its
        // records would be counted from the start again.
        if (!g.periodActive) {
            std::memset(g.slot.sources, 0, sizeof(MetricsSlotAggregate) * (size_t)d->sourceCount);
            MetricsAggregate_CursorReset(&g.cursor);
            g.periodActive = 1;
            g.A = A;
            g.B = B;
        }
        // Out of memory for the handles: the row from the cleared data.
        const uint64_t end = B < g.generated ? B : g.generated;
        // For a period still running, end is the generation time instead of B. The size and offset
        // arguments let the aggregate code find the series pointer inside each ReportSource.
        int r = MetricsAggregate_StepRecords(&g.cursor, d->sources, sizeof(ReportSource), offsetof(ReportSource, series),
                                             d->sourceCount, A, end, g.generated, budget, &g.slot);
        if (r == -12)
            r = 0;
        // periodActive stays 1 here, which is how the next call knows to continue this row.
        if (r == 1)
            return 1;
        // The row.
        g.periodActive = 0;
        const char *state = "closed";
        // A row is open while its end lies after the generation time; when the two are equal it is
        // closed. Open rows are not tested for missing data.
        if (g.generated < B) {
            state = "open";
            g.open = 1;
        } else {
            // A source without a handle counts like one with incomplete data, but only if a column
            // uses it.
            for (int32_t i = 0; i < d->sourceCount; i++)
                if (g.used[i] && (!d->sources[i].series || g.slot.sources[i].incomplete))
                    state = "incomplete";
            if (std::strcmp(state, "incomplete") == 0)
                g.incomplete = 1;
        }
        json_t *values = json_array();
        for (int32_t c = 0; c < d->columnCount; c++) {
            const MetricsExprNode *e = d->columns[c].expression;
            // Null stands for a value that cannot be computed. NaN and infinity become 0.0 because
            // json_real refuses them, and the failed append would shift later values into the
            // wrong columns.
            if (MetricsExpression_CanEvaluate(e, &g.slot)) {
                const float v = MetricsExpression_Evaluate(e, &g.slot);
                json_array_append_new(values, json_real(std::isfinite(v) ? v : 0.0));
            } else {
                json_array_append_new(values, json_null());
            }
        }
        json_t *period = json_object();
        json_object_set_new(period, "start", DateTime(A));
        json_object_set_new(period, "end", DateTime(B));
        json_t *row = json_object();
        json_object_set_new(row, "period", period);
        json_object_set_new(row, "state", json_string(state));
        json_object_set_new(row, "values", values);
        json_array_append_new(g.rows, row);
        g.row++;
    }
    // The generation is cleared whether or not the write succeeded, so a failed write is not
    // resumed; the caller moves on or restarts.
    const int w = GenWrite(d);
    GenAbort(d);
    return w;
}

// Lets catching up skip finished work. A file that is absent, unreadable, "open" or "incomplete"
// gives false, so that period is generated again.
bool ClosedOutputExists(const ReportDefinition *d, uint64_t G)
{
    char path[320];
    if (ReportDefinition_PeriodPath(d, G, path, sizeof path) != 0 || !File_Exist(path))
        return false;
    json_t *doc = jansson_load_file(path, 0, nullptr);
    const char *state = json_string_value(json_object_get(doc, "state"));
    // The comparison must come before json_decref, since state points into the document.
    const bool closed = state && std::strcmp(state, "closed") == 0;
    json_decref(doc);
    return closed;
}

// Goes back to startTime, or to the current period S if there is none. Any generation under way is
// dropped first because its T would no longer match the cursor. Setting nextWork to now lets the
// same ReportDefinition_Work call begin.
void Restart(ReportDefinition *d, uint64_t S, uint64_t now)
{
    GenAbort(d);
    d->caughtUp = 0;
    d->cursor = d->startTime ? d->startTime : S;
    d->nextWork = now;
}

// Shows an entry only while catching up and more than two periods behind. With hourly periods, a
// cursor 3 hours behind W is shown and one 2 hours behind is not. When the condition no longer
// holds, the entry is ended.
void ShowProgress(ReportDefinition *d, uint64_t W)
{
    const uint64_t G = d->cursor, L = Next(d, G) > G ? Next(d, G) - G : 0;
    if (!d->caughtUp && L > 0 && G < W && W - G > 2 * L) {
        if (!d->progress) {
            char task[96];
            // At most 80 bytes of the name are used: with the 11 before it and the terminator that
            // makes 92, which fits in 96.
            std::snprintf(task, sizeof task, "Generating %.80s", d->name && *d->name ? d->name : d->id.text);
            d->progress = Progress_Begin("Reports", task);
            // The cursor's position when the entry appears is the zero point for the total.
            d->progressBase = G;
        }
        if (d->progress) {
            char label[48];
            CalendarInterval_Label(d->kind, d->period, G, label, sizeof label);
            float current = 0;
            if (d->gen.active) {
                // Finished rows plus the share of the row under way. With 12 periods, 6 rows done
                // and a share of 0.5, current is 6.5 / 12, about 0.54.
                double rows = d->gen.row;
                if (d->gen.periodActive)
                    rows += MetricsAggregate_CursorProgress(&d->gen.cursor, d->sourceCount, d->gen.A, d->gen.B);
                current = (float)std::fmin(rows / d->periods, 1.0);
            }
            float total = 0;
            // The total is the part of the way from progressBase to W already covered: 4 of 10
            // days gives 0.4. If a restart moved the cursor back before the base, the unsigned
            // difference would wrap, so the total stays 0.
            if (d->progressBase && d->progressBase < W && G >= d->progressBase)
                total = (float)((double)(G - d->progressBase) / (double)(W - d->progressBase));
            Progress_Update(d->progress, label, current, total);
        }
    } else if (d->progress) {
        Progress_End(&d->progress);
        d->progressBase = 0;
    }
}

// True when every source has a handle.
bool Setup(ReportDefinition *d)
{
    // A failed source does not stop the loop, so the others are still acquired. Handles already
    // held are kept, and a repeated call tries only the ones still lacking.
    bool unresolved = false;
    for (int32_t i = 0; i < d->sourceCount; i++) {
        ReportSource &s = d->sources[i];
        if (s.series)
            continue;
        if (!s.ts || !*s.ts) {
            RD_LOG(VLOG_WRN, "'%s': Source[%i] has no ts UUID", NameOf(d), i);
            unresolved = true;
            continue;
        }
        TimeSeries *series = nullptr;
        const int r = TimeSeriesRegistry_Acquire(s.ts, 0, &series);
        if (r < 0 || !series) {
            RD_LOG(VLOG_ERR, "'%s': Source[%i] '%s' acquire failed (%i)", NameOf(d), i, s.ts, r);
            unresolved = true;
            continue;
        }
        s.series = series;  // kept also while its writer has not created it
    }
    return !unresolved;
}

}  // namespace

// ---- names ------------------------------------------------------------------------------------------

int ReportDefinition_PeriodPath(const ReportDefinition *d, uint64_t T, char *buffer, size_t size)
{
    if (!d || !buffer || size == 0)
        return -1;
    char name[64];
    const time_t seconds = (time_t)(T / 1000);
    struct tm tm{};
    // Names use local time once the timezone is applied. Otherwise the name is T itself in decimal
    // milliseconds, for example 1700000000000.json.
    if (g_VeskCore.timezoneApplied && localtime_r(&seconds, &tm) &&
        strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S", &tm) > 0) {
        // The autumn change gives one local hour twice: the later of two
        // instants with this local time is told apart after its name.
        struct tm a = tm, b = tm;
        a.tm_isdst = 0;
        b.tm_isdst = 1;
        // Reading the same local time once as standard and once as summer time gives two candidate
        // instants. Outside the repeated hour, one of them converts back to a different local
        // time, so both is false and no suffix is added.
        const time_t ta = mktime(&a), tb = mktime(&b);
        struct tm la{}, lb{};
        const bool both = ta != (time_t)-1 && tb != (time_t)-1 && ta != tb && localtime_r(&ta, &la) &&
                          localtime_r(&tb, &lb) && la.tm_hour == tm.tm_hour && lb.tm_hour == tm.tm_hour &&
                          la.tm_min == tm.tm_min && lb.tm_min == tm.tm_min && la.tm_mday == tm.tm_mday &&
                          lb.tm_mday == tm.tm_mday;
        // When clocks go back from 03:00 to 02:00, 02:00 occurs twice: the first keeps the plain
        // name and the second gets "_1", so neither file overwrites the other.
        if (both && seconds == (ta > tb ? ta : tb))
            std::strncat(name, "_1", sizeof name - std::strlen(name) - 1);
    } else {
        std::snprintf(name, sizeof name, "%llu", (unsigned long long)T);
    }
    const int n = std::snprintf(buffer, size, "%s/%s/%s.json", ReportDefinition_OUTPUT, d->id.text, name);
    // A path cut short by the buffer is reported as -1, because snprintf then returns size or
    // more.
    return n > 0 && (size_t)n < size ? 0 : -1;
}

// An empty name falls back to the id, so the point still has a distinct path.
void ReportDefinition_TriggerPointName(const ReportDefinition *d, char *buffer, size_t size)
{
    if (buffer && size)
        std::snprintf(buffer, size, "reports/%s/trigger", d ? (d->name && *d->name ? d->name : d->id.text) : "");
}

void ReportDefinition_LastGeneratedPointName(const ReportDefinition *d, char *buffer, size_t size)
{
    if (buffer && size)
        std::snprintf(buffer, size, "reports/%s/lastGenerated", d ? (d->name && *d->name ? d->name : d->id.text) : "");
}

// ---- loading ----------------------------------------------------------------------------------------

int ReportDefinition_Initialize(ReportDefinition *d, json_t *doc)
{
    if (!d || !doc)
        return -1;
    // The old content is overwritten without being freed, so d must be new or already disposed.
    std::memset(d, 0, sizeof *d);
    const char *id = json_string_value(json_object_get(doc, "id"));
    if (!id) {
        RD_LOG(VLOG_ERR, "ReportDefinition: Missing 'id' field");
        return -2;
    }
    if (!uuid_Validate(id) || uuid_Parse(&d->id, id) != 0) {
        RD_LOG(VLOG_ERR, "ReportDefinition: Invalid id '%s'", id);
        return -3;
    }
    const char *name = json_string_value(json_object_get(doc, "name"));
    d->name = strdup_(name ? name : "(unnamed)");
    const json_t *enabled = json_object_get(doc, "enabled");
    d->enabled = json_is_boolean(enabled) ? json_is_true(enabled) : 1;
    // Used for each failure after the name is allocated. It frees what was built so far and leaves
    // d zeroed, so the caller has nothing inside it to clean up.
    auto fail = [&](int code) {
        FreeColumns(d);
        FreeSources(d);
        WAllocator_Free(d->name);
        std::memset(d, 0, sizeof *d);
        return code;
    };
    // Applies when the document has no interval; one that is present but cannot be parsed is an
    // error.
    d->kind = CalendarInterval_Monthly;
    if (json_t *interval = json_object_get(doc, "interval")) {
        if (CalendarInterval_Parse(interval, &d->kind, &d->period) != 0) {
            RD_LOG(VLOG_ERR, "ReportDefinition '%s': Failed to parse interval", d->name);
            return fail(-4);
        }
    }
    // No interval, and a negative one that would wrap every period, alike.
    if (d->kind == CalendarInterval_Fixed && d->period <= 0)
        return fail(-5);
    json_int_t periods = 12;
    if (const json_t *p = json_object_get(doc, "periods"); json_is_integer(p))
        periods = json_integer_value(p);
    // Limited to 1 to 1000 before the cast, so 0 becomes 1 and 5000 becomes 1000, and a huge
    // 64-bit number cannot be cut to an arbitrary 32-bit one.
    d->periods = (int32_t)(periods < 1 ? 1 : (periods > 1000 ? 1000 : periods));
    d->startTime = Monitoring_ReadStartTime(doc, d->kind, d->period);
    // A negative or non-integer offset is ignored and leaves the 0 from the memset.
    if (const json_t *o = json_object_get(doc, "scheduleOffsetMs"); json_is_integer(o) && json_integer_value(o) >= 0)
        d->scheduleOffset = (uint64_t)json_integer_value(o);

    const json_t *sources = json_object_get(doc, "sources");
    if (!json_is_array(sources)) {
        RD_LOG(VLOG_ERR, "ReportDefinition '%s': Missing or invalid 'sources' array", d->name);
        return fail(-6);
    }
    if (json_array_size(sources) == 0)
        return fail(-7);
    d->sources = static_cast<ReportSource *>(WAllocator_Calloc(sizeof(ReportSource) * json_array_size(sources)));
    if (!d->sources)
        return fail(-8);
    // Set only once the array exists. The entries start zeroed, so a failure halfway can free the
    // whole array.
    d->sourceCount = (int32_t)json_array_size(sources);
    for (int32_t i = 0; i < d->sourceCount; i++) {
        const json_t *s = json_array_get(sources, (size_t)i);
        d->sources[i].id = Text(s, "id");
        d->sources[i].ts = Text(s, "ts");
    }
    const json_t *columns = json_object_get(doc, "columns");
    if (!json_is_array(columns)) {
        RD_LOG(VLOG_ERR, "ReportDefinition '%s': Missing or invalid 'columns' array", d->name);
        return fail(-9);
    }
    if (json_array_size(columns) == 0)
        return fail(-10);
    d->columns = static_cast<ReportColumn *>(WAllocator_Calloc(sizeof(ReportColumn) * json_array_size(columns)));
    if (!d->columns)
        return fail(-11);
    d->columnCount = (int32_t)json_array_size(columns);
    // Column expressions are parsed against this table, which is why the sources must be loaded
    // before the columns.
    const MetricsExpressionSources table{d->sources, sizeof(ReportSource), d->sourceCount};
    for (int32_t i = 0; i < d->columnCount; i++) {
        const json_t *c = json_array_get(columns, (size_t)i);
        ReportColumn &col = d->columns[i];
        col.id = Text(c, "id");
        col.label = Text(c, "label");
        col.unit = Text(c, "unit");
        col.expressionText = Text(c, "expression");
        if (!col.expressionText || !*col.expressionText) {
            RD_LOG(VLOG_ERR, "'%s': Column[%i] missing expression", d->name, i);
            return fail(-12);
        }
        col.expression = MetricsExpression_Parse(col.expressionText, &table);
        if (!col.expression) {
            RD_LOG(VLOG_ERR, "'%s': Failed to parse column[%i] expression \"%s\"", d->name, i, col.expressionText);
            return fail(-12);
        }
    }
    d->document = doc;
    // The definition holds its own reference and the caller keeps its one. It is taken last, so a
    // failed load leaves the document's count unchanged.
    json_incref(doc);
    return 0;
}

// After a failure only the struct itself is freed, since ReportDefinition_Initialize has already
// released its contents; *out is then left untouched.
int ReportDefinition_InitializePtr(json_t *doc, ReportDefinition **out)
{
    auto *d = static_cast<ReportDefinition *>(WAllocator_Calloc(sizeof(ReportDefinition)));
    if (!d)
        return -1;
    const int r = ReportDefinition_Initialize(d, doc);
    if (r != 0) {
        WAllocator_Free(d);
        return r;
    }
    if (out)
        *out = d;
    return 0;
}

// ---- work -------------------------------------------------------------------------------------------

void ReportDefinition_Work(ReportDefinition *d, uint64_t now, int32_t *budget)
{
    // Periods come from the wall clock, so nothing is scheduled until that clock has been set.
    if (!d || !d->enabled || g_SystemTimeMS_IsSet != 1)
        return;
    // Read once, so that all decisions in this call refer to the same current period.
    const uint64_t W = Wall(), S = Start(d, W);
    if (!d->ready) {
        // Without all handles the report does not become ready, and the next call tries again.
        if (!Setup(d))
            return;
        d->nextDue = Next(d, S);
        d->caughtUp = 0;
        d->cursor = d->startTime ? d->startTime : S;
        d->nextWork = now;
        d->ready = 1;
    }
    if (MonitoringTrigger_Poll(&d->trigger, d->triggerPoint, W))
        Restart(d, S, now);
    // The offset delays the restart after a period ends. With monthly periods and an offset of
    // 3600000, the restart comes at 01:00 on the first of the month.
    if (W >= d->nextDue + d->scheduleOffset) {
        // Moves nextDue past W in one go, so several periods missed while not running cause one
        // restart instead of one each.
        while (W >= d->nextDue + d->scheduleOffset) {
            const uint64_t next = Next(d, d->nextDue);
            // Leaves the loop if the boundary does not advance; otherwise it would run forever.
            if (next <= d->nextDue)
                break;
            d->nextDue = next;
        }
        Restart(d, S, now);
    }
    if (now < d->nextWork)
        return;
    // Default pace of one pass per second. The end of this method sets it back to now while work
    // remains.
    d->nextWork = now + 1000;
    if (d->caughtUp && !d->gen.active) {
        ShowProgress(d, W);
        return;
    }
    bool did = false;
    // Result 1 leaves the cursor in place, so the period is resumed. A failure to begin or write
    // moves the cursor on, so one bad period does not hold up the later ones.
    auto generate = [&](uint64_t G) {
        if (GenBegin(d, G) != 0) {
            d->cursor = Next(d, G);
            return;
        }
        if (GenStep(d, budget) != 1)
            d->cursor = Next(d, G);
    };
    // An unfinished generation comes before anything new. It belongs to the period at the cursor,
    // which does not move while result 1 is returned.
    if (d->gen.active) {
        if (GenStep(d, budget) != 1)
            d->cursor = Next(d, d->cursor);
        did = true;
    } else if (d->cursor < S) {
        // A past period with a closed file costs only this check, so a restart from startTime
        // passes quickly over finished reports.
        if (ClosedOutputExists(d, d->cursor))
            d->cursor = Next(d, d->cursor);
        else
            generate(d->cursor);
        did = true;
    } else if (d->cursor == S) {
        // The current period is generated without looking for a file, because its data is still
        // growing.
        generate(d->cursor);
        did = true;
    }
    // Also true at once when startTime lies in the future: the cursor is then beyond S and there
    // is nothing to generate yet.
    if (d->cursor > S && !d->gen.active)
        d->caughtUp = 1;
    ShowProgress(d, W);
    // Work remains, so the next call may go on without waiting the second.
    if (did && (!d->caughtUp || d->gen.active))
        d->nextWork = now;
}

// Writes the current period's report in this one call, with no budget. It replaces a generation
// ReportDefinition_Work had under way; the cursor is unchanged, so that period is begun again
// later. Without prior setup, closed rows that use unacquired sources are marked incomplete.
int ReportDefinition_Generate(ReportDefinition *d)
{
    if (!d)
        return -1;
    const int r = GenBegin(d, Start(d, Wall()));
    return r != 0 ? r : GenStep(d, nullptr);
}

// Clearing ready makes the next ReportDefinition_Work run Setup again and recompute nextDue and
// the cursor. Handles already acquired and lastGenerated are kept.
void ReportDefinition_Invalidate(ReportDefinition *d)
{
    if (!d)
        return;
    GenAbort(d);
    d->ready = 0;
    d->nextDue = 0;
    d->cursor = 0;
    d->caughtUp = 0;
    d->nextWork = 0;
}

// ---- the rest ---------------------------------------------------------------------------------------

int ReportDefinition_Save(ReportDefinition *d)
{
    if (!d || !d->document)
        return -1;
    char path[256];
    std::snprintf(path, sizeof path, "%s/%s.json", ReportDefinition_FOLDER, d->id.text);
    // Saves the JSON document the definition was loaded from, so a change made only to the
    // struct's fields does not reach the file.
    char *text = json_dumps(d->document, JSON_INDENT(2));
    const int r = text ? File_WriteAtomicTmp(path, text, (int)std::strlen(text)) : -1;
    jansson_free_dump(text);
    if (r != 0) {
        RD_LOG(VLOG_ERR, "ReportDefinition_Save: Failed to write %s", path);
        return -3;
    }
    return 0;
}

// A lastGenerated of 0 means no report has been written since loading, and then the point is left
// alone.
void ReportDefinition_PublishLastGenerated(ReportDefinition *d)
{
    if (!d || !d->lastGeneratedPoint || d->lastGenerated == 0)
        return;
    ComValue v{};
    v.type = ComValue_Type_UI64;
    v.size = 8;
    v.value.ui64 = d->lastGenerated;
    (void)VirtualPoint_SetValue(d->lastGeneratedPoint, &v);
}

// The caller owns the result. The "o" format hands the new interval value over to the object, so
// it is not released here.
json_t *ReportDefinition_ToSummaryJSON(ReportDefinition *d)
{
    if (!d)
        return nullptr;
    return json_pack("{s:s, s:s, s:b, s:o, s:i, s:I}", "id", d->id.text, "name", NameOf(d), "enabled", d->enabled,
                     "interval",
                     d->kind == CalendarInterval_Fixed ? json_integer((json_int_t)d->period)
                                                       : json_string(CalendarInterval_TypeName(d->kind)),
                     "periods", d->periods, "lastGenerated", (json_int_t)d->lastGenerated);
}

// Finds the newest file by name alone. Returns -3 when the folder cannot be opened and -4 when it
// holds no .json file.
int ReportDefinition_LatestOutputPathForId(const char *id, char *buffer, size_t size)
{
    if (!id || !*id || !buffer || size < 1)
        return -1;
    char folder[256];
    std::snprintf(folder, sizeof folder, "%s/%s", ReportDefinition_OUTPUT, id);
    FolderListing l;
    if (Folder_Open(&l, folder) != 0) {
        Folder_Close(&l);
        return -3;
    }
    char best[128] = "";
    for (; Folder_HasNext(&l); Folder_Next(&l)) {
        FolderItem item;
        if (Folder_ReadItem(&l, &item) != 0 || item.isDirectory)
            continue;
        const size_t n = std::strlen(item.name);
        // The length test comes first, since a name shorter than 5 characters would put the
        // pointer before its start.
        if (n < 5 || std::strcmp(item.name + n - 5, ".json") != 0)
            continue;
        char name[128];
        std::snprintf(name, sizeof name, "%.127s", item.name);  // names kept to 127 characters
        // Local-time names run from year to second with fixed widths, so text order is time order.
        // The "_1" file also ranks after its twin, because "_" sorts above the "." of ".json".
        if (std::strcmp(name, best) > 0)
            std::memcpy(best, name, sizeof best);
    }
    Folder_Close(&l);
    if (!best[0])
        return -4;
    std::snprintf(buffer, size, "%s/%s", folder, best);
    return 0;
}

json_t *ReportDefinition_ToDetailsJSON(ReportDefinition *d)
{
    if (!d)
        return nullptr;
    json_t *o = json_object();
    // json_object_set adds a reference instead of taking one over, so d->document stays valid
    // after the caller releases the result.
    json_object_set(o, "definition", d->document);
    json_object_set_new(o, "lastGenerated", json_integer((json_int_t)d->lastGenerated));
    char path[512];
    if (ReportDefinition_LatestOutputPathForId(d->id.text, path, sizeof path) == 0)
        if (json_t *output = jansson_load_file(path, 0, nullptr))
            json_object_set_new(o, "output", output);
    return o;
}

// Removes the files but leaves the schedule as it is. Past periods are generated again when a
// restart passes over them and finds no closed file.
int ReportDefinition_DeleteOutput(ReportDefinition *d)
{
    if (!d)
        return -1;
    char folder[256];
    std::snprintf(folder, sizeof folder, "%s/%s", ReportDefinition_OUTPUT, d->id.text);
    if (Folder_Exists(folder) == 1)
        (void)Folder_Remove(folder);
    return 0;
}

// Frees the contents but not the struct. The final memset leaves no stale pointers behind.
void ReportDefinition_Dispose(ReportDefinition *d)
{
    if (!d)
        return;
    GenAbort(d);
    Progress_End(&d->progress);
    FreeColumns(d);
    FreeSources(d);
    WAllocator_Free(d->name);
    json_decref(d->document);
    std::memset(d, 0, sizeof *d);
}

// Also clears the caller's pointer, so a second call returns at once.
void ReportDefinition_DisposePtr(ReportDefinition **d)
{
    if (!d || !*d)
        return;
    ReportDefinition_Dispose(*d);
    WAllocator_Free(*d);
    *d = nullptr;
}

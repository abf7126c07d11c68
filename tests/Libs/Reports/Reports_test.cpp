// ctest-labels: unit
// Reports over real series and points: loading and its refusals, the rows
// and states of an output, the walk that writes the missed periods in
// order and never rewrites a closed output while the current one always
// is, a trigger, a series that does not exist yet, the newest output, the
// hourly names and the two hours the autumn change names alike (told
// apart), and the engine's requests with its points.

#include "Libs/Reports/ReportDefinition.h"
#include "Libs/Reports/ReportEngine.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/Progress/Progress.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestZone.h"

namespace fs = std::filesystem;

namespace {

using vdtest::VirtualFixture;

// Runs report definitions over a meter series covering 2025 and reads the JSON files they write.
// The wall clock decides which periods are over, while a separate counter drives the passes that
// generate outputs. Most of the tests call the definition directly; the trigger test goes through
// the engine's messages and work loop. The last one hands a finished output to a Python program
// that computes the same figures on its own. The folders, the clock, the series registry and the
// timezone flag are shared, so setup and teardown reset or restore them.
constexpr uint64_t H = 3600000;
constexpr uint64_t DAY = 24 * H;
const char kSeries[] = "5e000000-0000-4000-8000-000000000101";
// Used as a source but never filled with samples, to show what a report makes of a series without
// data.
const char kMissing[] = "5e000000-0000-4000-8000-000000000102";
const char kId[] = "ae000000-0000-4000-8000-000000000001";

// Midnights of the first days of 2025's months, UTC.
uint64_t Month(int m)
{
    // The index starts at zero: Month(2) is 1 March, and Month(12) is 1 January 2026, the end of
    // the series. There is no range check, so m must stay within 0..12.
    static const uint64_t starts[] = {1735689600000, 1738368000000, 1740787200000, 1743465600000, 1746057600000,
                                      1748736000000, 1751328000000, 1754006400000, 1756684800000, 1759276800000,
                                      1761955200000, 1764547200000, 1767225600000};
    return starts[m];
}

class Reports : public VirtualFixture {
protected:
    void SetUp() override
    {
        std::error_code ec;
        // Files of an earlier run would be taken for outputs already written. The error code keeps
        // a missing folder from throwing.
        fs::remove_all("reports", ec);
        fs::remove_all("TS", ec);
        VirtualFixture::SetUp();
        ASSERT_EQ(0, TimeSeriesRegistry_Initialize());
        Progress_DisposeGlobal();
        // Saved for TearDown, since the flag is global and decides whether outputs are named by
        // local time.
        applied = g_VeskCore.timezoneApplied;
        g_VeskCore.timezoneApplied = 1;
        // A meter through 2025 that counts 10 a day, read every six hours.
        ASSERT_GE(TimeSeriesRegistry_Acquire(kSeries, 1, &series), 0);
        ASSERT_EQ(0, TimeSeries_Create(series, Month(0), 6 * H, ComValue_Type_FLOAT));
        // Four samples a day with 2.5 between them give the 10 a day. Sample k is worth k * 2.5,
        // so 1 March, 59 days in, is k = 236 and reads 590.
        for (uint64_t t = Month(0), k = 0; t < Month(12); t += 6 * H, k++) {
            ComValue v{};
            ComValue_SetFloat(&v, (float)k * 2.5f, 1);
            // A copy, because the call takes the time by address and the loop must keep its own.
            uint64_t at = t;
            ASSERT_EQ(0, TimeSeries_SetValue(series, &at, &v, 1));
        }
    }
    void TearDown() override
    {
        // The report and the engine go before the series and registry they read from. A test that
        // uses just one of them leaves the other pointer null here.
        ReportDefinition_DisposePtr(&report);
        MonitoringEngine_Dispose(engine);
        (void)TimeSeriesRegistry_Release(kSeries, 1);
        TimeSeriesRegistry_Dispose();
        Progress_DisposeGlobal();
        g_VeskCore.timezoneApplied = applied;
        VirtualFixture::TearDown();
    }
    void Wall(uint64_t ms)
    {
        // Both the platform's clock and the system time kept above it are set, so code reading
        // either sees the same moment.
        PlatformClock_SetWall(ms);
        (void)SetSystemTimeMS(&ms);
    }
    // Builds the usual definition: one column on the meter and two on the empty series. The extra
    // text lands just before the closing brace, so it must start with a comma.
    std::string Doc(const std::string &more = "")
    {
        return std::string(R"({"id": ")") + kId + R"(", "name": "Energy", "sources": [{"id": "m", "ts": ")" + kSeries +
               R"("}, {"id": "x", "ts": ")" + kMissing +
               R"("}], "columns": [{"id": "use", "label": "Use", "unit": "kWh", "expression": "delta(m) "},)"
               R"( {"id": "gone", "expression": "last(x) "}, {"id": "none", "expression": "sum(x) "}])" + more + "}";
    }
    void Load(const std::string &more = "")
    {
        // Drops the report of an earlier call, so a test can load several definitions in turn.
        ReportDefinition_DisposePtr(&report);
        json_t *doc = json_loads(Doc(more).c_str(), 0, nullptr);
        ASSERT_NE(nullptr, doc);
        ASSERT_EQ(0, ReportDefinition_InitializePtr(doc, &report));
        json_decref(doc);
    }
    // Passes until the report is caught up (a monotonic minute each).
    void Walk(int most = 500)
    {
        for (int i = 0; i < most; i++) {
            // The counter is a member and keeps growing between walks, so time never runs
            // backwards for the report.
            now += 1000;
            // Every pass gets a full budget of its own. An output too large for one pass stays
            // active and is continued in the next.
            int32_t budget = MonitoringEngine_BUDGET;
            ReportDefinition_Work(report, now, &budget);
            // Both conditions are needed: the walk must have reached the current period and no
            // output may be half made.
            if (report->caughtUp && !report->gen.active)
                return;
        }
        ADD_FAILURE() << "not caught up";
    }
    void Start()
    {
        // The engine itself is generic; the kind passed in makes it work on reports.
        ASSERT_EQ(0, MonitoringEngine_Initialize(&g_ReportKind, &engine));
    }
    // Hands a request body to the engine and returns the reply, which the caller must release. The
    // result code is ignored, so tests judge by the reply.
    json_t *Ask(const char *method, const std::string &body)
    {
        ComMessage m;
        ComMessage_Clear(&m);
        (void)ComValue_SetString(&m.method, method, 0);
        json_t *b = json_loads(body.c_str(), 0, nullptr);
        json_t *reply = nullptr;
        (void)MonitoringEngine_HandleMessage(engine, &m, b, &reply);
        json_decref(b);
        return reply;
    }
    json_t *Output(uint64_t T)
    {
        char path[320];
        // The path is derived from the period's start, so T must be a period boundary to find a
        // file. The result is null when none was written.
        EXPECT_EQ(0, ReportDefinition_PeriodPath(report, T, path, sizeof path));
        return jansson_load_file(path, 0, nullptr);
    }
    std::set<std::string> Files()
    {
        std::set<std::string> names;
        std::error_code ec;
        // A missing folder gives an empty set instead of an exception, and the set puts the names
        // in order.
        for (const auto &e : fs::directory_iterator(std::string("reports/output/") + kId, ec))
            names.insert(e.path().filename().string());
        return names;
    }
    TimeSeries *series = nullptr;
    ReportDefinition *report = nullptr;
    MonitoringEngine *engine = nullptr;
    uint64_t now = 1000000;
    uint8_t applied = 0;
};

TEST_F(Reports, LoadingAndItsRefusals)
{
    const ScopedTZ tz("UTC0");
    Load();
    // Neither an interval nor a period count is given, so these are the defaults.
    EXPECT_EQ(3u, report->kind);  // monthly
    EXPECT_EQ(12, report->periods);
    struct {
        std::string more;
        // The count is forced into 1..1000 rather than refused: 0 becomes 1 and 5000 becomes 1000.
        int periods;
    } clamps[] = {{R"(, "periods": 0)", 1}, {R"(, "periods": 5000)", 1000}, {R"(, "periods": 3)", 3}};
    for (const auto &c : clamps) {
        Load(c.more);
        EXPECT_EQ(c.periods, report->periods) << c.more;
    }
    struct {
        const char *json;
        // The checks run in the order id, interval, sources, columns, and the first failure
        // decides the code. The "hourly" row lacks sources too, yet gives -4 and not -6. An
        // expression that is absent and one naming an unknown source "q" share -12.
        int result;
    } refusals[] = {
        {R"({})", -2},
        {R"({"id": "x"})", -3},
        {R"({"id": "ae000000-0000-4000-8000-000000000001", "interval": "hourly"})", -4},
        {R"({"id": "ae000000-0000-4000-8000-000000000001", "interval": 0})", -5},
        {R"({"id": "ae000000-0000-4000-8000-000000000001", "interval": -3600000})", -5},
        {R"({"id": "ae000000-0000-4000-8000-000000000001"})", -6},
        {R"({"id": "ae000000-0000-4000-8000-000000000001", "sources": []})", -7},
        {R"({"id": "ae000000-0000-4000-8000-000000000001", "sources": [{"id": "m"}]})", -9},
        {R"({"id": "ae000000-0000-4000-8000-000000000001", "sources": [{"id": "m"}], "columns": []})", -10},
        {R"({"id": "ae000000-0000-4000-8000-000000000001", "sources": [{"id": "m"}], "columns": [{"id": "a"}]})", -12},
        {R"({"id": "ae000000-0000-4000-8000-000000000001", "sources": [{"id": "m"}],
            "columns": [{"expression": "sum(q) "}]})", -12},
    };
    for (const auto &r : refusals) {
        json_t *doc = json_loads(r.json, 0, nullptr);
        ReportDefinition *d = nullptr;
        EXPECT_EQ(r.result, ReportDefinition_InitializePtr(doc, &d)) << r.json;
        // A refused definition leaves no object behind, so there is nothing to dispose of.
        EXPECT_EQ(nullptr, d);
        json_decref(doc);
    }
}

TEST_F(Reports, RowsStatesAndTheWalk)
{
    const ScopedTZ tz("UTC0");
    // Mid-April, with a start time in March: the first output (March) has
    // one row, April's two; March is closed, April open.
    Wall(Month(3) + 14 * DAY + 5 * H);
    Load(R"(, "startTime": "2025-03-10")");
    // The start time is moved back to the beginning of its period: 10 March becomes 1 March.
    EXPECT_EQ(Month(2), report->startTime);
    Walk();
    EXPECT_EQ(2u, Files().size());
    json_t *march = Output(Month(2));
    ASSERT_NE(nullptr, march);
    EXPECT_STREQ("closed", json_string_value(json_object_get(march, "state")));
    json_t *rows = json_object_get(march, "rows");
    // Twelve periods are allowed, but rows before the start time are left out.
    ASSERT_EQ(1u, json_array_size(rows));
    json_t *row = json_array_get(rows, 0);
    EXPECT_STREQ("2025-03-01 00:00:00", json_string_value(json_object_get(json_object_get(row, "period"), "start")));
    // delta over March: 31 days of 10, the missing series null and 0.
    json_t *values = json_object_get(row, "values");
    // The reading goes from 590 on 1 March to 900 on 1 April (k = 360), a difference of 310.
    EXPECT_NEAR(310.0, json_number_value(json_array_get(values, 0)), 0.01);
    EXPECT_TRUE(json_is_null(json_array_get(values, 1)));
    EXPECT_EQ(0, json_number_value(json_array_get(values, 2)));
    // A series that does not exist yet has a handle and no samples: the row
    // is closed, its columns null (values) and 0 (sum).
    EXPECT_STREQ("closed", json_string_value(json_object_get(row, "state")));
    json_decref(march);
    json_t *april = Output(Month(3));
    ASSERT_NE(nullptr, april);
    EXPECT_EQ(2u, json_array_size(json_object_get(april, "rows")));
    EXPECT_STREQ("open", json_string_value(json_object_get(april, "state")));
    // Rows run from oldest to newest, so index 1 is April. Its open state makes the whole output
    // open.
    EXPECT_STREQ("open", json_string_value(json_object_get(json_array_get(json_object_get(april, "rows"), 1), "state")));
    EXPECT_STREQ("2025-03-01", json_string_value(json_object_get(april, "startTime")));
    json_decref(april);
    EXPECT_GT(report->lastGenerated, 0u);
}

TEST_F(Reports, ClosedOutputsStayAndTheCurrentOneIsRewritten)
{
    const ScopedTZ tz("UTC0");
    // Only the meter: every finished month is closed.
    const std::string only = std::string(R"({"id": ")") + kId + R"(", "name": "Energy", "periods": 2, "startTime": )" +
                             std::to_string(Month(0)) + R"(, "sources": [{"id": "m", "ts": ")" + kSeries +
                             R"("}], "columns": [{"id": "use", "expression": "delta(m) "}]})";
    // Built by hand, since the usual document always includes the empty series. The start time is
    // given as epoch milliseconds here, where the test before used a date.
    json_t *doc = json_loads(only.c_str(), 0, nullptr);
    ASSERT_EQ(0, ReportDefinition_InitializePtr(doc, &report));
    json_decref(doc);
    Wall(Month(3) + 2 * DAY);
    Walk();
    // January, February, March and the current April.
    EXPECT_EQ(4u, Files().size());
    json_t *jan = Output(Month(0));
    EXPECT_STREQ("closed", json_string_value(json_object_get(jan, "state")));
    json_decref(jan);
    char path[320];
    ASSERT_EQ(0, ReportDefinition_PeriodPath(report, Month(0), path, sizeof path));
    // The modification time is the witness that January is left untouched; equal content alone
    // would not show a rewrite.
    const auto written = fs::last_write_time(path);
    // Three months of downtime: the missed months in order, the closed ones
    // not written again, the current one always.
    Wall(Month(6) + 3 * DAY);
    ReportDefinition_PeriodPath(report, Month(3), path, sizeof path);
    // Kept while April is still open, to be compared once the month is over.
    const std::string aprilBefore = Test_ReadFile(path);
    Walk();
    // May, June and July join the four from before.
    EXPECT_EQ(7u, Files().size());
    ReportDefinition_PeriodPath(report, Month(0), path, sizeof path);
    EXPECT_EQ(written, fs::last_write_time(path));
    ReportDefinition_PeriodPath(report, Month(3), path, sizeof path);
    EXPECT_NE(aprilBefore, Test_ReadFile(path));  // it was open: now closed
    json_t *april = Output(Month(3));
    EXPECT_STREQ("closed", json_string_value(json_object_get(april, "state")));
    json_decref(april);
    char latest[512];
    ASSERT_EQ(0, ReportDefinition_LatestOutputPathForId(kId, latest, sizeof latest));
    // On 4 July the newest output is the one for the current month, still open.
    EXPECT_EQ(std::string("reports/output/") + kId + "/2025-07-01_00-00-00.json", latest);
    // An id without outputs gives -3, an empty id -1.
    EXPECT_EQ(-3, ReportDefinition_LatestOutputPathForId("ae000000-0000-4000-8000-000000000009", latest, sizeof latest));
    EXPECT_EQ(-1, ReportDefinition_LatestOutputPathForId("", latest, sizeof latest));
}

TEST_F(Reports, WithoutAStartTimeOnlyTheCurrentOutput)
{
    const ScopedTZ tz("UTC0");
    Wall(Month(5) + DAY);
    Load();
    Walk();
    EXPECT_EQ(std::set<std::string>{"2025-06-01_00-00-00.json"}, Files());
    json_t *june = Output(Month(5));
    // From July 2024 to June 2025. The months before the meter's first sample still get their row.
    EXPECT_EQ(12u, json_array_size(json_object_get(june, "rows")));  // rows reach back a year
    json_decref(june);
}

TEST_F(Reports, HourlyNamesAndTheAutumnHourTwice)
{
    const ScopedTZ tz("Europe/Stockholm");
    // An interval in milliseconds replaces the monthly periods with hours.
    Load(R"(, "interval": 3600000, "periods": 2)");
    // 2025-10-26: 00:00 UTC is 02:00 CEST, 01:00 UTC is 02:00 CET.
    const uint64_t first = 1761436800000, second = first + H;
    char a[320], b[320], c[320];
    ASSERT_EQ(0, ReportDefinition_PeriodPath(report, first, a, sizeof a));
    ASSERT_EQ(0, ReportDefinition_PeriodPath(report, second, b, sizeof b));
    ASSERT_EQ(0, ReportDefinition_PeriodPath(report, second + H, c, sizeof c));
    const std::string folder = std::string("reports/output/") + kId + "/";
    EXPECT_EQ(folder + "2025-10-26_02-00-00.json", a);
    // Without the suffix the second 02:00 would overwrite the first one's file.
    EXPECT_EQ(folder + "2025-10-26_02-00-00_1.json", b);
    EXPECT_EQ(folder + "2025-10-26_03-00-00.json", c);
    // The suffix sorts correctly because '.' comes before '_' in ASCII, so the plain name stays
    // ahead of the one with "_1", and both precede 03:00.
    EXPECT_LT(std::string(a), std::string(b));  // in time order, byte-wise
    EXPECT_LT(std::string(b), std::string(c));
    // Summer and winter hours elsewhere keep their plain names.
    ASSERT_EQ(0, ReportDefinition_PeriodPath(report, first - 24 * H, a, sizeof a));
    // A day earlier the local time 02:00 occurs once, so no suffix is added.
    EXPECT_EQ(folder + "2025-10-25_02-00-00.json", a);
    // Before local time is known: epoch milliseconds.
    g_VeskCore.timezoneApplied = 0;
    // The flag is cleared after loading, so the name is worked out afresh on each call.
    ASSERT_EQ(0, ReportDefinition_PeriodPath(report, first, a, sizeof a));
    EXPECT_EQ(folder + std::to_string(first) + ".json", a);
}

TEST_F(Reports, TheTriggerWalksAgain)
{
    const ScopedTZ tz("UTC0");
    Start();
    json_t *reply = Ask("create", Doc(R"(, "startTime": ")" + std::string("2025-02-01") + R"(")"));
    ASSERT_TRUE(json_is_true(json_object_get(reply, "ok")));
    json_decref(reply);
    // The engine keeps ownership; the test borrows the pointer and must not use it after "delete".
    ReportDefinition *d = static_cast<ReportDefinition *>(MonitoringEngine_Find(engine, kId));
    ASSERT_NE(nullptr, d);
    ASSERT_NE(nullptr, d->triggerPoint);
    ASSERT_NE(nullptr, d->lastGeneratedPoint);
    EXPECT_EQ(0u, d->lastGeneratedPoint->value.value.ui64);  // before the first output
    // The clock moves after the creation, so the passes below have February, March and April to
    // write.
    Wall(Month(3) + 2 * DAY);
    for (int i = 0; i < 50; i++) {
        now += 1000;
        MonitoringEngine_Work(engine, now);
    }
    // The point mirrors the field, so its readers see when the last output was made.
    EXPECT_EQ(d->lastGenerated, d->lastGeneratedPoint->value.value.ui64);
    const uint64_t first = d->lastGenerated;
    ComValue on{};
    on.type = ComValue_Type_BOOL;
    on.size = 1;
    on.value.boolean = 1;
    // Puts a true value where the point keeps what it has received, as a write from outside would.
    // The engine's next passes pick it up.
    ComValue_Assign(&d->triggerPoint->received, &on);
    // Five seconds on, still in the same period: nothing but the trigger calls for another walk,
    // and the new time can be told from the first.
    Wall(Month(3) + 2 * DAY + 5000);
    for (int i = 0; i < 50; i++) {
        now += 1000;
        MonitoringEngine_Work(engine, now);
    }
    EXPECT_GT(d->lastGenerated, first);
    // "get" with the newest output; "delete" takes the output folder too.
    json_t *get = Ask("get", std::string(R"({"id": ")") + kId + R"("})");
    EXPECT_TRUE(json_is_object(json_object_get(get, "output")));
    json_decref(get);
    json_t *del = Ask("delete", std::string(R"({"id": ")") + kId + R"("})");
    EXPECT_STREQ("Deleted", json_string_value(json_object_get(del, "message")));
    json_decref(del);
    // Both the outputs and the stored definition must be gone, or the report could come back at
    // the next load.
    EXPECT_FALSE(fs::exists(std::string("reports/output/") + kId));
    EXPECT_FALSE(fs::exists(std::string("reports/") + kId + ".json"));
    json_t *missing = Ask("get", std::string(R"({"id": ")") + kId + R"("})");
    EXPECT_STREQ("Report not found", json_string_value(json_object_get(missing, "error")));
    json_decref(missing);
}

}  // namespace

namespace {

// An output as Python reads it: its periods are the local months of
// zoneinfo, and each row's figures those of the independent slot model
// over the same samples.
TEST_F(Reports, AnOutputAgreesWithZoneinfoAndTheSlotModel)
{
    const ScopedTZ tz("Europe/Stockholm");
    // 11 May, 09:00 local time. The zone changed to summer time in March, so the periods checked
    // include a month that is an hour short.
    Wall(Month(4) + 10 * DAY + 7 * H);  // mid-May
    // Six rows reach from December 2024 to May 2025, which is why the program lists seven month
    // starts: the last closes May.
    Load(R"(, "periods": 6)");
    Walk();
    char path[320];
    ASSERT_EQ(0, ReportDefinition_LatestOutputPathForId(kId, path, sizeof path));
    // The program takes the output's own generation time as "now". It drops later samples, because
    // the series already holds the whole year, and cuts the current month's slot at that time.
    // Periods must match to the millisecond and deltas within 0.001, and a null must meet a null.
    // A row is open while its end lies ahead, otherwise incomplete or closed as the model finds.
    const std::string program = std::string(R"x(
import datetime as dt, json, runpy, sys
from zoneinfo import ZoneInfo
m = runpy.run_path(')x") + VESK_SOURCE_DIR + R"x(/tests/peers/slot_model.py', run_name='model')
z = ZoneInfo('Europe/Stockholm')
out = json.load(open(')x" + path + R"x('))
gen = int(dt.datetime.strptime(out['generated'], '%Y-%m-%d %H:%M:%S').replace(tzinfo=z).timestamp() * 1000)
start, step = )x" + std::to_string(Month(0)) + ", " + std::to_string(6 * H) + R"x(
samples = [[start + k * step, k * 2.5] for k in range((1767225600000 - start) // step)]
samples = [s for s in samples if s[0] <= gen]
def ms(text):
    return int(dt.datetime.strptime(text, '%Y-%m-%d %H:%M:%S').replace(tzinfo=z).timestamp() * 1000)
rows = out['rows']
firsts = [dt.date(2024, 12, 1), dt.date(2025, 1, 1), dt.date(2025, 2, 1), dt.date(2025, 3, 1), dt.date(2025, 4, 1),
          dt.date(2025, 5, 1), dt.date(2025, 6, 1)]
bad = []
for i, row in enumerate(rows):
    a, b = ms(row['period']['start']), ms(row['period']['end'])
    want_a = int(dt.datetime(firsts[i].year, firsts[i].month, 1, tzinfo=z).timestamp() * 1000)
    want_b = int(dt.datetime(firsts[i + 1].year, firsts[i + 1].month, 1, tzinfo=z).timestamp() * 1000)
    if (a, b) != (want_a, want_b):
        bad.append(['period', i, a, b, want_a, want_b])
    r = m['model']({'start': start, 'step': step, 'samples': samples, 'slots': [[a, min(b, gen), gen]]})[0]
    got = row['values'][0]
    want = r.get('delta')
    if (got is None) != (want is None) or (got is not None and abs(got - want) > 1e-3):
        bad.append(['delta', i, got, want])
    state = 'open' if gen < b else ('incomplete' if r['incomplete'] else 'closed')
    if row['state'] != state:
        bad.append(['state', i, row['state'], state])
print(json.dumps({'rows': len(rows), 'bad': bad}))
)x";
    // Starts at a failing value, so a run that never sets it is not taken for a success.
    int code = -1;
    const std::string out = Test_RunPython(program, "", &code);
    ASSERT_EQ(0, code) << out;
    // The row count is checked as well, because an output without rows would also give an empty
    // list of differences.
    EXPECT_NE(std::string::npos, out.find("\"rows\": 6")) << out;
    EXPECT_NE(std::string::npos, out.find("\"bad\": []")) << out;
}

}  // namespace

// Reports: the generation of one output of 1,000 daily periods over 10
// sources (a column per source, the meter difference of each), under the
// engine's budget of 512 reads a pass: time and reads; beside pandas
// computing the same table (daily differences of the ten meters) from the
// same files, read by the independent Python series reader
// (tests/peers/timeseries.py).

#include "Libs/ComValue.h"
#include "Libs/Monitoring/MonitoringEngine.h"
#include "Libs/Reports/ReportDefinition.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VeskCoreRecord.h"

#include "bench/BenchPeers.h"
#include "bench/BenchUnit.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Midnight, so that the daily periods and the six-hour samples share their edges.
constexpr uint64_t T0 = 1672531200000;  // 2023-01-01 00:00 UTC
constexpr uint64_t H = 3600000;
constexpr int kDays = 1000;

// Numbers run from 500 to 509, and the reader's file paths are built from the same ids.
std::string SeriesId(int i)
{
    char id[40];
    std::snprintf(id, sizeof id, "5e000000-0000-4000-8000-%012d", 500 + i);
    return id;
}

// Writes ten meters, loads a report with one column for each and times its generation; the pandas
// table is computed afterwards, outside the timed loop.
void BM_Reports_ThousandDailyPeriods(benchmark::State &state)
{
    BenchUnit unit;
    if (!unit.Start(0x53) || TimeSeriesRegistry_Initialize() != 0) {
        state.SkipWithError("could not start");
        return;
    }
    // Makes local days equal UTC days, in line with T0 and with the days pandas forms from the
    // timestamps. tzset has to follow setenv to take effect.
    setenv("TZ", "UTC0", 1);
    tzset();
    g_VeskCore.timezoneApplied = 1;
    std::vector<TimeSeries *> writers(10);
    for (int s = 0; s < 10; s++) {
        if (TimeSeriesRegistry_Acquire(SeriesId(s).c_str(), 1, &writers[s]) < 0 ||
            TimeSeries_Create(writers[s], T0, 6 * H, ComValue_Type_FLOAT) != 0) {
            state.SkipWithError("no series");
            return;
        }
        // Four samples a day for 1,001 days, 4,004 in all. The extra day supplies the reading that
        // closes day 1,000.
        for (int k = 0; k < (kDays + 1) * 4; k++) {
            ComValue v{};
            // Each meter climbs by s + 1 per sample, so its daily difference is constant: 4 for
            // the first series, 40 for the last. The largest value, 40,030, is exact in a float.
            ComValue_SetFloat(&v, (float)k * (float)(s + 1), 1);
            uint64_t t = T0 + (uint64_t)k * 6 * H;
            (void)TimeSeries_SetValue(writers[s], &t, &v, 1);
        }
        TimeSeries_Sync(writers[s]);
    }
    // One minute after the thousandth day ends, so all the requested periods are complete.
    const uint64_t wall = T0 + (uint64_t)kDays * 24 * H + 60000;
    PlatformClock_SetWall(wall);
    (void)SetSystemTimeMS(&wall);
    json_t *sources = json_array(), *columns = json_array();
    // Source and column share an id, and the column's expression refers to the source by it: s3 is
    // read as delta(s3). json_pack copies the strings, so the temporaries may go.
    for (int s = 0; s < 10; s++) {
        const std::string id = "s" + std::to_string(s);
        json_array_append_new(sources, json_pack("{s:s, s:s}", "id", id.c_str(), "ts", SeriesId(s).c_str()));
        json_array_append_new(columns, json_pack("{s:s, s:s}", "id", id.c_str(), "expression",
                                                 ("delta(" + id + ")").c_str()));
    }
    // The o format hands both arrays over to doc, and releasing doc later releases them too.
    json_t *doc = json_pack("{s:s, s:s, s:s, s:i, s:o, s:o}", "id", "ae000000-0000-4000-8000-000000000500", "name",
                            "Bench", "interval", "daily", "periods", kDays, "sources", sources, "columns", columns);
    ReportDefinition *d = nullptr;
    if (ReportDefinition_InitializePtr(doc, &d) != 0) {
        state.SkipWithError("the report did not load");
        return;
    }
    json_decref(doc);
    uint64_t reads = 0, passes = 0, now = 1000000;
    for (auto _ : state) {
        // Discards the finished state so that the timed loop measures a full generation.
        ReportDefinition_Invalidate(d);
        // The cap ends the loop even if the report never finishes; normally the break below does.
        for (int i = 0; i < 200000; i++) {
            now += 1000;
            // Each pass gets a full budget, and what the report used of it is added to reads.
            // Unused reads do not carry over.
            int32_t budget = MonitoringEngine_BUDGET;
            ReportDefinition_Work(d, now, &budget);
            reads += (uint64_t)(MonitoringEngine_BUDGET - budget);
            passes++;
            // Both conditions are needed: the report has to be up to date and no generation may
            // still be under way.
            if (d->caughtUp && !d->gen.active)
                break;
        }
    }
    state.counters["reads"] = (double)reads;
    state.counters["passes"] = (double)passes;
    // The number of periods asked for, not a count of rows produced; pandas_rows below is counted
    // from the table.
    state.counters["rows"] = kDays;
    // The report goes before the series it reads, and the registry last.
    ReportDefinition_DisposePtr(&d);
    for (int s = 0; s < 10; s++)
        (void)TimeSeriesRegistry_Release(SeriesId(s).c_str(), 1);
    TimeSeriesRegistry_Dispose();

    std::string paths = "[";
    for (int s = 0; s < 10; s++)
        paths += std::string(s ? "," : "") + "'" + unit.dirPath + "/TS/" + SeriesId(s) + ".ts'";
    paths += "]";
    // Takes the first reading of each day and subtracts it from the next day's: 0, 4, 8 gives 4, 4
    // and no value. The cut to kDays rows drops the extra day, which has no successor. Reading the
    // files and computing the table are timed separately.
    const std::string out = bench_peers::Output(
        "cd " VESK_SOURCE_DIR "/tests/peers && /usr/bin/python3 -c \"import json, subprocess, sys, time\n"
        "import pandas as pd\n"
        "t = time.perf_counter()\n"
        "reqs = json.dumps([{'op': 'read', 'path': p} for p in " + paths + "])\n"
        "r = json.loads(subprocess.run([sys.executable, 'timeseries.py'], input=reqs, capture_output=True, "
        "text=True).stdout)\n"
        "frame = pd.DataFrame({i: pd.Series({pd.Timestamp(t, unit='ms'): v for t, v in a['samples']}) "
        "for i, a in enumerate(r)})\n"
        "read = time.perf_counter() - t; t = time.perf_counter()\n"
        "table = frame.resample('1D').first().diff().shift(-1).iloc[:" + std::to_string(kDays) + "]\n"
        "print(read, time.perf_counter() - t, len(table))\"");
    double readS = 0, computeS = 0, rows = 0;
    // Without three numbers from the script, no pandas counters are reported.
    if (std::sscanf(out.c_str(), "%lf %lf %lf", &readS, &computeS, &rows) == 3) {
        state.counters["pandas_read_s"] = readS;
        state.counters["pandas_compute_s"] = computeS;
        state.counters["pandas_rows"] = rows;
    }
    // Has to wait until the script has read the files in the unit's directory.
    unit.Stop();
}
// A single iteration, so the reads and passes counters are the totals for one generation.
BENCHMARK(BM_Reports_ThousandDailyPeriods)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

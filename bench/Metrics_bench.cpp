// Metrics: the catch-up of one year of 15-minute slots over 10 series with
// 5 metrics (sums, means, a meter difference, a spread, a sum of four), one
// slot per metric per pass under the pass's 512 reads as the engine runs
// it: slots per second and reads per slot; beside pandas computing the same
// per-slot figures from the same files, read by the independent Python
// series reader (tests/peers/timeseries.py).

#include "Libs/ComValue.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/Metrics/MetricsEngine.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include "bench/BenchPeers.h"
#include "bench/BenchUnit.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Start of the first slot in Unix milliseconds; sample times, metric start times and the wall
// clock are all counted from here.
constexpr uint64_t T0 = 1735689600000;  // 2025-01-01 00:00 UTC
constexpr uint64_t Q = 900000;
// 365 days of 96 quarter hours make 35,040 slots.
constexpr int kQuarters = 365 * 96;

// Adds one to the index, so series 0 ends in 000000000001 and series 9 in 000000000010. The metric
// ids below share the prefix but start at 100, which keeps the two ranges apart. The text is 36
// characters plus the terminator and fits the buffer.
std::string SeriesId(int i)
{
    char id[40];
    std::snprintf(id, sizeof id, "5e000000-0000-4000-8000-%012d", i + 1);
    return id;
}

// Fills ten series, loads five metrics over them and times only the passes that catch up; setup
// and the pandas run lie outside the timed loop.
void BM_Metrics_CatchUpAYear(benchmark::State &state)
{
    BenchUnit unit;
    if (!unit.Start(0x52) || TimeSeriesRegistry_Initialize() != 0) {
        state.SkipWithError("could not start");
        return;
    }
    std::vector<TimeSeries *> writers(10);
    for (int s = 0; s < 10; s++) {
        if (TimeSeriesRegistry_Acquire(SeriesId(s).c_str(), 1, &writers[s]) < 0 ||
            TimeSeries_Create(writers[s], T0, Q, ComValue_Type_FLOAT) != 0) {
            state.SkipWithError("no series");
            return;
        }
        // Running total for the two meter series. The steps are 0 to 4 in quarters and average 2,
        // so a year ends near 70,000, where a float still holds every quarter exactly.
        float meter = 0;
        for (int k = 0; k < kQuarters; k++) {
            meter += (float)((k * 7 + s * 13) % 17) * 0.25f;
            ComValue v{};
            // Series 2 and 3 store the rising total because their metric takes delta() of them.
            // The others repeat 0 to 49, shifted by the series number.
            ComValue_SetFloat(&v, s == 2 || s == 3 ? meter : (float)((k + s) % 50), 1);
            uint64_t t = T0 + (uint64_t)k * Q;
            (void)TimeSeries_SetValue(writers[s], &t, &v, 1);
        }
        TimeSeries_Sync(writers[s]);
    }
    // One minute past the end of the last slot, so the whole year already lies in the past when
    // the metrics start.
    const uint64_t wall = T0 + (uint64_t)kQuarters * Q + 60000;
    PlatformClock_SetWall(wall);
    (void)SetSystemTimeMS(&wall);
    // The names s0 to s9 are resolved through each metric's sources, so an expression and its
    // entry in uses must name the same series.
    const char *expressions[] = {"sum(s0)", "avg(s1)", "delta(s2) - delta(s3)", "max(s4) - min(s5)",
                                 "sum(s6) + sum(s7) + sum(s8) + sum(s9)"};
    std::vector<MetricsDefinition *> metrics;
    // Each metric lists the series its expression uses.
    const std::vector<int> uses[] = {{0}, {1}, {2, 3}, {4, 5}, {6, 7, 8, 9}};
    for (int m = 0; m < 5; m++) {
        json_t *sources = json_array();
        for (int s : uses[m])
            json_array_append_new(sources, json_pack("{s:s, s:s}", "id", ("s" + std::to_string(s)).c_str(), "source",
                                                     SeriesId(s).c_str()));
        char id[40];
        std::snprintf(id, sizeof id, "5e000000-0000-4000-8000-%012d", 100 + m);
        json_t *doc = json_pack("{s:s, s:s, s:I, s:o, s:s}", "id", id, "name", expressions[m], "startTime",
                                (json_int_t)T0, "sources", sources, "expression", expressions[m]);
        MetricsDefinition *d = nullptr;
        if (MetricsDefinition_InitializePtr(doc, &d) != 0) {
            state.SkipWithError("a metric did not load");
            return;
        }
        json_decref(doc);
        metrics.push_back(d);
    }
    uint64_t now = 1000000, reads = 0, slots = 0;
    for (auto _ : state) {
        // At one slot per metric per pass, 35,040 passes cover the year; the ten extra leave some
        // slack.
        for (int pass = 0; pass < kQuarters + 10; pass++) {
            // The five metrics draw on one budget, refilled each pass. What is missing from it
            // afterwards is the number of reads made.
            int32_t budget = MetricsEngine_BUDGET;
            for (MetricsDefinition *d : metrics) {
                const uint64_t before = d->currentSlot;
                MetricsDefinition_Work(d, now, &budget);
                // Counts a call that moved the metric on by comparing its slot before and after.
                // Leaving 0 is the first positioning and does not count; going from T0 to T0 + Q
                // adds one.
                slots += d->currentSlot > before && before != 0 ? 1 : 0;
            }
            reads += (uint64_t)(MetricsEngine_BUDGET - budget);
            now += 1;
        }
    }
    state.counters["slots"] = (double)slots;
    state.counters["slots_per_s"] = benchmark::Counter((double)slots, benchmark::Counter::kIsRate);
    state.counters["reads_per_slot"] = slots ? (double)reads / (double)slots : 0;
    // Metrics go first, then the series references taken above, then the registry that holds the
    // series.
    for (MetricsDefinition *d : metrics)
        MetricsDefinition_DisposePtr(&d);
    for (int s = 0; s < 10; s++)
        (void)TimeSeriesRegistry_Release(SeriesId(s).c_str(), 1);
    TimeSeriesRegistry_Dispose();

    // The same figures with pandas from the same files.
    std::string paths = "[";
    for (int s = 0; s < 10; s++)
        paths += std::string(s ? "," : "") + "'" + unit.dirPath + "/TS/" + SeriesId(s) + ".ts'";
    paths += "]";
    // The script sits in a double-quoted shell argument, so its Python strings use single quotes.
    // Its read time includes starting the reader process. diff().shift(-1) puts the step to the
    // next sample on the earlier slot: 10, 12, 15 gives 2, 3 and no value.
    const std::string out = bench_peers::Output(
        "cd " VESK_SOURCE_DIR "/tests/peers && /usr/bin/python3 -c \"import json, subprocess, sys, time\n"
        "import pandas as pd\n"
        "t = time.perf_counter()\n"
        "reqs = json.dumps([{'op': 'read', 'path': p} for p in " + paths + "])\n"
        "r = json.loads(subprocess.run([sys.executable, 'timeseries.py'], input=reqs, capture_output=True, "
        "text=True).stdout)\n"
        "s = [pd.Series({pd.Timestamp(t, unit='ms'): v for t, v in a['samples']}) for a in r]\n"
        "read = time.perf_counter() - t; t = time.perf_counter()\n"
        "q = lambda x: x.resample('15min')\n"
        "f = [q(s[0]).sum(), q(s[1]).mean(), s[2].diff().shift(-1) - s[3].diff().shift(-1), "
        "q(s[4]).max() - q(s[5]).min(), q(s[6]).sum() + q(s[7]).sum() + q(s[8]).sum() + q(s[9]).sum()]\n"
        "print(read, time.perf_counter() - t, sum(len(x) for x in f))\"");
    double readS = 0, computeS = 0, rows = 0;
    // Unless all three numbers arrive, the pandas counters are left out and the engine's own
    // results still stand.
    if (std::sscanf(out.c_str(), "%lf %lf %lf", &readS, &computeS, &rows) == 3) {
        state.counters["pandas_read_s"] = readS;
        state.counters["pandas_compute_s"] = computeS;
        state.counters["pandas_slots"] = rows;
    }
    // Stopped last because the script reads the series files under the unit's directory.
    unit.Stop();
}
// One iteration only: nothing in the loop rewinds the metrics, so a second would find the year
// already worked through.
BENCHMARK(BM_Metrics_CatchUpAYear)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

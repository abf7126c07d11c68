// The spot-price module: reading a price reply of 7 days (672 quarters, the
// price peer's days in Europe/Stockholm joined into one list) into the
// price series, with the peak memory it takes above what the process held
// before (VmHWM after a reset of the peak), beside Python's json parsing
// the same bytes. The series is the module's own, in a scratch data volume.

#include "Libs/Spotprice/Spotprice.h"

#include "bench/BenchPeers.h"
#include "bench/BenchUnit.h"

#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VeskCoreRecord.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void BM_Spotprice_StoreWeekReply(benchmark::State &state)
{
    setenv("TZ", "Europe/Stockholm", 1);
    tzset();
    BenchUnit unit;
    static int user;
    const uint64_t wall = 1783065600000ull;  // 2026-07-03 10:00 UTC
    g_VeskCore.timezoneApplied = 1;
    if (!unit.Start(0x58) || TimeSeriesRegistry_Initialize() != 0 || SetSystemTimeMS(&wall) < 0 ||
        Spotprice_InitializeGlobal(&user) != 0 || !g_Spotprice->series) {
        state.SkipWithError("could not start the module");
        return;
    }
    const std::string file = unit.dirPath + "/week.json";
    const std::string make = "for d in 2026-06-27 2026-06-28 2026-06-29 2026-06-30 2026-07-01 2026-07-02 2026-07-03; do "
                             "/usr/bin/python3 " VESK_SOURCE_DIR "/tests/peers/price_server.py --print $d 3; done | "
                             "/usr/bin/python3 -c \"import json, sys; print(json.dumps([q for l in sys.stdin for q in "
                             "json.loads(l)]))\" > " + file;
    std::stringstream text;
    if (std::system(make.c_str()) != 0 || !(text << std::ifstream(file).rdbuf())) {
        state.SkipWithError("the reply could not be made");
        return;
    }
    const std::string reply = text.str();
    const long before = bench_peers::StatusKB("VmRSS:");
    bench_peers::ResetPeak();
    long peak = 0;
    for (auto _ : state) {
        if (Spotprice_StoreReply(g_Spotprice, reply.data(), (uint32_t)reply.size()) != 672) {
            state.SkipWithError("the reply did not store");
            return;
        }
        peak = std::max(peak, bench_peers::StatusKB("VmHWM:"));
    }
    state.counters["reply_bytes"] = (double)reply.size();
    state.counters["peak_kB_above_start"] = (double)(peak - before);
    const std::string ms = bench_peers::Output(
        "/usr/bin/python3 -c \"import json, time; s = open('" + file +
        "').read(); t = time.perf_counter(); [json.loads(s) for _ in range(100)]; print((time.perf_counter() - t) / 100 "
        "* 1000)\"");
    state.counters["python_json_loads_ms"] = std::atof(ms.c_str());
    Spotprice_DisposeGlobal(&user);
    TimeSeriesRegistry_Dispose();
    unit.Stop();
}
BENCHMARK(BM_Spotprice_StoreWeekReply)->Unit(benchmark::kMillisecond);

}  // namespace

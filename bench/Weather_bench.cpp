// The forecast module: reading a reply of 168 hourly values of the 12
// series the unit asks for (the module keeps the first 75), with the peak
// memory it takes above what the process held before (VmHWM after a reset
// of the peak), beside Python's json parsing the same bytes. The reply is
// the forecast test peer's (tests/peers/forecast_server.py), written once.

#include "Libs/Weather/Weather.h"

#include "bench/BenchPeers.h"
#include "bench/BenchUnit.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void BM_Weather_ParseWeekReply(benchmark::State &state)
{
    BenchUnit unit;
    static int user;
    if (!unit.Start(0x57) || Weather_InitializeGlobal(&user) != 0) {
        state.SkipWithError("could not start the module");
        return;
    }
    const std::string file = unit.dirPath + "/reply.json";
    const std::string make = "/usr/bin/python3 " VESK_SOURCE_DIR "/tests/peers/forecast_server.py --print "
                             "'{\"time\": 1767225600, \"hours\": 168, \"offset\": 3600}' > " + file;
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
        uint64_t next = 0;
        if (Weather_Parse(reply.c_str(), 1767225700, &next) != 0) {
            state.SkipWithError("the reply did not read");
            return;
        }
        peak = std::max(peak, bench_peers::StatusKB("VmHWM:"));
    }
    state.counters["reply_bytes"] = (double)reply.size();
    state.counters["peak_kB_above_start"] = (double)(peak - before);
    const std::string ms = bench_peers::Output(
        "/usr/bin/python3 -c \"import json, time; s = open('" + file +
        "').read(); t = time.perf_counter(); [json.loads(s) for _ in range(200)]; print((time.perf_counter() - t) / 200 "
        "* 1000)\"");
    state.counters["python_json_loads_ms"] = std::atof(ms.c_str());
    Weather_DisposeGlobal(&user);
    unit.Stop();
}
BENCHMARK(BM_Weather_ParseWeekReply)->Unit(benchmark::kMillisecond);

}  // namespace

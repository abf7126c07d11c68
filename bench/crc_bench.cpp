// The CRCs of the links and the stored records, at the sizes they run over:
// a frame head (3 bytes), a short answer, a full frame body (500 bytes) and
// a 4 KiB record. CRC-32 runs beside zlib's crc32 on the same bytes in
// alternating rounds and reports the ratio of the two (below 1: ours is
// faster); CRC-16 has no such peer and is reported on the processor's fast
// path and on the tables alone.

#include "Libs/CpuFeatures.h"
#include "Libs/crc.h"
#include "bench/BenchPeers.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<uint8_t> Data(size_t n)
{
    std::vector<uint8_t> d(n);
    uint32_t x = 2463534242u;
    for (auto &b : d) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (uint8_t)x;
    }
    return d;
}

// Range 1: 1 for the tables alone.
void BM_crc16(benchmark::State &state)
{
    const std::vector<uint8_t> data = Data((size_t)state.range(0));
    const bool before = CpuFeatures_SetPortableOnly(state.range(1) != 0);
    uint16_t reg = 0;
    for (auto _ : state) {
        reg = (uint16_t)(reg + crc16(0xFFFF, data.data(), (uint32_t)data.size()));
        benchmark::DoNotOptimize(reg);
    }
    (void)CpuFeatures_SetPortableOnly(before);
    state.SetBytesProcessed((int64_t)(state.iterations() * data.size()));
    state.SetLabel(state.range(1) ? "tables" : "fast path where the processor has it");
}
BENCHMARK(BM_crc16)->ArgsProduct({{3, 64, 500, 4096}, {0, 1}});

void BM_crc32_BesideZlib(benchmark::State &state)
{
    const std::vector<uint8_t> data = Data((size_t)state.range(0));
    const int count = (int)(2000000 / (data.size() + 16)) + 100;
    std::vector<double> ratio;
    uint32_t sink = 0;
    for (auto _ : state) {
        for (int round = 0; round < bench_peers::Rounds(9); round++) {
            double start = bench_peers::ThreadCpuSeconds();
            for (int i = 0; i < count; i++)
                sink += crc32(sink, (const void *)data.data(), (uint32_t)data.size());
            const double ours = bench_peers::ThreadCpuSeconds() - start;
            start = bench_peers::ThreadCpuSeconds();
            for (int i = 0; i < count; i++)
                sink += (uint32_t)::crc32((uLong)sink, data.data(), (uInt)data.size());
            const double theirs = bench_peers::ThreadCpuSeconds() - start;
            if (theirs > 0)
                ratio.push_back(ours / theirs);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.counters["ratio"] = bench_peers::Median(ratio);
}
BENCHMARK(BM_crc32_BesideZlib)->Arg(64)->Arg(500)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Appending and reading numbers through a Buffer: the inner loop of every
// frame builder and parser.

#include "Libs/Buffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

// One frame's worth of mixed numbers into a growable Buffer that starts small,
// so the growth path is part of the cost.
void BM_Buffer_AppendNumbers(benchmark::State &state)
{
    const int count = (int)state.range(0);
    for (auto _ : state) {
        Buffer b{};
        // Starting at 16 bytes, even the first round of 19 bytes outgrows the area.
        if (Buffer_Allocate(&b, 16, 1) != 0) {
            state.SkipWithError("out of memory");
            break;
        }
        for (int i = 0; i < count; i++) {
            Buffer_AddUInt8(&b, (uint8_t)i);
            Buffer_AddUInt16(&b, (uint16_t)i);
            Buffer_AddUInt32(&b, (uint32_t)i * 2654435761u);
            // Widened before the shift, since shifting a 32-bit int by 33 would be undefined.
            Buffer_AddUInt64(&b, (uint64_t)i << 33);
            Buffer_AddFloat(&b, (float)i * 0.5f);
        }
        benchmark::DoNotOptimize(b.memory);
        Buffer_Free(&b);
    }
    // One round appends 1 + 2 + 4 + 8 + 4 = 19 bytes, so Arg(16) counts 304 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * count * 19);
}
BENCHMARK(BM_Buffer_AppendNumbers)->Arg(16)->Arg(1024);

// Appends into a fixed area: no growth, only the per-number work.
void BM_Buffer_AppendNumbersFixed(benchmark::State &state)
{
    // Room for exactly 1024 rounds of 19 bytes, 19456 in all; more rounds or a wider mix of
    // numbers need a larger area.
    static uint8_t area[19 * 1024];
    for (auto _ : state) {
        // A new Buffer over the same area starts writing at its beginning again; the area is
        // static, so there is nothing to free.
        Buffer b{};
        Buffer_Set(&b, area, sizeof area);
        for (int i = 0; i < 1024; i++) {
            Buffer_AddUInt8(&b, (uint8_t)i);
            Buffer_AddUInt16(&b, (uint16_t)i);
            Buffer_AddUInt32(&b, (uint32_t)i);
            Buffer_AddUInt64(&b, (uint64_t)i);
            Buffer_AddFloat(&b, (float)i);
        }
        benchmark::DoNotOptimize(b.written);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)sizeof area);
}
BENCHMARK(BM_Buffer_AppendNumbersFixed);

// Fills the buffer once outside the timed loop, then rereads the same bytes in each iteration.
void BM_Buffer_ReadNumbers(benchmark::State &state)
{
    Buffer b{};
    if (Buffer_Allocate(&b, 19 * 1024, 0) != 0) {
        state.SkipWithError("out of memory");
        return;
    }
    for (int i = 0; i < 1024; i++) {
        Buffer_AddUInt8(&b, (uint8_t)i);
        Buffer_AddUInt16(&b, (uint16_t)i);
        Buffer_AddUInt32(&b, (uint32_t)i);
        Buffer_AddUInt64(&b, (uint64_t)i);
        Buffer_AddFloat(&b, (float)i);
    }
    for (auto _ : state) {
        // Without the rewind, iterations after the first would find the buffer used up and time a
        // single failed read.
        Buffer_ResetRead(&b);
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        float f;
        uint64_t sum = 0;
        // The reads follow the order of the appends, as the bytes carry no type marks; the loop
        // ends when the 1025th ReadUInt8 finds nothing left.
        while (Buffer_ReadUInt8(&b, &u8) == 0 && Buffer_ReadUInt16(&b, &u16) == 0 &&
               Buffer_ReadUInt32(&b, &u32) == 0 && Buffer_ReadUInt64(&b, &u64) == 0 &&
               Buffer_ReadFloat(&b, &f) == 0)
            sum += u8 + u16 + u32 + u64 + (uint64_t)f;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)b.written);
    Buffer_Free(&b);
}
BENCHMARK(BM_Buffer_ReadNumbers);

}  // namespace

// One pass of the timer list with many timers of which none is due: the cost
// the list adds to every turn of the main loop as it grows.

#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

int Never(void *, uint64_t, uint64_t, uint64_t)
{
    return 0;
}

// range(0) timers, half on each clock, a quarter of them aligned; all due
// an hour or more from now, and the clock stands still, so none fires.
void BM_Scheduler_WorkNoneDue(benchmark::State &state)
{
    Platform_SetClockKind(PlatformClock_Manual, 1767225600000ull, 5000000ull);
    if (StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() != 0) {
        state.SkipWithError("could not start the timer list");
        return;
    }
    static int contexts[16];
    for (int64_t i = 0; i < state.range(0); i++) {
        uint8_t flags = Scheduler_Flag_Repeat;
        if (i % 2)
            flags |= Scheduler_Flag_WallClock;
        if (i % 4 == 3)
            flags |= Scheduler_Flag_Align;
        if (!Scheduler_New(&contexts[i % 16], Never, 3600000ull + (uint64_t)i, flags)) {
            state.SkipWithError("out of memory");
            break;
        }
    }
    const uint64_t now = 5000000ull;
    for (auto _ : state)
        benchmark::DoNotOptimize(Scheduler_Work(g_Scheduler.task, now));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
}
BENCHMARK(BM_Scheduler_WorkNoneDue)->Arg(1000)->Arg(10000);

}  // namespace

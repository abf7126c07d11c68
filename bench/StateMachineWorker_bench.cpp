// One pass of the task worker over idle tasks: the fixed cost the main loop
// pays on every turn before any task does real work.

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

int Idle(StateMachineTask *, uint64_t)
{
    return 0;
}

// The throttle's wait is what the loop is meant to spend; it is left out so
// that the pass itself is measured.
void NoSleep(unsigned) {}

// range(0) normal tasks and one priority task; the throttle on as the core
// sets it, statistics off (as on the unit) or on (range(1)).
void BM_StateMachineWorker_IdlePass(benchmark::State &state)
{
    Platform_SetClockKind(PlatformClock_Manual, 1767225600000ull, 5000000ull);
    g_StateMachineWorker_Hooks.sleep = NoSleep;
    if (StateMachineWorker_Initialize() != 0) {
        state.SkipWithError("out of memory");
        return;
    }
    for (int64_t i = 0; i < state.range(0); i++)
        StateMachineWorker_CreateTask(nullptr, Idle, "idle", nullptr);
    StateMachineWorker_CreatePrio(nullptr, Idle);
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    g_StateMachineWorker.statsCollect = (uint8_t)state.range(1);

    uint64_t now = 5000000ull;
    for (auto _ : state) {
        benchmark::DoNotOptimize(StateMachineWorker_Work(&now));
        now++;
    }
    StateMachineWorker_Dispose();
    g_StateMachineWorker_Hooks = {};
}
BENCHMARK(BM_StateMachineWorker_IdlePass)->Args({4, 0})->Args({16, 0})->Args({4, 1});

}  // namespace

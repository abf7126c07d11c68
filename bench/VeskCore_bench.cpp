// One idle pass of the main loop: VeskCore_Work after start-up, with only the
// core's own tasks and timers, so the fixed cost of every pass is known.

#include "VeskCore.h"

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// A data volume of its own in a temporary folder, the unit's absolute paths
// under a root inside it, and the manual clock: the benchmark touches nothing
// of the machine's.
class ScratchVolume {
public:
    ScratchVolume()
    {
        char dir[] = "/tmp/vesk-bench-XXXXXX";
        if (mkdtemp(dir) && getcwd(m_previous, sizeof m_previous)) {
            m_dir = dir;
            std::filesystem::create_directories(m_dir + "/root");
            m_ok = chdir(dir) == 0;
            Platform_SetRoot((m_dir + "/root").c_str());
            Platform_SetClockKind(PlatformClock_Manual, 1767225600000ull, 5000000ull);
        }
    }
    ~ScratchVolume()
    {
        Platform_SetRoot(nullptr);
        if (m_ok && chdir(m_previous) == 0) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }
    bool ok() const { return m_ok; }

private:
    std::string m_dir;
    char m_previous[4096] = {0};
    bool m_ok = false;
};

void NoSleep(unsigned) {}

// The pass as the loop runs it, minus the throttle's sleep (which is wall time
// given away on purpose, not cost): the clock moves 1 ms per pass so the timers
// and the worker see time pass as they would.
void BM_VeskCore_IdlePass(benchmark::State &state)
{
    ScratchVolume volume;
    if (!volume.ok()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    VeskCore_Init(nullptr);
    g_StateMachineWorker_Hooks.sleep = NoSleep;
    for (int i = 0; i < 100; i++)  // past the first pass's one-off work
        VeskCore_Work();
    for (auto _ : state) {
        PlatformClock_Advance(1);
        benchmark::DoNotOptimize(VeskCore_Work());
    }
    VeskCore_Dispose();
    g_StateMachineWorker_Hooks.sleep = nullptr;
    setenv("TZ", "UTC", 1);
}
BENCHMARK(BM_VeskCore_IdlePass);

}  // namespace

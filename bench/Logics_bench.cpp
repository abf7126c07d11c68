// One pass of a logic application with 10, 1,000 and 10,000 simple blocks,
// and the memory one block takes. The blocks form a chain: each reads the
// value of the block before it, so every pass moves a value through all of
// them. The goal for 10,000 blocks is well under 5 ms a pass. The engine runs
// without a device manager, in a scratch data volume under the manual clock.
//
// A block group that lands adds its simple blocks (gates, arithmetic) as
// another chain type in s_Chains.

#include "Libs/Logics/Logic.h"

#include "Libs/JSON/JSON.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"

#include <benchmark/benchmark.h>
#include <jansson.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Chain {
    const char *name;
    unsigned type;       // block type id
    const char *value;   // its value type text
    const char *input;   // the input that reads the block before
    const char *output;  // the output the next block reads
};

const Chain s_Chains[] = {
    {"DecimalOutput", 5, "DEC", "Input", "Value"},
    {"BooleanOutput", 3, "BOOL", "Input", "Value"},
    {"AND", 201, "BOOL", "Input1", "Output"},
    {"Math", 701, "DEC", "Input1", "Output"},
    {"Damper", 709, "DEC", "Input", "Output"},
};

std::string ChainDocument(const Chain &chain, int count)
{
    std::string doc = R"({"version": 3, "id": "c0000000-0000-4000-8000-000000000001", "name": "Bench", "block": [)";
    char text[256];
    for (int i = 1; i <= count; i++) {
        std::snprintf(text, sizeof text, R"(%s{"id": %d, "type": %u, "uuid": "00000000-0000-4000-8000-%012d")",
                      i > 1 ? "," : "", i, chain.type, i);
        doc += text;
        if (i > 1) {
            std::snprintf(text, sizeof text,
                          R"(, "input": [{"type": "%s", "name": "%s", "output": "%s", "block": %d}])", chain.value,
                          chain.input, chain.output, i - 1);
            doc += text;
        }
        doc += "}";
    }
    return doc + "]}";
}

class Bench {
public:
    Bench(const Chain &chain, int count)
    {
        char dir[] = "/tmp/vesk-bench-XXXXXX";
        if (!mkdtemp(dir) || !getcwd(m_previous, sizeof m_previous) || chdir(dir) != 0)
            return;
        m_dir = dir;
        std::filesystem::create_directories(m_dir + "/root");
        Platform_SetRoot((m_dir + "/root").c_str());
        Platform_SetClockKind(PlatformClock_Manual, 1767225600000ull, 5000000ull);
        json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
        if (StateMachineWorker_Initialize() != 0 || Logics_Initialize(&m_engine) != 0)
            return;
        json_t *doc = json_loads(ChainDocument(chain, count).c_str(), 0, nullptr);
        const size_t before = mallinfo2().uordblks;
        if (doc && Logics_LoadApplication(m_engine, nullptr, doc, &m_app) == 0)
            m_bytesPerBlock = (double)(mallinfo2().uordblks - before) / count;
        jansson_free(doc);
        if (m_app && m_app->blocks.count != count)
            m_app = nullptr;
        // The head of the chain reads a value of the bench's own.
        void **slot = nullptr;
        m_isBool = std::string(chain.value) == "BOOL";
        if (m_app && LogicBlock_GetInput(Logic_GetBlock(m_app, 1), chain.value, chain.input, &slot) == 1)
            *slot = m_isBool ? (void *)&m_bool : (void *)&m_dec;
    }
    ~Bench()
    {
        (void)Logics_Dispose(m_engine);
        StateMachineWorker_Dispose();
        if (!m_dir.empty()) {
            if (chdir(m_previous) != 0) {
            }
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }
    Logic *app() const { return m_app; }
    double bytesPerBlock() const { return m_bytesPerBlock; }
    // A new value at the head of the chain.
    void Flip()
    {
        m_bool = m_bool ? 0 : 1;
        m_dec += 1.0;
    }

private:
    char m_previous[4096] = {};
    std::string m_dir;
    Logics *m_engine = nullptr;
    Logic *m_app = nullptr;
    double m_bytesPerBlock = 0;
    bool m_isBool = false;
    uint8_t m_bool = 0;
    double m_dec = 0.0;
};

void BM_LogicPass(benchmark::State &state)
{
    const Chain &chain = s_Chains[state.range(0)];
    const int count = (int)state.range(1);
    state.SetLabel(chain.name);
    Bench bench(chain, count);
    if (!bench.app()) {
        state.SkipWithError("the application did not load");
        return;
    }
    double now = 0.0;
    for (auto _ : state) {
        bench.Flip();
        Logic_Work(bench.app(), now, Logic_NextTick(bench.app(), now));
        now += 0.02;
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["time_per_block"] = benchmark::Counter(
        (double)state.iterations() * count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytes_per_block"] = bench.bytesPerBlock();
}
BENCHMARK(BM_LogicPass)
    ->ArgsProduct({benchmark::CreateDenseRange(0, (int64_t)(sizeof s_Chains / sizeof s_Chains[0]) - 1, 1),
                   {10, 1000, 10000}})
    ->ArgNames({"chain", "blocks"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

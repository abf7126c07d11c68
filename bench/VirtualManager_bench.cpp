// One turn of the virtual-device manager's task with 1, 100 and 10,000
// points, idle and with every point changing (each point connected to a
// point of the next device, 100 points a device), and the memory one point
// takes. The manager runs on a protocol device of its own, with no cloud
// client active, in a scratch data volume under the manual clock.

#include "Libs/VirtualDevice/VirtualManager.h"

#include "bench/BenchUnit.h"

#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

#include <benchmark/benchmark.h>
#include <jansson.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kPerDevice = 100;

// A model whose create makes data["count"] I32 output points "p<i>".
int CreatePoints(VirtualModel *, void *, json_t *data, VirtualDevice *device)
{
    const json_int_t count = json_integer_value(json_object_get(data, "count"));
    for (json_int_t i = 0; i < count; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "p%lld", (long long)i);
        json_t *definition = json_pack("{s:s, s:i, s:i, s:s}", "name", name,
                                       "direction", 1, "type", (int)ComValue_Type_I32, "value", "I32(0)");
        if (VirtualDevice_CreatePoint(device, definition, nullptr) != 0)
            return -1;
    }
    return 0;
}

// Everything the manager stands on, and the manager with its devices.
class Bench {
public:
    explicit Bench(int points)
    {
        if (!m_unit.Start(0x30))
            return;
        if (VirtualManager_Initialize() != 0)
            return;
        VirtualModel *model = VirtualManager_RegisterModel(nullptr, "device", "BENCH", "Benchmark");
        if (!model)
            return;
        model->create = CreatePoints;

        // The memory of the points alone: devices are made with none first.
        const int devices = (points + kPerDevice - 1) / kPerDevice;
        for (int d = 0; d < devices; d++) {
            char name[32];
            std::snprintf(name, sizeof name, "d%d", d);
            json_t *doc = json_pack("{s:s, s:{s:i}}", "name", name, "data", "count", 0);
            VirtualDevice *device = nullptr;
            const int r = VirtualManager_CreateDevice("BENCH", doc, &device);
            json_decref(doc);
            if (r != 0)
                return;
            m_devices.push_back(device);
        }
        const size_t before = mallinfo2().uordblks;
        for (int d = 0; d < devices; d++) {
            const int count = std::min(kPerDevice, points - d * kPerDevice);
            json_t *data = json_pack("{s:i}", "count", count);
            const int r = CreatePoints(nullptr, nullptr, data, m_devices[d]);
            json_decref(data);
            if (r != 0)
                return;
        }
        bytesPerPoint = (double)(mallinfo2().uordblks - before) / points;

        // Each point feeds the point of the same name on the next device.
        for (int d = 0; d < devices; d++) {
            VirtualDevice *next = m_devices[(d + 1) % devices];
            for (LinkedListNode *n = m_devices[d]->points.first; n; n = n->next) {
                VirtualPoint *p = (VirtualPoint *)n->item;
                const std::string address = std::string(next->id.text) + "." + p->name;
                (void)VirtualPoint_Connect(p, address.c_str());
                m_points.push_back(p);
            }
        }
        // The first turn saves the connections; from then on only values
        // change.
        Turn(0);
        ok = true;
    }

    ~Bench()
    {
        VirtualManager_Dispose();
        m_unit.Stop();
    }

    void Turn(uint64_t advanceMs)
    {
        PlatformClock_Advance(advanceMs);
        uint64_t now = 0;
        Platform_ReadMonotonicClock(&now);
        VirtualManager_Work(now);
    }

    void ChangeEveryPoint(int32_t value)
    {
        ComValue v{};
        v.type = ComValue_Type_I32;
        v.size = 4;
        v.value.i32 = value;
        for (VirtualPoint *p : m_points)
            (void)VirtualPoint_SetValue(p, &v);
    }

    bool ok = false;
    double bytesPerPoint = 0;

private:
    BenchUnit m_unit;
    std::vector<VirtualDevice *> m_devices;
    std::vector<VirtualPoint *> m_points;
};

// Nothing changes: the turn walks every point; pulls and repeated pushes
// come at their own cadences as the clock moves 10 ms a turn.
void BM_VirtualManager_TurnIdle(benchmark::State &state)
{
    Bench bench((int)state.range(0));
    if (!bench.ok) {
        state.SkipWithError("could not set the manager up");
        return;
    }
    for (auto _ : state)
        bench.Turn(10);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["bytes_per_point"] = bench.bytesPerPoint;
}
BENCHMARK(BM_VirtualManager_TurnIdle)->Arg(1)->Arg(100)->Arg(10000);

// Every point takes a new value before each turn and pushes it to its
// connection (turns 60 ms apart, beyond the 50 ms push spacing); the values
// reach the device files every 10 minutes of the clock.
void BM_VirtualManager_TurnAllChanging(benchmark::State &state)
{
    Bench bench((int)state.range(0));
    if (!bench.ok) {
        state.SkipWithError("could not set the manager up");
        return;
    }
    int32_t value = 0;
    for (auto _ : state) {
        bench.ChangeEveryPoint(++value);
        bench.Turn(60);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["bytes_per_point"] = bench.bytesPerPoint;
}
BENCHMARK(BM_VirtualManager_TurnAllChanging)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

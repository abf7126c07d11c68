// The alarm store: one 100 ms pass of its task that evaluates 500 alarms,
// each with a three-level condition tree (an AND of two ORs of two leaves)
// over 1,000 points on ten devices, with the pass's share of the 100 ms it
// runs in. Every alarm's interval is 100 ms, so every pass evaluates them
// all; half of them latch in the first passes and stay latched. The store
// runs on a protocol device of its own, in a scratch data volume under the
// manual clock.

#include "Libs/Alarms/Alarms.h"

#include "bench/BenchUnit.h"

#include "Libs/Folder.h"
#include "Libs/VirtualDevice/VirtualManager.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kDevices = 10, kPerDevice = 100, kAlarms = 500;

int CreatePoints(VirtualModel *, void *, json_t *data, VirtualDevice *device)
{
    const json_int_t count = json_integer_value(json_object_get(data, "count"));
    for (json_int_t i = 0; i < count; i++) {
        char name[32], value[32];
        std::snprintf(name, sizeof name, "p%lld", (long long)i);
        std::snprintf(value, sizeof value, "DOUBLE(%lld)", (long long)(i % 40));
        json_t *definition = json_pack("{s:s, s:i, s:i, s:s}", "name", name, "direction", 1, "type",
                                       (int)ComValue_Type_DOUBLE, "value", value);
        if (VirtualDevice_CreatePoint(device, definition, nullptr) != 0)
            return -1;
    }
    return 0;
}

class Bench {
public:
    Bench()
    {
        if (!m_unit.Start(0x50) || VirtualManager_Initialize() != 0)
            return;
        VirtualModel *model = VirtualManager_RegisterModel(nullptr, "device", "BENCH", "Benchmark");
        if (!model)
            return;
        model->create = CreatePoints;
        std::vector<std::string> ids;
        for (int d = 0; d < kDevices; d++) {
            char name[32];
            std::snprintf(name, sizeof name, "d%d", d);
            json_t *doc = json_pack("{s:s, s:{s:i}}", "name", name, "data", "count", kPerDevice);
            VirtualDevice *device = nullptr;
            const int r = VirtualManager_CreateDevice("BENCH", doc, &device);
            json_decref(doc);
            if (r != 0 || !device)
                return;
            ids.push_back(device->id.text);
        }
        if (Folder_Create("alarms") < 0 || Alarms_Initialize() != 0)
            return;
        // Alarm a watches points 2a and 2a + 1 (mod 1,000) and two more.
        auto leaf = [&](int point, const char *op, int value) {
            char text[200];
            std::snprintf(text, sizeof text, "{\"point\":\"%s.p%d\",\"operator\":\"%s\",\"value\":\"DOUBLE(%d)\"}",
                          ids[(point / kPerDevice) % kDevices].c_str(), point % kPerDevice, op, value);
            return std::string(text);
        };
        for (int a = 0; a < kAlarms; a++) {
            const int p = (2 * a) % (kDevices * kPerDevice);
            const std::string doc = "{\"id\":\"a" + std::to_string(a) +
                                    "\",\"eval_interval\":100,\"conditions\":{\"logic\":\"AND\",\"conditions\":["
                                    "{\"logic\":\"OR\",\"conditions\":[" +
                                    leaf(p, ">", 20) + "," + leaf(p + 1, "<", 5) + "]},{\"logic\":\"OR\",\"conditions\":[" +
                                    leaf(p + 500, ">=", 0) + "," + leaf(p + 501, "==", 7) + "]}]}}";
            json_t *j = json_loads(doc.c_str(), 0, nullptr);
            AlarmDefinition *d = nullptr;
            const int r = AlarmDefinition_Create(j, &d);
            json_decref(j);
            if (r != 0 || LinkedList_AddLast(&g_Alarms->definitions, d) != 0)
                return;
        }
        ok = true;
    }
    ~Bench()
    {
        Alarms_Dispose();
        VirtualManager_Dispose();
        m_unit.Stop();
    }
    bool ok = false;

private:
    BenchUnit m_unit;
};

void BM_Alarms_PassOverFiveHundredAlarms(benchmark::State &state)
{
    Bench bench;
    if (!bench.ok) {
        state.SkipWithError("could not set the points or the alarms up");
        return;
    }
    uint64_t now = 10000000;
    for (int i = 0; i < 20; i++)  // the latches and their saves settle
        (void)Alarms_TaskFunc(nullptr, now += 100);
    int alarming = 0;
    for (LinkedListNode *n = g_Alarms->definitions.first; n; n = n->next)
        alarming += ((AlarmDefinition *)n->item)->alarming;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        (void)Alarms_TaskFunc(nullptr, now += 100);
    const double perPassMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
        (double)state.iterations();
    state.counters["alarming"] = alarming;
    state.counters["share_of_100ms_percent"] = perPassMs / 100.0 * 100.0;
}
BENCHMARK(BM_Alarms_PassOverFiveHundredAlarms)->Unit(benchmark::kMicrosecond);

}  // namespace

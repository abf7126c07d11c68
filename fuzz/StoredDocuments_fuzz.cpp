// Arbitrary bytes as one of the small JSON documents the unit keeps on its
// data volume and reads back at start or on demand, as a damaged or
// hand-edited file would hold them:
//   0  a time series' metadata document "TS/<uuid>.json" (and its scratch
//      copy), read by every getter and the enumeration, then changed;
//   1  a sensor curve "sensors/<name>.json", looked up, read at readings
//      around and outside its range, listed;
//   2  a process document of the process store, listed, read, saved over
//      and deleted;
//   3  the storage file of the blocks of a fixed logic application (a toggle
//      switch, a pulse counter and a time counter, which keep their outputs
//      there), run for a few passes.
// Input: byte 0 (mod 4) the kind, then the file's bytes. Nothing may crash,
// and every block an input took is given back.

// fuzz-layer: hardware

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <jansson.h>

#include "Libs/Hardware/SensorCurve.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/VirtualDevice/ProcessStore.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "fuzz/FuzzDevices.h"
#include "fuzz/FuzzLogic.h"

namespace {

const char kSeries[] = "0f0e0d0c-0b0a-4908-8706-050403020100";
const char kProcess[] = "0f0f0f0f-1111-4222-8333-777777777777";
const char kLogic[] = "0f0f0f0f-1111-4222-8333-888888888888";

const char kDocument[] =
    "{\"version\": 3, \"id\": \"0f0f0f0f-1111-4222-8333-888888888888\", \"name\": \"S\", \"block\": ["
    "{\"id\": 1, \"type\": 301, \"uuid\": \"00000000-0000-4000-8000-000000000011\"},"
    "{\"id\": 2, \"type\": 706, \"uuid\": \"00000000-0000-4000-8000-000000000012\"},"
    "{\"id\": 3, \"type\": 611, \"uuid\": \"00000000-0000-4000-8000-000000000013\"}]}";
const char *const kBlockUuids[] = {"00000000-0000-4000-8000-000000000011", "00000000-0000-4000-8000-000000000012",
                                   "00000000-0000-4000-8000-000000000013"};

FuzzDevices s_Unit;
Logics *s_Engine = nullptr;

bool Start()
{
    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
    return FuzzDevices_Start(s_Unit) && Logics_Initialize(&s_Engine) == 0;
}

void Free(char *text)
{
    WAllocator_Free(text);
}

void SeriesMeta(const uint8_t *data, size_t size)
{
    std::error_code ec;
    std::filesystem::create_directories("TS", ec);
    const std::string path = std::string("TS/") + kSeries + ".json";
    // Half the inputs leave only a scratch copy, which a reader promotes.
    FuzzDevices_WriteFile((size & 1) ? path + ".tmp" : path, data, size);
    char *name = nullptr, *description = nullptr, *visual = nullptr;
    (void)TimeSeriesMeta_Get(kSeries, &name, &description);
    Free(name);
    Free(description);
    double x = 0, y = 0;
    (void)TimeSeriesMeta_GetInsights(kSeries, &x, &y);
    (void)TimeSeriesMeta_GetVisual(kSeries, &visual);
    Free(visual);
    (void)TimeSeriesMeta_EnumerateAll([](const char *, const char *, const char *, void *) {}, nullptr);
    (void)TimeSeriesMeta_SetInsights(kSeries, 1.5, -2.5);
    (void)TimeSeriesMeta_ClearVisual(kSeries);
    (void)TimeSeriesMeta_Delete(kSeries);
    std::filesystem::remove_all("TS", ec);
}

void Curve(const uint8_t *data, size_t size)
{
    std::error_code ec;
    std::filesystem::create_directories("sensors", ec);
    FuzzDevices_WriteFile("sensors/fuzz.json", data, size);
    SensorCurve_Dispose();
    if (const SensorCurve *curve = SensorCurve_GetByName("fuzz")) {
        for (float reading : {-1e30f, -1.0f, 0.0f, 0.5f, curve->start, curve->start + curve->step, 1e6f, 1e30f})
            (void)SensorCurve_Lookup(curve, reading);
    }
    json_decref(SensorCurve_ListJSON());
    (void)SensorCurve_GetByName("fuzz");
    SensorCurve_Dispose();
    std::filesystem::remove_all("sensors", ec);
}

void Process(const uint8_t *data, size_t size)
{
    std::error_code ec;
    if (ProcessStore_Initialize() != 0)
        return;
    FuzzDevices_WriteFile(std::string(ProcessStore_FOLDER) + "/" + kProcess + ".json", data, size);
    auto call = [](int (*op)(json_t *, json_t **), json_t *body) {
        json_t *out = nullptr;
        (void)op(body, &out);
        json_decref(out);
        json_decref(body);
    };
    call(ProcessStore_List, json_object());
    call(ProcessStore_Get, json_pack("{s:s}", "id", kProcess));
    call(ProcessStore_Save, json_pack("{s:{s:i s:s s:i s:s}}", "process", "v", 1, "id", kProcess, "rev", 2, "name",
                                      "P"));
    call(ProcessStore_Delete, json_pack("{s:s s:i s:b}", "id", kProcess, "rev", 3, "tombstone", 1));
    std::filesystem::remove_all("virtual/processes", ec);
}

void BlockStorage(const uint8_t *data, size_t size)
{
    for (const char *uuid : kBlockUuids)
        FuzzDevices_WriteFile(std::string(Logics_STORAGE_FOLDER) + "/" + uuid + ".json", data, size);
    json_t *doc = json_loads(kDocument, 0, nullptr);
    FuzzLogic_Run(s_Engine, kLogic, "Storage", doc, [](Logic *app) {
        for (int pass = 0; pass < 4; pass++) {
            PlatformClock_Advance(400);
            uint64_t now = 0;
            Platform_ReadMonotonicClock(&now);
            Logic_TaskWork(app->task, now);
        }
        Logic_Work(app, 1e6, -1);
    });
    json_decref(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    char previous[4096];
    FuzzDevices_Enter(s_Unit, Start, previous);
    const int32_t live = g_WAllocator_Test.live;
    switch (data[0] % 4) {
    case 0: SeriesMeta(data + 1, size - 1); break;
    case 1: Curve(data + 1, size - 1); break;
    case 2: Process(data + 1, size - 1); break;
    default: BlockStorage(data + 1, size - 1); break;
    }
    // The first logic application makes what the engine keeps for the
    // process (its task and type tables); from then on nothing may stay.
    static bool logicWarm = false;
    const bool logic = data[0] % 4 == 3;
    if ((!logic || logicWarm) && g_WAllocator_Test.live != live) {
        fprintf(stderr, "blocks left: %d\n", (int)(g_WAllocator_Test.live - live));
        abort();
    }
    logicWarm = logicWarm || logic;
    FuzzDevices_Leave(previous);
    return 0;
}

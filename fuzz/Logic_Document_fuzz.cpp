// Feeds arbitrary bytes to the loading of a ".logic" document, as a damaged
// or hand-made bundle would hand it over: the bytes are also the storage file
// of the document's first block uuid. The document becomes a device of the
// model "LOGIC" (so its terminals make points), runs a few passes with ticks
// while the device manager works, reads and writes every block's storage,
// and is removed again. Nothing may be left allocated or open from one input
// to the next.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <jansson.h>

#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "fuzz/FuzzDevices.h"
#include "fuzz/FuzzLogic.h"

namespace {

const char kId[] = "0f0f0f0f-1111-4222-8333-555555555555";
const char kStorageUuid[] = "00000000-0000-4000-8000-000000000001";

FuzzDevices s_Unit;
Logics *s_Engine = nullptr;

bool Start()
{
    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
    return FuzzDevices_Start(s_Unit) && Logics_Initialize(&s_Engine) == 0;
}

void Run(Logic *app)
{
    for (int pass = 0; pass < 4; pass++) {
        PlatformClock_Advance(400);
        uint64_t now = 0;
        Platform_ReadMonotonicClock(&now);
        Logic_TaskWork(app->task, now);
        VirtualManager_Work(now);
    }
    int n = 0;
    for (LinkedListNode *node = app->blocks.first; node; node = node->next, n++) {
        LogicBlock *block = (LogicBlock *)node->item;
        (void)LogicBlock_GetStorageValue(block, "n", nullptr);
        (void)LogicBlock_SetStorageValue(block, "n", json_integer(n), (uint8_t)(n & 1));
    }
    Logic_Work(app, 1e6, -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char previous[4096];
    FuzzDevices_Enter(s_Unit, Start, previous);
    const std::string storage = std::string(Logics_STORAGE_FOLDER) + "/" + kStorageUuid + ".json";
    FuzzDevices_WriteFile(storage, data, size);

    json_t *doc = json_loadb((const char *)data, size, 0, nullptr);
    FuzzLogic_Run(s_Engine, kId, "Fuzz", doc, Run);
    json_decref(doc);
    FuzzDevices_Leave(previous);
    return 0;
}

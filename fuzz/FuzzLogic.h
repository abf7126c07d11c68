// FuzzLogic: a logic application for the fuzz targets of the logic layer,
// made from a document on the scratch unit of FuzzDevices.h and removed
// again with everything it stored.
#pragma once

#include <cstdlib>
#include <filesystem>

#include <jansson.h>

#include "Libs/Logics/Logic.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VirtualDevice/VirtualManager.h"

// Makes the document (none: nothing) a device of the model "LOGIC" with that
// id and name, hands its application to run, and removes the device again;
// the task worker then frees what was marked, and the engine's storage
// folder is emptied. A device that cannot be removed aborts the target.
inline void FuzzLogic_Run(Logics *engine, const char *id, const char *name, json_t *doc, void (*run)(Logic *))
{
    json_t *description = doc ? json_pack("{s:s s:s s:O}", "id", id, "name", name, "data", doc) : nullptr;
    VirtualDevice *device = nullptr;
    if (description && VirtualManager_CreateDevice(Logics_MODEL_NAME, description, &device) == 0) {
        run((Logic *)device->modelObject);
        if (Logics_DestroyHandle(engine, device->id.text) != 0 || VirtualManager_DestroyDevice(&device, 1) != 0)
            abort();
    }
    json_decref(description);
    uint64_t now = 0;
    Platform_ReadMonotonicClock(&now);
    for (int i = 0; i < 8; i++)
        (void)StateMachineWorker_Work(&now);
    std::error_code ec;
    std::filesystem::remove_all(Logics_STORAGE_FOLDER, ec);
    std::filesystem::create_directories(Logics_STORAGE_FOLDER, ec);
}

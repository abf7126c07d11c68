// FuzzDevices: the scratch unit that the fuzz targets of devices and logic
// run in: a data volume of their own, the manual clock, the task worker and
// the timer list, one protocol device whose session stands in for the core
// session on the unit's cloud network, and the virtual-device manager.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <jansson.h>

#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComTransport.h"

struct FuzzDevices {
    wComTransport transport;
    CloudClientNetwork network;
    CloudClientSession core;
    // The data volume; each input runs in it, and the fuzzer's own relative
    // paths (its corpus folders) keep working outside it.
    std::string volume;
};

// A model's create slot for the targets: one point per entry of
// data["points"] (at most 64); it fails when data["fail"] is true.
inline int FuzzDevices_CreatePoints(VirtualModel *, void *, json_t *data, VirtualDevice *device)
{
    size_t i;
    json_t *definition;
    json_array_foreach(json_object_get(data, "points"), i, definition) {
        if (i >= 64)
            break;
        (void)VirtualDevice_CreatePoint(device, json_deep_copy(definition), nullptr);
    }
    return json_is_true(json_object_get(data, "fail")) ? -1 : 0;
}

// Makes all of it, entering the volume. False when a step fails.
inline bool FuzzDevices_Start(FuzzDevices &unit)
{
    char dir[] = "/tmp/vesk-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        return false;
    unit.volume = dir;
    if (chdir(dir) != 0)
        return false;
    std::filesystem::create_directories("root");
    Platform_SetRoot((std::string(dir) + "/root").c_str());
    Platform_SetClockKind(PlatformClock_Manual, 1767225600000ull, 5000000ull);
    if (StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() < 0 ||
        wComTransport_Initialize(&unit.transport) != 0)
        return false;
    ComValue id{};
    id.type = ComValue_Type_UUID;
    id.size = 16;
    wComDevice *device = nullptr;
    wComSession *core = nullptr;
    ComValue function{};
    (void)ComValue_SetString(&function, "Core", 0);
    if (wComTransport_CreateDevice(&unit.transport, &id, nullptr, &device) != 0 ||
        wComDevice_CreateSession(device, nullptr, &function, nullptr, nullptr, &core) != 0)
        return false;
    unit.network.alive = 1;
    unit.network.device = device;
    g_CloudNetwork = &unit.network;
    unit.core.alive = 1;
    unit.core.session = core;
    g_VeskCore.session = &unit.core;
    return VirtualManager_Initialize() == 0;
}

// Enters the volume for one input, running start (which makes the unit) on
// the first one; the folder to go back to lands in previous. Aborts on
// failure.
inline void FuzzDevices_Enter(const FuzzDevices &unit, bool (*start)(), char (&previous)[4096])
{
    if (!getcwd(previous, sizeof previous))
        abort();
    static const bool started = start();
    if (!started || chdir(unit.volume.c_str()) != 0)
        abort();
}

// Goes back to the folder the input was entered from.
inline void FuzzDevices_Leave(const char *previous)
{
    if (chdir(previous) != 0)
        abort();
}

// Writes the input's bytes as the file at the path. Aborts on failure.
inline void FuzzDevices_WriteFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
}

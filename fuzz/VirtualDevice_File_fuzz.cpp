// Feeds arbitrary bytes to the loading of a device file, as a damaged or
// hand-edited file on the data volume would be: the file is loaded with a
// model that makes the points its data describes, the device and its points
// then work for a few turns, report their hashes and data, save, and are
// deleted again. Nothing may be left allocated or open from one input to the
// next.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <jansson.h>

#include "Libs/Platform.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "fuzz/FuzzDevices.h"

namespace {

const char kId[] = "0f0f0f0f-1111-4222-8333-444444444444";

FuzzDevices s_Unit;
VirtualModel *s_Model = nullptr;

bool Start()
{
    if (!FuzzDevices_Start(s_Unit))
        return false;
    s_Model = VirtualManager_RegisterModel(nullptr, "device", "FUZZ", "Fuzzed device");
    if (!s_Model)
        return false;
    s_Model->create = FuzzDevices_CreatePoints;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char previous[4096];
    FuzzDevices_Enter(s_Unit, Start, previous);
    const std::string path = std::string("virtual/") + kId + ".FUZZ";
    FuzzDevices_WriteFile(path, data, size);

    if (VirtualManager_LoadDevice(s_Model, kId) == 0) {
        // The device goes by the id its document names, which need not be
        // the file's: it is the one made last.
        VirtualDevice *device = (VirtualDevice *)LinkedList_GetLast(&g_VirtualManager->devices);
        if (!device)
            abort();
        for (int turn = 0; turn < 3; turn++) {
            PlatformClock_Advance(700);
            uint64_t now = 0;
            Platform_ReadMonotonicClock(&now);
            VirtualManager_Work(now);
        }
        (void)VirtualManager_GetHash();
        (void)VirtualManager_GetCombinedPointsHash();
        for (LinkedListNode *n = device->points.first; n; n = n->next)
            json_decref(VirtualPoint_GetData((VirtualPoint *)n->item));
        json_decref(VirtualDevice_GetData(device));
        (void)VirtualDevice_SaveFile(device, VirtualDevice_Save_Settings);
        if (VirtualManager_DestroyDevice(&device, 1) != 0)
            abort();
    }
    std::remove(path.c_str());
    FuzzDevices_Leave(previous);
    return 0;
}

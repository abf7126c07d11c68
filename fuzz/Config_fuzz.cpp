// Arbitrary stored files through the loaders of the core's "config.json" (with
// its ".tmp" and ".bak" copies, any of which may also be a folder) and of a
// service's "apps/<uuid>/config.json", in the data volume of the process.
// Whatever a load makes of the files it stores; a second load, as at the next
// start, must then find the same settings and the same network and device
// ids: nothing a load decided may be lost or change on the way to the disk.
// A service's settings are also patched as a "write_config" would, and must
// read back as they were kept.
//
// Input: byte 0 says which files exist (bits 0-2 "config.json", ".tmp",
// ".bak" with the contents that follow; bit 3 "config.json" is a folder; bit 4
// the service's file with the contents that follows; bit 5 its file is a
// folder; bit 6 the service is enabled by default), then the 16-bit-led
// contents in that order and a 16-bit-led patch.

// fuzz-layer: core

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/Services/Services.h"
#include "VeskCore.h"
#include "VeskCore_Config.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char kService[] = "3f6c1b0e-8a41-4d57-9b1e-0c2d7f5a9e11";
const char *const kCoreFiles[] = {"config.json", "config.json.tmp", "config.json.bak"};

void Put(const char *path, const std::string &content, bool folder)
{
    if (folder)
        (void)mkdir(path, 0700);
    else
        (void)Fuzz_WriteFile(path, content.data(), content.size());
}

json_t *Keep(void *, json_t *settings)
{
    return settings;
}

// A fresh core: the device id of a unit, no network id, no document.
void ResetCore()
{
    jansson_free(g_VeskCore.config);
    g_VeskCore.config = nullptr;
    ComID_Clear(&g_VeskCore.deviceId);
    const uint8_t prefix[4] = {0x5a, 0x11, 0x0c, 0x3e};
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(g_VeskCore.deviceId.prefix, prefix, sizeof prefix);
    memcpy(g_VeskCore.deviceId.mac, mac, sizeof mac);
    ComValue_Clear(&g_VeskCore.networkId);
}

void Core()
{
    FUZZ_CHECK(VeskCore_LoadConfig() == 0);
    json_t *first = json_incref(g_VeskCore.config);
    FUZZ_CHECK(json_is_object(first));
    const ComValue network = g_VeskCore.networkId;
    const ComID device = g_VeskCore.deviceId;
    // The next start.
    FUZZ_CHECK(VeskCore_LoadConfig() == 0);
    FUZZ_CHECK(json_equal(first, g_VeskCore.config));
    FUZZ_CHECK(ComValue_Compare(&network, &g_VeskCore.networkId) == 0);
    FUZZ_CHECK(ComID_Compare(&device, &g_VeskCore.deviceId) == 1);
    jansson_free(first);
}

void OneService(uint8_t enabledByDefault, const std::string &patchText)
{
    Service service;
    const int r = Service_Initialize(&service, kService, "Fuzz", "0000000", enabledByDefault);
    if (r != 0) {
        FUZZ_CHECK(r == -2 && !service.config);
        return;
    }
    FUZZ_CHECK(json_is_object(service.config) && json_is_object(json_object_get(service.config, "app")));
    FUZZ_CHECK(service.enabled <= 1);
    json_t *kept = json_deep_copy(service.config);
    FUZZ_CHECK(Service_LoadConfig(&service) == 0 && json_equal(kept, service.config));
    jansson_free(kept);

    service.configure = Keep;
    json_t *patch = json_loadb(patchText.data(), patchText.size(), JSON_DECODE_ANY, nullptr);
    if (patch) {
        const int u = Service_UpdateConfig(&service, patch);
        jansson_free(patch);
        if (u == 0 || u == 1) {
            json_t *updated = json_deep_copy(service.config);
            FUZZ_CHECK(Service_LoadConfig(&service) == 0 && json_equal(updated, service.config));
            jansson_free(updated);
        }
    }
    Service_Dispose(&service);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzVolume volume;
    FuzzBlocks blocks;
    Fuzz_ClearVolume();
    ResetCore();
    FuzzReader in(data, size);
    const uint8_t files = in.U8();
    for (int i = 0; i < 3; i++)
        if (files & (1 << i) || (i == 0 && files & 8))
            Put(kCoreFiles[i], in.Piece(), i == 0 && files & 8);
    std::string serviceFile;
    if (files & 16)
        serviceFile = in.Piece();
    const std::string patch = in.Piece();

    Core();

    const std::string folder = std::string("apps/") + kService;
    if (files & (16 | 32)) {
        (void)mkdir("apps", 0700);
        (void)mkdir(folder.c_str(), 0700);
        Put((folder + "/config.json").c_str(), serviceFile, files & 32);
    }
    OneService(files & 64 ? 1 : 0, patch);

    ResetCore();
    VLog_SetGlobalLevel(VLOG_TRC);
    blocks.Check();
    return 0;
}

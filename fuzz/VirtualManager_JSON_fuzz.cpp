// Feeds arbitrary requests to the points API handler, as a client of the
// cloud could send them: the input's first line is the method, the rest its
// JSON body. Each input finds one device with an output, an input and a pulse
// point and an empty process store, and leaves nothing behind: the devices it
// made are removed with their files, the store emptied, every reply freed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <jansson.h>

#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/VirtualDevice/ProcessStore.h"
#include "Libs/VirtualDevice/VirtualManager_JSON.h"
#include "fuzz/FuzzDevices.h"

namespace {

FuzzDevices s_Unit;

int Allow(const ComMessage *, int)
{
    return 1;
}

bool Start()
{
    if (!FuzzDevices_Start(s_Unit))
        return false;
    VirtualModel *model = VirtualManager_RegisterModel(nullptr, "device", "FUZZ", "Fuzzed device");
    if (!model)
        return false;
    model->create = FuzzDevices_CreatePoints;
    g_OwnerTrust_AuthorizeHook = Allow;
    return true;
}

const char kDevice[] = R"J({"id": "0f0f0f0f-1111-4222-8333-444444444444", "name": "d", "data": {"points": [
    {"name": "Out", "direction": 1, "type": 10, "value": "FLOAT(1.0)"},
    {"name": "In", "direction": 0, "type": 7},
    {"name": "B", "direction": 0, "type": 9, "pulse": "BOOL(true)", "default": "BOOL(false)"}]}})J";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char previous[4096];
    FuzzDevices_Enter(s_Unit, Start, previous);

    json_t *doc = json_loads(kDevice, 0, nullptr);
    VirtualDevice *device = nullptr;
    if (!doc || VirtualManager_CreateDevice("FUZZ", doc, &device) != 0)
        abort();
    json_decref(doc);
    (void)ProcessStore_Initialize();

    const std::string input((const char *)data, size);
    const size_t line = input.find('\n');
    const std::string method = input.substr(0, line == std::string::npos ? input.size() : line);
    const std::string text = line == std::string::npos ? "" : input.substr(line + 1);
    ComMessage message{};
    (void)ComMessage_SetMethodString(&message, method.c_str());
    json_t *body = json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr);
    json_t *reply = nullptr;
    (void)VirtualManager_JSON_Received(g_VirtualManager, &message, body, &reply, 1000);
    json_decref(reply);
    json_decref(body);

    while (VirtualDevice *d = (VirtualDevice *)LinkedList_GetFirst(&g_VirtualManager->devices))
        if (VirtualManager_DestroyDevice(&d, 1) != 0)
            abort();
    std::error_code ec;
    std::filesystem::remove_all(ProcessStore_FOLDER, ec);
    FuzzDevices_Leave(previous);
    return 0;
}

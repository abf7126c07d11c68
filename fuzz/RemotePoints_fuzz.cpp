// fuzz-layer: devices
// Feeds arbitrary "rpoint" messages to remote points, as another unit of the
// network could send them. The input's first byte chooses the message: bit 0
// a request (else unacknowledged), bit 1 marked as validated by the session
// layer (the signer being the sender; no key store holds its certificate),
// bit 2 from a sender that announced itself first (a known peer); the rest is
// the JSON body. Each input finds one device with an output, an input and a
// pulse point, runs a few work steps after the message and leaves nothing
// behind: the module starts afresh, queued messages are worked out of the
// transport, the device is removed with its files.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jansson.h>

#include "Libs/Communication/ComMessage.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "fuzz/FuzzDevices.h"

namespace {

FuzzDevices s_Unit;

bool Start()
{
    RemotePoints_Install();
    if (!FuzzDevices_Start(s_Unit))
        return false;
    s_Unit.network.device->networkID.type = ComValue_Type_UUID;
    s_Unit.network.device->networkID.size = 16;
    std::memset(s_Unit.network.device->networkID.value.id, 0x42, 16);
    VirtualModel *model = VirtualManager_RegisterModel(nullptr, "device", "FUZZ", "Fuzzed device");
    if (!model)
        return false;
    model->create = FuzzDevices_CreatePoints;
    return g_RemotePoints != nullptr;
}

const char kDevice[] = R"J({"id": "0f0f0f0f-1111-4222-8333-444444444444", "name": "d", "data": {"points": [
    {"name": "Out", "direction": 1, "type": 10, "value": "FLOAT(1.0)"},
    {"name": "In", "direction": 0, "type": 7},
    {"name": "B", "direction": 0, "type": 9, "pulse": "BOOL(true)", "default": "BOOL(false)"}]}})J";

void Deliver(uint8_t flags, json_t *body, uint64_t now)
{
    ComMessage message{};
    message.type = flags & 1 ? ComMessage_Type_Request : ComMessage_Type_UnAck;
    message.src.type = ComValue_Type_UUID;
    message.src.size = 16;
    std::memset(message.src.value.id, 0x21, 16);
    message.network = s_Unit.network.device->networkID;
    if (flags & 2) {
        message.cryptography.RSA_Validated = 1;
        std::memcpy(message.cryptography.signer, message.src.value.id, 16);
    }
    (void)ComMessage_SetMethodString(&message, "rpoint");
    json_t *reply = nullptr;
    (void)RemotePoints_JSON_Received(g_RemotePoints, &message, body, &reply, now);
    json_decref(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char previous[4096];
    FuzzDevices_Enter(s_Unit, Start, previous);
    if (RemotePoints_Initialize(g_VirtualManager->remoteSession) != 0)
        abort();
    json_t *doc = json_loads(kDevice, 0, nullptr);
    VirtualDevice *device = nullptr;
    if (!doc || VirtualManager_CreateDevice("FUZZ", doc, &device) != 0)
        abort();
    json_decref(doc);

    const uint8_t flags = size > 0 ? data[0] : 0;
    uint64_t now = SystemMonotonicMS(nullptr);
    if (flags & 4) {
        json_t *announce = json_loads(R"J({"v":1,"cmd":"announce","hash":"00000001","count":1})J", 0, nullptr);
        Deliver(0, announce, now);
        json_decref(announce);
    }
    json_t *body = size > 1 ? json_loadb((const char *)data + 1, size - 1, JSON_DECODE_ANY, nullptr) : nullptr;
    Deliver(flags, body, now);
    json_decref(body);
    for (int i = 0; i < 4; i++) {
        PlatformClock_Advance(500);
        now = SystemMonotonicMS(nullptr);
        RemotePoints_Work(now);
    }
    // Everything the module sent leaves the queue.
    PlatformClock_Advance(10000);
    for (int i = 0; i < 4; i++)
        wComTransport_Work(&s_Unit.transport, SystemMonotonicMS(nullptr));

    while (VirtualDevice *d = (VirtualDevice *)LinkedList_GetFirst(&g_VirtualManager->devices))
        if (VirtualManager_DestroyDevice(&d, 1) != 0)
            abort();
    FuzzDevices_Leave(previous);
    return 0;
}

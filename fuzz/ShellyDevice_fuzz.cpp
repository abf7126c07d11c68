// Arbitrary replies to the requests a Shelly device makes, through the
// device itself: a device of a catalog type the input picks, at a stored
// address, works with the Shelly service; every request it sends (identity
// checks, status polls, control commands for values offered to its control
// points) is answered with the input's bytes, as a reply or as a failure.
// The device is then destroyed while requests may still be open, and those
// are completed too: no reply may reach a device that is gone. Nothing may
// crash, and every block an input took is given back.
//
// Input: byte 0 picks the catalog type; then records until the input ends:
// milliseconds to wait (u8, times 100), flags (u8: bit 0 the reply is a
// failure, bit 1 offer a value to the first control point, bit 2 its value),
// the reply body (16-bit-led).

// fuzz-layer: devices

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <jansson.h>

#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/Shelly/ShellyHttp.h"
#include "Libs/Shelly/ShellyService.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "fuzz/FuzzDevices.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char *const kTypes[] = {"SHSW-25", "SHSW-1", "SHPLG-S", "SHDM-2", "SHRGBW2", "SNSW-001X16EU"};

FuzzDevices s_Unit;
std::vector<uint64_t> s_Open;

int Start(void *, const ShellyHttpRequest *r)
{
    s_Open.push_back(r->id);
    return 0;
}

void Cancel(void *, uint64_t id)
{
    for (uint64_t &open : s_Open)
        if (open == id)
            open = 0;
}

int NoMdns(Mdns_Browser *)
{
    return 0;
}

bool StartUnit()
{
    if (!FuzzDevices_Start(s_Unit))
        return false;
    static const ShellyHttpTransport transport = {nullptr, Start, Cancel};
    ShellyHttp_SetTransport(&transport);
    g_ShellyService_OpenMdns = NoMdns;
    return Services_InitializeGlobal() == 0 && ShellyService_Initialize() == 0 &&
           ShellyService_Start(g_ShellyService) == 0;
}

// Answers every open request with the body; a completion may open others.
void AnswerAll(const std::string &body, bool failed)
{
    std::vector<uint64_t> now;
    now.swap(s_Open);
    for (uint64_t id : now)
        if (id)
            (void)ShellyHttp_Complete(id, failed ? 0 : 1, failed ? 0 : 200, body.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char previous[4096];
    FuzzDevices_Enter(s_Unit, StartUnit, previous);
    FuzzReader in(data, size);
    const char *type = kTypes[in.U8() % (sizeof kTypes / sizeof kTypes[0])];
    json_t *doc = json_pack("{s:s s:s s:{s:s s:s s:s}}", "name", "fuzzed plug", "model", "SHELLY", "data", "mac",
                            "A8032AB12345", "type", type, "ip", "192.168.1.77");
    VirtualDevice *device = nullptr;
    if (doc && VirtualManager_CreateDevice("SHELLY", doc, &device) == 0 && device) {
        VirtualPoint *control = nullptr;
        for (LinkedListNode *n = device->points.first; n && !control; n = n->next)
            if (((VirtualPoint *)n->item)->direction == 0)
                control = (VirtualPoint *)n->item;
        while (in.Left() >= 2) {
            PlatformClock_Advance((uint64_t)in.U8() * 100);
            const uint8_t flags = in.U8();
            const std::string body = in.Piece();
            if ((flags & 2) && control) {
                ComValue v;
                ComValue_Clear(&v);
                v.type = control->value.type;
                v.value.ui8 = (flags >> 2) & 1;
                (void)ComValue_GetSize(&v);
                (void)VirtualPoint_ReceivedValue(control, &v);
            }
            uint64_t now = 0;
            Platform_ReadMonotonicClock(&now);
            VirtualManager_Work(now);
            (void)ShellyService_Work(g_ShellyService, now);
            AnswerAll(body, flags & 1);
        }
        // As the manager removes a device: its model's context first.
        if (device->model && device->model->destroy)
            (void)device->model->destroy(device->model->context, device->id.text);
        (void)VirtualManager_DestroyDevice(&device, 1);
        // What was still open completes after the device went away.
        AnswerAll("{\"relays\":[{\"ison\":true}]}", false);
    }
    json_decref(doc);
    s_Open.clear();
    FuzzDevices_Leave(previous);
    return 0;
}

// Week schedules as the unit meets them from outside:
//   0  the input is a schedule file "Schedules/<uuid>.json": it is opened,
//      worked through a few seconds of a day, each item's occurrences are
//      listed, it is written out again and read back;
//   1  the input is a request body to the schedules' session, byte 1 (mod 7)
//      choosing the method ("discover", "list", "read", "create", "write",
//      "delete", "item.events"), on a unit without owners with one open
//      schedule that a "write" or "create" may change.
// Input: byte 0 (mod 2) the kind, bytes 1 to 4 the wall clock's second of
// the year 2026, then the rest. The unit's default time-zone rule holds.
// Nothing may crash, and every block an input took is given back.

// fuzz-layer: planning

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <jansson.h>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/WAllocator.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char kUuid[] = "5c5c5c5c-1111-4222-8333-444444444444";
const char *const kMethods[] = {"discover", "list", "read", "create", "write", "delete", "item.events"};

void ScheduleFile(const std::string &text)
{
    const std::string path = std::string("Schedules/") + kUuid + ".json";
    (void)Fuzz_WriteFile(path.c_str(), text.data(), text.size());
    wScheduleV2 *s = nullptr;
    if (wScheduleV2_Initialize(nullptr, kUuid, "Fuzz", nullptr, &s) != 0)
        return;
    for (uint64_t now = 1000; now <= 5000; now += 1000) {
        PlatformClock_Advance(3600 * 1000);
        wScheduleV2_Work(s, now);
    }
    for (LinkedListNode *n = s->items.first; n; n = n->next)
        json_decref(wScheduleV2Item_GetEvents((wScheduleV2Item *)n->item, "2026-03-01", "2026-04-15", 0, 0));
    (void)wScheduleV2_Save(s);
    wScheduleV2_Dispose(s);
    if (wScheduleV2_Initialize(nullptr, kUuid, "Fuzz", nullptr, &s) == 0)
        wScheduleV2_Dispose(s);
}

void Request(uint8_t method, const std::string &body)
{
    if (wSchedulesV2_InitializeGlobal() != 0)
        return;
    wScheduleV2 *s = nullptr;
    (void)wSchedulesV2_OpenOrCreate(g_wSchedulesV2, kUuid, "Fuzz", nullptr, &s);
    ComMessage *m = nullptr;
    if (ComMessage_InitializePtr(ComMessage_Type_Request, 0, &m) == 0) {
        (void)ComValue_SetString(&m->method, kMethods[method % 7], 0);
        m->cryptography.AES_Decrypted = 1;
        json_error_t e;
        json_t *b = json_loadb(body.data(), body.size(), JSON_DECODE_ANY, &e);
        json_t *reply = nullptr;
        (void)wSchedulesV2_JSON_Received(g_wSchedulesV2, m, b, &reply, 0);
        json_decref(reply);
        json_decref(b);
        ComMessage_DisposePtr(&m);
    }
    if (wSchedulesV2_GetSchedule(g_wSchedulesV2, kUuid, &s) == 0)
        for (uint64_t now = 1000; now <= 3000; now += 1000)
            wScheduleV2_Work(s, now);
    wSchedulesV2_DisposeGlobal();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = [] {
        Fuzz_Initialize("CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00");
        return true;
    }();
    if (!started || size < 5)
        return 0;
    const FuzzVolume volume;
    Fuzz_ClearVolume();
    FUZZ_CHECK(Folder_Create("Schedules") >= 0);
    uint32_t second = 0;
    std::memcpy(&second, data + 1, 4);
    PlatformClock_SetWall(kFuzzWallStartMs + (uint64_t)(second % (366u * 86400u)) * 1000);
    const FuzzBlocks blocks;
    if (data[0] % 2 == 0) {
        ScheduleFile(std::string((const char *)data + 5, size - 5));
    } else if (size >= 6) {
        Request(data[5], std::string((const char *)data + 6, size - 6));
    }
    blocks.Check();
    return 0;
}

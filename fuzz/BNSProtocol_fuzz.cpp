// A booking system's replies as the engine meets them: the input is the
// response body, read for its status and payload, and the payload's booking
// list read for two requested resources, and read again as the cached list
// of an old booking folder (times in ms); the input's first line is also
// evaluated as a "fetchFrom" text. The unit's default time-zone rule holds.
// Nothing may crash, and every block an input took is given back.

// fuzz-layer: planning

#include <cstddef>
#include <cstdint>
#include <string>

#include "Libs/BNS/BNSProtocol.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = [] {
        Fuzz_Initialize("CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00");
        g_VeskCore.timezoneApplied = 1;
        return true;
    }();
    if (!started)
        return 0;
    const FuzzBlocks blocks;
    const std::string text((const char *)data, size);
    int code = 0;
    char *msg = nullptr;
    json_t *payload = nullptr;
    if (BNSProtocol_ParseResponse(text.c_str(), &code, &msg, &payload) == 0) {
        static const char *const kResources[] = {"0e000000-0000-4000-8000-00000000000A",
                                                 "0e000000-0000-4000-8000-00000000000b"};
        BookingList list;
        if (BNSProtocol_ParseBookings(payload, kResources, 2, &list) == 0) {
            for (uint32_t i = 1; i < list.count; i++)
                FUZZ_CHECK(list.items[i - 1].start <= list.items[i].start && list.items[i].start < list.items[i].end);
            BNSProtocol_BookingList_Dispose(&list);
        }
        uint32_t invalid = 0, dropped = 0;
        const json_t *array = json_object_get(payload, "list");
        if (json_is_array(array) &&
            BNSProtocol_ReadBookingArray(array, kResources, 2, 1, &list, &invalid, &dropped) == 0) {
            FUZZ_CHECK(list.count + invalid + dropped == json_array_size(array));
            BNSProtocol_BookingList_Dispose(&list);
        }
    }
    WAllocator_Free(msg);
    json_decref(payload);
    uint64_t from = 0;
    const uint64_t now = kFuzzWallStartMs;
    (void)BNSProtocol_ParseFetchFrom(text.substr(0, text.find('\n')).c_str(), now, &from);
    FUZZ_CHECK(from <= now);
    blocks.Check();
    return 0;
}

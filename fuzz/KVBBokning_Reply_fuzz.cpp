// Arbitrary bytes as a booking server's reply to the booking block. Whatever
// the server sends, the kept booking stays consistent: a title of bounded
// length that is always a text, start and end either both from the reply or
// both kept, and nothing left allocated once the block's texts are released.
//
// Input: the reply body as it came.

// fuzz-layer: logic

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Libs/Logics/Blocks/Timing/KVBBokning.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    const int32_t live = g_WAllocator_Test.live;
    Logics_KVBBokning k;
    std::memset(&k, 0, sizeof k);
    FUZZ_CHECK(wString_Initialize(&k.title, 33) == 0);
    k.start = KVBBokning_NONE;
    k.end = KVBBokning_NONE;
    const int r = Logics_KVBBokning_TakeReply(&k, (const char *)data, size);
    FUZZ_CHECK(r >= -3 && r <= 1);
    FUZZ_CHECK(k.title.text != nullptr && std::strlen(k.title.text) <= size);
    FUZZ_CHECK((k.start == KVBBokning_NONE) == (k.end == KVBBokning_NONE) || r == 0);
    if (r == 1)
        FUZZ_CHECK(k.start == KVBBokning_NONE && std::strcmp(k.title.text, "Ingen bokning") == 0);
    wString_Dispose(&k.title);
    FUZZ_CHECK(g_WAllocator_Test.live == live);
    return 0;
}

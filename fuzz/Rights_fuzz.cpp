// Arbitrary text as a rights list: every entry the scanner yields, the match
// of two identities in every slot, and the removal and setting of entries in
// an area of bounded room, which must never be passed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Libs/OwnerTrust/Rights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The text up to the first NUL, as the unit holds it.
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    uuid id;
    uuid_Clear(&id);  // the last entry read, or the nil id when none is
    char perms[Rights_Slots + 1];
    const char *end = text.data() + std::strlen(text.data());
    for (const char *p = text.data(); (p = Rights_GetNext(p, &id, perms)) != nullptr;) {
        if (p > end || std::strlen(perms) != Rights_Slots)
            __builtin_trap();
        for (int slot = 0; slot < Rights_Slots; slot++) {
            const int m = Rights_Match(&id, text.data(), slot);
            if (m < 0 || m > 2)
                __builtin_trap();
        }
    }
    uuid nil;
    uuid_Clear(&nil);
    for (int slot = -1; slot <= Rights_Slots; slot++)
        (void)Rights_Match(&nil, text.data(), slot);

    // Edits in an area with a guard after its room.
    const size_t room = std::strlen(text.data()) + 1 + (size ? data[0] % 64 : 0);
    std::vector<char> area(room + 16, '\x5a');
    std::memcpy(area.data(), text.data(), std::strlen(text.data()) + 1);
    const char *victim = "0a0e0e00-0000-4000-8000-0000000000a1";
    (void)Rights_Remove(area.data(), victim);
    (void)Rights_Set(area.data(), room, victim, "LR!!X");
    (void)Rights_Set(area.data(), room, id.text, "!!!!!");
    if (std::strlen(area.data()) >= room)
        __builtin_trap();
    for (size_t i = room; i < area.size(); i++)
        if (area[i] != '\x5a')
            __builtin_trap();
    return 0;
}

// OwnerTrust_Rights: validation and normalisation of a rights list before it
// is stored, and the rights test of the authorisation.
#include "Libs/OwnerTrust/OwnerTrust_Rights.h"

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/Rights.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstring>

#define RIGHTS_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

namespace {

// Slots are positional: slot i may hold only Rights_Letters[i], 'X' or '!', so a valid letter
// standing in another letter's slot fails the whole list.
bool SlotsWellFormed(const char perms[Rights_Slots + 1])
{
    for (int i = 0; i < Rights_Slots; i++)
        if (perms[i] != Rights_Letters[i] && perms[i] != 'X' && perms[i] != '!')
            return false;
    return true;
}

// Every persistence failure becomes -3, which keeps -1 and -2 free for faults in the text itself.
int Store(const char *text, uint16_t length)
{
    return OwnerTrust_SetRightsRegion(text, length) == 0 ? 0 : -3;
}

}  // namespace

// Each entry goes into a fresh buffer and is stored only after the last one passed, so a refusal
// halfway leaves the stored list as it was.
int OwnerTrust_Rights_SetString(const char *text)
{
    if (!text || !text[0])
        return Store(nullptr, 0);
    // At most 1023 characters pass; the 1024th byte is needed for the final zero.
    if (strnlen(text, OwnerTrust_MaxRights) >= OwnerTrust_MaxRights)
        return -2;
    char *out = static_cast<char *>(WAllocator_Alloc(OwnerTrust_MaxRights));
    if (!out)
        return -3;
    out[0] = '\0';
    int result = 0;
    uuid id;
    char perms[Rights_Slots + 1];
    for (const char *p = text; (p = Rights_GetNext(p, &id, perms)) != nullptr;) {
        if (!SlotsWellFormed(perms)) {
            RIGHTS_LOG(VLOG_WRN, "SetRights refused: malformed permission slot in the ACL");
            result = -1;
            break;
        }
        char canonical[37];
        uuid_ToString(id.data, canonical);
        if (Rights_Set(out, OwnerTrust_MaxRights, canonical, perms) != 0) {
            result = -2;
            break;
        }
    }
    if (result == 0) {
        const size_t n = std::strlen(out);
        // The length includes the final zero, which OwnerTrust_Rights_Authorizes demands. A text
        // in which no entry was found clears the list.
        result = n == 0 ? Store(nullptr, 0) : Store(out, (uint16_t)(n + 1));
    }
    WAllocator_Free(out);
    return result;
}

int OwnerTrust_Rights_GetString(char *out, size_t room)
{
    if (!out || room == 0)
        return -1;
    const char *text = nullptr;
    uint16_t length = 0;
    OwnerTrust_GetRights(&text, &length);
    const size_t n = text && length ? strnlen(text, length) : 0;
    if (n + 1 > room) {
        out[0] = '\0';
        return -2;
    }
    if (n)
        std::memcpy(out, text, n);
    out[n] = '\0';
    return 0;
}

int OwnerTrust_Rights_Authorizes(const uuid *id, int scope)
{
    if (scope != 0 || !id || uuid_IsEmpty(id->data))
        return 0;
    const char *text = nullptr;
    uint16_t length = 0;
    OwnerTrust_GetRights(&text, &length);
    // Rights_Match gets the text without its length, so a region that does not end in zero admits
    // nobody.
    if (!text || length == 0 || text[length - 1] != '\0')
        return 0;
    // One slot with result 2 is enough; the other slots need not match.
    for (int slot = 0; slot < Rights_Slots; slot++)
        if (Rights_Match(id, text, slot) == 2)
            return 1;
    return 0;
}

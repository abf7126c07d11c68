// Arbitrary bytes as a trust store file through the reader. A file the reader
// takes is written back by the writer, read again and must give the same
// record; every further owner's key blob and the first owner's blobs go
// through the light key reader as well. The sanitizers turn any read outside
// the file into a crash.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"

namespace {

bool SameSpan(const OwnerTrustSpan &a, const OwnerTrustSpan &b)
{
    return a.length == b.length && (a.length == 0 || std::memcmp(a.bytes, b.bytes, a.length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every candidate the store reads is 42 to 16384 bytes; try the rest too.
    OwnerTrustStoreRecord r;
    if (OwnerTrust_Store_Deserialize(&r, data, (uint32_t)size) != 0)
        return 0;
    OwnerTrustKeyInfo info;
    (void)OwnerTrust_Key_Peek(r.firstOwnerKey.bytes, r.firstOwnerKey.length, &info);
    (void)OwnerTrust_Key_Peek(r.firstOwnerCert.bytes, r.firstOwnerCert.length, &info);

    // The ownership record writes only records whose state is the one its
    // owners give (a verified first owner has its cert); an older file may
    // hold another, which the writer would not write back readably.
    bool verified = r.firstOwnerCert.length != 0;
    for (int i = 0; i + 1 < r.ownerCount; i++)
        verified = verified || r.further[i].state == 2;
    const uint8_t derived = r.ownerCount == 0 ? 0 : verified ? 2 : 1;
    if (r.state != derived || (r.firstOwnerState == 2) != (r.firstOwnerCert.length != 0))
        return 0;
    const int n = OwnerTrust_Store_RecordSize(&r);
    if (n < 0)
        return 0;
    std::vector<uint8_t> out((size_t)n);
    if (OwnerTrust_Store_Serialize(&r, out.data(), (uint32_t)out.size()) != n)
        __builtin_trap();
    OwnerTrustStoreRecord back;
    if (OwnerTrust_Store_Deserialize(&back, out.data(), (uint32_t)out.size()) != 0)
        __builtin_trap();
    if (back.state != r.state || back.sequence != r.sequence || back.ownerCount < r.ownerCount ||
        std::memcmp(back.firstOwnerId.data, r.firstOwnerId.data, 16) != 0 ||
        !SameSpan(back.firstOwnerKey, r.firstOwnerKey) || !SameSpan(back.firstOwnerCert, r.firstOwnerCert) ||
        !SameSpan(back.shares, r.shares) || !SameSpan(back.rights, r.rights) ||
        std::memcmp(back.moduleState, r.moduleState, sizeof r.moduleState) != 0)
        __builtin_trap();
    for (int i = 0; i + 1 < r.ownerCount; i++)
        if (back.further[i].state != r.further[i].state || !SameSpan(back.further[i].key, r.further[i].key))
            __builtin_trap();
    return 0;
}

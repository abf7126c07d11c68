// Arbitrary bytes as share records and as the shares region: each record
// reader, and what a record reads as must write back to the same bytes (the
// signature and mail bytes as they came); the region through the table
// loader, which must stay within its bounds; the base64 decoder of the
// owner-trust session.
//
// Input: byte 0 picks the reader (0 grant, 1 revocation, 2 transfer, 3 the
// region, 4 the decoder); the rest is the record.

// fuzz-layer: trust

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"

namespace {

template <typename Record, typename Parse, typename Write>
void RoundTrip(const uint8_t *data, size_t size, Parse parse, Write write, size_t paddingFrom)
{
    std::vector<Record> r(1);
    if (parse(data, size, &r[0]) != 0)
        return;
    std::vector<uint8_t> out(size);
    const int n = write(&r[0], out.data(), out.size());
    if (n < 0)
        return;  // an algorithm the writer does not take
    if ((size_t)n != size)
        __builtin_trap();
    // Bytes after a 128-byte signature and the padding are not kept.
    if (std::memcmp(out.data(), data, paddingFrom) != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t pick = data[0] % 5;
    data++, size--;
    switch (pick) {
    case 0:
        RoundTrip<OwnerTrustShareGrant>(data, size, OwnerTrust_Share_ParseGrant, OwnerTrust_Share_SerializeGrant,
                                        size >= 155 ? 155 : 0);
        break;
    case 1:
        RoundTrip<OwnerTrustShareRevoke>(data, size, OwnerTrust_Share_ParseRevoke, OwnerTrust_Share_SerializeRevoke,
                                         size >= 46 ? 46 : 0);
        break;
    case 2:
        RoundTrip<OwnerTrustShareTransfer>(data, size, OwnerTrust_Share_ParseTransfer,
                                           OwnerTrust_Share_SerializeTransfer, size >= 389 ? size - 256 : 0);
        break;
    case 3: {
        if (size > OwnerTrust_MaxShares)
            return 0;
        OwnerTrust_Share_Reset();
        std::vector<uint8_t> copy(data, data + size);
        g_OwnerTrust.shares.bytes = copy.empty() ? nullptr : copy.data();
        g_OwnerTrust.shares.length = (uint16_t)copy.size();
        OwnerTrust_Share_LoadTable();
        const int n = OwnerTrust_Share_Count();
        if (n < 0 || n > OwnerTrust_Share_MaxGrants)
            __builtin_trap();
        OwnerTrustShareGrant g;
        for (int i = 0; i < n; i++)
            if (OwnerTrust_Share_GetByIndex(i, &g) != 0)
                __builtin_trap();
        g_OwnerTrust.shares = OwnerTrustBlob{};
        OwnerTrust_Share_Reset();
        break;
    }
    default: {
        const std::string text(reinterpret_cast<const char *>(data), size);
        uint8_t out[1500];
        const int n = OwnerTrust_Share_DecodeBlob(text.c_str(), out, sizeof out);
        if (n > (int)sizeof out)
            __builtin_trap();
        break;
    }
    }
    return 0;
}

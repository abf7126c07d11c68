// OwnerTrust_Key: the light reader of key blobs.
#include "Libs/OwnerTrust/OwnerTrust_Key.h"

#include "Libs/Encryption/KeyRecordBytes.h"
#include "Libs/crc.h"

#include <cstring>

namespace {

// The check value of key blobs starts from this value.
constexpr uint16_t kBlobCrcInitial = 0xAFAF;

}  // namespace

int OwnerTrust_Key_IsOwnerType(uint8_t keyType)
{
    return keyType == OwnerTrustKeyType_Owner || keyType == OwnerTrustKeyType_Account ||
                   keyType == OwnerTrustKeyType_Team
               ? 1
               : 0;
}

int OwnerTrust_Key_Peek(const uint8_t *bytes, uint32_t length, OwnerTrustKeyInfo *info)
{
    if (!info)
        return -1;
    std::memset(info, 0, sizeof *info);
    uuid_Clear(&info->id);
    if (!bytes || length < 5)
        return -1;
    const uint8_t version = bytes[0];
    if (version < 1 || version > 3)
        return -2;
    uint16_t n = 0, stored = 0;
    Memory_ParseUInt16(bytes + 1, &n);
    if ((uint32_t)n >= length - 4)
        return -3;
    Memory_ParseUInt16(bytes + 3 + n, &stored);
    if (crc16(kBlobCrcInitial, bytes + 3, n) != stored)
        return -4;

    KeyRecordBytes::Reader body{bytes + 3, n, 0, true};
    const uint8_t *id = body.Take(16);
    char mail[65] = {0};
    if (version >= 2) {
        const uint8_t m = body.U8();
        const uint8_t *text = body.Take(m);
        if (!body.ok)
            return -10;
        if (m > 64) {
            if (version == 3)
                return -11;
        } else {
            std::memcpy(mail, text, m);
        }
    }
    const uint8_t keyType = version == 3 ? body.U8() : 0;
    body.Take(8);                // expiry
    body.U16();                  // key size
    body.Take(body.U16());       // key length and key
    const uint16_t signature = body.U16();
    if (!body.ok)
        return -10;

    info->version = version;
    uuid_Set(&info->id, id);
    std::memcpy(info->mail, mail, sizeof mail);
    info->keyType = keyType;
    info->isSigned = signature != 0 ? 1 : 0;
    return 0;
}

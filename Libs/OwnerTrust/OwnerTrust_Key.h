// OwnerTrust_Key: what the ownership record reads of a stored key blob
// without a full RSA parse, and the owner key types.
//
// Key blobs are the byte form of ComPublicKey (Libs/Encryption). The record
// and the trust store keep owners as such blobs; to list owners, to pick the
// trust store's format version and to check a store's further owners they
// need only the version, id, mail, key type and whether a signature is
// present. This light reader walks the blob's fields and checks its CRC; it
// does not touch the RSA key. Logs nothing.
#pragma once

#include <cstdint>

#include "Libs/uuid.h"

// The key types carried by version-3 keys.
enum OwnerTrustKeyType : uint8_t {
    OwnerTrustKeyType_None = 0,  // version 2 and older carry no type
    OwnerTrustKeyType_Device = 1,
    OwnerTrustKeyType_Owner = 2,
    OwnerTrustKeyType_Account = 3,
    OwnerTrustKeyType_Share = 4,
    OwnerTrustKeyType_Team = 5,
};

// 1 for the owner-class key types Owner, Account and Team (2, 3, 5), else 0.
int OwnerTrust_Key_IsOwnerType(uint8_t keyType);

// What the light reader returns.
struct OwnerTrustKeyInfo {
    uint8_t version;   // the blob's version byte, 1 to 3
    uuid id;           // the key's id
    char mail[65];     // zero-terminated; empty when none (or a version-2 mail over 64 bytes)
    uint8_t keyType;   // 0 for versions 1 and 2
    uint8_t isSigned;  // 1 when the signature size field is not 0
};

// Reads a key blob's light fields into *info (zeroed first).
//   0    read
//   -1   no bytes, no info, or fewer than 5 bytes
//   -2   version not 1 to 3
//   -3   the body length is not below length - 4
//   -4   the check value does not match
//   -10  the body ends before a field
//   -11  a version-3 mail longer than 64 bytes
int OwnerTrust_Key_Peek(const uint8_t *bytes, uint32_t length, OwnerTrustKeyInfo *info);

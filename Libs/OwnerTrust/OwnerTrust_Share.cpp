// OwnerTrust_Share: share grants, revocations and transfers, the parsed share
// table and the share test of the request authorisation.
#include "Libs/OwnerTrust/OwnerTrust_Share.h"

#include "Libs/ComID.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/crc.h"

#include <strings.h>

#include <cstring>
#include <vector>

#define SHARE_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

const uint8_t OwnerTrust_Share_GrantLabel[15] = {'V', 'e', 's', 'k', 'S', 'h', 'a', 'r',
                                                 'e', 'G', 'r', 'a', 'n', 't', '1'};
const uint8_t OwnerTrust_Share_RevokeLabel[16] = {'V', 'e', 's', 'k', 'S', 'h', 'a', 'r',
                                                  'e', 'R', 'e', 'v', 'o', 'k', 'e', '1'};
const uint8_t OwnerTrust_Share_TransferLabel[14] = {'V', 'e', 's', 'k', 'T', 'r', 'a',
                                                    'n', 's', 'f', 'e', 'r', '0', '1'};

namespace {

// ---- little-endian fields ---------------------------------------------------------------

uint32_t GetU32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t GetU64(const uint8_t *p)
{
    return (uint64_t)GetU32(p) | (uint64_t)GetU32(p + 4) << 32;
}

void PutU16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void PutU32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

void PutU64(uint8_t *p, uint64_t v)
{
    PutU32(p, (uint32_t)v);
    PutU32(p + 4, (uint32_t)(v >> 32));
}

void GetMail(const uint8_t *field, uint8_t raw[65], char text[65])
{
    std::memcpy(raw, field, 65);
    std::memcpy(text, field, 64);
    text[64] = '\0';
}

uint32_t SignatureLength(uint8_t algorithm)
{
    return algorithm == 1 ? 128 : algorithm == 2 ? 256 : 0;
}

// ---- the table and the cache ---------------------------------------------------------------

OwnerTrustShareTable s_Table;

struct Cache {
    uint8_t valid;
    uuid signer;
    uint8_t fileHash[16];
    uuid grantId;
};
Cache s_Cache;

void (*s_Listener)(void *, int) = nullptr;
void *s_ListenerContext = nullptr;

bool IsNil(const uuid &u)
{
    return uuid_IsEmpty(u.data) != 0;
}

bool ThisDevice(const uuid &id)
{
    uuid own;
    uuid_Clear(&own);
    ComID_ToUUID(&g_VeskCore.deviceId, &own);
    return !IsNil(own) && uuid_Compare(&own, &id) == 0;
}

// -9 while the wall clock is not set, -8 once it reached the expiry, else 0.
int ExpiryCheck(uint64_t expiresAt)
{
    if (expiresAt == 0)
        return 0;
    if (!g_SystemTimeMS_IsSet)
        return OwnerTrust_Share_ClockUnknown;
    return SystemTimeMS(nullptr) / 1000 >= expiresAt ? OwnerTrust_Share_Expired : 0;
}

bool Tombstoned(const OwnerTrustShareTable &t, const uuid &id)
{
    for (int i = 0; i < t.tombstoneCount; i++)
        if (uuid_Compare(&t.tombstones[i], &id) == 0)
            return true;
    return false;
}

int FindGrant(const OwnerTrustShareTable &t, const uuid &id)
{
    for (int i = 0; i < t.grantCount; i++)
        if (uuid_Compare(&t.grants[i].grantId, &id) == 0)
            return i;
    return -1;
}

// The owners in list order, each with a pinned key, tried on the signed
// bytes. The index of the first whose key verifies; -12 none had a key, -4
// none verified.
int OwnerSigner(const uint8_t *body, uint32_t length, uint8_t algorithm, const uint8_t *signature)
{
    const uint32_t n = SignatureLength(algorithm);
    bool tried = false;
    for (int i = 0; i < g_OwnerTrust.ownerCount; i++) {
        ComKey *key = OwnerTrust_GetPinnedSignerKey(&g_OwnerTrust.owners[i].id);
        if (!key)
            continue;
        tried = true;
        if (ComKey_VerifySignature(key, body, length, signature, n) == 0)
            return i;
    }
    return tried ? OwnerTrust_Share_BadSignature : OwnerTrust_Share_NoOwnerKey;
}

bool OwnerVerified(int index)
{
    return g_OwnerTrust.owners[index].state == OwnerTrust_OwnerVerified;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

int OwnerTrust_Share_ParseGrant(const uint8_t *bytes, size_t length, OwnerTrustShareGrant *out)
{
    if (!bytes || !out || length != OwnerTrust_Share_GrantSize)
        return -1;
    *out = OwnerTrustShareGrant{};
    out->version = bytes[0];
    uuid_Set(&out->grantId, bytes + 1);
    out->epoch = GetU32(bytes + 17);
    uuid_Set(&out->deviceId, bytes + 21);
    uuid_Set(&out->recipient, bytes + 37);
    GetMail(bytes + 53, out->mailField, out->mail);
    std::memcpy(out->keyPin, bytes + 118, 16);
    out->scope = GetU32(bytes + 134);
    out->issuedAt = GetU64(bytes + 138);
    out->expiresAt = GetU64(bytes + 146);
    out->signatureAlgorithm = bytes[154];
    std::memcpy(out->signature, bytes + 155, 256);
    return 0;
}

int OwnerTrust_Share_GrantSignBody(const OwnerTrustShareGrant *grant, uint8_t *out, size_t room)
{
    if (!grant || !out)
        return -1;
    if (room < 169)
        return -2;
    uint8_t *p = out;
    std::memcpy(p, OwnerTrust_Share_GrantLabel, 15);
    p += 15;
    p[0] = grant->version;
    std::memcpy(p + 1, grant->grantId.data, 16);
    PutU32(p + 17, grant->epoch);
    std::memcpy(p + 21, grant->deviceId.data, 16);
    std::memcpy(p + 37, grant->recipient.data, 16);
    std::memcpy(p + 53, grant->mailField, 65);
    std::memcpy(p + 118, grant->keyPin, 16);
    PutU32(p + 134, grant->scope);
    PutU64(p + 138, grant->issuedAt);
    PutU64(p + 146, grant->expiresAt);
    return 169;
}

int OwnerTrust_Share_SerializeGrant(const OwnerTrustShareGrant *grant, uint8_t *out, size_t room)
{
    if (!grant || !out)
        return -1;
    if (room < OwnerTrust_Share_GrantSize)
        return -2;
    const uint32_t n = SignatureLength(grant->signatureAlgorithm);
    if (n == 0)
        return -3;
    uint8_t body[169];
    const int b = OwnerTrust_Share_GrantSignBody(grant, body, sizeof body);
    std::memset(out, 0, OwnerTrust_Share_GrantSize);
    std::memcpy(out, body + 15, (size_t)b - 15);
    size_t at = (size_t)b - 15;
    out[at++] = grant->signatureAlgorithm;
    std::memcpy(out + at, grant->signature, n);
    at += 256 + 5;
    if (at != OwnerTrust_Share_GrantSize) {
        SHARE_LOG(VLOG_ERR, "Grant serialize length mismatch: %i", (int)at);
        return -4;
    }
    return (int)at;
}

int OwnerTrust_Share_ParseRevoke(const uint8_t *bytes, size_t length, OwnerTrustShareRevoke *out)
{
    if (!bytes || !out || length != OwnerTrust_Share_RevokeSize)
        return -1;
    *out = OwnerTrustShareRevoke{};
    out->version = bytes[0];
    uuid_Set(&out->deviceId, bytes + 1);
    uuid_Set(&out->grantId, bytes + 17);
    out->epoch = GetU32(bytes + 33);
    out->issuedAt = GetU64(bytes + 37);
    out->signatureAlgorithm = bytes[45];
    std::memcpy(out->signature, bytes + 46, 256);
    return 0;
}

int OwnerTrust_Share_RevokeSignBody(const OwnerTrustShareRevoke *revoke, uint8_t *out, size_t room)
{
    if (!revoke || !out)
        return -1;
    if (room < 61)
        return -2;
    std::memcpy(out, OwnerTrust_Share_RevokeLabel, 16);
    uint8_t *p = out + 16;
    p[0] = revoke->version;
    std::memcpy(p + 1, revoke->deviceId.data, 16);
    std::memcpy(p + 17, revoke->grantId.data, 16);
    PutU32(p + 33, revoke->epoch);
    PutU64(p + 37, revoke->issuedAt);
    return 61;
}

int OwnerTrust_Share_SerializeRevoke(const OwnerTrustShareRevoke *revoke, uint8_t *out, size_t room)
{
    if (!revoke || !out)
        return -1;
    if (room < OwnerTrust_Share_RevokeSize)
        return -2;
    const uint32_t n = SignatureLength(revoke->signatureAlgorithm);
    if (n == 0)
        return -3;
    uint8_t body[61];
    (void)OwnerTrust_Share_RevokeSignBody(revoke, body, sizeof body);
    std::memset(out, 0, OwnerTrust_Share_RevokeSize);
    std::memcpy(out, body + 16, 45);
    out[45] = revoke->signatureAlgorithm;
    std::memcpy(out + 46, revoke->signature, n);
    return (int)OwnerTrust_Share_RevokeSize;
}

int OwnerTrust_Share_ParseTransfer(const uint8_t *bytes, size_t length, OwnerTrustShareTransfer *out)
{
    if (!bytes || !out || length < OwnerTrust_Share_TransferBase)
        return -1;
    const uint16_t n = (uint16_t)(bytes[114] | bytes[115] << 8);
    if (n > OwnerTrust_Share_TransferMaxKey)
        return -2;
    if (length != OwnerTrust_Share_TransferBase + n)
        return -3;
    *out = OwnerTrustShareTransfer{};
    out->version = bytes[0];
    uuid_Set(&out->transferId, bytes + 1);
    uuid_Set(&out->deviceId, bytes + 17);
    uuid_Set(&out->newOwnerId, bytes + 33);
    GetMail(bytes + 49, out->newOwnerMailField, out->newOwnerMail);
    out->keyLength = n;
    std::memcpy(out->key, bytes + 116, n);
    out->issuedAt = GetU64(bytes + 116 + n);
    out->expiry = GetU64(bytes + 124 + n);
    out->signatureAlgorithm = bytes[132 + n];
    std::memcpy(out->signature, bytes + 133 + n, 256);
    return 0;
}

int OwnerTrust_Share_TransferSignBody(const OwnerTrustShareTransfer *transfer, uint8_t *out, size_t room)
{
    if (!transfer || !out || transfer->keyLength > OwnerTrust_Share_TransferMaxKey)
        return -1;
    const size_t n = transfer->keyLength;
    if (room < 146 + n)
        return -2;
    std::memcpy(out, OwnerTrust_Share_TransferLabel, 14);
    uint8_t *p = out + 14;
    p[0] = transfer->version;
    std::memcpy(p + 1, transfer->transferId.data, 16);
    std::memcpy(p + 17, transfer->deviceId.data, 16);
    std::memcpy(p + 33, transfer->newOwnerId.data, 16);
    std::memcpy(p + 49, transfer->newOwnerMailField, 65);
    PutU16(p + 114, transfer->keyLength);
    std::memcpy(p + 116, transfer->key, n);
    PutU64(p + 116 + n, transfer->issuedAt);
    PutU64(p + 124 + n, transfer->expiry);
    return (int)(146 + n);
}

int OwnerTrust_Share_SerializeTransfer(const OwnerTrustShareTransfer *transfer, uint8_t *out, size_t room)
{
    if (!transfer || !out)
        return -1;
    if (transfer->keyLength > OwnerTrust_Share_TransferMaxKey)
        return -3;
    const size_t n = transfer->keyLength;
    if (room < OwnerTrust_Share_TransferBase + n)
        return -2;
    const uint32_t s = SignatureLength(transfer->signatureAlgorithm);
    if (s == 0)
        return -3;
    std::vector<uint8_t> body(146 + n);
    if (OwnerTrust_Share_TransferSignBody(transfer, body.data(), body.size()) != (int)(146 + n))
        return -4;
    std::memset(out, 0, OwnerTrust_Share_TransferBase + n);
    std::memcpy(out, body.data() + 14, 132 + n);
    out[132 + n] = transfer->signatureAlgorithm;
    std::memcpy(out + 133 + n, transfer->signature, s);
    return (int)(OwnerTrust_Share_TransferBase + n);
}

const char *OwnerTrust_Share_ErrorText(int code)
{
    static const char *const texts[] = {
        "bad format",     "wrong device",     "unknown scope",    "bad signature",        "not verified",
        "revoked",        "stale epoch",      "expired",          "clock unknown",        "table full",
        "tombstones full", "no owner key",    "bad owner key",    "same owner",           "persist failed",
        "cloud required", "no invite",        "invite expired",   "already enrolled",     "transfer unsupported",
        "is owner",       "same network",
    };
    if (code < -22 || code > -1)
        return "refused";
    return texts[-code - 1];
}

// ---- the table ---------------------------------------------------------------------------------

void OwnerTrust_Share_DropCache(void)
{
    s_Cache = Cache{};
}

void OwnerTrust_Share_Invalidate(void)
{
    s_Table = OwnerTrustShareTable{};
    OwnerTrust_Share_DropCache();
}

void OwnerTrust_Share_Reset(void)
{
    OwnerTrust_Share_Invalidate();
    s_Listener = nullptr;
    s_ListenerContext = nullptr;
}

void OwnerTrust_Share_LoadTable(void)
{
    const OwnerTrustBlob &region = g_OwnerTrust.shares;
    const uint16_t length = region.bytes ? region.length : 0;
    // The full 16-bit check: started from 1 it would keep a single bit, and
    // a region rewritten at the same length would then often look unchanged.
    const uint16_t check = length ? crc16(0xFFFF, region.bytes, length) : 0;
    if (s_Table.loaded && s_Table.regionLength == length && s_Table.regionCheck == check)
        return;
    s_Table = OwnerTrustShareTable{};
    s_Table.loaded = 1;
    s_Table.regionLength = length;
    s_Table.regionCheck = check;
    OwnerTrust_Share_DropCache();
    if (length == 0)
        return;
    const uint8_t *p = region.bytes;
    if (length < 16 || length > OwnerTrust_MaxShares) {
        SHARE_LOG(VLOG_WRN, "Shares region has an impossible length (%i) — loading empty", (int)length);
        return;
    }
    if (p[0] != 1) {
        SHARE_LOG(VLOG_WRN, "Shares region version %u is not %u — loading empty", (unsigned)p[0], 1u);
        return;
    }
    const unsigned g = p[5], t = p[6];
    if (g > (unsigned)OwnerTrust_Share_MaxGrants || t > (unsigned)OwnerTrust_Share_MaxTombstones) {
        SHARE_LOG(VLOG_WRN, "Shares region declares %u grants / %u tombstones — over the bound, loading empty", g, t);
        return;
    }
    const int expected = (int)(16 + OwnerTrust_Share_GrantSize * g + 16 * t);
    if ((int)length != expected) {
        SHARE_LOG(VLOG_WRN, "Shares region length %i does not match its counts (%i) — loading empty", (int)length,
                  expected);
        return;
    }
    OwnerTrustShareTable t2 = s_Table;
    for (unsigned i = 0; i < g; i++) {
        if (OwnerTrust_Share_ParseGrant(p + 16 + OwnerTrust_Share_GrantSize * i, OwnerTrust_Share_GrantSize,
                                        &t2.grants[i]) != 0) {
            SHARE_LOG(VLOG_WRN, "Shares region grant %i is unparseable — loading empty", (int)i);
            return;
        }
    }
    const uint8_t *stones = p + 16 + OwnerTrust_Share_GrantSize * g;
    for (unsigned i = 0; i < t; i++)
        uuid_Set(&t2.tombstones[i], stones + 16 * i);
    t2.grantCount = (uint8_t)g;
    t2.tombstoneCount = (uint8_t)t;
    t2.epoch = GetU32(p + 1);
    s_Table = t2;
}

int OwnerTrust_Share_Commit(const OwnerTrustShareTable *table)
{
    if (!table)
        return OwnerTrust_Share_PersistFailed;
    const size_t length = 16 + OwnerTrust_Share_GrantSize * table->grantCount + 16u * table->tombstoneCount;
    if (length > OwnerTrust_MaxShares || table->grantCount > OwnerTrust_Share_MaxGrants ||
        table->tombstoneCount > OwnerTrust_Share_MaxTombstones) {
        SHARE_LOG(VLOG_ERR, "Could not pack the shares region: %i", (int)length);
        return OwnerTrust_Share_PersistFailed;
    }
    std::vector<uint8_t> region(length, 0);
    region[0] = 1;
    PutU32(&region[1], table->epoch);
    region[5] = table->grantCount;
    region[6] = table->tombstoneCount;
    size_t at = 16;
    for (int i = 0; i < table->grantCount; i++) {
        const int r = OwnerTrust_Share_SerializeGrant(&table->grants[i], &region[at], length - at);
        if (r != (int)OwnerTrust_Share_GrantSize) {
            SHARE_LOG(VLOG_ERR, "Could not pack the shares region: %i", r);
            return OwnerTrust_Share_PersistFailed;
        }
        at += OwnerTrust_Share_GrantSize;
    }
    for (int i = 0; i < table->tombstoneCount; i++, at += 16)
        std::memcpy(&region[at], table->tombstones[i].data, 16);
    const int r = OwnerTrust_SetSharesRegion(region.data(), (uint16_t)length);
    if (r != 0) {
        SHARE_LOG(VLOG_ERR, "Could not persist the shares region: %i", r);
        return OwnerTrust_Share_PersistFailed;
    }
    OwnerTrust_Share_Invalidate();
    OwnerTrust_Share_LoadTable();
    return 0;
}

int OwnerTrust_Share_Count(void)
{
    OwnerTrust_Share_LoadTable();
    return s_Table.grantCount;
}

uint32_t OwnerTrust_Share_GetEpoch(void)
{
    OwnerTrust_Share_LoadTable();
    return s_Table.epoch;
}

int OwnerTrust_Share_GetByIndex(int index, OwnerTrustShareGrant *out)
{
    OwnerTrust_Share_LoadTable();
    if (!out || index < 0 || index >= s_Table.grantCount)
        return -1;
    *out = s_Table.grants[index];
    return 0;
}

int OwnerTrust_Share_IsLive(const OwnerTrustShareGrant *grant)
{
    if (!grant)
        return 0;
    OwnerTrust_Share_LoadTable();
    if (grant->epoch != s_Table.epoch || Tombstoned(s_Table, grant->grantId))
        return 0;
    if (ExpiryCheck(grant->expiresAt) != 0)
        return 0;
    return grant->scope >= 1 && grant->scope <= 3 && (grant->scope & 1) ? 1 : 0;
}

void OwnerTrust_Share_SetChangeCallback(void (*callback)(void *context, int value), void *context)
{
    s_Listener = callback;
    s_ListenerContext = callback ? context : nullptr;
}

void OwnerTrust_Share_NotifyChange(void *, int value)
{
    if (s_Listener)
        s_Listener(s_ListenerContext, value);
}

// ---- grants -------------------------------------------------------------------------------------

int OwnerTrust_Share_ValidateGrant(const OwnerTrustShareGrant *grant)
{
    if (!grant || grant->version != 1)
        return OwnerTrust_Share_BadFormat;
    if (OwnerTrust_GetState() != OwnerTrustState_Owned)
        return OwnerTrust_Share_NotVerified;
    if (!ThisDevice(grant->deviceId))
        return OwnerTrust_Share_WrongDevice;
    if (grant->scope < 1 || grant->scope > 3)
        return OwnerTrust_Share_UnknownScope;
    if (grant->mail[0] == '\0' || IsNil(grant->grantId) || SignatureLength(grant->signatureAlgorithm) == 0)
        return OwnerTrust_Share_BadFormat;
    const int expiry = ExpiryCheck(grant->expiresAt);
    if (expiry != 0)
        return expiry;
    uint8_t body[169];
    (void)OwnerTrust_Share_GrantSignBody(grant, body, sizeof body);
    const int signer = OwnerSigner(body, sizeof body, grant->signatureAlgorithm, grant->signature);
    if (signer == OwnerTrust_Share_BadSignature)
        SHARE_LOG(VLOG_WRN, "Share grant refused: no verified owner's signature covers it");
    if (signer < 0)
        return signer;
    return OwnerVerified(signer) ? 0 : OwnerTrust_Share_NotVerified;
}

int OwnerTrust_Share_Install(const uint8_t *bytes, size_t length)
{
    OwnerTrustShareGrant grant;
    if (length != OwnerTrust_Share_GrantSize || OwnerTrust_Share_ParseGrant(bytes, length, &grant) != 0)
        return OwnerTrust_Share_BadFormat;
    const int valid = OwnerTrust_Share_ValidateGrant(&grant);
    if (valid != 0)
        return valid;
    OwnerTrust_Share_LoadTable();
    if (Tombstoned(s_Table, grant.grantId))
        return OwnerTrust_Share_Revoked;
    if (grant.epoch != s_Table.epoch)
        return OwnerTrust_Share_StaleEpoch;
    if (FindGrant(s_Table, grant.grantId) >= 0)
        return 0;
    if (s_Table.grantCount >= OwnerTrust_Share_MaxGrants) {
        SHARE_LOG(VLOG_WRN, "Share table is full (%i grants) — refusing the install (never evicting)",
                  (int)s_Table.grantCount);
        return OwnerTrust_Share_TableFull;
    }
    OwnerTrustShareTable copy = s_Table;
    copy.grants[copy.grantCount++] = grant;
    return OwnerTrust_Share_Commit(&copy);
}

// ---- revocations ---------------------------------------------------------------------------------

int OwnerTrust_Share_Revoke(const uint8_t *bytes, size_t length)
{
    OwnerTrustShareRevoke revoke;
    if (length != OwnerTrust_Share_RevokeSize || OwnerTrust_Share_ParseRevoke(bytes, length, &revoke) != 0 ||
        revoke.version != 1)
        return OwnerTrust_Share_BadFormat;
    if (OwnerTrust_OwnerCount() == 0)
        return OwnerTrust_Share_NotVerified;
    if (!ThisDevice(revoke.deviceId))
        return OwnerTrust_Share_WrongDevice;
    if (SignatureLength(revoke.signatureAlgorithm) == 0)
        return OwnerTrust_Share_BadFormat;
    uint8_t body[61];
    (void)OwnerTrust_Share_RevokeSignBody(&revoke, body, sizeof body);
    const int signer = OwnerSigner(body, sizeof body, revoke.signatureAlgorithm, revoke.signature);
    if (signer == OwnerTrust_Share_BadSignature)
        SHARE_LOG(VLOG_WRN, "Revocation refused: no owner's signature covers it");
    if (signer < 0)
        return signer;

    OwnerTrust_Share_LoadTable();
    OwnerTrustShareTable copy = s_Table;
    if (IsNil(revoke.grantId)) {
        if (copy.epoch >= revoke.epoch)
            return copy.epoch == revoke.epoch && copy.grantCount == 0 && copy.tombstoneCount == 0
                       ? 0
                       : OwnerTrust_Share_StaleEpoch;
        copy.epoch = revoke.epoch;
        copy.grantCount = 0;
        copy.tombstoneCount = 0;
    } else {
        if (Tombstoned(copy, revoke.grantId))
            return 0;
        if (copy.tombstoneCount >= OwnerTrust_Share_MaxTombstones) {
            SHARE_LOG(VLOG_WRN, "Tombstone ring is full (%i) — refusing; the escape is revoke-all (§6)",
                      (int)copy.tombstoneCount);
            return OwnerTrust_Share_TombstonesFull;
        }
        const int at = FindGrant(copy, revoke.grantId);
        if (at >= 0) {
            for (int i = at; i + 1 < copy.grantCount; i++)
                copy.grants[i] = copy.grants[i + 1];
            copy.grantCount--;
        }
        copy.tombstones[copy.tombstoneCount++] = revoke.grantId;
    }
    const int r = OwnerTrust_Share_Commit(&copy);
    if (r == 0)
        OwnerTrust_Share_NotifyChange(nullptr, 0);
    return r;
}

// ---- transfers -----------------------------------------------------------------------------------

namespace {

// 1 when both keys export the same public DER.
bool SamePublicKey(const ComKey *a, const ComKey *b)
{
    uint8_t da[600], db[600];
    uint32_t la = 0, lb = 0;
    if (!a || !b || ComKey_ToBytes(a, ComKey_Export_Public, da, sizeof da, &la) != 0 ||
        ComKey_ToBytes(b, ComKey_Export_Public, db, sizeof db, &lb) != 0)
        return false;
    return la == lb && std::memcmp(da, db, la) == 0;
}

}  // namespace

int OwnerTrust_Share_Transfer(const uint8_t *bytes, size_t length)
{
    std::vector<OwnerTrustShareTransfer> holder(1);  // 1.7 KB: kept off the stack
    OwnerTrustShareTransfer &t = holder[0];
    if (!bytes || length < OwnerTrust_Share_TransferBase || OwnerTrust_Share_ParseTransfer(bytes, length, &t) != 0 ||
        t.version != 1)
        return OwnerTrust_Share_BadFormat;
    if (OwnerTrust_GetState() != OwnerTrustState_Owned)
        return OwnerTrust_Share_NotVerified;
    if (!ThisDevice(t.deviceId))
        return OwnerTrust_Share_WrongDevice;
    if (IsNil(t.newOwnerId) || t.newOwnerMail[0] == '\0')
        return OwnerTrust_Share_BadFormat;
    const int expiry = ExpiryCheck(t.expiry);
    if (expiry != 0)
        return expiry;
    if (OwnerTrust_OwnerCount() == 0)
        return OwnerTrust_Share_NoOwnerKey;
    if (SignatureLength(t.signatureAlgorithm) == 0)
        return OwnerTrust_Share_BadFormat;
    if (t.keyLength == 0)
        return OwnerTrust_Share_BadOwnerKey;

    ComPublicKey key;
    if (ComPublicKey_Initialize(&key, nullptr, 0) < 0)
        return OwnerTrust_Share_PersistFailed;
    const bool parsed = OwnerTrust_Key_FromBlob(&key, t.key, t.keyLength) == 0 && ComPublicKey_IsValid(&key) == 1;
    int result = 0;
    const int newOwner = OwnerTrust_FindOwner(&t.newOwnerId);
    if (parsed && newOwner >= 0 &&
        SamePublicKey(OwnerTrust_GetPinnedSignerKey(&t.newOwnerId), ComPublicKey_GetKey(&key))) {
        ComPublicKey_Dispose(&key);
        return OwnerTrust_Share_SameOwner;
    }
    std::vector<uint8_t> body(146 + t.keyLength);
    (void)OwnerTrust_Share_TransferSignBody(&t, body.data(), body.size());
    const int signer = OwnerSigner(body.data(), (uint32_t)body.size(), t.signatureAlgorithm, t.signature);
    if (signer == OwnerTrust_Share_BadSignature)
        SHARE_LOG(VLOG_WRN, "Owner transfer refused: no verified owner's signature covers it");
    if (signer < 0)
        result = signer;
    else if (!OwnerVerified(signer))
        result = OwnerTrust_Share_NotVerified;
    else if (!parsed) {
        SHARE_LOG(VLOG_WRN, "Owner transfer refused: the embedded owner key does not parse");
        result = OwnerTrust_Share_BadOwnerKey;
    } else if (key.version < 3 || !OwnerTrust_Key_IsOwnerType(key.keyType)) {
        SHARE_LOG(VLOG_WRN, "Owner transfer refused: the embedded key is not an owner-class key (v%u type %u)",
                  (unsigned)key.version, (unsigned)key.keyType);
        result = OwnerTrust_Share_BadOwnerKey;
    } else if (uuid_Compare(&key.id, &t.newOwnerId) != 0) {
        SHARE_LOG(VLOG_WRN, "Owner transfer refused: the embedded key is not newOwnerId's");
        result = OwnerTrust_Share_BadOwnerKey;
    } else if (strcasecmp(key.mail, t.newOwnerMail) != 0) {
        SHARE_LOG(VLOG_WRN, "Owner transfer refused: newOwnerMail does not match the embedded key's mail");
        result = OwnerTrust_Share_BadOwnerKey;
    } else if (newOwner < 0) {
        SHARE_LOG(VLOG_WRN,
                  "Owner transfer to %s refused: owner transfer is disabled on every module (ZizavAdaduDA PRD12 "
                  "D12-5) — only a same-uuid key rotation is accepted. Ownership changes by factory reset "
                  "(single-owner) or at the device with UnsafeMode open (multi-owner).",
                  t.newOwnerId.text);
        result = OwnerTrust_Share_TransferUnsupported;
    } else if (uuid_Compare(&g_OwnerTrust.owners[signer].id, &t.newOwnerId) != 0) {
        SHARE_LOG(VLOG_WRN,
                  "Owner transfer refused: %s is a co-owner's identity — an owner may not replace another owner's key",
                  t.newOwnerId.text);
        result = OwnerTrust_Share_SameOwner;
    } else {
        const uuid signerId = g_OwnerTrust.owners[signer].id;
        const int r = OwnerTrust_ReplaceOwnerKeyEx(&signerId, &key, 2);
        if (r != 0) {
            SHARE_LOG(VLOG_ERR, "Owner transfer could not be applied (%i) — nothing changed", r);
            result = r == -3 ? OwnerTrust_Share_SameOwner
                     : r == -4 ? OwnerTrust_Share_BadOwnerKey
                               : OwnerTrust_Share_PersistFailed;
        } else {
            OwnerTrust_Authorize_InvalidatePin();
            OwnerTrust_Share_Invalidate();
            OwnerTrust_Share_NotifyChange(nullptr, 0);
        }
    }
    ComPublicKey_Dispose(&key);
    return result;
}

// ---- the share test of the authorisation ---------------------------------------------------------

namespace {

bool CachedGrantLive(const uuid &grantId)
{
    const int at = FindGrant(s_Table, grantId);
    return at >= 0 && OwnerTrust_Share_IsLive(&s_Table.grants[at]) == 1;
}

}  // namespace

int OwnerTrust_Share_ResolveForAuthorize(const uuid *signer, int scope)
{
    if (scope != 0 || !signer || IsNil(*signer) || OwnerTrust_GetState() != OwnerTrustState_Owned ||
        OwnerTrust_IsOwner(signer))
        return 0;
    OwnerTrust_Share_LoadTable();
    if (s_Table.grantCount == 0)
        return 0;

    uint8_t fileHash[16];
    const bool hashed = ComPublicKey_GetHashFromFile(signer->text, fileHash) == 0;
    if (s_Cache.valid && hashed && uuid_Compare(&s_Cache.signer, signer) == 0 &&
        std::memcmp(s_Cache.fileHash, fileHash, 16) == 0 && CachedGrantLive(s_Cache.grantId))
        return 1;

    ComPublicKey *key = nullptr;
    if (ComPublicKey_InitializePtr(signer->text, 0, &key) != 1 || ComPublicKey_IsValid(key) != 1) {
        ComPublicKey_DisposePtr(&key);
        return 0;
    }
    const int master = OwnerTrust_VerifyOwnerCert(key);
    const int device = master == 0 ? 0 : OwnerTrust_VerifyShareCert(key);
    if (master != 0 && device != 0) {
        SHARE_LOG(VLOG_WRN, "Share resolve: %s chains to neither the masterkey (%i) nor this device (%i) — denying",
                  signer->text, master, device);
        ComPublicKey_DisposePtr(&key);
        return 0;
    }
    uint8_t keyHash[16];
    if (ComPublicKey_GetHash(key, keyHash) != 0) {
        ComPublicKey_DisposePtr(&key);
        return 0;
    }
    static const uint8_t zero[16] = {};
    const OwnerTrustShareGrant *taken = nullptr;
    for (int i = 0; i < s_Table.grantCount && !taken; i++) {
        const OwnerTrustShareGrant &g = s_Table.grants[i];
        const bool matches = IsNil(g.recipient) ? g.mail[0] != '\0' && strcasecmp(g.mail, key->mail) == 0
                                                : uuid_Compare(&g.recipient, signer) == 0;
        if (!matches)
            continue;
        if (std::memcmp(g.keyPin, zero, 16) == 0 || std::memcmp(g.keyPin, keyHash, 16) == 0)
            taken = &g;
        else
            SHARE_LOG(VLOG_WRN, "Share grant %s matched %s but its key pin does not — refusing", g.grantId.text,
                      signer->text);
    }
    ComPublicKey_DisposePtr(&key);
    if (!taken || OwnerTrust_Share_IsLive(taken) != 1)
        return 0;
    if (hashed) {
        s_Cache.valid = 1;
        s_Cache.signer = *signer;
        std::memcpy(s_Cache.fileHash, fileHash, 16);
        s_Cache.grantId = taken->grantId;
    }
    return 1;
}

int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t *id)
{
    if (!id || uuid_IsEmpty(id))
        return 0;
    OwnerTrust_Share_LoadTable();
    for (int i = 0; i < s_Table.grantCount; i++)
        if (std::memcmp(s_Table.grants[i].recipient.data, id, 16) == 0 &&
            OwnerTrust_Share_IsLive(&s_Table.grants[i]) == 1)
            return 1;
    return 0;
}

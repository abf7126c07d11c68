// OwnerTrust_Share: share grants, revocations and transfers, the parsed share
// table and the share test of the request authorisation.
#include "Libs/OwnerTrust/OwnerTrust_Share.h"

#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/base64.h"
#include "Libs/wCom/Client/CoreSession.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/MD5.h"
#include "Libs/WAllocator.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/crc.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define SHARE_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

// Each label opens the signed bytes of one record kind, so a signature over a grant can't be
// presented as one over a revocation or a transfer. The labels carry no final zero, and their
// sizes 15, 16 and 14 are part of the body lengths 169, 61 and 146 + key length used below.
// Changing a label invalidates every signature made with it.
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
    // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 as an
    // int would overflow. Reading bytewise also needs no alignment. The bytes 01 02 00 00 give
    // 0x0201, which is 513.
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

// Keeps the field twice. The raw 65 bytes go back into the signed body unchanged, whatever follows
// the text's zero, while the text copy is for comparing and printing. Its last byte is forced to
// zero, so a field without a terminator yields 64 characters and no overread.
void GetMail(const uint8_t *field, uint8_t raw[65], char text[65])
{
    std::memcpy(raw, field, 65);
    std::memcpy(text, field, 64);
    text[64] = '\0';
}

// Algorithm 1 has 128 signature bytes, algorithm 2 has 256. The 0 for anything else doubles as the
// test for an unknown algorithm, which the callers make before they verify or serialise.
uint32_t SignatureLength(uint8_t algorithm)
{
    return algorithm == 1 ? 128 : algorithm == 2 ? 256 : 0;
}

// ---- the table and the cache ---------------------------------------------------------------

OwnerTrustShareTable s_Table;

// The last successful answer of OwnerTrust_Share_ResolveForAuthorize, one entry in all. It is tied
// to the hash of the signer's key file, so a replaced file misses. It holds the grant's id instead
// of a pointer because table entries move. Refusals are not remembered.
struct Cache {
    uint8_t valid;
    uuid signer;
    uint8_t fileHash[16];
    uuid grantId;
};
Cache s_Cache;

// One listener at a time; setting another replaces it.
void (*s_Listener)(void *, int) = nullptr;
void *s_ListenerContext = nullptr;

bool IsNil(const uuid &u)
{
    return uuid_IsEmpty(u.data) != 0;
}

// A unit whose own id comes out nil matches no record, so a record with an all-zero device id is
// not taken for its own.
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
    // An expiry of 0 means none, and this comes before the clock test so that grants without
    // expiry keep working while the time is unknown.
    if (expiresAt == 0)
        return 0;
    if (!g_SystemTimeMS_IsSet)
        return OwnerTrust_Share_ClockUnknown;
    // Milliseconds are cut to whole seconds and the expiry second itself counts as expired: with
    // expiresAt 1000, 999999 ms still passes and 1000000 ms does not.
    return SystemTimeMS(nullptr) / 1000 >= expiresAt ? OwnerTrust_Share_Expired : 0;
}

bool Tombstoned(const OwnerTrustShareTable &t, const uuid &id)
{
    for (int i = 0; i < t.tombstoneCount; i++)
        if (uuid_Compare(&t.tombstones[i], &id) == 0)
            return true;
    return false;
}

// The index holds only until the table is next changed or reloaded; a removal shifts later grants
// down.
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
    // The owner's state plays no part here. Callers that need a verified owner pass the returned
    // index to OwnerVerified. Since both failures are negative, callers test for a result below 0.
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

// The index must be one OwnerSigner returned, with the owner list unchanged since; there is no
// range check.
bool OwnerVerified(int index)
{
    return g_OwnerTrust.owners[index].state == OwnerTrust_OwnerVerified;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

int OwnerTrust_Share_ParseGrant(const uint8_t *bytes, size_t length, OwnerTrustShareGrant *out)
{
    // Checks nothing but the exact size, so version, scope and signature still have to be judged
    // by OwnerTrust_Share_ValidateGrant. The table loader uses the same parser for stored grants.
    // All integers are little-endian at fixed offsets, and the bytes after offset 410 are not
    // read.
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
    // The slot is 256 bytes for either algorithm; with algorithm 1 only the first 128 count when
    // verifying.
    std::memcpy(out->signature, bytes + 155, 256);
    return 0;
}

// Builds the bytes an owner signs: the label, then the first 154 bytes of the record layout, 15 +
// 154 = 169. Everything ahead of the algorithm byte is covered; the algorithm and the signature
// are not.
int OwnerTrust_Share_GrantSignBody(const OwnerTrustShareGrant *grant, uint8_t *out, size_t room)
{
    if (!grant || !out)
        return -1;
    if (room < 169)
        return -2;
    uint8_t *p = out;
    std::memcpy(p, OwnerTrust_Share_GrantLabel, 15);
    // With p moved past the label, the offsets below equal those in OwnerTrust_Share_ParseGrant.
    // The two lists must be changed together, or a grant that was parsed no longer verifies.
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

// Takes the record fields from the sign body without its label, so the stored form and the signed
// form have one source. The unknown-algorithm refusal comes before anything is written to out.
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
    // Zeroing first gives fixed content to the rest of a 128-byte signature's slot and to the five
    // tail bytes.
    std::memset(out, 0, OwnerTrust_Share_GrantSize);
    std::memcpy(out, body + 15, (size_t)b - 15);
    size_t at = (size_t)b - 15;
    out[at++] = grant->signatureAlgorithm;
    std::memcpy(out + at, grant->signature, n);
    // Steps over the whole signature slot and the tail, whatever n is: 154 + 1 + 256 + 5 = 416.
    // The check after it catches a record size changed in one place only.
    at += 256 + 5;
    if (at != OwnerTrust_Share_GrantSize) {
        SHARE_LOG(VLOG_ERR, "Grant serialize length mismatch: %i", (int)at);
        return -4;
    }
    return (int)at;
}

// A nil grantId parses normally, since that is how a revoke-all is written. As with grants, the
// version and signature are left to the caller.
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
    // The label's 16 bytes plus the 45 bytes of the record ahead of the algorithm byte make 61.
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
    // The 45 bytes behind the label are the record's own start; the algorithm follows at offset 45
    // and the signature at 46.
    std::memcpy(out, body + 16, 45);
    out[45] = revoke->signatureAlgorithm;
    std::memcpy(out + 46, revoke->signature, n);
    return (int)OwnerTrust_Share_RevokeSize;
}

int OwnerTrust_Share_ParseTransfer(const uint8_t *bytes, size_t length, OwnerTrustShareTransfer *out)
{
    if (!bytes || !out || length < OwnerTrust_Share_TransferBase)
        return -1;
    // The base size was checked first, so bytes 114 and 115 exist before the key length is read
    // from them.
    const uint16_t n = (uint16_t)(bytes[114] | bytes[115] << 8);
    // The key has a fixed array, so its length is bounded before the exact-size test and the copy.
    // Everything behind the key moves with n: with n = 300 issuedAt is at 416, expiry at 424, the
    // algorithm at 432 and the signature from 433, 689 bytes in all.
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
    // A record filled in by hand may carry any keyLength, so it is bounded here too before that
    // many bytes of the key array are read.
    if (!transfer || !out || transfer->keyLength > OwnerTrust_Share_TransferMaxKey)
        return -1;
    const size_t n = transfer->keyLength;
    // 14 label bytes plus 132 fixed record bytes give 146, and the key adds n.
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
    // -3 stands for a key that is too long as well as, further down, for an unknown algorithm.
    if (transfer->keyLength > OwnerTrust_Share_TransferMaxKey)
        return -3;
    const size_t n = transfer->keyLength;
    if (room < OwnerTrust_Share_TransferBase + n)
        return -2;
    const uint32_t s = SignatureLength(transfer->signatureAlgorithm);
    if (s == 0)
        return -3;
    // The body's size depends on the key, hence the heap buffer. It drops its 14 label bytes when
    // copied, leaving the 132 + n bytes that precede the algorithm.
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
    // Position is meaning: code -5 reads texts[4], "not verified". A new code goes at the end of
    // the table and moves the -22 bound along; a text inserted in the middle would shift all later
    // ones.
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

// Clearing the loaded mark makes the next OwnerTrust_Share_LoadTable parse the region again. The
// cached answer goes too, as it was given from the old table.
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

// Brings s_Table in line with the region in the ownership record. The functions that read the
// table call it first, and it costs one CRC while nothing changed. A reload overwrites s_Table in
// place, so a pointer into it is good only as long as the region stays the same.
void OwnerTrust_Share_LoadTable(void)
{
    const OwnerTrustBlob &region = g_OwnerTrust.shares;
    const uint16_t length = region.bytes ? region.length : 0;
    // The full 16-bit check: started from 1 it would keep a single bit, and
    // a region rewritten at the same length would then often look unchanged.
    const uint16_t check = length ? crc16(0xFFFF, region.bytes, length) : 0;
    if (s_Table.loaded && s_Table.regionLength == length && s_Table.regionCheck == check)
        return;
    // The empty table is marked loaded, with this region's length and check, before the content is
    // looked at. A malformed region therefore counts as no shares at epoch 0 and is logged once,
    // not on every call, until its bytes change.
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
    // The 16-byte header holds the version at 0, the epoch at 1 to 4, the grant count at 5 and the
    // tombstone count at 6. Both counts are bounded here because they index fixed arrays below.
    const unsigned g = p[5], t = p[6];
    if (g > (unsigned)OwnerTrust_Share_MaxGrants || t > (unsigned)OwnerTrust_Share_MaxTombstones) {
        SHARE_LOG(VLOG_WRN, "Shares region declares %u grants / %u tombstones — over the bound, loading empty", g, t);
        return;
    }
    // The counts must account for every byte: 2 grants and 3 tombstones need 16 + 2 * 416 + 3 * 16
    // = 896. After this test the reads below stay inside the region.
    const int expected = (int)(16 + OwnerTrust_Share_GrantSize * g + 16 * t);
    if ((int)length != expected) {
        SHARE_LOG(VLOG_WRN, "Shares region length %i does not match its counts (%i) — loading empty", (int)length,
                  expected);
        return;
    }
    // Parsed into a copy that is assigned at the very end, so a grant that fails midway leaves the
    // empty table and not half a list.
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

// The one way a changed table takes effect. Callers edit a copy of s_Table and pass it here; it is
// packed, persisted, and then read back from the record. When any step fails, s_Table still holds
// the old state, so callers have nothing to undo in memory.
int OwnerTrust_Share_Commit(const OwnerTrustShareTable *table)
{
    if (!table)
        return OwnerTrust_Share_PersistFailed;
    const size_t length = 16 + OwnerTrust_Share_GrantSize * table->grantCount + 16u * table->tombstoneCount;
    // The counts are held to the same bounds the loader applies, since a region beyond them would
    // be written and then load as empty.
    if (length > OwnerTrust_MaxShares || table->grantCount > OwnerTrust_Share_MaxGrants ||
        table->tombstoneCount > OwnerTrust_Share_MaxTombstones) {
        SHARE_LOG(VLOG_ERR, "Could not pack the shares region: %i", (int)length);
        return OwnerTrust_Share_PersistFailed;
    }
    // The zero fill also sets header bytes 7 to 15, which nothing below writes.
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
    // Dropping the table first forces a real parse and clears the cached answer. From here on
    // s_Table is what the record holds, and earlier pointers into it must not be used.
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

// Hands out a copy, so the caller may keep it across later changes. An index past the end gives
// -1, which ends a loop over the grants.
int OwnerTrust_Share_GetByIndex(int index, OwnerTrustShareGrant *out)
{
    OwnerTrust_Share_LoadTable();
    if (!out || index < 0 || index >= s_Table.grantCount)
        return -1;
    *out = s_Table.grants[index];
    return 0;
}

// Judges the grant from its own fields against the current epoch and tombstones; it does not ask
// whether the grant is in the table. Callers pass pointers into s_Table, which works because the
// reload below does nothing while the region is unchanged.
int OwnerTrust_Share_IsLive(const OwnerTrustShareGrant *grant)
{
    if (!grant)
        return 0;
    OwnerTrust_Share_LoadTable();
    // The epoch must be equal, not merely recent: a revoke-all raises the table's epoch and
    // thereby ends all grants issued under the former one.
    if (grant->epoch != s_Table.epoch || Tombstoned(s_Table, grant->grantId))
        return 0;
    // With the clock unset, a grant that has an expiry is not live, while one without stays so.
    if (ExpiryCheck(grant->expiresAt) != 0)
        return 0;
    // Scopes 1 and 3 pass. Scope 2 has the low bit clear, so such a grant can be installed but is
    // never live.
    return grant->scope >= 1 && grant->scope <= 3 && (grant->scope & 1) ? 1 : 0;
}

void OwnerTrust_Share_SetChangeCallback(void (*callback)(void *context, int value), void *context)
{
    s_Listener = callback;
    // Without a callback the context is dropped as well, so no pointer to a listener's data
    // outlives it.
    s_ListenerContext = callback ? context : nullptr;
}

// The first parameter is ignored, which gives the function the listener's own signature; the
// listener gets the context it registered.
void OwnerTrust_Share_NotifyChange(void *, int value)
{
    if (s_Listener)
        s_Listener(s_ListenerContext, value);
}

// ---- grants -------------------------------------------------------------------------------------

int OwnerTrust_Share_ValidateGrant(const OwnerTrustShareGrant *grant)
{
    // Checks run from cheap to costly with the signature last, and the first that fails decides
    // the code. The table is not consulted: revocation, epoch and capacity are for the callers to
    // test.
    if (!grant || grant->version != 1)
        return OwnerTrust_Share_BadFormat;
    if (OwnerTrust_GetState() != OwnerTrustState_Owned)
        return OwnerTrust_Share_NotVerified;
    if (!ThisDevice(grant->deviceId))
        return OwnerTrust_Share_WrongDevice;
    if (grant->scope < 1 || grant->scope > 3)
        return OwnerTrust_Share_UnknownScope;
    // A mail is required even when the grant names a recipient id, because a plain key bound later
    // takes its mail from the grant.
    if (grant->mail[0] == '\0' || IsNil(grant->grantId) || SignatureLength(grant->signatureAlgorithm) == 0)
        return OwnerTrust_Share_BadFormat;
    const int expiry = ExpiryCheck(grant->expiresAt);
    if (expiry != 0)
        return expiry;
    // The signed bytes are rebuilt from the parsed fields. The buffer is exactly the 169 bytes
    // needed and both pointers are set, so the call can't fail and its result is dropped.
    uint8_t body[169];
    (void)OwnerTrust_Share_GrantSignBody(grant, body, sizeof body);
    const int signer = OwnerSigner(body, sizeof body, grant->signatureAlgorithm, grant->signature);
    if (signer == OwnerTrust_Share_BadSignature)
        SHARE_LOG(VLOG_WRN, "Share grant refused: no verified owner's signature covers it");
    if (signer < 0)
        return signer;
    // A correct signature is not enough: the owner who made it must also be in the verified state.
    return OwnerVerified(signer) ? 0 : OwnerTrust_Share_NotVerified;
}

// Accepts a signed grant into the table without touching any key file; the recipient's key comes
// with the enrollment.
int OwnerTrust_Share_Install(const uint8_t *bytes, size_t length)
{
    OwnerTrustShareGrant grant;
    if (length != OwnerTrust_Share_GrantSize || OwnerTrust_Share_ParseGrant(bytes, length, &grant) != 0)
        return OwnerTrust_Share_BadFormat;
    const int valid = OwnerTrust_Share_ValidateGrant(&grant);
    if (valid != 0)
        return valid;
    OwnerTrust_Share_LoadTable();
    // Tombstones are looked at before the epoch and the table, so a withdrawn grant that is sent
    // again is reported as revoked.
    if (Tombstoned(s_Table, grant.grantId))
        return OwnerTrust_Share_Revoked;
    // A grant for a later epoch is refused just as one for an earlier epoch; the epoch moves
    // through a revoke-all only.
    if (grant.epoch != s_Table.epoch)
        return OwnerTrust_Share_StaleEpoch;
    // Sending a grant a second time succeeds without a write, so a sender may repeat a request
    // whose answer was lost.
    if (FindGrant(s_Table, grant.grantId) >= 0)
        return 0;
    if (s_Table.grantCount >= OwnerTrust_Share_MaxGrants) {
        SHARE_LOG(VLOG_WRN, "Share table is full (%i grants) — refusing the install (never evicting)",
                  (int)s_Table.grantCount);
        return OwnerTrust_Share_TableFull;
    }
    // Edited in a copy, as s_Table must keep matching the record if the commit fails.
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
    // Asks for an owner and not for the Owned state, which grants and transfers demand.
    if (OwnerTrust_OwnerCount() == 0)
        return OwnerTrust_Share_NotVerified;
    if (!ThisDevice(revoke.deviceId))
        return OwnerTrust_Share_WrongDevice;
    if (SignatureLength(revoke.signatureAlgorithm) == 0)
        return OwnerTrust_Share_BadFormat;
    uint8_t body[61];
    (void)OwnerTrust_Share_RevokeSignBody(&revoke, body, sizeof body);
    // Any owner whose pinned key verifies may revoke, whatever that owner's state. There is no
    // clock test either, so access can be withdrawn while the time is unknown.
    const int signer = OwnerSigner(body, sizeof body, revoke.signatureAlgorithm, revoke.signature);
    if (signer == OwnerTrust_Share_BadSignature)
        SHARE_LOG(VLOG_WRN, "Revocation refused: no owner's signature covers it");
    if (signer < 0)
        return signer;

    OwnerTrust_Share_LoadTable();
    OwnerTrustShareTable copy = s_Table;
    // A nil grant id revokes everything, and the record's epoch matters in this case only.
    if (IsNil(revoke.grantId)) {
        // The epoch has to rise. At epoch 4, a revoke-all for 5 clears the table. One for 4 is a
        // repeat and succeeds if the table is already empty, otherwise it is stale, as is one for
        // 3. An old revoke-all can thus not wipe grants issued after it.
        if (copy.epoch >= revoke.epoch)
            return copy.epoch == revoke.epoch && copy.grantCount == 0 && copy.tombstoneCount == 0
                       ? 0
                       : OwnerTrust_Share_StaleEpoch;
        copy.epoch = revoke.epoch;
        // Tombstones can go because the new epoch already bars the grants they named. This is also
        // how a full tombstone list gets free again.
        copy.grantCount = 0;
        copy.tombstoneCount = 0;
    } else {
        if (Tombstoned(copy, revoke.grantId))
            return 0;
        // Tested before the grant is taken out, so a refusal changes nothing.
        if (copy.tombstoneCount >= OwnerTrust_Share_MaxTombstones) {
            SHARE_LOG(VLOG_WRN, "Tombstone ring is full (%i) — refusing; the escape is revoke-all (§6)",
                      (int)copy.tombstoneCount);
            return OwnerTrust_Share_TombstonesFull;
        }
        // The grant need not be installed. Its tombstone is written all the same and stops a copy
        // that arrives later.
        const int at = FindGrant(copy, revoke.grantId);
        if (at >= 0) {
            // Later grants move up one place, keeping their order, since the searches below take
            // the first one that fits.
            for (int i = at; i + 1 < copy.grantCount; i++)
                copy.grants[i] = copy.grants[i + 1];
            copy.grantCount--;
        }
        copy.tombstones[copy.tombstoneCount++] = revoke.grantId;
    }
    const int r = OwnerTrust_Share_Commit(&copy);
    // Reached for real changes; the repeats above return early and don't wake the listener.
    if (r == 0)
        OwnerTrust_Share_NotifyChange(nullptr, 0);
    return r;
}

// ---- transfers -----------------------------------------------------------------------------------

namespace {

// 1 when both keys export the same public DER.
bool SamePublicKey(const ComKey *a, const ComKey *b)
{
    // Compares the exported form, so two records with different mail, version or signature still
    // count as the same key. A missing key or a failed export gives false, never a match.
    uint8_t da[600], db[600];
    uint32_t la = 0, lb = 0;
    if (!a || !b || ComKey_ToBytes(a, ComKey_Export_Public, da, sizeof da, &la) != 0 ||
        ComKey_ToBytes(b, ComKey_Export_Public, db, sizeof db, &lb) != 0)
        return false;
    return la == lb && std::memcmp(da, db, la) == 0;
}

}  // namespace

// What this finally accepts is an owner replacing their own key: the signer, the new owner id and
// the id inside the embedded key must all be one identity. The key passes through a temporary
// record that every exit after its initialisation has to dispose.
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
    // Unlike a grant, a transfer takes effect once, so its expiry limits how long it can be
    // delivered.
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
    // A key that fails to parse is only noted here. The sender learns of it after the signature
    // has been verified, so an unsigned request is answered with the signature error.
    const bool parsed = OwnerTrust_Key_FromBlob(&key, t.key, t.keyLength) == 0 && ComPublicKey_IsValid(&key) == 1;
    int result = 0;
    // Negative when the new owner is not on the list yet. For a present owner, the key already
    // pinned ends the request here as SameOwner, before any signature is checked, so a repeated
    // rotation gets a clear answer.
    const int newOwner = OwnerTrust_FindOwner(&t.newOwnerId);
    if (parsed && newOwner >= 0 &&
        SamePublicKey(OwnerTrust_GetPinnedSignerKey(&t.newOwnerId), ComPublicKey_GetKey(&key))) {
        ComPublicKey_Dispose(&key);
        return OwnerTrust_Share_SameOwner;
    }
    // ParseTransfer already bounded keyLength and the buffer is exact, so building the body can't
    // fail.
    std::vector<uint8_t> body(146 + t.keyLength);
    (void)OwnerTrust_Share_TransferSignBody(&t, body.data(), body.size());
    const int signer = OwnerSigner(body.data(), (uint32_t)body.size(), t.signatureAlgorithm, t.signature);
    if (signer == OwnerTrust_Share_BadSignature)
        SHARE_LOG(VLOG_WRN, "Owner transfer refused: no verified owner's signature covers it");
    // The first rule that fails sets the result, and the order matters: signature, owner state,
    // then the embedded key's parse, class, id and mail, then whose key it is. Nothing is changed
    // until the last branch.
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
        // Copied, so that the argument does not point into the owner list the call is about to
        // change.
        const uuid signerId = g_OwnerTrust.owners[signer].id;
        const int r = OwnerTrust_ReplaceOwnerKeyEx(&signerId, &key, 2);
        if (r != 0) {
            SHARE_LOG(VLOG_ERR, "Owner transfer could not be applied (%i) — nothing changed", r);
            result = r == -3 ? OwnerTrust_Share_SameOwner
                     : r == -4 ? OwnerTrust_Share_BadOwnerKey
                               : OwnerTrust_Share_PersistFailed;
        } else {
            // The answers kept from before the rotation are dropped, so the next request is judged
            // with the new key.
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

// A cached answer still has its grant looked up and tested each time, so a revocation or an expiry
// takes effect on the very next request.
bool CachedGrantLive(const uuid &grantId)
{
    const int at = FindGrant(s_Table, grantId);
    return at >= 0 && OwnerTrust_Share_IsLive(&s_Table.grants[at]) == 1;
}

}  // namespace

// Decides whether a non-owner may act at scope 0. The signer's key file must chain to the
// masterkey or to this device, and a live grant must match it. Owners get 0 here, since their
// rights do not come from a share. Any failure gives 0.
int OwnerTrust_Share_ResolveForAuthorize(const uuid *signer, int scope)
{
    if (scope != 0 || !signer || IsNil(*signer) || OwnerTrust_GetState() != OwnerTrustState_Owned ||
        OwnerTrust_IsOwner(signer))
        return 0;
    OwnerTrust_Share_LoadTable();
    if (s_Table.grantCount == 0)
        return 0;

    uint8_t fileHash[16];
    // The file's hash identifies the key state that was examined. If it can't be computed, the
    // full check still runs, but the cache is neither read nor written.
    const bool hashed = ComPublicKey_GetHashFromFile(signer->text, fileHash) == 0;
    // A hit skips the certificate chain and the search through the grants. The signer, the file's
    // hash and the grant's liveness must all still hold, or the full path follows.
    if (s_Cache.valid && hashed && uuid_Compare(&s_Cache.signer, signer) == 0 &&
        std::memcmp(s_Cache.fileHash, fileHash, 16) == 0 && CachedGrantLive(s_Cache.grantId))
        return 1;

    ComPublicKey *key = nullptr;
    if (ComPublicKey_InitializePtr(signer->text, 0, &key) != 1 || ComPublicKey_IsValid(key) != 1) {
        ComPublicKey_DisposePtr(&key);
        return 0;
    }
    const int master = OwnerTrust_VerifyOwnerCert(key);
    // The device's own signature is tried only after the masterkey chain failed; either one is
    // sufficient. Both codes are kept for the log.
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
    // An all-zero pin means the owner fixed no key.
    static const uint8_t zero[16] = {};
    const OwnerTrustShareGrant *taken = nullptr;
    for (int i = 0; i < s_Table.grantCount && !taken; i++) {
        const OwnerTrustShareGrant &g = s_Table.grants[i];
        // A grant that names an id is matched by id alone; its mail is then not considered. A
        // grant without an id goes by mail, ignoring case, and the mail compared is the one in the
        // certificate verified above.
        const bool matches = IsNil(g.recipient) ? g.mail[0] != '\0' && strcasecmp(g.mail, key->mail) == 0
                                                : uuid_Compare(&g.recipient, signer) == 0;
        if (!matches)
            continue;
        // A failed pin does not end the search: a further grant for the same person may carry no
        // pin or the right one.
        if (std::memcmp(g.keyPin, zero, 16) == 0 || std::memcmp(g.keyPin, keyHash, 16) == 0)
            taken = &g;
        else
            SHARE_LOG(VLOG_WRN, "Share grant %s matched %s but its key pin does not — refusing", g.grantId.text,
                      signer->text);
    }
    ComPublicKey_DisposePtr(&key);
    if (!taken || OwnerTrust_Share_IsLive(taken) != 1)
        return 0;
    // Stored only for a positive answer, and only with a file hash to recognise the key by.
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
    // The nil test is needed because grants made out to a mail have a nil recipient, which an
    // all-zero id would match.
    if (!id || uuid_IsEmpty(id))
        return 0;
    OwnerTrust_Share_LoadTable();
    for (int i = 0; i < s_Table.grantCount; i++)
        if (std::memcmp(s_Table.grants[i].recipient.data, id, 16) == 0 &&
            OwnerTrust_Share_IsLive(&s_Table.grants[i]) == 1)
            return 1;
    return 0;
}

// ---- share recipients ------------------------------------------------------------------------------

namespace {

constexpr uint64_t kInviteWindowS = 604800;  // 7 days

// Owns one key record and disposes it on every return path. Copying is deleted because two holders
// of one pointer would dispose it twice.
struct KeyHolder {
    ComPublicKey *key = nullptr;
    ~KeyHolder() { ComPublicKey_DisposePtr(&key); }
    KeyHolder() = default;
    KeyHolder(const KeyHolder &) = delete;
    KeyHolder &operator=(const KeyHolder &) = delete;
};

std::string KeyPath(const uuid &id)
{
    return ComPublicKey_GetPath(id.text);
}

// The mail certificate lies beside the key file: the last ".public" and what follows it become
// ".mail".
std::string MailPath(const uuid &id)
{
    std::string path = KeyPath(id);
    const size_t dot = path.rfind(".public");
    if (dot != std::string::npos)
        path.replace(dot, std::string::npos, ".mail");
    return path;
}

bool FileExists(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

// The bytes of a key file of 1 to 4096 bytes; empty otherwise.
std::vector<uint8_t> ReadKeyFile(const std::string &path)
{
    uint32_t size = 0;
    uint8_t *bytes = static_cast<uint8_t *>(File_ReadAllToHeap(path.c_str(), 4096, &size));
    std::vector<uint8_t> out;
    if (bytes)
        out.assign(bytes, bytes + size);
    WAllocator_Free(bytes);
    return out;
}

// A record parsed from bytes; none when they do not parse into a valid key.
ComPublicKey *ParseKey(const uint8_t *bytes, size_t length)
{
    // The caller owns the record. On failure the dispose call gets the pointer's address, and the
    // return value relies on it being null afterwards.
    ComPublicKey *key = nullptr;
    if (ComPublicKey_InitializePtr(nullptr, 0, &key) < 0)
        return nullptr;
    if (!bytes || length == 0 || OwnerTrust_Key_FromBlob(key, bytes, (uint32_t)length) != 0 ||
        ComPublicKey_IsValid(key) != 1)
        ComPublicKey_DisposePtr(&key);
    return key;
}

// Looks at form only: an owner-class key, signed, under the recipient's own id. Whether the
// signature chains to the root is for OwnerTrust_VerifyOwnerCert, which Classify calls itself to
// tell its error codes apart.
bool IdentityShape(const ComPublicKey *key, const uuid &recipient)
{
    return ComPublicKey_IsValid(key) == 1 && OwnerTrust_Key_IsOwnerType(key->keyType) && key->isSigned &&
           uuid_Compare(&key->id, &recipient) == 0;
}

bool IsIdentityCert(const ComPublicKey *key, const uuid &recipient)
{
    return IdentityShape(key, recipient) && OwnerTrust_VerifyOwnerCert(key) == 0;
}

bool PublicDer(const ComPublicKey *key, uint8_t *der, uint32_t room, uint32_t *length)
{
    return ComKey_ToBytes(ComPublicKey_GetKey(key), ComKey_Export_Public, der, room, length) == 0;
}

bool SameRsaKey(const ComPublicKey *a, const ComPublicKey *b)
{
    return SamePublicKey(ComPublicKey_GetKey(a), ComPublicKey_GetKey(b));
}

// Classifies a submitted key: 0 with *identity set, or the refusal.
int Classify(const ComPublicKey *key, const uuid &recipient, bool *identity)
{
    *identity = false;
    // Three outcomes: an identity certificate that verifies, a plain key (0 with *identity false),
    // or a refusal. A key in identity form that fails its chain is refused and does not fall back
    // to being a plain key.
    if (IdentityShape(key, recipient)) {
        const int r = OwnerTrust_VerifyOwnerCert(key);
        if (r == 0) {
            *identity = true;
            return 0;
        }
        // The verifier's -9 and -8 are translated so the sender can tell an unset clock or an
        // expired certificate from a bad signature.
        if (r == -9)
            return OwnerTrust_Share_ClockUnknown;
        if (r == -8) {
            SHARE_LOG(VLOG_WRN, "Share bind refused: identity cert %s has expired", recipient.text);
            return OwnerTrust_Share_Expired;
        }
        SHARE_LOG(VLOG_WRN, "Share bind refused: identity cert %s does not chain to the root (%i)", recipient.text, r);
        return OwnerTrust_Share_BadSignature;
    }
    // Signed and owner-class but under another id: somebody's identity must not be rewritten into
    // a share key for this recipient.
    if (key->isSigned && OwnerTrust_Key_IsOwnerType(key->keyType)) {
        SHARE_LOG(VLOG_WRN, "Share bind refused: a signed owner-class key for %s was submitted under %s", key->id.text,
                  recipient.text);
        return OwnerTrust_Share_BadFormat;
    }
    return 0;
}

// A plain key becomes the recipient's share key: its id, version 3, key type
// Share, the grant's mail, no signature yet.
void Reshape(ComPublicKey *key, const uuid &recipient, const char *mail)
{
    // Run this after the pin was compared, since it changes the record, and before BindAndSave,
    // which signs it. Whatever signature and signer the submitted key claimed are cleared.
    uuid_Copy(&key->id, &recipient);
    (void)ComPublicKey_SetVersion(key, 3);
    key->keyType = OwnerTrustKeyType_Share;
    (void)ComPublicKey_SetMail(key, mail);
    key->isSigned = 0;
    key->signatureSize = 0;
    key->verified = 0;
    key->selfSigned = 0;
    uuid_Clear(&key->signer);
}

// The existing key file rule: true when the recipient's present key file is
// a binding that is still good. *existingIdentity: it is an identity cert.
bool StillBound(const std::vector<uint8_t> &existing, const uuid &recipient, bool submittedIdentity,
                bool *existingIdentity)
{
    *existingIdentity = false;
    // Decides whether the file on disk blocks a new binding. A good device-signed share key blocks
    // any submission. A good identity certificate blocks a plain key but lets another identity
    // certificate replace it. A missing, unreadable or unverifiable leftover blocks nothing,
    // except as noted below.
    if (existing.empty())
        return false;
    KeyHolder old;
    old.key = ParseKey(existing.data(), existing.size());
    if (!old.key)
        return false;
    uuid device;
    uuid_Clear(&device);
    ComID_ToUUID(&g_VeskCore.deviceId, &device);
    // Tests whether the file claims to be signed by this very unit. With a nil device id the claim
    // can't be made, so a nil signer is not mistaken for it.
    if (old.key->isSigned && old.key->version >= 3 && old.key->keyType == OwnerTrustKeyType_Share && !IsNil(device) &&
        uuid_Compare(&old.key->signer, &device) == 0) {
        ComPublicKey deviceCert;
        // Starting at -4 makes a device certificate that can't be loaded count as "cannot be
        // judged now", which keeps the existing binding.
        int r = -4;
        if (ComPublicKey_Initialize(&deviceCert, nullptr, 0) >= 0 && OwnerTrust_Attest_LoadCert(&deviceCert) == 0)
            r = OwnerTrust_VerifyShareCertWith(old.key, &deviceCert);
        ComPublicKey_Dispose(&deviceCert);
        if (r == 0)
            return true;
        if (r == -4 || r == -9) {
            SHARE_LOG(VLOG_WRN,
                      "Share bind: certs/%s.public looks device-signed but cannot be verified now (%i) — treating it "
                      "as bound (fail closed)",
                      recipient.text, r);
            return true;
        }
        // The check could be made and failed for another reason, so the old key no longer holds
        // the place.
        return false;
    }
    if (IsIdentityCert(old.key, recipient)) {
        *existingIdentity = true;
        return !submittedIdentity;
    }
    return false;
}

bool ProvesPossession(const ComPublicKey *key, const uuid &recipient, const uint8_t *proof, size_t proofLength)
{
    // The proof covers the recipient's 16 id bytes followed by the public key's DER, so it can't
    // be reused for another recipient or another key. The export is written behind the gap for the
    // id, which is filled afterwards. A DER of 294 bytes gives 310 signed bytes; one above 512 is
    // refused.
    uint8_t signedBytes[16 + 600];
    uint32_t der = 0;
    if (!PublicDer(key, signedBytes + 16, sizeof signedBytes - 16, &der) || der > 512)
        return false;
    std::memcpy(signedBytes, recipient.data, 16);
    return ComKey_VerifySignature(ComPublicKey_GetKey(key), signedBytes, 16 + der, proof, (uint32_t)proofLength) == 0;
}

bool IsPinned(const OwnerTrustShareGrant &grant)
{
    static const uint8_t zero[16] = {};
    return std::memcmp(grant.keyPin, zero, 16) != 0;
}

// Whether the submitted key is the one a pinned grant names: its blob form, or
// the bytes as they came, hash to the pin.
bool IsPinnedKey(const OwnerTrustShareGrant &grant, const uint8_t *bytes, size_t length,
                 const ComPublicKey *submitted)
{
    // Two hashes are tried because the bytes as sent may differ from the record's own serialised
    // form, and the pin may have been made from either.
    uint8_t md5[16];
    if (ComPublicKey_GetHash(submitted, md5) == 0 && std::memcmp(md5, grant.keyPin, 16) == 0)
        return true;
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, bytes, length);
    MD5_Final(md5, &ctx);
    return std::memcmp(md5, grant.keyPin, 16) == 0;
}

// A plain key is bound only as the grant's pinned key, or when the recipient's
// own certified identity signed the request.
bool PlainKeyAdmitted(const OwnerTrustShareGrant &grant, const uint8_t *bytes, size_t length,
                      const ComPublicKey *submitted, int vouched)
{
    // A pin decides alone: when it does not fit, the recipient's vouching does not help.
    if (IsPinned(grant))
        return IsPinnedKey(grant, bytes, length, submitted);
    return vouched == 1;
}

// Signs a plain key with the device key (identity certs stay as they are) and
// writes the recipient's key file. 0 or -15 (logged with the operation).
int BindAndSave(ComPublicKey *key, bool identity, uint64_t expiresAt, const char *operation)
{
    // An identity certificate is written as it came, because a device signature would take the
    // place of the root's. A plain key gets the device's signature with the grant's expiry, and
    // without a device signer nothing is saved.
    if (!identity) {
        ComKey *deviceKey = nullptr;
        uuid deviceId;
        uuid_Clear(&deviceId);
        if (OwnerTrust_Attest_GetDeviceSigner(&deviceKey, &deviceId) != 0 || !deviceKey || IsNil(deviceId)) {
            SHARE_LOG(VLOG_ERR, "%s: no device signer — cannot bind (fail closed)", operation);
            return OwnerTrust_Share_PersistFailed;
        }
        if (ComPublicKey_Sign(key, expiresAt, &deviceId, deviceKey) != 0) {
            SHARE_LOG(VLOG_ERR, "%s: device signature over the recipient key failed", operation);
            return OwnerTrust_Share_PersistFailed;
        }
    }
    if (ComPublicKey_Save(key) != 0) {
        SHARE_LOG(VLOG_ERR, "%s: could not persist the bound cert", operation);
        return OwnerTrust_Share_PersistFailed;
    }
    return 0;
}

void AfterBinding(bool identity)
{
    // Runs once the key file, and with RegisterShare also the grant, are stored. The share sync is
    // started for plain keys only: an identity certificate already brings a confirmed mail, as
    // VerifiedMail shows.
    OwnerTrust_Share_DropCache();
    OwnerTrust_Share_NotifyChange(nullptr, 0);
    if (!identity)
        OwnerTrust_CloudSync_KickShareSync();
}

}  // namespace

int OwnerTrust_Share_Enroll(const uuid *recipient, const uint8_t *key, size_t keyLength, const uint8_t *selfSig,
                            size_t selfSigLength)
{
    // Without vouching, a plain key is admitted only if the grant pins it.
    return OwnerTrust_Share_EnrollEx(recipient, key, keyLength, selfSig, selfSigLength, 0);
}

// Binds a key to a grant that is already installed and names this recipient by id. A grant made
// out to a mail alone never matches here, as the recipient must not be nil.
int OwnerTrust_Share_EnrollEx(const uuid *recipient, const uint8_t *key, size_t keyLength, const uint8_t *selfSig,
                              size_t selfSigLength, int vouched)
{
    if (!recipient || IsNil(*recipient) || !key || keyLength == 0 || !selfSig || selfSigLength == 0)
        return OwnerTrust_Share_BadFormat;
    const uuid who = *recipient;
    // Read before anything is written; StillBound judges this earlier content.
    const std::vector<uint8_t> existing = ReadKeyFile(KeyPath(who));

    KeyHolder submitted;
    submitted.key = ParseKey(key, keyLength);
    if (!submitted.key) {
        SHARE_LOG(VLOG_WRN, "Share enroll refused: the recipient public key does not parse");
        return OwnerTrust_Share_BadFormat;
    }
    bool identity = false;
    const int kind = Classify(submitted.key, who, &identity);
    if (kind != 0)
        return kind;

    OwnerTrust_Share_LoadTable();
    const OwnerTrustShareGrant *grant = nullptr;
    for (int i = 0; i < s_Table.grantCount && !grant; i++)
        if (uuid_Compare(&s_Table.grants[i].recipient, &who) == 0 && OwnerTrust_Share_IsLive(&s_Table.grants[i]) == 1)
            grant = &s_Table.grants[i];
    if (!grant)
        return OwnerTrust_Share_NoInvite;
    // Copied because calls further down may reload the table under the pointer.
    const OwnerTrustShareGrant g = *grant;
    if (OwnerTrust_IsOwner(&who)) {
        SHARE_LOG(VLOG_WRN, "Share enroll refused: %s is an owner of this device (a self-share)", who.text);
        return OwnerTrust_Share_IsOwner;
    }
    // Enrolling needs a set clock even for a grant without expiry. The window ends at its last
    // second: a grant issued at 1000000 can be used up to 1604799 and is refused at 1604800.
    if (!g_SystemTimeMS_IsSet || SystemTimeMS(nullptr) / 1000 >= g.issuedAt + kInviteWindowS)
        return OwnerTrust_Share_InviteExpired;
    bool existingIdentity = false;
    if (StillBound(existing, who, identity, &existingIdentity))
        return OwnerTrust_Share_AlreadyEnrolled;
    // Possession comes before the pin and the vouching: a public key can be copied, so the sender
    // first has to show they hold the private half.
    if (!ProvesPossession(submitted.key, who, selfSig, selfSigLength)) {
        SHARE_LOG(VLOG_WRN, "Share enroll refused: not self-signed by the submitted key (possession)");
        return OwnerTrust_Share_BadSignature;
    }
    if (!identity && !PlainKeyAdmitted(g, key, keyLength, submitted.key, vouched)) {
        SHARE_LOG(VLOG_WRN,
                  "Share enroll refused: %s's key is neither the grant's pinned key nor vouched for by the "
                  "recipient's certified identity",
                  who.text);
        return OwnerTrust_Share_BadSignature;
    }
    // Only now, because the pin above is compared with the key as submitted.
    if (!identity)
        Reshape(submitted.key, who, g.mail);
    const int bound = BindAndSave(submitted.key, identity, g.expiresAt, "Share enroll");
    if (bound != 0)
        return bound;
    AfterBinding(identity);
    return 0;
}

// Installs a grant and binds its recipient's key in one request. The grant comes along in full and
// is validated here, so the invite window of OwnerTrust_Share_EnrollEx does not apply.
int OwnerTrust_Share_RegisterShare(const uint8_t *grantBytes, size_t grantLength, const uint8_t *key,
                                   size_t keyLength, const uint8_t *selfSig, size_t selfSigLength)
{
    if (!grantBytes || grantLength != OwnerTrust_Share_GrantSize || !key || keyLength == 0 || !selfSig ||
        selfSigLength == 0)
        return OwnerTrust_Share_BadFormat;
    OwnerTrustShareGrant grant;
    if (OwnerTrust_Share_ParseGrant(grantBytes, grantLength, &grant) != 0)
        return OwnerTrust_Share_BadFormat;
    // Taken before any write, since it serves twice: to judge the present binding and to restore
    // the file if the commit fails. A grant without a recipient id has no file and is refused
    // below.
    const std::vector<uint8_t> existing =
        IsNil(grant.recipient) ? std::vector<uint8_t>() : ReadKeyFile(KeyPath(grant.recipient));
    const int valid = OwnerTrust_Share_ValidateGrant(&grant);
    if (valid != 0)
        return valid;
    if (IsNil(grant.recipient))
        return OwnerTrust_Share_BadFormat;
    const uuid who = grant.recipient;
    if (OwnerTrust_IsOwner(&who)) {
        SHARE_LOG(VLOG_WRN, "RegisterShare refused: recipient %s is an owner of this device (a self-share)", who.text);
        return OwnerTrust_Share_IsOwner;
    }
    OwnerTrust_Share_LoadTable();
    if (Tombstoned(s_Table, grant.grantId))
        return OwnerTrust_Share_Revoked;
    if (grant.epoch != s_Table.epoch)
        return OwnerTrust_Share_StaleEpoch;
    // A grant already in the table needs only the binding. For a new one the room is checked now,
    // before a key file is written that would have to be taken back.
    const bool present = FindGrant(s_Table, grant.grantId) >= 0;
    if (!present && s_Table.grantCount >= OwnerTrust_Share_MaxGrants) {
        SHARE_LOG(VLOG_WRN, "RegisterShare: table is full (%i grants) — refusing (never evicting)",
                  (int)s_Table.grantCount);
        return OwnerTrust_Share_TableFull;
    }
    KeyHolder submitted;
    submitted.key = ParseKey(key, keyLength);
    if (!submitted.key) {
        SHARE_LOG(VLOG_WRN, "RegisterShare refused: the recipient public key does not parse");
        return OwnerTrust_Share_BadFormat;
    }
    bool identity = false;
    const int kind = Classify(submitted.key, who, &identity);
    if (kind != 0)
        return kind;
    bool existingIdentity = false;
    if (StillBound(existing, who, identity, &existingIdentity))
        return OwnerTrust_Share_AlreadyEnrolled;
    if (!ProvesPossession(submitted.key, who, selfSig, selfSigLength)) {
        SHARE_LOG(VLOG_WRN, "RegisterShare refused: not self-signed by the submitted key (possession)");
        return OwnerTrust_Share_BadSignature;
    }
    // Whoever holds a copy of a pinned grant must not bind a key of their own
    // to it: the pin names the one key the owner shared with.
    if (IsPinned(grant) && !IsPinnedKey(grant, key, keyLength, submitted.key)) {
        SHARE_LOG(VLOG_WRN, "RegisterShare refused: %s's key is not the key the grant pins", who.text);
        return OwnerTrust_Share_BadSignature;
    }
    if (!identity)
        Reshape(submitted.key, who, grant.mail);
    // The file is written first and the grant second. What can be left half done is therefore a
    // key file, which is undone below.
    const int bound = BindAndSave(submitted.key, identity, grant.expiresAt, "RegisterShare");
    if (bound != 0)
        return bound;
    if (!present) {
        OwnerTrustShareTable copy = s_Table;
        copy.grants[copy.grantCount++] = grant;
        const int r = OwnerTrust_Share_Commit(&copy);
        if (r != 0) {
            // A share certificate written for this grant goes again and the file
            // it replaced comes back; an identity certificate is never removed.
            if (!identity) {
                const std::string path = KeyPath(who);
                if (existing.empty())
                    (void)File_Remove(path.c_str());
                else
                    (void)File_WriteAtomic(path.c_str(), existing.data(), (int)existing.size());
                SHARE_LOG(VLOG_ERR, "RegisterShare: grant commit failed (%i) — rolled back the bound cert", r);
            } else {
                SHARE_LOG(VLOG_ERR,
                          "RegisterShare: grant commit failed (%i) — the identity cert for %s stays on file (it may "
                          "back another grant)",
                          r, who.text);
            }
            return r;
        }
    }
    AfterBinding(identity);
    return 0;
}

namespace {

// The grant's bound key, or none; *identity: it is an identity certificate.
ComPublicKey *BoundKey(const OwnerTrustShareGrant &grant, bool *identity)
{
    *identity = false;
    if (IsNil(grant.recipient))
        return nullptr;
    // Reads and verifies the file on every call, so the answer follows what is on disk. The
    // device's signature is tried first, then the identity chain; an unsigned or unverifiable key
    // counts as not bound. The caller disposes the result.
    const std::vector<uint8_t> bytes = ReadKeyFile(KeyPath(grant.recipient));
    ComPublicKey *key = bytes.empty() ? nullptr : ParseKey(bytes.data(), bytes.size());
    if (!key)
        return nullptr;
    if (OwnerTrust_VerifyShareCert(key) == 0)
        return key;
    if (IsIdentityCert(key, grant.recipient)) {
        *identity = true;
        return key;
    }
    ComPublicKey_DisposePtr(&key);
    return nullptr;
}

// The confirmed mail of a grant into out (room bytes). 1, 0, -2, -3.
int VerifiedMail(const OwnerTrustShareGrant &grant, char *out, size_t room)
{
    // An identity certificate vouches for its own mail. A device-signed share key does not, since
    // its mail was merely copied from the grant, so a separate mail certificate is required.
    bool identity = false;
    KeyHolder bound;
    bound.key = BoundKey(grant, &identity);
    if (!bound.key)
        return 0;
    std::string mail;
    if (identity) {
        mail = bound.key->mail;
    } else {
        const std::vector<uint8_t> bytes = ReadKeyFile(MailPath(grant.recipient));
        KeyHolder cert;
        cert.key = bytes.empty() ? nullptr : ParseKey(bytes.data(), bytes.size());
        // The mail certificate must chain, name this recipient and carry the very key that is
        // bound now. One left over from an earlier key therefore stops counting once a new key is
        // bound.
        if (!cert.key || OwnerTrust_VerifyShareMailCert(cert.key) != 0 ||
            uuid_Compare(&cert.key->id, &grant.recipient) != 0 || !SameRsaKey(cert.key, bound.key))
            return 0;
        mail = cert.key->mail;
    }
    // At most 64 characters, so the 65-byte buffers of the callers always suffice.
    if (mail.empty() || mail.size() > 64)
        return 0;
    if (mail.size() + 1 > room)
        return -2;
    std::memcpy(out, mail.c_str(), mail.size() + 1);
    return 1;
}

}  // namespace

// Says that a verified key is on file for the recipient, not that the grant is live; expiry and
// revocation are tested separately.
int OwnerTrust_Share_IsEnrolled(const OwnerTrustShareGrant *grant)
{
    if (!grant)
        return 0;
    bool identity = false;
    KeyHolder bound;
    bound.key = BoundKey(*grant, &identity);
    return bound.key ? 1 : 0;
}

int OwnerTrust_Share_GetVerifiedMail(const OwnerTrustShareGrant *grant, char *out, size_t room)
{
    if (!grant || !out || room == 0)
        return -1;
    return VerifiedMail(*grant, out, room);
}

int OwnerTrust_Share_GetVerifiedMailList(char *out, int room)
{
    if (!out || room <= 0)
        return -1;
    OwnerTrust_Share_LoadTable();
    // Walks a copy, so the loop keeps its bounds whatever the calls inside do to the table.
    const OwnerTrustShareTable table = s_Table;
    std::string list;
    for (int i = 0; i < table.grantCount; i++) {
        // Grants with an expiry are also left out while the clock is unset.
        if (ExpiryCheck(table.grants[i].expiresAt) != 0)
            continue;
        char mail[65];
        if (VerifiedMail(table.grants[i], mail, sizeof mail) != 1)
            continue;
        if (!list.empty())
            list += ';';
        list += mail;
    }
    // All or nothing: a list that does not fit yields an empty text, not a shortened one. Mails of
    // 5 and 7 characters need 5 + 1 + 7 + 1 = 14 bytes.
    if (list.size() + 1 > (size_t)room) {
        out[0] = '\0';
        return -2;
    }
    std::memcpy(out, list.c_str(), list.size() + 1);
    return 0;
}

// A cheap test for whether a mail certificate still has to be fetched. It looks for the file, or
// for the outer form of an identity certificate, and verifies neither; VerifiedMail decides
// whether the mail may be used.
int OwnerTrust_Share_HasMailCert(const uuid *recipient)
{
    if (!recipient || IsNil(*recipient))
        return 0;
    if (FileExists(MailPath(*recipient)))
        return 1;
    const std::vector<uint8_t> bytes = ReadKeyFile(KeyPath(*recipient));
    OwnerTrustKeyInfo info;
    if (bytes.empty() || OwnerTrust_Key_Peek(bytes.data(), (uint32_t)bytes.size(), &info) != 0)
        return 0;
    return info.isSigned && info.version >= 3 && OwnerTrust_Key_IsOwnerType(info.keyType) &&
                   uuid_Compare(&info.id, recipient) == 0
               ? 1
               : 0;
}

// Steps through recipients who have a key file but no mail certificate. Start with *position at 0
// and repeat while it returns 1. If grants 0 and 2 of three qualify, the calls leave 1, then 3,
// and the last returns 0. The position is an index, so a table changed in between may shift what
// follows.
int OwnerTrust_Share_NextUnverifiedMail(int *position, uuid *out)
{
    if (!position || !out || *position < 0)
        return -1;
    OwnerTrust_Share_LoadTable();
    for (int i = *position; i < s_Table.grantCount; i++) {
        const OwnerTrustShareGrant &g = s_Table.grants[i];
        if (IsNil(g.recipient) || ExpiryCheck(g.expiresAt) != 0 || !FileExists(KeyPath(g.recipient)) ||
            OwnerTrust_Share_HasMailCert(&g.recipient))
            continue;
        *out = g.recipient;
        *position = i + 1;
        return 1;
    }
    *position = s_Table.grantCount;
    return 0;
}

int OwnerTrust_Share_StoreMailCert(const ComPublicKey *cert)
{
    if (ComPublicKey_IsValid(cert) != 1)
        return -1;
    OwnerTrust_Share_LoadTable();
    const OwnerTrustShareGrant *grant = nullptr;
    // Finds the first grant for the certificate's id; grants without a recipient id are passed
    // over.
    for (int i = 0; i < s_Table.grantCount && !grant; i++)
        if (!IsNil(s_Table.grants[i].recipient) && uuid_Compare(&s_Table.grants[i].recipient, &cert->id) == 0)
            grant = &s_Table.grants[i];
    if (!grant)
        return OwnerTrust_Share_NoInvite;
    const OwnerTrustShareGrant g = *grant;
    bool identity = false;
    KeyHolder bound;
    bound.key = BoundKey(g, &identity);
    if (!bound.key)
        return OwnerTrust_Share_NoInvite;
    // An identity certificate already confirms the mail, so there is nothing to store.
    if (identity)
        return 0;
    const int chain = OwnerTrust_VerifyShareMailCert(cert);
    if (chain != 0) {
        SHARE_LOG(VLOG_WRN, "Share mail cert %s rejected by the masterkey chain check: %i", cert->id.text, chain);
        return OwnerTrust_Share_BadSignature;
    }
    // The chain proves the mail belongs to the certificate's key; this proves that key is the one
    // enrolled here.
    if (!SameRsaKey(cert, bound.key)) {
        SHARE_LOG(VLOG_WRN, "Share mail cert %s carries a DIFFERENT key than the one enrolled — refused",
                  cert->id.text);
        return OwnerTrust_Share_BadSignature;
    }
    // From here on the certificate counts. What follows is notice only, and a failed mail does not
    // change the result.
    if (ComPublicKey_SaveToFile(cert, MailPath(g.recipient).c_str()) != 0)
        return OwnerTrust_Share_PersistFailed;
    OwnerTrust_Share_NotifyChange(nullptr, 0);

    // Tell the first owner.
    ComPublicKey *ownerCert = nullptr;
    // The order matters: ownerCert may be read only after OwnerTrust_GetOwnerCert succeeded.
    if (g_AuthClient && OwnerTrust_GetState() == OwnerTrustState_Owned && OwnerTrust_GetOwnerCert(&ownerCert) == 0 &&
        ownerCert->mail[0] != '\0') {
        const char *who = g.mail[0] ? g.mail : "A shared user";
        const char *name = g_VeskCore.config ? JSON_getString(g_VeskCore.config, "name", nullptr, nullptr) : nullptr;
        char body[512];
        if (name && name[0])
            std::snprintf(body, sizeof body,
                          "\"%s\" has confirmed their email address and will now also receive alarm notifications "
                          "from your device \"%s\".",
                          who, name);
        else
            std::snprintf(body, sizeof body,
                          "\"%s\" has confirmed their email address and will now also receive alarm notifications "
                          "from your device.",
                          who);
        const int sent = Auth_Client_SendMail(g_AuthClient, ownerCert->mail, "A shared user now receives alarms", body);
        if (sent != 0)
            SHARE_LOG(VLOG_WRN, "Share %s: could not mail the owner about the confirmed recipient (%i) — continuing",
                      g.recipient.text, sent);
    }
    ComPublicKey_DisposePtr(&ownerCert);
    return 0;
}

// ---- the owner-trust session -----------------------------------------------------------------------

namespace {

wComSession *s_Session = nullptr;
OwnerTrust_Share_CoreOps s_Core = {};

constexpr size_t kMaxRecord = OwnerTrust_Share_TransferBase + OwnerTrust_Share_TransferMaxKey;  // 1413

// The decoded blob of a body member into out (room bytes): its length, -1 a
// missing member or a text that does not decode (or decodes to nothing).
int Member(json_t *body, const char *key, std::vector<uint8_t> &out, size_t room)
{
    // A missing member and one that is not a string both give a null text here.
    const char *text = json_string_value(json_object_get(body, key));
    if (!text)
        return -1;
    // The buffer has its full room while decoding and is then cut to the decoded length, so
    // callers can take size() as the record's length.
    out.assign(room, 0);
    const int n = OwnerTrust_Share_DecodeBlob(text, out.data(), room);
    if (n <= 0)
        return -1;
    out.resize((size_t)n);
    return n;
}

// Success carries the result alone; a refusal adds the text for its code.
json_t *CodeReply(int code)
{
    json_t *reply = json_object();
    if (!reply)
        return nullptr;
    json_object_set_new(reply, "result", json_integer(code));
    if (code != 0)
        json_object_set_new(reply, "error", json_string(OwnerTrust_Share_ErrorText(code)));
    return reply;
}

json_t *ListReply()
{
    OwnerTrust_Share_LoadTable();
    // A copy, since each grant below leads to key file reads and verification.
    const OwnerTrustShareTable table = s_Table;
    json_t *reply = json_object();
    json_t *grants = json_array();
    if (!reply || !grants) {
        json_decref(reply);
        json_decref(grants);
        return nullptr;
    }
    json_object_set_new(reply, "result", json_integer(0));
    json_object_set_new(reply, "epoch", json_integer((json_int_t)table.epoch));
    for (int i = 0; i < table.grantCount; i++) {
        const OwnerTrustShareGrant &g = table.grants[i];
        char mail[65];
        json_t *o = json_object();
        json_object_set_new(o, "grantId", json_string(g.grantId.text));
        json_object_set_new(o, "recipient", json_string(g.recipient.text));
        json_object_set_new(o, "mail", json_string(g.mail));
        json_object_set_new(o, "scope", json_integer((json_int_t)g.scope));
        json_object_set_new(o, "issuedAt", json_integer((json_int_t)g.issuedAt));
        json_object_set_new(o, "expiresAt", json_integer((json_int_t)g.expiresAt));
        // Enrolled and mailVerified are worked out from the files for each reply, so the list
        // shows the present state, expired grants included.
        json_object_set_new(o, "enrolled", json_boolean(OwnerTrust_Share_IsEnrolled(&g) == 1));
        json_object_set_new(o, "mailVerified", json_boolean(VerifiedMail(g, mail, sizeof mail) == 1));
        json_array_append_new(grants, o);
    }
    // This hands the array over to the reply; only the reply is to be released afterwards.
    json_object_set_new(reply, "grants", grants);
    return reply;
}

// Shared by transfer, install and revoke. The room is that of the largest record, and each
// operation then checks its own exact size.
int RecordRequest(json_t *body, const char *key, int (*operation)(const uint8_t *, size_t))
{
    std::vector<uint8_t> bytes;
    if (Member(body, key, bytes, kMaxRecord) < 0)
        return OwnerTrust_Share_BadFormat;
    return operation(bytes.data(), bytes.size());
}

// The recipient's own validated signature on the request.
int VouchedBy(const ComMessage *message, const uuid &recipient)
{
    // Both conditions are needed: the request's signature was validated, and its signer is the
    // recipient. OwnerTrust_Share_EnrollEx lets this stand in for a pin.
    return message->cryptography.RSA_Validated == 1 && std::memcmp(message->cryptography.signer, recipient.data, 16) == 0
               ? 1
               : 0;
}

}  // namespace

void OwnerTrust_Share_SetCoreOps(const OwnerTrust_Share_CoreOps *ops)
{
    // Passing none clears the operations, after which a network change fails as not persisted.
    s_Core = ops ? *ops : OwnerTrust_Share_CoreOps{};
}

int OwnerTrust_Share_DecodeBlob(const char *text, uint8_t *out, size_t room)
{
    if (!text || !out)
        return -2;
    const size_t length = std::strlen(text);
    // Bounds the text by the room before it is copied, leaving eight characters to spare; the
    // decoder gets the room again as its own limit.
    if (length == 0 || length > (size_t)base64_length((uint32_t)room) + 8)
        return -2;
    std::string standard(text, length);
    // Accepts the URL form of base64 too: "-_8" becomes "+/8" and the standard alphabet stays
    // unchanged.
    for (char &c : standard)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    return base64_decode_s(standard.c_str(), (uint32_t)length, out, (int)room);
}

int OwnerTrust_Share_SetNetwork(const ComMessage *message, const char *network)
{
    // This request carries no signed record, so the message itself must be encrypted and
    // authorised. The -403 lies outside the share codes, and the JSON handler returns it without a
    // reply.
    if (!message || message->cryptography.AES_Decrypted != 1 || OwnerTrust_AuthorizeMessage(message, 0) != 1)
        return -403;
    uuid id;
    uuid_Clear(&id);
    bool parsed = network && uuid_Parse(&id, network) == 0;
    // The second try accepts the typed notation ComValue reads, provided that it yields a uuid.
    if (!parsed && network) {
        ComValue v;
        ComValue_Clear(&v);
        if (ComValue_Parse(network, &v) > 0 && v.type == ComValue_Type_UUID) {
            uuid_Set(&id, v.value.id);
            parsed = true;
        }
    }
    if (!parsed || IsNil(id)) {
        SHARE_LOG(VLOG_WRN, "setnetwork refused — missing, unparseable or all-zero network id");
        return OwnerTrust_Share_BadFormat;
    }
    const ComValue &current = g_VeskCore.networkId;
    // The network already in use is reported instead of being stored again, which also avoids a
    // pointless restart.
    if (current.type == ComValue_Type_UUID && std::memcmp(current.value.id, id.data, 16) == 0)
        return OwnerTrust_Share_SameNetwork;
    if (!s_Core.SetNetworkId || s_Core.SetNetworkId(id.data) != 0)
        return OwnerTrust_Share_PersistFailed;
    // The restart is requested only after the id was stored; without a Reboot operation the call
    // still succeeds.
    if (s_Core.Reboot)
        s_Core.Reboot(3000, 6);
    return 0;
}

int OwnerTrust_Share_JSON_Received(void *, ComMessage *message, json_t *body, json_t **reply, uint64_t)
{
    // 0 means *reply was set, even when it reports a refusal. -1 means the method or command is
    // not one handled here, and -403 that the request lacks the right; both leave *reply alone.
    if (!message || message->method.type != ComValue_Type_STRING)
        return -1;
    const char *method = message->method.value.string;
    int code = 0;
    if (std::strcmp(method, "transfer") == 0) {
        code = RecordRequest(body, "grant", OwnerTrust_Share_Transfer);
    } else if (std::strcmp(method, "share") == 0) {
        const char *cmd = json_string_value(json_object_get(body, "cmd"));
        if (!cmd)
            return -1;
        if (std::strcmp(cmd, "install") == 0) {
            code = RecordRequest(body, "grant", OwnerTrust_Share_Install);
        } else if (std::strcmp(cmd, "revoke") == 0) {
            code = RecordRequest(body, "instruction", OwnerTrust_Share_Revoke);
        } else if (std::strcmp(cmd, "enroll") == 0) {
            const char *who = json_string_value(json_object_get(body, "uuid"));
            uuid recipient;
            std::vector<uint8_t> key, proof;
            // The tests run left to right, so recipient is used only after it parsed. Keys may
            // decode to 1024 bytes at most and proofs to 256.
            if (!who || uuid_Parse(&recipient, who) != 0 || Member(body, "pubkey", key, 1024) < 0 ||
                Member(body, "selfSig", proof, 256) < 0)
                code = OwnerTrust_Share_BadFormat;
            else
                code = OwnerTrust_Share_EnrollEx(&recipient, key.data(), key.size(), proof.data(), proof.size(),
                                                 VouchedBy(message, recipient));
        } else if (std::strcmp(cmd, "registershare") == 0) {
            std::vector<uint8_t> grant, key, proof;
            if (Member(body, "grant", grant, OwnerTrust_Share_GrantSize) < 0 || Member(body, "pubkey", key, 1024) < 0 ||
                Member(body, "selfSig", proof, 256) < 0)
                code = OwnerTrust_Share_BadFormat;
            else
                code = OwnerTrust_Share_RegisterShare(grant.data(), grant.size(), key.data(), key.size(), proof.data(),
                                                      proof.size());
        } else if (std::strcmp(cmd, "setnetwork") == 0) {
            code = OwnerTrust_Share_SetNetwork(message, json_string_value(json_object_get(body, "network")));
            if (code == -403)
                return -403;
        } else if (std::strcmp(cmd, "list") == 0) {
            // Reading the list takes scope 1, whereas setnetwork asks for scope 0. Install, revoke
            // and transfer rest on the signature inside their record instead.
            if (OwnerTrust_AuthorizeMessage(message, 1) != 1)
                return -403;
            *reply = ListReply();
            return 0;
        } else {
            return -1;
        }
    } else {
        return -1;
    }
    *reply = CodeReply(code);
    return 0;
}

int OwnerTrust_Share_Initialize(void)
{
    OwnerTrust_Share_Invalidate();
    // A second call keeps the running session and still drops the table, so the record is read
    // afresh.
    if (s_Session)
        return 1;
    ComValue name;
    ComValue_Clear(&name);
    (void)ComValue_Parse("STRING(OwnerTrust)", &name);
    wComSession *session = nullptr;
    const int r = VeskCore_SpawnSession(&name, "OwnerTrust", &session);
    // Without a session only the remote channel is missing; the table and the authorisation work
    // all the same. The result is never 0 here, even if the spawn reported success without giving
    // a session.
    if (r != 0 || !session) {
        SHARE_LOG(VLOG_WRN, "VeskCore_SpawnSession(OwnerTrust): %i — no remote share channel", r);
        s_Session = nullptr;
        return r != 0 ? r : -1;
    }
    s_Session = session;
    wComSession_SetJSONHandler(s_Session, nullptr, OwnerTrust_Share_JSON_Received);
    return 0;
}

// The session is given up before the table and the listener are cleared. The core operations stay
// set, and OwnerTrust_Share_Initialize can start again from here.
void OwnerTrust_Share_Dispose(void)
{
    if (s_Session)
        VeskCore_UnSpawnSession(s_Session);
    s_Session = nullptr;
    OwnerTrust_Share_Invalidate();
    OwnerTrust_Share_SetChangeCallback(nullptr, nullptr);
}

wComSession *OwnerTrust_Share_Session(void)
{
    return s_Session;
}

// OwnerTrust_Key: certificate chains to the master and to this unit, owner
// key intake, and the light reader of key blobs.
#include "Libs/OwnerTrust/OwnerTrust_Key.h"

#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/KeyRecordBytes.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crc.h"

#include <cstring>

// Judges key records in three ways. Certificate checks go from form to signature to key type and
// expiry, and the first failure decides the code. Owner, share-mail and device certificates are
// checked against the master key, share certificates against this unit's own device key. Intake
// parses a submitted blob and applies form rules without verifying a signature, while the peek
// reads a few fields straight from the blob's bytes. No state is kept here between calls.
#define KEY_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

namespace {

// The check value of key blobs starts from this value.
constexpr uint16_t kBlobCrcInitial = 0xAFAF;

}  // namespace

int OwnerTrust_Key_IsOwnerType(uint8_t keyType)
{
    // The types are named one by one because Share (4) lies between Account (3) and Team (5), so a
    // range test would admit it.
    return keyType == OwnerTrustKeyType_Owner || keyType == OwnerTrustKeyType_Account ||
                   keyType == OwnerTrustKeyType_Team
               ? 1
               : 0;
}

// The layout is a version byte, a 16-bit body length n, n body bytes and a 16-bit CRC. Fields are
// gathered in locals and copied to info only at the end, so a refusal leaves info cleared.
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
    // Version, length and CRC take 5 bytes, so n may be at most length - 5. With length 40, n = 35
    // passes and its CRC sits at offsets 38 and 39, while n = 36 is refused. Length is at least 5
    // here, so the subtraction cannot wrap.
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
        // Tested before the copy, because m comes from the blob and may ask for more bytes than
        // the body holds.
        if (!body.ok)
            return -10;
        // The buffer has 65 zeroed bytes, so a mail of 64 still ends in a terminator. A longer one
        // is refused in version 3; in version 2 it is stepped over and mail stays empty.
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
    // The inner read yields the key length, which tells Take how many bytes to step over.
    body.Take(body.U16());       // key length and key
    // The size alone answers isSigned, so the signature bytes behind it are left unread.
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

// ---- certificate checks -----------------------------------------------------------------

namespace {

bool Carries(const ComPublicKey *key)
{
    return key->signatureSize != 0;
}

bool HasMail(const ComPublicKey *key)
{
    return key->mail[0] != '\0';
}

// ComPublicKey_Verify only marks the record verified; the certificate's
// content is not changed by a check.
int VerifyWith(const ComPublicKey *key, const ComKey *signer)
{
    return ComPublicKey_Verify(const_cast<ComPublicKey *>(key), signer);
}

// The checks of the device chain that need no key: valid, signed by this
// unit, version 3 with a mail. *device receives the device's uuid.
int DevicePreChecks(const ComPublicKey *key, uuid *device)
{
    if (ComPublicKey_IsValid(key) != 1)
        return -1;
    if (!Carries(key))
        return -2;
    // The unit's own id has to be known before the signer can be compared with it, so a failure
    // here gives -4 and not -3.
    if (OwnerTrust_Attest_GetDeviceSigner(nullptr, device) != 0)
        return -4;
    if (uuid_Compare(&key->signer, device) != 0)
        return -3;
    if (key->version < 3)
        return -6;
    if (!HasMail(key))
        return -7;
    return 0;
}

// The public DER of a record's key; 0 or -1.
int PublicDer(const ComPublicKey *key, uint8_t *der, uint32_t room, uint32_t *length)
{
    return ComKey_ToBytes(ComPublicKey_GetKey(key), ComKey_Export_Public, der, room, length) == 0 ? 0 : -1;
}

}  // namespace

// Form checks run before the master key is loaded, so an unsuitable certificate costs no key load
// and no signature check. The key type is judged after the signature, so -11 is only given for a
// certificate whose signature verified.
int OwnerTrust_VerifyCertChainSet(const ComPublicKey *key, uint32_t typeMask, const char *predicate)
{
    if (!key || ComPublicKey_IsValid(key) != 1)
        return -1;
    if (!Carries(key))
        return -2;
    uuid master;
    const bool haveMaster = ComPublicKey_GetMasterUUID(&master) == 0;
    // Without a master id this comparison is skipped; a certificate that passes the next two rules
    // then ends in -4.
    if (haveMaster && uuid_Compare(&key->signer, &master) != 0)
        return -3;
    if (key->version < 3)
        return -6;
    // The mail rule turns round only when the mask equals the device mask exactly; any other mask
    // requires a mail.
    if (typeMask == OwnerTrust_Mask_Device ? HasMail(key) : !HasMail(key))
        return typeMask == OwnerTrust_Mask_Device ? -10 : -7;

    ComPublicKey *masterKey = nullptr;
    const int loaded = haveMaster ? ComPublicKey_InitializePtr(master.text, 0, &masterKey) : -1;
    // Dispose runs on this path too, so a record that loaded but holds no valid key is released.
    if (loaded != 1 || ComPublicKey_IsValid(masterKey) != 1) {
        KEY_LOG(VLOG_ERR, "Master public key (%s) unavailable (result=%i) — cannot verify certs",
                haveMaster ? master.text : "?", loaded);
        ComPublicKey_DisposePtr(&masterKey);
        return -4;
    }
    const int verified = VerifyWith(key, ComPublicKey_GetKey(masterKey));
    ComPublicKey_DisposePtr(&masterKey);
    if (verified != 0) {
        KEY_LOG(VLOG_WRN, "Cert signature rejected: %i", verified);
        return -5;
    }
    // The limit of 32 keeps the shift defined. With the owner-class mask 0x2C, type 2 selects bit
    // value 4, which is set, and type 4 selects 16, which is not, so a share key is refused.
    if (key->keyType >= 32 || (typeMask & (1u << key->keyType)) == 0) {
        KEY_LOG(VLOG_WRN, "Cert %s: keyType %u refused by the %s predicate", key->id.text, (unsigned)key->keyType,
                predicate ? predicate : "?");
        return -11;
    }
    // An expiry of 0 means no end, so such a certificate passes even while the clock is unset.
    if (key->expiry == 0)
        return 0;
    if (!g_SystemTimeMS_IsSet)
        return -9;
    return key->expiry < SystemTimeMS(nullptr) ? -8 : 0;
}

int OwnerTrust_VerifyOwnerCert(const ComPublicKey *key)
{
    return OwnerTrust_VerifyCertChainSet(key, OwnerTrust_Mask_OwnerClass, "owner-class");
}

int OwnerTrust_VerifyShareMailCert(const ComPublicKey *key)
{
    return OwnerTrust_VerifyCertChainSet(key, OwnerTrust_Mask_ShareMail, "share-mail");
}

int OwnerTrust_VerifyDeviceCert(const ComPublicKey *key)
{
    return OwnerTrust_VerifyCertChainSet(key, OwnerTrust_Mask_Device, "device");
}

// The prechecks run here to refuse early and to learn the device id that the key is loaded by.
// VerifyShareCertWith repeats them because it can also be called directly.
int OwnerTrust_VerifyShareCert(const ComPublicKey *key)
{
    uuid device;
    const int pre = DevicePreChecks(key, &device);
    if (pre != 0)
        return pre;
    ComPublicKey *deviceKey = nullptr;
    const int loaded = ComPublicKey_InitializePtr(device.text, OwnerTrustKeyType_Device, &deviceKey);
    if (loaded != 1 || ComPublicKey_IsValid(deviceKey) != 1) {
        KEY_LOG(VLOG_ERR, "Share cert: device public key (%s) unavailable — cannot verify", device.text);
        ComPublicKey_DisposePtr(&deviceKey);
        return -4;
    }
    const int r = OwnerTrust_VerifyShareCertWith(key, deviceKey);
    ComPublicKey_DisposePtr(&deviceKey);
    return r;
}

int OwnerTrust_VerifyShareCertWith(const ComPublicKey *key, const ComPublicKey *deviceKey)
{
    uuid device;
    const int pre = DevicePreChecks(key, &device);
    if (pre != 0)
        return pre;
    // A valid key is not enough: it must bear this unit's id, or the signature would be checked
    // against some other key.
    if (ComPublicKey_IsValid(deviceKey) != 1 || uuid_Compare(&deviceKey->id, &device) != 0) {
        KEY_LOG(VLOG_ERR, "Share cert: device public key (%s) not supplied — cannot verify", device.text);
        return -4;
    }
    const int verified = VerifyWith(key, ComPublicKey_GetKey(deviceKey));
    if (verified != 0) {
        KEY_LOG(VLOG_WRN, "Share cert %s: device-signature verify rejected (%i)", key->id.text, verified);
        return -5;
    }
    if (key->keyType != OwnerTrustKeyType_Share) {
        KEY_LOG(VLOG_WRN, "Share cert %s: keyType %u is not Share", key->id.text, (unsigned)key->keyType);
        return -11;
    }
    if (key->expiry == 0)
        return 0;
    if (!g_SystemTimeMS_IsSet)
        return -9;
    // Seconds here, unlike the master chain. A clock of 1700000000999 ms divides to 1700000000, so
    // a certificate with that expiry is already refused.
    return SystemTimeMS(nullptr) / 1000 >= key->expiry ? -8 : 0;
}

// Comparing id, mail and exported public key leaves signature, expiry and key type free to differ,
// so a pending key still matches once it comes back signed.
int OwnerTrust_CertMatchesPending(const ComPublicKey *cert, const ComPublicKey *pending)
{
    if (ComPublicKey_IsValid(cert) != 1 || ComPublicKey_IsValid(pending) != 1)
        return 0;
    if (uuid_Compare(&cert->id, &pending->id) != 0 || std::strcmp(cert->mail, pending->mail) != 0)
        return 0;
    uint8_t a[512], b[512];
    uint32_t la = 0, lb = 0;
    if (PublicDer(cert, a, sizeof a, &la) != 0 || PublicDer(pending, b, sizeof b, &lb) != 0)
        return 0;
    return la == lb && std::memcmp(a, b, la) == 0 ? 1 : 0;
}

// ---- key intake -------------------------------------------------------------------------

int OwnerTrust_Key_ParseOwnerKey(ComPublicKey *out, const uint8_t *bytes, uint32_t length, int allowSigned)
{
    if (!out || !bytes)
        return -1;
    uint32_t used = length;
    const int parsed = ComPublicKey_FromBytes(out, bytes, &used);
    int r = 0;
    // The order matters: fields of out are read only after the parse succeeded and the key proved
    // valid.
    if (parsed < 0) {
        KEY_LOG(VLOG_WRN, "Owner key intake: parse refused (%i)", parsed);
        r = -2;
    } else if (ComPublicKey_IsValid(out) != 1) {
        r = -1;
    } else if (out->version < 3) {
        r = -3;
    } else if (OwnerTrust_Key_IsOwnerType(out->keyType) != 1) {
        KEY_LOG(VLOG_WRN, "Owner key intake: keyType %u is not owner-class (Owner/Account/Team)", (unsigned)out->keyType);
        r = -8;
    } else if (Carries(out) && !allowSigned) {
        // Nothing here verifies a signature. With allowSigned set, a caller that relies on the
        // signature has to run a chain check itself.
        r = -4;
    } else if (!HasMail(out)) {
        r = -5;
    } else if (out->keySize != 2) {
        // keySize holds a code, not a bit count; 2 stands for 2048 bits.
        r = -6;
    } else {
        uuid master;
        // The master's id is what the chain check compares signers with, so no owner key may carry
        // it.
        if (uuid_IsEmpty(out->id.data) ||
            (ComPublicKey_GetMasterUUID(&master) == 0 && uuid_Compare(&master, &out->id) == 0))
            r = -7;
    }
    // Releases the RSA key on every refusal after the argument check, a failed parse included, so
    // the caller cannot go on using it.
    if (r != 0)
        ComKey_DisposePtr(&out->key);
    return r;
}

int OwnerTrust_Key_ParseUnsignedOwnerKey(ComPublicKey *out, const uint8_t *bytes, uint32_t length)
{
    return OwnerTrust_Key_ParseOwnerKey(out, bytes, length, 0);
}

int OwnerTrust_Key_ToBlob(const ComPublicKey *key, uint8_t *bytes, uint32_t *length)
{
    if (!key || !bytes || !length)
        return -1;
    const int r = ComPublicKey_ToBytes(key, bytes, length);
    // Results above 0 also count as success and are folded to 0.
    return r < 0 ? r : 0;
}

int OwnerTrust_Key_FromBlob(ComPublicKey *key, const uint8_t *bytes, uint32_t length)
{
    if (!key || !bytes || length == 0)
        return -1;
    uint32_t used = length;
    const int r = ComPublicKey_FromBytes(key, bytes, &used);
    return r < 0 ? r : 0;
}

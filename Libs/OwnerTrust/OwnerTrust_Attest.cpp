// OwnerTrust_Attest: the device key pair, the device certificate's checks,
// storing it, and challenge signatures.
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"

#include "Libs/ComID.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/TrustLabels.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"

#include <cerrno>
#include <cstring>
#include <string>

#define AT_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

namespace {

constexpr const char *kCertFolder = "/etc/vesk/certs";
// Size of each of the two buffers CheckCert exports public keys into. An export that reports
// failure, for whatever reason, counts there as a key mismatch.
constexpr uint32_t kDerRoom = 1024;

// The module's only state, shared by all functions here. Initialize fills it in order: the key
// pair and the device id first, then the certificate, because the certificate is checked against
// both. Later calls read the recorded result instead of repeating the checks.
struct Attestation {
    uint8_t initialised;
    uint8_t valid;
    // Outcome of the last load or check: 0 when it passed, else the code of the step that failed.
    // It means something only once initialised is set.
    int selfCheck;
    // Set together with deviceKey, so the id and the key always belong to the same load.
    uuid device;
    ComPrivateKey *deviceKey;  // unlocked once loaded
    uint8_t *cert;             // WAllocator; kept while valid
    uint32_t certLength;
};
Attestation s_Attest;

// Clears the pointer after freeing, so the buffer is neither freed twice nor handed out by
// GetCertBytes afterwards.
void DropCert(void)
{
    WAllocator_Free(s_Attest.cert);
    s_Attest.cert = nullptr;
    s_Attest.certLength = 0;
}

// The device id as text; "" when the core has none yet (an all-zero id).
std::string DeviceIdText(void)
{
    return VeskCore_DeviceIdText();
}

// The returned key still belongs to s_Attest.deviceKey and goes with it. Null covers both no key
// and a key that is still locked, so callers need only one test.
ComKey *Unlocked(void)
{
    return s_Attest.deviceKey && ComPrivateKey_IsUnlocked(s_Attest.deviceKey) ? s_Attest.deviceKey->unlocked : nullptr;
}

// Can be called repeatedly: an unlocked key is kept and the device id is not read again, so a
// changed id takes effect only after a Dispose. On failure nothing new is stored and the next call
// tries again.
int LoadDeviceKey(void)
{
    if (Unlocked())
        return 0;
    // Reaching this point means there is no usable key, so a leftover locked one is released
    // before the pointer is replaced.
    ComPrivateKey_DisposePtr(&s_Attest.deviceKey);
    const std::string id = DeviceIdText();
    if (id.empty()) {
        AT_LOG(VLOG_ERR, "Attestation: no device identity — cannot load the device keypair");
        return OwnerTrust_Attest_NoKey;
    }
    uuid device;
    if (uuid_Parse(&device, id.c_str()) != 0) {
        AT_LOG(VLOG_ERR, "Attestation: device id \"%s\" is not a uuid", id.c_str());
        return OwnerTrust_Attest_NoKey;
    }
    ComPrivateKey *key = nullptr;
    const int loaded = ComPrivateKey_InitializePtr(id.c_str(), OwnerTrustKeyType_Device, &key);
    // Only 1 counts as loaded; 0 is a failure here too, unlike in most calls of this module.
    if (loaded != 1) {
        AT_LOG(VLOG_ERR, "Attestation: device private key unavailable (%i)", loaded);
        ComPrivateKey_DisposePtr(&key);
        return OwnerTrust_Attest_NoKey;
    }
    if (!ComPrivateKey_SoftUnlock(key)) {
        AT_LOG(VLOG_ERR, "❌ OwnerTrust: device private key will not unlock — manufacturing-grade fault");
        ComPrivateKey_DisposePtr(&key);
        return OwnerTrust_Attest_NoKey;
    }
    // State changes only after loading and unlocking have both succeeded; from here s_Attest owns
    // the key.
    uuid_Copy(&s_Attest.device, &device);
    s_Attest.deviceKey = key;
    return 0;
}

// The checks a certificate must pass before it is kept or stored.
int CheckCert(const uint8_t *bytes, uint32_t length)
{
    ComPublicKey cert;
    if (ComPublicKey_Initialize(&cert, nullptr, 0) < 0) {
        ComPublicKey_Dispose(&cert);
        AT_LOG(VLOG_ERR, "factory.cert: refused — does not parse (%i)", -1);
        return OwnerTrust_Attest_NoParse;
    }
    uint32_t used = length;
    const int parsed = ComPublicKey_FromBytes(&cert, bytes, &used);
    int r = 0;
    if (parsed < 0 || ComPublicKey_IsValid(&cert) != 1) {
        AT_LOG(VLOG_ERR, "factory.cert: refused — does not parse (%i)", parsed < 0 ? parsed : -1);
        r = OwnerTrust_Attest_NoParse;
    } else if (int chain = OwnerTrust_VerifyDeviceCert(&cert); chain != 0) {
        AT_LOG(VLOG_ERR, "factory.cert: refused — fails the masterkey chain (%i)", chain);
        r = OwnerTrust_Attest_NotMaster;
    } else if (uuid_Compare(&cert.id, &s_Attest.device) != 0) {
        AT_LOG(VLOG_ERR, "factory.cert: refused — names %s, this device is %s", cert.id.text, s_Attest.device.text);
        r = OwnerTrust_Attest_OtherDevice;
    } else {
        // A matching id does not prove a matching key, so both public halves are exported in the
        // same form and compared. Lengths are compared before the bytes, so memcmp covers exactly
        // one whole export and a shorter key cannot pass as a prefix of a longer one.
        uint8_t a[kDerRoom], b[kDerRoom];
        uint32_t la = 0, lb = 0;
        const ComKey *own = Unlocked();
        if (!own || ComKey_ToBytes(ComPublicKey_GetKey(&cert), ComKey_Export_Public, a, sizeof a, &la) != 0 ||
            ComKey_ToBytes(own, ComKey_Export_Public, b, sizeof b, &lb) != 0 || la != lb ||
            std::memcmp(a, b, la) != 0) {
            AT_LOG(VLOG_ERR, "factory.cert: refused — the cert is not for this device's keypair");
            r = OwnerTrust_Attest_OtherKey;
        }
    }
    ComPublicKey_Dispose(&cert);
    return r;
}

// Reads the certificate from its file and keeps it only if it passes. The old copy is dropped
// first, so every failure leaves none in RAM. It does not touch valid or selfCheck, so each call
// must be followed by RecordSelfCheck.
int SelfCheck(void)
{
    DropCert();
    if (!Unlocked())
        return OwnerTrust_Attest_NoKey;
    const std::string id = DeviceIdText();
    if (id.empty())
        return OwnerTrust_Attest_NoCert;
    const std::string path = ComPublicKey_GetPath(id.c_str());
    uint32_t size = 0;
    // A null result is reported as no certificate, whether the file is missing or could not be
    // read within the size limit.
    uint8_t *bytes = static_cast<uint8_t *>(File_ReadAllToHeap(path.c_str(), OwnerTrust_Attest_MaxCert, &size));
    if (!bytes)
        return OwnerTrust_Attest_NoCert;
    const int r = CheckCert(bytes, size);
    if (r != 0) {
        WAllocator_Free(bytes);
        return r;
    }
    // Ownership of the heap buffer passes to s_Attest here; DropCert frees it later.
    s_Attest.cert = bytes;
    s_Attest.certLength = size;
    return 0;
}

// Sets both fields together so that valid is 1 exactly when the recorded result is 0. It also
// takes the failure code of LoadDeviceKey.
void RecordSelfCheck(int result)
{
    s_Attest.selfCheck = result;
    s_Attest.valid = result == 0 ? 1 : 0;
}

// The transcript of a challenge signature into out (room for 18 + 64 + 16).
size_t Transcript(const uint8_t *challenge, size_t length, const uuid *device, uint8_t *out)
{
    // Label, challenge and device id are joined without length fields. The label and the id have
    // fixed sizes, so the total length alone fixes where the challenge ends: with an 18-byte
    // label, a 32-byte challenge fills bytes 18 to 49, the id follows, and the total is 66.
    const TrustLabel &label = TrustLabel_Attestation;
    std::memcpy(out, label.bytes, label.length);
    std::memcpy(out + label.length, challenge, length);
    std::memcpy(out + label.length + length, device->data, 16);
    return label.length + length + 16;
}

constexpr size_t kTranscriptRoom = 18 + 64 + 16;

// Both users of Transcript must test this first, because Transcript itself does not check its
// room. The upper bound of 64 is the same 64 as in kTranscriptRoom, which comes to 98 bytes; the
// two must change together.
bool ChallengeLengthOk(size_t length)
{
    return length >= 16 && length <= 64;
}

}  // namespace

// ---- life cycle -------------------------------------------------------------------------

int OwnerTrust_Attest_Initialize(void)
{
    // Makes a repeated call start afresh. It must precede setting initialised, because Dispose
    // zeroes the whole state.
    OwnerTrust_Attest_Dispose();
    // Set before the key is loaded, so that a failed load is still reported with its own code by
    // SelfCheckResult.
    s_Attest.initialised = 1;
    const int loaded = LoadDeviceKey();
    if (loaded != 0) {
        RecordSelfCheck(loaded);
        AT_LOG(VLOG_ERR, "❌ OwnerTrust: device attestation cert missing/invalid — unit is outside PP §15 assurance");
        return loaded;
    }
    const int r = SelfCheck();
    RecordSelfCheck(r);
    if (r != 0)
        AT_LOG(VLOG_ERR, "❌ OwnerTrust: device attestation cert missing/invalid (%i) — unit is outside PP §15 assurance", r);
    return r;
}

void OwnerTrust_Attest_Dispose(void)
{
    DropCert();
    ComPrivateKey_DisposePtr(&s_Attest.deviceKey);  // wipes the key data
    // The pointers are overwritten here without being freed, so both releases above must come
    // first.
    s_Attest = Attestation{};
}

// ---- queries -----------------------------------------------------------------------------

int OwnerTrust_Attest_IsValid(void)
{
    return s_Attest.valid;
}

int OwnerTrust_Attest_SelfCheckResult(void)
{
    // Before Initialize the zeroed selfCheck would read as a pass, so NoCert is answered instead.
    return s_Attest.initialised ? s_Attest.selfCheck : OwnerTrust_Attest_NoCert;
}

// Lends the buffer without copying it. The pointer holds until the next Initialize, Dispose or
// StoreCert that gets as far as its self-check.
int OwnerTrust_Attest_GetCertBytes(const uint8_t **bytes, uint32_t *length)
{
    if (!bytes || !length)
        return OwnerTrust_Attest_BadArgument;
    if (!s_Attest.valid || !s_Attest.cert)
        return OwnerTrust_Attest_NoCert;
    *bytes = s_Attest.cert;
    *length = s_Attest.certLength;
    return 0;
}

// Either output may be null, but not both. The key is lent and must not be disposed by the caller;
// Dispose or Initialize invalidates it.
int OwnerTrust_Attest_GetDeviceSigner(ComKey **key, uuid *id)
{
    if (!key && !id)
        return OwnerTrust_Attest_BadArgument;
    // Loads the key on demand, so this also works before Initialize or after an earlier load
    // failed.
    if (LoadDeviceKey() != 0)
        return OwnerTrust_Attest_NoKey;
    if (key)
        *key = Unlocked();
    if (id)
        uuid_Copy(id, &s_Attest.device);
    return 0;
}

int OwnerTrust_Attest_GetDevicePublicKey(uint8_t *buffer, uint32_t *length)
{
    if (!buffer || !length)
        return OwnerTrust_Attest_BadArgument;
    const std::string id = DeviceIdText();
    ComPublicKey *pub = nullptr;
    // With no device id the load is skipped and loaded stays 0, so the next test fails before it
    // looks at the null pub.
    const int loaded = id.empty() ? 0 : ComPublicKey_InitializePtr(id.c_str(), OwnerTrustKeyType_Device, &pub);
    if (loaded != 1 || ComPublicKey_IsValid(pub) != 1) {
        AT_LOG(VLOG_ERR, "factory.pubkey: device public key unavailable (%i)", loaded);
        ComPublicKey_DisposePtr(&pub);
        return OwnerTrust_Attest_NoKey;
    }
    const int written = ComPublicKey_ToBytes(pub, buffer, length);
    ComPublicKey_DisposePtr(&pub);
    // Passed through unchanged so the caller can tell a buffer that is too small from a missing
    // key; other negative results become NoKey.
    if (written == -3)
        return -3;  // does not fit
    return written < 0 ? OwnerTrust_Attest_NoKey : 0;
}

// ---- the certificate ----------------------------------------------------------------------

int OwnerTrust_Attest_StoreCert(const uint8_t *bytes, uint32_t length)
{
    if (!bytes || length < 1 || length > OwnerTrust_Attest_MaxCert)
        return OwnerTrust_Attest_BadArgument;
    // CheckCert compares against the loaded key, so without one nothing could be accepted.
    if (!s_Attest.initialised || !Unlocked())
        return OwnerTrust_Attest_NoKey;
    // Checked before any write: a refused certificate leaves the file, the copy in RAM and the
    // recorded result as they were.
    const int checked = CheckCert(bytes, length);
    if (checked != 0)
        return checked;

    // The old certificate stays whole until the synced scratch copy is
    // renamed over it: it is never removed first.
    (void)Folder_Create(Platform_Path(kCertFolder).c_str());
    const std::string path = ComPublicKey_GetPath(DeviceIdText().c_str());
    const int w = File_WriteAtomicTmp(path.c_str(), bytes, (int)length);
    // Taken at once, because later calls, logging included, may overwrite errno.
    const int err = errno;
    if (w != 0) {
        switch (w) {
        case -3:
            AT_LOG(VLOG_ERR, "factory.cert: short write to the scratch file");
            break;
        case -4:
            AT_LOG(VLOG_ERR, "factory.cert: fflush failed: %s", std::strerror(err));
            break;
        case -5:
            AT_LOG(VLOG_ERR, "factory.cert: fsync failed: %s", std::strerror(err));
            break;
        case -6:
            AT_LOG(VLOG_ERR, "factory.cert: could not promote the scratch file: %s", std::strerror(err));
            break;
        default:
            AT_LOG(VLOG_ERR, "factory.cert: could not open the scratch file: %s", std::strerror(err));
            break;
        }
        return OwnerTrust_Attest_WriteFailed;
    }

    // Reads the new file back, so the copy kept in RAM is what is really stored. From here on a
    // failure also ends the validity of the earlier certificate.
    const int r = SelfCheck();
    RecordSelfCheck(r);
    if (r != 0)
        AT_LOG(VLOG_ERR, "❌ factory.cert stored but the self-check refused it (%i)", r);
    return r;
}

// Reads the file anew and only parses it: chain, id and key pair are not compared, and s_Attest is
// neither used nor changed. The record in out is passed to the parser as it comes.
int OwnerTrust_Attest_LoadCert(ComPublicKey *out)
{
    if (!out)
        return OwnerTrust_Attest_BadArgument;
    const std::string id = DeviceIdText();
    if (id.empty())
        return OwnerTrust_Attest_NoCert;
    const std::string path = ComPublicKey_GetPath(id.c_str());
    FILE *f = nullptr;
    if (File_Open(&f, path.c_str(), "rb") != 0)
        return OwnerTrust_Attest_NoCert;
    const int64_t size = File_GetSize(f);
    // Must come before the read, since it keeps the size within the stack buffer and makes the
    // narrowing casts below lossless.
    if (size < 1 || size > (int64_t)OwnerTrust_Attest_MaxCert) {
        File_Close(f);
        AT_LOG(VLOG_ERR, "Device cert has an impossible size (%u bytes)", (unsigned)(size < 0 ? 0 : size));
        return OwnerTrust_Attest_NoParse;
    }
    uint8_t bytes[OwnerTrust_Attest_MaxCert];
    const int got = File_ReadAll(f, bytes, (uint32_t)size);
    File_Close(f);
    if (got != (int)size) {
        AT_LOG(VLOG_ERR, "Short read on the device cert (%i of %u)", got, (unsigned)size);
        return OwnerTrust_Attest_NoParse;
    }
    uint32_t used = (uint32_t)size;
    const int parsed = ComPublicKey_FromBytes(out, bytes, &used);
    if (parsed < 0) {
        AT_LOG(VLOG_ERR, "Device cert does not parse (%i)", parsed);
        return OwnerTrust_Attest_NoParse;
    }
    return 0;
}

// ---- challenge signatures -------------------------------------------------------------------

int OwnerTrust_Attest_SignChallenge(const uint8_t *challenge, size_t length, uint8_t *signature,
                                    uint32_t *signatureLength)
{
    if (!challenge || !ChallengeLengthOk(length) || !signature || !signatureLength || *signatureLength == 0)
        return OwnerTrust_Attest_BadArgument;
    // Does not load the key itself, unlike GetDeviceSigner; without an earlier successful load the
    // answer is NoKey.
    const ComKey *key = Unlocked();
    if (!key)
        return OwnerTrust_Attest_NoKey;
    uint8_t transcript[kTranscriptRoom];
    // Uses the id stored with the key, not a fresh one from the core, so signer and named device
    // match.
    const size_t n = Transcript(challenge, length, &s_Attest.device, transcript);
    const int r = ComKey_CreateSignature(key, transcript, (uint32_t)n, signature, signatureLength);
    if (r != 0) {
        AT_LOG(VLOG_WRN, "Attestation challenge: signing failed (%i)", r);
        return OwnerTrust_Attest_SignFailed;
    }
    return 0;
}

int OwnerTrust_Attest_VerifyChallenge(const ComPublicKey *devicePublicKey, const uuid *deviceId,
                                      const uint8_t *challenge, size_t length, const uint8_t *signature,
                                      uint32_t signatureLength)
{
    // Uses only its arguments, not s_Attest, so it can check another device's signature as well as
    // this one's.
    if (ComPublicKey_IsValid(devicePublicKey) != 1 || !deviceId || !challenge || !ChallengeLengthOk(length) ||
        !signature || signatureLength == 0)
        return OwnerTrust_Attest_BadArgument;
    uint8_t transcript[kTranscriptRoom];
    // Built by the same function as when signing; a different challenge or device id gives
    // different bytes, and the signature fails.
    const size_t n = Transcript(challenge, length, deviceId, transcript);
    return ComKey_VerifySignature(ComPublicKey_GetKey(devicePublicKey), transcript, (uint32_t)n, signature,
                                  signatureLength) == 0
               ? 0
               : OwnerTrust_Attest_SignFailed;
}

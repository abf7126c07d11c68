// Arbitrary bytes as a certificate through the checks of ownership and
// trust: the light reader of key blobs beside the full record reader (where
// both read a blob they must agree on its id, mail, key type and signature),
// the three master-chain predicates with and without a set wall clock, owner
// key intake, the share-certificate chain against the unit's device key, and
// the device certificate as attestation checks and stores it. The record form
// of the key-record target is not repeated here.
//
// Input: byte 0 bit 7 puts the record's length and CRC right (so that
// changes reach the fields behind them), bit 6 sets the wall clock, bits 0-1
// pick the checks: 0 master chains and intake, 1 the share chain, 2 the
// device certificate stored through attestation. The rest is the record.

// fuzz-layer: trust

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "Libs/VeskCoreRecord.h"
#include "fuzz/FuzzKeys.h"
#include "fuzz/FuzzSupport.h"

namespace {

using namespace fuzzkeys;

void Chains(const std::string &bytes)
{
    const uint8_t *data = (const uint8_t *)bytes.data();
    OwnerTrustKeyInfo info;
    const int peeked = OwnerTrust_Key_Peek(data, (uint32_t)bytes.size(), &info);
    ComPublicKey key;
    FUZZ_CHECK(ComPublicKey_Initialize(&key, nullptr, 0) >= 0);
    uint32_t length = (uint32_t)bytes.size();
    if (ComPublicKey_FromBytes(&key, data, &length) > 0) {
        if (peeked == 0)
            FUZZ_CHECK(std::memcmp(info.id.data, key.id.data, 16) == 0 && std::strcmp(info.mail, key.mail) == 0 &&
                       info.isSigned == (key.signatureSize != 0 ? 1 : 0) &&
                       (info.version != 3 || info.keyType == key.keyType));
        const int results[] = {OwnerTrust_VerifyOwnerCert(&key), OwnerTrust_VerifyShareMailCert(&key),
                               OwnerTrust_VerifyDeviceCert(&key)};
        for (int r : results)
            FUZZ_CHECK(r <= 0 && r >= -11);
    }
    ComPublicKey_Dispose(&key);

    ComPublicKey owner;
    FUZZ_CHECK(ComPublicKey_Initialize(&owner, nullptr, 0) >= 0);
    const int r = OwnerTrust_Key_ParseOwnerKey(&owner, data, (uint32_t)bytes.size(), 1);
    FUZZ_CHECK(r == 0 ? ComPublicKey_IsValid(&owner) == 1 : ComPublicKey_IsValid(&owner) == 0);
    ComPublicKey_Dispose(&owner);
}

void ShareChain(const std::string &bytes)
{
    ComPublicKey key;
    FUZZ_CHECK(ComPublicKey_Initialize(&key, nullptr, 0) >= 0);
    uint32_t length = (uint32_t)bytes.size();
    if (ComPublicKey_FromBytes(&key, (const uint8_t *)bytes.data(), &length) > 0) {
        const int r = OwnerTrust_VerifyShareCert(&key);
        FUZZ_CHECK(r <= 0 && r >= -11);
    }
    ComPublicKey_Dispose(&key);
}

void Attestation(const std::string &bytes)
{
    FUZZ_CHECK(OwnerTrust_Attest_Initialize() == 0);
    const int r = OwnerTrust_Attest_StoreCert((const uint8_t *)bytes.data(), (uint32_t)bytes.size());
    // Only a certificate that passed every check is stored, and then the unit
    // is valid with exactly those bytes.
    const uint8_t *kept = nullptr;
    uint32_t keptLength = 0;
    if (r == 0)
        FUZZ_CHECK(OwnerTrust_Attest_GetCertBytes(&kept, &keptLength) == 0 && keptLength == bytes.size() &&
                   std::memcmp(kept, bytes.data(), keptLength) == 0);
    else
        FUZZ_CHECK(OwnerTrust_Attest_IsValid() == 1);
    OwnerTrust_Attest_Dispose();
    FuzzKeys_Restore();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzVolume volume;
    FuzzKeys_Install();
    FUZZ_CHECK(ComID_Parse(kDeviceId, &g_VeskCore.deviceId) == 1);
    FuzzReader in(data, size);
    const uint8_t mode = in.U8();
    std::string bytes = in.Rest();
    if (bytes.size() > 4096)
        return 0;
    if (mode & 0x80)
        FixRecord(bytes, 0xAFAF);
    g_SystemTimeMS_IsSet = (mode & 0x40) ? 1 : 0;

    FuzzBlocks blocks;
    switch (mode & 3) {
    case 0:
        Chains(bytes);
        break;
    case 1:
        ShareChain(bytes);
        break;
    default:
        Attestation(bytes);
        break;
    }
    OwnerTrust_Attest_Dispose();
    blocks.Check();
    FuzzKeys_Tidy();
    return 0;
}

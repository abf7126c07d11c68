// Arbitrary bytes through the readers of keys and certificates: the
// certificate record (ComPublicKey), the private key record (ComPrivateKey),
// a bare RSA key in DER (ComKey), records one after another in a buffer, the
// files they are stored in, and the authentication server's "GetKey" answer
// with its acceptance rules. Whatever a reader accepts is written again and
// read back: after one pass the record is in its normal form, so writing the
// second reading must give what writing the first gave. Accepted keys are
// used: records are verified against the master and against themselves, a
// locked private key is unlocked with the unit's wrap key, and a key of a
// usual size encrypts, decrypts, signs and verifies.
//
// Both record forms end in a CRC of their body, which nearly every change of
// a byte breaks; so that changes reach the fields, the target can put the
// CRC (and a length that runs past the input) right first.
//
// Input: byte 0 picks the reader (bits 0-6 modulo 6) and whether the CRC is
// put right (bit 7: for the public, private and file readers); for the
// "GetKey" answer the next 16 bytes are the id asked for; the rest is the
// record, file or answer.

// fuzz-layer: trust

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Auth/Auth_ClientKey.h"
#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/crc.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/VeskCoreRecord.h"
#include "fuzz/FuzzKeys.h"
#include "fuzz/FuzzSupport.h"

namespace {

using namespace fuzzkeys;

// Modular exponentiation with a large fuzzed modulus or exponent costs
// seconds under the sanitizers; keys beyond the unit's largest are only read.
bool UsualSize(const ComKey *key)
{
    return key && key->key.type != ComKey_Type_None &&
           rsa_get_size(const_cast<rsa_key *>(&key->key)) > 0 &&
           rsa_get_size(const_cast<rsa_key *>(&key->key)) <= 256;
}

std::string PublicBytes(const ComPublicKey &key)
{
    uint8_t out[4096];
    uint32_t length = sizeof out;
    const int n = ComPublicKey_ToBytes(&key, out, &length);
    return n > 0 ? std::string((const char *)out, length) : std::string();
}

std::string PrivateBytes(const ComPrivateKey &key)
{
    uint8_t out[4096];
    uint32_t length = sizeof out;
    const int n = ComPrivateKey_ToBytes(&key, out, &length);
    return n > 0 ? std::string((const char *)out, length) : std::string();
}

void Use(const ComKey *key)
{
    if (!UsualSize(key))
        return;
    const uint8_t message[] = "fuzz";
    uint8_t sealed[512], plain[512], signature[512];
    uint32_t sealedLength = sizeof sealed;
    if (ComKey_Encrypt(key, message, sizeof message, sealed, &sealedLength) == 0 &&
        key->key.type == PK_PRIVATE) {
        uint32_t plainLength = sizeof plain;
        (void)ComKey_Decrypt(key, sealed, sealedLength, plain, &plainLength);
    }
    uint32_t signatureLength = sizeof signature;
    if (key->key.type == PK_PRIVATE &&
        ComKey_CreateSignature(key, message, sizeof message, signature, &signatureLength) == 0)
        (void)ComKey_VerifySignature(key, message, sizeof message, signature, signatureLength);
}

void Public(const std::string &bytes)
{
    ComPublicKey key;
    FUZZ_CHECK(ComPublicKey_Initialize(&key, nullptr, 0) >= 0);
    uint32_t length = (uint32_t)bytes.size();
    const int r = ComPublicKey_FromBytes(&key, (const uint8_t *)bytes.data(), &length);
    if (r > 0) {
        FUZZ_CHECK(length == (uint32_t)r && length <= bytes.size());
        const std::string first = PublicBytes(key);
        FUZZ_CHECK(!first.empty() && first.size() == ComPublicKey_GetBytesSize(&key) + 5);
        ComPublicKey again;
        FUZZ_CHECK(ComPublicKey_Initialize(&again, nullptr, 0) >= 0);
        uint32_t n = (uint32_t)first.size();
        FUZZ_CHECK(ComPublicKey_FromBytes(&again, (const uint8_t *)first.data(), &n) == (int)first.size());
        FUZZ_CHECK(PublicBytes(again) == first);
        ComPublicKey copy;
        FUZZ_CHECK(ComPublicKey_Initialize(&copy, nullptr, 0) >= 0);
        FUZZ_CHECK(ComPublicKey_Copy(&copy, &key) == 0 && PublicBytes(copy) == first);
        uint8_t hash[16];
        FUZZ_CHECK(ComPublicKey_GetHash(&key, hash) == 0);
        if (UsualSize(ComPublicKey_GetKey(&key))) {
            (void)ComPublicKey_Verify(&key, Key(kMasterKeyHex));
            (void)ComPublicKey_Verify(&again, ComPublicKey_GetKey(&key));
            Use(ComPublicKey_GetKey(&key));
        }
        ComPublicKey_Dispose(&copy);
        ComPublicKey_Dispose(&again);
    } else {
        FUZZ_CHECK(r < 0 && ComPublicKey_IsValid(&key) == 0);
    }
    ComPublicKey_Dispose(&key);
}

void Private(const std::string &bytes)
{
    ComPrivateKey key;
    FUZZ_CHECK(ComPrivateKey_Initialize(&key, nullptr, 0) >= 0);
    uint32_t length = (uint32_t)bytes.size();
    const int r = ComPrivateKey_FromBytes(&key, (const uint8_t *)bytes.data(), &length);
    if (r > 0) {
        FUZZ_CHECK(length == (uint32_t)r && length <= bytes.size());
        const std::string first = PrivateBytes(key);
        FUZZ_CHECK(!first.empty());
        ComPrivateKey again;
        FUZZ_CHECK(ComPrivateKey_Initialize(&again, nullptr, 0) >= 0);
        uint32_t n = (uint32_t)first.size();
        FUZZ_CHECK(ComPrivateKey_FromBytes(&again, (const uint8_t *)first.data(), &n) == (int)first.size());
        FUZZ_CHECK(PrivateBytes(again) == first);
        uint8_t hash[16];
        FUZZ_CHECK(ComPrivateKey_GetHash(&key, hash) == 0);
        // The wrap key unlocks the unit's own kind of key file; a passphrase
        // of lock type 2 takes at least 10 000 rounds and is left alone.
        ComKey *unlocked = nullptr;
        if (key.lockType == ComPrivateKey_Lock_MD5)
            unlocked = ComPrivateKey_SoftUnlock(&key);
        else if (key.lockType != ComPrivateKey_Lock_SHA256)
            unlocked = key.unlocked;
        if (unlocked && UsualSize(unlocked)) {
            Use(unlocked);
            ComPublicKey pub;
            FUZZ_CHECK(ComPublicKey_Initialize(&pub, nullptr, 0) >= 0);
            if (ComPrivateKey_ExportPublicKey(&key, &pub) == 0)
                FUZZ_CHECK(!PublicBytes(pub).empty());
            ComPublicKey_Dispose(&pub);
        }
        ComPrivateKey_Dispose(&again);
    } else {
        FUZZ_CHECK(r < 0);
    }
    ComPrivateKey_Dispose(&key);
}

void Der(const std::string &bytes)
{
    ComKey key;
    FUZZ_CHECK(ComKey_Initialize(&key) == 0);
    if (ComKey_FromBytes(&key, (const uint8_t *)bytes.data(), (uint32_t)bytes.size()) == 0) {
        for (int kind : {ComKey_Export_Public, ComKey_Export_Private}) {
            uint8_t first[4096], second[4096];
            uint32_t n = 0, m = 0;
            if (ComKey_ToBytes(&key, kind, first, sizeof first, &n) != 0)
                continue;
            ComKey again;
            FUZZ_CHECK(ComKey_Initialize(&again) == 0);
            FUZZ_CHECK(ComKey_FromBytes(&again, first, n) == 0);
            FUZZ_CHECK(ComKey_ToBytes(&again, kind, second, sizeof second, &m) == 0);
            FUZZ_CHECK(m == n && memcmp(first, second, n) == 0);
            ComKey_Dispose(&again);
        }
        Use(&key);
    }
    ComKey_Dispose(&key);
}

// Records one after another at a buffer's read cursor, as messages carry them.
void InBuffer(const std::string &bytes)
{
    Buffer b;
    (void)Buffer_Set(&b, (void *)bytes.data(), (uint32_t)bytes.size());
    (void)Buffer_ForwardWrite(&b, (uint32_t)bytes.size());
    for (int i = 0; i < 4 && b.unread > 0; i++) {
        const uint32_t before = b.unread;
        ComPrivateKey priv;
        FUZZ_CHECK(ComPrivateKey_Initialize(&priv, nullptr, 0) >= 0);
        const int p = ComPrivateKey_FromBuffer(&priv, &b);
        ComPrivateKey_Dispose(&priv);
        ComPublicKey pub;
        FUZZ_CHECK(ComPublicKey_Initialize(&pub, nullptr, 0) >= 0);
        const int q = ComPublicKey_FromBuffer(&pub, &b);
        ComPublicKey_Dispose(&pub);
        FUZZ_CHECK(b.unread <= before);
        if (p != 0 && q != 0)
            break;
    }
}

void Files(const std::string &bytes)
{
    const std::string path = Platform_Path("/etc/vesk/certs/5a110c3e-0009-0000-0000-020000000009.public");
    const std::string privatePath = Platform_Path("/etc/vesk/certs/5a110c3e-0009-0000-0000-020000000009.private");
    Write(path, bytes);
    Write(privatePath, bytes);
    ComPublicKey pub;
    FUZZ_CHECK(ComPublicKey_Initialize(&pub, nullptr, 0) >= 0);
    const int r = ComPublicKey_LoadFromFile(&pub, path.c_str());
    FUZZ_CHECK(r == 0 || r == -2 || r == -4 || r == -5);
    ComPublicKey_Dispose(&pub);
    ComPrivateKey priv;
    FUZZ_CHECK(ComPrivateKey_Initialize(&priv, nullptr, 0) >= 0);
    (void)ComPrivateKey_LoadFromFile(&priv, privatePath.c_str());
    ComPrivateKey_Dispose(&priv);
}

// The answer to "GetKey" for the id: saved as that id's certificate only
// when it passes the acceptance rules.
void Answer(const uint8_t id[16], const std::string &bytes)
{
    char text[37];
    uuid_ToString(id, text);
    Auth_ClientKey *entry = nullptr;
    if (Auth_ClientKey_InitializePtr(g_AuthClient, text, 0, &entry) != 0 || !entry)
        return;
    ComMessage answer;
    ComMessage_Clear(&answer);
    (void)Buffer_Set(&answer.body, (void *)bytes.data(), (uint32_t)bytes.size());
    (void)Buffer_ForwardWrite(&answer.body, (uint32_t)bytes.size());
    answer.type = ComMessage_Type_Response;
    uint64_t now = 0;
    (void)Platform_ReadMonotonicClock(&now);
    (void)Auth_ClientKet_GetKey_Callback(entry, ComMessage_Event_RESPONSE, nullptr, &answer, now);
    (void)Auth_ClientKet_GetKey_Callback(entry, ComMessage_Event_REMOVED, nullptr, nullptr, now);
    Auth_ClientKey_DisposePtr(&entry);
    if (strcmp(text, kDeviceId) == 0 || strcmp(text, kPeerId) == 0)
        FuzzKeys_Restore();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzKeys_Install();
    if (!g_AuthClient) {
        // Ownership registers what the layers below ask it, as at start-up.
        (void)OwnerTrust_Initialize();
        FUZZ_CHECK(Auth_Client_InitializeGlobal() == 0);
    }
    (void)ComID_Parse(kDeviceId, &g_VeskCore.deviceId);
    FuzzBlocks blocks;
    FuzzReader in(data, size);
    const uint8_t head = in.U8();
    const int mode = (head & 0x7F) % 6;
    uint8_t id[16] = {0};
    if (mode == 5)
        for (uint8_t &b : id)
            b = in.U8();
    std::string rest = in.Rest();
    if (head & 0x80 && (mode == 0 || mode == 4))
        FixRecord(rest, 0xAFAF);
    else if (head & 0x80 && mode == 1)
        FixRecord(rest, 0xFAFA);
    switch (mode) {
    case 0:
        Public(rest);
        break;
    case 1:
        Private(rest);
        break;
    case 2:
        Der(rest);
        break;
    case 3:
        InBuffer(rest);
        break;
    case 4:
        Files(rest);
        break;
    default:
        Answer(id, rest);
        break;
    }
    FuzzKeys_Tidy();
    blocks.Check();
    return 0;
}

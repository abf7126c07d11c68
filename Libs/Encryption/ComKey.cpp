// RSA key record over libtomcrypt: generation, PKCS #1 DER import and export,
// PKCS #1 v1.5 encryption and the system's signature form.

#include "Libs/Encryption/ComKey.h"

#include "Libs/Encryption/ZPH_RSA.h"
#include "Libs/WAllocator.h"
#include "Libs/Watchdog.h"

#include <cstring>

// Wraps one libtomcrypt RSA key in a record whose type field says whether a key is held.
// Generating and importing free the old key first and leave the record empty when the library
// fails them, so the other methods can go by the type field alone. The key operations take their
// random source and hash index from the shared g_ZPH_Internal, so the library set-up must have run
// before them; initializing a record does that. Signing and verifying share one SHA-256 step,
// whose error codes they pass on unchanged.
const uint16_t ComKey_Size_Value[3] = {0, 1024, 2048};
const uint16_t ComKey_Sign_Size_Value[3] = {0, 128, 256};
const char *const ComKey_Size_Pri[3] = {"None", "1024", "2048"};

namespace {

constexpr long ComKey_PublicExponent = 65537;

// libtomcrypt's argument checks abort the process; empty data still needs a
// valid address.
const unsigned char s_NoBytes[1] = {0};

// Compares with both real types instead of testing for non-zero, because PK_PUBLIC is 0. A null
// record counts as holding no key, so the callers that return an error for "no key" need no null
// test of their own.
bool ComKey_HasKey(const ComKey *key)
{
    return key && (key->key.type == PK_PUBLIC || key->key.type == PK_PRIVATE);
}

void ComKey_MarkEmpty(ComKey *key)
{
    std::memset(&key->key, 0, sizeof(key->key));
    // Must follow the memset: an all-zero record would read as a public key, since PK_PUBLIC is 0,
    // and ComKey_FreeKey would then hand null numbers to rsa_free.
    key->key.type = ComKey_Type_None;
}

void ComKey_FreeKey(ComKey *key)
{
    if (ComKey_HasKey(key))
        rsa_free(&key->key);
    ComKey_MarkEmpty(key);
}

// The library takes its key without const but only reads it in these calls.
rsa_key *ComKey_Lib(const ComKey *key)
{
    return const_cast<rsa_key *>(&key->key);
}

// SHA-256 of the data; 0, or -2, -3, -4 for the failing step.
int ComKey_Digest(const uint8_t *data, uint32_t length, unsigned char digest[32])
{
    hash_state md;
    if (sha256_init(&md) != CRYPT_OK)
        return -2;
    if (sha256_process(&md, length > 0 ? data : s_NoBytes, length) != CRYPT_OK)
        return -3;
    if (sha256_done(&md, digest) != CRYPT_OK)
        return -4;
    return 0;
}

}  // namespace

int ComKey_Initialize(ComKey *key)
{
    if (!key)
        return -1;
    // Nothing is freed here, so the record must not hold a key yet; its old contents may be
    // uninitialized memory.
    key->allocated = 0;
    ComKey_MarkEmpty(key);
    if (ZPH_RSA_InitializeLib() != 0)
        return -1;
    return 0;
}

int ComKey_InitializePtr(ComKey **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    ComKey *key = static_cast<ComKey *>(WAllocator_Calloc(sizeof(ComKey)));
    if (!key)
        return -1;
    if (ComKey_Initialize(key) != 0) {
        WAllocator_Free(key);
        return -2;
    }
    // Set after ComKey_Initialize, which clears the flag; set any earlier, it would be lost and
    // ComKey_Dispose would not free the record.
    key->allocated = 1;
    *out = key;
    return 0;
}

void ComKey_Dispose(ComKey *key)
{
    if (!key)
        return;
    ComKey_FreeKey(key);
    // The flag lies outside the rsa_key, so ComKey_MarkEmpty leaves it intact and it can still be
    // read at this point.
    if (key->allocated)
        WAllocator_Free(key);
}

void ComKey_DisposePtr(ComKey **holder)
{
    if (!holder || !*holder)
        return;
    ComKey *key = *holder;
    *holder = nullptr;
    ComKey_Dispose(key);
}

int ComKey_Generate(ComKey *key, int sizeCode)
{
    if (!key || sizeCode < 0 || sizeCode > 2)
        return -1;
    if (sizeCode == 0)
        return -2;
    // From here on the old key is gone: a failure below leaves the record empty, while the
    // argument errors above leave it as it was.
    ComKey_FreeKey(key);
    if (ZPH_RSA_InitializeLib() != 0)
        return -1;

    // Generation holds the main loop for seconds on the unit.
    Watchdog_Busy("RSA key generation", 300);
    // The library takes the modulus size in bytes: size code 2 gives 2048 / 8 = 256.
    int err = rsa_make_key(&g_ZPH_Internal.prng, g_ZPH_Internal.prngIndex,
                           ComKey_Size_Value[sizeCode] / 8, ComKey_PublicExponent, &key->key);
    Watchdog_Done();
    if (err != CRYPT_OK) {
        // libtomcrypt releases its own numbers when the generation fails, so the record is only
        // marked empty; an rsa_free here would release them a second time.
        ComKey_MarkEmpty(key);
        return -1;
    }
    return 0;
}

namespace {

// A record from outside can carry numbers the arithmetic must never see: a
// negative or zero exponent or modulus (DER integers are signed). The GNU MP
// back end answers a negative exponent whose base has no inverse with a
// division-by-zero signal instead of an error; every part present must be
// positive.
bool PartsArePositive(const rsa_key &k)
{
    void *const pub[] = {k.N, k.e};
    void *const priv[] = {k.d, k.p, k.q, k.dP, k.dQ, k.qP};
    for (void *n : pub)
        if (!n || ltc_mp.compare_d(n, 0) != LTC_MP_GT)
            return false;
    // A public key has no private parts, so these are tested for PK_PRIVATE alone.
    if (k.type == PK_PRIVATE)
        for (void *n : priv)
            if (!n || ltc_mp.compare_d(n, 0) != LTC_MP_GT)
                return false;
    return true;
}

}  // namespace

int ComKey_FromBytes(ComKey *key, const uint8_t *der, uint32_t length)
{
    if (!key)
        return -1;
    ComKey_FreeKey(key);
    if (!der || length == 0)
        return -1;
    if (ZPH_RSA_InitializeLib() != 0)
        return -1;
    if (rsa_import(der, length, &key->key) != CRYPT_OK) {
        ComKey_MarkEmpty(key);
        return -1;
    }
    if (!PartsArePositive(key->key)) {
        // The import succeeded on this path, so the numbers are allocated and need a real free,
        // unlike after the failed import above.
        ComKey_FreeKey(key);
        return -1;
    }
    return 0;
}

int ComKey_ToBytes(const ComKey *key, int kind, uint8_t *out, uint32_t size, uint32_t *outLength)
{
    if (kind != ComKey_Export_Public && kind != ComKey_Export_Private)
        return -1;
    if (!ComKey_HasKey(key))
        return -2;
    if (!out || !outLength)
        return -3;
    if (kind == ComKey_Export_Private && key->key.type != PK_PRIVATE)
        return -3;
    // The library reads the room from this variable and overwrites it with the length. *outLength
    // is written after success only.
    unsigned long written = size;
    int type = kind == ComKey_Export_Public ? PK_PUBLIC : PK_PRIVATE;
    if (rsa_export(out, &written, type, ComKey_Lib(key)) != CRYPT_OK)
        return -3;
    *outLength = static_cast<uint32_t>(written);
    return 0;
}

int ComKey_Encrypt(const ComKey *key, const uint8_t *data, uint32_t length, uint8_t *out,
                   uint32_t *outLength)
{
    if (!ComKey_HasKey(key))
        return -1;
    if (!out || !outLength || (!data && length > 0))
        return -2;
    unsigned long written = *outLength;
    // The version 1.5 padding takes at least 11 bytes of the modulus, so a 1024-bit key carries up
    // to 128 - 11 = 117 bytes and a 2048-bit key 245. The padding is random, so the same data
    // encrypts differently each time. The null label and its length 0 matter to OAEP only.
    int err = rsa_encrypt_key_ex(length > 0 ? data : s_NoBytes, length, out, &written, nullptr, 0,
                                 &g_ZPH_Internal.prng, g_ZPH_Internal.prngIndex,
                                 g_ZPH_Internal.hashIndex, LTC_PKCS_1_V1_5, ComKey_Lib(key));
    if (err != CRYPT_OK)
        return -2;
    *outLength = static_cast<uint32_t>(written);
    return 0;
}

int ComKey_Decrypt(const ComKey *key, const uint8_t *data, uint32_t length, uint8_t *out,
                   uint32_t *outLength)
{
    if (!ComKey_HasKey(key))
        return -1;
    if (!data || length == 0 || !out || !outLength)
        return -2;
    unsigned long written = *outLength;
    int valid = 0;
    int err = rsa_decrypt_key_ex(data, length, out, &written, nullptr, 0, g_ZPH_Internal.hashIndex,
                                 LTC_PKCS_1_V1_5, &valid, ComKey_Lib(key));
    if (err != CRYPT_OK)
        return -2;
    // valid is a second answer beside the return code; both must be good before the caller's
    // length is changed.
    if (valid != 1)
        return -3;
    *outLength = static_cast<uint32_t>(written);
    return 0;
}

int ComKey_CreateSignature(const ComKey *key, const uint8_t *data, uint32_t length,
                           uint8_t *signature, uint32_t *signatureLength)
{
    if (!key || key->key.type != PK_PRIVATE)
        return -1;
    if (!data && length > 0)
        return -3;
    unsigned char digest[32];
    int r = ComKey_Digest(data, length, digest);
    if (r != 0)
        return r;
    if (!signature || !signatureLength)
        return -5;
    unsigned long written = *signatureLength;
    int err = rsa_sign_hash_ex(digest, sizeof(digest), signature, &written, LTC_PKCS_1_V1_5_NA1,
                               &g_ZPH_Internal.prng, g_ZPH_Internal.prngIndex,
                               g_ZPH_Internal.hashIndex, 0, ComKey_Lib(key));
    if (err != CRYPT_OK)
        return -5;
    *signatureLength = static_cast<uint32_t>(written);
    return 0;
}

int ComKey_VerifySignature(const ComKey *key, const uint8_t *data, uint32_t length,
                           const uint8_t *signature, uint32_t signatureLength)
{
    if (!key || key->key.type != PK_PUBLIC)
        return -1;
    if (!data && length > 0)
        return -3;
    unsigned char digest[32];
    int r = ComKey_Digest(data, length, digest);
    if (r != 0)
        return r;
    if (!signature || signatureLength == 0)
        return -5;
    // Rounds the bit count up to whole bytes: 2048 bits give 2055 / 8 = 256. Testing the length
    // first is what lets CRYPT_INVALID_PACKET below be read as a bad signature.
    unsigned long modulusBytes = (ltc_mp.count_bits(key->key.N) + 7) / 8;
    if (signatureLength != modulusBytes)
        return -5;
    int valid = 0;
    int err = rsa_verify_hash_ex(signature, signatureLength, digest, sizeof(digest),
                                 LTC_PKCS_1_V1_5_NA1, g_ZPH_Internal.hashIndex, 0, &valid,
                                 ComKey_Lib(key));
    // With the length right, a block that does not unpad is a signature made
    // by another key or damaged on the way: invalid, like a digest mismatch.
    if (err == CRYPT_INVALID_PACKET)
        return -6;
    if (err != CRYPT_OK)
        return -5;
    return valid == 1 ? 0 : -6;
}

int ComKey_KeyType_Reconcile(uint8_t *storedType, uint8_t expectedType)
{
    if (!storedType)
        return -1;
    // A record without a type adopts the caller's: stored 0 with expected 3 becomes 3. Stored 2
    // with expected 0 is accepted and stays 2; stored 2 with expected 3 is refused.
    if (*storedType == 0) {
        *storedType = expectedType;
        return 0;
    }
    if (expectedType == 0 || *storedType == expectedType)
        return 0;
    return -1;
}

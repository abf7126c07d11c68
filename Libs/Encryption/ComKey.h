// ComKey: one RSA key of the device protocol, public or private, 1024 or 2048
// bits with the public exponent 65537.
//
// A thin record over libtomcrypt's RSA key: generation, import and export as
// PKCS #1 DER, PKCS #1 v1.5 encryption and decryption, and the one signature
// form of the whole system: PKCS #1 v1.5 block type 1 over the bare 32-byte
// SHA-256 digest of the data, without a DigestInfo around it. The key files
// and certificate records (ComPublicKey, ComPrivateKey) and the session layer
// build on it. Library set-up and the random source are ZPH_RSA's.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tomcrypt.h>

// The key's type field while the record holds no key (0 is a public key,
// 1 a private key).
constexpr int ComKey_Type_None = 0xFFFF;

struct ComKey {
    uint8_t allocated;  // 1 when made by ComKey_InitializePtr: Dispose frees the record
    rsa_key key;        // key.type: ComKey_Type_None, PK_PUBLIC (0) or PK_PRIVATE (1)
};

// Indexed by the key size code: 0 none, 1, 2.
extern const uint16_t ComKey_Size_Value[3];       // modulus bits: 0, 1024, 2048
extern const uint16_t ComKey_Sign_Size_Value[3];  // signature bytes: 0, 128, 256
extern const char *const ComKey_Size_Pri[3];      // "None", "1024", "2048"

// ---- life cycle --------------------------------------------------------------

// Sets up the library (ZPH_RSA_InitializeLib) and makes key an empty record
// the caller owns.
//   0   empty key
//   -1  the library set-up failed
[[nodiscard]] int ComKey_Initialize(ComKey *key);

// Allocates an empty key (WAllocator) that ComKey_Dispose frees.
//   0   *out holds the new key
//   -1  out of memory (or no out given)
//   -2  the library set-up failed
[[nodiscard]] int ComKey_InitializePtr(ComKey **out);

// Frees the RSA key when one is held, and the record itself when it was made
// by ComKey_InitializePtr. A record the caller owns is left empty, so a second
// call does nothing.
void ComKey_Dispose(ComKey *key);

// Disposes the key in *holder and clears the holder; nothing when empty.
void ComKey_DisposePtr(ComKey **holder);

// ---- generation, import and export -----------------------------------------

// Generates a new key of ComKey_Size_Value[sizeCode] bits with exponent 65537.
// Any key held is freed first. Blocks for the whole generation (announced to
// the watchdog hooks).
//   0   key holds the new private key
//   -1  sizeCode is not 0, 1 or 2, or the generation failed
//   -2  sizeCode 0 (no size)
[[nodiscard]] int ComKey_Generate(ComKey *key, int sizeCode);

// Replaces any key held with the one in the DER bytes: PKCS #1 RSAPublicKey,
// PKCS #1 RSAPrivateKey or X.509 SubjectPublicKeyInfo.
//   0   imported
//   -1  the bytes do not import (key is then empty)
[[nodiscard]] int ComKey_FromBytes(ComKey *key, const uint8_t *der, uint32_t length);

// Export kinds of ComKey_ToBytes.
constexpr int ComKey_Export_Public = 1;   // PKCS #1 RSAPublicKey (140 / 270 bytes)
constexpr int ComKey_Export_Private = 2;  // PKCS #1 RSAPrivateKey

// Writes the key as DER into out (size bytes of room); *outLength receives the
// length written.
//   0   written
//   -1  kind is neither 1 nor 2
//   -2  no key held
//   -3  the export failed: too little room, or a private export of a public key
[[nodiscard]] int ComKey_ToBytes(const ComKey *key, int kind, uint8_t *out, uint32_t size,
                                 uint32_t *outLength);

// ---- encryption ---------------------------------------------------------------

// PKCS #1 v1.5 encryption of length bytes with the public part of key (a
// private key works too). *outLength: the room of out on entry, the bytes
// written (the modulus length) on return.
//   0   encrypted
//   -1  no key held
//   -2  the encryption failed (data too long for the key, too little room)
[[nodiscard]] int ComKey_Encrypt(const ComKey *key, const uint8_t *data, uint32_t length,
                                 uint8_t *out, uint32_t *outLength);

// Undoes ComKey_Encrypt with the private key. *outLength: the room of out on
// entry, the plain length on return.
//   0   decrypted
//   -1  no key held
//   -2  the decryption failed: a public key, the wrong key, damaged data,
//       invalid padding, too little room
//   -3  the library did not mark the result valid
[[nodiscard]] int ComKey_Decrypt(const ComKey *key, const uint8_t *data, uint32_t length,
                                 uint8_t *out, uint32_t *outLength);

// ---- signatures -------------------------------------------------------------

// Signs the SHA-256 digest of length bytes with the private key.
// *signatureLength: the room of signature on entry, its length (128 or 256
// bytes, the modulus length) on return.
//   0       signed
//   -1      key holds no private key
//   -2..-4  hashing failed (start, feed, finish)
//   -5      signing failed (too little room included)
[[nodiscard]] int ComKey_CreateSignature(const ComKey *key, const uint8_t *data, uint32_t length,
                                         uint8_t *signature, uint32_t *signatureLength);

// Checks a signature made by ComKey_CreateSignature against the SHA-256 digest
// of length bytes. A record holding a private key does not verify: the
// verifier must hold the public key.
//   0       valid
//   -6      invalid (other data, another key's signature, a damaged one)
//   -1      key holds no public key
//   -2..-4  hashing failed (start, feed, finish)
//   -5      the signature could not be processed (its length is not the
//           modulus length, or it is out of range)
[[nodiscard]] int ComKey_VerifySignature(const ComKey *key, const uint8_t *data, uint32_t length,
                                         const uint8_t *signature, uint32_t signatureLength);

// ---- key types --------------------------------------------------------------

// Settles the key type stored with a key record against the type a caller
// expects (0 meaning any).
//   0   the stored type is 0 (it takes the expected type), equals the
//       expected type, or the expected type is 0
//   -1  both are set and differ (stored type left as it was)
[[nodiscard]] int ComKey_KeyType_Reconcile(uint8_t *storedType, uint8_t expectedType);

// crypto: the small set of crypto operations of the enrollment and the
// passcode exchange, carried out by mbedtls: a seeded random generator,
// SHA-256, HMAC-SHA256, HKDF-SHA256, PBKDF2-HMAC-SHA256, AES-128-CCM and the
// P-256 point and scalar operations with deterministic ECDSA.
//
// Runtime layer (a flat module of Libs/, so that ownership and trust above it
// can use it; the SPAKE2+ verifier, Libs/spake2p, builds on it). Byte forms:
// a scalar is 32 bytes big-endian, a point 65 bytes uncompressed (0x04, X, Y).
// A result that would be the neutral element of the group is an error.
//
// The random generator is one process-wide CTR-DRBG seeded from the system's
// entropy source with the personalisation string of Libs/TrustLabels.h; point
// multiplications, key generation and random scalars draw their blinding
// randomness from it. Scratch copies of secrets are wiped before they are
// released, on every path. Main-loop thread only; logs nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of every operation.
enum {
    MatterCrypto_Ok = 0,
    MatterCrypto_BadArgument = -1,  // missing buffer, zero output length, a point that does
                                    // not parse or is not on the curve
    MatterCrypto_Failed = -2,       // failure inside the primitive (a neutral result included)
    MatterCrypto_NoRandom = -3,     // the random generator could not be seeded
    MatterCrypto_AuthFailed = -4,   // AES-CCM tag or ECDSA signature mismatch
};

constexpr size_t MatterCrypto_ScalarSize = 32;
constexpr size_t MatterCrypto_PointSize = 65;
constexpr size_t MatterCrypto_HashSize = 32;

// ---- the random generator -----------------------------------------------------------

// Seeds the generator once; later calls answer 0 at once.
//   0   seeded
//   -2  seeding failed (the generator stays unseeded; a later call tries again)
int MatterCrypto_Initialize(void);

// Frees the generator and the entropy source; the next use seeds anew.
void MatterCrypto_Dispose(void);

// Fills length bytes from the generator, seeding it on first use. A zero
// length answers 0 without touching it. -1 no buffer; -3 not seeded; -2.
int MatterCrypto_RandomBytes(uint8_t *buffer, size_t length);

// Tests: while set, the generator's entropy source answers this instead of
// the system's (a function returning non-zero makes seeding fail). Takes
// effect at the next seeding; MatterCrypto_Dispose forces one.
extern int (*g_MatterCrypto_EntropyHook)(void *unused, unsigned char *out, size_t length);

// ---- hashes and key derivation ----------------------------------------------------------

int MatterCrypto_SHA256(const uint8_t *data, size_t length, uint8_t out[32]);

int MatterCrypto_HMAC_SHA256(const uint8_t *key, size_t keyLength, const uint8_t *data, size_t length,
                             uint8_t out[32]);

// RFC 5869 extract and expand. No salt (none or length 0) means 32 zero
// bytes. outLength 1 to 8160; -1 otherwise.
int MatterCrypto_HKDF_SHA256(const uint8_t *ikm, size_t ikmLength, const uint8_t *salt, size_t saltLength,
                             const uint8_t *info, size_t infoLength, uint8_t *out, size_t outLength);

// Iterations must not be 0 (-1).
int MatterCrypto_PBKDF2_HMAC_SHA256(const uint8_t *password, size_t passwordLength, const uint8_t *salt,
                                    size_t saltLength, uint32_t iterations, uint8_t *out, size_t outLength);

// ---- AES-128-CCM ------------------------------------------------------------------------------
// Nonce 7 to 13 bytes, tag 4 to 16 bytes (even): the primitive refuses others
// (-2). Key, nonce, tag and their lengths must be given (-1).

int MatterCrypto_AES128CCM_Encrypt(const uint8_t key[16], const uint8_t *nonce, size_t nonceLength,
                                   const uint8_t *aad, size_t aadLength, const uint8_t *plaintext,
                                   size_t length, uint8_t *ciphertext, uint8_t *tag, size_t tagLength);

// -4 on a tag mismatch; the plaintext output is then zeroed.
int MatterCrypto_AES128CCM_Decrypt(const uint8_t key[16], const uint8_t *nonce, size_t nonceLength,
                                   const uint8_t *aad, size_t aadLength, const uint8_t *ciphertext,
                                   size_t length, const uint8_t *tag, size_t tagLength, uint8_t *plaintext);

// ---- P-256 ----------------------------------------------------------------------------------

// scalar * G. The scalar must lie in 1 .. n-1 (-2 otherwise).
int MatterCrypto_P256_MulG(const uint8_t scalar[32], uint8_t out[65]);
// scalar * point; the point is checked to lie on the curve (-1).
int MatterCrypto_P256_Mul(const uint8_t scalar[32], const uint8_t point[65], uint8_t out[65]);
// A + B as one combined multiply-add; both points checked.
int MatterCrypto_P256_PointAdd(const uint8_t a[65], const uint8_t b[65], uint8_t out[65]);
// A + (n-1) * B, that is A - B; both points checked. A - A is -2.
int MatterCrypto_P256_PointSub(const uint8_t a[65], const uint8_t b[65], uint8_t out[65]);
// The big-endian number of length bytes modulo the group order n (length 1 to 64).
int MatterCrypto_P256_ScalarReduce(const uint8_t *bytes, size_t length, uint8_t out[32]);
// 0 valid; -1 not an uncompressed point on the curve; -2 the group could not be loaded.
int MatterCrypto_P256_PointValid(const uint8_t point[65]);
// A uniform scalar in 1 .. n-1 from the generator.
int MatterCrypto_P256_RandomScalar(uint8_t out[32]);
// A key pair: the private scalar (32) followed by the public point (65).
int MatterCrypto_P256_GenerateKeypair(uint8_t out[97]);
// The X coordinate of privateScalar * publicPoint; -1 when the point does not parse.
int MatterCrypto_P256_ECDH(const uint8_t privateScalar[32], const uint8_t publicPoint[65], uint8_t out[32]);
// Deterministic ECDSA (RFC 6979 with SHA-256) over the SHA-256 of the message:
// r then s, 32 bytes each.
int MatterCrypto_P256_ECDSA_Sign(const uint8_t privateScalar[32], const uint8_t *message, size_t length,
                                 uint8_t signature[64]);
// -4 when the signature does not match.
int MatterCrypto_P256_ECDSA_Verify(const uint8_t publicPoint[65], const uint8_t *message, size_t length,
                                   const uint8_t signature[64]);

// ---- helpers ----------------------------------------------------------------------------------

// Wipes length bytes so that the compiler cannot leave the stores out.
void MatterCrypto_Zeroize(void *bytes, size_t length);

// 0 when the length bytes are equal. Runs over all of them whatever they hold.
int MatterCrypto_ConstantTimeCompare(const uint8_t *a, const uint8_t *b, size_t length);

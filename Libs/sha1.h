// SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104).
//
// An incremental digest over a context the caller owns: sha1_init, any number
// of sha1_update calls, sha1_final. These are this program's own functions;
// libtomcrypt's C functions of similar names take its hash_state and live
// beside them as separate overloads. Words are assembled from bytes
// explicitly, so results do not depend on the unit's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha1_context {
    uint32_t state[5];     // H0..H4
    uint64_t bitCount;     // bits fed so far
    uint8_t buffer[64];    // the partial block
    uint32_t bufferLength; // bytes used in buffer, 0..63 between calls
};

// ---- incremental digest -------------------------------------------------------

// Starts a SHA-1 computation.
void sha1_init(sha1_context *ctx);

// Feeds length bytes; any number of calls. Bytes may be none only when
// length is 0.
void sha1_update(sha1_context *ctx, const void *bytes, size_t length);

// Writes the 20-byte digest. The context is spent afterwards; start again
// with sha1_init to reuse it.
void sha1_final(sha1_context *ctx, uint8_t digest[20]);

// Processes the full 64-byte block held in the context's buffer.
void sha1_transform(sha1_context *ctx);

// ---- message authentication -------------------------------------------------

// HMAC-SHA1 of the data under the key; a key longer than 64 bytes is replaced
// by its SHA-1 digest. The output receives the first min(outputLength, 20)
// bytes of the MAC and zeros after them.
// Returns 0; -1 when the key, the data or the output is none with a non-zero
// length (the output is then left alone).
int VeskCore_hmac_sha1(const void *key, size_t keyLength, const void *data, size_t dataLength,
                       uint8_t *output, size_t outputLength);

// SHA-256 (FIPS 180-4), incremental and over a whole file.
//
// An incremental digest over a context the caller owns: sha256_hash_init,
// any number of sha256_hash_update calls, sha256_hash_final. Words are
// assembled from bytes explicitly, so results do not depend on the unit's
// byte order. sha256_hash_file reads a file from its start in 64-byte pieces;
// relative paths are relative to the working directory (the data volume),
// absolute paths are used as given.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha256_hash_context {
    uint8_t buffer[64];    // the partial block
    uint32_t bufferLength; // bytes used in buffer, 0..63 between calls
    uint64_t bitCount;     // bits fed so far
    uint32_t state[8];     // H0..H7
};

// ---- incremental digest -------------------------------------------------------

// Starts a SHA-256 computation.
void sha256_hash_init(sha256_hash_context *ctx);

// Feeds length bytes; any number of calls. Bytes may be none only when
// length is 0.
void sha256_hash_update(sha256_hash_context *ctx, const void *bytes, size_t length);

// Writes the 32-byte digest. The context is spent afterwards; start again
// with sha256_hash_init to reuse it.
void sha256_hash_final(sha256_hash_context *ctx, uint8_t digest[32]);

// Processes the full 64-byte block held in the context's buffer.
void sha256_hash_transform(sha256_hash_context *ctx);

// ---- files -------------------------------------------------------------------

// The SHA-256 of a whole file, read from its start in 64-byte pieces.
// Returns 0 with the digest written; -1 the file cannot be opened (or no path
// or digest is given); -2 a read failed before the end of the file. On any
// failure the digest is all zero.
[[nodiscard]] int sha256_hash_file(const char *path, uint8_t digest[32]);

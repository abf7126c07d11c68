// SHA-256 over bytes and over files.

#include "Libs/sha256.h"

#include <cstdio>
#include <cstring>

namespace {

// Computes SHA-256 over bytes fed in pieces, and over a whole file by way of the same functions.
// Update fills the context's 64-byte buffer and has the transform fold each full block into the
// eight state words, using this table with one constant per round. Final pads the last block, adds
// the message length in bits and writes the state out as 32 bytes. The file function keeps its own
// context on the stack and gives out a digest only after reading to the end without error.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// A file is read in pieces of one block.
constexpr size_t kFilePiece = 64;

inline uint32_t Rotr(uint32_t x, unsigned n)
{
    // n has to stay within 1..31, as a shift by the full 32 bits is undefined; the rotations used
    // here run from 2 to 25.
    return (x >> n) | (x << (32 - n));
}

}  // namespace

void sha256_hash_init(sha256_hash_context *ctx)
{
    if (!ctx)
        return;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->bufferLength = 0;
    ctx->bitCount = 0;
    ctx->state[0] = 0x6a09e667;
    ctx->state[1] = 0xbb67ae85;
    ctx->state[2] = 0x3c6ef372;
    ctx->state[3] = 0xa54ff53a;
    ctx->state[4] = 0x510e527f;
    ctx->state[5] = 0x9b05688c;
    ctx->state[6] = 0x1f83d9ab;
    ctx->state[7] = 0x5be0cd19;
}

void sha256_hash_transform(sha256_hash_context *ctx)
{
    if (!ctx)
        return;
    uint32_t w[64];
    for (int i = 0; i < 16; i++) {
        const uint8_t *b = ctx->buffer + i * 4;
        w[i] = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    }
    // Stretches the 16 message words to 64. Each new word needs ones up to 16 places back, so the
    // loop must ascend: w[16] comes from w[0], w[1], w[9] and w[14].
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (int i = 0; i < 64; i++) {
        uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        // Where a bit of e is set the result takes f's bit, otherwise g's.
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
        uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = s0 + maj;
        h = g;
        g = f;
        f = e;
        // Must read d before the next line replaces it with c; the same holds for each move in
        // this chain, which runs from h back to a.
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the old state, modulo 2^32, which chains the blocks together;
    // assigning it instead would lose the earlier blocks.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

void sha256_hash_update(sha256_hash_context *ctx, const void *bytes, size_t length)
{
    if (!ctx || !bytes || length == 0)
        return;
    const uint8_t *p = (const uint8_t *)bytes;
    // Widened before the multiplication, so the product is not cut to 32 bits where size_t is that
    // narrow.
    ctx->bitCount += (uint64_t)length * 8;
    while (length > 0) {
        size_t take = 64 - ctx->bufferLength;
        if (take > length)
            take = length;
        memcpy(ctx->buffer + ctx->bufferLength, p, take);
        ctx->bufferLength += (uint32_t)take;
        p += take;
        length -= take;
        // Emptying the buffer at once keeps bufferLength below 64 between calls; final relies on
        // that for the room to store its 0x80 byte.
        if (ctx->bufferLength == 64) {
            sha256_hash_transform(ctx);
            ctx->bufferLength = 0;
        }
    }
}

void sha256_hash_final(sha256_hash_context *ctx, uint8_t digest[32])
{
    if (!ctx)
        return;
    uint64_t bits = ctx->bitCount;
    ctx->buffer[ctx->bufferLength++] = 0x80;
    // Padding must leave bytes 56..63 for the length. When the marker byte lands beyond that
    // limit, this block is zero-filled and hashed, and the length goes into a further block.
    if (ctx->bufferLength > 56) {
        memset(ctx->buffer + ctx->bufferLength, 0, 64 - ctx->bufferLength);
        sha256_hash_transform(ctx);
        ctx->bufferLength = 0;
    }
    memset(ctx->buffer + ctx->bufferLength, 0, 56 - ctx->bufferLength);
    // Highest byte first: a 3-byte message has 24 bits, so the block ends in seven zero bytes and
    // 0x18.
    for (int i = 0; i < 8; i++)
        ctx->buffer[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
    sha256_hash_transform(ctx);
    ctx->bufferLength = 0;
    if (!digest)
        return;
    for (int i = 0; i < 8; i++) {
        digest[i * 4] = (uint8_t)(ctx->state[i] >> 24);
        digest[i * 4 + 1] = (uint8_t)(ctx->state[i] >> 16);
        digest[i * 4 + 2] = (uint8_t)(ctx->state[i] >> 8);
        digest[i * 4 + 3] = (uint8_t)ctx->state[i];
    }
}

int sha256_hash_file(const char *path, uint8_t digest[32])
{
    if (!digest)
        return -1;
    // Cleared before anything can fail, so the later error returns need not touch the digest.
    memset(digest, 0, 32);
    if (!path)
        return -1;
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    sha256_hash_context ctx;
    sha256_hash_init(&ctx);
    uint8_t piece[kFilePiece];
    int result = 0;
    for (;;) {
        size_t n = fread(piece, 1, sizeof piece, f);
        if (n > 0)
            sha256_hash_update(&ctx, piece, n);
        // A short read ends the file; it is a failure unless it met the end.
        if (n < sizeof piece) {
            // A 128-byte file gives two full pieces, then a read of 0 bytes with the end flag set,
            // which is success. The flags must be read before fclose ends the stream.
            if (ferror(f) || !feof(f))
                result = -2;
            break;
        }
    }
    fclose(f);
    // Bytes hashed before a read error are dropped here, so a digest of part of a file never
    // reaches the caller.
    if (result != 0)
        return result;
    sha256_hash_final(&ctx, digest);
    return 0;
}

// MD5 (RFC 1321) with the digest texts and file checks built on it. Words are
// assembled from bytes explicitly, so the result does not depend on the
// unit's byte order.

#include "Libs/MD5.h"

#include "Libs/File.h"

#include "Libs/hex.h"

#include <cstdio>
#include <cstring>

namespace {

// Computes MD5 digests and builds texts and file checks on them. MD5_Init, MD5_Update and
// MD5_Final share a caller-owned context: whole 64-byte blocks go through Transform, which folds
// them into the four state words, and the remainder waits in the context's buffer. MD5_Final pads
// that remainder, adds the message length and writes out the state. The file functions take their
// digest from the files module instead and do not use the context.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotation for step i. The amounts lie between 4 and 23, which keeps both shifts in Rotl
// within 1 to 31.
constexpr uint8_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};


// n must be 1 to 31, since 0 would shift by the full 32 bits, which is undefined. For example,
// Rotl(0x80000001, 4) gives 0x00000018.
inline uint32_t Rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

void Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t m[16];
    for (int i = 0; i < 16; i++) {
        // The lowest byte comes first: 78 56 34 12 becomes 0x12345678. The casts keep the shift by
        // 24 out of signed arithmetic.
        m[i] = (uint32_t)block[i * 4] | ((uint32_t)block[i * 4 + 1] << 8) |
               ((uint32_t)block[i * 4 + 2] << 16) | ((uint32_t)block[i * 4 + 3] << 24);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        // Four rounds of 16 steps, each with its own mixing function and word order g. Step 17
        // takes word 86 % 16 = 6, step 33 word 104 % 16 = 8, step 50 word 350 % 16 = 14.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + Rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Added to the old state, not stored over it, so that each block's result depends on all
    // blocks before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// The file's digest through the files module; all zero when it cannot be
// read, so an unread file never matches a non-zero digest.
int MD5_HashFileContent(const char *path, uint8_t digest[16])
{
    int r = path ? File_Hash(nullptr, path, digest) : -1;
    if (r != 0)
        memset(digest, 0, 16);
    return r;
}

}  // namespace

void MD5_Init(MD5_Context *ctx)
{
    if (!ctx)
        return;
    ctx->count = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Works in three stages: top up a partial block, transform whole blocks straight from the input,
// keep the tail. With 10 bytes waiting and 150 fed, 54 complete the first block, 64 are
// transformed in place and 32 stay in the buffer.
void MD5_Update(MD5_Context *ctx, const void *bytes, size_t length)
{
    if (!ctx || !bytes || length == 0)
        return;
    const uint8_t *p = (const uint8_t *)bytes;
    size_t used = (size_t)(ctx->count % 64);
    ctx->count += length;
    if (used > 0) {
        size_t take = 64 - used;
        if (take > length)
            take = length;
        memcpy(ctx->buffer + used, p, take);
        p += take;
        length -= take;
        // The block is still incomplete, and its bytes wait for the next call.
        if (used + take < 64)
            return;
        Transform(ctx->state, ctx->buffer);
    }
    while (length >= 64) {
        Transform(ctx->state, p);
        p += 64;
        length -= 64;
    }
    if (length > 0)
        memcpy(ctx->buffer, p, length);
}

void MD5_Final(uint8_t digest[16], MD5_Context *ctx)
{
    if (!ctx)
        return;
    uint64_t bits = ctx->count * 8;
    size_t used = (size_t)(ctx->count % 64);
    ctx->buffer[used++] = 0x80;
    // The length needs the last 8 bytes of a block. With 55 bytes waiting, the 0x80 marker makes
    // 56 and one block is enough; with 56 it makes 57, so this block is zero-filled and the length
    // goes into another.
    if (used > 56) {
        memset(ctx->buffer + used, 0, 64 - used);
        Transform(ctx->state, ctx->buffer);
        used = 0;
    }
    memset(ctx->buffer + used, 0, 56 - used);
    for (int i = 0; i < 8; i++)
        ctx->buffer[56 + i] = (uint8_t)(bits >> (8 * i));
    Transform(ctx->state, ctx->buffer);
    if (digest) {
        for (int i = 0; i < 4; i++) {
            digest[i * 4] = (uint8_t)ctx->state[i];
            digest[i * 4 + 1] = (uint8_t)(ctx->state[i] >> 8);
            digest[i * 4 + 2] = (uint8_t)(ctx->state[i] >> 16);
            digest[i * 4 + 3] = (uint8_t)(ctx->state[i] >> 24);
        }
    }
    memset(ctx, 0, sizeof *ctx);
}

// No bytes with length 0 is valid and gives the digest of the empty message.
const char *MD5_HashToString(const void *bytes, size_t length)
{
    if (!bytes && length > 0)
        return nullptr;
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, bytes, length);
    uint8_t digest[16];
    MD5_Final(digest, &ctx);
    return hex_toString(digest, sizeof digest);
}

const char *MD5_HashFileToString(const char *path)
{
    uint8_t digest[16];
    MD5_HashFileContent(path, digest);
    return hex_toString(digest, sizeof digest);
}

int MD5_CompareFiles(const char *pathA, const char *pathB)
{
    uint8_t a[16], b[16];
    MD5_HashFileContent(pathA, a);
    MD5_HashFileContent(pathB, b);
    return memcmp(a, b, sizeof a);
}

int MD5_ValidateFile(const char *path, const uint8_t expected[16])
{
    if (!expected)
        return 255;
    uint8_t digest[16];
    // The result is tested rather than the digest, so an unreadable file gives 255 even when the
    // expected digest is all zero. Callers must compare with 1, as 255 is also non-zero.
    if (MD5_HashFileContent(path, digest) != 0)
        return 255;
    return memcmp(digest, expected, sizeof digest) == 0 ? 1 : 0;
}

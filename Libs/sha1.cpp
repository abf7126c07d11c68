// SHA-1 and HMAC-SHA1.

#include "Libs/sha1.h"

#include <cstring>

namespace {

// Computes SHA-1 digests over input fed in pieces and builds an HMAC on top of them. Update
// collects bytes in the context's 64-byte buffer and runs the transform whenever it fills; final
// adds the padding and the bit count, runs the last block and writes the five state words out as
// 20 bytes. All progress lives in the caller's context, so init has to come first and again before
// reuse. The HMAC drives one local context through two or three such runs.
inline uint32_t Rotl(uint32_t x, unsigned n)
{
    // n must stay within 1..31, since a shift by 32 is undefined; the callers pass 1, 5 and 30.
    return (x << n) | (x >> (32 - n));
}

}  // namespace

void sha1_init(sha1_context *ctx)
{
    if (!ctx)
        return;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xC3D2E1F0;
    ctx->bitCount = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
    ctx->bufferLength = 0;
}

void sha1_transform(sha1_context *ctx)
{
    if (!ctx)
        return;
    uint32_t w[80];
    for (int i = 0; i < 16; i++) {
        const uint8_t *b = ctx->buffer + i * 4;
        // The first byte becomes the highest: 61 62 63 80 gives 0x61626380.
        w[i] = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    }
    // Ascending order matters, because later words build on earlier ones: w[16] mixes w[13], w[8],
    // w[2] and w[0].
    for (int i = 16; i < 80; i++)
        w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3],
             e = ctx->state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            // Bits of b choose between c and d.
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            // Majority vote: a bit is set when at least two of b, c and d have it.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Taken before the shuffle below, which overwrites e and a.
        uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
}

void sha1_update(sha1_context *ctx, const void *bytes, size_t length)
{
    if (!ctx || !bytes || length == 0)
        return;
    const uint8_t *p = (const uint8_t *)bytes;
    ctx->bitCount += (uint64_t)length * 8;
    while (length > 0) {
        // With 60 bytes held and 10 fed, the first pass takes 4 and runs the block, the second
        // keeps 6.
        size_t take = 64 - ctx->bufferLength;
        if (take > length)
            take = length;
        memcpy(ctx->buffer + ctx->bufferLength, p, take);
        ctx->bufferLength += (uint32_t)take;
        p += take;
        length -= take;
        if (ctx->bufferLength == 64) {
            sha1_transform(ctx);
            ctx->bufferLength = 0;
        }
    }
}

void sha1_final(sha1_context *ctx, uint8_t digest[20])
{
    if (!ctx)
        return;
    uint64_t bits = ctx->bitCount;
    ctx->buffer[ctx->bufferLength++] = 0x80;
    // The last 8 bytes belong to the bit count. A 55-byte tail plus 0x80 fills 56 and fits; a
    // 56-byte tail makes 57 and needs a second block.
    if (ctx->bufferLength > 56) {
        memset(ctx->buffer + ctx->bufferLength, 0, 64 - ctx->bufferLength);
        sha1_transform(ctx);
        ctx->bufferLength = 0;
    }
    memset(ctx->buffer + ctx->bufferLength, 0, 56 - ctx->bufferLength);
    for (int i = 0; i < 8; i++)
        ctx->buffer[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
    sha1_transform(ctx);
    ctx->bufferLength = 0;
    if (!digest)
        return;
    for (int i = 0; i < 5; i++) {
        digest[i * 4] = (uint8_t)(ctx->state[i] >> 24);
        digest[i * 4 + 1] = (uint8_t)(ctx->state[i] >> 16);
        digest[i * 4 + 2] = (uint8_t)(ctx->state[i] >> 8);
        digest[i * 4 + 3] = (uint8_t)ctx->state[i];
    }
}

int VeskCore_hmac_sha1(const void *key, size_t keyLength, const void *data, size_t dataLength,
                       uint8_t *output, size_t outputLength)
{
    if ((!key && keyLength > 0) || (!data && dataLength > 0) || (!output && outputLength > 0))
        return -1;

    uint8_t block[64] = {0};
    sha1_context ctx;
    // The 20-byte digest leaves the rest of block zero, the same padding a short key gets. A key
    // of exactly 64 bytes is used as it is.
    if (keyLength > 64) {
        sha1_init(&ctx);
        sha1_update(&ctx, key, keyLength);
        sha1_final(&ctx, block);
    } else if (keyLength > 0) {
        memcpy(block, key, keyLength);
    }

    uint8_t pad[64];
    for (int i = 0; i < 64; i++)
        pad[i] = block[i] ^ 0x36;
    uint8_t inner[20];
    sha1_init(&ctx);
    sha1_update(&ctx, pad, sizeof pad);
    sha1_update(&ctx, data, dataLength);
    sha1_final(&ctx, inner);

    for (int i = 0; i < 64; i++)
        pad[i] = block[i] ^ 0x5c;
    uint8_t mac[20];
    sha1_init(&ctx);
    sha1_update(&ctx, pad, sizeof pad);
    sha1_update(&ctx, inner, sizeof inner);
    sha1_final(&ctx, mac);

    // The MAC is complete in a local before output is touched, so output may overlap the key or
    // the data.
    size_t n = outputLength < sizeof mac ? outputLength : sizeof mac;
    if (n > 0)
        memcpy(output, mac, n);
    if (outputLength > n)
        memset(output + n, 0, outputLength - n);

    // Key material stays on the stack only as long as needed.
    memset(block, 0, sizeof block);
    memset(pad, 0, sizeof pad);
    memset(&ctx, 0, sizeof ctx);
    return 0;
}

// crc_x86: carry-less multiply folding of the reflected CRCs. Built with
// -mpclmul -mssse3 in x86-64 builds only (CMakeLists.txt); elsewhere it is
// empty and the tables do all the work.

#include "Libs/crc_x86.h"

#if defined(__x86_64__) && defined(__PCLMUL__) && defined(__SSSE3__)

#include <immintrin.h>

bool crc_x86_Built(void)
{
    return true;
}

namespace {

// x carried on by the distance whose constants are in keys (low: for the
// first eight bytes, high: for the last eight).
inline __m128i Carry(__m128i x, __m128i keys)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, keys, 0x00), _mm_clmulepi64_si128(x, keys, 0x11));
}

inline __m128i Load(const uint8_t *p)
{
    return _mm_loadu_si128((const __m128i *)p);
}

// Byte shuffles for a tail of r bytes (1 to 15), loaded at offset r: from
// kShift + r the first r bytes of a block moved to its end; from kShift + 16
// + r the block moved r bytes towards its start; from kKeep + r a mask of
// the last r bytes. Indexes of 0x80 give zero bytes.
alignas(16) const uint8_t kShift[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
};
alignas(16) const uint8_t kKeep[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

}  // namespace

// A block loaded little-endian holds the first message bit (byte 0, bit 0) in
// bit 0: the coefficient of x^127 of the block as a polynomial. The product
// of two 64-bit bit-reflected values is the reflected product shifted by one,
// which the constants (x^191 and x^127 instead of x^192 and x^128, x^63
// instead of x^64) make up for.
uint64_t crc_x86_Fold(const crc_x86_Keys &keys, uint32_t reg, const uint8_t *bytes, uint32_t length)
{
    const uint32_t blocks = length / 16;
    const uint32_t tail = length % 16;
    const __m128i one = _mm_set_epi64x((long long)keys.k2, (long long)keys.k1);
    __m128i x = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128((int)reg));
    uint32_t i = 1;
    if (blocks >= 8) {
        // Four runs, each carried 512 bits on over the three blocks between
        // its own; then the first three are carried into the last, 128 bits
        // at a time, and the rest goes on as one run.
        const __m128i four = _mm_set_epi64x((long long)keys.k4, (long long)keys.k3);
        __m128i x1 = Load(bytes + 16), x2 = Load(bytes + 32), x3 = Load(bytes + 48);
        for (i = 4; i + 4 <= blocks; i += 4) {
            const uint8_t *p = bytes + 16 * i;
            x = _mm_xor_si128(Carry(x, four), Load(p));
            x1 = _mm_xor_si128(Carry(x1, four), Load(p + 16));
            x2 = _mm_xor_si128(Carry(x2, four), Load(p + 32));
            x3 = _mm_xor_si128(Carry(x3, four), Load(p + 48));
        }
        x = _mm_xor_si128(Carry(x, one), x1);
        x = _mm_xor_si128(Carry(x, one), x2);
        x = _mm_xor_si128(Carry(x, one), x3);
    }
    for (; i < blocks; i++)
        x = _mm_xor_si128(Carry(x, one), Load(bytes + 16 * i));
    if (tail > 0) {
        // The run so far followed by the tail is the same CRC as the run's
        // first tail bytes behind leading zeros (which leave a zero register
        // as it is), carried one block on onto the rest of the run followed
        // by the tail. The last sixteen bytes of the input end with the tail.
        const __m128i last = Load(bytes + length - 16);
        const __m128i head = _mm_shuffle_epi8(x, Load(kShift + tail));
        const __m128i rest = _mm_or_si128(_mm_shuffle_epi8(x, Load(kShift + 16 + tail)),
                                          _mm_and_si128(last, Load(kKeep + tail)));
        x = _mm_xor_si128(Carry(head, one), rest);
    }
    // 128 bits to 64: the first eight bytes H stand for H x^64, which is H x
    // (x^63 mod G) modulo G, at most 63 + width bits long; its part above 64
    // bits, at most width bits, is reduced the same way once more and lands
    // within the last eight bytes.
    const __m128i k5 = _mm_cvtsi64_si128((long long)keys.k5);
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, k5, 0x00), _mm_unpackhi_epi64(_mm_setzero_si128(), x));
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, k5, 0x00), x);
    return (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x));
}
#else

bool crc_x86_Built(void)
{
    return false;
}

uint64_t crc_x86_Fold(const crc_x86_Keys &, uint32_t, const uint8_t *, uint32_t)
{
    return 0;
}

#endif

// crc_x86: carry-less multiply folding of the reflected CRCs. Built with
// -mpclmul in x86-64 builds only (CMakeLists.txt); elsewhere it is empty and
// the tables do all the work.

#include "Libs/crc_x86.h"

#if defined(__x86_64__) && defined(__PCLMUL__)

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

}  // namespace

// A block loaded little-endian holds the first message bit (byte 0, bit 0) in
// bit 0: the coefficient of x^127 of the block as a polynomial. The product
// of two 64-bit bit-reflected values is the reflected product shifted by one,
// which the constants (x^191 and x^127 instead of x^192 and x^128) make up for.
void crc_x86_Fold(const crc_x86_Keys &keys, uint32_t reg, const uint8_t *bytes, uint32_t blocks,
                  uint8_t out[16])
{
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
    _mm_storeu_si128((__m128i *)out, x);
}
#else

bool crc_x86_Built(void)
{
    return false;
}

void crc_x86_Fold(const crc_x86_Keys &, uint32_t, const uint8_t *, uint32_t, uint8_t *)
{
}

#endif

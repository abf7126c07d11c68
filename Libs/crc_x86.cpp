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

// A block loaded little-endian holds the first message bit (byte 0, bit 0) in
// bit 0: the coefficient of x^127 of the block as a polynomial. The product
// of two 64-bit bit-reflected values is the reflected product shifted by one,
// which the constants (x^191 and x^127 instead of x^192 and x^128) make up for.
void crc_x86_Fold(uint64_t k1, uint64_t k2, uint32_t reg, const uint8_t *bytes, uint32_t blocks,
                  uint8_t out[16])
{
    const __m128i keys = _mm_set_epi64x((long long)k2, (long long)k1);
    __m128i x = _mm_xor_si128(_mm_loadu_si128((const __m128i *)bytes), _mm_cvtsi32_si128((int)reg));
    for (uint32_t i = 1; i < blocks; i++) {
        const __m128i high = _mm_clmulepi64_si128(x, keys, 0x00);
        const __m128i low = _mm_clmulepi64_si128(x, keys, 0x11);
        x = _mm_xor_si128(_mm_xor_si128(high, low), _mm_loadu_si128((const __m128i *)(bytes + 16 * i)));
    }
    _mm_storeu_si128((__m128i *)out, x);
}

#else

bool crc_x86_Built(void)
{
    return false;
}

void crc_x86_Fold(uint64_t, uint64_t, uint32_t, const uint8_t *, uint32_t, uint8_t *)
{
}

#endif

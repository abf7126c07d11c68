// ZPH_AES_x86: AES-256-CBC with AES-NI. Built with -maes -msse4.1 in x86-64
// builds only (CMakeLists.txt); elsewhere it is empty and libtomcrypt's
// table AES does the work.

#include "Libs/Encryption/ZPH_AES_x86.h"

#if defined(__x86_64__) && defined(__AES__) && defined(__SSE4_1__)

#include <immintrin.h>

namespace {

constexpr int kRounds = 14;

__m128i Load(const uint8_t *p)
{
    return _mm_loadu_si128((const __m128i *)p);
}

void Store(uint8_t *p, __m128i v)
{
    _mm_storeu_si128((__m128i *)p, v);
}

// The word a key-schedule step XORs into each of the four words that follow
// it: w0, w0^w1, w0^w1^w2, w0^w1^w2^w3.
__m128i Spread(__m128i v)
{
    v = _mm_xor_si128(v, _mm_slli_si128(v, 4));
    return _mm_xor_si128(v, _mm_slli_si128(v, 8));
}

// One step of the AES-256 key schedule: the next even round key from the
// previous pair (RotWord, SubWord and the round constant on the last word of
// the odd one), and the next odd one (SubWord only).
template <int kRcon>
void Step(__m128i *even, __m128i *odd, bool withOdd)
{
    const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(*odd, kRcon), 0xFF);
    *even = _mm_xor_si128(Spread(*even), assist);
    if (withOdd) {
        const __m128i sub = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(*even, 0), 0xAA);
        *odd = _mm_xor_si128(Spread(*odd), sub);
    }
}

// One step of the schedule and the two round keys it makes, at from and
// from + 1.
template <int kRcon>
void Next(uint8_t (*k)[16], int from, __m128i *even, __m128i *odd)
{
    Step<kRcon>(even, odd, true);
    Store(k[from], *even);
    Store(k[from + 1], *odd);
}

}  // namespace

bool ZPH_AES_x86_Built(void)
{
    return true;
}

// The round keys go straight to the schedule and are read from it, round by
// round, so that no copy of them is left behind on the stack.
void ZPH_AES_x86_ExpandKey(const uint8_t key[32], ZPH_AES_x86_Schedule *schedule)
{
    uint8_t(*k)[16] = schedule->encrypt;
    __m128i even = Load(key);
    __m128i odd = Load(key + 16);
    Store(k[0], even);
    Store(k[1], odd);
    Next<0x01>(k, 2, &even, &odd);
    Next<0x02>(k, 4, &even, &odd);
    Next<0x04>(k, 6, &even, &odd);
    Next<0x08>(k, 8, &even, &odd);
    Next<0x10>(k, 10, &even, &odd);
    Next<0x20>(k, 12, &even, &odd);
    Step<0x40>(&even, &odd, false);
    Store(k[14], even);
    // The equivalent inverse cipher: the keys in reverse order, the inner
    // ones through InvMixColumns.
    Store(schedule->decrypt[0], Load(k[kRounds]));
    for (int r = 1; r < kRounds; r++)
        Store(schedule->decrypt[r], _mm_aesimc_si128(Load(k[kRounds - r])));
    Store(schedule->decrypt[kRounds], Load(k[0]));
}

void ZPH_AES_x86_EncryptCBC(const ZPH_AES_x86_Schedule *schedule, uint8_t iv[16], const uint8_t *in,
                            uint8_t *out, uint32_t blocks)
{
    const uint8_t(*k)[16] = schedule->encrypt;
    __m128i chain = Load(iv);
    for (uint32_t i = 0; i < blocks; i++) {
        __m128i x = _mm_xor_si128(_mm_xor_si128(Load(in + 16 * i), chain), Load(k[0]));
        for (int r = 1; r < kRounds; r++)
            x = _mm_aesenc_si128(x, Load(k[r]));
        chain = _mm_aesenclast_si128(x, Load(k[kRounds]));
        Store(out + 16 * i, chain);
    }
    Store(iv, chain);
}

void ZPH_AES_x86_DecryptCBC(const ZPH_AES_x86_Schedule *schedule, uint8_t iv[16], const uint8_t *in,
                            uint8_t *out, uint32_t blocks)
{
    const uint8_t(*k)[16] = schedule->decrypt;
    __m128i chain = Load(iv);
    uint32_t i = 0;
    // Four blocks at a time: decryption does not wait on the block before.
    for (; i + 4 <= blocks; i += 4) {
        const __m128i c0 = Load(in + 16 * i), c1 = Load(in + 16 * i + 16);
        const __m128i c2 = Load(in + 16 * i + 32), c3 = Load(in + 16 * i + 48);
        const __m128i first = Load(k[0]);
        __m128i x0 = _mm_xor_si128(c0, first), x1 = _mm_xor_si128(c1, first);
        __m128i x2 = _mm_xor_si128(c2, first), x3 = _mm_xor_si128(c3, first);
        for (int r = 1; r < kRounds; r++) {
            const __m128i round = Load(k[r]);
            x0 = _mm_aesdec_si128(x0, round);
            x1 = _mm_aesdec_si128(x1, round);
            x2 = _mm_aesdec_si128(x2, round);
            x3 = _mm_aesdec_si128(x3, round);
        }
        const __m128i last = Load(k[kRounds]);
        x0 = _mm_xor_si128(_mm_aesdeclast_si128(x0, last), chain);
        x1 = _mm_xor_si128(_mm_aesdeclast_si128(x1, last), c0);
        x2 = _mm_xor_si128(_mm_aesdeclast_si128(x2, last), c1);
        x3 = _mm_xor_si128(_mm_aesdeclast_si128(x3, last), c2);
        Store(out + 16 * i, x0);
        Store(out + 16 * i + 16, x1);
        Store(out + 16 * i + 32, x2);
        Store(out + 16 * i + 48, x3);
        chain = c3;
    }
    for (; i < blocks; i++) {
        const __m128i c = Load(in + 16 * i);
        __m128i x = _mm_xor_si128(c, Load(k[0]));
        for (int r = 1; r < kRounds; r++)
            x = _mm_aesdec_si128(x, Load(k[r]));
        Store(out + 16 * i, _mm_xor_si128(_mm_aesdeclast_si128(x, Load(k[kRounds])), chain));
        chain = c;
    }
    Store(iv, chain);
}

#else

bool ZPH_AES_x86_Built(void)
{
    return false;
}

void ZPH_AES_x86_ExpandKey(const uint8_t *, ZPH_AES_x86_Schedule *)
{
}

void ZPH_AES_x86_EncryptCBC(const ZPH_AES_x86_Schedule *, uint8_t *, const uint8_t *, uint8_t *, uint32_t)
{
}

void ZPH_AES_x86_DecryptCBC(const ZPH_AES_x86_Schedule *, uint8_t *, const uint8_t *, uint8_t *, uint32_t)
{
}

#endif

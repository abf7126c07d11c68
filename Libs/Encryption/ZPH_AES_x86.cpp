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

__m128i EncryptBlock(const __m128i *k, __m128i x)
{
    x = _mm_xor_si128(x, k[0]);
    for (int r = 1; r < kRounds; r++)
        x = _mm_aesenc_si128(x, k[r]);
    return _mm_aesenclast_si128(x, k[kRounds]);
}

}  // namespace

bool ZPH_AES_x86_Built(void)
{
    return true;
}

void ZPH_AES_x86_ExpandKey(const uint8_t key[32], ZPH_AES_x86_Schedule *schedule)
{
    __m128i k[kRounds + 1];
    __m128i even = Load(key);
    __m128i odd = Load(key + 16);
    k[0] = even;
    k[1] = odd;
    Step<0x01>(&even, &odd, true);
    k[2] = even;
    k[3] = odd;
    Step<0x02>(&even, &odd, true);
    k[4] = even;
    k[5] = odd;
    Step<0x04>(&even, &odd, true);
    k[6] = even;
    k[7] = odd;
    Step<0x08>(&even, &odd, true);
    k[8] = even;
    k[9] = odd;
    Step<0x10>(&even, &odd, true);
    k[10] = even;
    k[11] = odd;
    Step<0x20>(&even, &odd, true);
    k[12] = even;
    k[13] = odd;
    Step<0x40>(&even, &odd, false);
    k[14] = even;
    for (int r = 0; r <= kRounds; r++)
        Store(schedule->encrypt[r], k[r]);
    // The equivalent inverse cipher: the keys in reverse order, the inner
    // ones through InvMixColumns.
    Store(schedule->decrypt[0], k[kRounds]);
    for (int r = 1; r < kRounds; r++)
        Store(schedule->decrypt[r], _mm_aesimc_si128(k[kRounds - r]));
    Store(schedule->decrypt[kRounds], k[0]);
    for (__m128i &v : k)
        v = _mm_setzero_si128();
    even = odd = _mm_setzero_si128();
}

void ZPH_AES_x86_EncryptCBC(const ZPH_AES_x86_Schedule *schedule, uint8_t iv[16], const uint8_t *in,
                            uint8_t *out, uint32_t blocks)
{
    __m128i k[kRounds + 1];
    for (int r = 0; r <= kRounds; r++)
        k[r] = Load(schedule->encrypt[r]);
    __m128i chain = Load(iv);
    for (uint32_t i = 0; i < blocks; i++) {
        chain = EncryptBlock(k, _mm_xor_si128(Load(in + 16 * i), chain));
        Store(out + 16 * i, chain);
    }
    Store(iv, chain);
}

void ZPH_AES_x86_DecryptCBC(const ZPH_AES_x86_Schedule *schedule, uint8_t iv[16], const uint8_t *in,
                            uint8_t *out, uint32_t blocks)
{
    __m128i k[kRounds + 1];
    for (int r = 0; r <= kRounds; r++)
        k[r] = Load(schedule->decrypt[r]);
    __m128i chain = Load(iv);
    uint32_t i = 0;
    // Four blocks at a time: decryption does not wait on the block before.
    for (; i + 4 <= blocks; i += 4) {
        const __m128i c0 = Load(in + 16 * i), c1 = Load(in + 16 * i + 16);
        const __m128i c2 = Load(in + 16 * i + 32), c3 = Load(in + 16 * i + 48);
        __m128i x0 = _mm_xor_si128(c0, k[0]), x1 = _mm_xor_si128(c1, k[0]);
        __m128i x2 = _mm_xor_si128(c2, k[0]), x3 = _mm_xor_si128(c3, k[0]);
        for (int r = 1; r < kRounds; r++) {
            x0 = _mm_aesdec_si128(x0, k[r]);
            x1 = _mm_aesdec_si128(x1, k[r]);
            x2 = _mm_aesdec_si128(x2, k[r]);
            x3 = _mm_aesdec_si128(x3, k[r]);
        }
        x0 = _mm_xor_si128(_mm_aesdeclast_si128(x0, k[kRounds]), chain);
        x1 = _mm_xor_si128(_mm_aesdeclast_si128(x1, k[kRounds]), c0);
        x2 = _mm_xor_si128(_mm_aesdeclast_si128(x2, k[kRounds]), c1);
        x3 = _mm_xor_si128(_mm_aesdeclast_si128(x3, k[kRounds]), c2);
        Store(out + 16 * i, x0);
        Store(out + 16 * i + 16, x1);
        Store(out + 16 * i + 32, x2);
        Store(out + 16 * i + 48, x3);
        chain = c3;
    }
    for (; i < blocks; i++) {
        const __m128i c = Load(in + 16 * i);
        __m128i x = _mm_xor_si128(c, k[0]);
        for (int r = 1; r < kRounds; r++)
            x = _mm_aesdec_si128(x, k[r]);
        Store(out + 16 * i, _mm_xor_si128(_mm_aesdeclast_si128(x, k[kRounds]), chain));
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

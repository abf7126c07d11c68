// One-time set-up of libtomcrypt and the random source of the program's own
// cryptography.

// libtomcrypt declares its big-number descriptors only when told they are
// wanted. GNU MP's is used where the build found it in libtomcrypt
// (VESK_RSA_GMP), libtommath's otherwise.
#define LTM_DESC
#ifdef VESK_RSA_GMP
#define GMP_DESC
#endif

#include "Libs/Encryption/ZPH_RSA.h"

#include <bsd/stdlib.h>
#include <cstring>
#include <tommath.h>

ZPH_Internal g_ZPH_Internal;
int g_ZPH_RSALib_Initialized = 0;

int s_read_ZPH_ChosenRandomFunc(void *buffer, size_t length)
{
    if (buffer && length > 0)
        arc4random_buf(buffer, length);
    return 0;
}

int s_mp_rand_platform(void *buffer, size_t length)
{
    return s_read_ZPH_ChosenRandomFunc(buffer, length);
}

namespace {

// libtommath wants its own result type for the random source.
mp_err ZPH_RSA_MpRandSource(void *out, size_t size)
{
    return s_mp_rand_platform(out, size) == 0 ? MP_OKAY : MP_ERR;
}

}  // namespace

int ZPH_RSA_InitializeLib(void)
{
    if (g_ZPH_RSALib_Initialized)
        return 0;

#ifdef VESK_RSA_GMP
    ltc_mp = gmp_desc;
#else
    ltc_mp = ltm_desc;
#endif
    // libtommath stays the library's own big-number code's random source
    // either way.
    mp_rand_source(ZPH_RSA_MpRandSource);

    std::memset(&g_ZPH_Internal, 0, sizeof(g_ZPH_Internal));
    g_ZPH_Internal.prngIndex = register_prng(&yarrow_desc);
    if (g_ZPH_Internal.prngIndex < 0)
        return -1;
    g_ZPH_Internal.hashIndex = register_hash(&sha1_desc);
    if (g_ZPH_Internal.hashIndex < 0)
        return -2;

    unsigned char seed[16];
    s_read_ZPH_ChosenRandomFunc(seed, sizeof(seed));
    int err = yarrow_start(&g_ZPH_Internal.prng);
    if (err == CRYPT_OK)
        err = yarrow_add_entropy(seed, sizeof(seed), &g_ZPH_Internal.prng);
    if (err == CRYPT_OK)
        err = yarrow_ready(&g_ZPH_Internal.prng);
    zeromem(seed, sizeof(seed));
    if (err != CRYPT_OK)
        return -1;

    g_ZPH_RSALib_Initialized = 1;
    return 0;
}

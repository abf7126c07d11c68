// The library set-up and the random source of the RSA and AES wrappers.

#include "Libs/Encryption/ZPH_RSA.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tommath.h>
#include <vector>

TEST(ZPH_RSA, InitializeLibOnceAndRegistersWhatTheCallsUse)
{
    ASSERT_EQ(0, ZPH_RSA_InitializeLib());
    EXPECT_EQ(1, g_ZPH_RSALib_Initialized);
    int prng = g_ZPH_Internal.prngIndex;
    int hash = g_ZPH_Internal.hashIndex;
    ASSERT_GE(prng, 0);
    ASSERT_GE(hash, 0);
    EXPECT_STREQ("yarrow", prng_descriptor[prng].name);
    EXPECT_STREQ("sha1", hash_descriptor[hash].name);
#ifdef VESK_RSA_GMP
    EXPECT_STREQ("GNU MP", ltc_mp.name);
#else
    EXPECT_STREQ("LibTomMath", ltc_mp.name);
#endif

    // Again: nothing changes, the generator keeps its state.
    ASSERT_EQ(0, ZPH_RSA_InitializeLib());
    EXPECT_EQ(prng, g_ZPH_Internal.prngIndex);
    EXPECT_EQ(hash, g_ZPH_Internal.hashIndex);

    // The seeded generator is ready to serve.
    unsigned char a[32], b[32];
    EXPECT_EQ(32u, prng_descriptor[prng].read(a, sizeof(a), &g_ZPH_Internal.prng));
    EXPECT_EQ(32u, prng_descriptor[prng].read(b, sizeof(b), &g_ZPH_Internal.prng));
    EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
}

TEST(ZPH_RSA, RandomSourceFillsWholeBuffers)
{
    // 64 bytes left at one value by chance is out of the question; a short
    // fill must not reach past its length.
    std::vector<uint8_t> a(64, 0), b(64, 0);
    EXPECT_EQ(0, s_read_ZPH_ChosenRandomFunc(a.data(), 60));
    EXPECT_EQ(0, s_mp_rand_platform(b.data(), 60));
    EXPECT_NE(a, b);
    EXPECT_NE(std::vector<uint8_t>(60, 0), std::vector<uint8_t>(a.begin(), a.begin() + 60));
    EXPECT_EQ(std::vector<uint8_t>(4, 0), std::vector<uint8_t>(a.begin() + 60, a.end()));
    EXPECT_EQ(0, s_read_ZPH_ChosenRandomFunc(a.data(), 0));
    EXPECT_EQ(0, s_read_ZPH_ChosenRandomFunc(nullptr, 0));

    // After the set-up the big-number library draws through it.
    ASSERT_EQ(0, ZPH_RSA_InitializeLib());
    mp_int x, y;
    ASSERT_EQ(MP_OKAY, mp_init_multi(&x, &y, nullptr));
    ASSERT_EQ(MP_OKAY, mp_rand(&x, 4));
    ASSERT_EQ(MP_OKAY, mp_rand(&y, 4));
    EXPECT_NE(MP_EQ, mp_cmp(&x, &y));
    mp_clear_multi(&x, &y, nullptr);
}

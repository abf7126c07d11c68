// ZPH_RSA: the one-time set-up of the cryptographic library and the program's
// random source.
//
// libtomcrypt takes its big-number library, its pseudo-random generator and
// the hash of the RSA calls as run-time parameters. ZPH_RSA_InitializeLib
// fills them in once: GNU MP as the big-number library where the build found
// libtomcrypt's descriptor for it (VESK_RSA_GMP), libtommath otherwise (the
// same results; GNU MP is several times faster), a Yarrow generator seeded
// from arc4random_buf, and SHA-1 as the registered hash (with the paddings
// this system uses it never enters a result). Every RSA key object (ComKey
// and the key records built on it) calls it before anything else.
//
// All random bytes of the program's own cryptography (session keys, nonces,
// IVs, salts, passphrases, the wrap key, the generator's seed and the
// big-number library's own random numbers) come from
// s_read_ZPH_ChosenRandomFunc, which is arc4random_buf.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tomcrypt.h>

// The library state shared by every RSA call.
struct ZPH_Internal {
    prng_state prng;  // the Yarrow generator: key generation, encryption padding
    int prngIndex;    // index of the registered Yarrow descriptor
    int hashIndex;    // index of the registered SHA-1 descriptor
};

extern ZPH_Internal g_ZPH_Internal;
// 1 once ZPH_RSA_InitializeLib has succeeded, else 0.
extern int g_ZPH_RSALib_Initialized;

// ---- set-up ----------------------------------------------------------------

// Sets libtomcrypt up for the RSA and AES wrappers: the big-number descriptor
// is GNU MP's or libtommath's (libtommath's random numbers come from
// s_mp_rand_platform in either case),
// the Yarrow generator and SHA-1 are registered and the generator is seeded
// with 16 bytes from arc4random_buf. Runs once; later calls return at once.
//   0   ready (also when it had been done before)
//   -1  the generator could not be registered or started
//   -2  the hash could not be registered
[[nodiscard]] int ZPH_RSA_InitializeLib(void);

// ---- random source ---------------------------------------------------------

// Fills length bytes of buffer from arc4random_buf. Always 0.
int s_read_ZPH_ChosenRandomFunc(void *buffer, size_t length);

// The big-number library's random source; the same bytes as
// s_read_ZPH_ChosenRandomFunc. Always 0.
int s_mp_rand_platform(void *buffer, size_t length);

// crypto: the enrollment's primitives over mbedtls, with one seeded
// generator for the process and every secret scratch value wiped on release.
#include "Libs/crypto.h"

#include "Libs/TrustLabels.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ccm.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cstring>

// Provides hashing, key derivation, AES-CCM and P-256 arithmetic over plain byte buffers, turning
// mbedtls errors into the MatterCrypto codes, where 0 is success. An operation checks its
// pointers, loads a fresh curve group if it needs one, parses the bytes into owned mbedtls values,
// computes, and serializes the result. The shared state is this hook and the single generator,
// which is seeded on first need, so no start-up call is required. The hook replaces the system
// entropy source; it is read only while seeding, so a new value takes effect only at the next
// seeding, after MatterCrypto_Dispose if the generator is already running.
int (*g_MatterCrypto_EntropyHook)(void *unused, unsigned char *out, size_t length) = nullptr;

namespace {

// ---- the generator ----------------------------------------------------------------------

struct Generator {
    // The two contexts below are live only while this is true; Seed and MatterCrypto_Dispose keep
    // the three in step.
    bool seeded = false;
    mbedtls_entropy_context entropy;
    // When no hook is set, this keeps a pointer to the entropy context beside it for later
    // reseeds, so a Generator must stay where it is and not be copied once seeded.
    mbedtls_ctr_drbg_context drbg;
};
Generator s_Rng;

// Seeds on the first call and returns at once on later ones, so operations can call it freely.
// Returns 0 or -1; callers translate the -1 into their own code.
int Seed(void)
{
    if (s_Rng.seeded)
        return 0;
    // Initialized even when the hook supplies the entropy, so that the frees here and in
    // MatterCrypto_Dispose apply in both cases.
    mbedtls_entropy_init(&s_Rng.entropy);
    mbedtls_ctr_drbg_init(&s_Rng.drbg);
    const TrustLabel &p = TrustLabel_DrbgPersonalisation;
    int r = g_MatterCrypto_EntropyHook
                ? mbedtls_ctr_drbg_seed(&s_Rng.drbg, g_MatterCrypto_EntropyHook, nullptr, p.bytes, p.length)
                : mbedtls_ctr_drbg_seed(&s_Rng.drbg, mbedtls_entropy_func, &s_Rng.entropy, p.bytes, p.length);
    // Both contexts are released and seeded stays false, so the next call starts again from the
    // init calls and can succeed if entropy has become available.
    if (r != 0) {
        mbedtls_ctr_drbg_free(&s_Rng.drbg);
        mbedtls_entropy_free(&s_Rng.entropy);
        return -1;
    }
    s_Rng.seeded = true;
    return 0;
}

// Has the signature mbedtls expects of a random callback; the context argument is ignored because
// the generator is shared. Seed must have succeeded before this is passed to an mbedtls call.
int Random(void *, unsigned char *out, size_t length)
{
    return mbedtls_ctr_drbg_random(&s_Rng.drbg, out, length);
}

// ---- owned mbedtls values (freed, and for numbers wiped, on every path) ------------------------

template <typename T, void (*Init)(T *), void (*Free)(T *)>
struct Owned {
    T v;
    Owned() { Init(&v); }
    ~Owned() { Free(&v); }
    // A member-wise copy would share the heap storage mbedtls allocates inside the value, and both
    // destructors would free it.
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

using Mpi = Owned<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;  // the free zeroizes the limbs
using Point = Owned<mbedtls_ecp_point, mbedtls_ecp_point_init, mbedtls_ecp_point_free>;

struct Group : Owned<mbedtls_ecp_group, mbedtls_ecp_group_init, mbedtls_ecp_group_free> {
    // The constructor leaves the group empty, so this must succeed before the curve's order N or
    // base point G is used.
    bool Load() { return mbedtls_ecp_group_load(&v, MBEDTLS_ECP_DP_SECP256R1) == 0; }
};

// Loads the group and, for an operation that draws blinding randomness,
// seeds the generator: 0, -2 or -3.
int Ready(Group &grp, bool random)
{
    // The group comes first, so a load failure is reported before any entropy is drawn. Operations
    // that take a point from the caller pass random as false and seed themselves after checking
    // the point.
    if (!grp.Load())
        return MatterCrypto_Failed;
    if (random && Seed() != 0)
        return MatterCrypto_NoRandom;
    return MatterCrypto_Ok;
}

// Reads a point: uncompressed, on the curve and not the neutral element.
int ReadPoint(const Group &grp, const uint8_t *bytes, Point &p)
{
    // The uncompressed form is 65 bytes: 0x04, then 32 bytes each of X and Y. Testing the first
    // byte here rejects the other encodings before the rest is parsed.
    if (!bytes || bytes[0] != 0x04)
        return MatterCrypto_BadArgument;
    if (mbedtls_ecp_point_read_binary(&grp.v, &p.v, bytes, MatterCrypto_PointSize) != 0)
        return MatterCrypto_BadArgument;
    // Parsing alone does not prove that X and Y satisfy the curve equation. Without this check a
    // multiplication could run on a point of a different, weaker group and reveal parts of the
    // scalar.
    if (mbedtls_ecp_check_pubkey(&grp.v, &p.v) != 0)
        return MatterCrypto_BadArgument;
    return MatterCrypto_Ok;
}

int WritePoint(const Group &grp, const Point &p, uint8_t *out)
{
    // The neutral element has no 65-byte form; mbedtls encodes it as a single zero byte.
    // Subtracting a point from itself ends here with MatterCrypto_Failed.
    if (mbedtls_ecp_is_zero(const_cast<mbedtls_ecp_point *>(&p.v)))
        return MatterCrypto_Failed;
    size_t written = 0;
    if (mbedtls_ecp_point_write_binary(&grp.v, &p.v, MBEDTLS_ECP_PF_UNCOMPRESSED, &written, out,
                                       MatterCrypto_PointSize) != 0 ||
        written != MatterCrypto_PointSize)
        return MatterCrypto_Failed;
    return MatterCrypto_Ok;
}

int WriteScalar(const Mpi &m, uint8_t *out)
{
    // The number is written big-endian and padded with leading zeros to the full width, so 5
    // becomes 31 zero bytes and 0x05. A number too large for the width is an error.
    return mbedtls_mpi_write_binary(&m.v, out, MatterCrypto_ScalarSize) == 0 ? MatterCrypto_Ok : MatterCrypto_Failed;
}

// Reads big-endian and checks no range: zero or a value of N and above is accepted here and left
// to the mbedtls operation that uses it.
int ReadScalar(const uint8_t *bytes, Mpi &m)
{
    if (!bytes)
        return MatterCrypto_BadArgument;
    return mbedtls_mpi_read_binary(&m.v, bytes, MatterCrypto_ScalarSize) == 0 ? MatterCrypto_Ok : MatterCrypto_Failed;
}

// m * P + k * Q without a random source (the combined form has none).
int MulAdd(const Group &grp, Point &out, const Mpi &m, const Point &p, const Mpi &k, const Point &q)
{
    return mbedtls_ecp_muladd(const_cast<mbedtls_ecp_group *>(&grp.v), &out.v, &m.v, &p.v, &k.v, &q.v) == 0
               ? MatterCrypto_Ok
               : MatterCrypto_Failed;
}

// A + f * B for the two-point operations, f given as a number.
int Combine(const uint8_t *a, const uint8_t *b, uint8_t *out, bool subtract)
{
    if (!a || !b || !out)
        return MatterCrypto_BadArgument;
    Group grp;
    if (const int ready = Ready(grp, false); ready != 0)
        return ready;
    Point pa, pb, r;
    if (ReadPoint(grp, a, pa) != 0 || ReadPoint(grp, b, pb) != 0)
        return MatterCrypto_BadArgument;
    Mpi one, factor;
    if (mbedtls_mpi_lset(&one.v, 1) != 0)
        return MatterCrypto_Failed;
    // Points have order N, so multiplying by N - 1 is the same as negating. With A = 5G and B =
    // 3G, subtracting gives 5 + 3(N - 1) = 3N + 2, which is 2 modulo N, hence 2G.
    if (subtract ? mbedtls_mpi_sub_int(&factor.v, &grp.v.N, 1) != 0 : mbedtls_mpi_lset(&factor.v, 1) != 0)
        return MatterCrypto_Failed;
    if (MulAdd(grp, r, one, pa, factor, pb) != 0)
        return MatterCrypto_Failed;
    return WritePoint(grp, r, out);
}

// One CCM operation: encrypting writes the tag (tagOut), decrypting checks
// it (tagIn). What a failure leaves in the output is wiped.
int Ccm(bool encrypt, const uint8_t *key, const uint8_t *nonce, size_t nonceLength, const uint8_t *aad,
        size_t aadLength, const uint8_t *input, size_t length, uint8_t *output, const uint8_t *tagIn,
        uint8_t *tagOut, size_t tagLength)
{
    // tagIn is required in both directions: encryption passes its tag buffer as both tagIn and
    // tagOut, so this one test covers either use. Returning here leaves the output untouched.
    // Nonce and tag sizes are only tested for zero; sizes that CCM does not allow are refused by
    // mbedtls and come back as MatterCrypto_Failed.
    if (!key || !nonce || nonceLength == 0 || !tagIn || tagLength == 0 || (!aad && aadLength > 0) ||
        (length > 0 && (!input || !output)))
        return MatterCrypto_BadArgument;
    mbedtls_ccm_context ctx;
    mbedtls_ccm_init(&ctx);
    int r = mbedtls_ccm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key, 128);
    if (r == 0)
        r = encrypt ? mbedtls_ccm_encrypt_and_tag(&ctx, length, nonce, nonceLength, aad, aadLength, input, output,
                                                  tagOut, tagLength)
                    : mbedtls_ccm_auth_decrypt(&ctx, length, nonce, nonceLength, aad, aadLength, input, output,
                                               tagIn, tagLength);
    mbedtls_ccm_free(&ctx);
    if (r == 0)
        return MatterCrypto_Ok;
    // The output may hold unauthenticated plaintext or partial ciphertext. If the caller works in
    // place, with input and output the same buffer, the input is wiped as well.
    if (length > 0)
        mbedtls_platform_zeroize(output, length);
    if (tagOut)
        mbedtls_platform_zeroize(tagOut, tagLength);
    // Only a tag mismatch while decrypting is reported as MatterCrypto_AuthFailed, so callers can
    // tell a wrong key or altered data from an operation that could not run.
    return !encrypt && r == MBEDTLS_ERR_CCM_AUTH_FAILED ? MatterCrypto_AuthFailed : MatterCrypto_Failed;
}

}  // namespace

// ---- the random generator -----------------------------------------------------------

int MatterCrypto_Initialize(void)
{
    // Calling this is optional, but it brings an entropy failure forward to start-up. Such a
    // failure is reported here as MatterCrypto_Failed, not as MatterCrypto_NoRandom.
    return Seed() == 0 ? MatterCrypto_Ok : MatterCrypto_Failed;
}

void MatterCrypto_Dispose(void)
{
    // Makes a repeated call, or one before any seeding, do nothing. A random operation after this
    // simply seeds a new generator.
    if (!s_Rng.seeded)
        return;
    mbedtls_ctr_drbg_free(&s_Rng.drbg);
    mbedtls_entropy_free(&s_Rng.entropy);
    s_Rng.seeded = false;
}

int MatterCrypto_RandomBytes(uint8_t *buffer, size_t length)
{
    if (length == 0)
        return MatterCrypto_Ok;
    if (!buffer)
        return MatterCrypto_BadArgument;
    if (Seed() != 0)
        return MatterCrypto_NoRandom;
    // mbedtls limits a single request to MBEDTLS_CTR_DRBG_MAX_REQUEST, 1024 bytes by default; a
    // longer one is not split here and fails.
    return mbedtls_ctr_drbg_random(&s_Rng.drbg, buffer, length) == 0 ? MatterCrypto_Ok : MatterCrypto_Failed;
}

// ---- hashes and key derivation ----------------------------------------------------------

int MatterCrypto_SHA256(const uint8_t *data, size_t length, uint8_t out[32])
{
    if (!out || (!data && length > 0))
        return MatterCrypto_BadArgument;
    // The final 0 selects SHA-256; 1 would select SHA-224.
    return mbedtls_sha256_ret(data, length, out, 0) == 0 ? MatterCrypto_Ok : MatterCrypto_Failed;
}

int MatterCrypto_HMAC_SHA256(const uint8_t *key, size_t keyLength, const uint8_t *data, size_t length,
                             uint8_t out[32])
{
    if (!out || (!key && keyLength > 0) || (!data && length > 0))
        return MatterCrypto_BadArgument;
    const mbedtls_md_info_t *md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    return mbedtls_md_hmac(md, key, keyLength, data, length, out) == 0 ? MatterCrypto_Ok : MatterCrypto_Failed;
}

int MatterCrypto_HKDF_SHA256(const uint8_t *ikm, size_t ikmLength, const uint8_t *salt, size_t saltLength,
                             const uint8_t *info, size_t infoLength, uint8_t *out, size_t outLength)
{
    // HKDF numbers its output blocks with one byte, so it can give at most 255 blocks of 32 bytes,
    // 8160 in all.
    if (!out || outLength == 0 || outLength > 255 * MatterCrypto_HashSize || (!ikm && ikmLength > 0) ||
        (!info && infoLength > 0))
        return MatterCrypto_BadArgument;
    // A null salt means no salt, whatever length came with it. mbedtls rejects a null salt with a
    // non-zero length, and for none it uses 32 zero bytes as the HKDF standard says.
    if (!salt)
        saltLength = 0;
    const mbedtls_md_info_t *md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    int r = mbedtls_hkdf(md, salt, saltLength, ikm, ikmLength, info, infoLength, out, outLength);
    if (r != 0) {
        mbedtls_platform_zeroize(out, outLength);
        return MatterCrypto_Failed;
    }
    return MatterCrypto_Ok;
}

int MatterCrypto_PBKDF2_HMAC_SHA256(const uint8_t *password, size_t passwordLength, const uint8_t *salt,
                                    size_t saltLength, uint32_t iterations, uint8_t *out, size_t outLength)
{
    if (!out || outLength == 0 || iterations == 0 || (!password && passwordLength > 0) ||
        (!salt && saltLength > 0))
        return MatterCrypto_BadArgument;
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    // The last argument 1 asks for HMAC buffers, which PBKDF2 needs. If the setup fails, the
    // derivation is skipped and the code still passes through the free below.
    int r = mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    if (r == 0)
        r = mbedtls_pkcs5_pbkdf2_hmac(&ctx, password, passwordLength, salt, saltLength, iterations,
                                      (uint32_t)outLength, out);
    mbedtls_md_free(&ctx);  // wipes the HMAC pads
    if (r != 0) {
        mbedtls_platform_zeroize(out, outLength);
        return MatterCrypto_Failed;
    }
    return MatterCrypto_Ok;
}

// ---- AES-128-CCM ------------------------------------------------------------------------------

int MatterCrypto_AES128CCM_Encrypt(const uint8_t key[16], const uint8_t *nonce, size_t nonceLength,
                                   const uint8_t *aad, size_t aadLength, const uint8_t *plaintext,
                                   size_t length, uint8_t *ciphertext, uint8_t *tag, size_t tagLength)
{
    return Ccm(true, key, nonce, nonceLength, aad, aadLength, plaintext, length, ciphertext, tag, tag, tagLength);
}

int MatterCrypto_AES128CCM_Decrypt(const uint8_t key[16], const uint8_t *nonce, size_t nonceLength,
                                   const uint8_t *aad, size_t aadLength, const uint8_t *ciphertext,
                                   size_t length, const uint8_t *tag, size_t tagLength, uint8_t *plaintext)
{
    return Ccm(false, key, nonce, nonceLength, aad, aadLength, ciphertext, length, plaintext, tag, nullptr, tagLength);
}

// ---- P-256 ----------------------------------------------------------------------------------

int MatterCrypto_P256_MulG(const uint8_t scalar[32], uint8_t out[65])
{
    if (!scalar || !out)
        return MatterCrypto_BadArgument;
    Group grp;
    // The random source only blinds the computation; the result depends on the scalar alone.
    // mbedtls refuses a scalar outside 1 to N - 1, which gives MatterCrypto_Failed.
    if (const int ready = Ready(grp, true); ready != 0)
        return ready;
    Mpi m;
    Point r;
    if (ReadScalar(scalar, m) != 0 || mbedtls_ecp_mul(&grp.v, &r.v, &m.v, &grp.v.G, Random, nullptr) != 0)
        return MatterCrypto_Failed;
    return WritePoint(grp, r, out);
}

int MatterCrypto_P256_Mul(const uint8_t scalar[32], const uint8_t point[65], uint8_t out[65])
{
    if (!scalar || !point || !out)
        return MatterCrypto_BadArgument;
    Group grp;
    if (const int ready = Ready(grp, false); ready != 0)
        return ready;
    Point p, r;
    if (ReadPoint(grp, point, p) != 0)
        return MatterCrypto_BadArgument;
    // Seeding comes after the point check, so a malformed point is reported as
    // MatterCrypto_BadArgument even when no entropy is available.
    if (Seed() != 0)
        return MatterCrypto_NoRandom;
    Mpi m;
    if (ReadScalar(scalar, m) != 0 || mbedtls_ecp_mul(&grp.v, &r.v, &m.v, &p.v, Random, nullptr) != 0)
        return MatterCrypto_Failed;
    return WritePoint(grp, r, out);
}

int MatterCrypto_P256_PointAdd(const uint8_t a[65], const uint8_t b[65], uint8_t out[65])
{
    return Combine(a, b, out, false);
}

int MatterCrypto_P256_PointSub(const uint8_t a[65], const uint8_t b[65], uint8_t out[65])
{
    return Combine(a, b, out, true);
}

// Takes a big-endian number of up to 64 bytes modulo the group order N, so N + 5 gives 5. The
// result lies in 0 to N - 1; zero is possible, and the multiplications here refuse it as a scalar.
int MatterCrypto_P256_ScalarReduce(const uint8_t *bytes, size_t length, uint8_t out[32])
{
    if (!bytes || !out || length == 0 || length > 64)
        return MatterCrypto_BadArgument;
    Group grp;
    if (const int ready = Ready(grp, false); ready != 0)
        return ready;
    Mpi a, r;
    if (mbedtls_mpi_read_binary(&a.v, bytes, length) != 0 || mbedtls_mpi_mod_mpi(&r.v, &a.v, &grp.v.N) != 0)
        return MatterCrypto_Failed;
    return WriteScalar(r, out);
}

// The result is a status, not a truth value: 0 means the point is valid, and non-zero means it is
// not or could not be checked.
int MatterCrypto_P256_PointValid(const uint8_t point[65])
{
    if (!point)
        return MatterCrypto_BadArgument;
    Group grp;
    if (const int ready = Ready(grp, false); ready != 0)
        return ready;
    Point p;
    return ReadPoint(grp, point, p);
}

int MatterCrypto_P256_RandomScalar(uint8_t out[32])
{
    if (!out)
        return MatterCrypto_BadArgument;
    Group grp;
    if (const int ready = Ready(grp, true); ready != 0)
        return ready;
    Mpi d;
    // Draws a scalar in 1 to N - 1, so the result is usable as a private key without further
    // reduction.
    if (mbedtls_ecp_gen_privkey(&grp.v, &d.v, Random, nullptr) != 0)
        return MatterCrypto_Failed;
    return WriteScalar(d, out);
}

int MatterCrypto_P256_GenerateKeypair(uint8_t out[97])
{
    if (!out)
        return MatterCrypto_BadArgument;
    Group grp;
    if (const int ready = Ready(grp, true); ready != 0)
        return ready;
    Mpi d;
    Point q;
    int r = mbedtls_ecp_gen_keypair(&grp.v, &d.v, &q.v, Random, nullptr) == 0 ? WriteScalar(d, out) : MatterCrypto_Failed;
    // The layout is the 32-byte private scalar followed by the 65-byte public point, 97 bytes
    // together.
    if (r == 0)
        r = WritePoint(grp, q, out + MatterCrypto_ScalarSize);
    // The private scalar is already in out if writing the point fails, so the whole buffer is
    // wiped.
    if (r != 0)
        mbedtls_platform_zeroize(out, 97);
    return r;
}

int MatterCrypto_P256_ECDH(const uint8_t privateScalar[32], const uint8_t publicPoint[65], uint8_t out[32])
{
    if (!privateScalar || !publicPoint || !out)
        return MatterCrypto_BadArgument;
    Group grp;
    if (const int ready = Ready(grp, false); ready != 0)
        return ready;
    Point q;
    if (ReadPoint(grp, publicPoint, q) != 0)
        return MatterCrypto_BadArgument;
    if (Seed() != 0)
        return MatterCrypto_NoRandom;
    Mpi d, z;
    // The shared value is the X coordinate of d times Q alone, written as 32 bytes. It is returned
    // raw; no hash or key derivation is applied to it here.
    if (ReadScalar(privateScalar, d) != 0 || mbedtls_ecdh_compute_shared(&grp.v, &z.v, &q.v, &d.v, Random, nullptr) != 0)
        return MatterCrypto_Failed;
    return WriteScalar(z, out);
}

int MatterCrypto_P256_ECDSA_Sign(const uint8_t privateScalar[32], const uint8_t *message, size_t length,
                                 uint8_t signature[64])
{
    if (!privateScalar || !signature || (!message && length > 0))
        return MatterCrypto_BadArgument;
    uint8_t hash[MatterCrypto_HashSize];
    if (MatterCrypto_SHA256(message, length, hash) != 0)
        return MatterCrypto_Failed;
    Group grp;
    if (const int ready = Ready(grp, true); ready != 0)
        return ready;
    Mpi d, r, s;
    int result = MatterCrypto_Failed;
    // The signature nonce is derived from the key and the hash, so the same key and message give
    // the same signature; Random serves only for blinding. The output is r then s, 32 bytes each,
    // without DER encoding.
    if (ReadScalar(privateScalar, d) == 0 &&
        mbedtls_ecdsa_sign_det_ext(&grp.v, &r.v, &s.v, &d.v, hash, sizeof hash, MBEDTLS_MD_SHA256, Random,
                                   nullptr) == 0 &&
        WriteScalar(r, signature) == 0 && WriteScalar(s, signature + 32) == 0)
        result = MatterCrypto_Ok;
    if (result != 0)
        mbedtls_platform_zeroize(signature, 64);
    return result;
}

int MatterCrypto_P256_ECDSA_Verify(const uint8_t publicPoint[65], const uint8_t *message, size_t length,
                                   const uint8_t signature[64])
{
    if (!publicPoint || !signature || (!message && length > 0))
        return MatterCrypto_BadArgument;
    uint8_t hash[MatterCrypto_HashSize];
    if (MatterCrypto_SHA256(message, length, hash) != 0)
        return MatterCrypto_Failed;
    Group grp;
    if (const int ready = Ready(grp, false); ready != 0)
        return ready;
    Point q;
    if (ReadPoint(grp, publicPoint, q) != 0)
        return MatterCrypto_BadArgument;
    Mpi r, s;
    if (mbedtls_mpi_read_binary(&r.v, signature, 32) != 0 || mbedtls_mpi_read_binary(&s.v, signature + 32, 32) != 0)
        return MatterCrypto_Failed;
    int v = mbedtls_ecdsa_verify(&grp.v, hash, sizeof hash, &q.v, &r.v, &s.v);
    if (v == 0)
        return MatterCrypto_Ok;
    // mbedtls also gives the verify error when r or s is outside 1 to N - 1, so an all-zero
    // signature yields MatterCrypto_AuthFailed. Other errors mean the check could not be
    // completed.
    return v == MBEDTLS_ERR_ECP_VERIFY_FAILED ? MatterCrypto_AuthFailed : MatterCrypto_Failed;
}

// ---- helpers ----------------------------------------------------------------------------------

void MatterCrypto_Zeroize(void *bytes, size_t length)
{
    // Uses the mbedtls wipe because a plain memset on a buffer that is not read again may be
    // removed by the compiler.
    if (bytes && length > 0)
        mbedtls_platform_zeroize(bytes, length);
}

int MatterCrypto_ConstantTimeCompare(const uint8_t *a, const uint8_t *b, size_t length)
{
    // A null pointer counts as different even at length 0, while two non-null buffers of length 0
    // compare as equal.
    if (!a || !b)
        return -1;
    // Differences are gathered over the full length with no early exit, so the time does not show
    // where the first mismatch lies; volatile keeps the compiler from shortening the loop. For
    // example, 0x12 against 0x13 leaves bit 0 set, and later equal bytes cannot clear it.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < length; i++)
        diff = diff | (uint8_t)(a[i] ^ b[i]);
    return diff == 0 ? 0 : -1;
}

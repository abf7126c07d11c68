// The enrollment's crypto primitives against published vectors (RFC 5869,
// RFC 4231, RFC 7914, RFC 3610, SP 800-38C, RFC 6979) and against Python's
// cryptography and ecdsa modules; refusal of points that are not on the
// curve, neutral results, tag mismatches and a generator that cannot seed.

#include "Libs/crypto.h"

#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Compares each primitive with published results, with Python's answer to the same input, or with
// a second route to the same value, and pins the code of each refusal. Small helpers build the
// byte strings, and the point tests derive their inputs from multiples of the generator through
// Scalar and MulG. In these tests -1 marks refused arguments, -3 a missing random generator and -4
// a failed authentication, while -2 covers neutral results, an unsupported nonce length and failed
// seeding. The library's generator and its entropy hook are global, so the fixture resets both
// after each test.
Bytes H(const std::string &hex)
{
    return Test_FromHex(hex);
}

Bytes Text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The end is exclusive and an int, so that 0x100 can be given: Range(0xb0, 0x100) yields the 80
// bytes b0 to ff. A uint8_t end would wrap to 0 and yield nothing.
Bytes Range(int from, int to)
{
    Bytes b;
    for (int i = from; i < to; i++)
        b.push_back((uint8_t)i);
    return b;
}

Bytes Fill(uint8_t v, size_t n)
{
    // Parentheses select the count-and-value constructor; braces would make a list of two
    // elements.
    return Bytes(n, v);
}

class MatterCryptoTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so a hook that refuses entropy cannot leak into the next
    // test, which then starts with an unseeded library.
    void TearDown() override
    {
        g_MatterCrypto_EntropyHook = nullptr;
        MatterCrypto_Dispose();
    }
};

TEST_F(MatterCryptoTest, HkdfReproducesRfc5869)
{
    struct Row {
        const char *name;
        Bytes ikm, salt, info;
        // Asks for a null pointer explicitly, since data() of an empty vector may or may not be
        // null.
        bool noSalt;
        const char *okm;
    };
    // HKDF replaces a missing salt by 32 zero bytes, one SHA-256 output, so the last two rows must
    // give the same key. The 82 bytes of A.2 need three rounds of expansion (32 + 32 + 18), which
    // covers both the chaining and the cut last block.
    const Row rows[] = {
        {"A.1 basic", Fill(0x0b, 22), Range(0x00, 0x0d), Range(0xf0, 0xfa), false,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2 long inputs", Range(0x00, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100), false,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275"
         "600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3 no salt, no info", Fill(0x0b, 22), {}, {}, true,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {"A.3 with 32 zero bytes as salt", Fill(0x0b, 22), Fill(0, 32), {}, false,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes want = H(row.okm);
        Bytes out(want.size());
        ASSERT_EQ(0, MatterCrypto_HKDF_SHA256(row.ikm.data(), row.ikm.size(), row.noSalt ? nullptr : row.salt.data(),
                                              row.salt.size(), row.info.data(), row.info.size(), out.data(),
                                              out.size()));
        EXPECT_EQ(Test_ToHex(want), Test_ToHex(out));
    }
    uint8_t out[32];
    // An output length of zero and a null output are both refused as arguments.
    EXPECT_EQ(-1, MatterCrypto_HKDF_SHA256(out, 1, nullptr, 0, nullptr, 0, out, 0));
    EXPECT_EQ(-1, MatterCrypto_HKDF_SHA256(out, 1, nullptr, 0, nullptr, 0, nullptr, 32));
}

TEST_F(MatterCryptoTest, HmacReproducesRfc4231)
{
    struct Row {
        const char *name;
        Bytes key, data;
        const char *mac;  // test case 5 gives only the first 128 bits
    };
    // SHA-256 works on 64-byte blocks. The keys of 131 bytes are over that and must be hashed
    // first, while the shorter ones are padded with zeros.
    const Row rows[] = {
        {"1", Fill(0x0b, 20), Text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2 short key", Text("Jefe"), Text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", Fill(0xaa, 20), Fill(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", Range(0x01, 0x1a), Fill(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5 truncated", Fill(0x0c, 20), Text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6 key over a block", Fill(0xaa, 131), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7 key and data over a block", Fill(0xaa, 131),
         Text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
              "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t mac[32];
        ASSERT_EQ(0, MatterCrypto_HMAC_SHA256(row.key.data(), row.key.size(), row.data.data(), row.data.size(), mac));
        std::string want = row.mac;
        // Compares only as many bytes as the row gives: 32 hex digits in case 5 mean the first 16
        // bytes of the 32-byte result.
        EXPECT_EQ(want, Test_ToHex(mac, want.size() / 2));
    }
}

TEST_F(MatterCryptoTest, Pbkdf2ReproducesRfc7914AndRefusesNoIterations)
{
    struct Row {
        const char *password, *salt;
        uint32_t iterations;
        const char *dk;
    };
    const Row rows[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509"
         "112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078"
         "478f62b397f33c8d"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.password);
        // 64 bytes are two HMAC-SHA-256 outputs, so the block counter has to advance from 1 to 2.
        uint8_t dk[64];
        ASSERT_EQ(0, MatterCrypto_PBKDF2_HMAC_SHA256(reinterpret_cast<const uint8_t *>(row.password),
                                                     std::strlen(row.password),
                                                     reinterpret_cast<const uint8_t *>(row.salt), std::strlen(row.salt),
                                                     row.iterations, dk, sizeof dk));
        EXPECT_EQ(row.dk, Test_ToHex(dk, sizeof dk));
    }
    uint8_t dk[16];
    // The iteration count of 0 is the only argument out of range here.
    EXPECT_EQ(-1, MatterCrypto_PBKDF2_HMAC_SHA256(dk, 4, dk, 4, 0, dk, sizeof dk));
}

TEST_F(MatterCryptoTest, CcmReproducesPublishedVectorsAndRefusesAnyFlippedBit)
{
    struct Row {
        const char *name;
        Bytes key, nonce, aad, plain;
        const char *cipher, *tag;
    };
    // The rows vary the nonce (13, 7 and 8 bytes) and the tag (8, 4 and 6 bytes). CCM mixes both
    // lengths into its first block, so a wrong length changes the tag even when the ciphertext is
    // right.
    const Row rows[] = {
        {"RFC 3610 packet 1", Range(0xc0, 0xd0), H("00000003020100a0a1a2a3a4a5"), Range(0, 8), Range(8, 0x1f),
         "588c979a61c663d2f066d0c2c0f989806d5f6b61dac384", "17e8d12cfdf926e0"},
        {"SP 800-38C example 1", Range(0x40, 0x50), Range(0x10, 0x17), Range(0, 8), Range(0x20, 0x24), "7162015b",
         "4dac255d"},
        {"SP 800-38C example 2", Range(0x40, 0x50), Range(0x10, 0x18), Range(0, 16), Range(0x20, 0x30),
         "d2a1f0e051ea5f62081a7792073d593d", "1fc64fbfaccd"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes wantTag = H(row.tag);
        // CCM does not pad: the ciphertext is as long as the plaintext, and the tag goes to a
        // buffer of its own.
        Bytes cipher(row.plain.size()), tag(wantTag.size());
        ASSERT_EQ(0, MatterCrypto_AES128CCM_Encrypt(row.key.data(), row.nonce.data(), row.nonce.size(), row.aad.data(),
                                                    row.aad.size(), row.plain.data(), row.plain.size(), cipher.data(),
                                                    tag.data(), tag.size()));
        EXPECT_EQ(row.cipher, Test_ToHex(cipher));
        EXPECT_EQ(row.tag, Test_ToHex(tag));

        Bytes plain(cipher.size());
        // The unchanged message must open first; otherwise the refusals below could have another
        // cause than the flipped bit.
        ASSERT_EQ(0, MatterCrypto_AES128CCM_Decrypt(row.key.data(), row.nonce.data(), row.nonce.size(), row.aad.data(),
                                                    row.aad.size(), cipher.data(), cipher.size(), tag.data(),
                                                    tag.size(), plain.data()));
        EXPECT_EQ(row.plain, plain);

        // One flipped bit anywhere in the ciphertext, the tag or the associated data.
        for (Bytes *field : {&cipher, &tag}) {
            // Each pass flips the lowest bit of one byte and flips it back at the end, so just one
            // byte differs at a time. Packet 1 takes 23 + 8 = 31 passes.
            for (size_t i = 0; i < field->size(); i++) {
                (*field)[i] ^= 0x01;
                // Refilled on each pass, so that the zeros expected below must come from this very
                // call and not from the one before.
                std::fill(plain.begin(), plain.end(), 0xee);
                EXPECT_EQ(-4, MatterCrypto_AES128CCM_Decrypt(row.key.data(), row.nonce.data(), row.nonce.size(),
                                                             row.aad.data(), row.aad.size(), cipher.data(),
                                                             cipher.size(), tag.data(), tag.size(), plain.data()));
                EXPECT_EQ(Bytes(plain.size(), 0), plain) << "no usable plaintext after a mismatch";
                (*field)[i] ^= 0x01;
            }
        }
    }
    uint8_t key[16] = {}, tag[8];
    // A null nonce and a null tag are refused as arguments, although the plaintext and associated
    // data may be null when their length is 0.
    EXPECT_EQ(-1, MatterCrypto_AES128CCM_Encrypt(key, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, tag, 8));
    EXPECT_EQ(-1, MatterCrypto_AES128CCM_Encrypt(key, key, 13, nullptr, 0, nullptr, 0, nullptr, nullptr, 8));
    // The nonce and CCM's length field share 15 bytes, and the field takes at least 2, so 13 is
    // the longest nonce. The key array serves as nonce here; its 16 bytes cover the 14 claimed.
    EXPECT_EQ(-2, MatterCrypto_AES128CCM_Encrypt(key, key, 14, nullptr, 0, nullptr, 0, nullptr, tag, 8))
        << "a nonce the mode does not define";
}

TEST_F(MatterCryptoTest, CcmAgreesWithPythonCryptography)
{
    if (!Test_PythonHas("cryptography"))
        TEST_PEER_MISSING() << "python3-cryptography is not installed";
    struct Row {
        size_t nonce, aad, plain, tag;
    };
    // The plaintexts are empty, a single byte, four whole AES blocks, one byte over sixteen
    // blocks, and a longer run. The nonces include both limits of the mode, 7 and 13.
    const Row rows[] = {{13, 0, 0, 16}, {13, 12, 1, 8}, {12, 3, 64, 16}, {7, 40, 257, 4}, {13, 0, 1000, 16}};
    // Fields are split at commas because the associated data and the plaintext can be empty;
    // splitting at blanks would lose them.
    std::string program =
        "import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESCCM\n"
        "for line in sys.stdin:\n"
        "    k, n, a, p, t = line.split(',')\n"
        "    out = AESCCM(bytes.fromhex(k), int(t)).encrypt(bytes.fromhex(n), bytes.fromhex(p), bytes.fromhex(a))\n"
        "    print(out.hex())\n";
    std::string input;
    std::vector<std::string> mine;
    // Each field takes the next seed, 1 to 4 in the first row and 5 to 8 in the second, so no two
    // fields share a seed and each run sends the same input.
    uint32_t seed = 1;
    for (const Row &row : rows) {
        Bytes key = Test_ByteVector(16, seed++), nonce = Test_ByteVector(row.nonce, seed++);
        Bytes aad = Test_ByteVector(row.aad, seed++), plain = Test_ByteVector(row.plain, seed++);
        Bytes cipher(plain.size()), tag(row.tag);
        ASSERT_EQ(0, MatterCrypto_AES128CCM_Encrypt(key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                                    plain.data(), plain.size(), cipher.data(), tag.data(), tag.size()));
        // Python's AESCCM returns the ciphertext with the tag behind it, so the two buffers are
        // joined in that order.
        mine.push_back(Test_ToHex(cipher) + Test_ToHex(tag));
        input += Test_ToHex(key) + "," + Test_ToHex(nonce) + "," + Test_ToHex(aad) + "," + Test_ToHex(plain) + "," +
                 std::to_string(row.tag) + "\n";
    }
    int code = -1;
    std::string out = Test_RunPython(program, input, &code);
    ASSERT_EQ(0, code) << out;
    std::string expected;
    for (const std::string &m : mine)
        expected += m + "\n";
    EXPECT_EQ(expected, out);
}

// RFC 6979 A.2.5: P-256, SHA-256.
constexpr const char *kRfc6979Key = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// Uncompressed form: the byte 04, then 32 bytes of X and 32 of Y, 65 in all.
constexpr const char *kRfc6979Public =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

// RFC 6979 derives the signing nonce from the key and the message, so a signature can be compared
// byte for byte. A signer with random nonces would still verify but fail here.
TEST_F(MatterCryptoTest, DeterministicEcdsaReproducesRfc6979)
{
    Bytes key = H(kRfc6979Key);
    uint8_t pub[65];
    ASSERT_EQ(0, MatterCrypto_P256_MulG(key.data(), pub));
    EXPECT_EQ(kRfc6979Public, Test_ToHex(pub, 65));

    struct Row {
        const char *message, *signature;
    };
    const Row rows[] = {
        {"sample",
         "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test",
         "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        Bytes m = Text(row.message);
        uint8_t sig[64];
        ASSERT_EQ(0, MatterCrypto_P256_ECDSA_Sign(key.data(), m.data(), m.size(), sig));
        EXPECT_EQ(row.signature, Test_ToHex(sig, 64));
        EXPECT_EQ(0, MatterCrypto_P256_ECDSA_Verify(pub, m.data(), m.size(), sig));
        // The signature is r then s, 32 bytes each, so this changes the lowest bit of s. It is
        // undone before the message is altered, which leaves each refusal a single cause.
        sig[63] ^= 1;
        EXPECT_EQ(-4, MatterCrypto_P256_ECDSA_Verify(pub, m.data(), m.size(), sig));
        sig[63] ^= 1;
        m[0] ^= 1;
        EXPECT_EQ(-4, MatterCrypto_P256_ECDSA_Verify(pub, m.data(), m.size(), sig));
    }
}

// The group order n of P-256, big-endian.
constexpr const char *kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Scalars are big-endian, so a small number sits in the last of the 32 bytes.
Bytes Scalar(uint8_t last)
{
    Bytes s(32, 0);
    s[31] = last;
    return s;
}

Bytes MulG(const Bytes &scalar)
{
    Bytes p(65);
    // EXPECT, since ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_EQ(0, MatterCrypto_P256_MulG(scalar.data(), p.data()));
    return p;
}

TEST_F(MatterCryptoTest, PointsOffTheCurveCompressedOrNeutralAreRefused)
{
    // 1 times G is the generator itself, a valid point from which most of the bad ones below are
    // made.
    Bytes g = MulG(Scalar(1));
    EXPECT_EQ(0, MatterCrypto_P256_PointValid(g.data()));

    struct Row {
        const char *name;
        Bytes point;
    };
    // An X on the curve has only two Y values, y and p - y; flipping the last bit of this one hits
    // neither.
    Bytes offCurve = g;
    offCurve[64] ^= 1;
    // The prefix is 02 for an even Y and 03 for an odd one. The buffer keeps 65 bytes because the
    // functions take no length; the first byte alone tells the form.
    Bytes compressed(65, 0);
    compressed[0] = 0x02 | (g[64] & 1);
    std::memcpy(compressed.data() + 1, g.data() + 1, 32);
    // Prefix 06 or 07 with both coordinates in full: the point is on the curve, and only its form
    // is refused.
    Bytes hybrid = g;
    hybrid[0] = 0x06 | (g[64] & 1);
    Bytes xBeyondField = g;
    // Covers X alone, bytes 1 to 32. Its value 2^256 - 1 is above the field prime, so it is no
    // valid coordinate.
    std::fill(xBeyondField.begin() + 1, xBeyondField.begin() + 33, 0xff);
    const Row rows[] = {
        {"Y changed", offCurve},
        {"compressed form", compressed},
        {"hybrid form", hybrid},
        {"all zero", Bytes(65, 0)},
        {"0x04 then zeros", [] { Bytes b(65, 0); b[0] = 4; return b; }()},
        {"X beyond the field", xBeyondField},
    };
    uint8_t out[65];
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(-1, MatterCrypto_P256_PointValid(row.point.data()));
        EXPECT_EQ(-1, MatterCrypto_P256_Mul(Scalar(2).data(), row.point.data(), out));
        // The bad point comes second in the addition and first in the subtraction, so both
        // argument positions are covered.
        EXPECT_EQ(-1, MatterCrypto_P256_PointAdd(g.data(), row.point.data(), out));
        EXPECT_EQ(-1, MatterCrypto_P256_PointSub(row.point.data(), g.data(), out));
        EXPECT_EQ(-1, MatterCrypto_P256_ECDH(Scalar(2).data(), row.point.data(), out));
    }
}

TEST_F(MatterCryptoTest, PointArithmeticAndTheNeutralElement)
{
    Bytes g = MulG(Scalar(1)), g2 = MulG(Scalar(2)), g3 = MulG(Scalar(3)), g5 = MulG(Scalar(5));
    uint8_t out[65];
    // The plain addition formula divides by the difference of the two X values, which is zero for
    // equal points, so this case needs the doubling formula.
    ASSERT_EQ(0, MatterCrypto_P256_PointAdd(g.data(), g.data(), out));
    EXPECT_EQ(Test_ToHex(g2), Test_ToHex(out, 65)) << "A + A doubles";
    ASSERT_EQ(0, MatterCrypto_P256_PointAdd(g2.data(), g3.data(), out));
    EXPECT_EQ(Test_ToHex(g5), Test_ToHex(out, 65));
    ASSERT_EQ(0, MatterCrypto_P256_PointSub(g5.data(), g2.data(), out));
    EXPECT_EQ(Test_ToHex(g3), Test_ToHex(out, 65));
    ASSERT_EQ(0, MatterCrypto_P256_Mul(Scalar(3).data(), g.data(), out));
    EXPECT_EQ(Test_ToHex(g3), Test_ToHex(out, 65));

    // The neutral element has no X and Y and cannot be written as 65 bytes. The code is -2, not
    // -1, because both inputs are valid points.
    EXPECT_EQ(-2, MatterCrypto_P256_PointSub(g3.data(), g3.data(), out)) << "A - A is the neutral element";
    Bytes order = H(kOrder);
    // Valid scalars run from 1 to n - 1; both 0 and n would give the neutral element.
    EXPECT_EQ(-2, MatterCrypto_P256_MulG(order.data(), out)) << "n is no scalar";
    EXPECT_EQ(-2, MatterCrypto_P256_MulG(Scalar(0).data(), out));
    Bytes minusOne = order;
    // The last byte of n is 0x51, so there is no borrow. (n - 1) times G equals -G, and adding G
    // to it leaves the neutral element.
    minusOne[31] -= 1;
    Bytes negG = MulG(minusOne);
    EXPECT_EQ(-2, MatterCrypto_P256_PointAdd(g.data(), negG.data(), out));
}

TEST_F(MatterCryptoTest, ScalarReductionModuloTheOrder)
{
    Bytes order = H(kOrder);
    struct Row {
        const char *name;
        Bytes in;
        Bytes want;
    };
    Bytes orderPlus1 = order;
    // 0x51 becomes 0x52 without a carry into the next byte.
    orderPlus1[31] += 1;
    // 40 bytes with the value of n: leading zeros must not change the result, and the input may be
    // longer than a scalar.
    Bytes padded(8, 0);
    padded.insert(padded.end(), order.begin(), order.end());
    const Row rows[] = {
        {"n", order, Scalar(0)},
        {"n + 1", orderPlus1, Scalar(1)},
        {"n behind 8 zero bytes", padded, Scalar(0)},
        {"one byte", {7}, Scalar(7)},
        // 2^320 - 1 mod n, computed independently with Python's integers.
        {"40 bytes of ff", Bytes(40, 0xff), H("fffffffe00000001431905529c0166cd22159165b6faae70f756a571fc632550")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t out[32];
        ASSERT_EQ(0, MatterCrypto_P256_ScalarReduce(row.in.data(), row.in.size(), out));
        EXPECT_EQ(Test_ToHex(row.want), Test_ToHex(out, 32));
    }
    uint8_t out[32];
    EXPECT_EQ(-1, MatterCrypto_P256_ScalarReduce(out, 0, out));
    // The vector holds only 32 bytes, so this call relies on the length being refused before the
    // input is read.
    EXPECT_EQ(-1, MatterCrypto_P256_ScalarReduce(order.data(), 65, out));
}

TEST_F(MatterCryptoTest, KeyPairsAgreeOnTheSharedSecretWithPython)
{
    // A key pair is 97 bytes: the private scalar in the first 32, the uncompressed public point in
    // the 65 behind it. Hence the + 32 wherever a public key is passed.
    uint8_t a[97], b[97];
    ASSERT_EQ(0, MatterCrypto_P256_GenerateKeypair(a));
    ASSERT_EQ(0, MatterCrypto_P256_GenerateKeypair(b));
    // The public half must be the private half times G, or the two sides could not reach the same
    // secret.
    EXPECT_EQ(Test_ToHex(MulG(Bytes(a, a + 32))), Test_ToHex(a + 32, 65));
    uint8_t ab[32], ba[32];
    ASSERT_EQ(0, MatterCrypto_P256_ECDH(a, b + 32, ab));
    ASSERT_EQ(0, MatterCrypto_P256_ECDH(b, a + 32, ba));
    EXPECT_EQ(Test_ToHex(ab, 32), Test_ToHex(ba, 32));

    if (!Test_PythonHas("cryptography"))
        TEST_PEER_MISSING() << "python3-cryptography is not installed";
    std::string program =
        "import sys\nfrom cryptography.hazmat.primitives.asymmetric import ec\n"
        "d, q = sys.stdin.read().split()\n"
        "k = ec.derive_private_key(int(d, 16), ec.SECP256R1())\n"
        "p = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(q))\n"
        "print(k.exchange(ec.ECDH(), p).hex())\n";
    // Python gets a's private and b's public key, the same inputs as ab, so a mistake shared by
    // both of our own ECDH calls would show here.
    std::string out = Test_RunPython(program, Test_ToHex(a, 32) + " " + Test_ToHex(b + 32, 65));
    EXPECT_EQ(Test_ToHex(ab, 32) + "\n", out);
}

TEST_F(MatterCryptoTest, RandomScalarsLieInRange)
{
    Bytes order = H(kOrder);
    for (int i = 0; i < 32; i++) {
        uint8_t s[32];
        ASSERT_EQ(0, MatterCrypto_P256_RandomScalar(s));
        EXPECT_NE(Test_ToHex(Scalar(0)), Test_ToHex(s, 32));
        // Both numbers are big-endian and 32 bytes long, so memcmp orders them by value. With the
        // check above, each draw lies between 1 and n - 1.
        EXPECT_LT(std::memcmp(s, order.data(), 32), 0);
    }
}

// Stands in for the entropy source: it writes nothing and reports failure.
int NoEntropy(void *, unsigned char *, size_t)
{
    return -1;
}

TEST_F(MatterCryptoTest, AGeneratorThatCannotSeedRefusesEverythingRandom)
{
    // Drops any generator that is already seeded, so that the next Initialize has to ask the hook.
    MatterCrypto_Dispose();
    g_MatterCrypto_EntropyHook = NoEntropy;
    EXPECT_EQ(-2, MatterCrypto_Initialize());
    uint8_t buffer[97];
    EXPECT_EQ(0, MatterCrypto_RandomBytes(buffer, 0)) << "nothing asked, nothing refused";
    EXPECT_EQ(-3, MatterCrypto_RandomBytes(buffer, 16));
    EXPECT_EQ(-3, MatterCrypto_P256_RandomScalar(buffer));
    // The product is fixed, yet MulG needs the generator too and is refused like the random
    // functions.
    EXPECT_EQ(-3, MatterCrypto_P256_MulG(Scalar(1).data(), buffer));
    EXPECT_EQ(-3, MatterCrypto_P256_GenerateKeypair(buffer));

    g_MatterCrypto_EntropyHook = nullptr;
    // A failed seeding must not stick: once the source works again, the same call succeeds, and
    // repeating it does no harm.
    EXPECT_EQ(0, MatterCrypto_Initialize()) << "a later call seeds";
    EXPECT_EQ(0, MatterCrypto_Initialize());
    uint8_t one[16], two[16];
    ASSERT_EQ(0, MatterCrypto_RandomBytes(one, sizeof one));
    ASSERT_EQ(0, MatterCrypto_RandomBytes(two, sizeof two));
    // Equal results by chance have odds of 1 in 2^128, so a match would mean that the generator
    // repeats itself.
    EXPECT_NE(Test_ToHex(one, 16), Test_ToHex(two, 16));
}

TEST_F(MatterCryptoTest, ConstantTimeCompareSeesTheLastByte)
{
    Bytes a = Test_ByteVector(32, 9), b = a;
    EXPECT_EQ(0, MatterCrypto_ConstantTimeCompare(a.data(), b.data(), 32));
    // Only the top bit of the last byte differs, which a comparison that stops early or drops high
    // bits would miss.
    b[31] ^= 0x80;
    EXPECT_EQ(-1, MatterCrypto_ConstantTimeCompare(a.data(), b.data(), 32));
    // Restores the last byte first, so that byte 0 is the only difference. Either position gives
    // -1: the result tells equal from unequal, not which is greater.
    b = a;
    b[0] ^= 1;
    EXPECT_EQ(-1, MatterCrypto_ConstantTimeCompare(a.data(), b.data(), 32));
}

}  // namespace

// RSA keys: generation, DER export and import, PKCS #1 v1.5 encryption and the
// signature form (block type 1 over the bare SHA-256 digest), checked against
// a reader written here in Python from the PKCS #1 formats and against the
// openssl command.

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ZPH_RSA.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;// Keys are generated once per test process: generation is the slow part,
// above all under emulation.
const ComKey *GeneratedKey(int sizeCode)
{
    static ComKey keys[3];
    static bool made[3] = {false, false, false};
    if (!made[sizeCode]) {
        EXPECT_EQ(0, ComKey_Initialize(&keys[sizeCode]));
        EXPECT_EQ(0, ComKey_Generate(&keys[sizeCode], sizeCode));
        made[sizeCode] = true;
    }
    return &keys[sizeCode];
}

Bytes Export(const ComKey *key, int kind)
{
    Bytes out(4096);
    uint32_t length = 0;
    EXPECT_EQ(0, ComKey_ToBytes(key, kind, out.data(), (uint32_t)out.size(), &length));
    out.resize(length);
    return out;
}

// A key record holding only the public part of key, as a verifier has it.
struct PublicKey {
    ComKey key;
    explicit PublicKey(const ComKey *from)
    {
        EXPECT_EQ(0, ComKey_Initialize(&key));
        Bytes der = Export(from, ComKey_Export_Public);
        EXPECT_EQ(0, ComKey_FromBytes(&key, der.data(), (uint32_t)der.size()));
    }
    ~PublicKey() { ComKey_Dispose(&key); }
};

Bytes Sign(const ComKey *key, const Bytes &data)
{
    Bytes sig(1024);
    uint32_t length = (uint32_t)sig.size();
    EXPECT_EQ(0, ComKey_CreateSignature(key, data.data(), (uint32_t)data.size(), sig.data(), &length));
    sig.resize(length);
    return sig;
}

int Verify(const ComKey *key, const Bytes &data, const Bytes &sig)
{
    return ComKey_VerifySignature(key, data.data(), (uint32_t)data.size(), sig.data(),
                                  (uint32_t)sig.size());
}

// An RSA reader written from PKCS #1: parses both DER forms and checks
// signatures and encryption blocks with plain integer arithmetic.
const char *kPkcs1Reader = R"PY(
import sys, hashlib, os
def rd(b, i):
    tag = b[i]; l = b[i + 1]; i += 2
    if l & 0x80:
        n = l & 0x7f; l = int.from_bytes(b[i:i + n], 'big'); i += n
    return tag, b[i:i + l], i + l
def ints(der):
    tag, body, end = rd(der, 0)
    assert tag == 0x30 and end == len(der), 'not one SEQUENCE'
    out = []; i = 0
    while i < len(body):
        t, v, i = rd(body, i)
        assert t == 2, 'not an INTEGER'
        assert v[0] & 0x80 == 0, 'negative'
        out.append(int.from_bytes(v, 'big'))
    return out
args = dict(line.split(' ', 1) for line in sys.stdin.read().split('\n') if line)
args = {k: bytes.fromhex(v.strip()) for k, v in args.items()}
n, e = ints(args['pub'])
k = (n.bit_length() + 7) // 8
print('bits', n.bit_length(), 'e', e)
if 'priv' in args:
    v, n2, e2, d, p, q, dp, dq, qi = ints(args['priv'])
    ok = v == 0 and n2 == n and e2 == e and p * q == n and dp == d % (p - 1) \
        and dq == d % (q - 1) and (qi * q) % p == 1 and pow(pow(12345, e, n), d, n) == 12345
    print('priv', 'ok' if ok else 'bad')
if 'sig' in args:
    s = int.from_bytes(args['sig'], 'big')
    em = pow(s, e, n).to_bytes(k, 'big')
    want = b'\x00\x01' + b'\xff' * (k - 35) + b'\x00' + hashlib.sha256(args['data']).digest()
    print('sig', 'ok' if len(args['sig']) == k and em == want else 'bad')
if 'cipher' in args:
    em = pow(int.from_bytes(args['cipher'], 'big'), d, n).to_bytes(k, 'big')
    sep = em.index(0, 2)
    ok = em[:2] == b'\x00\x02' and sep >= 10 and em[sep + 1:] == args['data']
    print('cipher', 'ok' if ok else 'bad')
if 'plain' in args:
    m = args['plain']
    ps = bytes(b % 255 + 1 for b in os.urandom(k - 3 - len(m)))
    c = pow(int.from_bytes(b'\x00\x02' + ps + b'\x00' + m, 'big'), e, n)
    print('encrypted', c.to_bytes(k, 'big').hex())
)PY";

std::string RunReader(const std::vector<std::pair<std::string, Bytes>> &args)
{
    std::string input;
    for (const auto &a : args)
        input += a.first + " " + Test_ToHex(a.second) + "\n";
    int code = -1;
    std::string out = Test_RunPython(kPkcs1Reader, input, &code);
    EXPECT_EQ(0, code) << out;
    return out;
}

bool HaveOpenssl()
{
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

// Runs an openssl command line in the test's folder; true when it exits 0.
bool Openssl(const std::string &args)
{
    std::string cmd = "openssl " + args + " >openssl.log 2>&1";
    int status = std::system(cmd.c_str());
    if (status != 0)
        ADD_FAILURE() << cmd << "\n" << Test_ReadFile("openssl.log");
    return status == 0;
}

std::string AsString(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

Bytes ReadBytes(const std::string &path)
{
    std::string s = Test_ReadFile(path);
    return Bytes(s.begin(), s.end());
}

#define REQUIRE_OPENSSL()                                                                      \
    do {                                                                                       \
        if (!HaveOpenssl())                                                                    \
            TEST_PEER_MISSING() << "the openssl command is not installed (Debian package: openssl)"; \
    } while (0)

}  // namespace

TEST(ComKey, SizeTables)
{
    EXPECT_EQ(0, ComKey_Size_Value[0]);
    EXPECT_EQ(1024, ComKey_Size_Value[1]);
    EXPECT_EQ(2048, ComKey_Size_Value[2]);
    EXPECT_EQ(0, ComKey_Sign_Size_Value[0]);
    EXPECT_EQ(128, ComKey_Sign_Size_Value[1]);
    EXPECT_EQ(256, ComKey_Sign_Size_Value[2]);
    EXPECT_STREQ("None", ComKey_Size_Pri[0]);
    EXPECT_STREQ("1024", ComKey_Size_Pri[1]);
    EXPECT_STREQ("2048", ComKey_Size_Pri[2]);
}

TEST(ComKey, LifeCycleAndEmptyKey)
{
    int32_t live = g_WAllocator_Test.live;
    ComKey *key = nullptr;
    ASSERT_EQ(0, ComKey_InitializePtr(&key));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(1, key->allocated);
    EXPECT_EQ(ComKey_Type_None, key->key.type);
    EXPECT_EQ(live + 1, g_WAllocator_Test.live);

    // An empty key refuses every operation with its own result.
    uint8_t area[512];
    uint32_t length = sizeof(area);
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(-1, ComKey_ToBytes(key, 0, area, sizeof(area), &length));
    EXPECT_EQ(-1, ComKey_ToBytes(key, 3, area, sizeof(area), &length));
    EXPECT_EQ(-2, ComKey_ToBytes(key, ComKey_Export_Public, area, sizeof(area), &length));
    EXPECT_EQ(-1, ComKey_Encrypt(key, data, sizeof(data), area, &length));
    EXPECT_EQ(-1, ComKey_Decrypt(key, area, 128, area, &length));
    EXPECT_EQ(-1, ComKey_CreateSignature(key, data, sizeof(data), area, &length));
    EXPECT_EQ(-1, ComKey_VerifySignature(key, data, sizeof(data), area, 128));

    ComKey_DisposePtr(&key);
    EXPECT_EQ(nullptr, key);
    ComKey_DisposePtr(&key);  // an empty holder is nothing to do
    EXPECT_EQ(live, g_WAllocator_Test.live);

    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(-1, ComKey_InitializePtr(&key));
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(nullptr, key);

    // A record the caller owns can be disposed twice.
    ComKey owned;
    ASSERT_EQ(0, ComKey_Initialize(&owned));
    EXPECT_EQ(0, owned.allocated);
    ComKey_Dispose(&owned);
    ComKey_Dispose(&owned);
    EXPECT_EQ(ComKey_Type_None, owned.key.type);
}

TEST(ComKey, GenerateRejectsSizeCodes)
{
    ComKey key;
    ASSERT_EQ(0, ComKey_Initialize(&key));
    EXPECT_EQ(-2, ComKey_Generate(&key, 0));
    EXPECT_EQ(-1, ComKey_Generate(&key, 3));
    EXPECT_EQ(-1, ComKey_Generate(&key, -1));
    EXPECT_EQ(ComKey_Type_None, key.key.type);
    ComKey_Dispose(&key);
}

// Both sizes: the key's numbers (read back by the independent reader), its
// export sizes, and one signature and one encryption each.
class ComKeySizes : public ::testing::TestWithParam<int> {};

TEST_P(ComKeySizes, GeneratedKeyIsSound)
{
    int code = GetParam();
    const ComKey *key = GeneratedKey(code);
    ASSERT_EQ(PK_PRIVATE, key->key.type);

    Bytes pub = Export(key, ComKey_Export_Public);
    Bytes priv = Export(key, ComKey_Export_Private);
    EXPECT_EQ(code == 1 ? 140u : 270u, pub.size());

    Bytes data = Test_ByteVector(77, (uint32_t)code);
    Bytes sig = Sign(key, data);
    EXPECT_EQ(ComKey_Sign_Size_Value[code], sig.size());

    // The 52-byte AES key record of an "Encrypt" request fits one block.
    Bytes record = Test_ByteVector(52, 9);
    Bytes cipher(308);
    uint32_t cipherLength = (uint32_t)cipher.size();
    ASSERT_EQ(0, ComKey_Encrypt(key, record.data(), (uint32_t)record.size(), cipher.data(), &cipherLength));
    EXPECT_EQ(ComKey_Sign_Size_Value[code], cipherLength);
    cipher.resize(cipherLength);

    std::string out = RunReader({{"pub", pub}, {"priv", priv}, {"data", data}, {"sig", sig}});
    EXPECT_NE(std::string::npos, out.find("bits " + std::to_string(ComKey_Size_Value[code]) + " e 65537")) << out;
    EXPECT_NE(std::string::npos, out.find("priv ok")) << out;
    EXPECT_NE(std::string::npos, out.find("sig ok")) << out;
    out = RunReader({{"pub", pub}, {"priv", priv}, {"data", record}, {"cipher", cipher}});
    EXPECT_NE(std::string::npos, out.find("cipher ok")) << out;

    Bytes plain(308);
    uint32_t plainLength = (uint32_t)plain.size();
    ASSERT_EQ(0, ComKey_Decrypt(key, cipher.data(), cipherLength, plain.data(), &plainLength));
    plain.resize(plainLength);
    EXPECT_EQ(record, plain);
}

INSTANTIATE_TEST_SUITE_P(ComKey, ComKeySizes, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string("Bits") + ComKey_Size_Pri[info.param];
                         });

// A DER length field.
Bytes DerLength(size_t n)
{
    if (n < 0x80)
        return {(uint8_t)n};
    if (n < 0x100)
        return {0x81, (uint8_t)n};
    return {0x82, (uint8_t)(n >> 8), (uint8_t)n};
}

// A PKCS #1 RSAPublicKey of the two integers' contents as given (DER
// integers are signed: a first byte of 0x80 or more makes them negative).
Bytes RsaPublicKey(const Bytes &modulus, const Bytes &exponent)
{
    Bytes body;
    for (const Bytes *n : {&modulus, &exponent}) {
        body.push_back(0x02);
        Bytes length = DerLength(n->size());
        body.insert(body.end(), length.begin(), length.end());
        body.insert(body.end(), n->begin(), n->end());
    }
    Bytes der = {0x30};
    Bytes length = DerLength(body.size());
    der.insert(der.end(), length.begin(), length.end());
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

TEST(ComKey, ExportImportRoundTrip)
{
    const ComKey *key = GeneratedKey(1);
    Bytes pub = Export(key, ComKey_Export_Public);
    Bytes priv = Export(key, ComKey_Export_Private);

    ComKey copy;
    ASSERT_EQ(0, ComKey_Initialize(&copy));
    ASSERT_EQ(0, ComKey_FromBytes(&copy, priv.data(), (uint32_t)priv.size()));
    EXPECT_EQ(PK_PRIVATE, copy.key.type);
    EXPECT_EQ(priv, Export(&copy, ComKey_Export_Private));
    EXPECT_EQ(pub, Export(&copy, ComKey_Export_Public));

    // Importing over a held key replaces it (nothing leaks: the sanitizer
    // checks), and a public key does not export a private part.
    ASSERT_EQ(0, ComKey_FromBytes(&copy, pub.data(), (uint32_t)pub.size()));
    EXPECT_EQ(PK_PUBLIC, copy.key.type);
    EXPECT_EQ(pub, Export(&copy, ComKey_Export_Public));
    uint8_t area[2048];
    uint32_t length = 0;
    EXPECT_EQ(-3, ComKey_ToBytes(&copy, ComKey_Export_Private, area, sizeof(area), &length));
    EXPECT_EQ(-3, ComKey_ToBytes(&copy, ComKey_Export_Public, area, 139, &length));
    EXPECT_EQ(0, ComKey_ToBytes(&copy, ComKey_Export_Public, area, 140, &length));
    EXPECT_EQ(140u, length);

    // Bytes that do not import leave the record empty. The exported public
    // key is 30 81 89, 02 81 81 and the modulus (a 00 byte and 128 bytes).
    ASSERT_EQ(pub.size(), 140u);
    const Bytes modulus(pub.begin() + 6, pub.begin() + 6 + 129);
    ASSERT_EQ(RsaPublicKey(modulus, Test_FromHex("010001")), pub);
    struct Case {
        const char *name;
        Bytes der;
    } cases[] = {
        {"empty", {}},
        {"garbage", Test_ByteVector(140, 3)},
        {"cut public key", Bytes(pub.begin(), pub.end() - 1)},
        {"cut private key", Bytes(priv.begin(), priv.begin() + (long)priv.size() / 2)},
        {"integer instead of sequence", Test_FromHex("020101")},
        // Numbers that import but that the arithmetic must never see (a
        // negative exponent made the GNU MP back end raise a signal).
        {"negative exponent", RsaPublicKey(modulus, Test_FromHex("84aff7"))},
        {"zero exponent", RsaPublicKey(modulus, Test_FromHex("00"))},
        {"negative modulus", RsaPublicKey(Bytes(modulus.begin() + 1, modulus.end()), Test_FromHex("010001"))},
        {"zero modulus", RsaPublicKey(Test_FromHex("00"), Test_FromHex("010001"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, ComKey_FromBytes(&copy, pub.data(), (uint32_t)pub.size()));
        EXPECT_EQ(-1, ComKey_FromBytes(&copy, c.der.data(), (uint32_t)c.der.size()));
        EXPECT_EQ(ComKey_Type_None, copy.key.type);
        EXPECT_EQ(-2, ComKey_ToBytes(&copy, ComKey_Export_Public, area, sizeof(area), &length));
    }
    ComKey_Dispose(&copy);
}

TEST(ComKey, SignaturesVerifyOnlyForTheirDataAndKey)
{
    const ComKey *key = GeneratedKey(1);
    PublicKey verifier(key);
    Bytes data = Test_ByteVector(300, 5);
    Bytes sig = Sign(key, data);
    ASSERT_EQ(128u, sig.size());
    EXPECT_EQ(0, Verify(&verifier.key, data, sig));
    // The padding carries no randomness: the same data signs the same.
    EXPECT_EQ(sig, Sign(key, data));

    // The private key record itself is no verifier.
    EXPECT_EQ(-1, Verify(key, data, sig));

    for (size_t bit : {0u, 7u, 1000u, 2399u}) {
        SCOPED_TRACE(bit);
        Bytes changed = data;
        changed[bit / 8] ^= (uint8_t)(1u << (bit % 8));
        EXPECT_EQ(-6, Verify(&verifier.key, changed, sig));
    }
    // Damage below the top byte keeps the number under the modulus: the
    // block no longer unpads.
    for (size_t at : {8u, 64u, 127u}) {
        SCOPED_TRACE(at);
        Bytes damaged = sig;
        damaged[at] ^= 0x10;
        EXPECT_EQ(-6, Verify(&verifier.key, data, damaged));
    }
    Bytes longer = data;
    longer.push_back(0);
    EXPECT_EQ(-6, Verify(&verifier.key, longer, sig));

    // A signature of another length, or one above the modulus, cannot be processed.
    EXPECT_EQ(-5, Verify(&verifier.key, data, Bytes(sig.begin(), sig.end() - 1)));
    Bytes padded = sig;
    padded.insert(padded.begin(), 0);
    EXPECT_EQ(-5, Verify(&verifier.key, data, padded));
    EXPECT_EQ(-5, Verify(&verifier.key, data, Bytes(128, 0xFF)));
    EXPECT_EQ(-5, Verify(&verifier.key, data, Bytes()));

    // Empty data signs and verifies like any other.
    Bytes none;
    Bytes emptySig = Sign(key, none);
    EXPECT_EQ(0, Verify(&verifier.key, none, emptySig));
    EXPECT_EQ(-6, Verify(&verifier.key, data, emptySig));

    // Another key's verifier refuses it.
    ComKey other;
    ASSERT_EQ(0, ComKey_Initialize(&other));
    ASSERT_EQ(0, ComKey_Generate(&other, 1));
    PublicKey otherVerifier(&other);
    // As a number the signature may lie above the other modulus, which is
    // out of range rather than invalid.
    int r = Verify(&otherVerifier.key, data, sig);
    EXPECT_TRUE(r == -6 || r == -5) << r;
    EXPECT_EQ(0, Verify(&otherVerifier.key, data, Sign(&other, data)));
    ComKey_Dispose(&other);

    // Too little room for the signature.
    uint8_t small[127];
    uint32_t length = sizeof(small);
    EXPECT_EQ(-5, ComKey_CreateSignature(key, data.data(), (uint32_t)data.size(), small, &length));
}

TEST(ComKey, EncryptionOnlyTheMatchingPrivateKeyDecrypts)
{
    const ComKey *key = GeneratedKey(1);
    PublicKey encryptor(key);
    Bytes record = Test_ByteVector(52, 11);

    Bytes c1(128), c2(128);
    uint32_t l1 = 128, l2 = 128;
    ASSERT_EQ(0, ComKey_Encrypt(&encryptor.key, record.data(), 52, c1.data(), &l1));
    ASSERT_EQ(0, ComKey_Encrypt(&encryptor.key, record.data(), 52, c2.data(), &l2));
    EXPECT_EQ(128u, l1);
    // The padding is random, so equal plain texts do not show.
    EXPECT_NE(c1, c2);

    Bytes plain(128);
    uint32_t plainLength = 128;
    ASSERT_EQ(0, ComKey_Decrypt(key, c1.data(), l1, plain.data(), &plainLength));
    EXPECT_EQ(record, Bytes(plain.begin(), plain.begin() + plainLength));

    // A public key cannot decrypt; damaged or cut cipher texts fail.
    plainLength = 128;
    EXPECT_EQ(-2, ComKey_Decrypt(&encryptor.key, c1.data(), l1, plain.data(), &plainLength));
    Bytes damaged = c1;
    damaged[60] ^= 0x01;
    plainLength = 128;
    EXPECT_EQ(-2, ComKey_Decrypt(key, damaged.data(), l1, plain.data(), &plainLength));
    plainLength = 128;
    EXPECT_EQ(-2, ComKey_Decrypt(key, c1.data(), l1 - 1, plain.data(), &plainLength));
    plainLength = 128;
    EXPECT_EQ(-2, ComKey_Decrypt(key, c1.data(), 0, plain.data(), &plainLength));
    // Room for less than the plain text.
    plainLength = 51;
    EXPECT_EQ(-2, ComKey_Decrypt(key, c1.data(), l1, plain.data(), &plainLength));

    // A block of 128 bytes holds at most 117 bytes of plain text, and the
    // cipher text needs the modulus length of room.
    Bytes big = Test_ByteVector(118, 1);
    uint32_t length = 128;
    EXPECT_EQ(-2, ComKey_Encrypt(&encryptor.key, big.data(), 118, c1.data(), &length));
    length = 128;
    EXPECT_EQ(0, ComKey_Encrypt(&encryptor.key, big.data(), 117, c1.data(), &length));
    length = 127;
    EXPECT_EQ(-2, ComKey_Encrypt(&encryptor.key, record.data(), 52, c1.data(), &length));

    // A cipher text made by the independent writer decrypts.
    std::string out = RunReader({{"pub", Export(key, ComKey_Export_Public)}, {"plain", record}});
    size_t at = out.find("encrypted ");
    ASSERT_NE(std::string::npos, at) << out;
    Bytes theirs = Test_FromHex(out.substr(at + 10, 256));
    plainLength = 128;
    ASSERT_EQ(0, ComKey_Decrypt(key, theirs.data(), (uint32_t)theirs.size(), plain.data(), &plainLength));
    EXPECT_EQ(record, Bytes(plain.begin(), plain.begin() + plainLength));
}

TEST(ComKey, KeyTypeReconcile)
{
    struct Case {
        uint8_t stored;
        uint8_t expected;
        int result;
        uint8_t after;
    } cases[] = {
        {0, 4, 0, 4}, {0, 0, 0, 0}, {3, 0, 0, 3}, {3, 3, 0, 3}, {3, 4, -1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.stored << " " << (int)c.expected);
        uint8_t stored = c.stored;
        EXPECT_EQ(c.result, ComKey_KeyType_Reconcile(&stored, c.expected));
        EXPECT_EQ(c.after, stored);
    }
}

// ---- openssl -----------------------------------------------------------------

// Both key sizes, whichever big-number library the build runs RSA on: the
// same signatures as openssl's, byte for byte.
TEST(ComKey, OpensslReadsOurKeysAndSignatures)
{
    REQUIRE_OPENSSL();
    for (int size : {1, 2}) {
        SCOPED_TRACE(ComKey_Size_Pri[size]);
        const uint32_t modulus = ComKey_Sign_Size_Value[size];
        const ComKey *key = GeneratedKey(size);
        ASSERT_TRUE(Test_WriteFile("pub.der", AsString(Export(key, ComKey_Export_Public))));
        ASSERT_TRUE(Test_WriteFile("priv.der", AsString(Export(key, ComKey_Export_Private))));
        ASSERT_TRUE(Openssl("pkey -pubin -inform DER -in pub.der -out pub.pem"));
        ASSERT_TRUE(Openssl("rsa -inform DER -in priv.der -check -noout"));
        ASSERT_TRUE(Openssl("pkey -inform DER -in priv.der -out priv.pem"));

        // Our signature is a PKCS #1 v1.5 type 1 block over the raw digest:
        // what pkeyutl verifies when it is given no digest of its own.
        Bytes data = Test_ByteVector(1000, 21);
        ASSERT_TRUE(Test_WriteFile("data.bin", AsString(data)));
        ASSERT_TRUE(Openssl("dgst -sha256 -binary -out digest.bin data.bin"));
        ASSERT_TRUE(Test_WriteFile("sig.bin", AsString(Sign(key, data))));
        EXPECT_TRUE(Openssl("pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin"));

        // The same key exported as private signs the same in openssl.
        ASSERT_TRUE(Openssl("pkeyutl -sign -inkey priv.pem -in digest.bin -out theirs.bin"));
        EXPECT_EQ(Test_ReadFile("sig.bin"), Test_ReadFile("theirs.bin"));

        // Encryption both ways.
        Bytes record = Test_ByteVector(52, 22);
        ASSERT_TRUE(Test_WriteFile("record.bin", AsString(record)));
        ASSERT_TRUE(Openssl("pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:pkcs1 "
                            "-in record.bin -out theirs.enc"));
        Bytes theirs = ReadBytes("theirs.enc");
        Bytes plain(modulus);
        uint32_t plainLength = modulus;
        ASSERT_EQ(0, ComKey_Decrypt(key, theirs.data(), (uint32_t)theirs.size(), plain.data(), &plainLength));
        EXPECT_EQ(record, Bytes(plain.begin(), plain.begin() + plainLength));

        Bytes ours(modulus);
        uint32_t length = modulus;
        ASSERT_EQ(0, ComKey_Encrypt(key, record.data(), 52, ours.data(), &length));
        ASSERT_EQ(length, modulus);
        ASSERT_TRUE(Test_WriteFile("ours.enc", AsString(ours)));
        ASSERT_TRUE(Openssl("pkeyutl -decrypt -inkey priv.pem -pkeyopt rsa_padding_mode:pkcs1 "
                            "-in ours.enc -out ours.dec"));
        EXPECT_EQ(AsString(record), Test_ReadFile("ours.dec"));
    }
}

TEST(ComKey, OpensslKeysWorkHere)
{
    REQUIRE_OPENSSL();
    ASSERT_TRUE(Openssl("genrsa -out k.pem 2048"));
    ASSERT_TRUE(Openssl("rsa -in k.pem -traditional -outform DER -out k.der"));
    ASSERT_TRUE(Openssl("rsa -in k.pem -RSAPublicKey_out -outform DER -out kpub1.der"));
    ASSERT_TRUE(Openssl("rsa -in k.pem -pubout -outform DER -out kspki.der"));

    Bytes privDer = ReadBytes("k.der");
    ComKey priv;
    ASSERT_EQ(0, ComKey_Initialize(&priv));
    ASSERT_EQ(0, ComKey_FromBytes(&priv, privDer.data(), (uint32_t)privDer.size()));
    EXPECT_EQ(PK_PRIVATE, priv.key.type);
    // Our export of the public part is byte for byte openssl's PKCS #1 form.
    Bytes pub1 = ReadBytes("kpub1.der");
    EXPECT_EQ(pub1, Export(&priv, ComKey_Export_Public));
    EXPECT_EQ(privDer, Export(&priv, ComKey_Export_Private));

    // openssl's signature over a raw digest verifies with either public form.
    Bytes data = Test_ByteVector(64, 31);
    ASSERT_TRUE(Test_WriteFile("data.bin", AsString(data)));
    ASSERT_TRUE(Openssl("dgst -sha256 -binary -out digest.bin data.bin"));
    ASSERT_TRUE(Openssl("pkeyutl -sign -inkey k.pem -in digest.bin -out sig.bin"));
    Bytes sig = ReadBytes("sig.bin");
    ASSERT_EQ(256u, sig.size());
    for (const char *file : {"kpub1.der", "kspki.der"}) {
        SCOPED_TRACE(file);
        Bytes der = ReadBytes(file);
        ComKey pub;
        ASSERT_EQ(0, ComKey_Initialize(&pub));
        ASSERT_EQ(0, ComKey_FromBytes(&pub, der.data(), (uint32_t)der.size()));
        EXPECT_EQ(PK_PUBLIC, pub.key.type);
        EXPECT_EQ(0, Verify(&pub, data, sig));
        data[0] ^= 1;
        EXPECT_EQ(-6, Verify(&pub, data, sig));
        data[0] ^= 1;
        ComKey_Dispose(&pub);
    }

    // Another 2048-bit key's cipher text does not decrypt with this one.
    const ComKey *ours = GeneratedKey(2);
    Bytes record = Test_ByteVector(52, 32);
    Bytes cipher(256);
    uint32_t length = 256;
    ASSERT_EQ(0, ComKey_Encrypt(ours, record.data(), 52, cipher.data(), &length));
    Bytes plain(256);
    uint32_t plainLength = 256;
    EXPECT_NE(0, ComKey_Decrypt(&priv, cipher.data(), length, plain.data(), &plainLength));
    plainLength = 256;
    ASSERT_EQ(0, ComKey_Decrypt(ours, cipher.data(), length, plain.data(), &plainLength));
    EXPECT_EQ(record, Bytes(plain.begin(), plain.begin() + plainLength));
    ComKey_Dispose(&priv);
}

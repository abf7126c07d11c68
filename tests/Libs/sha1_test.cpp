// SHA-1 against the FIPS 180 examples, HMAC-SHA1 against RFC 2202, both
// against Python's hashlib and hmac on inputs of awkward lengths, and the
// output-length rule of the HMAC.

#include "Libs/sha1.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <tomcrypt.h>
#include <vector>

namespace {std::string Sha1InPieces(const std::string &data)
{
    sha1_context ctx;
    sha1_init(&ctx);
    // Pieces grow 1, 3, 7, 15, 31, 63, 127 and then start again at 1, so one round covers 247
    // bytes. The updates begin at offsets 0, 1, 4, 11, 26, 57 and 120: some stay inside a 64-byte
    // block, some cross its end, and the 127-byte one also holds a whole block between two partial
    // ones.
    size_t piece = 1;
    for (size_t at = 0; at < data.size();) {
        // The last piece is cut to what is left, so 56 bytes go in as 1, 3, 7, 15 and 30. Empty
        // data skips the loop and final directly follows init.
        size_t take = std::min(piece, data.size() - at);
        sha1_update(&ctx, data.data() + at, take);
        at += take;
        piece = piece >= 64 ? 1 : piece * 2 + 1;
    }
    uint8_t digest[20];
    sha1_final(&ctx, digest);
    return Test_ToHex(digest, 20);
}

std::string Sha1(const std::string &data)
{
    // Empty data still gets one update of length zero here, a path that Sha1InPieces does not
    // take.
    sha1_context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data.data(), data.size());
    uint8_t digest[20];
    sha1_final(&ctx, digest);
    return Test_ToHex(digest, 20);
}

std::string Hmac(const std::string &key, const std::string &data)
{
    uint8_t mac[20];
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. Asking for 20
    // bytes, the full SHA-1 size, involves neither cutting nor padding of the MAC.
    EXPECT_EQ(VeskCore_hmac_sha1(key.data(), key.size(), data.data(), data.size(), mac, sizeof mac), 0);
    return Test_ToHex(mac, 20);
}

TEST(sha1, PublishedExamples)
{
    EXPECT_EQ(Sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // These 56 bytes leave no room in the first 64-byte block for the marker byte and the 8-byte
    // length (56 + 9 = 65), so the padding spills into a second block.
    const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(Sha1(twoBlocks), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(Sha1InPieces(twoBlocks), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(Sha1InPieces(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(sha1, HmacRfc2202)
{
    struct Row {
        std::string key;
        std::string data;
        const char *mac;
    };
    std::string key4;
    for (int i = 1; i <= 25; i++)
        key4 += (char)i;
    // The first five keys fit into the 64-byte block and are zero-padded; the two 80-byte keys are
    // longer and are first hashed down to 20 bytes.
    const Row rows[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(++n);
        EXPECT_EQ(Hmac(row.key, row.data), row.mac);
    }
}

TEST(sha1, HmacOutputLength)
{
    const char *key = "Jefe";
    const char *data = "what do ya want for nothing?";
    const std::string full = "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79";

    uint8_t wide[32];
    // The 0xEE fill shows which bytes the call wrote: bytes 20 to 31 can read as zero afterwards
    // only if the call cleared them.
    memset(wide, 0xEE, sizeof wide);
    ASSERT_EQ(VeskCore_hmac_sha1(key, 4, data, strlen(data), wide, 32), 0);
    EXPECT_EQ(Test_ToHex(wide, 20), full);
    for (int i = 20; i < 32; i++)
        EXPECT_EQ(wide[i], 0) << "byte " << i;

    uint8_t narrow[12];
    memset(narrow, 0xEE, sizeof narrow);
    // Ten bytes are asked of a 12-byte buffer, so the last two act as guards. Ten bytes are 20 hex
    // digits, hence the substr below.
    ASSERT_EQ(VeskCore_hmac_sha1(key, 4, data, strlen(data), narrow, 10), 0);
    EXPECT_EQ(Test_ToHex(narrow, 10), full.substr(0, 20));
    EXPECT_EQ(narrow[10], 0xEE);
    EXPECT_EQ(narrow[11], 0xEE);

    // A null output is accepted when its length is 0 but refused with -1 when bytes are asked for.
    EXPECT_EQ(VeskCore_hmac_sha1(key, 4, data, strlen(data), nullptr, 0), 0);
    EXPECT_EQ(VeskCore_hmac_sha1(nullptr, 4, data, strlen(data), wide, 20), -1);
    EXPECT_EQ(VeskCore_hmac_sha1(key, 4, nullptr, 3, wide, 20), -1);
    EXPECT_EQ(VeskCore_hmac_sha1(key, 4, data, 3, nullptr, 20), -1);
}

TEST(sha1, AgreesWithPythonHashlibAndHmac)
{
    // With 9 bytes of padding, 55 is the longest input that fits one block and 56 the shortest
    // that needs two. Among the key lengths, 64 is used as it stands and 65 is hashed first.
    const size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 1000};
    const size_t keyLengths[] = {0, 1, 20, 63, 64, 65, 100};
    struct Case {
        std::string key, data;
    };
    std::vector<Case> cases;
    std::string stdinText;
    uint32_t seed = 11;
    for (size_t n : lengths) {
        for (size_t k : keyLengths) {
            cases.push_back({Test_Bytes(k, seed++), Test_Bytes(n, seed++)});
            // The letters k and d keep empty fields visible: an empty key with empty data is sent
            // as "k d", which still splits into two words. Python strips the letter before
            // decoding.
            stdinText += "k" + Test_ToHex(cases.back().key.data(), k) + " d" +
                         Test_ToHex(cases.back().data.data(), n) + "\n";
        }
    }
    int exitCode = -1;
    std::istringstream out(Test_RunPython(
        "import sys, hashlib, hmac\n"
        "for line in sys.stdin:\n"
        "    k, d = line.split()\n"
        "    key, data = bytes.fromhex(k[1:]), bytes.fromhex(d[1:])\n"
        "    print(hashlib.sha1(data).hexdigest(), hmac.new(key, data, hashlib.sha1).hexdigest())\n",
        stdinText, &exitCode));
    ASSERT_EQ(exitCode, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.key.size() << "-byte key, " << c.data.size() << " bytes");
        std::string digest, mac;
        // Answers are matched to cases by order alone, so missing output has to stop the test
        // here.
        ASSERT_TRUE(out >> digest >> mac);
        EXPECT_EQ(Sha1InPieces(c.data), digest);
        EXPECT_EQ(Hmac(c.key, c.data), mac);
    }
}

// libtomcrypt's C functions sha1_init and friends sit beside ours in one
// file; each call reaches its own library and both agree.
TEST(sha1, BesideLibtomcrypt)
{
    const std::string data = Test_Bytes(300, 5);
    hash_state state;
    // The argument type selects the function: hash_state leads to libtomcrypt, sha1_context in
    // Sha1InPieces to the other library.
    ASSERT_EQ(sha1_init(&state), CRYPT_OK);
    ASSERT_EQ(sha1_process(&state, (const unsigned char *)data.data(), (unsigned long)data.size()), CRYPT_OK);
    unsigned char theirs[20];
    ASSERT_EQ(sha1_done(&state, theirs), CRYPT_OK);
    EXPECT_EQ(Sha1InPieces(data), Test_ToHex(theirs, 20));
}

}  // namespace

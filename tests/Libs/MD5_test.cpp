// MD5 against the RFC 1321 test suite and Python's hashlib, incremental
// feeding in uneven pieces, and the file digests with unreadable files.

#include "Libs/MD5.h"
#include "Libs/wString.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {// The digest of data fed in pieces of 1, 2, 4, ... 64 bytes and round again.
std::string Md5InPieces(const std::string &data)
{
    MD5_Context ctx;
    MD5_Init(&ctx);
    size_t piece = 1;
    for (size_t at = 0; at < data.size();) {
        // The last piece is cut to what is left. Empty data skips the loop, so the digest is then
        // taken without a single update.
        size_t take = std::min(piece, data.size() - at);
        MD5_Update(&ctx, data.data() + at, take);
        at += take;
        // The sizes run 1, 3, 7, 15, 31, 63, 127 and then start again at 1. The first five end at
        // byte 57, so the sixth runs across the 64-byte block boundary of MD5 with a partly filled
        // buffer.
        piece = piece >= 64 ? 1 : piece * 2 + 1;
    }
    uint8_t digest[16];
    MD5_Final(digest, &ctx);
    return Test_ToHex(digest, 16);
}

// Sixteen zero bytes as hex digits, the digest reported for a file that cannot be read.
const std::string kZeros(32, '0');

TEST(MD5, Rfc1321TestSuite)
{
    struct Row {
        const char *input;
        const char *digest;
    };
    const Row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.input);
        // The returned text lies in a shared buffer that the next call overwrites, so it is
        // compared at once.
        EXPECT_STREQ(MD5_HashToString(row.input, strlen(row.input)), row.digest);
        EXPECT_EQ(Md5InPieces(row.input), row.digest);
    }
    // The text is the shared buffer, in lower case.
    EXPECT_EQ(MD5_HashToString("", 0), g_StringBuffer);
    // A null pointer counts as empty input when the length is 0; with any other length the result
    // is null.
    EXPECT_STREQ(MD5_HashToString(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(MD5_HashToString(nullptr, 3), nullptr);
}

TEST(MD5, FinalWipesTheContext)
{
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, "secret", 6);
    uint8_t digest[16];
    MD5_Final(digest, &ctx);
    // Looking at the raw bytes covers the whole context: state, length and the buffered input.
    const uint8_t *raw = (const uint8_t *)&ctx;
    for (size_t i = 0; i < sizeof ctx; i++)
        ASSERT_EQ(raw[i], 0) << "byte " << i;
}

TEST(MD5, AgreesWithPythonHashlib)
{
    // MD5 adds one marker byte and an 8-byte length, so 55 bytes just fill a 64-byte block and 56
    // need a second one. 119 and 120 repeat this one block later.
    const size_t lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4097};
    std::string stdinText;
    std::vector<std::string> inputs;
    for (size_t n : lengths) {
        inputs.push_back(Test_Bytes(n, (uint32_t)n + 3));
        // One line of hex digits for each input lets a single Python run hash them all. The input
        // of length 0 becomes an empty line, which still gives a digest.
        stdinText += Test_ToHex((const uint8_t *)inputs.back().data(), n) + "\n";
    }
    int exitCode = -1;
    std::istringstream out(Test_RunPython(
        "import sys, hashlib\n"
        "for line in sys.stdin:\n"
        "    print(hashlib.md5(bytes.fromhex(line.strip())).hexdigest())\n",
        stdinText, &exitCode));
    ASSERT_EQ(exitCode, 0);
    for (const std::string &data : inputs) {
        SCOPED_TRACE(data.size());
        std::string expected;
        // Python answers in the order of the inputs, so one read for each input keeps the two in
        // step.
        ASSERT_TRUE(out >> expected);
        EXPECT_EQ(Md5InPieces(data), expected);
        EXPECT_STREQ(MD5_HashToString(data.data(), data.size()), expected.c_str());
    }
}

class MD5Files : public ::testing::Test {
protected:
    // The MD5 of a file as Python reads it.
    static std::string PythonMd5(const std::string &path)
    {
        int exitCode = -1;
        std::string out = Test_RunPython(
            "import sys, hashlib\n"
            "print(hashlib.md5(open(sys.stdin.read().strip(), 'rb').read()).hexdigest())\n",
            path, &exitCode);
        EXPECT_EQ(exitCode, 0);
        // Cuts off the line end after the 32 hex digits.
        return out.substr(0, 32);
    }
    // The text must hold at least 32 hex digits; each pair becomes one byte, so "90" gives 0x90.
    static void Digest(const char *hex, uint8_t out[16])
    {
        for (int i = 0; i < 16; i++)
            out[i] = (uint8_t)std::stoi(std::string(hex + 2 * i, 2), nullptr, 16);
    }
};

TEST_F(MD5Files, HashesWholeFilesAcrossPieceBoundaries)
{
    // The sizes lie just below, at and just above 8192, and 20000 takes two full pieces of that
    // size and a rest of 3616.
    for (size_t n : {0u, 1u, 8191u, 8192u, 8193u, 20000u}) {
        SCOPED_TRACE(n);
        std::string name = "file" + std::to_string(n) + ".bin";
        ASSERT_TRUE(Test_WriteFile(name, Test_Bytes(n, (uint32_t)n)));
        std::string expected = PythonMd5(name);
        EXPECT_EQ(MD5_HashFileToString(name.c_str()), expected);

        uint8_t digest[16];
        Digest(expected.c_str(), digest);
        EXPECT_EQ(MD5_ValidateFile(name.c_str(), digest), 1);
        // Changing one bit in the last byte shows that the comparison reaches the end of the
        // digest.
        digest[15] ^= 1;
        EXPECT_EQ(MD5_ValidateFile(name.c_str(), digest), 0);
    }
    // Absolute paths are used as they are.
    std::string absolute = Test_TempDir() + "/file8192.bin";
    // The file was written under its relative name, and both names lead to the same file in the
    // test's folder.
    EXPECT_EQ(MD5_HashFileToString(absolute.c_str()), PythonMd5("file8192.bin"));
}

TEST_F(MD5Files, UnreadableFilesNeverMatch)
{
    ASSERT_EQ(mkdir("folder", 0755), 0);
    const uint8_t zero[16] = {0};
    // A missing file and a folder (opens, but fails to read) count as the
    // all-zero digest and cannot be validated, not even against zeros.
    for (const char *path : {"missing.bin", "folder", (const char *)nullptr}) {
        SCOPED_TRACE(path ? path : "(none)");
        EXPECT_EQ(MD5_HashFileToString(path), kZeros);
        // The result has three values: 1 for a match, 0 for a difference and 255 when no
        // comparison was possible. Callers have to compare with 1, since 255 also counts as true.
        EXPECT_EQ(MD5_ValidateFile(path, zero), 255);
    }
    ASSERT_TRUE(Test_WriteFile("a.bin", "abc"));
    EXPECT_EQ(MD5_ValidateFile("a.bin", nullptr), 255);
}

TEST_F(MD5Files, CompareFilesOrdersByDigest)
{
    ASSERT_TRUE(Test_WriteFile("one.txt", "abc"));
    ASSERT_TRUE(Test_WriteFile("same.txt", "abc"));
    ASSERT_TRUE(Test_WriteFile("other.txt", "message digest"));
    // Files with different names and the same contents are equal.
    EXPECT_EQ(MD5_CompareFiles("one.txt", "same.txt"), 0);
    // 90 01 50 ... (abc) sorts before f9 6b 69 ... (message digest).
    EXPECT_LT(MD5_CompareFiles("one.txt", "other.txt"), 0);
    EXPECT_GT(MD5_CompareFiles("other.txt", "one.txt"), 0);
    // An unreadable file is the all-zero digest: below any real one, and two
    // of them are equal.
    EXPECT_LT(MD5_CompareFiles("missing", "one.txt"), 0);
    EXPECT_GT(MD5_CompareFiles("one.txt", "missing"), 0);
    // A result of 0 therefore does not prove that either file exists.
    EXPECT_EQ(MD5_CompareFiles("missing", "also-missing"), 0);
}

}  // namespace

// SHA-256 against the FIPS 180-4 examples and Python's hashlib, incremental
// feeding, and whole-file digests with files that cannot be read.

#include "Libs/sha256.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {std::string Sha256(const std::string &data, bool inPieces)
{
    sha256_hash_context ctx;
    sha256_hash_init(&ctx);
    // In one piece the whole input goes into a single update. In pieces the sizes run 1, 3, 7, 15,
    // 31, 63, 127 and start over, so updates begin and end at uneven places within the 64-byte
    // blocks.
    size_t piece = inPieces ? 1 : std::max<size_t>(data.size(), 1);
    for (size_t at = 0; at < data.size();) {
        size_t take = std::min(piece, data.size() - at);
        sha256_hash_update(&ctx, data.data() + at, take);
        at += take;
        if (inPieces)
            piece = piece >= 64 ? 1 : piece * 2 + 1;
    }
    uint8_t digest[32];
    sha256_hash_final(&ctx, digest);
    return Test_ToHex(digest, 32);
}

TEST(sha256, Fips180Examples)
{
    struct Row {
        const char *name;
        std::string input;
        const char *digest;
    };
    const Row rows[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"one block", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"one million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Both ways of feeding must give the same published digest, so a failure of just one of
        // them points to the buffering between updates.
        EXPECT_EQ(Sha256(row.input, false), row.digest);
        EXPECT_EQ(Sha256(row.input, true), row.digest);
    }
}

TEST(sha256, AgreesWithPythonHashlib)
{
    // Padding needs 9 bytes, so 55 and 119 are the longest inputs that fit one and two blocks (119
    // + 9 = 128), while 56 and 120 each need one block more.
    const size_t lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000};
    std::vector<std::string> inputs;
    std::string stdinText;
    for (size_t n : lengths) {
        inputs.push_back(Test_Bytes(n, (uint32_t)n * 7 + 1));
        // The leading x keeps the line of the empty input from being blank; Python cuts it off
        // before decoding.
        stdinText += "x" + Test_ToHex((const uint8_t *)inputs.back().data(), n) + "\n";
    }
    int exitCode = -1;
    std::istringstream out(Test_RunPython(
        "import sys, hashlib\n"
        "for line in sys.stdin:\n"
        "    print(hashlib.sha256(bytes.fromhex(line.strip()[1:])).hexdigest())\n",
        stdinText, &exitCode));
    ASSERT_EQ(exitCode, 0);
    for (const std::string &data : inputs) {
        SCOPED_TRACE(data.size());
        std::string expected;
        ASSERT_TRUE(out >> expected);
        EXPECT_EQ(Sha256(data, true), expected);
    }
}

TEST(sha256, HashesWholeFiles)
{
    for (size_t n : {0u, 63u, 64u, 65u, 1000u}) {
        SCOPED_TRACE(n);
        // The name is relative, so the file helper, Python and sha256_hash_file must all work from
        // the same directory.
        std::string name = "f" + std::to_string(n);
        std::string content = Test_Bytes(n, (uint32_t)n + 100);
        ASSERT_TRUE(Test_WriteFile(name, content));
        int exitCode = -1;
        std::string expected = Test_RunPython(
            "import sys, hashlib\n"
            "print(hashlib.sha256(open(sys.stdin.read().strip(), 'rb').read()).hexdigest())\n",
            name, &exitCode);
        ASSERT_EQ(exitCode, 0);
        uint8_t digest[32];
        ASSERT_EQ(sha256_hash_file(name.c_str(), digest), 0);
        // The first 64 characters are the digest in hex; cutting there drops the newline that
        // print adds.
        EXPECT_EQ(Test_ToHex(digest, 32), expected.substr(0, 64));
    }
}

TEST(sha256, FileThatCannotBeReadIsReportedNotLooped)
{
    uint8_t digest[32];
    // Filled with a non-zero byte so that the zeros checked below prove that the failing call
    // cleared the digest.
    memset(digest, 0xEE, sizeof digest);
    EXPECT_EQ(sha256_hash_file("missing", digest), -1);
    for (uint8_t b : digest)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(sha256_hash_file(nullptr, digest), -1);

    // A folder opens but every read fails: a read error, not "cannot open".
    ASSERT_EQ(mkdir("folder", 0755), 0);
    // The buffer must be filled again, because the zeros left by the missing file would make the
    // last check pass without any write.
    memset(digest, 0xEE, sizeof digest);
    int result = sha256_hash_file("folder", digest);
    EXPECT_LT(result, 0);
    // A caller can tell the two failures apart: -1 means the file could not be opened, another
    // negative value that reading it failed.
    EXPECT_NE(result, -1);
    for (uint8_t b : digest)
        ASSERT_EQ(b, 0);
}

}  // namespace

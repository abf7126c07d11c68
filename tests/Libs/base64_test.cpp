// Tests of the base64 codec: RFC 4648 vectors, decoding limits, buffer checks,
// the URL-safe spelling, and random bytes against Python's base64 module.

#include "Libs/base64.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the codec over fixed tables, hostile lengths and random bytes, comparing each result with a
// known text or with Python's. The helpers Encode and Decode size the buffers for the unchecked _w
// calls and turn the C results into strings, so the vector and random tests can compare whole
// values. The limit tests call the _w and _s functions directly, because there the return code and
// the untouched buffer matter. No state passes from one test to another.
std::string Encode(const std::string &bytes)
{
    // base64_length leaves out the terminator, hence one more: 3 bytes need 4 + 1 characters. The
    // 'X' fill makes the check for '\0' below prove that the encoder wrote it.
    std::vector<char> text(base64_length(static_cast<uint32_t>(bytes.size())) + 1, 'X');
    int n = base64_encode_w(bytes.data(), static_cast<uint32_t>(bytes.size()), text.data());
    EXPECT_EQ(n, static_cast<int>(text.size()) - 1);
    EXPECT_EQ(text[text.size() - 1], '\0');
    // '<' lies outside the alphabet, so a failed call cannot match an expected text.
    return n < 0 ? std::string("<error>") : std::string(text.data(), static_cast<size_t>(n));
}

std::string Decode(const std::string &text)
{
    // Four characters give at most three bytes, so the text's own size is enough; the extra byte
    // keeps the buffer non-empty for empty text.
    std::vector<char> bytes(text.size() + 1);
    int n = base64_decode_w(text.c_str(), static_cast<uint32_t>(text.size()), bytes.data());
    return n < 0 ? std::string("<error>") : std::string(bytes.data(), static_cast<size_t>(n));
}

}  // namespace

TEST(base64, Rfc4648Vectors)
{
    struct Row {
        const char *bytes;
        const char *text;
    } rows[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
        {"ab", "YWI="},     {"a", "YQ=="},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(base64_length(static_cast<uint32_t>(std::strlen(row.bytes))), std::strlen(row.text));
        EXPECT_EQ(Encode(row.bytes), row.text);
        EXPECT_EQ(Decode(row.text), row.bytes);
    }
}

TEST(base64, DecodingEndsAtPaddingOrForeignCharacter)
{
    struct Row {
        const char *text;
        uint32_t length;  // 0: the whole text
        const char *bytes;
    } rows[] = {
        {"YWJj\nYWJj", 0, "abc"},   // a line break ends the input
        {"YQ", 0, "a"},             // two characters give one byte
        {"Y", 0, ""},               // a lone character gives none
        {"YWI", 0, "ab"},           // three give two
        {"Zg==Zm9v", 0, "f"},       // "=" ends the input
        {"Zm9v-Zm9v", 0, "foo"},    // so does a URL-safe character
        {"Zm9vYmFy", 4, "foo"},     // the length is respected
        {"Zm9vYmFy", 6, "foob"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        uint32_t length = row.length ? row.length : static_cast<uint32_t>(std::strlen(row.text));
        char out[16] = {};
        int n = base64_decode_w(row.text, length, out);
        // Must stop here on a negative count, which would turn into a huge string length below.
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), row.bytes);
    }
    // The terminator also ends the input, whatever length the caller claims.
    const char *text = "Zm9v";
    char out[16] = {};
    EXPECT_EQ(base64_decode_s(text, 1000, out, sizeof out), 3);
}

TEST(base64, SizeChecks)
{
    char text[8];
    std::memset(text, 'X', sizeof text);
    // "YWJj" and its terminator take 5 bytes, so 4 is one short and 5 just fits.
    EXPECT_EQ(base64_encode_s("abc", 3, text, 4), -1);
    EXPECT_EQ(text[0], 'X') << "nothing is written when it does not fit";
    EXPECT_EQ(base64_encode_s("abc", 3, text, 5), 4);
    EXPECT_STREQ(text, "YWJj");
    // A size of zero or less turns the check off; the caller then answers for the room.
    EXPECT_EQ(base64_encode_s("abc", 3, text, 0), 4);
    EXPECT_EQ(base64_encode_s("abc", 3, text, -1), 4);
    EXPECT_EQ(base64_encode_s("", 0, text, 1), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(base64_encode_s("", 0, text, -5), 0);

    char bytes[8];
    std::memset(bytes, 'X', sizeof bytes);
    // Eight characters give 6 bytes. Decoding counts no terminator, so 6 is enough and 5 is not.
    EXPECT_EQ(base64_decode_s("Zm9vYmFy", 8, bytes, 5), -1);
    EXPECT_EQ(bytes[0], 'X') << "nothing is written when it does not fit";
    EXPECT_EQ(base64_decode_s("Zm9vYmFy", 8, bytes, 6), 6);
    EXPECT_EQ(std::string(bytes, 6), "foobar");
    // Without padding, 4 + 3 characters give 3 + 2 bytes; the check uses this exact count, not 6.
    EXPECT_EQ(base64_decode_s("Zm9vYmE", 7, bytes, 5), 5);
    EXPECT_EQ(base64_decode_s("Zm9vYmFy", 8, bytes, 0), 6);

    EXPECT_EQ(base64_encode_s(nullptr, 3, text, 8), -2);
    EXPECT_EQ(base64_encode_s("abc", 3, nullptr, 8), -2);
    EXPECT_EQ(base64_decode_s(nullptr, 4, bytes, 8), -2);
    EXPECT_EQ(base64_decode_s("Zm9v", 4, nullptr, 8), -2);
}

TEST(base64, AlphabetQueries)
{
    struct Row {
        char c;
        int isBase64;
        // Foreign characters give 0 as well, the index of 'A', so only base64_is_base64 tells them
        // apart.
        int index;
    } rows[] = {
        {'A', 1, 0}, {'Z', 1, 25}, {'a', 1, 26}, {'z', 1, 51}, {'0', 1, 52}, {'9', 1, 61},
        {'+', 1, 62}, {'/', 1, 63}, {'=', 0, 0}, {'-', 0, 0}, {'.', 0, 0}, {'_', 0, 0},
        {'\n', 0, 0}, {'\0', 0, 0}, {static_cast<char>(0xC3), 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.c));
        EXPECT_EQ(base64_is_base64(row.c) != 0, row.isBase64 != 0);
        EXPECT_EQ(base64_findChar(row.c), row.index);
    }
}

TEST(base64, UrlSafeSpelling)
{
    char out[32];
    EXPECT_EQ(base64_escape_url(out, "ab+/cd=="), out);
    EXPECT_STREQ(out, "ab-.cd__");
    EXPECT_EQ(base64_unescape_url(out, "ab-.cd__"), out);
    EXPECT_STREQ(out, "ab+/cd==");

    // In place, both ways.
    char text[] = "+/+/YQ==";
    // Each character is replaced by one other, so the length stays and source and target may be
    // the same.
    base64_escape_url(text, text);
    EXPECT_STREQ(text, "-.-.YQ__");
    base64_unescape_url(text, text);
    EXPECT_STREQ(text, "+/+/YQ==");
}

TEST(base64, RandomBytesMatchPython)
{
    // The fixed seed repeats the same samples on each run, so a failure can be reproduced.
    std::mt19937 rng(1234);
    std::vector<std::string> samples;
    std::ostringstream input;
    for (int i = 0; i < 60; i++) {
        std::string bytes(static_cast<size_t>(rng() % 200), '\0');
        for (char &c : bytes)
            c = static_cast<char>(rng() & 0xFF);
        samples.push_back(bytes);
        for (unsigned char c : bytes) {
            static const char digits[] = "0123456789abcdef";
            input << digits[c >> 4] << digits[c & 15];
        }
        input << "\n";
    }
    int exitCode = -1;
    // An empty sample is an empty line and must still yield one output line, or later pairs would
    // shift. The [:-1] drops just the piece after the last newline.
    std::string out = Test_RunPython(
        "import sys, base64\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    print(base64.b64encode(bytes.fromhex(line)).decode())\n",
        input.str(), &exitCode);
    ASSERT_EQ(exitCode, 0) << "python3 not usable";
    std::istringstream lines(out);
    for (const std::string &bytes : samples) {
        std::string expected;
        std::getline(lines, expected);
        SCOPED_TRACE(expected);
        EXPECT_EQ(Encode(bytes), expected);
        EXPECT_EQ(Decode(expected), bytes);
    }
}

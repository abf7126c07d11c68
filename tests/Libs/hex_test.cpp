// Tests of hexadecimal printing into the shared buffer and of pair parsing.

#include "Libs/hex.h"

#include "Libs/wString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Runs the hexadecimal printer and the parsers over small tables of input and compares return
// codes, bytes and, where reported, the characters consumed. Printed text lives in one shared
// buffer, so a result is checked before the next print call. Each table row gets its own trace and
// a freshly zeroed output array, so bytes of one row cannot satisfy the next. The last test joins
// both directions by printing what was parsed.
TEST(hex, ToStringIsLowerCaseInTheSharedBuffer)
{
    const unsigned char bytes[] = {0x00, 0x01, 0xAB, 0x7F, 0xFF};
    const char *text = hex_toString(bytes, sizeof bytes);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, g_StringBuffer);
    EXPECT_STREQ(text, "0001ab7fff");
    EXPECT_STREQ(hex_toString(bytes, 0), "");
}

TEST(hex, ToStringFitsUpTo2047Bytes)
{
    std::vector<unsigned char> bytes(2048, 0x5A);
    // 2047 bytes become 4094 digits plus a terminator. One byte more is refused with a null
    // pointer, not cut short.
    const char *text = hex_toString(bytes.data(), 2047);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), 4094u);
    EXPECT_EQ(hex_toString(bytes.data(), 2048), nullptr);
    EXPECT_EQ(hex_toString(nullptr, 4), nullptr);
}

TEST(hex, ParseString)
{
    struct Row {
        const char *text;
        uint32_t maximum;
        int result;
        std::vector<unsigned char> bytes;
        int consumed;  // -1: must be left alone
    } rows[] = {
        {"01:ab:FF", 8, 3, {0x01, 0xAB, 0xFF}, 8},
        {"abc", 8, 1, {0xAB}, 2},                // the lone c is ignored
        {"0a0B0c", 2, 2, {0x0A, 0x0B}, 4},       // stops at the maximum
        {"", 8, 0, {}, 0},
        {"::", 8, 0, {}, 2},
        {"zz", 8, -1, {}, -1},
        {"01:g1", 8, -1, {}, -1},
        // A pair is exactly two digits: signs, blanks and a lone digit are refused.
        {"-1", 8, -1, {}, -1},
        {" 1", 8, -1, {}, -1},
        {"1g", 8, -1, {}, -1},
        {"0x", 8, -1, {}, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        unsigned char out[8] = {};
        // The -1 tells "left alone" from "consumed nothing": a refused text must keep it, while
        // the accepted empty text must overwrite it with 0.
        int consumed = -1;
        ASSERT_EQ(hex_parse_string(row.text, out, row.maximum, &consumed), row.result);
        EXPECT_EQ(consumed, row.consumed);
        if (row.result > 0) {
            EXPECT_EQ(std::vector<unsigned char>(out, out + row.result), row.bytes);
        }
    }
    unsigned char out[4];
    // The consumed count is optional. A null text has its own code, -2, apart from the -1 of a
    // malformed one.
    EXPECT_EQ(hex_parse_string("0102", out, 4, nullptr), 2);
    EXPECT_EQ(hex_parse_string(nullptr, out, 4, nullptr), -2);
}

TEST(hex, ParseWithLength)
{
    struct Row {
        const char *text;
        // Counts characters, not bytes: 4 of "0102030405" give two pairs, 3 give one pair and drop
        // the odd digit.
        uint32_t length;
        // Selects hex_parse_ex, which skips "-" as well as ":".
        bool dash;
        int result;
        std::vector<unsigned char> bytes;
    } rows[] = {
        {"0102030405", 4, false, 2, {0x01, 0x02}},
        {"0102030405", 3, false, 1, {0x01}},
        {"0102030405", 1, false, 0, {}},
        {"0102030405", 0, false, 0, {}},
        {"0102", 100, false, 2, {0x01, 0x02}},  // the terminator ends it too
        // Separated texts of odd length keep their last pair.
        {"01:ab", 5, false, 2, {0x01, 0xAB}},
        {"aa:bb:cc:dd:ee:ff", 17, false, 6, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"12-34", 5, true, 2, {0x12, 0x34}},
        {"12-34", 5, false, -1, {}},
        {"01:23-45", 8, true, 3, {0x01, 0x23, 0x45}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        unsigned char out[16] = {};
        int n = row.dash ? hex_parse_ex(row.text, row.length, out, sizeof out)
                         : hex_parse(row.text, row.length, out, sizeof out);
        ASSERT_EQ(n, row.result);
        if (n > 0) {
            EXPECT_EQ(std::vector<unsigned char>(out, out + n), row.bytes);
        }
    }
}

TEST(hex, UuidTextRoundTrip)
{
    const char *uuid = "12345678-9abc-DEF0-1234-56789abcdef0";
    unsigned char out[16] = {};
    // The 36 characters are 32 digits and 4 dashes, which fill the 16 bytes exactly.
    ASSERT_EQ(hex_parse_ex(uuid, static_cast<uint32_t>(std::strlen(uuid)), out, sizeof out), 16);
    // The round trip keeps the bytes, not the spelling: the dashes are gone and DEF0 comes back in
    // lower case.
    EXPECT_STREQ(hex_toString(out, 16), "123456789abcdef0123456789abcdef0");
    // Without skipping "-" the text is refused rather than read wrongly.
    EXPECT_EQ(hex_parse(uuid, static_cast<uint32_t>(std::strlen(uuid)), out, sizeof out), -1);
}

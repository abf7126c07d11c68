// CRC-16 with its per-format initial values, the table-less CRC-16/XMODEM and
// the chainable CRC-32, checked against published check values, zlib and
// Python's binascii and zlib.

#include "Libs/crc.h"
#include "Libs/CpuFeatures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

const char kDigits[] = "123456789";TEST(crc, Crc16CheckValuesForEveryInitialValueInUse)
{
    struct Row {
        uint16_t initial;
        uint16_t check;
    };
    const Row rows[] = {
        {0xFFFF, 0x906E}, {0xAFAF, 0xA700}, {0xFAFA, 0x7012}, {0x5A5A, 0x1A4A},
        {0x5AC3, 0x1283}, {1337, 0x0109},   {1, 0x0001},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "initial 0x" << std::hex << row.initial);
        EXPECT_EQ(crc16(row.initial, kDigits, 9), row.check);
        // No bytes give (NOT initial) AND initial.
        EXPECT_EQ(crc16(row.initial, kDigits, 0), 0);
        EXPECT_EQ(crc16(row.initial, nullptr, 0), 0);
    }
}

TEST(crc, Crc16NoTableIsXmodem)
{
    EXPECT_EQ(crc16_no_table(0xFFFF, kDigits, 9), 0x29B1);
    EXPECT_EQ(crc16_no_table(0, kDigits, 9), 0x31C3);
    EXPECT_EQ(crc16_no_table(0x1D0F, kDigits, 0), 0x1D0F);
}

TEST(crc, Crc32CheckValueAndChaining)
{
    EXPECT_EQ(crc32(0u, kDigits, 9u), 0xCBF43926u);
    EXPECT_EQ(crc32(crc32(0u, kDigits, 4u), kDigits + 4, 5u), 0xCBF43926u);
    EXPECT_EQ(crc32(0u, kDigits, 0u), 0u);
    EXPECT_EQ(crc32(0x12345678u, nullptr, 0u), 0x12345678u);
}

// zlib's crc32 and ours live side by side in one file; a call with an
// unsigned char pointer and literal numbers is not ambiguous and both agree.
TEST(crc, Crc32BesideZlib)
{
    const unsigned char *bytes = (const unsigned char *)kDigits;
    uLong fromZlib = crc32(0, bytes, 9);
    uint32_t ours = crc32(0u, (const void *)bytes, 9u);
    EXPECT_EQ(fromZlib, 0xCBF43926ul);
    EXPECT_EQ(ours, (uint32_t)fromZlib);

    for (size_t n : {0u, 1u, 3u, 64u, 1000u}) {
        SCOPED_TRACE(n);
        std::string data = Test_Bytes(n, (uint32_t)n + 7);
        uLong z = 0;  // zlib's start value; its crc32(0L, Z_NULL, 0) idiom is ambiguous here
        uint32_t c = 0;
        // Chained in uneven pieces on both sides.
        for (size_t at = 0, piece = 1; at < n; at += piece, piece = piece * 3 % 17 + 1) {
            size_t take = std::min(piece, n - at);
            z = ::crc32(z, (const Bytef *)data.data() + at, (uInt)take);
            c = crc32(c, data.data() + at, (uint32_t)take);
        }
        EXPECT_EQ(c, (uint32_t)z);
    }
}

// Python's binascii.crc_hqx is CRC-16/XMODEM from any initial value; the
// reflected CRC-16 rule is written out bit by bit from its description.
TEST(crc, AgreesWithPython)
{
    const char *program = R"PY(
import sys, binascii, zlib
def crc16(initial, data):
    reg = initial
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = (reg >> 1) ^ 0x8408 if reg & 1 else reg >> 1
    return ~reg & initial & 0xFFFF
for line in sys.stdin:
    init, hexdata = line.split()
    init = int(init)
    data = bytes.fromhex(hexdata) if hexdata != '-' else b''
    print(crc16(init, data), binascii.crc_hqx(data, init), zlib.crc32(data))
)PY";
    const uint16_t inits[] = {0xFFFF, 0xAFAF, 0xFAFA, 0x5A5A, 0x5AC3, 1337, 1, 0};
    // Around the eight-byte steps of the table method, the sixteen-byte
    // blocks of the folding (from 16 bytes on, with every tail from 0 to 15
    // bytes behind them) and its runs of four blocks (from 128 bytes on), and
    // at every start offset of a word (below).
    const size_t lengths[] = {0,   1,   2,   7,   8,   9,   15,  16,  17,  18,  19,  20,  21,  22,  23,  24,
                             25,  26,  27,  28,  29,  30,  31,  32,  33,  47,  48,  49,  55,  56,  63,  64,
                             65,  111, 112, 127, 128, 129, 143, 144, 145, 191, 192, 255, 256, 257, 505, 1000};
    std::vector<std::string> inputs;
    std::vector<uint16_t> initsUsed;
    std::string stdinText;
    uint32_t seed = 1;
    for (uint16_t init : inits) {
        for (size_t n : lengths) {
            std::string data = Test_Bytes(n, seed++);
            inputs.push_back(data);
            initsUsed.push_back(init);
            stdinText += std::to_string(init) + " " + (n ? Test_ToHex(data) : "-") + "\n";
        }
    }
    int exitCode = -1;
    std::istringstream out(Test_RunPython(program, stdinText, &exitCode));
    ASSERT_EQ(exitCode, 0);
    for (size_t i = 0; i < inputs.size(); i++) {
        SCOPED_TRACE(testing::Message() << "initial " << initsUsed[i] << ", " << inputs[i].size() << " bytes");
        unsigned long reflected = 0, xmodem = 0, ieee = 0;
        ASSERT_TRUE(out >> reflected >> xmodem >> ieee);
        // The processor's carry-less multiply where it has one, and the
        // tables alone.
        for (bool portable : {false, true}) {
            SCOPED_TRACE(portable ? "tables" : "fast path");
            const bool before = CpuFeatures_SetPortableOnly(portable);
            for (size_t offset = 0; offset < 4; offset++) {
                SCOPED_TRACE(offset);
                const std::string shifted = std::string(offset, '\x5A') + inputs[i];
                const char *d = shifted.data() + offset;
                const uint32_t n = (uint32_t)inputs[i].size();
                EXPECT_EQ(crc16(initsUsed[i], d, n), reflected);
                EXPECT_EQ(crc16_no_table(initsUsed[i], d, n), xmodem);
                EXPECT_EQ(crc32(0u, d, n), ieee);
            }
            (void)CpuFeatures_SetPortableOnly(before);
        }
    }
}

// Chained CRC-32 pieces that fold and pieces that do not meet in the same
// value as one run, on either path.
TEST(crc, FoldedAndTableRunsChain)
{
    const std::string data = Test_Bytes(4096, 99);
    const uint32_t whole = crc32(0u, data.data(), (uint32_t)data.size());
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "tables" : "fast path");
        const bool before = CpuFeatures_SetPortableOnly(portable);
        uint32_t c = 0;
        for (size_t at = 0, piece = 5; at < data.size(); at += piece, piece = piece * 7 % 301 + 1)
            c = crc32(c, data.data() + at, (uint32_t)std::min(piece, data.size() - at));
        EXPECT_EQ(c, whole);
        (void)CpuFeatures_SetPortableOnly(before);
    }
    const bool before = CpuFeatures_SetPortableOnly(true);
    const uint16_t tables = crc16(0x5A5A, data.data(), (uint32_t)data.size());
    (void)CpuFeatures_SetPortableOnly(false);
    EXPECT_EQ(crc16(0x5A5A, data.data(), (uint32_t)data.size()), tables);
    (void)CpuFeatures_SetPortableOnly(before);
}

}  // namespace

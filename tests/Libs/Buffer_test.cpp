// The byte buffer, the byte-order operations and the bit accessors. Wire
// bytes of numbers are checked against Python's struct module.

#include "Libs/Buffer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Gives two lower-case digits per byte, so n bytes become 2n characters and a count of 0 gives an
// empty string without touching the pointer. Results can be joined with + and cut with substr at
// even positions, which later tests rely on.
std::string HexOf(const void *bytes, uint32_t n)
{
    std::string out;
    // Two digits plus the NUL that snprintf puts behind them.
    char pair[3];
    for (uint32_t i = 0; i < n; i++) {
        // Reading through uint8_t keeps 0xAB at ab. A signed char would widen to ffffffab, and the
        // three-byte array would cut that to ff.
        snprintf(pair, sizeof pair, "%02x", ((const uint8_t *)bytes)[i]);
        out += pair;
    }
    return out;
}

// The written bytes of a Buffer as lower-case hex.
std::string Written(const Buffer &b)
{
    // Starts at memory and not at the read cursor, so bytes that were already read are still part
    // of the result.
    return HexOf(b.memory, b.written);
}

// Hex of what a reader would still get. After 3 of 8 bytes are read it is 6 digits shorter than
// Written, which lets a test see the read cursor and the unread count together.
std::string Unread(const Buffer &b)
{
    return HexOf(b.readPtr, b.unread);
}

// Every Buffer of a test is an owned one that the fixture frees.
class BufferTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT has left the test early. For tests that freed b themselves this is
    // a second Buffer_Free, which must do nothing. For those that wrapped a local array with
    // Buffer_Set, the array is gone by now, so Buffer_Free may only let go of the pointer.
    void TearDown() override { Buffer_Free(&b); }
    // Zero-filled, so TearDown gets a defined record even if a test stops before its
    // Buffer_Allocate. The framework builds a new fixture per test, so no bytes carry over between
    // tests.
    Buffer b{};
};

}  // namespace

// ---- appending --------------------------------------------------------------------------

TEST_F(BufferTest, AppendsNumbersBigEndian)
{
    // The append functions take different argument types. Wrapping each call in a callable lets
    // one loop run them and compare the result with the hex in bytes.
    struct Row {
        const char *name;
        std::function<int(Buffer *)> add;
        const char *bytes;
    };
    const Row rows[] = {
        {"UInt8", [](Buffer *x) { return Buffer_AddUInt8(x, 0xAB); }, "ab"},
        {"Int8 -1", [](Buffer *x) { return Buffer_AddInt8(x, -1); }, "ff"},
        {"Char", [](Buffer *x) { return Buffer_AddChar(x, 'A'); }, "41"},
        {"UChar", [](Buffer *x) { return Buffer_AddUChar(x, 0x80); }, "80"},
        {"Bool 1", [](Buffer *x) { return Buffer_AddBool(x, 1); }, "01"},
        {"Bool 2 is not true", [](Buffer *x) { return Buffer_AddBool(x, 2); }, "00"},
        {"UInt16", [](Buffer *x) { return Buffer_AddUInt16(x, 0x1234); }, "1234"},
        {"Int16 -2", [](Buffer *x) { return Buffer_AddInt16(x, -2); }, "fffe"},
        {"UInt32 258", [](Buffer *x) { return Buffer_AddUInt32(x, 258); }, "00000102"},
        {"Int32 min", [](Buffer *x) { return Buffer_AddInt32(x, INT32_MIN); }, "80000000"},
        {"UInt64", [](Buffer *x) { return Buffer_AddUInt64(x, 0x0102030405060708ull); }, "0102030405060708"},
        {"Int64 -2", [](Buffer *x) { return Buffer_AddInt64(x, -2); }, "fffffffffffffffe"},
        {"Float 1.0", [](Buffer *x) { return Buffer_AddFloat(x, 1.0f); }, "3f800000"},
        {"Double 1.0", [](Buffer *x) { return Buffer_AddDouble(x, 1.0); }, "3ff0000000000000"},
        {"String ab", [](Buffer *x) { return Buffer_AddString(x, "ab"); }, "616200"},
        {"String empty", [](Buffer *x) { return Buffer_AddString(x, ""); }, "00"},
        {"Buffer", [](Buffer *x) { return Buffer_AddBuffer(x, "\x01\x02\x03", 3); }, "010203"},
        {"Buffer of nothing", [](Buffer *x) { return Buffer_AddBuffer(x, nullptr, 0); }, ""},
        {"Debug forms", [](Buffer *x) {
             return Buffer_AddBuffer_Debug(x, "\x09", 1, "tag") | Buffer_AddString_Debug(x, "z", "tag");
         }, "097a00"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Two bytes with growth allowed (the last argument): one- and two-byte rows fit as they
        // are, while an eight-byte row such as UInt64 passes only if the append grows the memory.
        ASSERT_EQ(Buffer_Allocate(&b, 2, 1), 0);
        EXPECT_EQ(row.add(&b), 0);
        EXPECT_EQ(Written(b), row.bytes);
        // Nothing was read yet, so unread must equal written, and the write cursor must stand
        // exactly written bytes after the start. Both must also hold after the memory was replaced
        // by a larger block.
        EXPECT_EQ(b.unread, b.written);
        EXPECT_EQ(b.writePtr, b.memory + b.written);
        // Ends the row with an empty b, so the bytes and counts of one row cannot reach the next.
        Buffer_Free(&b);
    }
}

// The wire holds bare bytes with no type marks, so the reads must repeat the order and widths of
// the writes. One wrong width would shift the values behind it. The appends come to 44 bytes, and
// the reads must use up exactly those.
TEST_F(BufferTest, ReadsBackEveryWidthAtItsLimits)
{
    // Asks for no room at all, so the appends depend on growth.
    ASSERT_EQ(Buffer_Allocate(&b, 0, 1), 0);
    ASSERT_EQ(Buffer_AddUInt8(&b, UINT8_MAX), 0);
    ASSERT_EQ(Buffer_AddInt8(&b, INT8_MIN), 0);
    ASSERT_EQ(Buffer_AddBool(&b, 1), 0);
    ASSERT_EQ(Buffer_AddUInt8(&b, 2), 0);  // read as a bool: not true
    ASSERT_EQ(Buffer_AddUInt16(&b, UINT16_MAX), 0);
    ASSERT_EQ(Buffer_AddInt16(&b, INT16_MIN), 0);
    ASSERT_EQ(Buffer_AddUInt32(&b, UINT32_MAX), 0);
    ASSERT_EQ(Buffer_AddInt32(&b, INT32_MIN), 0);
    ASSERT_EQ(Buffer_AddUInt64(&b, UINT64_MAX), 0);
    ASSERT_EQ(Buffer_AddInt64(&b, INT64_MIN), 0);
    // -0.15625 is -5/32, which a float holds exactly, so the later comparison needs no tolerance.
    // 1e300 on the next line is far beyond the float range and would turn into infinity if the
    // double passed through a float.
    ASSERT_EQ(Buffer_AddFloat(&b, -0.15625f), 0);
    ASSERT_EQ(Buffer_AddDouble(&b, 1e300), 0);

    // Left unset on purpose of the asserts below: a failed read ends the test before its variable
    // is looked at.
    uint8_t u8;
    int8_t i8;
    bool yes, no;
    uint16_t u16;
    int16_t i16;
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
    int64_t i64;
    float f;
    double d;
    ASSERT_EQ(Buffer_ReadUInt8(&b, &u8), 0);
    ASSERT_EQ(Buffer_ReadInt8(&b, &i8), 0);
    ASSERT_EQ(Buffer_ReadBool(&b, &yes), 0);
    ASSERT_EQ(Buffer_ReadBool(&b, &no), 0);
    ASSERT_EQ(Buffer_ReadUInt16(&b, &u16), 0);
    ASSERT_EQ(Buffer_ReadInt16(&b, &i16), 0);
    ASSERT_EQ(Buffer_ReadUInt32(&b, &u32), 0);
    ASSERT_EQ(Buffer_ReadInt32(&b, &i32), 0);
    ASSERT_EQ(Buffer_ReadUInt64(&b, &u64), 0);
    ASSERT_EQ(Buffer_ReadInt64(&b, &i64), 0);
    ASSERT_EQ(Buffer_ReadFloat(&b, &f), 0);
    ASSERT_EQ(Buffer_ReadDouble(&b, &d), 0);
    EXPECT_EQ(u8, UINT8_MAX);
    EXPECT_EQ(i8, INT8_MIN);
    EXPECT_TRUE(yes);
    EXPECT_FALSE(no);
    EXPECT_EQ(u16, UINT16_MAX);
    EXPECT_EQ(i16, INT16_MIN);
    EXPECT_EQ(u32, UINT32_MAX);
    EXPECT_EQ(i32, INT32_MIN);
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_EQ(i64, INT64_MIN);
    EXPECT_EQ(f, -0.15625f);
    EXPECT_EQ(d, 1e300);
    // The 44 bytes are used up. One more read must report 1, the result for too few unread bytes,
    // instead of running past the written data.
    EXPECT_EQ(b.unread, 0u);
    EXPECT_EQ(Buffer_ReadUInt8(&b, &u8), 1);
}

// A single unread byte faces reads of 2, 4 and 8 bytes. They must return 1 and leave the cursor
// alone, so a caller can wait for more data and try again; the one-byte read at the end still gets
// 0x7A.
TEST_F(BufferTest, ShortFixedReadConsumesNothing)
{
    ASSERT_EQ(Buffer_Allocate(&b, 16, 0), 0);
    ASSERT_EQ(Buffer_AddUInt8(&b, 0x7A), 0);
    // A marker value: if the refused read stored anything, 0x5555 would be gone.
    uint16_t u16 = 0x5555;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    float f = 0;
    double d = 0;
    EXPECT_EQ(Buffer_ReadUInt16(&b, &u16), 1);
    EXPECT_EQ(u16, 0x5555);
    EXPECT_EQ(Buffer_ReadUInt32(&b, &u32), 1);
    EXPECT_EQ(Buffer_ReadUInt64(&b, &u64), 1);
    EXPECT_EQ(Buffer_ReadFloat(&b, &f), 1);
    EXPECT_EQ(Buffer_ReadDouble(&b, &d), 1);
    EXPECT_EQ(b.unread, 1u);
    uint8_t u8;
    ASSERT_EQ(Buffer_ReadUInt8(&b, &u8), 0);
    EXPECT_EQ(u8, 0x7A);
}

TEST_F(BufferTest, LittleEndianFlagTurnsIntegerAndFloatReadsOnly)
{
    ASSERT_EQ(Buffer_Allocate(&b, 64, 0), 0);
    const uint8_t bytes[] = {0x01, 0x02,                                       // u16
                             0x01, 0x02, 0x03, 0x04,                           // u32
                             0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,   // u64
                             0x00, 0x00, 0x80, 0x3f,                           // float 1.0 little-endian
                             0x3f, 0xf0, 0, 0, 0, 0, 0, 0,                     // double 1.0, big-endian always
                             0xfe, 0xff};                                      // i16 -2 little-endian
    // A raw append keeps the bytes in the given order, so the byte-order flag matters at read time
    // alone.
    ASSERT_EQ(Buffer_AddBuffer(&b, bytes, sizeof bytes), 0);
    // Has to be set before the first read. With it 01 02 reads as 0x0201, without it as 0x0102.
    // The double in the data is laid out big-endian because its read must ignore the flag.
    b.littleEndianReads = 1;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    float f;
    double d;
    int16_t i16;
    ASSERT_EQ(Buffer_ReadUInt16(&b, &u16), 0);
    ASSERT_EQ(Buffer_ReadUInt32(&b, &u32), 0);
    ASSERT_EQ(Buffer_ReadUInt64(&b, &u64), 0);
    ASSERT_EQ(Buffer_ReadFloat(&b, &f), 0);
    ASSERT_EQ(Buffer_ReadDouble(&b, &d), 0);
    ASSERT_EQ(Buffer_ReadInt16(&b, &i16), 0);
    EXPECT_EQ(u16, 0x0201);
    EXPECT_EQ(u32, 0x04030201u);
    EXPECT_EQ(u64, 0x0807060504030201ull);
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(i16, -2);

    // Set-up clears the flag again.
    Buffer_Free(&b);
    // Raised again by hand after the free, so the zero found below must come from Buffer_Set and
    // not from Buffer_Free.
    b.littleEndianReads = 1;
    uint8_t area[4];
    ASSERT_EQ(Buffer_Set(&b, area, sizeof area), 0);
    EXPECT_EQ(b.littleEndianReads, 0u);
}

// FLOAT and DOUBLE wire bytes, and the little-endian FLOAT read, against
// Python's struct module.
TEST_F(BufferTest, FloatAndDoubleMatchPythonStruct)
{
    // Covers exact values, one that must be rounded (0.1), the largest finite float, the smallest
    // float above zero, negative zero, a double too small for a float (1e-300 becomes 0) and both
    // infinities. A NaN could not join the list, because it compares unequal to itself in the
    // checks below.
    const double values[] = {1.0, -2.5, 0.1, 3.4028234663852886e38, 1.401298464324817e-45, -0.0,
                             123456.789, 1e-300, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    std::string input;
    for (double v : values) {
        char line[64];
        // %a prints the double in hexadecimal without rounding, 1.0 as 0x1p+0 for example, and
        // float.fromhex reads it back bit for bit. Infinities come out as inf, which fromhex
        // accepts too.
        snprintf(line, sizeof line, "%a\n", v);
        input += line;
    }
    // Prints three words per input line: big-endian single, big-endian double and little-endian
    // single. For 1.0 these are 3f800000, 3ff0000000000000 and 0000803f.
    const char *program =
        "import struct, sys\n"
        "for line in sys.stdin:\n"
        "    v = float.fromhex(line.strip())\n"
        "    print(struct.pack('>f', v).hex(), struct.pack('>d', v).hex(), struct.pack('<f', v).hex())\n";
    // Starts at a failing value, so the check below cannot pass unless a successful exit code was
    // stored.
    int exitCode = -1;
    std::string output = Test_RunPython(program, input, &exitCode);
    ASSERT_EQ(exitCode, 0) << output;
    std::istringstream lines(output);
    // Walks the values in the order they were sent, so value and output line stay paired. The >>
    // operator splits at blanks and line ends alike and takes three words per round.
    for (double v : values) {
        SCOPED_TRACE(v);
        std::string beFloat, beDouble, leFloat;
        ASSERT_TRUE(lines >> beFloat >> beDouble >> leFloat);

        ASSERT_EQ(Buffer_Allocate(&b, 0, 1), 0);
        // The cast rounds to the nearest float just as struct.pack does for 'f', so 0.1 gives
        // 3dcccccd on both sides.
        ASSERT_EQ(Buffer_AddFloat(&b, (float)v), 0);
        ASSERT_EQ(Buffer_AddDouble(&b, v), 0);
        EXPECT_EQ(Written(b), beFloat + beDouble);

        uint8_t raw[8];
        // Offset writes return the number of bytes written, where appends return 0. The first 8
        // hex digits of Written are the 4 bytes at offset 0.
        EXPECT_EQ(Buffer_WriteFloat(&b, 0, (float)v), 4);
        EXPECT_EQ(Written(b).substr(0, 8), beFloat);
        float f = (float)v;
        // The same conversion without a Buffer. raw has 8 bytes so that it can also take the
        // double that follows.
        EXPECT_EQ(Memory_Float32ToBuffer(&f, raw), 4);
        EXPECT_EQ(HexOf(raw, 4), beFloat);
        double dv = v;
        EXPECT_EQ(Memory_Double64ToBuffer(&dv, raw), 8);
        EXPECT_EQ(HexOf(raw, 8), beDouble);

        // Python's little-endian single back through the flagged read.
        Buffer_Reset(&b);
        // Turns two hex digits at a time back into a byte: 0000803f becomes 00 00 80 3f.
        for (size_t i = 0; i < 4; i++)
            raw[i] = (uint8_t)std::stoul(leFloat.substr(i * 2, 2), nullptr, 16);
        ASSERT_EQ(Buffer_AddBuffer(&b, raw, 4), 0);
        b.littleEndianReads = 1;
        float back = 0;
        ASSERT_EQ(Buffer_ReadFloat(&b, &back), 0);
        // 0.0 == -0.0 is true, so the value comparison alone would miss a lost sign; signbit
        // catches it.
        EXPECT_EQ(std::signbit(back), std::signbit((float)v));
        EXPECT_EQ(back, (float)v);
        float parsed = 0;
        // Reads the same four bytes without a Buffer. Here the byte order lies in the function and
        // not in a flag.
        EXPECT_EQ(Memory_ParseRealFloat32LE(raw, &parsed), 4);
        EXPECT_EQ(parsed, (float)v);
        Buffer_Free(&b);
    }
}

// Six integers of 2, 2, 4, 4, 8 and 8 bytes go into one run and are compared with a single
// struct.pack. The '>' in its format sets big-endian order and also turns padding off, so both
// sides have 28 bytes. The letters HhIiQq must stay in the order of the appends.
TEST_F(BufferTest, IntegerWireMatchesPythonStruct)
{
    ASSERT_EQ(Buffer_Allocate(&b, 0, 1), 0);
    // The unsigned values here lie above the signed maximum of their width (51234 is over 32767)
    // and the signed ones are negative, so the top bit takes part in each number.
    ASSERT_EQ(Buffer_AddUInt16(&b, 51234), 0);
    ASSERT_EQ(Buffer_AddInt16(&b, -12345), 0);
    ASSERT_EQ(Buffer_AddUInt32(&b, 3000000000u), 0);
    ASSERT_EQ(Buffer_AddInt32(&b, -123456789), 0);
    ASSERT_EQ(Buffer_AddUInt64(&b, 18000000000000000000ull), 0);
    ASSERT_EQ(Buffer_AddInt64(&b, -9000000000000000000ll), 0);
    int exitCode = -1;
    std::string output = Test_RunPython(
        "import struct\n"
        "print(struct.pack('>HhIiQq', 51234, -12345, 3000000000, -123456789,"
        " 18000000000000000000, -9000000000000000000).hex())\n",
        "", &exitCode);
    ASSERT_EQ(exitCode, 0);
    // print ends its output with a line break, so the expected side needs one as well.
    EXPECT_EQ(Written(b) + "\n", output);
}

// ---- growth and refusal -------------------------------------------------------------------

TEST_F(BufferTest, AppendGrowsByItsSizeOrTheStep)
{
    // Growth adds the larger of the requested size and growStep to the capacity. After the first 8
    // bytes 2 of 10 are free, so the 4-byte append has to grow.
    ASSERT_EQ(Buffer_Allocate(&b, 10, 1), 0);
    EXPECT_EQ(b.growStep, 64u);
    ASSERT_EQ(Buffer_AddUInt64(&b, 0x1122334455667788ull), 0);
    // Moves the read cursor off the start before the memory grows. The checks for offset 3 below
    // then show that the cursor is carried over to the new block.
    ASSERT_EQ(Buffer_ForwardRead(&b, 3), 0);
    ASSERT_EQ(Buffer_AddUInt32(&b, 0xAABBCCDD), 0);
    EXPECT_EQ(b.capacity, 74u);  // 10 + max(4, 64), though 2 of the 4 bytes fitted
    EXPECT_EQ(Written(b), "1122334455667788aabbccdd");
    EXPECT_EQ(Buffer_GetReadAddress(&b), 3u);
    EXPECT_EQ(Unread(b), "4455667788aabbccdd");

    // A larger append grows by its own size.
    std::vector<uint8_t> big(200, 0x5A);
    // 12 of 74 bytes are used and 62 are free. 200 bytes exceed both the free room and the step of
    // 64, so the capacity becomes 74 + 200 = 274.
    ASSERT_EQ(Buffer_AddBuffer(&b, big.data(), (uint32_t)big.size()), 0);
    EXPECT_EQ(b.capacity, 274u);
    EXPECT_EQ(b.written, 212u);

    // A step of its own choosing.
    Buffer_SetExandSize(&b, 1000);
    // Asks for 1 more byte but gets the step: 274 + 1000 = 1274. Expanding adds room only, so the
    // written count stays.
    ASSERT_EQ(Buffer_Expand(&b, 1), 0);
    EXPECT_EQ(b.capacity, 1274u);
    EXPECT_EQ(b.written, 212u);
}

// Eight of ten bytes are used, and the calls below need at least 3 more, need room past the end or
// ask for more capacity. They must fail without changing memory, counts or cursors. Calls that
// place data or move the write cursor answer -1, the two expand calls -2.
TEST_F(BufferTest, FixedBuffersRefuseAndKeepTheirContent)
{
    uint8_t area[10];
    ASSERT_EQ(Buffer_Set(&b, area, sizeof area), 0);
    ASSERT_EQ(Buffer_AddUInt64(&b, 0x0102030405060708ull), 0);
    ASSERT_EQ(Buffer_ForwardRead(&b, 1), 0);
    const std::string before = Written(b);

    EXPECT_EQ(Buffer_AddUInt32(&b, 1), -1);
    EXPECT_EQ(Buffer_AddBuffer(&b, "abc", 3), -1);
    // Two letters plus the NUL that AddString stores make 3 bytes, one more than is free.
    EXPECT_EQ(Buffer_AddString(&b, "ab"), -1);
    EXPECT_EQ(Buffer_PushDataForward(&b, 3), -1);
    EXPECT_EQ(Buffer_Expand(&b, 4), -2);
    EXPECT_EQ(Buffer_ExpandTo(&b, 100), -2);
    // The arguments are offset and length: 8 + 3 = 11 passes the capacity of 10.
    EXPECT_EQ(Buffer_ValidateSize(&b, 8, 3), -1);
    EXPECT_EQ(Buffer_WriteUInt32(&b, 8, 1), -1);
    EXPECT_EQ(Buffer_ForwardWrite(&b, 3), -1);
    EXPECT_EQ(b.memory, area);
    EXPECT_EQ(b.capacity, 10u);
    EXPECT_EQ(Written(b), before);
    EXPECT_EQ(b.unread, 7u);
    EXPECT_EQ(b.writePtr, area + 8);

    // Owned but not growable refuses the same way.
    Buffer owned{};
    // The last argument 0 forbids growth even though the Buffer owns its memory. Four bytes fill
    // it exactly and the fifth is refused.
    ASSERT_EQ(Buffer_Allocate(&owned, 4, 0), 0);
    EXPECT_EQ(Buffer_AddUInt32(&owned, 7), 0);
    EXPECT_EQ(Buffer_AddUInt8(&owned, 7), -1);
    EXPECT_EQ(owned.capacity, 4u);
    Buffer_Free(&owned);

    // A refused Buffer_Set must leave the earlier wrapping in place, so b still points at area.
    EXPECT_EQ(Buffer_Set(&b, nullptr, 4), -2);
    EXPECT_EQ(b.memory, area);
}

// Offset writes may put bytes beyond the written count. Growth therefore has to carry over the old
// capacity and not just the counted bytes: here 2 bytes are counted while 4 more wait at offset 2,
// and copying 2 would lose 01020304.
TEST_F(BufferTest, GrowthKeepsBytesPlacedAheadOfTheWriteCursor)
{
    ASSERT_EQ(Buffer_Allocate(&b, 16, 1), 0);
    ASSERT_EQ(Buffer_AddUInt16(&b, 0xAAAA), 0);
    // Filled at the write cursor, counted later.
    ASSERT_EQ(Buffer_WriteUInt32(&b, 2, 0x01020304), 4);
    ASSERT_EQ(Buffer_WriteUInt16(&b, 40, 0xBEEF), 2);  // grows
    EXPECT_GE(b.capacity, 42u);
    EXPECT_EQ(b.written, 2u);
    // Counts the four waiting bytes without writing anything; Written then shows that they
    // survived the growth.
    ASSERT_EQ(Buffer_ForwardWrite(&b, 4), 0);
    EXPECT_EQ(Written(b), "aaaa01020304");
    EXPECT_EQ(HexOf(b.memory + 40, 2), "beef");
}

TEST_F(BufferTest, ExpandToAndValidateSize)
{
    ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
    // ExpandTo takes the capacity wanted, while Expand takes the number of bytes to add. The
    // capacity is 8 already, so nothing happens.
    EXPECT_EQ(Buffer_ExpandTo(&b, 8), 0);
    EXPECT_EQ(b.capacity, 8u);
    EXPECT_EQ(Buffer_ExpandTo(&b, 9), 0);
    EXPECT_EQ(b.capacity, 72u);  // the missing byte, but at least the step
    // 70 + 2 ends exactly at the capacity of 72, so no growth is needed.
    EXPECT_EQ(Buffer_ValidateSize(&b, 70, 2), 0);
    EXPECT_EQ(b.capacity, 72u);
    // With a step of 0 the Buffer grows by just the missing bytes: 70 + 10 = 80, which is 8 more
    // than 72.
    Buffer_SetExandSize(&b, 0);
    EXPECT_EQ(Buffer_ValidateSize(&b, 70, 10), 0);
    EXPECT_EQ(b.capacity, 80u);

    // Offsets near the top of the address range are refused, not wrapped.
    EXPECT_EQ(Buffer_ValidateSize(&b, UINT32_MAX - 1, 4), -1);
    EXPECT_EQ(Buffer_WriteUInt32(&b, UINT32_MAX - 1, 1), -1);
    EXPECT_EQ(b.capacity, 80u);

    // A capacity that would pass 4 GiB is refused before any allocation.
    Buffer huge{};
    // A made-up record: it claims a huge capacity but has no memory behind it. That works only
    // because the refusal comes before the memory is touched. UINT32_MAX - 10 + 11 is 2^32, which
    // would wrap to 0. Nothing is allocated, so nothing is freed.
    huge.ownsMemory = 1;
    huge.capacity = UINT32_MAX - 10;
    EXPECT_EQ(Buffer_Expand(&huge, 11), -1);
    EXPECT_EQ(huge.capacity, UINT32_MAX - 10);
}

TEST_F(BufferTest, FreedBufferGrowsFromNothing)
{
    ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
    ASSERT_EQ(Buffer_AddUInt32(&b, 1), 0);
    Buffer_Free(&b);
    EXPECT_EQ(b.memory, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.written, 0u);
    EXPECT_EQ(b.unread, 0u);
    Buffer_Free(&b);  // twice is harmless

    // Freeing drops memory and counts but keeps the permission to grow and the step, so the append
    // starts again from 0 with max(2, 64) = 64 bytes.
    ASSERT_EQ(Buffer_AddUInt16(&b, 0x0102), 0);
    EXPECT_EQ(b.capacity, 64u);
    EXPECT_EQ(Written(b), "0102");

    // A zero-filled record has no memory and refuses appends.
    Buffer empty{};
    // Unlike the freed Buffer above, this one was never set up, so it has no permission to grow.
    // Plain appends report -1, the formatted one -2.
    EXPECT_EQ(Buffer_AddUInt8(&empty, 1), -1);
    EXPECT_EQ(Buffer_AddBuffer(&empty, "x", 1), -1);
    EXPECT_EQ(Buffer_Addsprintf(&empty, "x"), -2);
    Buffer_Free(&empty);

    // Wrapped memory is only let go.
    uint8_t area[4] = {1, 2, 3, 4};
    // The array lives on the stack, so handing it to the allocator would be an error. Freeing must
    // clear the pointer in the record and leave the bytes as they are.
    Buffer wrapped{};
    ASSERT_EQ(Buffer_Set(&wrapped, area, sizeof area), 0);
    Buffer_Free(&wrapped);
    EXPECT_EQ(wrapped.memory, nullptr);
    EXPECT_EQ(area[3], 4);
}

TEST_F(BufferTest, AddBufferFillTakesWhatFits)
{
    uint8_t area[5];
    ASSERT_EQ(Buffer_Set(&b, area, sizeof area), 0);
    ASSERT_EQ(Buffer_AddUInt16(&b, 0x0102), 0);
    // Returns the number of bytes taken and not a status: 5 - 2 leaves 3 places, so abc goes in
    // and def is left to the caller. A full Buffer gives 0.
    EXPECT_EQ(Buffer_AddBufferFill(&b, "abcdef", 6), 3u);
    EXPECT_EQ(Written(b), "0102616263");
    EXPECT_EQ(b.unread, 5u);
    EXPECT_EQ(Buffer_AddBufferFill(&b, "x", 1), 0u);

    // Never grows, even when it could.
    Buffer growable{};
    ASSERT_EQ(Buffer_Allocate(&growable, 2, 1), 0);
    EXPECT_EQ(Buffer_AddBufferFill(&growable, "abcdef", 6), 2u);
    EXPECT_EQ(growable.capacity, 2u);
    Buffer_Free(&growable);
}

// ---- formatted append ---------------------------------------------------------------------------

TEST_F(BufferTest, AddsprintfCountsTextButNotItsNul)
{
    // The return value is the length of the text, and the counts grow by the same amount: 17 + 31
    // = 48. The NUL behind the text is present but not counted, so the next formatted append
    // starts on top of it and the two texts join up.
    ASSERT_EQ(Buffer_Allocate(&b, 64, 1), 0);
    EXPECT_EQ(Buffer_Addsprintf(&b, "GET %s HTTP/1.1\r\n", "/x"), 17);
    // Casting before the shift makes it a 64-bit one; shifting a plain int by 40 is undefined. The
    // result needs 13 digits, so a length cut to 32 bits would show.
    EXPECT_EQ(Buffer_Addsprintf(&b, "Content-Length: %" PRIu64 "\r\n", (uint64_t)1 << 40), 31);
    EXPECT_EQ(b.written, 48u);
    EXPECT_EQ(b.unread, 48u);
    // Comparing as a C string works because an uncounted NUL follows the last character.
    EXPECT_STREQ((const char *)b.memory, "GET /x HTTP/1.1\r\nContent-Length: 1099511627776\r\n");
    // An empty text is a success of length 0, which differs from the negative results for failure.
    EXPECT_EQ(Buffer_Addsprintf(&b, "%s", ""), 0);
    EXPECT_EQ(b.written, 48u);
}

TEST_F(BufferTest, AddsprintfOfExactlyTheFreeRoom)
{
    // Growable: the NUL does not fit, so it grows and keeps every character.
    ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
    // Two of eight bytes are used, which leaves 6. The text has 6 characters but needs 7 places
    // with its NUL, so the capacity goes to 8 + 64 = 72.
    ASSERT_EQ(Buffer_AddUInt16(&b, 0x4142), 0);
    EXPECT_EQ(Buffer_Addsprintf(&b, "%s", "cdefgh"), 6);
    EXPECT_EQ(b.capacity, 72u);
    EXPECT_EQ(b.written, 8u);
    EXPECT_STREQ((const char *)b.memory, "ABcdefgh");

    // Not growable: refused and nothing counted.
    uint8_t area[8];
    Buffer fixed{};
    ASSERT_EQ(Buffer_Set(&fixed, area, sizeof area), 0);
    ASSERT_EQ(Buffer_AddUInt16(&fixed, 0x4142), 0);
    // The same 7 bytes against 6 free ones, with no way to grow. The counts must stay at 2, so the
    // shorter text below lands directly behind AB: 5 characters and the NUL fill the array to its
    // last byte.
    EXPECT_EQ(Buffer_Addsprintf(&fixed, "%s", "cdefgh"), -2);
    EXPECT_EQ(fixed.written, 2u);
    EXPECT_EQ(fixed.unread, 2u);
    EXPECT_EQ(Buffer_Addsprintf(&fixed, "%s", "cdefg"), 5);
    EXPECT_STREQ((const char *)area, "ABcdefg");
}

// ---- writing at an offset -------------------------------------------------------------------------

TEST_F(BufferTest, WritesAtAnOffsetLeaveCursorsAndCounts)
{
    // Fixed at 32 bytes with 24 counted, which leaves 8 bytes that exist but are not counted. The
    // offset writes are limited by the capacity and not by the count.
    ASSERT_EQ(Buffer_Allocate(&b, 32, 0), 0);
    // The temporary string lives until the end of the full expression, so its data is valid during
    // the call.
    ASSERT_EQ(Buffer_AddBuffer(&b, std::string(24, '\0').data(), 24), 0);
    // Puts the read cursor at 5, so that a write which disturbs it would be noticed.
    ASSERT_EQ(Buffer_ForwardRead(&b, 5), 0);
    // Each write returns its width, and the next offset is the last one plus that width: 0, 1, 2,
    // 3, 4, 5, 7, 11, 19, 22, ending at 24. An entry changed here moves the offsets behind it and
    // the expected hex.
    EXPECT_EQ(Buffer_WriteUInt8(&b, 0, 0x11), 1);
    EXPECT_EQ(Buffer_WriteInt8(&b, 1, -1), 1);
    // A value of 7 is stored as 00, because only 1 counts as true, as with the append.
    EXPECT_EQ(Buffer_WriteBool(&b, 2, 7), 1);
    EXPECT_EQ(Buffer_WriteChar(&b, 3, 'a'), 1);
    EXPECT_EQ(Buffer_WriteUChar(&b, 4, 0xC3), 1);
    EXPECT_EQ(Buffer_WriteInt16(&b, 5, -2), 2);
    EXPECT_EQ(Buffer_WriteUInt32(&b, 7, 258), 4);
    EXPECT_EQ(Buffer_WriteInt64(&b, 11, -1), 8);
    EXPECT_EQ(Buffer_WriteString(&b, 19, "hi"), 3);
    EXPECT_EQ(Buffer_WriteBuffer(&b, 22, "\x0a\x0b", 2), 2);
    EXPECT_EQ(Written(b), "11ff0061c3fffe00000102ffffffffffffffff686900" "0a0b");
    EXPECT_EQ(b.written, 24u);
    EXPECT_EQ(b.unread, 19u);
    EXPECT_EQ(Buffer_GetReadAddress(&b), 5u);

    // The last bytes of the capacity, and one past.
    EXPECT_EQ(Buffer_WriteUInt64(&b, 24, 1), 8);
    EXPECT_EQ(Buffer_WriteDouble(&b, 25, 1.0), -1);
    EXPECT_EQ(Buffer_WriteUInt16(&b, 32, 1), -1);
    EXPECT_EQ(Buffer_WriteUInt16(&b, 31, 1), -1);
    EXPECT_EQ(Buffer_WriteFloat(&b, 28, 1.0f), 4);
    EXPECT_EQ(b.capacity, 32u);
    EXPECT_EQ(HexOf(b.memory + 24, 8), "000000003f800000");
}

// ---- texts ------------------------------------------------------------------------------------------

TEST_F(BufferTest, ReadStringInPlace)
{
    // The Buffer holds key, an empty text and four bytes without a NUL, nine bytes in all: 4 + 1 +
    // 4.
    ASSERT_EQ(Buffer_Allocate(&b, 32, 0), 0);
    ASSERT_EQ(Buffer_AddString(&b, "key"), 0);
    ASSERT_EQ(Buffer_AddString(&b, ""), 0);
    ASSERT_EQ(Buffer_AddBuffer(&b, "tail", 4), 0);
    char *text = (char *)"sentinel";
    ASSERT_EQ(Buffer_ReadString(&b, &text), 0);
    EXPECT_STREQ(text, "key");
    // The text is not copied. The pointer leads into the Buffer's own memory and is good only as
    // long as that memory stays in place.
    EXPECT_EQ(text, (char *)b.memory);
    ASSERT_EQ(Buffer_ReadString(&b, &text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(b.unread, 4u);
    // No NUL among the unread bytes: all of them are consumed.
    EXPECT_EQ(Buffer_ReadString(&b, &text), 1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(b.unread, 0u);
    EXPECT_EQ(Buffer_ReadString(&b, &text), 1);
}

TEST_F(BufferTest, ReadStringBufferCutsAndTerminates)
{
    // size is the room offered to the read, and result is 0 for a whole text or 1 for one that was
    // cut or had no NUL. data and left are std::string because they contain NULs; a plain C string
    // would end at the first one.
    struct Row {
        const char *name;
        std::string data;
        uint32_t size;
        int result;
        const char *text;
        std::string left;
    };
    // A size of 4 has room for 3 characters and a NUL. For abcdef that leaves def and its NUL to
    // be read next; for abc the NUL is consumed too and the next read starts at z. With a size of
    // 1 an empty text is complete, while ab gives nothing but the NUL and stays unread.
    const Row rows[] = {
        {"cut keeps the rest unread", std::string("abcdef\0", 7), 4, 1, "abc", std::string("def\0", 4)},
        {"fits with room", std::string("ab\0z", 4), 8, 0, "ab", "z"},
        // The text's own NUL may take the last place.
        {"fits exactly", std::string("abc\0z", 5), 4, 0, "abc", "z"},
        {"data ends before a NUL", "abc", 8, 1, "abc", ""},
        {"empty text", std::string("\0x", 2), 1, 0, "", "x"},
        {"one place only", "ab", 1, 1, "", "ab"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Buffer_Allocate(&b, 16, 0), 0);
        // size() does not count the hidden NUL of a std::string, so the abc row really has no
        // terminator in the Buffer.
        ASSERT_EQ(Buffer_AddBuffer(&b, row.data.data(), (uint32_t)row.data.size()), 0);
        char dest[16];
        // A filler that makes any write past row.size visible. The largest size in the table is 8,
        // so the place checked below is inside the 16 bytes.
        memset(dest, 'X', sizeof dest);
        EXPECT_EQ(Buffer_ReadStringBuffer(&b, dest, row.size), row.result);
        EXPECT_STREQ(dest, row.text);
        // Built from pointer and length, since the rest may hold a NUL that would end a C string
        // early.
        EXPECT_EQ(std::string((const char *)b.readPtr, b.unread), row.left);
        EXPECT_EQ(dest[row.size], 'X');  // nothing written past the array
        Buffer_Free(&b);
    }
}

// ---- cursors --------------------------------------------------------------------------------------------

TEST_F(BufferTest, ReadPointerAndAddressStayWithinWrittenBytes)
{
    ASSERT_EQ(Buffer_Allocate(&b, 16, 0), 0);
    // The read cursor may stand between the start and the end of the written bytes. With nothing
    // written, one byte past the start is already too far, although the capacity is 16.
    EXPECT_EQ(Buffer_SetReadPtr(&b, b.memory + 1), -2);  // empty Buffer
    ASSERT_EQ(Buffer_AddBuffer(&b, "\x01\x02\x03\x04\x05", 5), 0);

    EXPECT_EQ(Buffer_SetReadPtr(&b, b.memory + 3), 0);
    EXPECT_EQ(Buffer_GetReadPtr(&b), b.memory + 3);
    EXPECT_EQ(Unread(b), "0405");
    // The end itself is allowed and means that nothing is left to read. One byte further is
    // refused with -2.
    EXPECT_EQ(Buffer_SetReadPtr(&b, b.memory + 5), 0);
    EXPECT_EQ(b.unread, 0u);
    EXPECT_EQ(Buffer_SetReadPtr(&b, b.memory + 6), -2);
    // Computed as an integer, because forming a pointer before the start of an allocation is
    // undefined. A position before the start has its own result, -1.
    EXPECT_EQ(Buffer_SetReadPtr(&b, (const uint8_t *)((uintptr_t)b.memory - 1)), -1);
    EXPECT_EQ(Buffer_GetReadAddress(&b), 5u);

    // Takes an offset where SetReadPtr takes a pointer. Unread is worked out anew as written minus
    // offset: 5 - 1 = 4.
    EXPECT_EQ(Buffer_SetReadAddress(&b, 1), 0);
    EXPECT_EQ(Unread(b), "02030405");
    // Beyond the written count is refused rather than leaving the cursor past the data.
    EXPECT_EQ(Buffer_SetReadAddress(&b, 6), -2);
    EXPECT_EQ(Buffer_GetReadAddress(&b), 1u);
    EXPECT_EQ(b.unread, 4u);
    EXPECT_EQ(Buffer_GetWriteAddress(&b), 5u);

    // ResetRead goes back to the first byte and keeps the data; Reset below drops the counts as
    // well but keeps the memory.
    Buffer_ResetRead(&b);
    EXPECT_EQ(b.unread, 5u);
    Buffer_Reset(&b);
    EXPECT_EQ(b.written, 0u);
    EXPECT_EQ(b.readPtr, b.memory);
    EXPECT_EQ(b.writePtr, b.memory);
}

TEST_F(BufferTest, ForwardAndReverseMoves)
{
    ASSERT_EQ(Buffer_Allocate(&b, 8, 0), 0);
    ASSERT_EQ(Buffer_AddBuffer(&b, "\x01\x02\x03\x04", 4), 0);

    // All or nothing: 5 of 4 bytes is refused with 1 and the cursor stays, it does not stop at the
    // end.
    EXPECT_EQ(Buffer_ForwardRead(&b, 5), 1);
    EXPECT_EQ(b.unread, 4u);
    EXPECT_EQ(Buffer_ForwardRead(&b, 3), 0);
    EXPECT_EQ(Unread(b), "04");
    EXPECT_EQ(Buffer_ReverseRead(&b, 1), 0);
    EXPECT_EQ(Unread(b), "0304");
    // Moving back is limited instead of refused, so a step that is too long ends at offset 0 and
    // still returns 0.
    EXPECT_EQ(Buffer_ReverseRead(&b, 100), 0);  // not before the start
    EXPECT_EQ(Buffer_GetReadAddress(&b), 0u);
    EXPECT_EQ(b.unread, 4u);

    // Filled by hand at the write cursor, then counted.
    b.writePtr[0] = 0x05;
    b.writePtr[1] = 0x06;
    EXPECT_EQ(Buffer_ForwardWrite(&b, 2), 0);
    EXPECT_EQ(Written(b), "010203040506");
    EXPECT_EQ(b.unread, 6u);
    // 6 + 3 = 9 passes the capacity of 8 and is refused; 6 + 2 fills it exactly.
    EXPECT_EQ(Buffer_ForwardWrite(&b, 3), -1);
    EXPECT_EQ(Buffer_ForwardWrite(&b, 2), 0);
    EXPECT_EQ(b.written, 8u);

    // Un-counting a terminator after unread data.
    EXPECT_EQ(Buffer_ReverseWrite(&b, 9), -1);
    EXPECT_EQ(Buffer_ReverseWrite(&b, 2), 0);
    EXPECT_EQ(b.written, 6u);
    EXPECT_EQ(b.unread, 6u);
    EXPECT_EQ(b.writePtr, b.memory + 6);

    // Dropping bytes that were already read pulls the read cursor back to the end.
    ASSERT_EQ(Buffer_ForwardRead(&b, 5), 0);
    // Written goes from 6 to 3 while the read cursor stands at 5. The cursor has to come back to 3
    // and unread become 0; subtracting 3 from the single unread byte would go below zero.
    EXPECT_EQ(Buffer_ReverseWrite(&b, 3), 0);
    EXPECT_EQ(b.written, 3u);
    EXPECT_EQ(b.unread, 0u);
    EXPECT_EQ(b.readPtr, b.writePtr);
    uint8_t u8;
    EXPECT_EQ(Buffer_ReadUInt8(&b, &u8), 1);
}

TEST_F(BufferTest, PushDataForwardMakesRoomInFront)
{
    ASSERT_EQ(Buffer_Allocate(&b, 4, 1), 0);
    ASSERT_EQ(Buffer_AddBuffer(&b, "\x01\x02", 2), 0);
    ASSERT_EQ(Buffer_ForwardRead(&b, 1), 0);
    // Shifts the two bytes back by 4 and fills the gap with zeros. Six bytes do not fit into 4, so
    // the capacity grows by the step to 68. The read cursor keeps its offset of 1 and does not
    // follow the data, so unread rises by the same 4 bytes, from 1 to 5.
    EXPECT_EQ(Buffer_PushDataForward(&b, 4), 0);
    EXPECT_EQ(Written(b), "000000000102");
    EXPECT_EQ(b.written, 6u);
    EXPECT_EQ(b.unread, 5u);
    EXPECT_EQ(Buffer_GetReadAddress(&b), 1u);
    EXPECT_EQ(b.writePtr, b.memory + 6);
    EXPECT_EQ(b.capacity, 68u);

    // The header then goes in with the offset writes.
    EXPECT_EQ(Buffer_WriteUInt32(&b, 0, 0xCAFEBABE), 4);
    EXPECT_EQ(Written(b), "cafebabe0102");
}

TEST_F(BufferTest, FindStringSearchesUnreadBytesUpToTheLast)
{
    // 25 bytes: 17 for the first line, 6 for the second and 2 for the blank one. The first line
    // break, at offset 15, is followed by A and must not pass for the blank line, which begins at
    // 21.
    const std::string head = "HTTP/1.1 200 OK\r\nA: b\r\n\r\n";
    ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
    ASSERT_EQ(Buffer_AddBuffer(&b, head.data(), (uint32_t)head.size()), 0);

    // A hit moves the read cursor to the start of the match and not behind it, so 4 bytes stay
    // unread and the caller still has to skip them.
    uint8_t *end = Buffer_FindString(&b, "\r\n\r\n");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end, b.memory + head.size() - 4);
    EXPECT_EQ(b.readPtr, end);
    EXPECT_EQ(b.unread, 4u);

    // Only unread bytes are searched; an absent text leaves the cursor.
    EXPECT_EQ(Buffer_FindString(&b, "HTTP"), nullptr);
    EXPECT_EQ(b.unread, 4u);
    // Five bytes are sought among four unread ones, so the search must not look past the end. An
    // empty text counts as not found.
    EXPECT_EQ(Buffer_FindString(&b, "\r\n\r\n\r"), nullptr);
    EXPECT_EQ(Buffer_FindString(&b, ""), nullptr);
    Buffer_ResetRead(&b);
    EXPECT_EQ(Buffer_FindString(&b, "200"), b.memory + 9);
    EXPECT_EQ(Buffer_GetReadAddress(&b), 9u);
    EXPECT_EQ(Buffer_FindString(&b, "200"), b.memory + 9);  // a match at the cursor itself
}

TEST_F(BufferTest, EndsWith)
{
    ASSERT_EQ(Buffer_Allocate(&b, 8, 0), 0);
    // An empty ending matches even an empty Buffer, though FindString does not find an empty text.
    EXPECT_EQ(Buffer_EndsWith(&b, "", 0), 1);
    EXPECT_EQ(Buffer_EndsWith(&b, "a", 1), 0);
    ASSERT_EQ(Buffer_AddBuffer(&b, "abc", 3), 0);
    EXPECT_EQ(Buffer_EndsWith(&b, "bc", 2), 1);
    EXPECT_EQ(Buffer_EndsWith(&b, "abc", 3), 1);
    // The last three letters agree, but the ending is longer than the content and so cannot match.
    EXPECT_EQ(Buffer_EndsWith(&b, "xabc", 4), 0);
    EXPECT_EQ(Buffer_EndsWith(&b, "ab", 2), 0);
}

TEST_F(BufferTest, ReadBufferAndPeek)
{
    ASSERT_EQ(Buffer_Allocate(&b, 8, 0), 0);
    ASSERT_EQ(Buffer_AddBuffer(&b, "abcde", 5), 0);
    char out[8] = {};
    // Both calls return the number of bytes copied and not a status. Peeking leaves the cursor, so
    // the read below starts at a again.
    EXPECT_EQ(Buffer_ReadBuffer_Peek(&b, out, 3), 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(b.unread, 5u);
    EXPECT_EQ(Buffer_ReadBuffer(&b, out, 2), 2u);
    EXPECT_EQ(std::string(out, 2), "ab");
    // Asked for 8 with 3 left, it hands over the 3, unlike the fixed-width reads, which refuse. At
    // the end of the data the result is 0.
    EXPECT_EQ(Buffer_ReadBuffer(&b, out, 8), 3u);
    EXPECT_EQ(std::string(out, 3), "cde");
    EXPECT_EQ(Buffer_ReadBuffer(&b, out, 8), 0u);
    EXPECT_EQ(Buffer_ReadBuffer_Peek(&b, out, 8), 0u);
}

TEST_F(BufferTest, HashMatchesPythonMd5)
{
    ASSERT_EQ(Buffer_Allocate(&b, 0, 1), 0);
    uint8_t digest[16];
    // A Buffer without any bytes still gets a digest, the one for an input of length zero.
    Buffer_GetHash(&b, digest);
    EXPECT_EQ(HexOf(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");

    // The cast keeps the low 8 bits, which is what & 255 does in the script; the two formulas must
    // stay alike. 300 bytes take several of the 64-byte blocks that MD5 works on.
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(Buffer_AddUInt8(&b, (uint8_t)(i * 7)), 0);
    ASSERT_EQ(Buffer_ForwardRead(&b, 100), 0);  // the hash covers read bytes too
    Buffer_GetHash(&b, digest);
    int exitCode = -1;
    std::string expected = Test_RunPython(
        "import hashlib\n"
        "print(hashlib.md5(bytes((i * 7) & 255 for i in range(300))).hexdigest())\n",
        "", &exitCode);
    ASSERT_EQ(exitCode, 0);
    EXPECT_EQ(HexOf(digest, 16) + "\n", expected);
}

// ---- files ------------------------------------------------------------------------------------------

TEST_F(BufferTest, FileRoundTripAppendsToWhatItHolds)
{
    std::string content;
    // Since 31 is odd, the low byte takes each of the 256 values within 256 steps. NULs and line
    // breaks are thus part of the data and would show a text-like treatment.
    for (int i = 0; i < 1000; i++)
        content += (char)(i * 31 + 5);
    ASSERT_TRUE(Test_WriteFile("blob.bin", content));

    ASSERT_EQ(Buffer_Allocate(&b, 16, 1), 0);
    ASSERT_EQ(Buffer_AddString(&b, "hd"), 0);
    // The file lands behind the 3 bytes already there (hd and its NUL), which gives 1003 and makes
    // the 16-byte Buffer grow.
    ASSERT_EQ(Buffer_ReadFromFile(&b, "blob.bin"), 0);
    EXPECT_EQ(b.written, 1003u);
    EXPECT_EQ(std::string((const char *)b.memory + 3, 1000), content);

    ASSERT_EQ(Buffer_WriteToFile(&b, "copy.bin"), 0);
    EXPECT_EQ(Test_ReadFile("copy.bin"), std::string("hd\0", 3) + content);

    // Truncates what was there.
    Buffer_Reset(&b);
    ASSERT_EQ(Buffer_AddBuffer(&b, "xy", 2), 0);
    // Two bytes over a file of 1003: if the old end stayed, the comparison would show it.
    ASSERT_EQ(Buffer_WriteToFile(&b, "copy.bin"), 0);
    EXPECT_EQ(Test_ReadFile("copy.bin"), "xy");

    // An empty file adds nothing; an empty Buffer writes an empty file.
    ASSERT_TRUE(Test_WriteFile("empty.bin", ""));
    EXPECT_EQ(Buffer_ReadFromFile(&b, "empty.bin"), 0);
    EXPECT_EQ(b.written, 2u);
    Buffer_Reset(&b);
    EXPECT_EQ(Buffer_WriteToFile(&b, "copy.bin"), 0);
    struct stat st;
    // Asking the file system tells an empty file from one that does not exist.
    ASSERT_EQ(stat("copy.bin", &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(BufferTest, ReadOnlyFileLoads)
{
    ASSERT_TRUE(Test_WriteFile("ro.bin", "abc"));
    // Takes the write permission away, so loading must work with read access alone.
    ASSERT_EQ(chmod("ro.bin", 0444), 0);
    ASSERT_EQ(Buffer_Allocate(&b, 0, 1), 0);
    EXPECT_EQ(Buffer_ReadFromFile(&b, "ro.bin"), 0);
    EXPECT_EQ(Written(b), "616263");
}

TEST_F(BufferTest, FileFailures)
{
    ASSERT_EQ(Buffer_Allocate(&b, 0, 1), 0);
    EXPECT_EQ(Buffer_ReadFromFile(&b, "missing.bin"), -1);
    EXPECT_EQ(Buffer_ReadFromFile(&b, "."), -1);  // a folder
    EXPECT_EQ(b.written, 0u);

    ASSERT_TRUE(Test_WriteFile("plain", "x"));
    ASSERT_EQ(Buffer_AddString(&b, "data"), 0);
    EXPECT_EQ(Buffer_WriteToFile(&b, "plain/child.bin"), -1);  // parent is a file
    EXPECT_EQ(Buffer_WriteToFile(&b, "."), -1);                // a folder
    EXPECT_EQ(Test_ReadFile("plain"), "x");

    // A file larger than a fixed Buffer: the pieces that fit stay appended.
    ASSERT_TRUE(Test_WriteFile("big.bin", std::string(600, 'q')));
    uint8_t area[300];
    Buffer fixed{};
    ASSERT_EQ(Buffer_Set(&fixed, area, sizeof area), 0);
    // The file comes in pieces. 255 of 300 places end up filled, so a piece that does not fit is
    // dropped whole and does not fill the remaining 45. The result -3 differs from the -1 of a
    // file that cannot be read, and the caller has to expect a partly filled Buffer.
    EXPECT_EQ(Buffer_ReadFromFile(&fixed, "big.bin"), -3);
    EXPECT_EQ(fixed.written, 255u);
    EXPECT_LE(fixed.written, fixed.capacity);
}

// ---- byte order ---------------------------------------------------------------------------------------

TEST(BufferMemory, PutsAndParsesEachOrder)
{
    uint8_t out[8];
    const uint16_t u16 = 0x1122;
    const uint32_t u32 = 0x11223344;
    const uint64_t u64 = 0x1122334455667788ull;
    const int16_t i16 = -2;
    const int32_t i32 = -2;
    const int64_t i64 = -2;
    const uint8_t u8 = 0x9C;
    // -100 and 0x9C are the same byte (256 - 100 = 156), so the Int8 and UInt8 rows expect equal
    // output.
    const int8_t i8 = -100;

    // width is both the expected return value and the number of bytes the call may touch.
    struct Row {
        const char *name;
        std::function<int(uint8_t *)> put;
        int width;
        const char *bytes;
    };
    // The 24-bit rows take a 32-bit number and drop its top byte: 0x11223344 gives 22 33 44, or 44
    // 33 22 in little-endian order.
    const Row rows[] = {
        {"UInt8", [&](uint8_t *d) { return Memory_UInt8ToBuffer(&u8, d); }, 1, "9c"},
        {"Int8", [&](uint8_t *d) { return Memory_Int8ToBuffer(&i8, d); }, 1, "9c"},
        {"UInt16", [&](uint8_t *d) { return Memory_UInt16ToBuffer(&u16, d); }, 2, "1122"},
        {"UInt16LE", [&](uint8_t *d) { return Memory_UInt16ToBufferLE(&u16, d); }, 2, "2211"},
        {"Int16", [&](uint8_t *d) { return Memory_Int16ToBuffer(&i16, d); }, 2, "fffe"},
        {"Int16LE", [&](uint8_t *d) { return Memory_Int16ToBufferLE(&i16, d); }, 2, "feff"},
        {"UInt24", [&](uint8_t *d) { return Memory_UInt24ToBuffer(&u32, d); }, 3, "223344"},
        {"UInt24LE", [&](uint8_t *d) { return Memory_UInt24ToBufferLE(&u32, d); }, 3, "443322"},
        {"UInt32", [&](uint8_t *d) { return Memory_UInt32ToBuffer(&u32, d); }, 4, "11223344"},
        {"UInt32LE", [&](uint8_t *d) { return Memory_UInt32ToBufferLE(&u32, d); }, 4, "44332211"},
        {"Int32", [&](uint8_t *d) { return Memory_Int32ToBuffer(&i32, d); }, 4, "fffffffe"},
        {"Int32LE", [&](uint8_t *d) { return Memory_Int32ToBufferLE(&i32, d); }, 4, "feffffff"},
        {"UInt64", [&](uint8_t *d) { return Memory_UInt64ToBuffer(&u64, d); }, 8, "1122334455667788"},
        {"UInt64LE", [&](uint8_t *d) { return Memory_UInt64ToBufferLE(&u64, d); }, 8, "8877665544332211"},
        {"Int64", [&](uint8_t *d) { return Memory_Int64ToBuffer(&i64, d); }, 8, "fffffffffffffffe"},
        {"Int64LE", [&](uint8_t *d) { return Memory_Int64ToBufferLE(&i64, d); }, 8, "feffffffffffffff"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Fills the target with ee, so bytes beyond the width must still read ee afterwards. For a
        // 3-byte row that is the number followed by ten e digits.
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(row.put(out), row.width);
        EXPECT_EQ(HexOf(out, 8), std::string(row.bytes) + std::string((8 - row.width) * 2, 'e'));
    }

    // The bytes differ from one another, so a wrong order shows, and their top bits are set, so
    // the signed forms come out negative. FF FE is 0xFFFE or -2 in big-endian order, and 0xFEFF or
    // -257 in little-endian order.
    const uint8_t be[] = {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8};
    uint8_t pu8;
    int8_t pi8;
    uint16_t pu16;
    int16_t pi16;
    uint32_t pu32;
    int32_t pi32;
    uint64_t pu64;
    int64_t pi64;
    // The return value is the number of bytes used, which lets a caller step through a message
    // field by field.
    EXPECT_EQ(Memory_ParseUInt8(be, &pu8), 1);
    EXPECT_EQ(pu8, 0xFF);
    EXPECT_EQ(Memory_ParseInt8(be, &pi8), 1);
    EXPECT_EQ(pi8, -1);
    EXPECT_EQ(Memory_ParseUInt16(be, &pu16), 2);
    EXPECT_EQ(pu16, 0xFFFE);
    EXPECT_EQ(Memory_ParseInt16(be, &pi16), 2);
    EXPECT_EQ(pi16, -2);
    EXPECT_EQ(Memory_ParseUInt16LE(be, &pu16), 2);
    EXPECT_EQ(pu16, 0xFEFF);
    EXPECT_EQ(Memory_ParseInt16LE(be, &pi16), 2);
    EXPECT_EQ(pi16, -257);
    EXPECT_EQ(Memory_ParseUInt32(be, &pu32), 4);
    EXPECT_EQ(pu32, 0xFFFEFDFCu);
    EXPECT_EQ(Memory_ParseInt32(be, &pi32), 4);
    EXPECT_EQ(pi32, -66052);
    EXPECT_EQ(Memory_ParseUInt32LE(be, &pu32), 4);
    EXPECT_EQ(pu32, 0xFCFDFEFFu);
    EXPECT_EQ(Memory_ParseInt32LE(be, &pi32), 4);
    EXPECT_EQ(pi32, (int32_t)0xFCFDFEFFu);
    EXPECT_EQ(Memory_ParseUInt64(be, &pu64), 8);
    EXPECT_EQ(pu64, 0xFFFEFDFCFBFAF9F8ull);
    EXPECT_EQ(Memory_ParseInt64(be, &pi64), 8);
    EXPECT_EQ(pi64, (int64_t)0xFFFEFDFCFBFAF9F8ull);
    EXPECT_EQ(Memory_ParseUInt64LE(be, &pu64), 8);
    EXPECT_EQ(pu64, 0xF8F9FAFBFCFDFEFFull);
    EXPECT_EQ(Memory_ParseInt64LE(be, &pi64), 8);
    EXPECT_EQ(pi64, (int64_t)0xF8F9FAFBFCFDFEFFull);

    const uint8_t one[] = {0x3F, 0x80, 0x00, 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    float f;
    double d;
    EXPECT_EQ(Memory_ParseFloat32(one, &f), 4);
    EXPECT_EQ(f, 1.0f);
    // The double starts at offset 4, right behind the float, so parsing must not expect it on an
    // eight-byte boundary.
    EXPECT_EQ(Memory_ParseDouble64(one + 4, &d), 8);
    EXPECT_EQ(d, 1.0);
}

TEST(BufferMemory, PlainByteOperations)
{
    uint8_t area[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // These calls return the byte count they were given. Zeroing two at the front and setting two
    // at the back must leave 03 to 06 in the middle.
    EXPECT_EQ(Memory_SetZero(area, 2), 2u);
    EXPECT_EQ(Memory_Set(area + 6, 0xAA, 2), 2u);
    EXPECT_EQ(HexOf(area, 8), "000003040506aaaa");
    EXPECT_EQ(Memory_Copy(area, "\x11\x22", 2), 2u);
    // The numbers are target offset, source offset and length: 33 44 goes to offset 4. The source
    // begins with NULs, so the copy must go by length and not stop at a terminator.
    EXPECT_EQ(Memory_CopyS(area, 4, "\x00\x00\x33\x44", 2, 2), 2u);
    EXPECT_EQ(HexOf(area, 8), "112203043344aaaa");
    // Overlapping areas move as a whole.
    EXPECT_EQ(Memory_CopyS(area, 1, area, 0, 4), 4u);
    EXPECT_EQ(HexOf(area, 8), "111122030444aaaa");
    // Gives the index of the first match, so 0x11 is found at 0 although it also stands at 1. 0xAA
    // begins at 6, outside the 6 bytes searched, and gives -1, as does a length of 0.
    EXPECT_EQ(Memory_Find(area, 0x03, 8), 3);
    EXPECT_EQ(Memory_Find(area, 0x11, 8), 0);
    EXPECT_EQ(Memory_Find(area, 0xAA, 6), -1);
    EXPECT_EQ(Memory_Find(area, 0x11, 0), -1);
}

// Python would report the build machine's order, not the target's under
// emulation, so the host's own storage of a number is the reference.
TEST(BufferMemory, HostOrderMatchesStorageOfANumber)
{
    const uint32_t probe = 0x01020304;
    uint8_t stored[4];
    // Copies the number as it lies in memory. A little-endian machine has 04, the low byte, first;
    // a big-endian one has 01.
    memcpy(stored, &probe, sizeof stored);
    EXPECT_EQ(isLittleEndian(), stored[0] == 0x04 ? 1 : 0);
}

// ---- bits -------------------------------------------------------------------------------------------------

TEST(BufferBitHelper, GetAndSetBits)
{
    // Bit 0 is the least significant. An index beyond the width gives 0 and must be caught before
    // shifting, since shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(BitHelper_GetBit(0x80000000u, 31), 1);
    EXPECT_EQ(BitHelper_GetBit(0x80000000u, 30), 0);
    EXPECT_EQ(BitHelper_GetBit(0xFFFFFFFFu, 32), 0);
    EXPECT_EQ(BitHelper_GetBit16(0x0200, 9), 1);
    EXPECT_EQ(BitHelper_GetBit16(0x0200, 8), 0);
    EXPECT_EQ(BitHelper_GetBit16(0xFFFF, 16), 0);

    uint8_t byte = 0x0F;
    BitHelper_SetBit(&byte, 3, 2);  // any flag but 1 clears
    EXPECT_EQ(byte, 0x07);
    BitHelper_SetBit(&byte, 7, 1);
    EXPECT_EQ(byte, 0x87);
    // A byte has no bit 8, so the call changes nothing.
    BitHelper_SetBit(&byte, 8, 1);
    EXPECT_EQ(byte, 0x87);

    // Bits 9 and 15 lie in the upper byte of the word, so a mask of only 8 bits would fail here.
    // Clearing bit 9 must keep bit 15: 0x8200 becomes 0x8000.
    uint16_t word = 0;
    BitHelper_SetBit16(&word, 9, 1);
    EXPECT_EQ(word, 0x0200);
    BitHelper_SetBit16(&word, 15, 1);
    EXPECT_EQ(word, 0x8200);
    BitHelper_SetBit16(&word, 9, 0);
    EXPECT_EQ(word, 0x8000);
    BitHelper_SetBit16(&word, 16, 1);
    EXPECT_EQ(word, 0x8000);
}

TEST(BufferBitHelper, PrintfBitsLeastSignificantFirst)
{
    // The bytes keep their order, but inside a byte bit 0 is printed first: 0x01 gives 10000000
    // and 0x80 gives 00000001.
    const uint8_t bytes[] = {0x01, 0x80};
    EXPECT_STREQ(BitHelper_printfBits(bytes, 2), "1000000000000001");
    std::vector<uint8_t> many(40, 0xFF);
    // 40 bytes would need 320 digits, but the text ends at 255: 31 whole bytes and 7 bits of the
    // next. Longer data is cut without any sign to the caller.
    EXPECT_EQ(strlen(BitHelper_printfBits(many.data(), (uint32_t)many.size())), 255u);
    EXPECT_STREQ(BitHelper_printfBits(bytes, 0), "");

    // The buffer's hex dump hook is quiet and safe on any Buffer.
    Buffer b{};
    // The record is zero-filled and has no memory. There is no result to compare, so the test is
    // that both calls return.
    Buffer_Print(&b);
    ASSERT_EQ(Buffer_Allocate(&b, 4, 0), 0);
    ASSERT_EQ(Buffer_AddUInt16(&b, 1), 0);
    Buffer_Print(&b);
    Buffer_Free(&b);
}

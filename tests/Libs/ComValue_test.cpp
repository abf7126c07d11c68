// ComValue: text, wire and slot forms, comparison, conversion and arithmetic.
// The wire bytes of FLOAT and DOUBLE are checked against Python's struct.

#include "Libs/ComValue.h"

#include "Libs/VLog/VLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// ---- value builders ------------------------------------------------------------------

ComValue Make(uint8_t type)
{
    // Sets the type alone, with the payload and size left as cleared. Any code can be passed, so
    // tests also use it for invalid types such as 200. The number builders below do not fill in
    // size either; code that needs a width has to ask ComValue_GetSize.
    ComValue v;
    ComValue_Clear(&v);
    v.type = type;
    return v;
}
ComValue U8(uint8_t x) { ComValue v = Make(ComValue_Type_UI8); v.value.ui8 = x; return v; }
ComValue U16(uint16_t x) { ComValue v = Make(ComValue_Type_UI16); v.value.ui16 = x; return v; }
ComValue U32(uint32_t x) { ComValue v = Make(ComValue_Type_UI32); v.value.ui32 = x; return v; }
ComValue U64(uint64_t x) { ComValue v = Make(ComValue_Type_UI64); v.value.ui64 = x; return v; }
ComValue S8(int8_t x) { ComValue v = Make(ComValue_Type_I8); v.value.i8 = x; return v; }
ComValue S16(int16_t x) { ComValue v = Make(ComValue_Type_I16); v.value.i16 = x; return v; }
ComValue S32(int32_t x) { ComValue v = Make(ComValue_Type_I32); v.value.i32 = x; return v; }
ComValue S64(int64_t x) { ComValue v = Make(ComValue_Type_I64); v.value.i64 = x; return v; }
// Takes a byte and not a bool, so that a test can hold values such as 2 or 3. Only the byte 1
// prints as True; the others print as False and are written out as 0.
ComValue B(uint8_t x) { ComValue v = Make(ComValue_Type_BOOL); v.value.boolean = x; return v; }
ComValue F(float x) { ComValue v = Make(ComValue_Type_FLOAT); v.value.f = x; return v; }
ComValue D(double x) { ComValue v = Make(ComValue_Type_DOUBLE); v.value.d = x; return v; }
ComValue Str(const char *text)
{
    ComValue v;
    // The last argument 1 lets a text of more than 128 characters be cut. With 0 such a text is
    // refused and the value would stay unset.
    EXPECT_EQ(ComValue_SetString(&v, text, 1), 0);
    return v;
}
ComValue Bytes(uint8_t type, const std::vector<uint8_t> &bytes)
{
    ComValue v = Make(type);
    // An empty vector may return a null data pointer, and memcpy must not be given one even for
    // zero bytes. The length is not checked, so callers must stay within the payload of 129 bytes.
    if (!bytes.empty())
        std::memcpy(v.value.bytes, bytes.data(), bytes.size());
    // A BUFFER has no terminator and no fixed width, so its byte count is kept in size. The
    // largest count, 129, still fits in a uint8_t.
    if (type == ComValue_Type_BUFFER)
        v.size = static_cast<uint8_t>(bytes.size());
    return v;
}
ComValue Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Bytes(ComValue_Type_IP, {a, b, c, d}); }
ComValue Mac(const std::vector<uint8_t> &bytes) { return Bytes(ComValue_Type_MAC, bytes); }

// All sixteen bytes differ, so a swapped or shifted byte shows up in every text and wire check
// that uses it.
const std::vector<uint8_t> kUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

std::string Hex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::vector<uint8_t> FromHex(const std::string &hex)
{
    std::vector<uint8_t> out;
    // Testing i + 1 keeps the loop from starting on an empty string, where size() - 1 would wrap
    // to a huge number. It also drops an odd last digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A growable Buffer that frees itself.
struct OwnedBuffer {
    Buffer b{};
    // It starts with 8 bytes and may grow, so longer values also pass through the growing path.
    OwnedBuffer() { EXPECT_EQ(Buffer_Allocate(&b, 8, 1), 0); }
    // The destructor frees the memory even when a failed ASSERT leaves the test early. Do not copy
    // this struct: two copies would hold and free the same memory.
    ~OwnedBuffer() { Buffer_Free(&b); }
    std::string Written() const { return Hex(b.memory, b.written); }
};

// A Buffer over caller memory holding the given bytes, never growing.
struct FixedBuffer {
    // The longest stream put in here has 204 bytes, so 300 is enough for all tests. A test that
    // wants an append to fail passes a smaller capacity, which must never exceed this size.
    uint8_t memory[300];
    Buffer b{};
    explicit FixedBuffer(const std::vector<uint8_t> &bytes, uint32_t capacity = sizeof memory)
    {
        // The buffer points into this object's own array. A copied or moved FixedBuffer would
        // still point at the old object's memory, so it has to stay where it was built.
        EXPECT_EQ(Buffer_Set(&b, memory, capacity), 0);
        if (!bytes.empty()) {
            // The bytes are appended in the normal way, which makes them unread data that a test
            // can read at once. They also count against the capacity.
            EXPECT_EQ(Buffer_AddBuffer(&b, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
        }
    }
};

std::string Text(const ComValue &v)
{
    // The text is copied into a string, so two results can be joined or compared in one expression
    // without depending on how long the returned pointer stays valid.
    return ComValue_ToString(&v);
}

}  // namespace

// ---- types ---------------------------------------------------------------------------

TEST(ComValue, TypeNamesAndSizes)
{
    const char *names[] = {"NONE", "UI8",    "UI16",   "UI32",   "UI64", "I8",
                           "I16",  "I32",    "I64",    "BOOL",   "FLOAT", "DOUBLE",
                           "STRING", "BUFFER", "UUID", "E48ID", "MAC",  "IP"};
    // These are nominal widths, not storage. STRING is 128 bytes and BUFFER 17 bytes here, though
    // both have a payload of 129. The same 128 and 17 are the shortest data that a slot read
    // accepts for them. BOOL is 1 bit, so dividing by 8 gives 0.
    const uint32_t bits[] = {0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32};
    // The loop index is the type code itself, so the order of both arrays must follow the codes. A
    // new type in the middle would shift every entry after it.
    for (uint8_t t = 0; t < 18; t++) {
        SCOPED_TRACE(names[t]);
        EXPECT_STREQ(ComValue_Type_ToString(t), names[t]);
        EXPECT_EQ(ComValue_Type_Parse(names[t]), t);
        EXPECT_EQ(ComValue_GetBitSize(t), bits[t]);
    }
    EXPECT_STREQ(ComValue_Type_ToString(18), "UNKNOWN");
    EXPECT_STREQ(ComValue_Type_ToString(200), "UNKNOWN");
    // Names are matched in exact case. An unknown name gives 0, which is also the code of NONE, so
    // the result alone does not tell a bad name from the name "NONE".
    EXPECT_EQ(ComValue_Type_Parse("ui8"), 0);
    EXPECT_EQ(ComValue_Type_Parse("UNKNOWN"), 0);
    EXPECT_EQ(ComValue_Type_Parse(nullptr), 0);

    for (uint8_t t = 0; t < 18; t++) {
        ComValue v = Make(t);
        // Codes 1 to 8 are the integers, 10 and 11 are FLOAT and DOUBLE. BOOL, code 9, lies
        // between them and is not a number, nor is anything from STRING upwards.
        const bool number = (t >= 1 && t <= 8) || t == 10 || t == 11;
        EXPECT_EQ(ComValue_IsNumber(&v), number ? 1 : 0) << names[t];
    }
}

TEST(ComValue, SetStringAndSetUInt8)
{
    // The value starts as a UI32 to show that the setter replaces the type and size, not just the
    // payload.
    ComValue v = U32(7);
    ComValue_SetUInt8(&v, 9);
    EXPECT_EQ(v.type, ComValue_Type_UI8);
    EXPECT_EQ(v.size, 1);
    EXPECT_EQ(v.value.ui8, 9);

    const std::string t128(128, 'a');
    const std::string t129(129, 'b');
    ASSERT_EQ(ComValue_SetString(&v, t128.c_str(), 0), 0);
    // The size of a STRING includes its terminator, so 128 characters give 129, the whole payload.
    EXPECT_EQ(v.size, 129);
    EXPECT_EQ(std::string(v.value.string), t128);

    ComValue before = v;
    EXPECT_EQ(ComValue_SetString(&v, t129.c_str(), 0), -1);
    // With the cut flag at 0 a text that is too long is refused before anything is written: all
    // bytes of the record are the same as before.
    EXPECT_EQ(std::memcmp(&before, &v, sizeof v), 0);

    ASSERT_EQ(ComValue_SetString(&v, t129.c_str(), 1), 0);
    // With the cut flag at 1 the first 128 characters are kept, and the size is that of the cut
    // text.
    EXPECT_EQ(std::string(v.value.string), t129.substr(0, 128));
    EXPECT_EQ(v.size, 129);

    ASSERT_EQ(ComValue_SetString(&v, "Core", 0), 0);
    EXPECT_EQ(v.size, 5);
    EXPECT_EQ(ComValue_SetString(&v, nullptr, 1), -2);
}

// ---- text form ----------------------------------------------------------------------------

TEST(ComValue, TextForms)
{
    struct Row {
        ComValue v;
        const char *text;
        const char *valueText;  // ComValue_ToString_ex
    };
    // FLOAT prints two decimals and DOUBLE four, so printing loses precision. A BOOL is True only
    // for the byte 1. The two functions differ in its case: "True" within the full form, "true" as
    // the plain value. NONE and an unknown code have no value text.
    const Row rows[] = {
        {U8(0), "UI8(0)", "0"},
        {U16(65535), "UI16(65535)", "65535"},
        {U32(4294967295u), "UI32(4294967295)", "4294967295"},
        {U64(UINT64_MAX), "UI64(18446744073709551615)", "18446744073709551615"},
        {S8(-1), "I8(-1)", "-1"},
        {S16(-32768), "I16(-32768)", "-32768"},
        {S32(INT32_MIN), "I32(-2147483648)", "-2147483648"},
        {S64(INT64_MIN), "I64(-9223372036854775808)", "-9223372036854775808"},
        {B(1), "BOOL(True)", "true"},
        {B(0), "BOOL(False)", "false"},
        {B(2), "BOOL(False)", "false"},
        {F(21.5f), "FLOAT(21.50)", "21.50"},
        {D(1.5), "DOUBLE(1.5000)", "1.5000"},
        {Str("Core"), "STRING(Core)", "Core"},
        {Bytes(ComValue_Type_BUFFER, {0x0A, 0xFF}), "BUFFER(0aff)", "0aff"},
        {Bytes(ComValue_Type_UUID, kUuid), "UUID(00112233-4455-6677-8899-aabbccddeeff)",
         "00112233-4455-6677-8899-aabbccddeeff"},
        {Bytes(ComValue_Type_E48ID, {1, 2, 3, 4, 5, 6}), "E48ID(010203040506)", "010203040506"},
        {Mac({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}), "MAC(0a1b2c3d4e5f)", "0a1b2c3d4e5f"},
        {Ip(192, 168, 1, 10), "IP(192.168.1.10)", "192.168.1.10"},
        {Make(ComValue_Type_NONE), "NONE()", ""},
        {Make(200), "UNKNOWN()", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_STREQ(ComValue_ToString(&row.v), row.text);
        EXPECT_STREQ(ComValue_ToString_ex(&row.v), row.valueText);
    }
    // A null value still gives a usable string in both forms, so neither result needs a null
    // check.
    EXPECT_STREQ(ComValue_ToString(nullptr), "NULL()");
    EXPECT_STREQ(ComValue_ToString_ex(nullptr), "");

    // Extreme numbers still fit: the largest double and a full BUFFER.
    ComValue big = D(std::numeric_limits<double>::max());
    // The number is printed without an exponent and has 309 digits before the point. Checking the
    // start is enough to show that it was printed and not dropped.
    EXPECT_EQ(std::string(ComValue_ToString(&big)).substr(0, 11), "DOUBLE(1797");
    ComValue full = Bytes(ComValue_Type_BUFFER, std::vector<uint8_t>(129, 0xAB));
    // The 8 characters are "BUFFER(" and the closing parenthesis; 129 bytes at two hex digits each
    // make the other 258.
    EXPECT_EQ(std::strlen(ComValue_ToString(&full)), 8 + 258u);
    // A size field set by hand beyond the payload prints the payload only.
    full.size = 200;
    EXPECT_EQ(std::strlen(ComValue_ToString(&full)), 8 + 258u);
}

TEST(ComValue, Parse)
{
    struct Row {
        const char *text;
        // A positive result is the number of characters used, up to and including the closing
        // parenthesis: "UI8(12)tail" gives 7, and the tail is ignored. A negative result tells
        // which step failed, with separate codes per type for a missing number and for characters
        // left after it.
        int result;
        // Null marks a row that must fail, which also switches the loop to checking that the
        // output is unchanged.
        const char *readBack;  // text form of the parsed value
    };
    // Numbers too wide for their type keep the low bits: UI8(300) is 300 - 256 = 44. UI16 reads
    // decimal and stops at the x of 0x10, while I16 picks the base from the prefix: 0x10 is 16 and
    // 010 is 8. I8(08) fails because 8 is no octal digit. The first closing parenthesis ends the
    // value, so STRING(a(b)c) holds "a(b". White space may stand before a number but not after it.
    // A MAC may have colons between its bytes.
    const Row rows[] = {
        {"UI8(12)tail", 7, "UI8(12)"},
        {"UI8( 12)", 8, "UI8(12)"},
        {"UI8(\t+12)", 9, "UI8(12)"},
        {"UI8(12 )", -7, nullptr},
        {"UI8(256)", 8, "UI8(0)"},
        {"UI8(300)", 8, "UI8(44)"},
        {"UI8(-1)", 7, "UI8(255)"},
        {"UI8()", -6, nullptr},
        {"UI8( )", -6, nullptr},
        {"ui8(1)", -4, nullptr},
        {"(1)", -3, nullptr},
        {"ABCDEFGHIJKLMNOP(1)", -3, nullptr},
        {"UI8", -2, nullptr},
        {"UI8(1", -5, nullptr},
        {"UI16(abc)", -8, nullptr},
        {"UI16(0x10)", -9, nullptr},
        {"UI32(4294967296)", 16, "UI32(0)"},
        {"UI32(x)", -10, nullptr},
        {"UI32(1x)", -11, nullptr},
        {"UI64(18446744073709551615)", 26, "UI64(18446744073709551615)"},
        {"UI64()", -12, nullptr},
        {"UI64(1 )", -13, nullptr},
        {"I8()", -14, nullptr},
        {"I8(08)", -15, nullptr},
        {"I8(200)", 7, "I8(-56)"},
        {"I16(0x10)", 9, "I16(16)"},
        {"I16(0X1f)", 9, "I16(31)"},
        {"I16(010)", 8, "I16(8)"},
        {"I16()", -16, nullptr},
        {"I16(0x)", -17, nullptr},
        {"I32(-0x10)", 10, "I32(-16)"},
        {"I32()", -18, nullptr},
        {"I32(1.5)", -19, nullptr},
        {"I64(-9223372036854775808)", 25, "I64(-9223372036854775808)"},
        {"I64()", -20, nullptr},
        {"I64(1a)", -21, nullptr},
        {"BOOL(true)", 10, "BOOL(True)"},
        {"BOOL(True)", 10, "BOOL(True)"},
        {"BOOL(false)", 11, "BOOL(False)"},
        {"BOOL(False)", 11, "BOOL(False)"},
        {"BOOL(TRUE)", -22, nullptr},
        {"BOOL(FALSE)", -23, nullptr},
        {"BOOL(1)", -24, nullptr},
        {"BOOL()", -24, nullptr},
        {"FLOAT(21.5)", 11, "FLOAT(21.50)"},
        {"FLOAT(-1e3)", 11, "FLOAT(-1000.00)"},
        {"FLOAT()", -25, nullptr},
        {"FLOAT(1.5x)", -26, nullptr},
        {"DOUBLE(1.5)", 11, "DOUBLE(1.5000)"},
        {"DOUBLE(abc)", -27, nullptr},
        {"DOUBLE(1.0.0)", -28, nullptr},
        {"STRING(Core)", 12, "STRING(Core)"},
        {"STRING(a(b)c)", 11, "STRING(a(b)"},
        {"STRING()", 8, "STRING()"},
        {"BUFFER(0aff)", -29, nullptr},
        {"BUFFER()", -29, nullptr},
        {"UUID(00112233-4455-6677-8899-AABBCCDDEEFF)", 42,
         "UUID(00112233-4455-6677-8899-aabbccddeeff)"},
        {"UUID(00112233-4455-6677-8899-aabbccddeeff.x)", 44,
         "UUID(00112233-4455-6677-8899-aabbccddeeff)"},
        {"UUID(0011)", -30, nullptr},
        {"UUID(00112233------445566778899aabbccddee)", -30, nullptr},
        {"MAC(aa:bb:cc:dd:ee:ff)", 22, "MAC(aabbccddeeff)"},
        {"MAC(aabbccddeeff)", 17, "MAC(aabbccddeeff)"},
        {"MAC(aabbccddee)", -33, nullptr},
        {"MAC(zzbbccddeeff)", -33, nullptr},
        {"MAC(aabbccddeeff00)", -34, nullptr},
        {"E48ID(010203040506)", 19, "E48ID(010203040506)"},
        {"E48ID(0102)", -31, nullptr},
        {"E48ID(010203040506:)", -32, nullptr},
        {"IP(192.168.1.10)", 16, "IP(192.168.1.10)"},
        {"IP(256.1.1.1)", 13, "IP(0.1.1.1)"},
        {"IP(1.2.3)", -35, nullptr},
        {"IP(a.b.c.d)", -35, nullptr},
        {"IP(1.2.3.4.5)", -36, nullptr},
        {"IP(1.2.3.4 )", -36, nullptr},
        {"NONE(anything)", 14, "NONE()"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // The output starts as a value that no row produces, so a failed parse that wrote to it
        // would be noticed.
        ComValue out = U16(4242);
        const ComValue before = out;
        EXPECT_EQ(ComValue_Parse(row.text, &out), row.result);
        // The output may be null. The result is the same, so a caller can check or measure a text
        // without storing it.
        EXPECT_EQ(ComValue_Parse(row.text, nullptr), row.result);
        if (row.readBack) {
            EXPECT_EQ(Text(out), row.readBack);
            // Parsing sets size from the nominal width and not from the content: STRING(Core) gets
            // 128, where ComValue_SetString would store 5, and a BOOL gets 0. Use ComValue_GetSize
            // where the real length matters.
            EXPECT_EQ(out.size, ComValue_GetBitSize(out.type) / 8);
        } else {
            EXPECT_EQ(std::memcmp(&before, &out, sizeof out), 0) << "output changed on error";
        }
    }
    EXPECT_EQ(ComValue_Parse(nullptr, nullptr), -1);
}

TEST(ComValue, ParseCutsLongStringsAndReadsNumbersAsTheyAre)
{
    std::string text = "STRING(" + std::string(200, 'q') + ")";
    ComValue v;
    // The result counts the whole text, 7 + 200 + 1 = 208 characters, although only 128 of them
    // are stored. A caller that moves on by this number lands behind the value.
    ASSERT_EQ(ComValue_Parse(text.c_str(), &v), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(v.value.string), std::string(128, 'q'));
    EXPECT_EQ(ComValue_GetSize(&v), 129u);

    // A number reader must not run past the ')' into the rest of the text.
    EXPECT_EQ(ComValue_Parse("DOUBLE(nan(1)2)", &v), -28);
    ASSERT_EQ(ComValue_Parse("DOUBLE(0.1)", &v), 11);
    // This is an exact comparison on purpose: the nearest double to 0.1 must come out, with no
    // detour through a narrower type.
    EXPECT_EQ(v.value.d, 0.1);
    ASSERT_EQ(ComValue_Parse("FLOAT(0.1)", &v), 10);
    // FLOAT has to give the nearest float, so it is compared with the float literal and not with
    // the double 0.1.
    EXPECT_EQ(v.value.f, 0.1f);
}

namespace {
// The sink callback is a plain function and cannot capture a local variable, so the collected
// lines have to live outside the test.
std::vector<std::string> s_logLines;
void CaptureLine(VLog_Sink *, const VLog_Record *record)
{
    // Level, tag and text are copied into one string, so nothing refers to the record once the
    // callback has returned.
    s_logLines.push_back(std::string(VLog_LevelString(record->level)) + " " + record->tag + " " +
                         record->text);
}
}  // namespace

TEST(ComValue, QuickParseAndParseJSON)
{
    ASSERT_EQ(VLog_Initialize(), 0);
    VLog_Sink sink{"capture", VLOG_TRC, CaptureLine, nullptr, nullptr};
    VLog_AddSink(&sink);
    // Lines left from an earlier run, or written while the log was starting, must not be counted
    // below.
    s_logLines.clear();

    ComValue *v = ComValue_QuickParse("STRING(Central)");
    // A successful parse returns the shared g_ComValue, so the next success overwrites it. A
    // caller that wants to keep the value must copy it. A failure returns null.
    ASSERT_EQ(v, &g_ComValue);
    EXPECT_EQ(Text(*v), "STRING(Central)");
    EXPECT_TRUE(s_logLines.empty());
    EXPECT_EQ(ComValue_QuickParse("STRING"), nullptr);
    EXPECT_EQ(ComValue_QuickParse(nullptr), nullptr);
    EXPECT_EQ(Text(g_ComValue), "STRING(Central)");  // a failed parse changes nothing
    // The lines are counted after the shutdown, so the checks do not depend on when the log
    // delivers a line.
    VLog_Shutdown();
    // Two lines for two failures: the text without a parenthesis and the null pointer are both
    // logged, the successful parse is not.
    ASSERT_EQ(s_logLines.size(), 2u);
    EXPECT_EQ(s_logLines[0],
              "ERR ComValue ComValue_QuickParse: Failed to parse string: \"STRING\" error: -2");

    json_error_t error;
    json_t *doc = json_loads(
        "{\"network\": \"UUID(00112233-4455-6677-8899-aabbccddeeff)\", \"n\": 5, \"bad\": \"X(1)\"}",
        0, &error);
    ASSERT_NE(doc, nullptr);
    ComValue out = U8(1);
    // A success passes on the result of ComValue_Parse, here 42 for the 42 characters of the UUID
    // text.
    EXPECT_EQ(ComValue_ParseJSON(doc, "network", &out), 42);
    EXPECT_EQ(Text(out), "UUID(00112233-4455-6677-8899-aabbccddeeff)");
    out = U8(1);
    EXPECT_EQ(ComValue_ParseJSON(doc, "missing", &out), -1);
    EXPECT_EQ(out.type, ComValue_Type_NONE);  // cleared first
    // A member that is not a JSON string gives the same -1 as a missing one: the number 5 is not
    // converted.
    EXPECT_EQ(ComValue_ParseJSON(doc, "n", &out), -1);
    // The codes of ComValue_Parse come through unchanged, and -4 is its code for an unknown type
    // name, here X.
    EXPECT_EQ(ComValue_ParseJSON(doc, "bad", &out), -4);
    EXPECT_EQ(ComValue_ParseJSON(nullptr, "network", &out), -1);
    json_decref(doc);
}

// ---- comparison ----------------------------------------------------------------------------

TEST(ComValue, Compare)
{
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    const float finf = std::numeric_limits<float>::infinity();
    const double dinf = std::numeric_limits<double>::infinity();
    ComValue bufA = Bytes(ComValue_Type_BUFFER, {1, 2, 3});
    ComValue bufB = bufA;
    bufB.value.buffer[5] = 9;  // beyond the count: not part of the value
    ComValue bufShort = Bytes(ComValue_Type_BUFFER, {1, 2});
    ComValue uuidA = Bytes(ComValue_Type_UUID, kUuid);
    ComValue uuidB = uuidA;
    // One bit is flipped in the last byte, so a comparison that stopped early would wrongly find
    // the two equal.
    uuidB.value.id[15] ^= 1;

    struct Row {
        const char *name;
        ComValue a;
        ComValue b;
        // 0 means equal and 1 different, with no ordering between values.
        int expected;
    };
    // The type of the first value sets the tolerance: 0.01 for FLOAT, 0.0001 for DOUBLE. The
    // result can therefore depend on the order: FLOAT 1.0 against DOUBLE 1.005 is equal, the other
    // way round it is not. Apart from this pair, different types are different even with the same
    // number. NaN and infinity need their own handling, because NaN fails every test against a
    // tolerance and infinity minus infinity is NaN.
    const Row rows[] = {
        {"FLOAT within 0.01", F(1.0f), F(1.009f), 0},
        {"FLOAT beyond 0.01", F(1.0f), F(1.02f), 1},
        {"FLOAT against DOUBLE within 0.01", F(1.0f), D(1.005), 0},
        {"DOUBLE against FLOAT beyond 0.0001", D(1.005), F(1.0f), 1},
        {"DOUBLE within 0.0001", D(1.0), D(1.00005), 0},
        {"DOUBLE beyond 0.0001", D(1.0), D(1.0002), 1},
        {"UI8 1 and UI16 1", U8(1), U16(1), 1},
        {"UI32 and I32 of the same bits", U32(5), S32(5), 1},
        {"two NONE", Make(0), Make(0), 0},
        {"two equal invalid codes", Make(200), Make(200), 0},
        {"two invalid codes", Make(200), Make(201), 1},
        {"I8 -1", S8(-1), S8(-1), 0},
        {"UI64 high bits", U64(1), U64(1 | (1ull << 63)), 1},
        {"I16", S16(-2), S16(-3), 1},
        {"BOOL", B(1), B(0), 1},
        {"STRING equal", Str("a"), Str("a"), 0},
        {"STRING different", Str("a"), Str("ab"), 1},
        {"BUFFER equal, bytes beyond the count differ", bufA, bufB, 0},
        {"BUFFER of a different count", bufA, bufShort, 1},
        {"UUID", uuidA, uuidB, 1},
        {"MAC", Mac({1, 2, 3, 4, 5, 6}), Mac({1, 2, 3, 4, 5, 7}), 1},
        {"IP", Ip(10, 0, 0, 1), Ip(10, 0, 0, 1), 0},
        // NaN: a change into or out of NaN is a change; NaN stays NaN.
        {"FLOAT NaN against a number", F(fnan), F(1.0f), 1},
        {"FLOAT number against NaN", F(1.0f), F(fnan), 1},
        {"FLOAT NaN against NaN", F(fnan), F(fnan), 0},
        {"DOUBLE NaN against a number", D(dnan), D(0.0), 1},
        {"DOUBLE NaN against NaN", D(dnan), D(dnan), 0},
        {"FLOAT NaN against DOUBLE", F(fnan), D(1.0), 1},
        {"DOUBLE against FLOAT NaN", D(1.0), F(fnan), 1},
        {"DOUBLE NaN against FLOAT NaN", D(dnan), F(fnan), 0},
        {"FLOAT infinities equal", F(finf), F(finf), 0},
        {"FLOAT infinities of both signs", F(finf), F(-finf), 1},
        {"DOUBLE infinity against the largest double", D(dinf),
         D(std::numeric_limits<double>::max()), 1},
        {"DOUBLE infinity against FLOAT infinity", D(dinf), F(finf), 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ComValue_Compare(&row.a, &row.b), row.expected);
    }
    ComValue x = U8(1);
    // Two null pointers count as equal, while a null against a real value counts as different.
    EXPECT_EQ(ComValue_Compare(nullptr, nullptr), 0);
    EXPECT_EQ(ComValue_Compare(&x, nullptr), 1);
}

// ---- conversion ------------------------------------------------------------------------------

TEST(ComValue, ConversionsToNumbers)
{
    struct Row {
        const char *name;
        ComValue v;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        double d;
        // This is a byte and not a bool because a BOOL passes its own byte through: one that holds
        // 2 gives 2. Callers should not compare the result with 1.
        uint8_t boolean;
    };
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    // Integer sources keep their low bits when the target is narrower: 0x100000005 becomes 5 in 32
    // bits. FLOAT and DOUBLE are cut towards zero and limited to the target's range instead: -2.7
    // gives -2 signed and 0 unsigned, and 1e12 gives INT32_MAX. NaN gives 0 as an integer. A
    // negative number is false, and so is 0.99. A STRING is never read as a number, so "12" gives
    // 0, and it is true only as "True" or "true".
    const Row rows[] = {
        {"UI8", U8(200), 200, 200, 200, 200, 200.0, 1},
        {"UI16 zero", U16(0), 0, 0, 0, 0, 0.0, 0},
        {"UI32 top", U32(0xFFFFFFFFu), -1, 0xFFFFFFFFu, 0xFFFFFFFFll, 0xFFFFFFFFull, 4294967295.0, 1},
        {"UI64 low 32 bits", U64(0x100000005ull), 5, 5, 0x100000005ll, 0x100000005ull,
         4294967301.0, 1},
        {"I8 -1", S8(-1), -1, 0xFFFFFFFFu, -1, UINT64_MAX, -1.0, 0},
        {"I16 positive", S16(300), 300, 300, 300, 300, 300.0, 1},
        {"I32 min", S32(INT32_MIN), INT32_MIN, 0x80000000u, INT32_MIN,
         0xFFFFFFFF80000000ull, -2147483648.0, 0},
        {"I64 -1", S64(-1), -1, 0xFFFFFFFFu, -1, UINT64_MAX, -1.0, 0},
        {"BOOL true", B(1), 1, 1, 1, 1, 1.0, 1},
        {"BOOL with byte 2", B(2), 0, 0, 0, 0, 0.0, 2},
        {"FLOAT truncated", F(-2.7f), -2, 0, -2, 0, static_cast<double>(-2.7f), 0},
        {"FLOAT 0.99", F(0.99f), 0, 0, 0, 0, static_cast<double>(0.99f), 0},
        {"DOUBLE 3.9", D(3.9), 3, 3, 3, 3, 3.9, 1},
        {"DOUBLE beyond 32 bits", D(1e12), INT32_MAX, UINT32_MAX, 1000000000000ll,
         1000000000000ull, 1e12, 1},
        {"DOUBLE beyond 64 bits", D(-1e30), INT32_MIN, 0, INT64_MIN, 0, -1e30, 0},
        {"DOUBLE huge", D(1e30), INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX, 1e30, 1},
        {"DOUBLE NaN", D(dnan), 0, 0, 0, 0, dnan, 1},
        {"STRING True", Str("True"), 0, 0, 0, 0, 0.0, 1},
        {"STRING true", Str("true"), 0, 0, 0, 0, 0.0, 1},
        {"STRING yes", Str("yes"), 0, 0, 0, 0, 0.0, 0},
        {"STRING 12", Str("12"), 0, 0, 0, 0, 0.0, 0},
        {"UUID", Bytes(ComValue_Type_UUID, kUuid), 0, 0, 0, 0, 0.0, 0},
        {"IP", Ip(1, 2, 3, 4), 0, 0, 0, 0, 0.0, 0},
        {"NONE", Make(0), 0, 0, 0, 0, 0.0, 0},
        {"invalid", Make(99), 0, 0, 0, 0, 0.0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ComValue_ToInt32(&row.v), row.i32);
        EXPECT_EQ(ComValue_ToUInt32(&row.v), row.u32);
        EXPECT_EQ(ComValue_ToInt64(&row.v), row.i64);
        EXPECT_EQ(ComValue_ToUInt64(&row.v), row.u64);
        // NaN is not equal to itself, so an equality check would fail even when the result is
        // right.
        if (std::isnan(row.d))
            EXPECT_TRUE(std::isnan(ComValue_ToDouble(&row.v)));
        else
            EXPECT_EQ(ComValue_ToDouble(&row.v), row.d);
        EXPECT_EQ(ComValue_ToBool(&row.v), row.boolean);
    }
    ComValue t = B(1);
    EXPECT_EQ(ComValue_ToFloat(&t), 1.0f);
    ComValue big = U32(16777217u);  // not a float: the nearest one is 2^24
    EXPECT_EQ(ComValue_ToFloat(&big), 16777216.0f);
    ComValue narrow = D(0.1);
    // The double 0.1 has to round to the same float as the literal 0.1f, with no difference
    // allowed.
    EXPECT_EQ(ComValue_ToFloat(&narrow), 0.1f);
    EXPECT_EQ(ComValue_ToInt32(nullptr), 0);
    EXPECT_EQ(ComValue_ToBool(nullptr), 0);
}

TEST(ComValue, ConvertingSetters)
{
    struct Row {
        const char *name;
        ComValue v;
        double number;
        bool fromFloat;  // ComValue_SetFloat, else ComValue_SetDouble
        const char *text;
    };
    // The target keeps its type and the number is fitted to it. Narrow integers pass through 32
    // bits first: 300.7 becomes 300 and then 44 in a UI8, and -1.0 is raised to 0 before it
    // reaches a UI16. I8 goes through signed bits, so 200 becomes -56. A BOOL turns true at 1.0. A
    // STRING receives the printed number, with two decimals from a float and four from a double.
    const Row rows[] = {
        {"UI8 keeps the low bits", U8(0), 300.7, true, "UI8(44)"},
        {"UI16 from a negative number", U16(9), -1.0, false, "UI16(0)"},
        {"UI32 beyond its range", U32(0), 1e12, false, "UI32(4294967295)"},
        {"UI64", U64(0), 12345678901.0, false, "UI64(12345678901)"},
        {"I8 through signed 32 bits", S8(0), 200.0, false, "I8(-56)"},
        {"I16 truncates", S16(0), -2.9, true, "I16(-2)"},
        {"I32 below its range", S32(0), -1e12, false, "I32(-2147483648)"},
        {"I64", S64(0), -5.5, false, "I64(-5)"},
        {"BOOL below 1.0", B(1), 0.99, false, "BOOL(False)"},
        {"BOOL at 1.0", B(0), 1.0, true, "BOOL(True)"},
        {"FLOAT from a double", F(0), 2.25, false, "FLOAT(2.25)"},
        {"DOUBLE from a float", D(0), 1.5, true, "DOUBLE(1.5000)"},
        {"STRING from a float", Str("old"), 21.5, true, "STRING(21.50)"},
        {"STRING from a double", Str("old"), 1.5, false, "STRING(1.5000)"},
        {"MAC unchanged", Mac({1, 2, 3, 4, 5, 6}), 7.0, false, "MAC(010203040506)"},
        {"NONE unchanged", Make(0), 7.0, true, "NONE()"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ComValue v = row.v;
        // No setter here would store 77, so finding it afterwards proves that size was left alone
        // when the last argument is 0.
        v.size = 77;
        // The two setters are tested from one table. The cast matters for STRING targets, where
        // the float version prints fewer decimals.
        if (row.fromFloat)
            ComValue_SetFloat(&v, static_cast<float>(row.number), 0);
        else
            ComValue_SetDouble(&v, row.number, 0);
        EXPECT_EQ(Text(v), row.text);
        EXPECT_EQ(v.size, 77);
    }

    ComValue v = Str("x");
    // With the last argument 1 the value takes the type of the number, so the STRING becomes a
    // FLOAT instead of receiving its text.
    ComValue_SetFloat(&v, 2.5f, 1);
    EXPECT_EQ(Text(v), "FLOAT(2.50)");
    ComValue_SetDouble(&v, 0.125, 1);
    EXPECT_EQ(Text(v), "DOUBLE(0.1250)");

    // The largest double's text is cut to what a STRING holds.
    v = Str("x");
    // The full text would have 309 digits, a point and four decimals, 314 characters in all. Only
    // the first 128 fit, with the terminator behind them.
    ComValue_SetDouble(&v, std::numeric_limits<double>::max(), 0);
    EXPECT_EQ(std::strlen(v.value.string), 128u);
}

TEST(ComValue, SetSmart)
{
    ComValue target = Str("");
    target.size = 1;
    ComValue source = Bytes(ComValue_Type_BUFFER, std::vector<uint8_t>(129, 0x5A));
    // The source is turned into hex text first: 129 bytes give 258 digits, more than the target
    // can hold.
    ASSERT_EQ(ComValue_SetSmart(&target, &source), 0);
    std::string expected;
    // 64 bytes of two digits each fill the 128 characters exactly, so the cut falls between two
    // bytes.
    for (int i = 0; i < 64; i++)
        expected += "5a";
    EXPECT_EQ(std::string(target.value.string), expected);  // 128 of the 258 hex digits
    EXPECT_EQ(target.type, ComValue_Type_STRING);
    // The size is still the one set by hand before the call, although the text now has 128
    // characters. ComValue_GetSize has to be used for the new length.
    EXPECT_EQ(target.size, 1);

    struct Row {
        const char *name;
        ComValue target;
        ComValue source;
        const char *text;
    };
    // The type of the target decides which conversion is used. I32 300 keeps its low byte in a
    // UI8, 44, and I8 -1 is widened with its sign and becomes 65535 in a UI16. UI32 0xFFFFFFFF
    // must stay 4294967295 in an I64 and not turn into -1. A STRING takes the plain value text, so
    // a BOOL arrives as "true", and NONE empties it.
    const Row rows[] = {
        {"UI8 from I32 keeps the low bits", U8(0), S32(300), "UI8(44)"},
        {"UI16 from I8 -1", U16(0), S8(-1), "UI16(65535)"},
        {"UI64 from DOUBLE", U64(0), D(1e10), "UI64(10000000000)"},
        {"I8 from UI16", S8(0), U16(0x1FF), "I8(-1)"},
        {"I64 from UI32", S64(0), U32(0xFFFFFFFFu), "I64(4294967295)"},
        {"BOOL from STRING true", B(0), Str("true"), "BOOL(True)"},
        {"BOOL from I16 negative", B(1), S16(-5), "BOOL(False)"},
        {"FLOAT from UI32", F(0), U32(7), "FLOAT(7.00)"},
        {"DOUBLE from FLOAT", D(0), F(0.5f), "DOUBLE(0.5000)"},
        {"STRING from BOOL", Str(""), B(1), "STRING(true)"},
        {"STRING from IP", Str(""), Ip(10, 1, 2, 3), "STRING(10.1.2.3)"},
        {"STRING from NONE", Str("old"), Make(0), "STRING()"},
        {"STRING from itself", Str("same"), Str("same"), "STRING(same)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ComValue t = row.target;
        EXPECT_EQ(ComValue_SetSmart(&t, &row.source), 0);
        EXPECT_EQ(Text(t), row.text);
    }

    ComValue self = U32(5);
    EXPECT_EQ(ComValue_SetSmart(&self, &self), 0);
    // Source and target are the same record here. For a STRING that means reading the text from
    // the memory being written, and it has to survive.
    ComValue same = Str("abc");
    EXPECT_EQ(ComValue_SetSmart(&same, &same), 0);
    EXPECT_EQ(Text(same), "STRING(abc)");

    // These targets accept no conversion. The last entry, 50, is not a type at all and is refused
    // in the same way.
    const uint8_t refusing[] = {ComValue_Type_NONE, ComValue_Type_BUFFER, ComValue_Type_UUID,
                                ComValue_Type_E48ID, ComValue_Type_MAC, ComValue_Type_IP, 50};
    for (uint8_t type : refusing) {
        SCOPED_TRACE(static_cast<int>(type));
        ComValue t = Make(type);
        // A non-zero byte is planted, so that a call which cleared the payload before refusing
        // would be caught by the byte comparison.
        t.value.bytes[0] = 0x11;
        const ComValue before = t;
        ComValue s = U8(3);
        EXPECT_EQ(ComValue_SetSmart(&t, &s), -1);
        EXPECT_EQ(std::memcmp(&before, &t, sizeof t), 0);
    }
    EXPECT_EQ(ComValue_SetSmart(nullptr, &self), -2);
}

// ---- arithmetic ------------------------------------------------------------------------------

TEST(ComValue, IncrementDecrementMultiply)
{
    struct Row {
        const char *name;
        ComValue v;
        char op;  // '+' increment, '-' decrement, '*' multiply
        // The operand is a double for all three operations. The decrement takes a signed 32-bit
        // integer, so its rows must use whole numbers.
        double operand;
        const char *text;
    };
    // The results follow from calculating in double and storing by the rules of the converting
    // setters. Values of 8 and 16 bits wrap: 255 + 2 = 257 becomes 1. Values of 32 bits stop at
    // their limits: UI32 4294967295 + 1 stays as it is. UI8 0 - 1 is negative and is raised to 0
    // instead of wrapping to 255. I64 -10 + 2.5 = -7.5 is cut to -7. Types that are not numbers
    // stay unchanged.
    const Row rows[] = {
        {"UI16 wraps", U16(65535), '+', 1, "UI16(0)"},
        {"UI8 wraps", U8(255), '+', 2, "UI8(1)"},
        {"I8 wraps", S8(127), '+', 1, "I8(-128)"},
        {"DOUBLE", D(0.5), '+', 0.25, "DOUBLE(0.7500)"},
        {"FLOAT", F(1.25f), '+', 0.5, "FLOAT(1.75)"},
        {"UI32 saturates", U32(0xFFFFFFFFu), '+', 1, "UI32(4294967295)"},
        {"I32 saturates", S32(INT32_MIN), '-', 1, "I32(-2147483648)"},
        {"UI8 below zero", U8(0), '-', 1, "UI8(0)"},
        {"I32 decrement", S32(5), '-', 7, "I32(-2)"},
        {"I64", S64(-10), '+', 2.5, "I64(-7)"},
        {"BOOL unchanged", B(1), '+', 1, "BOOL(True)"},
        {"STRING unchanged", Str("x"), '+', 1, "STRING(x)"},
        {"UI8 product keeps the low bits", U8(100), '*', 3, "UI8(44)"},
        {"DOUBLE product", D(1.5), '*', -2, "DOUBLE(-3.0000)"},
        {"UUID unchanged", Bytes(ComValue_Type_UUID, kUuid), '*', 0,
         "UUID(00112233-4455-6677-8899-aabbccddeeff)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ComValue v = row.v;
        if (row.op == '+')
            ComValue_Increment(&v, row.operand);
        else if (row.op == '-')
            ComValue_Decrement(&v, static_cast<int32_t>(row.operand));
        else
            ComValue_Multiply(&v, row.operand);
        EXPECT_EQ(Text(v), row.text);
    }
    ComValue v = S32(0);
    // INT32_MIN has no positive counterpart in 32 bits, so it cannot simply be negated and added.
    // The exact result 2147483648 is one too large and is limited to 2147483647.
    ComValue_Decrement(&v, INT32_MIN);
    EXPECT_EQ(Text(v), "I32(2147483647)");
}

TEST(ComValue, GetDelta)
{
    struct Row {
        const char *name;
        ComValue a;
        ComValue b;
        int result;
        const char *text;  // the output, typed like a
    };
    // The delta is a minus b, and integers of every width wrap: UI8 5 - 10 is -5, stored as 251.
    // This differs from increment and decrement, which stop at the limits for 32 bits. For a BOOL
    // the delta says whether the two differ. A STRING reports success but writes nothing, and
    // different types give 1.
    const Row rows[] = {
        {"UI8 byte difference", U8(5), U8(10), 0, "UI8(251)"},
        {"I16", S16(-3), S16(4), 0, "I16(-7)"},
        {"UI32 modulo", U32(1), U32(2), 0, "UI32(4294967295)"},
        {"I64 modulo", S64(INT64_MIN), S64(1), 0, "I64(9223372036854775807)"},
        {"FLOAT", F(1.5f), F(0.25f), 0, "FLOAT(1.25)"},
        {"DOUBLE", D(1.0), D(0.25), 0, "DOUBLE(0.7500)"},
        {"BOOL differing", B(1), B(0), 0, "BOOL(True)"},
        {"BOOL equal", B(1), B(1), 0, "BOOL(False)"},
        {"STRING writes nothing", Str("a"), Str("b"), 0, "STRING()"},
        {"types differ", U8(1), U16(1), 1, "UI8(0)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The output starts with the type of a and a zero payload, so UI8(0) in the last row and
        // the empty STRING mean that nothing was written.
        ComValue out = Make(row.a.type);
        EXPECT_EQ(ComValue_GetDelta(&row.a, &row.b, &out), row.result);
        EXPECT_EQ(out.type, row.a.type);
        EXPECT_EQ(Text(out), row.text);
    }
    ComValue a = U8(1);
    // A missing output is an error even though the two inputs could be compared.
    EXPECT_EQ(ComValue_GetDelta(&a, &a, nullptr), -1);
}

// ---- sizes, uuids, random values -------------------------------------------------------

TEST(ComValue, GetSize)
{
    struct Row {
        ComValue v;
        uint32_t size;
        // Marks the types for which ComValue_GetSize also writes its result into the size field.
        // The field is not checked for the others, so no rule is stated for them here.
        bool stored;
    };
    const Row rows[] = {
        {Make(0), 0, false},          {U8(1), 1, true},    {S16(1), 2, true},
        {U32(1), 4, true},            {F(1), 4, true},     {Ip(1, 2, 3, 4), 4, true},
        {U64(1), 8, true},            {D(1), 8, true},     {Bytes(ComValue_Type_UUID, kUuid), 16, true},
        {Mac({1, 2, 3, 4, 5, 6}), 6, true}, {B(1), 1, false}, {Str("abc"), 4, false},
        {Bytes(ComValue_Type_BUFFER, {1, 2, 3}), 3, false}, {Make(77), 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(Text(row.v));
        // The function may change the value it measures, so it gets a copy and the table stays
        // const.
        ComValue v = row.v;
        EXPECT_EQ(ComValue_GetSize(&v), row.size);
        if (row.stored) {
            EXPECT_EQ(v.size, row.size);
        }
    }
    ComValue full = Str("");
    // With no terminator anywhere the measuring must stop at the end of the array. It then gives
    // 129, the same as for the longest proper text.
    std::memset(full.value.string, 'z', sizeof full.value.string);  // no terminator
    EXPECT_EQ(ComValue_GetSize(&full), 129u);
    EXPECT_EQ(ComValue_GetSize(nullptr), 0u);
}

TEST(ComValue, ToUUID)
{
    ComValue v = Bytes(ComValue_Type_UUID, kUuid);
    uuid u;
    ASSERT_EQ(ComValue_ToUUID(&v, &u), 0);
    // The text of the uuid must be filled in as well as its bytes, since other code prints the
    // text member directly.
    EXPECT_STREQ(u.text, "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(ComValue_ToUUID(&v, nullptr), -1);
    ComValue notUuid = U8(1);
    EXPECT_EQ(ComValue_ToUUID(&notUuid, &u), -2);
}

TEST(ComValue, Randomize)
{
    ComValue v = Str("keep");
    // This size fits neither type, so finding it afterwards shows that randomizing sets the type
    // and payload only.
    v.size = 42;
    ComValue_Randomize(&v, ComValue_Type_UUID);
    EXPECT_EQ(v.type, ComValue_Type_UUID);
    EXPECT_EQ(v.size, 42);
    // The high half of byte 6 holds the version of a uuid, and the top two bits of byte 8 hold the
    // variant, which must be binary 10. These bits are fixed; the rest may be anything.
    EXPECT_EQ(v.value.id[6] >> 4, 4);  // a version-4 uuid
    EXPECT_EQ(v.value.id[8] & 0xC0, 0x80);

    ComValue s = Str("keep");
    ComValue_Randomize(&s, ComValue_Type_STRING);
    // There is no random text: a STRING keeps what it held.
    EXPECT_STREQ(s.value.string, "keep");

    ComValue m = Make(0);
    ComValue_Randomize(&m, ComValue_Type_MAC);
    // A MAC uses the first 6 bytes. The next 10 must still be zero, which shows that the random
    // fill stops at the width of the type.
    EXPECT_EQ(std::memcmp(m.value.bytes + 6, std::vector<uint8_t>(10, 0).data(), 10), 0);

    // A single random byte could be 0 or 1 by luck, so the check is repeated.
    for (int i = 0; i < 16; i++) {
        ComValue b = Make(0);
        ComValue_Randomize(&b, ComValue_Type_BOOL);
        EXPECT_LE(b.value.boolean, 1);
    }
    EXPECT_EQ(std::string(ComValue_RandomizeToString(ComValue_Type_UI8)).substr(0, 4), "UI8(");
    ComValue parsed;
    // A random value printed and parsed again must be accepted; 42 is the length of a complete
    // UUID text.
    EXPECT_EQ(ComValue_Parse(ComValue_RandomizeToString(ComValue_Type_UUID), &parsed), 42);
}

// ---- wire form ---------------------------------------------------------------------------

TEST(ComValue, WireBytesAndReadBack)
{
    struct Row {
        const char *name;
        ComValue v;
        const char *wire;
        const char *readBack;  // text form after reading the bytes back
    };
    // The wire form is the type code followed by the payload, numbers with the high byte first:
    // UI32 258 is 03, then 00 00 01 02. A STRING has no length and ends at its zero byte. A BUFFER
    // has one length byte and then its data. A BOOL goes out as 1 only when its byte is 1, so a
    // byte of 2 comes back as False.
    const Row rows[] = {
        {"NONE", Make(0), "00", "NONE()"},
        {"UI8", U8(0xAB), "01ab", "UI8(171)"},
        {"UI16", U16(0x1234), "021234", "UI16(4660)"},
        {"UI32", U32(258), "0300000102", "UI32(258)"},
        {"UI64", U64(0x0102030405060708ull), "040102030405060708", "UI64(72623859790382856)"},
        {"I8", S8(-2), "05fe", "I8(-2)"},
        {"I16", S16(-2), "06fffe", "I16(-2)"},
        {"I32", S32(-2), "07fffffffe", "I32(-2)"},
        {"I64", S64(-2), "08fffffffffffffffe", "I64(-2)"},
        {"BOOL true", B(1), "0901", "BOOL(True)"},
        {"BOOL other byte", B(2), "0900", "BOOL(False)"},
        {"FLOAT", F(1.0f), "0a3f800000", "FLOAT(1.00)"},
        {"DOUBLE", D(1.0), "0b3ff0000000000000", "DOUBLE(1.0000)"},
        {"STRING", Str("ab"), "0c616200", "STRING(ab)"},
        {"empty STRING", Str(""), "0c00", "STRING()"},
        {"BUFFER", Bytes(ComValue_Type_BUFFER, {0x0A, 0xFF}), "0d020aff", "BUFFER(0aff)"},
        {"empty BUFFER", Bytes(ComValue_Type_BUFFER, {}), "0d00", "BUFFER()"},
        {"UUID", Bytes(ComValue_Type_UUID, kUuid), "0e00112233445566778899aabbccddeeff",
         "UUID(00112233-4455-6677-8899-aabbccddeeff)"},
        {"E48ID", Bytes(ComValue_Type_E48ID, {1, 2, 3, 4, 5, 6}), "0f010203040506",
         "E48ID(010203040506)"},
        {"MAC", Mac({0xA, 0xB, 0xC, 0xD, 0xE, 0xF}), "100a0b0c0d0e0f", "MAC(0a0b0c0d0e0f)"},
        {"IP travels as its type byte alone", Ip(192, 168, 1, 10), "11", "IP(0.0.0.0)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        OwnedBuffer out;
        ASSERT_EQ(Buffer_AddComValue(&out.b, &row.v), 0);
        EXPECT_EQ(out.Written(), row.wire);

        // The read starts from the literal bytes of the table and not from what was just written,
        // so matching mistakes in writer and reader cannot cancel out.
        FixedBuffer in(FromHex(row.wire));
        // The target holds another type and number first, which the read has to replace
        // completely.
        ComValue back = U32(99);
        ASSERT_EQ(Buffer_ReadComValue(&in.b, &back), 0);
        EXPECT_EQ(Text(back), row.readBack);
        EXPECT_EQ(in.b.unread, 0u);
        // Measuring may store a size in the value it is given, so it works on a copy and leaves
        // the size set by the read untouched.
        ComValue expectSize = back;
        // After a read, STRING and BUFFER carry their real length, "ab" giving 3 with its
        // terminator. The fixed types carry the nominal width in bytes, which makes a BOOL 0.
        if (back.type == ComValue_Type_STRING || back.type == ComValue_Type_BUFFER)
            EXPECT_EQ(back.size, ComValue_GetSize(&expectSize));
        else
            EXPECT_EQ(back.size, ComValue_GetBitSize(back.type) / 8);
    }

    // An invalid code goes as its type byte alone and is refused on reading.
    OwnedBuffer out;
    ComValue invalid = Make(200);
    ASSERT_EQ(Buffer_AddComValue(&out.b, &invalid), 0);
    EXPECT_EQ(out.Written(), "c8");
    ComValue back;
    EXPECT_EQ(Buffer_ReadComValue(&out.b, &back), -3);
    // The type byte is consumed although it was refused, so the read position has moved on after
    // this error.
    EXPECT_EQ(out.b.unread, 0u);
}

TEST(ComValue, WireFloatsAndDoublesMatchPythonStruct)
{
    if (!Test_PythonHas("struct"))
        TEST_PEER_MISSING() << "python3 has no struct module";
    // The set covers values that a decimal detour or a special case could spoil: the largest and
    // the smallest float, negative zero and infinity.
    const float floats[] = {1.0f, -2.5f, 0.1f, 21.5f, 3.4028235e38f, 1e-45f, -0.0f,
                            std::numeric_limits<float>::infinity(), 1.17549435e-38f};
    const double doubles[] = {1.0, -2.5, 0.1, 1.0 / 3.0, 1.7976931348623157e308, 5e-324, -0.0,
                              -std::numeric_limits<double>::infinity(), 123456789.125};
    std::string input;
    std::string ours;
    char line[64];
    for (float f : floats) {
        // Nine significant digits are enough to recover any float exactly, and the seventeen used
        // below are enough for any double. With fewer, Python would pack a neighbouring number.
        std::snprintf(line, sizeof line, "f %.9g\n", static_cast<double>(f));
        input += line;
        OwnedBuffer out;
        ComValue v = F(f);
        ASSERT_EQ(Buffer_AddComValue(&out.b, &v), 0);
        ours += out.Written() + "\n";
    }
    for (double d : doubles) {
        std::snprintf(line, sizeof line, "d %.17g\n", d);
        input += line;
        OwnedBuffer out;
        ComValue v = D(d);
        ASSERT_EQ(Buffer_AddComValue(&out.b, &v), 0);
        ours += out.Written() + "\n";
    }
    // All numbers go through one Python process, one line each, and come back in the same order.
    // The script adds the type codes 10 and 11 itself and packs with the high byte first, so its
    // lines are complete wire forms.
    std::string python = Test_RunPython(
        "import sys, struct\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    kind, text = line.split()\n"
        "    code, fmt = (10, '>f') if kind == 'f' else (11, '>d')\n"
        "    print((bytes([code]) + struct.pack(fmt, float(text))).hex())\n",
        input);
    // This must stop the test on failure, because the loop below relies on one well-formed line
    // for each number.
    ASSERT_EQ(python, ours);

    // And back: Python's bytes read into the same numbers.
    size_t start = 0;
    size_t index = 0;
    // Lines below this count are floats, the ones after it are doubles, which is the order in
    // which the input was built.
    const size_t count = sizeof floats / sizeof floats[0];
    while (start < python.size()) {
        // Every line ends with a newline, the last one included, so the search always finds one
        // and the loop ends exactly at the end of the text.
        size_t end = python.find('\n', start);
        FixedBuffer in(FromHex(python.substr(start, end - start)));
        ComValue v;
        ASSERT_EQ(Buffer_ReadComValue(&in.b, &v), 0);
        // The bytes are compared instead of the numbers, because == treats 0.0 and -0.0 as equal
        // and would miss a lost sign.
        if (index < count)
            EXPECT_EQ(std::memcmp(&v.value.f, &floats[index], sizeof(float)), 0) << index;
        else
            EXPECT_EQ(std::memcmp(&v.value.d, &doubles[index - count], sizeof(double)), 0) << index;
        index++;
        start = end + 1;
    }
    // Makes sure that no line was skipped, which would also have shifted the doubles against their
    // expected values.
    EXPECT_EQ(index, count + sizeof doubles / sizeof doubles[0]);
}

TEST(ComValue, WireStringsAreCutTo127Characters)
{
    const std::string t128(128, 'k');
    OwnedBuffer out;
    ComValue v = Str(t128.c_str());
    ASSERT_EQ(Buffer_AddComValue(&out.b, &v), 0);
    // A record can hold 128 characters, but the wire takes one fewer: the type byte, 127
    // characters and the terminator make 129 bytes.
    EXPECT_EQ(out.b.written, 1u + 127u + 1u);
    ComValue back;
    ASSERT_EQ(Buffer_ReadComValue(&out.b, &back), 0);
    EXPECT_EQ(std::string(back.value.string), t128.substr(0, 127));
    // The size counts the terminator after the 127 characters that arrived, so the round trip
    // shortens the longest text by one.
    EXPECT_EQ(back.size, 128);
}

TEST(ComValue, WireReadFailures)
{
    struct Row {
        const char *name;
        const char *bytes;
        // The code depends on the stage that failed: -2 for an empty buffer, -3 for an unknown
        // type. Short numbers give 1, while a missing BOOL, a STRING without an end and short
        // fixed byte fields give -1. A BUFFER gives 1 for a length that is too large and -1 for
        // missing data.
        int result;
        // The type byte is gone after every failed read that found one, so a read cannot simply be
        // repeated once more data arrives. Short payloads stay: 02 01 leaves one byte. A STRING
        // without its end is consumed whole, and a BUFFER also loses its length byte: 0d 05 01 02
        // leaves two.
        uint32_t unreadAfter;
    };
    const Row rows[] = {
        {"nothing unread", "", -2, 0},
        {"code above 17", "12", -3, 0},
        {"UI16 short", "0201", 1, 1},
        {"UI32 short", "03010203", 1, 3},
        {"UI64 short", "0401020304050607", 1, 7},
        {"I8 missing", "05", 1, 0},
        {"FLOAT short", "0a3f80", 1, 2},
        {"DOUBLE short", "0b3ff0", 1, 2},
        {"BOOL missing", "09", -1, 0},
        {"STRING without NUL", "0c6162", -1, 0},
        {"BUFFER without length", "0d", -1, 0},
        {"BUFFER length 130", "0d82", 1, 0},
        {"BUFFER bytes missing", "0d050102", -1, 2},
        {"UUID short", "0e0011", -1, 2},
        {"MAC short", "100102030405", -1, 5},
        {"E48ID short", "0f01", -1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FixedBuffer in(FromHex(row.bytes));
        ComValue v;
        EXPECT_EQ(Buffer_ReadComValue(&in.b, &v), row.result);
        EXPECT_EQ(in.b.unread, row.unreadAfter);
        // A failed read leaves an empty text or buffer behind, never a partial one. The string
        // member is checked for both types because they share the same payload bytes.
        if (v.type == ComValue_Type_STRING || v.type == ComValue_Type_BUFFER) {
            EXPECT_EQ(v.size, 0);
            EXPECT_STREQ(v.value.string, "");
        }
    }

    FixedBuffer boolean(FromHex("0907"));
    ComValue v;
    ASSERT_EQ(Buffer_ReadComValue(&boolean.b, &v), 0);
    EXPECT_EQ(v.value.boolean, 1);  // any non-zero byte reads as true
    EXPECT_EQ(Buffer_ReadComValue(nullptr, &v), -4);
    EXPECT_EQ(Buffer_LoadFromBuffer(&boolean.b, nullptr), -4);
}

TEST(ComValue, WireStringLongerThanARecordKeepsTheStreamInStep)
{
    // No writer here sends one, but a peer might: the first 128 characters
    // are kept and the value after it still reads from its own first byte.
    std::vector<uint8_t> bytes = {ComValue_Type_STRING};
    bytes.insert(bytes.end(), 200, 'w');
    bytes.push_back(0);
    bytes.push_back(ComValue_Type_UI8);
    bytes.push_back(0x2A);
    // The stream has 204 bytes: the type, 200 characters, the terminator and a two-byte UI8.
    FixedBuffer in(bytes);
    ComValue v;
    ASSERT_EQ(Buffer_ReadComValue(&in.b, &v), 0);
    EXPECT_EQ(std::string(v.value.string), std::string(128, 'w'));
    EXPECT_EQ(v.size, 129);
    // This read succeeds only if the first one consumed all 200 characters and the terminator, not
    // just the 128 it kept.
    ASSERT_EQ(Buffer_ReadComValue(&in.b, &v), 0);
    EXPECT_EQ(Text(v), "UI8(42)");
}

TEST(ComValue, WireSequenceAndLoadFromBuffer)
{
    OwnedBuffer out;
    // Fixed and varying lengths are mixed on purpose: one value that consumes a byte too many or
    // too few would spoil each one after it.
    const ComValue values[] = {Str("Core"), U8(0), Bytes(ComValue_Type_UUID, kUuid), D(-0.5),
                               Make(0), S64(INT64_MIN), Bytes(ComValue_Type_BUFFER,
                               std::vector<uint8_t>(129, 0xEE))};
    for (const ComValue &v : values)
        ASSERT_EQ(Buffer_AddComValue(&out.b, &v), 0);
    // Values come out in the order in which they went in, from the same buffer, so no reset is
    // needed between writing and reading.
    for (const ComValue &v : values) {
        ComValue back;
        ASSERT_EQ(Buffer_ReadComValue(&out.b, &back), 0);
        EXPECT_EQ(ComValue_Compare(&v, &back), 0) << Text(v);
    }
    EXPECT_EQ(out.b.unread, 0u);

    // The payload alone, for a type the reader already knows.
    FixedBuffer in(FromHex("00000102"));
    // The bytes hold no type code, so the type has to be set before the call: it selects how many
    // bytes are read and how.
    ComValue preset = Make(ComValue_Type_UI32);
    ASSERT_EQ(Buffer_LoadFromBuffer(&in.b, &preset), 0);
    EXPECT_EQ(Text(preset), "UI32(258)");
    EXPECT_EQ(preset.size, 4);
}

TEST(ComValue, WireAppendFailureLeavesTheBufferAsItWas)
{
    struct Row {
        const char *name;
        ComValue v;
        uint32_t capacity;
        int result;
    };
    // The capacity includes the two bytes already in the buffer. A UI32 needs 1 + 4 bytes, but a
    // capacity of 4 leaves 2. In the row for BUFFER's bytes three are left: the type and the
    // length fit, the data does not, so what was already written has to be taken back.
    const Row rows[] = {
        {"no room for the type byte", Make(0), 2, -1},
        {"no room for a UI32", U32(1), 4, -1},
        {"no room for a DOUBLE", D(1), 8, -1},
        {"no room for BUFFER's length byte", Bytes(ComValue_Type_BUFFER, {1}), 3, -1},
        {"no room for BUFFER's bytes", Bytes(ComValue_Type_BUFFER, {1, 2, 3}), 5, -1},
        {"no room for a STRING", Str("abcdef"), 6, -1},
        {"no room for a UUID", Bytes(ComValue_Type_UUID, kUuid), 10, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FixedBuffer fixed({0xAA, 0xBB}, row.capacity);
        EXPECT_EQ(Buffer_AddComValue(&fixed.b, &row.v), row.result);
        // Both counters must be back at 2. Otherwise a reader would find a type byte without its
        // payload.
        EXPECT_EQ(fixed.b.written, 2u);
        EXPECT_EQ(fixed.b.unread, 2u);
    }
    // Five bytes are exactly what a UI32 needs, so the check for room must not ask for one more.
    FixedBuffer exact({}, 5);
    ComValue v = U32(7);
    EXPECT_EQ(Buffer_AddComValue(&exact.b, &v), 0);
    EXPECT_EQ(Buffer_AddComValue(nullptr, &v), -3);
}

// A header is checked whole before any of it is read: the measure of a value
// must be exactly what reading it consumes, and 0 wherever reading fails.
TEST(ComValue, WireMeasureAgreesWithReading)
{
    // Each pair of sixes is the character f, so 400 digits make a text of 200 characters. It is
    // longer than a record holds, yet the measure must count all of it.
    std::string longString = "0c" + std::string(400, '6') + "00";  // 200 characters
    std::string fullBuffer = "0d81" + std::string(258, 'e');         // 129 bytes
    // The first group can be read, the second cannot. A new type or a new failure belongs in this
    // list too, so that measuring and reading stay in agreement.
    const std::string rows[] = {
        "00", "01ab", "021234", "0300000102", "040102030405060708", "05fe", "06fffe", "07fffffffe",
        "08fffffffffffffffe", "0901", "0907", "0a3f800000", "0b3ff0000000000000", "0c616200", "0c00",
        "0d020aff", "0d00", "0e00112233445566778899aabbccddeeff", "0f010203040506", "100a0b0c0d0e0f",
        "11", longString, fullBuffer,
        // and what fails to read
        "", "12", "c8", "0201", "03010203", "0401020304050607", "05", "0a3f80", "0b3ff0", "09",
        "0c6162", "0d", "0d82", "0d050102", "0e0011", "100102030405", "0f01",
    };
    for (const std::string &row : rows) {
        SCOPED_TRACE(row.substr(0, 40));
        // Behind two bytes that are not part of it.
        const std::vector<uint8_t> value = FromHex(row);
        const std::vector<uint8_t> bytes = FromHex("aabb" + row);
        FixedBuffer in(bytes);
        // The offset counts from the first unread byte. The two bytes in front would give a wrong
        // result if it were ignored.
        const uint32_t measured = Buffer_MeasureComValue(&in.b, 2);
        EXPECT_EQ(in.b.unread, bytes.size());  // nothing consumed
        // The read has no offset of its own, so the two leading bytes are skipped to start it
        // where the measuring started.
        ASSERT_EQ(Buffer_ForwardRead(&in.b, 2), 0);
        ComValue v;
        const int read = Buffer_ReadComValue(&in.b, &v);
        // The read decides what is expected: its success requires the exact length, any failure
        // requires 0.
        if (read == 0)
            EXPECT_EQ(measured, value.size());
        else
            EXPECT_EQ(measured, 0u) << "read gave " << read;
    }
    EXPECT_EQ(Buffer_MeasureComValue(nullptr, 0), 0u);
    FixedBuffer two(FromHex("0101"));
    EXPECT_EQ(Buffer_MeasureComValue(&two.b, 2), 0u);  // offset at the end
}

// Numbers of 16, 32 and 64 bits and FLOAT follow a Buffer's little-endian read
// order; DOUBLE is read big-endian whatever the order, as the Buffer's own
// readers do.
TEST(ComValue, WireReadsFollowTheBuffersReadOrder)
{
    struct Row {
        const char *bytes;
        const char *text;
    };
    // The bytes are those of the normal wire form with the payload reversed: 34 12 is 0x1234 =
    // 4660. The type code is one byte and is not affected, nor is an I8. The DOUBLE row keeps its
    // usual order.
    const Row rows[] = {
        {"023412", "UI16(4660)"},
        {"0302010000", "UI32(258)"},
        {"040807060504030201", "UI64(72623859790382856)"},
        {"06feff", "I16(-2)"},
        {"0a0000803f", "FLOAT(1.00)"},
        {"0b3ff0000000000000", "DOUBLE(1.0000)"},
        {"05fe", "I8(-2)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.bytes);
        FixedBuffer in(FromHex(row.bytes));
        in.b.littleEndianReads = 1;
        ComValue v;
        ASSERT_EQ(Buffer_ReadComValue(&in.b, &v), 0);
        EXPECT_EQ(Text(v), row.text);
        EXPECT_EQ(in.b.unread, 0u);
    }
}

// A value is written straight into a Buffer that has room for it and through
// the growing appends into one that has not: the same bytes either way.
TEST(ComValue, WireBytesAreTheSameWithAndWithoutRoom)
{
    const ComValue values[] = {Make(0), U8(0xAB), U16(0x1234), U32(258), U64(0x0102030405060708ull), S8(-2),
                               S16(-2), S32(-2), S64(-2), B(1), B(2), F(-2.5f), D(1.0 / 3.0), Str("abc"),
                               Str(std::string(128, 'k').c_str()), Bytes(ComValue_Type_BUFFER, {1, 2, 3}),
                               Bytes(ComValue_Type_UUID, kUuid), Mac({1, 2, 3, 4, 5, 6}),
                               Bytes(ComValue_Type_E48ID, {6, 5, 4, 3, 2, 1}), Ip(10, 0, 0, 1), Make(200)};
    for (const ComValue &v : values) {
        SCOPED_TRACE(Text(v));
        // One byte stands in front in both buffers, so the values are not written at the very
        // start and the offset is tested too.
        FixedBuffer roomy({0x77});
        ASSERT_EQ(Buffer_AddComValue(&roomy.b, &v), 0);
        Buffer tight{};
        // The only byte of this buffer is taken by 0x77, so whatever is appended has to grow it
        // first.
        ASSERT_EQ(Buffer_Allocate(&tight, 1, 1), 0);
        ASSERT_EQ(Buffer_AddUInt8(&tight, 0x77), 0);
        ASSERT_EQ(Buffer_AddComValue(&tight, &v), 0);
        EXPECT_EQ(Hex(tight.memory, tight.written), Hex(roomy.b.memory, roomy.b.written));
        // The unread count must agree as well: equal bytes with a wrong count would still mislead
        // the next reader.
        EXPECT_EQ(tight.unread, roomy.b.unread);
        Buffer_Free(&tight);
    }
}

// Every value copied onto every value held: the copy reads back as the
// original in every form that is written out, the slot form included (129
// bytes for a text or a buffer, so no leftover of a longer held text may
// stand after a copied one).
TEST(ComValue, AssignIsTheCopyInEveryWrittenForm)
{
    const ComValue values[] = {Make(0), U16(0x1234), U64(0x0102030405060708ull), S32(-2), B(1), D(1.0 / 3.0),
                               Str("abc"), Str(std::string(128, 'k').c_str()), Bytes(ComValue_Type_BUFFER, {1, 2, 3}),
                               Bytes(ComValue_Type_BUFFER, std::vector<uint8_t>(129, 0xEE)),
                               Bytes(ComValue_Type_UUID, kUuid), Mac({1, 2, 3, 4, 5, 6}), Ip(10, 0, 0, 1), Make(200)};
    // Gives the wire form as hex. Its buffer has room for the longest value, so the append does
    // not fail for lack of space.
    auto wire = [](const ComValue &v) {
        FixedBuffer out({});
        EXPECT_EQ(Buffer_AddComValue(&out.b, &v), 0);
        return Hex(out.b.memory, out.b.written);
    };
    // Gives the whole payload area as hex and not just the slot's width. The array starts as
    // zeros, so anything else in it was written by the call. A type without a slot form gives
    // "none".
    auto slot = [](const ComValue &v) {
        uint8_t bytes[ComValue_PayloadSize] = {};
        const int n = ComValue_WriteToBuffer(&v, bytes, sizeof bytes);
        return n < 0 ? std::string("none") : Hex(bytes, sizeof bytes);
    };
    // All 14 values meet all 14, their own kind included, so a short text is also copied onto the
    // longest one and a BUFFER onto a STRING.
    for (const ComValue &held : values) {
        for (const ComValue &copied : values) {
            SCOPED_TRACE(Text(copied) + " onto " + Text(held));
            ComValue to = held;
            // The destination comes first.
            ComValue_Assign(&to, &copied);
            EXPECT_EQ(to.type, copied.type);
            EXPECT_EQ(to.size, copied.size);
            EXPECT_EQ(ComValue_Compare(&to, &copied), 0);
            // ComValue_Compare allows a tolerance for DOUBLE and ignores bytes beyond the content,
            // so the written bytes are compared as well.
            EXPECT_EQ(wire(to), wire(copied));
            EXPECT_EQ(slot(to), slot(copied));
            EXPECT_EQ(Text(to), Text(copied));
        }
    }
}

// ---- fixed-slot form ----------------------------------------------------------------------

TEST(ComValue, SlotForm)
{
    struct Row {
        const char *name;
        ComValue v;
        const char *slot;  // hex of the slot (STRING and BUFFER: its first bytes)
        int width;
    };
    // A slot has no type byte and a fixed width per type, with numbers stored high byte first.
    // STRING and BUFFER fill all 129 bytes whatever their content, and the bytes after it are
    // zero. The BUFFER count is not stored, so the caller has to keep it elsewhere. An IP has its
    // four bytes here.
    const Row rows[] = {
        {"NONE", Make(0), "", 0},
        {"UI8", U8(7), "07", 1},
        {"I8", S8(-1), "ff", 1},
        {"BOOL true", B(1), "01", 1},
        {"BOOL other byte", B(3), "00", 1},
        {"UI16", U16(0x1234), "1234", 2},
        {"I16", S16(-2), "fffe", 2},
        {"UI32", U32(258), "00000102", 4},
        {"I32", S32(-2), "fffffffe", 4},
        {"FLOAT", F(1.0f), "3f800000", 4},
        {"IP", Ip(192, 168, 1, 10), "c0a8010a", 4},
        {"UI64", U64(1), "0000000000000001", 8},
        {"I64", S64(-2), "fffffffffffffffe", 8},
        {"DOUBLE", D(1.0), "3ff0000000000000", 8},
        {"UUID", Bytes(ComValue_Type_UUID, kUuid), "00112233445566778899aabbccddeeff", 16},
        {"E48ID", Bytes(ComValue_Type_E48ID, {1, 2, 3, 4, 5, 6}), "010203040506", 6},
        {"MAC", Mac({1, 2, 3, 4, 5, 6}), "010203040506", 6},
        {"STRING", Str("ab"), "61620000", 129},
        {"BUFFER", Bytes(ComValue_Type_BUFFER, {9, 8}), "09080000", 129},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The array is longer than the widest slot, 129 bytes, so there is always a byte behind it
        // whose 0x77 must survive.
        uint8_t slot[140];
        std::memset(slot, 0x77, sizeof slot);
        ASSERT_EQ(ComValue_WriteToBuffer(&row.v, slot, sizeof slot), row.width);
        const std::string expected = row.slot;
        EXPECT_EQ(Hex(slot, expected.size() / 2), expected);
        EXPECT_EQ(slot[row.width], 0x77) << "wrote past the slot";

        // NONE has no smaller size to try, and 0 - 1 would turn into a huge unsigned length.
        if (row.width > 0) {
            ComValue tooSmall = row.v;
            EXPECT_EQ(ComValue_WriteToBuffer(&tooSmall, slot, static_cast<uint32_t>(row.width - 1)), -2);
        }

        // The type has to be set before reading, because the slot itself does not say what it
        // holds.
        ComValue back = Make(row.v.type);
        back.size = 99;
        ASSERT_EQ(ComValue_ReadFromBuffer(&back, slot, static_cast<uint32_t>(row.width)), row.width);
        EXPECT_EQ(back.size, 99);  // a read leaves the size alone
        // The size is put back by hand because comparing a BUFFER uses it as the count, and 99
        // would not match.
        back.size = row.v.size;
        // A BOOL of 3 was written as 0 and comes back as 0, so it is compared with its normalized
        // value and not with the original.
        if (row.v.type == ComValue_Type_BOOL)
            EXPECT_EQ(back.value.boolean, row.v.value.boolean == 1 ? 1 : 0);
        else
            EXPECT_EQ(ComValue_Compare(&row.v, &back), 0);
    }
    uint8_t slot[4];
    // 18 is the first code after the last type, so this checks the edge of the valid range.
    ComValue invalid = Make(18);
    EXPECT_EQ(ComValue_WriteToBuffer(&invalid, slot, sizeof slot), -1);
    EXPECT_EQ(ComValue_ReadFromBuffer(&invalid, slot, sizeof slot), -1);
}

TEST(ComValue, SlotReadOfShortData)
{
    uint8_t source[129];
    std::memset(source, 'm', sizeof source);

    ComValue s = Make(ComValue_Type_STRING);
    EXPECT_EQ(ComValue_ReadFromBuffer(&s, source, 127), -2);
    // 128 bytes are the least a STRING accepts. The result is the full slot width, 129, and not
    // the number of bytes supplied.
    ASSERT_EQ(ComValue_ReadFromBuffer(&s, source, 128), 129);
    EXPECT_EQ(std::string(s.value.string), std::string(128, 'm'));
    // Even a full slot without a terminator leaves the text terminated.
    ASSERT_EQ(ComValue_ReadFromBuffer(&s, source, 129), 129);
    EXPECT_EQ(std::strlen(s.value.string), 128u);

    ComValue b = Make(ComValue_Type_BUFFER);
    // Old bytes are planted, so the zeros found below must come from the read itself.
    std::memset(b.value.buffer, 0x55, sizeof b.value.buffer);
    EXPECT_EQ(ComValue_ReadFromBuffer(&b, source, 16), -2);
    // A BUFFER needs at least 17 bytes, its nominal width, and again the result is 129. The bytes
    // 0 to 16 are copied.
    ASSERT_EQ(ComValue_ReadFromBuffer(&b, source, 17), 129);
    EXPECT_EQ(b.value.buffer[16], 'm');
    EXPECT_EQ(b.value.buffer[17], 0);  // the rest of the slot is zeroed
    EXPECT_EQ(b.value.buffer[128], 0);

    ComValue flag = Make(ComValue_Type_BOOL);
    EXPECT_EQ(ComValue_ReadFromBuffer(&flag, source, 0), -2);
    ComValue wide = Make(ComValue_Type_UI64);
    // Seven bytes are one fewer than a UI64 needs. Fixed types accept no short data.
    EXPECT_EQ(ComValue_ReadFromBuffer(&wide, source, 7), -2);
    ComValue none = Make(ComValue_Type_NONE);
    // NONE has width 0, so a null source with length 0 is valid and nothing is read from it.
    EXPECT_EQ(ComValue_ReadFromBuffer(&none, nullptr, 0), 0);
}

// ComID: packed form, the rules of unpacking, texts and conversions, with the
// unit's device id as the main example.

#include "Libs/ComID.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The device id as the core builds it: the first four bytes of the hardware
// type uuid a3d1e733-06cb-4741-8570-15393e262402, the index, the eth0 MAC.
ComID DeviceId(uint16_t index)
{
    ComID id;
    // The clear comes first because only prefix, mac and number are set below. Kind, valueType and
    // flags stay zero, which is why the expected texts carry zeros in their third and fourth
    // groups.
    ComID_Clear(&id);
    const uint8_t prefix[4] = {0xA3, 0xD1, 0xE7, 0x33};
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(id.prefix, prefix, 4);
    std::memcpy(id.mac, mac, 6);
    // The index is held as a native integer and packs high byte first, so 0x0102 becomes the bytes
    // 01 02.
    id.number = index;
    return id;
}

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

}  // namespace

TEST(ComID, DeviceIdTexts)
{
    ComID id = DeviceId(0);
    EXPECT_STREQ(ComID_ToString(&id), "a3d1e733-0000-0000-0000-001122334455");
    // The text lives in one shared buffer, so a second call overwrites the result of the first.
    // Each text here is compared before the next call.
    EXPECT_EQ(ComID_ToString(&id), g_ComID_StringBuffer);
    EXPECT_STREQ(ComID_ToShortString(&id), "a3d1e733-001122334455");

    ComID indexed = DeviceId(5);
    EXPECT_STREQ(ComID_ToString(&indexed), "a3d1e733-0005-0000-0000-001122334455");
    // The short text drops the three middle groups, so index 0 and index 5 give the same one. It
    // does not identify a record by itself.
    EXPECT_STREQ(ComID_ToShortString(&indexed), "a3d1e733-001122334455");

    ComID big = DeviceId(0xABCD);
    EXPECT_STREQ(ComID_ToString(&big), "a3d1e733-abcd-0000-0000-001122334455");
    // A null record gives an empty string, so the result can be printed without a null check.
    EXPECT_STREQ(ComID_ToString(nullptr), "");
}

TEST(ComID, PackedFormOfEveryField)
{
    ComID id = DeviceId(0x0102);
    id.kind = 9;
    id.valueType = 17;
    id.flags = ComID_Flag0 | ComID_Flag2;
    uint8_t packed[16];
    ComID_Pack(&id, packed);
    // Read in order: prefix a3d1e733, number 0102, kind 09, value type 11 (17 in hex), the
    // reserved byte 00, flags 05 (bits 0 and 2), then the six MAC bytes.
    EXPECT_EQ(Hex(packed, 16), "a3d1e733010209110005001122334455");

    ComID back;
    ComID_Clear(&back);
    ASSERT_EQ(ComID_Unpack(packed, &back), 1);
    EXPECT_EQ(back.number, 0x0102);
    EXPECT_EQ(back.kind, 9u);
    EXPECT_EQ(back.valueType, 17u);
    EXPECT_EQ(back.flags, ComID_Flag0 | ComID_Flag2);
    // ComID_Compare gives 1 for equal records and 0 for different ones, the reverse of
    // ComValue_Compare.
    EXPECT_EQ(ComID_Compare(&id, &back), 1);
}

TEST(ComID, UnpackRules)
{
    struct Row {
        const char *name;
        uint8_t kind;
        uint8_t valueType;
        uint8_t reserved;
        uint8_t flags;
        int accepted;
    };
    // An accepted form has a kind up to 9, a value type up to 17 that is zero when the kind is
    // zero, a zero byte 8, and flags within the low three bits. Each refused row breaks just one
    // of these.
    const Row rows[] = {
        {"all zero", 0, 0, 0, 0, 1},
        {"kind 9 with a value type", 9, 17, 0, 0, 1},
        {"kind 10", 10, 0, 0, 0, 0},
        {"value type 18", 1, 18, 0, 0, 0},
        {"value type without a kind", 0, 3, 0, 0, 0},
        {"byte 8 not zero", 1, 0, 1, 0, 0},
        {"flags 7 sets all three", 1, 0, 0, 7, 1},
        {"flags 8", 1, 0, 0, 8, 0},
        {"flags 0x80", 1, 0, 0, 0x80, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t packed[16];
        // Every row starts from a valid packed form with number 3, so bytes 6 to 9, overwritten
        // below, alone decide the outcome.
        ComID source = DeviceId(3);
        ComID_Pack(&source, packed);
        packed[6] = row.kind;
        packed[7] = row.valueType;
        packed[8] = row.reserved;
        packed[9] = row.flags;

        // The target starts with number 77 while the packed form holds 3, so a write to the record
        // can be told from none.
        ComID id = DeviceId(77);
        const ComID before = id;
        EXPECT_EQ(ComID_Unpack(packed, &id), row.accepted);
        if (row.accepted) {
            EXPECT_EQ(id.number, 3);
            EXPECT_EQ(id.kind, row.kind);
            EXPECT_EQ(id.valueType, row.valueType);
        } else {
            // The raw bytes are compared because ComID_Compare sees only what packs and would miss
            // a change in the upper bits of a field.
            EXPECT_EQ(std::memcmp(&id, &before, sizeof id), 0) << "a refused form changed the record";
        }
    }

    // The table loop does not look at the flags, so this checks that the value 7 turns into all
    // three flag bits.
    uint8_t packed[16] = {};
    packed[6] = 1;
    packed[9] = 7;
    ComID id;
    ASSERT_EQ(ComID_Unpack(packed, &id), 1);
    EXPECT_EQ(id.flags, ComID_Flag0 | ComID_Flag1 | ComID_Flag2);
}

TEST(ComID, Parse)
{
    ComID id;
    ComID_Clear(&id);
    // Hex digits are accepted in upper case too, though ComID_ToString writes lower case.
    ASSERT_EQ(ComID_Parse("A3D1E733-0005-0000-0000-001122334455", &id), 1);
    ComID expected = DeviceId(5);
    EXPECT_EQ(ComID_Compare(&id, &expected), 1);

    // A text must have exactly 36 characters with its dashes in place, and its bytes must then
    // pass the rules of unpacking: the third group 0003 means kind 0 with value type 3, which is
    // refused.
    const char *refused[] = {
        "a3d1e733-0005-0000-0000-00112233445",    // 35 characters
        "a3d1e733-0005-0000-0000-0011223344556",  // 37 characters
        "a3d1e733-0005-0000-0000-001122334455.x", // something after it
        "a3d1e7330-005-0000-0000-001122334455",   // a dash out of place
        "a3d1e733-0005-0003-0000-001122334455",   // value type without a kind
        "a3d1e733-0005-0000-0008-001122334455",   // flags byte 8
        "a3d1e733-0005-0000-0000-00112233445g",
    };
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        ComID other = DeviceId(9);
        EXPECT_EQ(ComID_Parse(text, &other), 0);
    }
    EXPECT_EQ(ComID_Parse(nullptr, &id), 0);
}

TEST(ComID, CompareSetAndCopy)
{
    ComID a = DeviceId(1);
    ComID b = DeviceId(2);
    EXPECT_EQ(ComID_Compare(&a, &b), 0);
    // ComID_Set takes the destination first, ComID_Copy the source first. Both take two ComID
    // pointers, so swapped arguments would still compile.
    ComID_Set(&b, &a);
    EXPECT_EQ(ComID_Compare(&a, &b), 1);

    ComID c;
    ComID_Clear(&c);
    ComID_Copy(&a, &c);  // source first
    EXPECT_EQ(ComID_Compare(&a, &c), 1);
    // A null source leaves the destination as it was in both functions, which the comparison after
    // these two calls confirms.
    ComID_Copy(nullptr, &c);
    ComID_Set(&c, nullptr);
    EXPECT_EQ(ComID_Compare(&a, &c), 1);
    EXPECT_EQ(ComID_Compare(&a, nullptr), 0);

    // Only the packed form counts: bits that do not pack do not differ.
    ComID d = a;
    d.kind = 0x100;  // its low byte is 0
    EXPECT_EQ(ComID_Compare(&a, &d), 1);
}

TEST(ComID, ConversionsToAndFromUuidAndComValue)
{
    ComID id = DeviceId(5);
    uuid u;
    uuid_Clear(&u);
    ComID_ToUUID(&id, &u);
    EXPECT_STREQ(u.text, "a3d1e733-0005-0000-0000-001122334455");

    ComValue v;
    ComValue_Clear(&v);
    // The result equals the length of the UUID text below: 5 characters for "UUID(", 36 for the
    // uuid and 1 for the closing parenthesis.
    EXPECT_EQ(ComID_ToComValue(&id, &v), 42);
    EXPECT_EQ(v.type, ComValue_Type_UUID);
    EXPECT_EQ(std::memcmp(v.value.id, u.data, 16), 0);
    EXPECT_STREQ(ComValue_ToString(&v), "UUID(a3d1e733-0005-0000-0000-001122334455)");
    EXPECT_EQ(ComID_ToComValue(nullptr, &v), -1);

    ComID back;
    ComID_Clear(&back);
    // The destination is the first argument here, whereas ComID_ToComValue takes its source first.
    EXPECT_EQ(ComID_FromComValue(&back, &v), 0);
    EXPECT_EQ(ComID_Compare(&id, &back), 1);

    ComValue other;
    ComValue_SetUInt8(&other, 1);
    EXPECT_EQ(ComID_FromComValue(&back, &other), -2);
    v.value.id[8] = 1;  // breaks the reserved byte
    EXPECT_EQ(ComID_FromComValue(&back, &v), -3);
    // Neither the wrong type nor the refused bytes touched the record, which still equals the one
    // read before.
    EXPECT_EQ(ComID_Compare(&id, &back), 1);
    EXPECT_EQ(ComID_FromComValue(nullptr, &v), -1);
}

TEST(ComID, BufferForm)
{
    Buffer b{};
    // Four bytes are allocated and sixteen appended, so the append has to grow the buffer.
    ASSERT_EQ(Buffer_Allocate(&b, 4, 1), 0);
    ComID id = DeviceId(5);
    ASSERT_EQ(Buffer_AddComID(&b, &id), 0);
    EXPECT_EQ(Hex(b.memory, b.written), "a3d1e733000500000000001122334455");
    EXPECT_EQ(Buffer_AddComID(&b, nullptr), -3);

    ComID back;
    ComID_Clear(&back);
    ASSERT_EQ(Buffer_ReadComID(&b, &back), 0);
    EXPECT_EQ(ComID_Compare(&id, &back), 1);
    EXPECT_EQ(b.unread, 0u);

    // Too short: nothing consumed. Refused: the 16 bytes are consumed.
    uint8_t packed[16];
    ComID_Pack(&id, packed);
    ASSERT_EQ(Buffer_AddBuffer(&b, packed, 15), 0);
    EXPECT_EQ(Buffer_ReadComID(&b, &back), -1);
    EXPECT_EQ(b.unread, 15u);
    // Without the reset the 15 bytes left over would sit in front of the next form, and the read
    // would start in the wrong place.
    Buffer_Reset(&b);
    packed[8] = 0xFF;
    ASSERT_EQ(Buffer_AddBuffer(&b, packed, 16), 0);
    // This extra byte is a marker: one unread byte after the refused read means that exactly 16
    // were consumed.
    ASSERT_EQ(Buffer_AddUInt8(&b, 0x42), 0);
    EXPECT_EQ(Buffer_ReadComID(&b, &back), -3);
    EXPECT_EQ(b.unread, 1u);
    EXPECT_EQ(Buffer_ReadComID(nullptr, &back), -2);

    uint8_t room[10];
    Buffer fixed{};
    // This buffer uses the caller's 10 bytes and cannot grow, so a 16-byte form does not fit.
    ASSERT_EQ(Buffer_Set(&fixed, room, sizeof room), 0);
    EXPECT_EQ(Buffer_AddComID(&fixed, &id), -1);
    Buffer_Free(&b);
}

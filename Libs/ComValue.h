// ComValue: the one typed value of the system.
//
// Every header field of a device-protocol message, every point value, every
// time-series sample and every session function or channel is a ComValue: a
// fixed-size record of one of 18 types. It has a text form (the type name and
// the value in parentheses, "STRING(Core)", "UI8(0)") for configuration, logs
// and session addressing; a wire form inside a Buffer (a type byte and the
// payload, numbers big-endian) for the device protocol and the
// microcontroller link; and a fixed-slot form for the time-series store.
// A record is plain data copied by value; it owns nothing and no operation
// allocates. Text results go to the shared g_StringBuffer (wString.h) and last
// until that buffer's next user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <jansson.h>

#include "Libs/Buffer.h"
#include "Libs/uuid.h"

// Type codes; codes above 17 are invalid and behave like NONE.
enum ComValue_Type : uint8_t {
    ComValue_Type_NONE = 0,
    ComValue_Type_UI8 = 1,
    ComValue_Type_UI16 = 2,
    ComValue_Type_UI32 = 3,
    ComValue_Type_UI64 = 4,
    ComValue_Type_I8 = 5,
    ComValue_Type_I16 = 6,
    ComValue_Type_I32 = 7,
    ComValue_Type_I64 = 8,
    ComValue_Type_BOOL = 9,
    ComValue_Type_FLOAT = 10,
    ComValue_Type_DOUBLE = 11,
    ComValue_Type_STRING = 12,
    ComValue_Type_BUFFER = 13,
    ComValue_Type_UUID = 14,
    ComValue_Type_E48ID = 15,
    ComValue_Type_MAC = 16,
    ComValue_Type_IP = 17,
};

constexpr uint8_t ComValue_Type_Count = 18;
// Payload bytes of a record; also the most a BUFFER holds.
constexpr uint32_t ComValue_PayloadSize = 129;
// Characters a STRING holds (payload byte 128 is always its terminator).
constexpr uint32_t ComValue_StringMax = 128;

// The type names ("NONE", "UI8", ... "IP"), indexed by type code.
extern const char *const ComValue_Type_PRI[ComValue_Type_Count];
// Sizes in bits, indexed by type code. The time-series store derives its slot
// widths from these, including STRING 1024 (128 bytes) and BUFFER 136 (17).
extern const uint16_t ComValue_Type_BitSize[ComValue_Type_Count];

// A record that is all zero is NONE.
struct ComValue {
    uint8_t type;  // a ComValue_Type code
    uint8_t size;  // payload bytes: the count for BUFFER (0..129); informative otherwise
    // The value in the host's own representation; byte order matters only on
    // the wire and in slots.
    union alignas(8) {
        uint8_t ui8;
        uint16_t ui16;
        uint32_t ui32;
        uint64_t ui64;
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        uint8_t boolean;   // 1 true, 0 false
        float f;
        double d;
        char string[ComValue_PayloadSize];   // NUL-terminated, at most 128 characters
        uint8_t buffer[ComValue_PayloadSize];
        uint8_t id[16];    // UUID
        uint8_t e48id[6];
        uint8_t mac[6];
        uint8_t ip[4];     // a.b.c.d, first byte first
        uint8_t bytes[ComValue_PayloadSize];
    } value;
};

// The value that ComValue_QuickParse fills.
extern ComValue g_ComValue;

// ---- types ------------------------------------------------------------------------

// The type's name; "UNKNOWN" for codes above 17.
const char *ComValue_Type_ToString(uint8_t type);

// The code whose name equals the text exactly (case included); 0 (NONE) when
// none does or no text is given.
uint8_t ComValue_Type_Parse(const char *name);

// The table size in bits of a type code; 0 for codes above 17.
uint32_t ComValue_GetBitSize(uint8_t type);

// Returns 1 for UI8..I64, FLOAT and DOUBLE, else 0 (also for no value).
int ComValue_IsNumber(const ComValue *v);

// ---- setting ------------------------------------------------------------------------

// Zeroes the whole record (NONE).
void ComValue_Clear(ComValue *v);

// The copies of the message headers, which every frame makes several times
// over. A value of a known type other than STRING and BUFFER (a short type)
// means nothing beyond its first ComValue_ShortBytes bytes. ComValue_Assign
// does what *to = *from does, moving only those bytes when the value held
// and the value copied are both short, and the whole record otherwise (so a
// text or a buffer is always copied whole, and never lands on the leftovers
// of another).
constexpr uint32_t ComValue_ShortBytes = 24;  // type, size and 16 payload bytes
static_assert(offsetof(ComValue, value) + 16 == ComValue_ShortBytes, "payload offset");
inline bool ComValue_IsShortType(uint8_t type)
{
    return type < ComValue_Type_Count && type != ComValue_Type_STRING && type != ComValue_Type_BUFFER;
}
inline void ComValue_Assign(ComValue *to, const ComValue *from)
{
    if (to == from)
        return;
    if (ComValue_IsShortType(from->type) && ComValue_IsShortType(to->type))
        std::memcpy((void *)to, (const void *)from, ComValue_ShortBytes);
    else
        *to = *from;
}

// Clears the record and makes it UI8 with size 1.
void ComValue_SetUInt8(ComValue *v, uint8_t byte);

// Clears the record and makes it the STRING text with size length + 1.
// Returns 0; -1 when the text is longer than 128 characters and allowCut is 0
// (nothing changed; with allowCut the first 128 are kept); -2 when the value
// or the text is missing.
int ComValue_SetString(ComValue *v, const char *text, int allowCut);

// ---- text form --------------------------------------------------------------------

// The text form, type name and value in parentheses ("UI8(0)", "BOOL(True)",
// "FLOAT(21.50)", "IP(192.168.1.10)"), in g_StringBuffer; "NULL()" for no value.
const char *ComValue_ToString(const ComValue *v);

// The value text alone, in g_StringBuffer. As ComValue_ToString except that
// BOOL gives "true"/"false" and NONE, invalid codes and no value give "".
const char *ComValue_ToString_ex(const ComValue *v);

// Reads a text form. The type name is everything before the first '(' and
// must match exactly; the value text runs to the first ')' after it and must
// be read completely. Characters after the ')' are not looked at. The output
// (may be none, to test a text) is written only on success.
// Returns the number of characters through the ')' (positive), or:
//   -1 no text; -2 no '('; -3 type name not 1..15 characters; -4 unknown name;
//   -5 no ')'. Then by type, "nothing read" / "text left over":
//   UI8 -6/-7, UI16 -8/-9, UI32 -10/-11, UI64 -12/-13,
//   I8 -14/-15, I16 -16/-17, I32 -18/-19, I64 -20/-21,
//   BOOL -22 (4 characters, not true/True), -23 (5, not false/False), -24
//   (other length), FLOAT -25/-26, DOUBLE -27/-28, BUFFER -29 (never read),
//   UUID -30, E48ID -31/-32, MAC -33/-34, IP -35 (not four numbers)/-36.
int ComValue_Parse(const char *text, ComValue *out);

// Parses into g_ComValue and returns it, valid until the next call; none when
// the text does not parse (logged at ERR under the tag "ComValue").
ComValue *ComValue_QuickParse(const char *text);

// Clears the output and parses the text form held in the object's string
// member name (the output may be none).
// Returns the result of ComValue_Parse; -1 when the member is missing or not
// a string.
int ComValue_ParseJSON(json_t *object, const char *name, ComValue *out);

// ---- comparison and arithmetic ---------------------------------------------------

// Returns 0 when the values are equal, 1 when they differ. Values of
// different types differ (UI8 1 and UI16 1), except FLOAT against DOUBLE,
// which compare as numbers within 0.01 (a FLOAT first) or 0.0001 (a DOUBLE
// first); two FLOATs are equal within 0.01, two DOUBLEs within 0.0001. NaN
// equals NaN only. Two missing values are equal; one missing value differs.
int ComValue_Compare(const ComValue *a, const ComValue *b);

// Writes a - b into the payload of out (its type is left alone) in the common
// type: integers modulo their width, FLOAT and DOUBLE as differences, BOOL 1
// when the bytes differ; NONE and the types from STRING on write nothing.
// Returns 0; 1 when the types differ; -1 when a value is missing.
int ComValue_GetDelta(const ComValue *a, const ComValue *b, ComValue *out);

// Adds delta in the value's own type, through double: 8- and 16-bit integers
// keep the low bits of the sum (a UI16 at 65535 plus 1 is 0), a sum below
// zero gives an unsigned type 0, UI32, I32 and the 64-bit types saturate at
// their limits, FLOAT and DOUBLE add; BOOL and the non-numeric types are
// unchanged.
void ComValue_Increment(ComValue *v, double delta);

// ComValue_Increment with -n.
void ComValue_Decrement(ComValue *v, int32_t n);

// Multiplies in the value's own type, with the rules of ComValue_Increment.
void ComValue_Multiply(ComValue *v, double factor);

// ---- conversion -------------------------------------------------------------------------
// Integers from FLOAT and DOUBLE are truncated toward zero and saturate at the
// target's limits (a negative number or NaN into an unsigned type gives 0, NaN
// into a signed type 0). UI64 and I64 give their low 32 bits to the 32-bit
// forms; signed types are sign-extended. STRING, NONE, BUFFER, UUID, E48ID,
// MAC, IP and no value give 0.

// UI*: 1 when not zero; I*: 1 when above zero; BOOL: the stored byte; FLOAT
// and DOUBLE: 0 below 1.0, else 1; STRING: 1 for exactly "true" or "True".
uint8_t ComValue_ToBool(const ComValue *v);
float ComValue_ToFloat(const ComValue *v);
double ComValue_ToDouble(const ComValue *v);
int32_t ComValue_ToInt32(const ComValue *v);
uint32_t ComValue_ToUInt32(const ComValue *v);
int64_t ComValue_ToInt64(const ComValue *v);
uint64_t ComValue_ToUInt64(const ComValue *v);

// makeFloat non-zero: the value becomes FLOAT holding number. Otherwise the
// number is stored into the current type: UI8/UI16/UI32 through unsigned 32
// bits (low bits kept), UI64 unsigned 64, I8/I16/I32 through signed 32 (low
// bits kept), I64 signed 64, BOOL 1 unless the number is below 1.0, FLOAT and
// DOUBLE the number, STRING its "%2.2f" text; other types are unchanged. The
// size field is left alone.
void ComValue_SetFloat(ComValue *v, float number, int makeFloat);

// The same with DOUBLE; a STRING takes the "%2.4lf" text.
void ComValue_SetDouble(ComValue *v, double number, int makeDouble);

// Converts source into target's current type (ComValue_ToUInt32 for
// UI8/UI16/UI32 with low bits kept, ComValue_ToUInt64, ComValue_ToInt32,
// ComValue_ToInt64, ComValue_ToBool, ComValue_ToFloat, ComValue_ToDouble, and
// for STRING the first 128 characters of the source's ComValue_ToString_ex
// text). The target's type and size field stay as they were.
// Returns 0; -1 when the target's type takes no conversion (nothing changed);
// -2 when a value is missing.
int ComValue_SetSmart(ComValue *target, const ComValue *source);

// ---- sizes, uuids and random values ------------------------------------------------

// The payload size in bytes: NONE and invalid codes 0, BOOL 1, STRING its
// length + 1 (cut at 128 characters first), BUFFER the size field (at most
// 129), every other type its table size, which is also stored in the size
// field. 0 for no value.
uint32_t ComValue_GetSize(ComValue *v);

// Returns 0 with the uuid set to the value's 16 bytes (text refreshed); -1 no
// uuid record; -2 the value is not a UUID.
int ComValue_ToUUID(const ComValue *v, uuid *u);

// Sets the type code and fills the payload from a new random uuid: 1, 2, 4, 8,
// 16 or 6 bytes by type; BOOL 1 when the first random byte is above 128, else
// 0; NONE, STRING and BUFFER get no payload. The size field is left alone.
void ComValue_Randomize(ComValue *v, uint8_t type);

// The text form of a random value of that type (in g_StringBuffer).
const char *ComValue_RandomizeToString(uint8_t type);

// ---- wire form (Buffer) -----------------------------------------------------------------
// One type byte, then: NONE, IP and invalid codes nothing; UI8/I8 1 byte;
// 16-, 32- and 64-bit integers big-endian; BOOL 1 byte (1 or 0); FLOAT and
// DOUBLE big-endian IEEE 754; STRING at most 127 characters and a NUL; BUFFER
// a length byte and the bytes; UUID 16 bytes; E48ID and MAC 6 bytes.

// Appends the wire form. On failure nothing of the value stays appended.
// Returns 0; -1 the type byte or BUFFER's length byte did not fit, or the
// payload found no room; -2 out of memory for the payload; -3 a missing
// Buffer or value.
int Buffer_AddComValue(Buffer *b, const ComValue *v);

// Reads one wire-form value into out (cleared first).
// Returns 0; -2 nothing unread (nothing consumed); -4 a missing Buffer or
// output; else the result of Buffer_LoadFromBuffer. Any non-zero result
// fails the whole message or record being read.
int Buffer_ReadComValue(Buffer *b, ComValue *out);

// The bytes of the wire-form value that starts offset bytes past the read
// cursor, type byte included: what Buffer_ReadComValue would consume there
// on success. 0 where Buffer_ReadComValue would fail (and for no Buffer).
// Nothing is consumed; a header can be checked whole before it is read.
uint32_t Buffer_MeasureComValue(const Buffer *b, uint32_t offset);

// Reads the payload of the type preset in v; the size field becomes the table
// size (for STRING its length + 1, for BUFFER the count read).
// Returns 0, or:
//   -3 a code above 17; 1 a number with fewer bytes unread than its width
//   (nothing of it consumed); -1 BOOL, BUFFER's length byte, UUID, E48ID or
//   MAC with too few bytes unread, a STRING whose data ends before its NUL
//   (text cleared, the bytes taken stay consumed), or a BUFFER whose bytes
//   are missing; 1 a BUFFER length above 129 (size 0); -4 a missing Buffer or
//   value. A wire STRING longer than 128 characters keeps its first 128 and
//   is consumed through its NUL.
int Buffer_LoadFromBuffer(Buffer *b, ComValue *v);

// ---- fixed-slot form ----------------------------------------------------------------------
// Only the payload, in a slot of fixed width: NONE 0, UI8, I8 and BOOL 1,
// 16-bit 2, 32-bit, FLOAT and IP 4, 64-bit and DOUBLE 8, UUID 16, E48ID and
// MAC 6, STRING and BUFFER 129 (the raw payload area). Numbers big-endian.

// Writes the slot into dest (room bytes).
// Returns the slot width; -1 a code above 17; -2 room smaller than the slot;
// -3 a missing value or destination.
int ComValue_WriteToBuffer(const ComValue *v, void *dest, uint32_t room);

// Reads the slot of the type preset in v from src (available bytes); the size
// field is left alone. STRING and BUFFER take 129 bytes, or what is available
// with the rest zeroed; a STRING keeps its terminator at byte 128.
// Returns the slot width; -1 a code above 17; -2 fewer bytes available than
// the table size in bytes (at least 1 for BOOL; STRING 128, BUFFER 17); -3 a
// missing value or source.
int ComValue_ReadFromBuffer(ComValue *v, const void *src, uint32_t available);

// ComValue: text, wire and slot forms, comparison, conversion and arithmetic.

#include "Libs/ComValue.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Libs/JSON/jansson_extend.h"
#include "Libs/VLog/VLog.h"
#include "Libs/hex.h"
#include "Libs/wString.h"

// Implements a tagged value: a type code, a size and a payload union, where the type decides which
// union member is read. Text such as "UI8(7)" goes through ComValue_Parse and ParseValue and back
// through ValueText. The wire form puts a type byte before the payload, while the slot form has no
// type byte and needs the type set before reading. Conversions and arithmetic keep the target's
// type and pass through double or the widening readers. Printed results share g_StringBuffer, so
// each must be used or copied before the next call that writes there.
const char *const ComValue_Type_PRI[ComValue_Type_Count] = {
    "NONE", "UI8",   "UI16",   "UI32",   "UI64",   "I8",   "I16",   "I32",  "I64",
    "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP",
};

// Indexed by type code, so its order must match ComValue_Type_PRI and the type constants. Divided
// by 8, it gives 128 for STRING, 17 for BUFFER and 0 for BOOL. These are not the sizes such values
// occupy in a slot or on the wire, which is why those types have cases of their own further down.
const uint16_t ComValue_Type_BitSize[ComValue_Type_Count] = {
    0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32,
};

// Holds the result of ComValue_QuickParse. It is shared by all callers, and a pointer to it shows
// the newest successful parse.
ComValue g_ComValue;

namespace {

const char s_Tag[] = "ComValue";

bool IsValidType(uint8_t type)
{
    return type < ComValue_Type_Count;
}

// Whole bytes from the bit table. BOOL's single bit divides down to 0, so callers that need its
// byte handle BOOL themselves; an invalid type also gives 0, which keeps the table index in range.
uint8_t TableBytes(uint8_t type)
{
    return IsValidType(type) ? static_cast<uint8_t>(ComValue_Type_BitSize[type] / 8) : 0;
}

// A BUFFER's count as far as the payload can hold it: a size field that was
// set by hand beyond the payload must not make anyone read past the record.
uint32_t BufferCount(const ComValue *v)
{
    return v->size > ComValue_PayloadSize ? ComValue_PayloadSize : v->size;
}

// The view borrows the record's bytes and ends at the first NUL or after ComValue_StringMax
// characters, so a record without a terminator is still read within its bounds.
std::string_view StringText(const ComValue *v)
{
    return std::string_view(v->value.string, strnlen(v->value.string, ComValue_StringMax));
}

// ---- conversions from floating point ---------------------------------------------------
// Out-of-range conversions saturate; NaN gives 0.

int32_t SaturateInt32(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 2147483648.0)
        return INT32_MAX;
    // Values between -2147483649 and -2147483648 truncate toward zero to INT32_MIN, so they may go
    // to the cast. The bound is one lower than the minimum for that reason, and casting anything
    // at or below it would be undefined.
    if (d <= -2147483649.0)
        return INT32_MIN;
    return static_cast<int32_t>(d);
}

uint32_t SaturateUInt32(double d)
{
    // Anything above -1 truncates to 0, so -0.5 can be cast; from -1 down the cast would be
    // undefined and 0 is returned instead.
    if (std::isnan(d) || d <= -1.0)
        return 0;
    if (d >= 4294967296.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(d);
}

int64_t SaturateInt64(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775808.0)
        return INT64_MAX;
    // Unlike the 32-bit case, the bound is the minimum itself: at this magnitude neighbouring
    // doubles are more than 1 apart, so no double lies between the minimum and one below it. The
    // minimum itself is exact and goes through the cast.
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

uint64_t SaturateUInt64(double d)
{
    if (std::isnan(d) || d <= -1.0)
        return 0;
    // UINT64_MAX has no exact double, so the test is against 2^64, the first value that does not
    // fit.
    if (d >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(d);
}

// ---- value text ---------------------------------------------------------------------------

// Room for any value text: the longest is a DOUBLE's (below 320
// characters), then a full BUFFER's 258 hex digits.
constexpr size_t kValueTextSize = 400;

// The lower-case hex of the bytes into out (room for 2 * count + 1).
void PutHex(char *out, const uint8_t *bytes, uint32_t count)
{
    const char *hex = hex_toString(bytes, count);  // writes g_StringBuffer
    if (!hex) {
        out[0] = '\0';
        return;
    }
    // The extra byte takes the terminator along. The copy moves the text out of the shared buffer,
    // which ComValue_ToString then overwrites with its own result.
    std::memcpy(out, hex, 2 * static_cast<size_t>(count) + 1);
}

// Writes the value text of ComValue_ToString into out (kValueTextSize
// bytes); exForm selects the lower-case BOOL words of ComValue_ToString_ex.
// Uses g_StringBuffer on the way, so out must not be that buffer.
void ValueText(const ComValue *v, bool exForm, char *out)
{
    const size_t size = kValueTextSize;
    out[0] = '\0';
    switch (v->type) {
    case ComValue_Type_UI8:
        std::snprintf(out, size, "%u", static_cast<unsigned>(v->value.ui8));
        break;
    case ComValue_Type_UI16:
        std::snprintf(out, size, "%u", static_cast<unsigned>(v->value.ui16));
        break;
    case ComValue_Type_UI32:
        std::snprintf(out, size, "%" PRIu32, v->value.ui32);
        break;
    case ComValue_Type_UI64:
        std::snprintf(out, size, "%" PRIu64, v->value.ui64);
        break;
    case ComValue_Type_I8:
        std::snprintf(out, size, "%i", static_cast<int>(v->value.i8));
        break;
    case ComValue_Type_I16:
        std::snprintf(out, size, "%i", static_cast<int>(v->value.i16));
        break;
    case ComValue_Type_I32:
        std::snprintf(out, size, "%" PRIi32, v->value.i32);
        break;
    case ComValue_Type_I64:
        std::snprintf(out, size, "%" PRIi64, v->value.i64);
        break;
    case ComValue_Type_BOOL:
        // A boolean byte counts as true when it is exactly 1; any other stored value prints as
        // false.
        if (exForm)
            std::snprintf(out, size, "%s", v->value.boolean == 1 ? "true" : "false");
        else
            std::snprintf(out, size, "%s", v->value.boolean == 1 ? "True" : "False");
        break;
    case ComValue_Type_FLOAT:
        // The precision is lost in the text: a FLOAT of 1.239 prints as "1.24", so parsing the
        // text back does not restore the stored value. DOUBLE has the same limit at four decimals.
        std::snprintf(out, size, "%2.2f", static_cast<double>(v->value.f));
        break;
    case ComValue_Type_DOUBLE:
        std::snprintf(out, size, "%2.4lf", v->value.d);
        break;
    case ComValue_Type_STRING: {
        std::string_view text = StringText(v);
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
        break;
    }
    case ComValue_Type_BUFFER:
        // The capped count bounds the output: 129 bytes give 258 digits, which fit in
        // kValueTextSize.
        PutHex(out, v->value.buffer, BufferCount(v));
        break;
    case ComValue_Type_UUID:
        uuid_ToString(v->value.id, out);
        break;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC:
        PutHex(out, v->value.mac, 6);
        break;
    case ComValue_Type_IP:
        std::snprintf(out, size, "%u.%u.%u.%u", v->value.ip[0], v->value.ip[1], v->value.ip[2],
                      v->value.ip[3]);
        break;
    default:
        break;  // NONE and invalid codes have no value text
    }
}

// ---- number reading -----------------------------------------------------------------------

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // 99 is above every base in use, so one comparison with the base rejects letters, punctuation
    // and the terminator alike. Letters beyond 'f' get values of 16 or more and fail the same way.
    return 99;
}

// Reads an integer the way the formatted text reading does: blanks skipped,
// an optional sign, then digits. With anyBase, "0x"/"0X" starts hexadecimal
// and a leading "0" octal; otherwise the digits are decimal. The magnitude is
// kept modulo 2^64 and a '-' negates it, so a narrower target keeps the low
// bits. Returns the characters consumed, 0 when no digit was read.
size_t ReadInteger(const char *s, bool anyBase, uint64_t *out)
{
    size_t i = 0;
    while (IsBlank(s[i]))
        i++;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        i++;
    }
    unsigned base = 10;
    if (anyBase && s[i] == '0') {
        // The prefix is taken when a hex digit follows it. "0x1F" reads as 31, while "0xg" falls
        // to octal, reads the "0" and leaves "xg" behind.
        if ((s[i + 1] == 'x' || s[i + 1] == 'X') && DigitValue(s[i + 2]) < 16) {
            base = 16;
            i += 2;
        } else {
            // The index stays on the leading zero, so a lone "0" counts as a digit read and is not
            // reported as empty input. "010" gives 8, and "08" stops after the zero.
            base = 8;
        }
    }
    // Marks where digits begin, so blanks, a sign or a prefix alone do not count as a number.
    size_t digitsStart = i;
    uint64_t magnitude = 0;
    while (DigitValue(s[i]) < static_cast<int>(base)) {
        magnitude = magnitude * base + static_cast<uint64_t>(DigitValue(s[i]));
        i++;
    }
    if (i == digitsStart)
        return 0;
    *out = negative ? (~magnitude + 1) : magnitude;
    // The count includes leading blanks and the sign. ReadWholeInteger compares it with the full
    // length, so blanks before a number are accepted and blanks after it are left over.
    return i;
}

// Reads the whole value text (length characters) as an integer. The value
// text ends at a ')', which no integer reading takes, so it is read in place.
// Returns 0, 1 nothing read, 2 text left over.
int ReadWholeInteger(const char *text, size_t length, bool anyBase, uint64_t *out)
{
    size_t used = ReadInteger(text, anyBase, out);
    if (used == 0)
        return 1;
    // For " 42" the count is 3 and matches. For "42 " it is 2 against a length of 3, which gives
    // 2.
    return used == length ? 0 : 2;
}

// Reads a floating-point number over the whole value text in place. Only a
// "nan(...)" form can carry the reading past the closing ')'; cut at the ')',
// that text reads as "nan" with the rest left over.
// Returns 0, 1 nothing read, 2 text left over.
template <typename Number, Number (*Read)(const char *, char **)>
int ReadWholeFloating(const char *text, size_t length, Number *out)
{
    char *end = nullptr;
    Number n = Read(text, &end);
    if (end == text)
        return 1;
    // Pointer equality demands that the number end exactly at the closing parenthesis. On either
    // failure *out is left alone. The C reading functions follow the process locale's decimal
    // point, so a text with '.' depends on it.
    if (end != text + length)
        return 2;
    *out = n;
    return 0;
}

float ReadFloat(const char *text, char **end)
{
    return std::strtof(text, end);
}

double ReadDouble(const char *text, char **end)
{
    return std::strtod(text, end);
}

// Reads the value text (length characters, ended by the ')') into v, whose
// type is set. Returns 0 or the type's error code.
int ParseValue(const char *text, size_t length, ComValue *v)
{
    uint64_t n = 0;
    switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_UI16:
    case ComValue_Type_UI32:
    case ComValue_Type_UI64:
    case ComValue_Type_I8:
    case ComValue_Type_I16:
    case ComValue_Type_I32:
    case ComValue_Type_I64: {
        // The signed types also accept hexadecimal and octal, the unsigned ones decimal digits
        // only. "I32(0x10)" gives 16, while "UI32(0x10)" stops after the 0 and fails with -11.
        const bool isSigned = v->type >= ComValue_Type_I8;
        // Errors pair up by type: UI8 -6/-7 through I64 -20/-21.
        const int firstError = -6 - 2 * (v->type - ComValue_Type_UI8);
        int r = ReadWholeInteger(text, length, isSigned, &n);
        if (r == 1)
            return firstError;
        if (r == 2)
            return firstError - 1;
        // Signed and unsigned types of one width share a case, because the low bits of the
        // modulo-2^64 result are already the two's complement pattern. For "I8(-1)" the low byte
        // is 0xFF, which the i8 member reads as -1.
        switch (v->type) {
        case ComValue_Type_UI8:
        case ComValue_Type_I8:
            v->value.ui8 = static_cast<uint8_t>(n);
            break;
        case ComValue_Type_UI16:
        case ComValue_Type_I16:
            v->value.ui16 = static_cast<uint16_t>(n);
            break;
        case ComValue_Type_UI32:
        case ComValue_Type_I32:
            v->value.ui32 = static_cast<uint32_t>(n);
            break;
        default:
            v->value.ui64 = n;
            break;
        }
        return 0;
    }
    case ComValue_Type_BOOL: {
        const std::string_view word(text, length);
        // The length picks the word to expect and with it the error code: "tru3" gives -22,
        // "fals3" -23 and a word of any other length -24.
        if (length == 4) {
            if (word != "true" && word != "True")
                return -22;
            v->value.boolean = 1;
            return 0;
        }
        if (length == 5) {
            if (word != "false" && word != "False")
                return -23;
            v->value.boolean = 0;
            return 0;
        }
        return -24;
    }
    case ComValue_Type_FLOAT: {
        int r = ReadWholeFloating<float, ReadFloat>(text, length, &v->value.f);
        return r == 0 ? 0 : (r == 1 ? -25 : -26);
    }
    case ComValue_Type_DOUBLE: {
        int r = ReadWholeFloating<double, ReadDouble>(text, length, &v->value.d);
        return r == 0 ? 0 : (r == 1 ? -27 : -28);
    }
    case ComValue_Type_STRING: {
        // A longer text is cut to ComValue_StringMax characters without an error. The terminator
        // always has room, since the array reaches index ComValue_StringMax.
        size_t count = length < ComValue_StringMax ? length : ComValue_StringMax;
        std::memcpy(v->value.string, text, count);
        v->value.string[count] = '\0';
        return 0;
    }
    case ComValue_Type_BUFFER:
        // A BUFFER has a printed form but no parsed one: the text that ComValue_ToString makes for
        // it cannot be read back.
        return -29;
    case ComValue_Type_UUID: {
        // The uuid reading never goes past 36 characters; one more tells it
        // whether the text went on.
        char head[38];
        size_t count = length < 37 ? length : 37;
        std::memcpy(head, text, count);
        head[count] = '\0';
        uuid id;
        if (uuid_Parse(&id, head) != 0)
            return -30;
        std::memcpy(v->value.id, id.data, sizeof v->value.id);
        return 0;
    }
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
        // Read in place: the ')' is no hex digit, so no pair reaches past it.
        const bool mac = v->type == ComValue_Type_MAC;
        int consumed = 0;
        uint8_t bytes[6];
        int count = hex_parse_string(text, bytes, sizeof bytes, &consumed);
        // Fewer than six bytes is a bad value; six bytes followed by more text is reported
        // separately by the length check below.
        if (count < 6)
            return mac ? -33 : -31;
        if (static_cast<size_t>(consumed) != length)
            return mac ? -34 : -32;
        std::memcpy(v->value.mac, bytes, sizeof bytes);
        return 0;
    }
    case ComValue_Type_IP: {
        size_t pos = 0;
        for (int i = 0; i < 4; i++) {
            if (i > 0) {
                if (pos >= length || text[pos] != '.')
                    return -35;
                pos++;
            }
            size_t used = ReadInteger(text + pos, false, &n);
            if (used == 0)
                return -35;
            v->value.ip[i] = static_cast<uint8_t>(n);
            pos += used;
        }
        // ComValue_Parse hands in a local record, so addresses partly stored before an error do
        // not reach the caller.
        return pos == length ? 0 : -36;
    }
    default:
        return 0;  // NONE: the value text is ignored
    }
}

// ---- storing numbers into a type -------------------------------------------------------

// Stores a number into the value's current type (the converting setters and
// the arithmetic). formatString is the text format a STRING takes, or none
// to leave a STRING alone.
void StoreNumber(ComValue *v, double d, const char *formatString)
{
    // The type picks the conversion and is never changed, nor is size. For the 8- and 16-bit types
    // the 32-bit saturation comes first and then the low bits are kept, so 300 stored into a UI8
    // gives 44, while -5 gives 0.
    switch (v->type) {
    case ComValue_Type_UI8:
        v->value.ui8 = static_cast<uint8_t>(SaturateUInt32(d));
        break;
    case ComValue_Type_UI16:
        v->value.ui16 = static_cast<uint16_t>(SaturateUInt32(d));
        break;
    case ComValue_Type_UI32:
        v->value.ui32 = SaturateUInt32(d);
        break;
    case ComValue_Type_UI64:
        v->value.ui64 = SaturateUInt64(d);
        break;
    case ComValue_Type_I8:
        v->value.i8 = static_cast<int8_t>(SaturateInt32(d));
        break;
    case ComValue_Type_I16:
        v->value.i16 = static_cast<int16_t>(SaturateInt32(d));
        break;
    case ComValue_Type_I32:
        v->value.i32 = SaturateInt32(d);
        break;
    case ComValue_Type_I64:
        v->value.i64 = SaturateInt64(d);
        break;
    case ComValue_Type_BOOL:
        // Values below 1 are false, so 0.5 gives 0. NaN fails the comparison and gives 1.
        v->value.boolean = d < 1.0 ? 0 : 1;
        break;
    case ComValue_Type_FLOAT:
        v->value.f = static_cast<float>(d);
        break;
    case ComValue_Type_DOUBLE:
        v->value.d = d;
        break;
    case ComValue_Type_STRING:
        if (formatString) {
            // Zeroing the whole array first removes the tail of a longer old text, which the slot
            // form would otherwise copy out.
            std::memset(v->value.string, 0, sizeof v->value.string);
            std::snprintf(v->value.string, ComValue_StringMax + 1, formatString, d);
        }
        break;
    default:
        break;
    }
}

// Arithmetic in the value's own type through double.
void Recompute(ComValue *v, double (*op)(double, double), double operand)
{
    // BOOL, STRING and the byte types are left unchanged. This is also why the format passed below
    // can be none: a STRING never gets that far.
    if (!v || !ComValue_IsNumber(v))
        return;
    // A UI8 of 5 plus -10 gives -5 and is stored as 0. For 64-bit integers the way through double
    // keeps 53 significant bits, so larger values can lose their low digits even when the operand
    // is 0.
    StoreNumber(v, op(ComValue_ToDouble(v), operand), nullptr);
}

double Add(double a, double b)
{
    return a + b;
}

double Multiply(double a, double b)
{
    return a * b;
}

// Floating-point equality within a tolerance. Equal values (infinities
// included) are equal; NaN equals only NaN, so a change into or out of NaN
// is seen; otherwise |a - b| is held against the tolerance.
bool FloatsDiffer(float a, float b, float tolerance, bool inclusive)
{
    if (std::isnan(a) || std::isnan(b))
        return !(std::isnan(a) && std::isnan(b));
    // This test must come before the subtraction: infinity minus infinity is NaN, and NaN compares
    // false with the tolerance.
    if (a == b)
        return false;
    float delta = std::fabs(a - b);
    // inclusive decides the edge. A difference exactly equal to the tolerance counts as a change
    // between values of one type, but not between a FLOAT and a DOUBLE.
    return inclusive ? delta >= tolerance : delta > tolerance;
}

bool DoublesDiffer(double a, double b, double tolerance, bool inclusive)
{
    if (std::isnan(a) || std::isnan(b))
        return !(std::isnan(a) && std::isnan(b));
    if (a == b)
        return false;
    double delta = std::fabs(a - b);
    return inclusive ? delta >= tolerance : delta > tolerance;
}

}  // namespace

// ---- types ------------------------------------------------------------------------

const char *ComValue_Type_ToString(uint8_t type)
{
    return IsValidType(type) ? ComValue_Type_PRI[type] : "UNKNOWN";
}

// An exact, case-sensitive match against the printed names. The result NONE stands for the name
// "NONE", an unknown name and a missing one, so a caller cannot tell these apart.
uint8_t ComValue_Type_Parse(const char *name)
{
    if (!name)
        return ComValue_Type_NONE;
    for (uint8_t t = 0; t < ComValue_Type_Count; t++) {
        if (std::strcmp(name, ComValue_Type_PRI[t]) == 0)
            return t;
    }
    return ComValue_Type_NONE;
}

uint32_t ComValue_GetBitSize(uint8_t type)
{
    return IsValidType(type) ? ComValue_Type_BitSize[type] : 0;
}

int ComValue_IsNumber(const ComValue *v)
{
    if (!v)
        return 0;
    // The range test relies on the eight integer codes being consecutive, UI8 through I64. BOOL
    // follows them directly and is not a number here.
    return (v->type >= ComValue_Type_UI8 && v->type <= ComValue_Type_I64) ||
                   v->type == ComValue_Type_FLOAT || v->type == ComValue_Type_DOUBLE
               ? 1
               : 0;
}

// ---- setting ------------------------------------------------------------------------

void ComValue_Clear(ComValue *v)
{
    if (v)
        std::memset(v, 0, sizeof *v);
}

void ComValue_SetUInt8(ComValue *v, uint8_t byte)
{
    if (!v)
        return;
    // Clearing first leaves no bytes of an earlier, wider value in the payload.
    ComValue_Clear(v);
    v->type = ComValue_Type_UI8;
    v->size = 1;
    v->value.ui8 = byte;
}

int ComValue_SetString(ComValue *v, const char *text, int allowCut)
{
    if (!v || !text)
        return -2;
    // Looking one character past the limit is enough to tell a text that fits from one that does
    // not, without walking a long text to its end.
    size_t length = strnlen(text, ComValue_StringMax + 1);
    if (length > ComValue_StringMax) {
        if (!allowCut)
            return -1;
        length = ComValue_StringMax;
    }
    // The clear supplies the terminator for the copy below. It also means that text must not point
    // into v, because its characters would be wiped before they are copied. A refused text returns
    // earlier and leaves v unchanged.
    ComValue_Clear(v);
    v->type = ComValue_Type_STRING;
    std::memcpy(v->value.string, text, length);
    // The size counts the terminator: "abc" gives 4, and a text at the limit gives 129.
    v->size = static_cast<uint8_t>(length + 1);
    return 0;
}

// ---- text form --------------------------------------------------------------------

const char *ComValue_ToString(const ComValue *v)
{
    if (!v) {
        std::snprintf(g_StringBuffer, sizeof g_StringBuffer, "NULL()");
        return g_StringBuffer;
    }
    // The value text is built in a local array because the hex types pass through g_StringBuffer,
    // which is also the destination of the final print.
    char value[kValueTextSize];
    ValueText(v, false, value);
    // NONE prints as "NONE()" and an invalid code as "UNKNOWN()".
    std::snprintf(g_StringBuffer, sizeof g_StringBuffer, "%s(%s)", ComValue_Type_ToString(v->type),
                  value);
    return g_StringBuffer;
}

const char *ComValue_ToString_ex(const ComValue *v)
{
    char value[kValueTextSize];
    // Starts empty so that a missing record prints as the empty text, where ComValue_ToString
    // gives "NULL()".
    value[0] = '\0';
    if (v)
        ValueText(v, true, value);
    std::snprintf(g_StringBuffer, sizeof g_StringBuffer, "%s", value);
    return g_StringBuffer;
}

// Works on a copy and stores it only at the end, so a failed parse leaves out unchanged. A missing
// out turns the call into a check. Codes -1 to -5 concern the frame of name and parentheses, lower
// ones the value text.
int ComValue_Parse(const char *text, ComValue *out)
{
    if (!text)
        return -1;
    const char *open = std::strchr(text, '(');
    if (!open)
        return -2;
    const size_t nameLength = static_cast<size_t>(open - text);
    if (nameLength < 1 || nameLength > 15)
        return -3;
    // The name runs from the first character to the parenthesis, so a leading blank becomes part
    // of it and the type is not found.
    const std::string_view name(text, nameLength);
    uint8_t type = ComValue_Type_Count;
    for (uint8_t t = 0; t < ComValue_Type_Count; t++) {
        if (name == ComValue_Type_PRI[t]) {
            type = t;
            break;
        }
    }
    if (type == ComValue_Type_Count)
        return -4;
    // The first ')' ends the value, whatever the type. "STRING(a)b)" therefore yields "a" and
    // returns 9, and a text containing ')' does not survive printing and parsing.
    const char *close = std::strchr(open + 1, ')');
    if (!close)
        return -5;

    ComValue parsed;
    ComValue_Clear(&parsed);
    parsed.type = type;
    // The size comes from the table and not from the text: a parsed STRING gets 128 and a BOOL 0.
    // ComValue_GetSize measures the real text length.
    parsed.size = TableBytes(type);
    int r = ParseValue(open + 1, static_cast<size_t>(close - open - 1), &parsed);
    if (r != 0)
        return r;
    if (out)
        *out = parsed;
    // The number of characters used, through the ')': "UI8(7)" gives 6. Text after it is not
    // examined, so a caller can continue parsing from there.
    return static_cast<int>(close - text + 1);
}

ComValue *ComValue_QuickParse(const char *text)
{
    // On failure g_ComValue keeps its earlier value, but the caller gets none instead of a pointer
    // to it.
    int r = ComValue_Parse(text, &g_ComValue);
    if (r < 0) {
        VLOG(VLOG_ERR, s_Tag, "ComValue_QuickParse: Failed to parse string: \"%s\" error: %i",
             text ? text : "(null)", r);
        return nullptr;
    }
    return &g_ComValue;
}

int ComValue_ParseJSON(json_t *object, const char *name, ComValue *out)
{
    // Cleared before the lookup, so after any failure out is an empty NONE value and not the
    // previous one.
    ComValue_Clear(out);
    const char *text = nullptr;
    if (jansson_extend_getStringValueByName(object, name, &text) != 0 || !text)
        return -1;
    return ComValue_Parse(text, out);
}

// ---- comparison and arithmetic ---------------------------------------------------

int ComValue_Compare(const ComValue *a, const ComValue *b)
{
    // Two missing values are equal; one missing value differs from any record.
    if (!a || !b)
        return a == b ? 0 : 1;
    if (a->type != b->type) {
        // The first argument's type selects the tolerance, so order matters. A FLOAT of 1.005
        // against a DOUBLE of 1.0 is within 0.01 and equal; with the arguments swapped the limit
        // is 0.0001 and they differ.
        if (a->type == ComValue_Type_FLOAT && b->type == ComValue_Type_DOUBLE)
            return FloatsDiffer(a->value.f, static_cast<float>(b->value.d), 0.01f, false) ? 1 : 0;
        if (a->type == ComValue_Type_DOUBLE && b->type == ComValue_Type_FLOAT)
            return DoublesDiffer(a->value.d, static_cast<double>(b->value.f), 0.0001, false) ? 1
                                                                                              : 0;
        return 1;
    }
    // Integers are compared through the unsigned member of their width, which is enough for
    // equality because both sides have the same type.
    switch (a->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
    case ComValue_Type_BOOL:
        return a->value.ui8 != b->value.ui8 ? 1 : 0;
    case ComValue_Type_UI16:
    case ComValue_Type_I16:
        return a->value.ui16 != b->value.ui16 ? 1 : 0;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
        return a->value.ui32 != b->value.ui32 ? 1 : 0;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
        return a->value.ui64 != b->value.ui64 ? 1 : 0;
    case ComValue_Type_FLOAT:
        return FloatsDiffer(a->value.f, b->value.f, 0.01f, true) ? 1 : 0;
    case ComValue_Type_DOUBLE:
        return DoublesDiffer(a->value.d, b->value.d, 0.0001, true) ? 1 : 0;
    case ComValue_Type_STRING:
        // Bytes behind the terminator do not count, nor does the size field, so a parsed text
        // equals one set by ComValue_SetString.
        return StringText(a) == StringText(b) ? 0 : 1;
    case ComValue_Type_BUFFER:
        // The raw size fields must match first; the capped count then limits how many bytes are
        // compared.
        if (a->size != b->size)
            return 1;
        return std::memcmp(a->value.buffer, b->value.buffer, BufferCount(a)) != 0 ? 1 : 0;
    case ComValue_Type_UUID:
        return std::memcmp(a->value.id, b->value.id, 16) != 0 ? 1 : 0;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC:
        return std::memcmp(a->value.mac, b->value.mac, 6) != 0 ? 1 : 0;
    case ComValue_Type_IP:
        return std::memcmp(a->value.ip, b->value.ip, 4) != 0 ? 1 : 0;
    default:
        return 0;  // NONE, and two equal invalid codes
    }
}

int ComValue_GetDelta(const ComValue *a, const ComValue *b, ComValue *out)
{
    if (!a || !b || !out)
        return -1;
    // Unlike ComValue_Compare, a FLOAT and a DOUBLE are not mixed here, since the difference has
    // no single member to go into.
    if (a->type != b->type)
        return 1;
    // Only the payload of out is written. Its type and size stay as the caller set them, so they
    // must already match a for the result to be read properly.
    switch (a->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
        // The subtraction wraps in the type's width: 3 - 5 stores 254, which an I8 reads as -2.
        // One unsigned subtraction thus serves both signs.
        out->value.ui8 = static_cast<uint8_t>(a->value.ui8 - b->value.ui8);
        break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16:
        out->value.ui16 = static_cast<uint16_t>(a->value.ui16 - b->value.ui16);
        break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
        out->value.ui32 = a->value.ui32 - b->value.ui32;
        break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
        out->value.ui64 = a->value.ui64 - b->value.ui64;
        break;
    case ComValue_Type_BOOL:
        // For a BOOL the difference is 1 when the two bytes differ, without a direction.
        out->value.boolean = a->value.boolean != b->value.boolean ? 1 : 0;
        break;
    case ComValue_Type_FLOAT:
        out->value.f = a->value.f - b->value.f;
        break;
    case ComValue_Type_DOUBLE:
        out->value.d = a->value.d - b->value.d;
        break;
    default:
        // The remaining types have no difference: 0 is still returned and out is untouched.
        break;
    }
    return 0;
}

void ComValue_Increment(ComValue *v, double delta)
{
    Recompute(v, Add, delta);
}

void ComValue_Decrement(ComValue *v, int32_t n)
{
    // Converted to double before negating, so INT32_MIN becomes +2147483648 without integer
    // overflow.
    ComValue_Increment(v, -static_cast<double>(n));
}

void ComValue_Multiply(ComValue *v, double factor)
{
    Recompute(v, Multiply, factor);
}

// ---- conversion -------------------------------------------------------------------------

uint8_t ComValue_ToBool(const ComValue *v)
{
    if (!v)
        return 0;
    // The rule depends on the type: unsigned values are true when not zero, signed ones when above
    // zero, and floating ones from 1 up. The same bits therefore give 1 as UI8 255 and 0 as I8 -1.
    // A NaN is not below 1 and gives 1.
    switch (v->type) {
    case ComValue_Type_UI8:
        return v->value.ui8 != 0;
    case ComValue_Type_UI16:
        return v->value.ui16 != 0;
    case ComValue_Type_UI32:
        return v->value.ui32 != 0;
    case ComValue_Type_UI64:
        return v->value.ui64 != 0;
    case ComValue_Type_I8:
        return v->value.i8 > 0;
    case ComValue_Type_I16:
        return v->value.i16 > 0;
    case ComValue_Type_I32:
        return v->value.i32 > 0;
    case ComValue_Type_I64:
        return v->value.i64 > 0;
    case ComValue_Type_BOOL:
        // The stored byte is passed on as it is, without the test against 1 that the numeric
        // conversions make.
        return v->value.boolean;
    case ComValue_Type_FLOAT:
        return v->value.f < 1.0f ? 0 : 1;
    case ComValue_Type_DOUBLE:
        return v->value.d < 1.0 ? 0 : 1;
    case ComValue_Type_STRING: {
        std::string_view text = StringText(v);
        // Exactly these two words are true; "1" and "TRUE" are not.
        return text == "true" || text == "True";
    }
    default:
        return 0;
    }
}

double ComValue_ToDouble(const ComValue *v)
{
    if (!v)
        return 0.0;
    switch (v->type) {
    case ComValue_Type_UI8:
        return v->value.ui8;
    case ComValue_Type_UI16:
        return v->value.ui16;
    case ComValue_Type_UI32:
        return v->value.ui32;
    case ComValue_Type_UI64:
        // Integers above 2^53 are rounded to the nearest representable double.
        return static_cast<double>(v->value.ui64);
    case ComValue_Type_I8:
        return v->value.i8;
    case ComValue_Type_I16:
        return v->value.i16;
    case ComValue_Type_I32:
        return v->value.i32;
    case ComValue_Type_I64:
        return static_cast<double>(v->value.i64);
    case ComValue_Type_BOOL:
        return v->value.boolean == 1 ? 1.0 : 0.0;
    case ComValue_Type_FLOAT:
        return v->value.f;
    case ComValue_Type_DOUBLE:
        return v->value.d;
    default:
        // Text and byte types count as 0; a STRING holding "12" is not parsed.
        return 0.0;
    }
}

float ComValue_ToFloat(const ComValue *v)
{
    if (!v)
        return 0.0f;
    // Integers go straight to the nearest float, without rounding twice
    // through double.
    switch (v->type) {
    case ComValue_Type_UI32:
        return static_cast<float>(v->value.ui32);
    case ComValue_Type_UI64:
        return static_cast<float>(v->value.ui64);
    case ComValue_Type_I32:
        return static_cast<float>(v->value.i32);
    case ComValue_Type_I64:
        return static_cast<float>(v->value.i64);
    case ComValue_Type_FLOAT:
        return v->value.f;
    default:
        // The 8- and 16-bit integers arrive here too: both double and float hold them exactly, so
        // no rounding occurs on the way.
        return static_cast<float>(ComValue_ToDouble(v));
    }
}

static bool IsFloating(const ComValue *v)
{
    return v && (v->type == ComValue_Type_FLOAT || v->type == ComValue_Type_DOUBLE);
}

int32_t ComValue_ToInt32(const ComValue *v)
{
    // Floating values must branch off before the unsigned route, which turns negatives into 0. A
    // DOUBLE of -3.7 gives -3 here.
    if (IsFloating(v))
        return SaturateInt32(ComValue_ToDouble(v));
    // Integers pass as a bit pattern: an I8 of -1 is widened to 0xFFFFFFFF and comes back as -1,
    // while a UI32 of 4000000000 becomes -294967296.
    return static_cast<int32_t>(ComValue_ToUInt32(v));
}

uint32_t ComValue_ToUInt32(const ComValue *v)
{
    if (!v)
        return 0;
    switch (v->type) {
    case ComValue_Type_UI8:
        return v->value.ui8;
    case ComValue_Type_UI16:
        return v->value.ui16;
    case ComValue_Type_UI32:
        return v->value.ui32;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
        // The low 32 bits are kept without saturation, so 2^32 + 5 gives 5. Floating values, by
        // contrast, saturate.
        return static_cast<uint32_t>(v->value.ui64);
    case ComValue_Type_I8:
        // Widening through the signed type copies the sign bit upward, which ComValue_ToInt32
        // depends on to recover negative numbers.
        return static_cast<uint32_t>(static_cast<int32_t>(v->value.i8));
    case ComValue_Type_I16:
        return static_cast<uint32_t>(static_cast<int32_t>(v->value.i16));
    case ComValue_Type_I32:
        return static_cast<uint32_t>(v->value.i32);
    case ComValue_Type_BOOL:
        return v->value.boolean == 1 ? 1 : 0;
    case ComValue_Type_FLOAT:
    case ComValue_Type_DOUBLE:
        return SaturateUInt32(ComValue_ToDouble(v));
    default:
        return 0;
    }
}

int64_t ComValue_ToInt64(const ComValue *v)
{
    // Same split as in ComValue_ToInt32: negative floating values would become 0 on the unsigned
    // route.
    if (IsFloating(v))
        return SaturateInt64(ComValue_ToDouble(v));
    return static_cast<int64_t>(ComValue_ToUInt64(v));
}

uint64_t ComValue_ToUInt64(const ComValue *v)
{
    if (!v)
        return 0;
    switch (v->type) {
    case ComValue_Type_UI8:
        return v->value.ui8;
    case ComValue_Type_UI16:
        return v->value.ui16;
    case ComValue_Type_UI32:
        return v->value.ui32;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
        return v->value.ui64;
    case ComValue_Type_I8:
        // Sign extension to 64 bits, so the low 8, 16 or 32 bits and the signed reading of the
        // whole both give the original number.
        return static_cast<uint64_t>(static_cast<int64_t>(v->value.i8));
    case ComValue_Type_I16:
        return static_cast<uint64_t>(static_cast<int64_t>(v->value.i16));
    case ComValue_Type_I32:
        return static_cast<uint64_t>(static_cast<int64_t>(v->value.i32));
    case ComValue_Type_BOOL:
        return v->value.boolean == 1 ? 1 : 0;
    case ComValue_Type_FLOAT:
    case ComValue_Type_DOUBLE:
        return SaturateUInt64(ComValue_ToDouble(v));
    default:
        return 0;
    }
}

void ComValue_SetFloat(ComValue *v, float number, int makeFloat)
{
    if (!v)
        return;
    // With makeFloat the record becomes a FLOAT whatever it was; without it the number is
    // converted into the type already there. The size field is not updated in either case.
    if (makeFloat) {
        v->type = ComValue_Type_FLOAT;
        v->value.f = number;
        return;
    }
    StoreNumber(v, static_cast<double>(number), "%2.2f");
}

void ComValue_SetDouble(ComValue *v, double number, int makeDouble)
{
    if (!v)
        return;
    if (makeDouble) {
        v->type = ComValue_Type_DOUBLE;
        v->value.d = number;
        return;
    }
    // A STRING target receives the number as text with four decimals, where ComValue_SetFloat
    // writes two.
    StoreNumber(v, number, "%2.4lf");
}

int ComValue_SetSmart(ComValue *target, const ComValue *source)
{
    if (!target || !source)
        return -2;
    // The target's type stays and decides the conversion. Narrow integers take the low bits of the
    // 32-bit result, so a source of 300 gives 44 in a UI8. A STRING or byte-type source gives 0
    // for the numeric targets.
    switch (target->type) {
    case ComValue_Type_UI8:
        target->value.ui8 = static_cast<uint8_t>(ComValue_ToUInt32(source));
        return 0;
    case ComValue_Type_UI16:
        target->value.ui16 = static_cast<uint16_t>(ComValue_ToUInt32(source));
        return 0;
    case ComValue_Type_UI32:
        target->value.ui32 = ComValue_ToUInt32(source);
        return 0;
    case ComValue_Type_UI64:
        target->value.ui64 = ComValue_ToUInt64(source);
        return 0;
    case ComValue_Type_I8:
        target->value.i8 = static_cast<int8_t>(ComValue_ToInt32(source));
        return 0;
    case ComValue_Type_I16:
        target->value.i16 = static_cast<int16_t>(ComValue_ToInt32(source));
        return 0;
    case ComValue_Type_I32:
        target->value.i32 = ComValue_ToInt32(source);
        return 0;
    case ComValue_Type_I64:
        target->value.i64 = ComValue_ToInt64(source);
        return 0;
    case ComValue_Type_BOOL:
        target->value.boolean = ComValue_ToBool(source);
        return 0;
    case ComValue_Type_FLOAT:
        target->value.f = ComValue_ToFloat(source);
        return 0;
    case ComValue_Type_DOUBLE:
        target->value.d = ComValue_ToDouble(source);
        return 0;
    case ComValue_Type_STRING: {
        // The text is taken before the target changes: target and source may
        // be the same record.
        char text[kValueTextSize];
        ValueText(source, true, text);
        // Long value text is cut to the record's limit, as with the 258 digits of a full BUFFER.
        // The memset below supplies the terminator, and the size field is left as it was.
        size_t length = strnlen(text, ComValue_StringMax);
        std::memset(target->value.string, 0, sizeof target->value.string);
        std::memcpy(target->value.string, text, length);
        return 0;
    }
    default:
        // NONE, BUFFER, UUID, E48ID, MAC and IP targets accept nothing, not even a source of their
        // own type, and stay unchanged.
        return -1;
    }
}

// ---- sizes, uuids and random values ------------------------------------------------

uint32_t ComValue_GetSize(ComValue *v)
{
    if (!v || !IsValidType(v->type))
        return 0;
    switch (v->type) {
    case ComValue_Type_NONE:
        return 0;
    case ComValue_Type_BOOL:
        return 1;
    case ComValue_Type_STRING:
        // Bounds the strlen below even when the array was filled to its last byte. "abc" then
        // measures 4 with its terminator.
        v->value.string[ComValue_StringMax] = '\0';
        return static_cast<uint32_t>(std::strlen(v->value.string)) + 1;
    case ComValue_Type_BUFFER:
        return BufferCount(v);
    default:
        v->size = TableBytes(v->type);
        return v->size;
    }
}

int ComValue_ToUUID(const ComValue *v, uuid *u)
{
    if (!u)
        return -1;
    if (!v || v->type != ComValue_Type_UUID)
        return -2;
    // Reached only for a UUID value, whose 16 payload bytes are all in use.
    uuid_Set(u, v->value.id);
    return 0;
}

void ComValue_Randomize(ComValue *v, uint8_t type)
{
    if (!v)
        return;
    v->type = type;
    uuid random;
    // One generated uuid supplies up to 16 bytes, enough for the widest type filled here; narrower
    // types take its first bytes.
    uuid_Generate(&random);
    size_t count = 0;
    switch (type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
        count = 1;
        break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16:
        count = 2;
        break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    // Raw bits are stored rather than a number in a range, so a FLOAT or DOUBLE can also come out
    // as NaN or infinity.
    case ComValue_Type_FLOAT:
    case ComValue_Type_IP:
        count = 4;
        break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE:
        count = 8;
        break;
    case ComValue_Type_UUID:
        count = 16;
        break;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC:
        count = 6;
        break;
    case ComValue_Type_BOOL:
        // Bytes 129 to 255 give 1 and 0 to 128 give 0.
        v->value.boolean = random.data[0] > 128 ? 1 : 0;
        break;
    default:
        // STRING, BUFFER, NONE and invalid codes get the new type while the old payload stays.
        break;
    }
    if (count > 0)
        std::memcpy(v->value.bytes, random.data, count);
}

const char *ComValue_RandomizeToString(uint8_t type)
{
    ComValue v;
    // Needed because ComValue_Randomize leaves some payloads and the size untouched; a STRING then
    // prints as an empty text instead of stack contents.
    ComValue_Clear(&v);
    ComValue_Randomize(&v, type);
    return ComValue_ToString(&v);
}

// ---- wire form (Buffer) -----------------------------------------------------------------

namespace {

// What the wire form carries after the type byte: a number of width bytes
// (big-endian), or bytes, or for a BUFFER its count byte and then its bytes.
struct WireParts {
    uint32_t n = 0;                  // payload bytes after the type (and count) byte
    uint64_t bits = 0;               // a number's bits when bytes is none
    const uint8_t *bytes = nullptr;  // the payload when it is not a number
    bool counted = false;            // a count byte goes in front (BUFFER)
    bool text = false;               // the last byte is the terminator (STRING)
};

// A number of W bytes, most significant first.
template <int W>
inline void PutBigEndian(uint8_t *p, uint64_t v)
{
    // Filled from the last byte backwards while the value shifts down: 0x1234 in two bytes writes
    // 0x34 to p[1], then 0x12 to p[0].
    for (int i = W - 1; i >= 0; i--) {
        p[i] = (uint8_t)(v & 0xFFu);
        v >>= 8;
    }
}

// Describes the payload once so that both write paths of Buffer_AddComValue send the same bytes.
// The bytes pointer refers into v, so the result must not outlive the record or a change to it.
WireParts PartsOf(const ComValue *v)
{
    WireParts w;
    switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
        w.n = 1;
        w.bits = v->value.ui8;
        break;
    case ComValue_Type_BOOL:
        w.n = 1;
        w.bits = v->value.boolean == 1 ? 1 : 0;
        break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16:
        w.n = 2;
        w.bits = v->value.ui16;
        break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT: {
        uint32_t u;
        // Copying the bits avoids a numeric conversion, so a FLOAT travels as its exact pattern in
        // the same four bytes as an integer.
        std::memcpy(&u, &v->value, sizeof u);
        w.n = 4;
        w.bits = u;
        break;
    }
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE:
        w.n = 8;
        std::memcpy(&w.bits, &v->value, sizeof w.bits);
        break;
    case ComValue_Type_STRING:
        // The wire carries at most 127 characters of a text, and its NUL.
        w.n = (uint32_t)strnlen(v->value.string, ComValue_StringMax - 1) + 1;
        w.bytes = (const uint8_t *)v->value.string;
        // The byte at n - 1 may still be a character when the record holds 128 of them, so the
        // writer must put the NUL there itself.
        w.text = true;
        break;
    case ComValue_Type_BUFFER:
        w.n = BufferCount(v);
        w.bytes = v->value.buffer;
        w.counted = true;
        break;
    case ComValue_Type_UUID:
        w.n = 16;
        w.bytes = v->value.id;
        break;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC:
        w.n = 6;
        w.bytes = v->value.mac;
        break;
    default:
        break;  // NONE, IP and invalid codes: the type byte alone
    }
    return w;
}

}  // namespace

// Appends the whole value or leaves the Buffer's content as it was. With enough room it writes
// directly; otherwise it uses the Buffer's own appends and takes them back if a later one fails.
int Buffer_AddComValue(Buffer *b, const ComValue *v)
{
    if (!b || !v)
        return -3;
    const WireParts w = PartsOf(v);
    // The type byte, a possible count byte and the payload: a UI32 takes 5 bytes, the text "hi" 4,
    // and a BUFFER of 3 bytes 5.
    const uint32_t total = 1 + (w.counted ? 1 : 0) + w.n;
    if (b->writePtr && b->capacity - b->written >= total) {
        // Room for all of it (the header fields of every sent frame): written
        // in place.
        uint8_t *p = b->writePtr;
        *p++ = v->type;
        if (w.counted)
            *p++ = (uint8_t)w.n;
        if (w.bytes) {
            if (w.n == 16)
                std::memcpy(p, w.bytes, 16);  // a UUID, of a known size
            else if (w.n > 0)
                std::memcpy(p, w.bytes, w.n);
            if (w.text)
                p[w.n - 1] = '\0';
        } else {
            switch (w.n) {
            case 1: p[0] = (uint8_t)w.bits; break;
            case 2: PutBigEndian<2>(p, w.bits); break;
            case 4: PutBigEndian<4>(p, w.bits); break;
            case 8: PutBigEndian<8>(p, w.bits); break;
            default: break;
            }
        }
        // Pointer, written count and unread count move together by the full total, after all bytes
        // are in place.
        b->writePtr += total;
        b->written += total;
        b->unread += total;
        return 0;
    }
    // Appends that may grow the Buffer.
    const uint32_t before = b->written;
    if (Buffer_AddUInt8(b, v->type) != 0)
        return -1;
    int r = 0;
    if (w.counted && Buffer_AddUInt8(b, (uint8_t)w.n) != 0) {
        r = -1;
    } else if (w.text) {
        // A local copy is needed because the record is const and its byte at n - 1 need not be a
        // NUL. With n at most 128 the array is large enough.
        char text[ComValue_StringMax];
        std::memcpy(text, w.bytes, w.n - 1);
        text[w.n - 1] = '\0';
        r = Buffer_AddBuffer(b, text, w.n);
    } else if (w.bytes) {
        r = Buffer_AddBuffer(b, w.bytes, w.n);
    } else if (w.n == 1) {
        r = Buffer_AddUInt8(b, (uint8_t)w.bits);
    } else if (w.n == 2) {
        r = Buffer_AddUInt16(b, (uint16_t)w.bits);
    } else if (w.n == 4) {
        r = Buffer_AddUInt32(b, (uint32_t)w.bits);
    } else if (w.n == 8) {
        r = Buffer_AddUInt64(b, w.bits);
    }
    // Removes the type byte, the count byte and any part already appended, so a reader never meets
    // a value without its payload.
    if (r != 0)
        Buffer_ReverseWrite(b, b->written - before);
    return r;
}

namespace {

// The next width unread bytes as an unsigned number, consumed: big-endian, or
// in the Buffer's read order where the Buffer's own reader of that width
// honours it (not for DOUBLE). 1 and nothing consumed when fewer are unread,
// as the Buffer's readers answer.
template <int W>
inline int TakeNumber(Buffer *b, bool readOrder, uint64_t *bits)
{
    if (b->unread < (uint32_t)W)
        return 1;
    const uint8_t *p = b->readPtr;
    uint64_t v = 0;
    // The bytes 01 02 give 0x0102 in the normal order and 0x0201 when little-endian reading is
    // both allowed and switched on.
    if (readOrder && b->littleEndianReads) {
        for (int i = W - 1; i >= 0; i--)
            v = (v << 8) | p[i];
    } else {
        for (int i = 0; i < W; i++)
            v = (v << 8) | p[i];
    }
    b->readPtr += W;
    b->unread -= (uint32_t)W;
    *bits = v;
    return 0;
}

// Copies n bytes that the caller found unread and consumes them.
inline void TakeBytes(Buffer *b, uint8_t *dest, uint32_t n)
{
    // With nothing to copy, the memcpy is skipped, since its pointers must be valid even for a
    // length of 0.
    if (n == 0)
        return;
    std::memcpy(dest, b->readPtr, n);
    b->readPtr += n;
    b->unread -= n;
}

}  // namespace

int Buffer_ReadComValue(Buffer *b, ComValue *out)
{
    if (!b || !out)
        return -4;
    if (b->unread == 0)
        return -2;
    // The clear keeps an old payload from showing behind a shorter new one. It happens only once a
    // type byte is known to exist, so an empty Buffer leaves out unchanged.
    ComValue_Clear(out);
    out->type = *b->readPtr;
    b->readPtr++;
    b->unread--;
    // The type byte stays consumed if the payload then fails to load, and the loader's result is
    // returned unchanged. Buffer_MeasureComValue can tell beforehand whether a complete value is
    // waiting.
    return Buffer_LoadFromBuffer(b, out);
}

// Looks ahead without consuming. It returns the full length of the value at offset, type byte
// included, or 0 when the type is invalid or the value is incomplete. Adding the result to offset
// leads to the next value.
uint32_t Buffer_MeasureComValue(const Buffer *b, uint32_t offset)
{
    if (!b || offset >= b->unread)
        return 0;
    const uint8_t *p = b->readPtr + offset;
    // At least 1, because offset is below the unread count; the n - 1 expressions below therefore
    // cannot wrap.
    const uint32_t n = b->unread - offset;
    const uint8_t type = p[0];
    if (!IsValidType(type))
        return 0;
    uint32_t payload = 0;
    switch (type) {
    case ComValue_Type_STRING: {
        const void *zero = std::memchr(p + 1, 0, n - 1);
        if (!zero)
            return 0;
        // The distance to the NUL plus the NUL itself: for "hi" that is 3, and the function
        // returns 4.
        payload = (uint32_t)(static_cast<const uint8_t *>(zero) - (p + 1)) + 1;
        break;
    }
    case ComValue_Type_BUFFER:
        // The count byte must be present before it is read, and a count beyond what a record holds
        // is refused, as the loader does.
        if (n < 2 || p[1] > ComValue_PayloadSize)
            return 0;
        payload = 1u + p[1];
        break;
    case ComValue_Type_BOOL:
        // Set by hand, since the bit table gives a BOOL 0 whole bytes.
        payload = 1;
        break;
    // Without this case the default would demand the 4 bytes of the table, which neither the wire
    // writer nor the loader handles for an IP.
    case ComValue_Type_IP:
        break;  // the type byte alone
    default:
        payload = TableBytes(type);  // NONE 0
        break;
    }
    // Compared by subtraction on the side known to be at least 1. A UI32 needs n of 5 or more and
    // then returns 5.
    return n - 1 < payload ? 0 : 1 + payload;
}

// Expects the type in v and reads just the payload. The codes differ by kind: a number with too
// few bytes gives 1 and consumes nothing, while the other types answer -1.
int Buffer_LoadFromBuffer(Buffer *b, ComValue *v)
{
    if (!b || !v)
        return -4;
    if (!IsValidType(v->type))
        return -3;
    v->size = TableBytes(v->type);
    // Numbers are read here rather than through the Buffer's readers: these
    // are the header fields of every received frame.
    uint64_t bits = 0;
    switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
        // Byte order means nothing for a single byte, so the read order is not consulted.
        if (TakeNumber<1>(b, false, &bits) != 0)
            return 1;
        v->value.ui8 = (uint8_t)bits;
        return 0;
    case ComValue_Type_UI16:
    case ComValue_Type_I16:
        if (TakeNumber<2>(b, true, &bits) != 0)
            return 1;
        v->value.ui16 = (uint16_t)bits;
        return 0;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
        if (TakeNumber<4>(b, true, &bits) != 0)
            return 1;
        v->value.ui32 = (uint32_t)bits;
        return 0;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
        if (TakeNumber<8>(b, true, &bits) != 0)
            return 1;
        v->value.ui64 = bits;
        return 0;
    case ComValue_Type_FLOAT: {
        if (TakeNumber<4>(b, true, &bits) != 0)
            return 1;
        const uint32_t u = (uint32_t)bits;
        // The bits are gathered as an integer first, which puts the byte order right before they
        // are reinterpreted as a float.
        std::memcpy(&v->value.f, &u, sizeof u);
        return 0;
    }
    case ComValue_Type_DOUBLE:
        if (TakeNumber<8>(b, false, &bits) != 0)
            return 1;
        std::memcpy(&v->value.d, &bits, sizeof bits);
        return 0;
    case ComValue_Type_BOOL: {
        uint8_t byte = 0;
        if (Buffer_ReadUInt8(b, &byte) != 0)
            return -1;
        // Any nonzero wire byte is true, and storing 1 matters because the conversions and
        // printing compare with exactly 1.
        v->value.boolean = byte != 0 ? 1 : 0;
        return 0;
    }
    case ComValue_Type_STRING: {
        // A text longer than a record holds (no writer here sends one) keeps
        // its first 128 characters and is consumed through its NUL, so the
        // values after it are still read from their own first byte.
        const uint32_t unread = b->unread;
        const uint8_t *text = unread > 0 ? Buffer_GetReadPtr(b) : nullptr;
        const void *zero = text ? std::memchr(text, 0, unread) : nullptr;
        if (!zero) {
            // No end in the buffer: all of it is consumed, nothing kept.
            (void)Buffer_ForwardRead(b, unread);
            std::memset(v->value.string, 0, sizeof v->value.string);
            v->size = 0;
            return -1;
        }
        // For "hi" and its NUL the length is 2, the size becomes 3 and 3 bytes are consumed.
        const uint32_t length = static_cast<uint32_t>(static_cast<const uint8_t *>(zero) - text);
        const uint32_t kept = length < ComValue_StringMax ? length : ComValue_StringMax;
        std::memcpy(v->value.string, text, kept);
        v->value.string[kept] = '\0';
        v->size = static_cast<uint8_t>(kept + 1);
        (void)Buffer_ForwardRead(b, length + 1);
        return 0;
    }
    case ComValue_Type_BUFFER: {
        uint8_t count = 0;
        // Replaces the table's 17, so a BUFFER that fails to load does not claim bytes it never
        // received. The true count is set at the end.
        v->size = 0;
        if (Buffer_ReadUInt8(b, &count) != 0)
            return -1;
        // Refused before any copy, since the payload could not hold it. The count byte is already
        // consumed at this point, as it is when too few bytes follow.
        if (count > ComValue_PayloadSize)
            return 1;
        if (b->unread < count)
            return -1;
        TakeBytes(b, v->value.buffer, count);
        v->size = count;
        return 0;
    }
    case ComValue_Type_UUID:
        if (b->unread < 16)
            return -1;
        TakeBytes(b, v->value.id, 16);
        return 0;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC:
        if (b->unread < 6)
            return -1;
        // E48ID and MAC share the same six payload bytes and differ in their type code alone.
        TakeBytes(b, v->value.mac, 6);
        return 0;
    default:
        return 0;  // NONE and IP carry nothing
    }
}

// ---- fixed-slot form ----------------------------------------------------------------------

namespace {

// The fixed width of a value in a slot. STRING and BUFFER take the full payload of 129 bytes
// whatever their content, so a slot's layout depends on the type and not on the value. An IP does
// take its 4 bytes here, unlike on the wire.
uint32_t SlotWidth(uint8_t type)
{
    switch (type) {
    case ComValue_Type_STRING:
    case ComValue_Type_BUFFER:
        return ComValue_PayloadSize;
    case ComValue_Type_BOOL:
        return 1;
    default:
        return TableBytes(type);
    }
}

}  // namespace

// Writes the payload without type or length. Whoever reads the slot must know the type, and for a
// BUFFER the count as well. Returns the width, which is the step to the next slot.
int ComValue_WriteToBuffer(const ComValue *v, void *dest, uint32_t room)
{
    if (!v)
        return -3;
    if (!IsValidType(v->type))
        return -1;
    const uint32_t width = SlotWidth(v->type);
    if (room < width)
        return -2;
    // Checked after the width is known, so a NONE value needs no destination and returns 0.
    if (width > 0 && !dest)
        return -3;
    uint8_t *out = static_cast<uint8_t *>(dest);
    switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
        out[0] = v->value.ui8;
        break;
    case ComValue_Type_BOOL:
        // Written as 0 or 1, matching the reader, which takes exactly 1 as true.
        out[0] = v->value.boolean == 1 ? 1 : 0;
        break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16:
        Memory_UInt16ToBuffer(&v->value.ui16, out);
        break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
        Memory_UInt32ToBuffer(&v->value.ui32, out);
        break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
        Memory_UInt64ToBuffer(&v->value.ui64, out);
        break;
    case ComValue_Type_FLOAT:
        Memory_Float32ToBuffer(&v->value.f, out);
        break;
    case ComValue_Type_DOUBLE:
        Memory_Double64ToBuffer(&v->value.d, out);
        break;
    default:
        // Byte strings (STRING, BUFFER, UUID, E48ID, MAC, IP) go as they are.
        Memory_Copy(out, v->value.bytes, width);
        break;
    }
    return static_cast<int>(width);
}

// Fills the payload of the type already set in v. The size field is not touched, so a BUFFER's
// count has to come from elsewhere.
int ComValue_ReadFromBuffer(ComValue *v, const void *src, uint32_t available)
{
    if (!v)
        return -3;
    if (!IsValidType(v->type))
        return -1;
    // The minimum to accept, which for STRING (128) and BUFFER (17) is less than their slot width
    // of 129. BOOL is set to 1 by hand, because the table's 0 would let an empty source be read.
    const uint32_t needed = v->type == ComValue_Type_BOOL ? 1 : TableBytes(v->type);
    if (available < needed)
        return -2;
    const uint32_t width = SlotWidth(v->type);
    if (width > 0 && !src)
        return -3;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
        v->value.ui8 = in[0];
        break;
    case ComValue_Type_BOOL:
        v->value.boolean = in[0] == 1 ? 1 : 0;
        break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16:
        Memory_ParseUInt16(in, &v->value.ui16);
        break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
        Memory_ParseUInt32(in, &v->value.ui32);
        break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
        Memory_ParseUInt64(in, &v->value.ui64);
        break;
    case ComValue_Type_FLOAT:
        Memory_ParseFloat32(in, &v->value.f);
        break;
    case ComValue_Type_DOUBLE:
        Memory_ParseDouble64(in, &v->value.d);
        break;
    case ComValue_Type_STRING:
    case ComValue_Type_BUFFER: {
        // A source shorter than the slot is accepted and filled up with zeros: a BUFFER with 20
        // bytes available copies 20 and clears 109. Bytes beyond the slot are not read.
        const uint32_t n = available < width ? available : width;
        Memory_Copy(v->value.bytes, in, n);
        Memory_SetZero(v->value.bytes + n, width - n);
        // Whatever the slot held, the text stays terminated inside the record.
        if (v->type == ComValue_Type_STRING)
            v->value.string[ComValue_StringMax] = '\0';
        break;
    }
    default:
        Memory_Copy(v->value.bytes, in, width);
        break;
    }
    // The full slot width, also when a STRING or BUFFER source held fewer bytes than that.
    return static_cast<int>(width);
}

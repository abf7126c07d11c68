// Arbitrary input through the readers of the typed value and the ids: the
// text forms of ComValue, ComID and uuid, the wire forms of ComValue and
// ComID and the fixed-slot form of ComValue. Whatever a reader accepts is
// written again and read back: after one pass every value is in its normal
// form, so writing the second reading must give what writing the first gave.
// Each value read is also converted into every type and used in arithmetic,
// where the sanitizers watch the conversions of out-of-range numbers.
//
// Input: byte 0 is a type code for the slot reader and the conversions, bytes
// 1 to 8 an operand for the arithmetic (as a double, and its low half as an
// integer and a float), the rest is both the text and the wire bytes.

// fuzz-layer: runtime

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/Buffer.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/uuid.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string Text(const ComValue &v)
{
    return ComValue_ToString(&v);
}

std::string Wire(const ComValue &v)
{
    uint8_t area[256];
    Buffer b;
    (void)Buffer_Set(&b, area, sizeof area);
    FUZZ_CHECK(Buffer_AddComValue(&b, &v) == 0);
    return std::string((const char *)area, b.written);
}

// Every conversion and operation of one value; results are only computed.
void Exercise(const ComValue &v, uint8_t type, double operand, uint32_t bits)
{
    volatile double sink = 0;
    sink = sink + ComValue_ToBool(&v) + ComValue_ToFloat(&v) + ComValue_ToDouble(&v) +
           ComValue_ToInt32(&v) + (double)ComValue_ToUInt32(&v) + (double)ComValue_ToInt64(&v) +
           (double)ComValue_ToUInt64(&v) + ComValue_IsNumber(&v);
    (void)ComValue_ToString_ex(&v);
    ComValue copy = v;
    FUZZ_CHECK(ComValue_GetSize(&copy) <= ComValue_PayloadSize);
    for (uint8_t t = 0; t < ComValue_Type_Count; t++) {
        ComValue target;
        ComValue_Clear(&target);
        target.type = t;
        (void)ComValue_SetSmart(&target, &v);
        ComValue delta;
        ComValue_Clear(&delta);
        (void)ComValue_GetDelta(&target, &v, &delta);
        (void)ComValue_Compare(&target, &v);
    }
    ComValue changed = v;
    ComValue_Increment(&changed, operand);
    ComValue_Multiply(&changed, operand);
    ComValue_Decrement(&changed, (int32_t)bits);
    float single;
    memcpy(&single, &bits, sizeof single);
    ComValue as = v;
    as.type = type;
    ComValue_SetFloat(&as, single, 0);
    ComValue_SetDouble(&as, operand, 0);
}

void TextForm(const std::string &text, uint8_t type, double operand, uint32_t bits)
{
    ComValue v;
    ComValue_Clear(&v);
    const int r = ComValue_Parse(text.c_str(), &v);
    if (r <= 0)
        return;
    FUZZ_CHECK((size_t)r <= strlen(text.c_str()));
    Exercise(v, type, operand, bits);
    const std::string first = Text(v);
    ComValue again;
    ComValue_Clear(&again);
    FUZZ_CHECK(ComValue_Parse(first.c_str(), &again) > 0);
    FUZZ_CHECK(Text(again) == first);
}

void WireForm(const std::string &bytes, uint8_t type, double operand, uint32_t bits)
{
    Buffer b;
    (void)Buffer_Set(&b, (void *)bytes.data(), (uint32_t)bytes.size());
    (void)Buffer_ForwardWrite(&b, (uint32_t)bytes.size());
    for (int i = 0; i < 16; i++) {
        ComValue v;
        if (Buffer_ReadComValue(&b, &v) != 0)
            break;
        Exercise(v, type, operand, bits);
        const std::string first = Wire(v);
        Buffer again;
        (void)Buffer_Set(&again, (void *)first.data(), (uint32_t)first.size());
        (void)Buffer_ForwardWrite(&again, (uint32_t)first.size());
        ComValue read;
        FUZZ_CHECK(Buffer_ReadComValue(&again, &read) == 0 && again.unread == 0);
        FUZZ_CHECK(Wire(read) == first);
    }

    // The same bytes as a fixed slot of the given type.
    ComValue slot;
    ComValue_Clear(&slot);
    slot.type = type;
    const int width = ComValue_ReadFromBuffer(&slot, bytes.data(), (uint32_t)bytes.size());
    if (width > 0) {
        FUZZ_CHECK((size_t)width <= ComValue_PayloadSize);
        uint8_t first[ComValue_PayloadSize], second[ComValue_PayloadSize];
        FUZZ_CHECK(ComValue_WriteToBuffer(&slot, first, sizeof first) == width);
        ComValue read;
        ComValue_Clear(&read);
        read.type = type;
        FUZZ_CHECK(ComValue_ReadFromBuffer(&read, first, (uint32_t)width) == width);
        FUZZ_CHECK(ComValue_WriteToBuffer(&read, second, sizeof second) == width);
        FUZZ_CHECK(memcmp(first, second, (size_t)width) == 0);
    }
}

std::string Lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

void Ids(const std::string &text, const std::string &bytes)
{
    const char *t = text.c_str();
    uuid u;
    uuid_Clear(&u);
    const bool valid = uuid_Validate(t) == 1;
    const int parsed = uuid_Parse(&u, t);
    if (valid) {
        FUZZ_CHECK(parsed == 0 && uuid_tryParse(&u, t) == 1);
        FUZZ_CHECK(Lower(t) == u.text);
    }
    (void)uuid_ParseL(&u, t);
    (void)uuid_Parse_(&u, t, strlen(t));
    uuid_Update(&u);
    FUZZ_CHECK(uuid_Validate(u.text) == 1);
    (void)uuid_GenerateHash(&u, t);
    (void)uuid_GenerateV5(&u, u.data, bytes.data(), (int32_t)bytes.size());

    ComID id;
    ComID_Clear(&id);
    if (ComID_Parse(t, &id) == 1) {
        FUZZ_CHECK(valid && Lower(t) == ComID_ToString(&id));
        ComValue value;
        FUZZ_CHECK(ComID_ToComValue(&id, &value) > 0);
        ComID back;
        ComID_Clear(&back);
        FUZZ_CHECK(ComID_FromComValue(&back, &value) == 0 && ComID_Compare(&id, &back) == 1);
        (void)ComID_ToShortString(&id);
    }
    Buffer b;
    (void)Buffer_Set(&b, (void *)bytes.data(), (uint32_t)bytes.size());
    (void)Buffer_ForwardWrite(&b, (uint32_t)bytes.size());
    while (b.unread >= 16) {
        ComID read;
        ComID_Clear(&read);
        if (Buffer_ReadComID(&b, &read) != 0)
            continue;  // a refused form is consumed all the same
        uint8_t packed[16];
        ComID_Pack(&read, packed);
        ComID again;
        ComID_Clear(&again);
        FUZZ_CHECK(ComID_Unpack(packed, &again) == 1 && ComID_Compare(&read, &again) == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzReader in(data, size);
    const uint8_t type = in.U8() % (ComValue_Type_Count + 2);  // a few invalid codes too
    uint64_t bits = (uint64_t)in.U32() << 32 | in.U32();
    double operand;
    memcpy(&operand, &bits, sizeof operand);
    const std::string rest = in.Rest();
    TextForm(rest, type, operand, (uint32_t)bits);
    WireForm(rest, type, operand, (uint32_t)bits);
    Ids(rest, rest);
    return 0;
}

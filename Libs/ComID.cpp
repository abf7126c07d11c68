// ComID: packing, checking, printing and converting the unit's identifier.

#include "Libs/ComID.h"

#include <cstdio>
#include <cstring>

#include "Libs/hex.h"

// Converts an identifier between its record, its 16-byte packed form and text, with the packed
// form as the hub. ComID_Pack is the way out: comparing, printing, uuid conversion and appending
// to a Buffer go through it. ComID_Unpack is the way in and holds the acceptance rules for parsed
// text, UUID values and Buffer reads. The two text functions share this array, sized for 36
// characters and the terminator, so a second call overwrites the first result.
char g_ComID_StringBuffer[37];

void ComID_Clear(ComID *id)
{
    if (id)
        std::memset(id, 0, sizeof *id);
}

void ComID_Set(ComID *target, const ComID *source)
{
    if (target && source)
        *target = *source;
}

void ComID_Copy(const ComID *source, ComID *target)
{
    ComID_Set(target, source);
}

// Packing normalizes: kind and value type keep their low byte, and the reserved field and the five
// low flag bits are dropped. Nothing is validated here, so a record with kind 12 packs but is
// refused by ComID_Unpack.
void ComID_Pack(const ComID *id, uint8_t packed[16])
{
    if (!id || !packed)
        return;
    Memory_Copy(packed, id->prefix, 4);
    Memory_UInt16ToBuffer(&id->number, packed + 4);
    packed[6] = static_cast<uint8_t>(id->kind);
    packed[7] = static_cast<uint8_t>(id->valueType);
    packed[8] = 0;
    // The bit order is mirrored: 0x80 in the record becomes 0x01 here, so flags 0xA0 (flags 0 and
    // 2) pack as 0x05.
    packed[9] = static_cast<uint8_t>(((id->flags & ComID_Flag0) ? 0x01 : 0) |
                                     ((id->flags & ComID_Flag1) ? 0x02 : 0) |
                                     ((id->flags & ComID_Flag2) ? 0x04 : 0));
    Memory_Copy(packed + 10, id->mac, 6);
}

int ComID_Unpack(const uint8_t packed[16], ComID *id)
{
    if (!packed || !id)
        return 0;
    const uint8_t kind = packed[6];
    const uint8_t valueType = packed[7];
    const uint8_t flags = packed[9];
    if (kind >= 10 || valueType >= ComValue_Type_Count || (valueType != 0 && kind == 0) ||
        packed[8] != 0 || flags >= 8)
        return 0;
    // The record is built apart and assigned whole, so packed may lie inside *id. The clear also
    // sets reserved, which no later step fills.
    ComID unpacked;
    ComID_Clear(&unpacked);
    Memory_Copy(unpacked.prefix, packed, 4);
    Memory_ParseUInt16(packed + 4, &unpacked.number);
    unpacked.kind = kind;
    unpacked.valueType = valueType;
    unpacked.flags = static_cast<uint8_t>(((flags & 0x01) ? ComID_Flag0 : 0) |
                                          ((flags & 0x02) ? ComID_Flag1 : 0) |
                                          ((flags & 0x04) ? ComID_Flag2 : 0));
    Memory_Copy(unpacked.mac, packed + 10, 6);
    *id = unpacked;
    return 1;
}

// Comparing packed forms keeps struct padding and the fields that packing drops out of the result.
int ComID_Compare(const ComID *a, const ComID *b)
{
    if (!a || !b)
        return 0;
    uint8_t x[16];
    uint8_t y[16];
    ComID_Pack(a, x);
    ComID_Pack(b, y);
    return std::memcmp(x, y, sizeof x) == 0 ? 1 : 0;
}

int ComID_Parse(const char *text, ComID *id)
{
    if (!text || !id || !uuid_Validate(text))
        return 0;
    uint8_t packed[16];
    if (hex_parse_ex(text, 36, packed, sizeof packed) != 16)
        return 0;
    return ComID_Unpack(packed, id);
}

const char *ComID_ToString(const ComID *id)
{
    g_ComID_StringBuffer[0] = '\0';
    if (!id)
        return g_ComID_StringBuffer;
    uint8_t packed[16];
    ComID_Pack(id, packed);
    uuid_ToString(packed, g_ComID_StringBuffer);
    return g_ComID_StringBuffer;
}

const char *ComID_ToShortString(const ComID *id)
{
    g_ComID_StringBuffer[0] = '\0';
    if (!id)
        return g_ComID_StringBuffer;
    uint8_t packed[16];
    ComID_Pack(id, packed);
    std::snprintf(g_ComID_StringBuffer, sizeof g_ComID_StringBuffer,
                  "%02x%02x%02x%02x-%02x%02x%02x%02x%02x%02x", packed[0], packed[1], packed[2],
                  packed[3], packed[10], packed[11], packed[12], packed[13], packed[14],
                  packed[15]);
    return g_ComID_StringBuffer;
}

void ComID_ToUUID(const ComID *id, uuid *u)
{
    if (!id || !u)
        return;
    uint8_t packed[16];
    ComID_Pack(id, packed);
    uuid_Set(u, packed);
}

int ComID_ToComValue(const ComID *id, ComValue *out)
{
    if (!id)
        return -1;
    // "UUID(", 36 characters, ")" and the terminator need 43 bytes.
    char text[48];
    std::snprintf(text, sizeof text, "UUID(%s)", ComID_ToString(id));
    return ComValue_Parse(text, out);
}

int ComID_FromComValue(ComID *id, const ComValue *value)
{
    if (!id || !value)
        return -1;
    if (value->type != ComValue_Type_UUID)
        return -2;
    return ComID_Unpack(value->value.id, id) ? 0 : -3;
}

int Buffer_AddComID(Buffer *b, const ComID *id)
{
    if (!id)
        return -3;
    uint8_t packed[16];
    ComID_Pack(id, packed);
    return Buffer_AddBuffer(b, packed, sizeof packed);
}

int Buffer_ReadComID(Buffer *b, ComID *id)
{
    if (!b || !id)
        return -2;
    // Checked before reading, so a short Buffer keeps its bytes for a later try.
    if (b->unread < 16)
        return -1;
    uint8_t packed[16];
    Buffer_ReadBuffer(b, packed, sizeof packed);
    return ComID_Unpack(packed, id) ? 0 : -3;
}

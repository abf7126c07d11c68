// ComID: the structured identifier of the unit itself.
//
// A record of named parts (a 4-byte prefix, a 16-bit number, a kind, a value
// type, three flags and a MAC) that packs into 16 bytes and is printed like a
// uuid. The device id is one: the prefix is the first four bytes of the
// unit's hardware type uuid, the number its configured index, the MAC that of
// eth0; its text names the unit's key and certificate files and is its
// configuration "id". The core fills it; this module only packs, checks,
// prints and converts. Plain data, nothing allocates.
//
// Packed form: 0..3 prefix, 4..5 number big-endian, 6 kind, 7 value type,
// 8 zero, 9 flags (bit 0 flag 0, bit 1 flag 1, bit 2 flag 2), 10..15 mac.
#pragma once

#include <cstdint>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/uuid.h"

// The flag bits of ComID.flags: flag 0 is the most significant bit.
constexpr uint8_t ComID_Flag0 = 0x80;
constexpr uint8_t ComID_Flag1 = 0x40;
constexpr uint8_t ComID_Flag2 = 0x20;

struct ComID {
    uint8_t prefix[4];   // copied unchanged
    uint16_t number;
    uint32_t kind;       // 0..9
    uint32_t valueType;  // a ComValue_Type code 0..17; 0 when kind is 0
    uint8_t reserved;    // 0
    uint8_t flags;       // ComID_Flag0 | ComID_Flag1 | ComID_Flag2; the five low bits 0
    uint8_t mac[6];
};

// The text of ComID_ToString and ComID_ToShortString, valid until the next
// call of either.
extern char g_ComID_StringBuffer[37];

// ---- records ---------------------------------------------------------------------

// Zeroes the record.
void ComID_Clear(ComID *id);

// Copies every field of source into target; nothing when either is missing.
void ComID_Set(ComID *target, const ComID *source);

// Copies source into target; nothing when either is missing. Note the order:
// the source comes first.
void ComID_Copy(const ComID *source, ComID *target);

// Returns 1 when the packed forms are equal, 0 when they differ or a record is
// missing. Note that 1 means equal.
int ComID_Compare(const ComID *a, const ComID *b);

// ---- packed form ---------------------------------------------------------------------

// Writes the 16-byte packed form; nothing when the record or target is missing.
void ComID_Pack(const ComID *id, uint8_t packed[16]);

// Fills the record from a packed form when it keeps the rules: kind below 10,
// value type at most 17 and 0 when the kind is 0, byte 8 zero, flags byte
// below 8. A refused form leaves the record unchanged.
// Returns 1 accepted; 0 refused (or a missing argument).
int ComID_Unpack(const uint8_t packed[16], ComID *id);

// ---- text ----------------------------------------------------------------------------

// Returns 1 when the text is exactly 36 characters of 8-4-4-4-12 hex (either
// case) whose 16 bytes unpack into the record; else 0.
int ComID_Parse(const char *text, ComID *id);

// The packed form as a 36-character lower-case 8-4-4-4-12 text in
// g_ComID_StringBuffer (the empty text for no record).
const char *ComID_ToString(const ComID *id);

// Packed bytes 0..3 as eight hex digits, '-', bytes 10..15 as twelve (lower
// case), in g_ComID_StringBuffer (the empty text for no record).
const char *ComID_ToShortString(const ComID *id);

// ---- conversions -----------------------------------------------------------------------

// Sets the uuid to the packed form (text refreshed); nothing when either is
// missing.
void ComID_ToUUID(const ComID *id, uuid *u);

// Makes out (may be none) a UUID value holding the packed form, by parsing
// "UUID(<text>)" with ComValue_Parse.
// Returns that parse result, 42 on success; -1 when the record is missing.
int ComID_ToComValue(const ComID *id, ComValue *out);

// Fills the record from a UUID value.
// Returns 0; -1 a missing argument; -2 the value is not a UUID; -3 its 16
// bytes do not unpack (the record is unchanged).
int ComID_FromComValue(ComID *id, const ComValue *value);

// ---- wire form (Buffer) ------------------------------------------------------------------

// Appends the 16 packed bytes.
// Returns the result of Buffer_AddBuffer (0; -1 no room; -2 growth failed);
// -3 when the record is missing.
int Buffer_AddComID(Buffer *b, const ComID *id);

// Reads 16 packed bytes into the record.
// Returns 0 accepted; -1 fewer than 16 bytes unread (nothing consumed); -3
// refused (the 16 bytes stay consumed, the record unchanged); -2 a missing
// Buffer or record.
int Buffer_ReadComID(Buffer *b, ComID *id);

// uuid: the 16-byte identifier of devices, keys, owners, services, sessions,
// schedules, alarms and reports, kept together with its text.
//
// The record holds the bytes and their 36-character lower-case text; every
// operation that changes the bytes refreshes the text, so the text can be
// printed and compared without formatting. New identifiers come from libuuid's
// random generator; name-based ones are derived with the MD5 and SHA-1 modules.
// Operations that take 16 bytes accept a plain array or a uuid record alike
// (the bytes come first in the record). Plain data: nothing allocates, nothing
// needs disposal. libuuid's own C names (uuid_t, uuid_parse, uuid_clear, ...)
// are lower case throughout and do not collide with the names here.
#pragma once

#include <cstddef>
#include <cstdint>

struct uuid {
    uint8_t data[16];  // the identifier, first byte first
    char text[37];     // 8-4-4-4-12 lower-case text of data and a NUL
};

// ---- text ---------------------------------------------------------------------------

// Writes the 36-character lower-case 8-4-4-4-12 text of 16 bytes and a NUL
// into text (at least 37 bytes).
// Returns 0; -1 when bytes or text is missing.
int uuid_ToString(const void *bytes, char *text);

// Writes the 32 lower-case hex digits of 16 bytes (no dashes) and a NUL into
// text (at least 33 bytes).
// Returns 0; -1 when bytes or text is missing.
int uuid_ToStringEx(const void *bytes, char *text);

// Refreshes the record's text from its bytes.
void uuid_Update(uuid *u);

// ---- setting and reading --------------------------------------------------------------

// A pointer to the record's 16 bytes (none for no record).
uint8_t *uuid_GetData(uuid *u);

// Copies 16 bytes into the record and refreshes the text. The source may be
// the record itself.
void uuid_Set(uuid *u, const void *bytes);

// The same as uuid_Set from another record.
void uuid_Copy(uuid *target, const uuid *source);

// Copies the first min(length, 16) bytes (the others keep their values) and
// refreshes the text.
void uuid_SetData(uuid *u, const void *bytes, size_t length);

// Copies the record's 16 bytes out (no text).
void uuid_Export(uint8_t target[16], const uuid *u);

// Sets 16 zero bytes and their text "00000000-0000-0000-0000-000000000000".
void uuid_Clear(uuid *u);

// ---- tests and ordering ---------------------------------------------------------------

// Returns 1 when all 16 bytes are zero (or none are given), else 0.
int uuid_IsEmpty(const void *bytes);

// Returns 1 when length is 16 and some byte is not zero, else 0.
int uuid_ValidateData(const void *bytes, size_t length);

// Byte-wise comparison by the first differing byte taken unsigned.
// Returns a negative number, 0 (equal) or a positive number. A missing side
// orders before any given one.
int uuid_Compare(const void *a, const void *b);

// ---- generation -----------------------------------------------------------------------

// A new random version-4 uuid (libuuid's uuid_generate_random), text refreshed.
// Returns 0; -1 when no record is given.
int uuid_Generate(uuid *u);

// The MD5 digest of the name's characters up to its NUL, used unchanged as
// the 16 bytes: no version or variant bits are set, and the same name always
// gives the same uuid. This older scheme is not RFC 4122's version 3.
// Returns 0; -1 when the record or the name is missing.
int uuid_GenerateHash(uuid *u, const char *name);

// The name-based version-5 uuid (RFC 4122 / RFC 9562) of length data bytes in
// the 16-byte namespace: SHA-1 over the namespace and the data, the first 16
// digest bytes with the version and variant bits set.
// Returns 0; -1 for a missing record or namespace, a negative length, or
// missing data with a non-zero length (nothing changed); -2 hash failure
// (nothing changed; the SHA-1 of this program does not fail).
int uuid_GenerateV5(uuid *u, const void *nameSpace, const void *data, int32_t length);

// ---- parsing ----------------------------------------------------------------------------

// Reads up to 16 bytes from the first length characters of text: at least
// one of the characters at 8, 13, 18 and 23 must be '-'; then pairs of hex
// digits (either case) are read from the start, any '-' skipped, until the
// text ends, 16 bytes are read, or the even part of length is used up.
// Returns the number of characters consumed (the text is then refreshed);
// -1 length below 36 (nothing changed); -2 no '-' at any of the four places
// (nothing changed); -3 a pair that is not hex (the bytes read before it are
// stored, the text is not refreshed); -4 a missing record or text.
int uuid_Parse_(uuid *u, const char *text, size_t length);

// Parses a text that begins with a uuid; characters after the 36th are never
// read, so "device-uuid.point" gives the device's uuid.
// Returns 0 when exactly 36 characters gave all 16 bytes; non-zero otherwise
// (the record then holds no meaningful value).
int uuid_Parse(uuid *u, const char *text);

// Returns the result of uuid_Parse_ over the whole text (-4 for no text).
int uuid_ParseL(uuid *u, const char *text);

// Returns 1 when uuid_Parse succeeds, else 0.
int uuid_tryParse(uuid *u, const char *text);

// Returns 1 when the text is exactly 36 characters of 16 two-digit hex
// numbers (either case) in the 8-4-4-4-12 arrangement with '-' between the
// groups, else 0. Nothing is stored.
int uuid_Validate(const char *text);

// base64: the standard base64 text form of bytes, and the program's URL-safe
// spelling of it.
//
// The alphabet is the standard one ("A"-"Z", "a"-"z", "0"-"9", "+", "/") with
// "=" padding. The URL-safe form used in the program's own texts writes "+" as
// "-", "/" as "." and "=" as "_". Nothing is allocated: results go into the
// caller's buffers.
#pragma once

#include <cstdint>

// Length of the padded text for n bytes: 4 x ceil(n / 3). The terminator is
// not counted. A length beyond 32 bits (n above 3221225469) is given as
// UINT32_MAX, which no buffer can hold.
uint32_t base64_length(uint32_t n);

// Writes the padded text of count bytes and a NUL into text, which holds size
// bytes (size 0 or less: no limit).
// Returns the text length; -1 when the text and its NUL would not fit (nothing
// is written); -2 when bytes (with count > 0) or text is missing.
int base64_encode_s(const void *bytes, uint32_t count, char *text, int size);

// base64_encode_s without the size check: text must hold base64_length(count)
// + 1 bytes.
int base64_encode_w(const void *bytes, uint32_t count, char *text);

// Decodes at most length characters of text into bytes, which holds size bytes
// (size 0 or less: no limit). Decoding ends early at an "=" or at any
// character outside the alphabet (a line break or the terminator included).
// Every four characters give three bytes; a final group of two or three gives
// one or two bytes, a single leftover character none.
// Returns the number of bytes; -1 when they would not fit (nothing is
// written); -2 when text (with length > 0) or bytes is missing.
int base64_decode_s(const char *text, uint32_t length, void *bytes, int size);

// base64_decode_s without the size check: bytes must hold 3 x ceil(length / 4).
int base64_decode_w(const char *text, uint32_t length, void *bytes);

// Non-zero for a letter, a digit, "+" or "/".
int base64_is_base64(char c);

// The character's index in the alphabet; 0 when it is not in it (as for "A").
int base64_findChar(char c);

// Copies the NUL-terminated base64 text to destination with "+" as "-", "/" as
// "." and "=" as "_"; destination may be the text itself.
// Returns destination.
char *base64_escape_url(char *destination, const char *text);

// The reverse of base64_escape_url ("-" to "+", "." to "/", "_" to "=").
// Returns destination.
char *base64_unescape_url(char *destination, const char *text);

// hex: hexadecimal text of bytes, both ways.
//
// Printing writes lower-case pairs into the shared g_StringBuffer (wString.h);
// parsing reads pairs of hexadecimal digits into a caller buffer, skipping ":"
// separators (and "-" for hex_parse_ex, as in uuid texts). Nothing allocates.
#pragma once

#include <cstdint>

// ---- printing -------------------------------------------------------------

// The lower-case hex text of count bytes ("%02x" per byte) in g_StringBuffer,
// valid until the buffer's next user. Returns the text; none when the text
// and its NUL would not fit in the buffer (2048 bytes or more) or when bytes
// is missing.
const char *hex_toString(const void *bytes, uint32_t count);

// Debugging dumps of bytes (":"-separated, with a label, or unseparated).
// They print nothing in this system.
void hex_printf(const void *bytes, uint32_t count);
void hex_printf2(const char *label, const void *bytes, uint32_t count);
void hex_printf_ex(const void *bytes, uint32_t count);

// ---- parsing --------------------------------------------------------------
// A pair is two hexadecimal digits of either case. The walk stops at the end
// of the text, when one character is left, or when maximum bytes are parsed.

// The value of a hexadecimal digit of either case, or -1. Signs, blanks and
// "0x" are not digits.
int hex_digit(char c);

// Parses a NUL-terminated text into at most maximum bytes. *consumed (may be
// none) receives the number of characters walked over.
// Returns the number of bytes; -1 on a pair that does not parse (*consumed is
// then not set); -2 when text or bytes is missing.
int hex_parse_string(const char *text, void *bytes, uint32_t maximum, int *consumed);

// As hex_parse_string over at most length characters of text.
// Returns the number of bytes; -1 on a pair that does not parse; -2 when text
// or bytes is missing.
int hex_parse(const char *text, uint32_t length, void *bytes, uint32_t maximum);

// As hex_parse, also skipping "-".
int hex_parse_ex(const char *text, uint32_t length, void *bytes, uint32_t maximum);

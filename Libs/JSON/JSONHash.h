// JSONHash: one fixed text form of a JSON value, and its CRC-32.
//
// Clients compare hashes of documents that the unit builds (device lists,
// point lists) with hashes they compute themselves, so the text must be the
// same on every side: compact (no spaces), keys of every object in sorted
// order (by their UTF-8 bytes, which is code-point order), every character
// outside printable ASCII escaped as \uXXXX with lower-case hex digits (a
// surrogate pair above U+FFFF), and reals written with the fewest digits that
// read back as the same double, in fixed notation for decimal exponents -5 <
// e < 16 and "1e-05" / "1.5e+16" style otherwise, a whole real keeping ".0".
// This is exactly the text of Python's json.dumps(value, sort_keys=True,
// separators=(',', ':')). jansson's own dump differs in its reals ("%.17g"),
// in the case of its escapes and in leaving DEL unescaped, so it is not used.
//
// Runtime layer; depends on jansson only. Nothing is allocated outside the
// std::string the caller gives.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <string>

// ---- text ---------------------------------------------------------------------------

// Appends the fixed text form of the value to out.
// Returns 0; -1 no value or no out; -2 a value that has no JSON text (a real
// that is not finite, a nesting deeper than 2048 levels, as a cycle
// gives); out then holds a
// partial text.
int JSONHash_Dump(const json_t *value, std::string *out);

// Appends a double in the real form described above (used for reals; also
// usable alone). A value that is not finite appends nothing.
// Returns 0; -1 not finite or no out.
int JSONHash_AppendReal(double value, std::string *out);

// ---- hashes --------------------------------------------------------------------------

// The CRC-32 (IEEE 802.3, started at 0) of the fixed text form.
// Returns 0 and the hash in *hash; -1 or -2 as JSONHash_Dump (hash untouched).
int JSONHash_Crc32(const json_t *value, uint32_t *hash);

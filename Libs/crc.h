// CRC-16 and CRC-32: the checksums of link frames, byte-format files, key
// records and message headers.
//
// crc16 is a table CRC of the reflected CCITT polynomial (0x8408) whose
// register starts at a per-format initial value and whose result is the
// inverted register masked with that same value. For 0xFFFF it is exactly
// CRC-16/X-25; for any other value only the bits set in it survive, which is
// what the stored records and frames carry, so the rule must stay as it is.
// Initial values in use: 0xFFFF link frames, framed UDP datagrams and the
// time-series file header; 0xAFAF public key and certificate records; 0xFAFA
// private key records; 0x5A5A the trust store; 0x5AC3 the passcode verifier
// file; 1 the share table of the trust store; 1337 blocks of the settings file
// system in the EEPROM image.
//
// crc32 is the standard CRC-32 (IEEE 802.3), chainable: start from 0 and feed
// the result back in. zlib declares a C function crc32(uLong, const Bytef *,
// uInt) that gives the same values; ours is a separate overload. In a file
// that includes both, a call with an unsigned char pointer and literal
// numbers picks zlib's, while a call with uint32_t numbers and an unsigned
// char pointer, and zlib's own start idiom crc32(0L, Z_NULL, 0), are
// ambiguous there: pass the bytes as const void * (or char) to name ours, and
// start zlib's from 0.
#pragma once

#include <cstdint>

// The CRC-16 of length bytes under the rule above, from the given initial
// value. No bytes give (NOT initial) AND initial, which is 0.
uint16_t crc16(uint16_t initial, const void *bytes, uint32_t length);

// The non-reflected CRC-16 of polynomial 0x1021 (CRC-16/CCITT as in XMODEM):
// the register starts at the initial value and is returned without a final
// inversion. Computed bit by bit, without a table.
uint16_t crc16_no_table(uint16_t initial, const void *bytes, uint32_t length);

// The CRC-32 of length bytes continuing from a previous result (0 starts a
// new one): crc32(crc32(0, a), b) is the CRC-32 of a followed by b.
uint32_t crc32(uint32_t previous, const void *bytes, uint32_t length);

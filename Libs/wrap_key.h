// wrap_key: the unit's 32-byte wrap key, the secret that the device's private
// key file is locked with.
//
// The key is 32 random bytes, no header, in the global file "/etc/wrap.key"
// (resolved under the platform root), or, when that cannot be created, in a
// file named by the key id with the ending ".key" on the data volume. The
// global file is never replaced once it exists. Files are created with mode
// 0600 and the key never appears in a log line. Callers overwrite their copy
// of the key with zeros after use. Logs under the tag "wrap_key".
#pragma once

#include <cstdint>

// Length of the wrap key in bytes.
constexpr uint32_t wrap_key_Length = 32;

// Reads the wrap key: the global file when it exists, else "<keyId>.key".
//   0   out holds the 32 bytes
//   1   no wrap key file
//   -2  the file is not exactly 32 bytes long (logged)
//   -3  the file does not open (logged)
//   -4  short read (logged; out is zeroed)
[[nodiscard]] int wrap_key_read(const char *keyId, uint8_t out[32]);

// Stores a wrap key in a new global file or, when that cannot be created, in
// "<keyId>.key" (mode 0600, written in place). A file left incomplete by a
// failed write is removed, so that a later write can try again.
//   0   written
//   1   the global file exists already: nothing written (logged)
//   -1  no file could be created (logged)
//   -2  short write (logged)
[[nodiscard]] int wrap_key_write(const char *keyId, const uint8_t key[32]);

// The wrap key to use: the stored one when wrap_key_read succeeds, else 32
// fresh random bytes, which the caller stores with wrap_key_write. Writes
// nothing.
//   0   out holds the stored key
//   1   out holds a new random key
//   -1  no random bytes (logged)
[[nodiscard]] int wrap_key_generate(const char *keyId, uint8_t out[32]);

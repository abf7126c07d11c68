// wrap_key: the unit's 32-byte wrap key, the secret that the device's private
// key file is locked with.
//
// The key is 32 random bytes, no header, in the global file "/etc/wrap.key"
// (resolved under the platform root), or, when that cannot be created, in a
// file named by the key id with the ending ".key": in "/etc/vesk", which the
// upgrade keep list names, or, when that cannot be created either, on the
// data volume (logged at WRN: an upgrade does not keep it). The
// global file is never replaced once it exists. Files are written through a
// synced scratch copy, created with mode 0600, and a key file found open to
// others is set back to 0600. The key never appears in a log line. Callers
// overwrite their copy of the key with zeros after use. Logs under the tag
// "wrap_key".
#pragma once

#include <cstdint>

// Length of the wrap key in bytes.
constexpr uint32_t wrap_key_Length = 32;

// Reads the wrap key: the global file when anything stands at its name,
// else "/etc/vesk/<keyId>.key", else "<keyId>.key" on the data volume. A key
// file open to group or others is set back to 0600 (logged at WRN).
//   0   out holds the 32 bytes
//   1   no wrap key file
//   -2  what stands there cannot be the key: not exactly 32 bytes long, or
//       not a regular file (a folder, a link) (logged)
//   -3  the file does not open, or cannot be looked at: a passing failure,
//       the key may well be whole (logged)
//   -4  short read (logged; out is zeroed)
[[nodiscard]] int wrap_key_read(const char *keyId, uint8_t out[32]);

// Sets the wrap key file in use (as wrap_key_read picks it) aside as
// "<file>.bad" (or "<file>.bad.N", never replacing an earlier one), so that a
// new key can be stored; for a file that wrap_key_read answered -2 for.
//   0   set aside (logged at WRN)
//   1   no wrap key file
//   -1  it could not be moved (logged)
int wrap_key_set_aside(const char *keyId);

// Stores a wrap key in a new global file or, when that cannot be created, in
// "/etc/vesk/<keyId>.key" or else "<keyId>.key" (mode 0600), through a
// scratch copy that is synced before it takes the name, so that a crash
// leaves either no file or the whole key.
//   0   written
//   1   the global file exists already: nothing written (logged)
//   -1  no file could be created (logged)
//   -2  writing, syncing or naming the file failed (logged)
[[nodiscard]] int wrap_key_write(const char *keyId, const uint8_t key[32]);

// The wrap key to use: the stored one when wrap_key_read succeeds, else 32
// fresh random bytes, which the caller stores with wrap_key_write. Writes
// nothing.
//   0   out holds the stored key
//   1   out holds a new random key
//   -1  no random bytes (logged)
[[nodiscard]] int wrap_key_generate(const char *keyId, uint8_t out[32]);

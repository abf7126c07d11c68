// ComPrivateKey: an RSA private key at rest, as a record in memory and as a
// key file "<id>.private" in the certificate folder "/etc/vesk/certs".
//
// The key data is the PKCS #1 RSAPrivateKey DER, encrypted with AES-256-CBC
// and PKCS #7 under a key derived from a secret: the unit's wrap key or a
// passphrase with PBKDF2-HMAC-MD5 (lock type 1), or a passphrase with
// PBKDF2-HMAC-SHA256 and at least 10 000 iterations (lock type 2, the
// passphrase kept in "<id>.pwd" on the data volume). A clear form exists in
// memory and is read from files, but only locked records are written.
//
// Unlocking gives the usable ComKey, owned by the record: a soft unlock only
// keeps it beside the encrypted data, a hard unlock turns the record into a
// clear one. Key material that passes through temporary areas is overwritten
// with zeros before they are released, key files are created with mode 0600,
// and no log line or diagnostic print shows key material. The core generates
// and locks the device key; sessions and the device layer sign and decrypt
// after a soft unlock. Logs under the tag "ComPrivateKey".
//
// Byte form, big-endian: version (3 written; 1..3 read), body length n, id,
// [mail length, mail] (versions 2 and 3), [key type] (version 3), lock type,
// key size in bits, key data length d, key data, [IV, salt] (lock types 1 and
// 2), [iterations] (lock type 2), CRC-16 of the body (crc16 from 0xFAFA).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Buffer.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/uuid.h"

constexpr uint32_t ComPrivateKey_MailMax = 64;
constexpr uint32_t ComPrivateKey_KeyDataMax = 1224;
// Iterations of lock type 2: the least accepted, and the count used for 0.
constexpr uint32_t ComPrivateKey_MinIterations = 10000;
constexpr uint32_t ComPrivateKey_DefaultIterations = 200000;
// Iterations of the PBKDF2-HMAC-MD5 derivation of lock type 1.
constexpr uint32_t ComPrivateKey_MD5Iterations = 1024;

// Lock types.
enum {
    ComPrivateKey_Lock_Clear = 0,   // key data is the clear DER
    ComPrivateKey_Lock_MD5 = 1,     // PBKDF2-HMAC-MD5 of the wrap key or a passphrase
    ComPrivateKey_Lock_SHA256 = 2,  // PBKDF2-HMAC-SHA256 of a passphrase
    ComPrivateKey_Lock_New = 255,   // fresh record, treated as clear
};

// The passphrase alphabet: "!" to "}" without '"', '%', '\' and '`' (89
// characters).
extern const char ComPrivateKey_CharacterSet[90];

struct ComPrivateKey {
    uint8_t allocated;          // 1 when made by ComPrivateKey_InitializePtr
    uuid id;                    // key id, also the file name
    char mail[ComPrivateKey_MailMax + 1];
    uint8_t keyType;            // as in ComPublicKey
    int32_t keySize;            // size code: 1 = 1024 bits, 2 = 2048 bits; else invalid
    uint16_t keyDataLength;     // at most 1224
    uint8_t keyData[ComPrivateKey_KeyDataMax];  // clear DER, or its encryption when locked
    ComKey *unlocked;           // owned; the usable key while unlocked, else none
    int32_t lockType;           // ComPrivateKey_Lock_*
    uint8_t iv[16];             // CBC IV of the key data (lock types 1 and 2)
    uint8_t salt[64];           // derivation salt (lock types 1 and 2)
    uint32_t iterations;        // PBKDF2-HMAC-SHA256 iterations (lock type 2)
};

// ---- life cycle --------------------------------------------------------------------

// Sets up the RSA library, clears the record (lock type 255, key type =
// expectedType) and, when an id is given, loads its key file; the stored key
// type is then reconciled with expectedType (0 accepts any).
//   1   loaded
//   0   nothing loaded: no id, or no readable file
//   -1  the library set-up failed
//   -2  the id does not parse (logged)
//   -4  the key type differs from expectedType (logged; the unlocked key
//       dropped)
[[nodiscard]] int ComPrivateKey_Initialize(ComPrivateKey *key, const char *id, uint8_t expectedType);

// Allocates a record (WAllocator) and runs ComPrivateKey_Initialize on it.
//   0 or 1  as ComPrivateKey_Initialize; *out holds the record
//   -1      out of memory (or no out)
//   -2      the initialisation failed (the record is freed, *out is none)
[[nodiscard]] int ComPrivateKey_InitializePtr(const char *id, uint8_t expectedType,
                                              ComPrivateKey **out);

// Frees the unlocked key and wipes the key data; frees the record when it was
// allocated. Safe to call twice on a record the caller owns.
void ComPrivateKey_Dispose(ComPrivateKey *key);

// Disposes the record in *holder and clears the holder; nothing when empty.
void ComPrivateKey_DisposePtr(ComPrivateKey **holder);

// ---- fields ------------------------------------------------------------------------

// 1 when the key size code is 1 or 2, else 0.
int ComPrivateKey_IsValid(const ComPrivateKey *key);

// 1 when an unlocked key is held, else 0.
int ComPrivateKey_IsUnlocked(const ComPrivateKey *key);

// Sets the mail. 0; -1 over 64 characters or none given (unchanged).
int ComPrivateKey_SetMail(ComPrivateKey *key, const char *mail);

// ---- byte form ---------------------------------------------------------------------

// n, the body length: d + 23 + m, plus 80 for lock type 1 and 84 for lock
// type 2.
uint32_t ComPrivateKey_GetBytesSize(const ComPrivateKey *key);

// Writes the byte form (version 3). *length: the room on entry, n + 5 after.
//   n + 5  written
//   -1     invalid size code
//   -3     the area is too small
//   -4     the written length does not match n + 5
[[nodiscard]] int ComPrivateKey_ToBytes(const ComPrivateKey *key, uint8_t *out, uint32_t *length);

// Appends the byte form at the write cursor; *outLength (may be none) gets
// its length.
//   0   appended
//   -2  the buffer is too small and may not grow
//   -3  growing failed
//   -4  no write position
//   -5  writing failed
//   -6  the buffer could not advance
[[nodiscard]] int ComPrivateKey_ToBuffer(const ComPrivateKey *key, Buffer *b, uint32_t *outLength);

// Reads a byte form. *length: available on entry, used on success. A clear
// key is imported as the unlocked key; for lock types 1 and 2 an unlocked key
// held before is dropped. A record that fails to read is left as it was.
//   n + 5  the bytes used
//   -1     fewer than 5 bytes
//   -2     version not 1 to 3
//   -3     the length field exceeds the bytes, or a field runs past the body
//   -4     CRC mismatch
//   -5     key size not 1024 or 2048
//   -6     key data over 1224 bytes
//   -7     a clear key does not import
//   -8     lock type 2 without IV, salt and iterations
//   -9     lock type 2 with fewer than 10 000 iterations (logged)
[[nodiscard]] int ComPrivateKey_FromBytes(ComPrivateKey *key, const uint8_t *bytes, uint32_t *length);

// Reads a byte form at the read cursor.
//   0   read, the cursor advanced
//   -1  not parsed
//   -2  the cursor could not advance
[[nodiscard]] int ComPrivateKey_FromBuffer(ComPrivateKey *key, Buffer *b);

// ---- files -------------------------------------------------------------------------

// Loads the record's own key file.
[[nodiscard]] int ComPrivateKey_Load(ComPrivateKey *key);

// Loads a key file (none: the record's own). A scratch copy left by an
// interrupted write is promoted first. The file is never removed.
//   0   loaded
//   -1  the file does not open
//   -2  the file is empty
//   -3  out of memory
//   -4  short read
//   -5  the bytes do not parse
[[nodiscard]] int ComPrivateKey_LoadFromFile(ComPrivateKey *key, const char *path);

// Writes the record to its own key file (the certificate folder is created
// when missing).
[[nodiscard]] int ComPrivateKey_Save(const ComPrivateKey *key);

// Writes a locked record through a scratch copy to path (none: its own file),
// mode 0600.
//   0   written
//   -2  no byte form, or the record is not locked (lock type 1 or 2):
//       nothing written
//   -3  writing failed
//   -4  a path of 256 characters or more
[[nodiscard]] int ComPrivateKey_SaveToFile(const ComPrivateKey *key, const char *path);

// The key file of an id, "<certificate folder>/<id>.private", resolved under
// the platform root, in g_StringBuffer (valid until its next use).
const char *ComPrivateKey_GetPath(const char *idText);

// ---- fingerprints ----------------------------------------------------------------------

// The MD5 of the record's byte form. 0; -1 no byte form (out zeroed).
int ComPrivateKey_GetHash(const ComPrivateKey *key, uint8_t out[16]);

// The MD5 of the stored key file of an id: File_Hash's result.
int ComPrivateKey_GetHashFromFile(const char *idText, uint8_t out[16]);

// 0 when the stored key file of an id has the expected MD5, else -1.
int ComPrivateKey_ValidateHashFromFile(const char *idText, const uint8_t expected[16]);

// ---- generation and export -------------------------------------------------------------

// Generates a new key in the clear (lock type 255) and keeps it unlocked; the
// id comes from idText, or, when none is given and the record has no id yet,
// is a new random uuid. The caller locks the record before saving it.
//   0   generated
//   -1  size code over 2, or an id that does not parse
//   -2  out of memory
//   -3  the generation failed (also for size code 0)
//   -4  the key does not export into the key data
//   -5  key type 0 (logged)
[[nodiscard]] int ComPrivateKey_Generate(ComPrivateKey *key, int sizeCode, const char *idText,
                                         uint8_t keyType);

// Puts the public part into a public key record with the id, size code, key
// type and key length (version 3 when the key type is not 0).
//   0   exported
//   -1  the key cannot be unlocked
//   -2  the export failed
//   -3  out of memory
//   -4  the import into the public record failed
[[nodiscard]] int ComPrivateKey_ExportPublicKey(ComPrivateKey *key, ComPublicKey *publicKey);

// ---- locking -----------------------------------------------------------------------
// Each draws a fresh salt and IV, encrypts the clear key data, drops the
// unlocked key and leaves the record locked; a failure changes nothing.

// Locks with the wrap key of the record's id (lock type 1).
//   0   locked
//   -1  already locked
//   -2  no unlocked key
//   -3  no wrap key (logged)
//   -4  the derivation failed
//   -5  the encryption failed
[[nodiscard]] int ComPrivateKey_Lock(ComPrivateKey *key);

// Locks with a passphrase and PBKDF2-HMAC-MD5 (lock type 1).
//   0, -1, -2, -4, -5  as ComPrivateKey_Lock
//   -3  no or an empty passphrase
[[nodiscard]] int ComPrivateKey_LockWithPassphrase(ComPrivateKey *key, const char *passphrase);

// Locks with a passphrase: type 1 as ComPrivateKey_LockWithPassphrase; type 2
// with PBKDF2-HMAC-SHA256 over iterations rounds (0: 200 000).
//   0   locked
//   -1  already locked
//   -2  no unlocked key
//   -3  no or an empty passphrase
//   -5  the encryption failed
//   -6  another lock type, or fewer than 10 000 iterations
//   -7  the derivation failed
[[nodiscard]] int ComPrivateKey_LockWithPassphraseType(ComPrivateKey *key, const char *passphrase,
                                                       int lockType, uint32_t iterations);

// ---- unlocking ---------------------------------------------------------------------
// Each returns the unlocked key (owned by the record) or none. The secret of
// lock type 1 is the wrap key, or the "<id>.pwd" passphrase file when no wrap
// key can be read; lock type 2 reads the passphrase file.

// Hard unlock: the record becomes a clear one (key data = clear DER, lock
// type 0).
ComKey *ComPrivateKey_Unlock(ComPrivateKey *key);

// Soft unlock: the unlocked key is kept; key data and lock type stay.
ComKey *ComPrivateKey_SoftUnlock(ComPrivateKey *key);

// Unlocks with the given passphrase instead of the wrap key or passphrase
// file, softly when soft is non-zero.
ComKey *ComPrivateKey_UnlockWithPassphrase(ComPrivateKey *key, const char *passphrase, int soft);

// Forgets the unlocked key.
void ComPrivateKey_SoftLock(ComPrivateKey *key);

// ---- passphrases and derivation ----------------------------------------------------------

// Fills length characters of out with random characters of the alphabet (no
// terminator is added).
void ComPrivateKey_GeneratePassphrase(char *out, uint32_t length);

// PBKDF2-HMAC-SHA256 of a passphrase (its length without the final zero):
// the derivation of lock type 2, outLength bytes.
//   0   out holds the key
//   -1  bad arguments (no or an empty passphrase, iterations 0) or the
//       derivation failed (out zeroed)
[[nodiscard]] int ComPrivateKey_DeriveSHA256(const char *passphrase, const uint8_t *salt,
                                             uint32_t saltLength, uint32_t iterations, uint8_t *out,
                                             uint32_t outLength);

// ---- diagnostics -------------------------------------------------------------------

// Prints the record's id, mail, key type, lock type, size and lengths on
// standard output, and for a locked record its IV and salt in hexadecimal.
// The key data is never printed: a clear record's key data is the private key
// itself. The first argument is not used.
void ComPrivateKey_Printf(void *unused, const ComPrivateKey *key);

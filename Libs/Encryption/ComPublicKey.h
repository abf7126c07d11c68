// ComPublicKey: the unit's certificate record, an RSA public key bound to an
// id, a mail address, a key type and an expiry stamp, optionally signed by
// another key.
//
// One byte form serves the certificate files in "/etc/vesk/certs" (one per
// key, "<id>.public"), the key records carried in protocol messages and the
// maker's master public key, the trust anchor that owner, share and device
// certificates chain to. The master record is a setting: its default is the
// record built into the program; the core replaces it at its start with the
// record of "/etc/vesk/master.public" when that file holds a valid one
// (ComPublicKey_LoadMasterFile), and ComPublicKey_SetMasterRecord replaces it
// directly (tests install a master of their own making).
//
// Byte form, big-endian: version (1..3), body length n, id, [mail length,
// mail] (versions 2 and 3), [key type] (version 3), expiry stamp, key size in
// bits, key length k, the PKCS #1 RSAPublicKey DER, signature size in bits
// (0, 1024, 2048), [signer id, signature], CRC-16 of the body (crc16 from
// 0xAFAF). The signature covers the id, for version 3 the mail length, mail and
// key type, the expiry stamp and the key DER.
//
// The record owns its ComKey. Files are written through a scratch copy and a
// damaged or empty certificate file is set aside as "<file>.bad" when it is
// loaded (never deleted), so that a later fetch can replace it. Logs under the
// tag "ComPublicKey".
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Buffer.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/uuid.h"

// Longest mail address a record holds.
constexpr uint32_t ComPublicKey_MailMax = 64;

struct ComPublicKey {
    uint8_t allocated;          // 1 when made by ComPublicKey_InitializePtr
    uint8_t version;            // 2 or 3 (0 is written as 2; version 1 is held as 2)
    uuid id;                    // the key's id, also its file name
    char mail[ComPublicKey_MailMax + 1];  // owner's mail, "" when none
    uint8_t keyType;            // 0 unknown; the ownership system's values
    uint64_t expiry;            // end of validity, wall-clock epoch ms; 0 none
    int32_t keySize;            // size code: 1 = 1024 bits, 2 = 2048 bits
    uint16_t keyLength;         // length of the key's DER form
    ComKey *key;                // owned; none while the record holds no key
    uuid signer;                // id of the key that signed the record
    int32_t signatureSize;      // size code: 0 unsigned, 1 = 128 bytes, 2 = 256 bytes
    uint8_t signature[256];     // 128 or 256 bytes used
    int8_t isSigned;            // a signature is present (read or made)
    int8_t verified;            // the signature was verified with some key in this process
    int8_t selfSigned;          // the signer id is the id (and, when read, it verified)
};

// ---- the master key (a setting) --------------------------------------------------

// The configured master record: the built-in one unless a caller replaced it.
// *length (may be none) receives its length.
const uint8_t *ComPublicKey_GetMasterRecord(uint32_t *length);

// Replaces the master record with a copy of length bytes; none (or a length of
// 0) restores the built-in record. The bytes are parsed when the master is
// opened, not here.
//   0   set
//   -1  out of memory (the previous master stays)
int ComPublicKey_SetMasterRecord(const uint8_t *bytes, uint32_t length);

// The file that configures the master record, "/etc/vesk/master.public"
// (resolved under the platform root): the same byte form as the built-in
// record.
constexpr const char *ComPublicKey_MasterFile = "/etc/vesk/master.public";

// Reads the master file and, when it holds one whole record of version 3
// with a 2048-bit key, signed by itself and verifying with its own key, makes
// it the master record (logged at INF with its id). A file that is there but
// not such a record is logged at ERR and changes nothing; so does a missing
// file (without a log line).
//   0   the file's record is the master now
//   1   no file
//   -1  the file does not read (empty, over 4096 bytes, not a plain file, a
//       read error)
//   -2  the bytes are not one whole record
//   -3  not version 3, or not a 2048-bit key
//   -4  not signed by itself, or the signature does not verify
//   -5  out of memory
int ComPublicKey_LoadMasterFile(void);

// The master record's id.
//   0   *out holds it
//   -1  no out given, or the configured record is too short to hold an id
int ComPublicKey_GetMasterUUID(uuid *out);

// ---- life cycle --------------------------------------------------------------------

// Sets up the RSA library, clears the record (key type = expectedType,
// version 2) and, when an id is given, opens that key: the master id from the
// master record (without touching the certificate folder), any other id from
// its certificate file. The stored key type is then reconciled with
// expectedType (0 accepts any).
//   1   a key was loaded
//   0   nothing loaded: no id, or no usable file
//   -1  the library set-up failed
//   -2  the id does not parse (logged)
//   -3  the master record does not parse (logged)
//   -4  the loaded key's type differs from expectedType (logged; key dropped)
[[nodiscard]] int ComPublicKey_Initialize(ComPublicKey *key, const char *id, uint8_t expectedType);

// Allocates a record (WAllocator) and runs ComPublicKey_Initialize on it.
//   0 or 1  as ComPublicKey_Initialize; *out holds the record
//   -1      out of memory (or no out)
//   -2      the initialisation failed (the record is freed, *out is none)
[[nodiscard]] int ComPublicKey_InitializePtr(const char *id, uint8_t expectedType, ComPublicKey **out);

// Frees the key, and the record when it was allocated. A record the caller
// owns is left without a key, so a second call does nothing.
void ComPublicKey_Dispose(ComPublicKey *key);

// Disposes the record in *holder and clears the holder; nothing when empty.
void ComPublicKey_DisposePtr(ComPublicKey **holder);

// ---- fields ------------------------------------------------------------------------

// 1 when the record holds a key, else 0.
int ComPublicKey_IsValid(const ComPublicKey *key);

// The record's ComKey (still owned by the record), or none.
ComKey *ComPublicKey_GetKey(const ComPublicKey *key);

// Sets the version written. 0 for 2 or 3; -1 otherwise (unchanged).
int ComPublicKey_SetVersion(ComPublicKey *key, uint8_t version);

// Sets the mail address. 0; -1 when longer than 64 characters or none given
// (unchanged).
int ComPublicKey_SetMail(ComPublicKey *key, const char *mail);

// ---- byte form ---------------------------------------------------------------------

// n, the body length of the byte form (the whole form is n + 5 bytes); 0 when
// the record holds no key.
uint32_t ComPublicKey_GetBytesSize(const ComPublicKey *key);

// Writes the byte form into out. *length: the room on entry, n + 5 on success.
//   n + 5  written
//   -1     no key
//   -3     the area is too small
//   -4     the key does not export (or the record has no valid size code)
//   -5     the written length does not match n + 5
[[nodiscard]] int ComPublicKey_ToBytes(const ComPublicKey *key, uint8_t *out, uint32_t *length);

// Appends the byte form at the write cursor; *outLength (may be none) gets
// its length.
//   0   appended
//   -1  no key
//   -3  the buffer is too small and may not grow
//   -4  growing failed
//   -5  writing failed
//   -6  the buffer could not advance
[[nodiscard]] int ComPublicKey_ToBuffer(const ComPublicKey *key, Buffer *b, uint32_t *outLength);

// Reads a byte form. *length: the bytes available on entry, the bytes used on
// success. A record that fails to read is left as it was.
//   n + 5  the bytes used
//   -1     fewer than 5 bytes
//   -2     version not 1 to 3
//   -3     the length field exceeds the bytes
//   -4     CRC mismatch
//   -5     key size not 1024 or 2048
//   -6     no memory for the key
//   -7     the key does not import
//   -8     signature size not 0, 1024 or 2048
//   -10    a field runs past the body
//   -11    a version-3 mail over 64 characters
[[nodiscard]] int ComPublicKey_FromBytes(ComPublicKey *key, const uint8_t *bytes, uint32_t *length);

// Reads a byte form at the read cursor.
//   0   read, the cursor advanced past it
//   -1  not parsed (the cursor stays)
//   -2  the cursor could not advance
[[nodiscard]] int ComPublicKey_FromBuffer(ComPublicKey *key, Buffer *b);

// Copies source into destination through the byte form, then copies the key
// type (a version-2 form does not carry it).
//   0   copied
//   -1  out of memory
//   -2  the source has no byte form
//   -3  the byte form did not read back (destination unchanged)
[[nodiscard]] int ComPublicKey_Copy(ComPublicKey *destination, const ComPublicKey *source);

// ---- signatures ----------------------------------------------------------------------

// Stores the expiry stamp and signs the record with the signer's private key:
// the signature, its size code and the signer id are stored and the record is
// marked signed (not yet verified); self-signed when signerId is the id.
//   0   signed
//   -1  no key
//   -2  the key does not export
//   -3  signing failed (no signer id or key included); nothing changed
//   -4  the signature is neither 128 nor 256 bytes; nothing changed
[[nodiscard]] int ComPublicKey_Sign(ComPublicKey *key, uint64_t expiry, const uuid *signerId,
                                    const ComKey *signerKey);

// Checks the record's signature with the signer's public key.
//   0   valid: verified flag set, self-signed when the signer id is the id
//   -1  no key
//   -2  the key does not export
//   -5  unsigned
//   -6  the signature does not verify (another key, changed content, a
//       private key record given as the verifier)
[[nodiscard]] int ComPublicKey_Verify(ComPublicKey *key, const ComKey *signerKey);

// The common body of ComPublicKey_Sign (sign 1) and ComPublicKey_Verify
// (sign 0); expiry and signerId are used only when signing.
[[nodiscard]] int ComPublicKey_SignVerify(ComPublicKey *key, int sign, uint64_t expiry,
                                          const uuid *signerId, const ComKey *signerKey);

// ---- files -------------------------------------------------------------------------

// Loads the record's own certificate file (ComPublicKey_GetPath of its id).
[[nodiscard]] int ComPublicKey_Load(ComPublicKey *key);

// Loads a certificate file; none loads the record's own. A scratch copy left
// by an interrupted write is promoted first; a file of 1 to 4096 bytes is read.
//   0   loaded
//   -1  the file does not open
//   -2  the file is empty, or a folder stands in its place (it is set aside
//       as "<path>.bad")
//   -4  short read (the file is left as it is)
//   -5  the bytes do not parse, or the file is longer than 4096 bytes (it is
//       set aside as "<path>.bad")
[[nodiscard]] int ComPublicKey_LoadFromFile(ComPublicKey *key, const char *path);

// Writes the record to its own certificate file (the certificate folder is
// created when missing).
[[nodiscard]] int ComPublicKey_Save(const ComPublicKey *key);

// Writes the record through a scratch copy to path; none writes its own file.
//   0   written
//   -2  the record has no byte form
//   -3  writing failed
//   -4  a path of 256 characters or more
[[nodiscard]] int ComPublicKey_SaveToFile(const ComPublicKey *key, const char *path);

// The certificate file of an id, "<certificate folder>/<id>.public", resolved
// under the platform root, in g_StringBuffer (valid until its next use).
const char *ComPublicKey_GetPath(const char *idText);

// ---- fingerprints and look-ups ----------------------------------------------------------

// The MD5 of the record's byte form.
//   0   out holds it
//   -1  the record has no byte form (out zeroed)
int ComPublicKey_GetHash(const ComPublicKey *key, uint8_t out[16]);

// The MD5 of the stored certificate file of an id: File_Hash's result
// (0, or its negative failure).
int ComPublicKey_GetHashFromFile(const char *idText, uint8_t out[16]);

// 0 when the stored certificate file of an id has the expected MD5, else -1.
int ComPublicKey_ValidateHashFromFile(const char *idText, const uint8_t expected[16]);

// Searches the certificate folder for the first "*.public" file whose mail
// equals the text exactly (files that do not parse are set aside on the way).
//   0   *out holds its id
//   1   none
//   -1  the set-up failed
int ComPublicKey_MailToID(const char *mail, uuid *out);

// ---- diagnostics -------------------------------------------------------------------

// Prints the record's fields, the signature and the key DER in hexadecimal
// on standard output. The first argument is not used.
void ComPublicKey_Printf(void *unused, const ComPublicKey *key);

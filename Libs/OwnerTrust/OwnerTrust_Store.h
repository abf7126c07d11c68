// OwnerTrust_Store: the trust store, the ownership record's one file.
//
// "/etc/vesk/owner.trust" (under the platform root) holds the newest record;
// a save writes the scratch copy "owner.trust.tmp" (flushed and synced), turns
// the primary into the backup "owner.trust.bak", renames the scratch copy to
// the primary and syncs the folder, all through the file helpers, which
// announce each write, sync and rename (Libs/File.h). Every record carries a 64-bit sequence;
// at start the newest valid file of the three wins and the store heals itself
// from it. After an interruption at any point one of the files holds the
// newest complete record or the one before it.
//
// File format, integers big-endian:
//   0   4  magic "OTR1"
//   4   1  format version: 2 or 3 written, 1 to 3 read
//   5   1  ownership state 0..2
//   6   2  reserved
//   8   8  sequence
//   16 16  first owner id
//   32  2  first owner key length a (0..1024)
//   34  2  first owner cert length b (0..1024)
//   36  2  module state length m (written 64, read 0..64)
//   38  2  shares region length s
//   40  2  rights region length r (0..1024)      (not in version 1)
//   42  1  owner count (0..8)                    (version 3)
//   43  1  reserved                              (version 3)
//   then the key, cert, module state, shares and rights bytes; in version 3
//   one entry per further owner {u8 0, u8 state 1|2, u16 length 1..1024, key
//   blob}; last the check value, crc16 from 0x5A5A over every byte from offset
//   4 up to it. A file is 42 to 16384 bytes.
//
// The check value is the masked CRC that stored files have always carried:
// only the 8 bits set in 0x5A5A survive, so about one in 256 damaged files
// passes it. The reader's length and field checks catch much of the rest; it
// is no protection against deliberate change, which the files' place in
// /etc/vesk has to give.
//
// The store reads and writes g_OwnerTrust's sequence and persist error. Logs
// under the tag "OwnerTrust".
#pragma once

#include <cstdint>

#include "Libs/uuid.h"

// Bytes the record points to (not owned) and their length.
struct OwnerTrustSpan {
    const uint8_t *bytes;
    uint16_t length;
};

// An owner after the first.
struct OwnerTrustStoreOwner {
    uint8_t state;        // 1 pending, 2 verified
    OwnerTrustSpan key;   // its key blob
};

// The record the store exchanges with the ownership record.
struct OwnerTrustStoreRecord {
    uint8_t state;                       // OwnerTrustState
    uint64_t sequence;
    uuid firstOwnerId;                   // nil without owners
    OwnerTrustSpan firstOwnerKey;        // at most 1024 bytes
    OwnerTrustSpan firstOwnerCert;       // at most 1024 bytes, present when verified
    uint8_t moduleState[64];
    OwnerTrustSpan shares;
    OwnerTrustSpan rights;               // at most 1024 bytes
    uint8_t ownerCount;                  // 0..8
    uint8_t firstOwnerState;             // 1 pending, 2 verified
    OwnerTrustSpan firstOwnerAuth;       // the cert when present, else the key
    OwnerTrustStoreOwner further[7];     // owners 2 to 8 in list order
};

// Largest and smallest file.
constexpr uint32_t OwnerTrust_Store_MaxSize = 16384;
constexpr uint32_t OwnerTrust_Store_MinSize = 42;

// ---- files -------------------------------------------------------------------------

// Finds, checks and adopts the newest valid file and heals the store from it.
//   0   *record filled; its bytes point into *buffer, which the caller frees
//       with OwnerTrust_Store_DisposeBuffer
//   1   no valid file
//   -1  no record or no buffer holder
//   -2  out of memory reading the first candidate; -3 out of memory reading a
//       later one (no choice made: the caller tries again later)
int OwnerTrust_Store_Load(OwnerTrustStoreRecord *record, uint8_t **buffer);

// Writes the record as the next sequence (g_OwnerTrust's plus 1).
//   0; -1 no record; -2 refused by the size caps; -3 out of memory;
//   -4 serialisation failed; -5 the scratch file could not be written;
//   -6 the primary could not be turned into the backup; -7 the scratch file
//   could not be promoted. After a failure the scratch file is gone, so a
//   record the caller undoes never comes back at the next start.
int OwnerTrust_Store_Save(const OwnerTrustStoreRecord *record);

// Saves the empty record as the next sequence; a failure is logged and returned.
int OwnerTrust_Store_Reset(void);

// Renames the primary (when it is a file) to the backup, the scratch file to
// the primary and syncs the folder. 0; -6 demotion failed; -7 promotion failed.
int OwnerTrust_Store_PromoteTmp(void);

// 1 when the primary or the backup exists as something other than a folder
// (a stored record was there, readable or not), else 0. A lone scratch file is
// an interrupted first save and does not count.
int OwnerTrust_Store_RecordExists(void);

// The three paths, resolved under the platform root (each call may overwrite
// the text of an earlier one of the same function).
const char *OwnerTrust_Store_Path(void);
const char *OwnerTrust_Store_BackupPath(void);
const char *OwnerTrust_Store_ScratchPath(void);

// ---- the format ----------------------------------------------------------------------

// The format version the record is written in: 3 for two or more owners, and
// for one owner whose authorising blob reads as a version-3 key of a type
// neither 0 nor Owner; else 2.
int OwnerTrust_Store_VersionFor(const OwnerTrustStoreRecord *record);

// The further owners' check: 0; -20 count above 8; -21 owners with state 0;
// -22 a state not 1 or 2; -23 no blob or a length not 1..1024; -24 a blob that
// does not read; -25 key version below 3, type not owner-class or nil id;
// -26 an id repeated.
int OwnerTrust_Store_ValidateOwners(const OwnerTrustStoreRecord *record);

// The file size of the record, or: -1 none; -2 key over 1024; -3 cert over
// 1024; -5 rights over 1024; the owner check's code; -4 size over 16384.
int OwnerTrust_Store_RecordSize(const OwnerTrustStoreRecord *record);

// Writes the file bytes. Returns the size written, or: -1 no record or no
// area; -2 the size caps (their code is logged); -3 room too small; -4 state
// above 2; -5 a length without bytes; -6 the bytes written do not add up.
int OwnerTrust_Store_Serialize(const OwnerTrustStoreRecord *record, uint8_t *out, uint32_t room);

// Reads file bytes; the record's spans point into them. Returns 0 or the
// first failing check: -1 no record or bytes; -2 size outside 42..16384;
// -3 magic; -4 version; -5 state; -12 owner count above 8; -13 owner count
// and state disagree; -6 module state over 64; -7 key or cert over 1024;
// -10 rights over 1024; -8 the lengths do not add up; -9 check value;
// -14 a first owner with neither key nor cert; -15 nil first owner id;
// -16 the file ends inside a further owner; -17 its reserved byte is not 0;
// -18 its state; -19 its length; -24, -25, -26 as the owner check.
int OwnerTrust_Store_Deserialize(OwnerTrustStoreRecord *record, const uint8_t *bytes, uint32_t size);

// The empty record: all zero, nil id.
void OwnerTrust_Store_RecordDefault(OwnerTrustStoreRecord *record);

// Frees a buffer handed out by OwnerTrust_Store_Load and clears the holder.
void OwnerTrust_Store_DisposeBuffer(uint8_t **buffer);

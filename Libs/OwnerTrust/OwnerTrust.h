// OwnerTrust: the ownership record of the unit, who owns it and how each
// owner's key is known.
//
// Trust layer: above the protocol layer, below the devices and the core. The
// one record, g_OwnerTrust, lives in RAM and is mirrored in the trust store
// (OwnerTrust_Store). It holds up to 8 owners in order of admission (pending
// or verified, each with its key blob, the first one also with its verified
// certificate), the opaque shares region, the rights text, the 64-byte state of
// the registered module and the bookkeeping of a save that must be retried.
// The ownership state (unowned, pending, verified) is never stored: it is
// derived from the owner list whenever it is asked for.
//
// Every change is made in RAM, saved at once and undone in RAM, byte for byte,
// when the save fails; only a downgrade and the module state stay in RAM and
// are retried by the work step with a growing back-off. A stored record that
// exists but cannot be adopted leaves the unit closed: every remote request is
// refused and no change is taken until the record is adopted on a later try
// of the work step or the unit is reset at the device.
//
// Request authorisation, the owners' pinned signer keys (OwnerTrust_Authorize)
// and rights lists (OwnerTrust_Rights) read the record; certificate chains
// and key intake (OwnerTrust_Key), attestation (OwnerTrust_Attest), the module
// registry (OwnerTrust_Module), passcodes and verifiers (OwnerTrust_Passcode),
// the enrollment window (OwnerTrust_UnsafeMode), the enrollment exchange
// (OwnerTrust_Enrollment), its carrier (OwnerTrust_EnrollSession), shares
// and their session (OwnerTrust_Share), the cloud synchronisation of owner
// certificates (OwnerTrust_CloudSync) and the factory console
// (OwnerTrust_Factory) are modules of their own. Logs
// under the tag "OwnerTrust".
#pragma once

#include <cstdint>

#include "Libs/uuid.h"

struct ComKey;
struct ComMessage;
struct ComPublicKey;

// Log tag of the module.
extern const char OwnerTrust_Tag[];

// ---- the record ----------------------------------------------------------------------

// The ownership state, derived from the owner list.
enum OwnerTrustState {
    OwnerTrustState_Unowned = 0,  // no owner                            "unowned"
    OwnerTrustState_Pending = 1,  // owners, none verified               "pending"
    OwnerTrustState_Owned = 2,    // at least one verified owner         "verified"
};

// States of an owner entry.
constexpr int OwnerTrust_OwnerPending = 1;
constexpr int OwnerTrust_OwnerVerified = 2;

constexpr int OwnerTrust_MaxOwners = 8;
constexpr uint16_t OwnerTrust_MaxKeyBlob = 1024;    // a key or certificate blob
constexpr uint16_t OwnerTrust_MaxRights = 1024;     // the rights region, final zero included
constexpr uint16_t OwnerTrust_MaxShares = 3600;     // the shares region
constexpr int OwnerTrust_ModuleStateSize = 64;

// A heap copy (WAllocator) and its length; none and 0 when empty.
struct OwnerTrustBlob {
    uint8_t *bytes;
    uint16_t length;
};

// One owner.
struct OwnerTrustOwner {
    uuid id;              // the id of its key
    int state;            // OwnerTrust_OwnerPending or OwnerTrust_OwnerVerified
    uint8_t keyType;      // the key type read from the authorising blob, 0 when unreadable
    OwnerTrustBlob key;   // its key in the ComPublicKey byte form
    OwnerTrustBlob cert;  // the first owner only: its verified certificate
};

// The one ownership record. It owns every blob it points to.
struct OwnerTrustRecord {
    uint8_t initialised;       // 1 once OwnerTrust_Initialize ran
    int viewState;             // the ownership state as of the last change
    uuid viewOwner;            // the first owner's id, nil without owners
    uint64_t storeSequence;    // sequence of the last record read from or written to the store
    uint8_t moduleStateValid;  // the module state came from the store or was set since
    uint8_t moduleState[OwnerTrust_ModuleStateSize];
    OwnerTrustBlob viewKey;    // the first owner's key blob (the same bytes, not a copy)
    OwnerTrustBlob viewCert;   // the first owner's cert blob (likewise)
    uint8_t ownerCount;
    OwnerTrustOwner owners[OwnerTrust_MaxOwners];  // entries from ownerCount on are zero
    OwnerTrustBlob shares;     // the share table, opaque here
    OwnerTrustBlob rights;     // the rights text with its final zero
    int persistError;          // error of the last failed save; 0 when no retry is pending
    uint64_t retryDue;         // monotonic ms of the next retry; 0 at the next work step
    uint8_t failureCount;      // consecutive failed retries, 0 to 7
    int closedError;           // while not 0 a stored record could not be adopted (its
                               // error): every request is refused, no change is taken,
                               // and the work step tries the adoption again (on the
                               // same retry clock: no save is pending meanwhile)
};
extern OwnerTrustRecord g_OwnerTrust;

// An owner's summary.
struct OwnerTrustOwnerInfo {
    uuid id;
    uint8_t state;     // 1 pending, 2 verified
    uint8_t keyType;
    char mail[65];     // empty when the authorising blob does not read
};

// ---- life cycle and work --------------------------------------------------------------

// Registers the operations the layers below call (Libs/wCom/wComTrust.h: the
// authorisation of the services and the log stream, the pinned keys and the
// owner test of the session layer, the owner, share and certificate checks
// of the key lookup). OwnerTrust_Initialize does so first of all; tests that
// do not start the record call it themselves.
void OwnerTrust_Register(void);

// Registers (OwnerTrust_Register), then loads the record from the trust store.
//   0   adopted, or no store existed and a fresh empty record was saved
//   -1  a stored record exists but could not be adopted: the unit is closed
//       (refuses every request) and the work step tries again
//   -2  no store existed and the fresh record could not be saved: the unit runs
//       unowned from RAM and the work step retries the save
int OwnerTrust_Initialize(void);

// The work step, on every pass of the main loop with the monotonic time:
// retries a failed save (or, while closed, the adoption) when it is due.
// Returns the due time of the next retry, 0 when none is pending.
uint64_t OwnerTrust_Work(uint64_t nowMs);

// Frees every blob, drops the pinned keys and zeroes the record.
void OwnerTrust_Dispose(void);

// Wipes ownership: an empty record is saved first; then owners, regions and
// the module state are dropped from RAM (a closed unit opens).
// Returns 0, or the store's error with the RAM record unchanged.
int OwnerTrust_Reset(void);

// ---- queries ------------------------------------------------------------------------

// The ownership state derived from the owners.
int OwnerTrust_GetState(void);
// 1 when there is an owner (pending owners count), else 0.
int OwnerTrust_IsOwned(void);
int OwnerTrust_OwnerCount(void);
// The index of the owner with the uuid; -1 when none, nil or absent.
int OwnerTrust_FindOwner(const uuid *id);
// 0 and the owner's summary; -1 bad index or no out.
int OwnerTrust_GetOwner(int index, OwnerTrustOwnerInfo *out);
// Parses the owner's authorising blob (its cert when verified and it has one,
// else its key) into a new record in *out (the caller disposes it with
// ComPublicKey_DisposePtr).
//   0   parsed
//   -1  bad index, or no blob
//   -2  no out
//   -3  no record could be made
//   -4  the blob does not parse (logged)
int OwnerTrust_GetOwnerKey(int index, ComPublicKey **out);
// 0 and the first owner's uuid; -1 no owner or no out.
int OwnerTrust_GetOwnerId(uuid *out);
// The first owner's certificate, parsed as OwnerTrust_GetOwnerKey (-1 also
// when it has none).
int OwnerTrust_GetOwnerCert(ComPublicKey **out);
// The first owner's key blob, parsed likewise.
int OwnerTrust_GetPendingKey(ComPublicKey **out);
// Hands out the rights region and its length (with the final zero) without
// copying; none and 0 when empty.
void OwnerTrust_GetRights(const char **text, uint16_t *length);
// Copies the module state. 1 when it is valid, 0 when not, -1 for no out.
int OwnerTrust_GetModuleState(uint8_t out[OwnerTrust_ModuleStateSize]);

// ---- changes ----------------------------------------------------------------------------
// Each is made in RAM and saved; a failed save undoes it in RAM and answers
// the operation's not-persisted code. While closed every change answers its
// internal-failure code.

// Admits an owner that is not yet known: a signed key must chain to the master
// key and lands verified, an unsigned key lands pending.
//   0 admitted; -1 invalid key or nil uuid; -3 already an owner; -4 key type
//   not owner-class; -5 internal; -6 the signature does not chain to the
//   master key; -7 list full; -8 not persisted
int OwnerTrust_AddOwner(const ComPublicKey *key);

// The first claim of an unowned unit (an unsigned key of type 0 or
// owner-class): lands pending.
//   0; -1 invalid key or nil uuid; -2 the unit already has owners; -4 refused
//   (signed key, or a type neither 0 nor owner-class); -5 internal; -6 not
//   persisted
int OwnerTrust_SetPendingOwner(const ComPublicKey *key);

// Promotes a pending owner with its verified certificate (the caller checked
// it against the master key and the pending key).
//   0; -1 invalid; -2 no owner, or the owner is not pending; -3 no owner has
//   the cert's uuid; -4 the cert carries no signature; -5 internal; -6 not
//   persisted
int OwnerTrust_SetVerifiedOwner(const ComPublicKey *cert);

// Turns a verified owner back into a pending one. A failed save is kept in RAM
// and retried by the work step.
//   0; -1 not an owner or not verified; -5 internal; else the save error
int OwnerTrust_DowngradeOwner(const uuid *id);

// Replaces an owner's key. flags bit 0: also empty the shares and rights
// regions; bit 1: a signed key that does not verify now lands pending instead
// of being refused.
//   0; -1 no such owner or invalid key; -3 the key's uuid is another owner's;
//   -4 key type not owner-class; -5 internal; -6 signature refused; -8 not
//   persisted
int OwnerTrust_ReplaceOwnerKeyEx(const uuid *id, const ComPublicKey *key, int flags);
int OwnerTrust_ReplaceOwnerKey(const uuid *id, const ComPublicKey *key);

// Removes an owner; the last one takes the regions and the foreign key files
// with it.
//   0; -1 not an owner; -5 internal; -8 not persisted
int OwnerTrust_RemoveOwner(const uuid *id);

// Replace a region with a copy of length bytes (0 empties it).
//   0; -1 no bytes with a non-zero length; -2 (rights) length above 1024;
//   -5 out of memory; -6 not persisted (the old region stays)
int OwnerTrust_SetSharesRegion(const uint8_t *bytes, uint16_t length);
int OwnerTrust_SetRightsRegion(const char *text, uint16_t length);

// Stores the module state, marks it valid and saves. Returns the save result
// (a failure stays in RAM and is retried); -1 for no bytes; -5 while closed.
int OwnerTrust_SetModuleState(const uint8_t state[OwnerTrust_ModuleStateSize]);

// Deletes the key files in "/etc/vesk/certs" that are neither the device's own
// (named by its device id) nor commissioning files, at most 256 of them.
// Returns the number deleted; -1 no device id; -2 the folder cannot be read;
// -3 the first deletion failed.
int OwnerTrust_PurgeForeignCerts(void);

// ---- owner admission ----------------------------------------------------------------------

// The owner admission test: -1 invalid key or nil id; 0 for an owner-class
// key type, and for type 0 on a pending claim; else -4.
int OwnerTrust_AdmitKey(const ComPublicKey *key, int pendingClaim);
// For a key that carries a signature: 1 when it chains to the master key as an
// owner certificate; else 0 with lenient set (it lands pending), -6 without.
int OwnerTrust_ClassifyKey(const ComPublicKey *key, int lenient);

// The modules of ownership and trust in this build.
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_CloudSync.h"
#include "Libs/OwnerTrust/OwnerTrust_Factory.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_Rights.h"
#include "Libs/OwnerTrust/OwnerTrust_UnsafeMode.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"

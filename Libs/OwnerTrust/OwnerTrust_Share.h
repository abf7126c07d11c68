// OwnerTrust_Share: share grants, their revocations and owner key transfers.
//
// An owner lets other people use the unit with a share grant: a binary record
// naming this unit, a recipient and a scope, signed with the owner's key. At
// most 8 grants and 16 tombstones (revoked grant ids) live in the shares
// region of the ownership record (OwnerTrust.h); the table here is a parsed
// cache of that region, rebuilt whenever the region's bytes change. Owners
// withdraw grants with signed revocations (one grant, or all of them by
// raising the table's epoch); a signed transfer lets a verified owner rotate
// its own key. The request authorisation asks OwnerTrust_Share_ResolveForAuthorize
// whether a signer holds a live grant.
//
// Trust layer. All records and the region are little-endian. Main-loop thread
// only. Logs under the tag "OwnerTrust".
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/uuid.h"

struct ComPublicKey;

// ---- records -------------------------------------------------------------------------------

constexpr uint32_t OwnerTrust_Share_GrantSize = 416;
constexpr uint32_t OwnerTrust_Share_RevokeSize = 302;
constexpr uint32_t OwnerTrust_Share_TransferBase = 389;  // + the key length
constexpr uint32_t OwnerTrust_Share_TransferMaxKey = 1024;
constexpr int OwnerTrust_Share_MaxGrants = 8;
constexpr int OwnerTrust_Share_MaxTombstones = 16;

// The fixed texts the signatures begin with (15, 16 and 14 bytes, no NUL);
// the issuing side uses the same.
extern const uint8_t OwnerTrust_Share_GrantLabel[15];
extern const uint8_t OwnerTrust_Share_RevokeLabel[16];
extern const uint8_t OwnerTrust_Share_TransferLabel[14];

struct OwnerTrustShareGrant {
    uint8_t version;
    uuid grantId;
    uint32_t epoch;
    uuid deviceId;
    uuid recipient;          // nil when the recipient is named by mail only
    uint8_t mailField[65];   // the record's mail bytes as signed
    char mail[65];           // the same as text
    uint8_t keyPin[16];      // MD5 of the recipient key's byte form; zero = not pinned
    uint32_t scope;
    uint64_t issuedAt;       // epoch seconds
    uint64_t expiresAt;      // epoch seconds; 0 never
    uint8_t signatureAlgorithm;  // 1 = 128 bytes, 2 = 256 bytes
    uint8_t signature[256];
};

struct OwnerTrustShareRevoke {
    uint8_t version;
    uuid deviceId;
    uuid grantId;            // nil revokes all
    uint32_t epoch;          // the new epoch of a revoke-all
    uint64_t issuedAt;
    uint8_t signatureAlgorithm;
    uint8_t signature[256];
};

struct OwnerTrustShareTransfer {
    uint8_t version;
    uuid transferId;
    uuid deviceId;
    uuid newOwnerId;
    uint8_t newOwnerMailField[65];
    char newOwnerMail[65];
    uint16_t keyLength;
    uint8_t key[OwnerTrust_Share_TransferMaxKey];  // a ComPublicKey byte form
    uint64_t issuedAt;
    uint64_t expiry;
    uint8_t signatureAlgorithm;
    uint8_t signature[256];
};

// Readers: 0; -1 null arguments or the wrong length (the transfer reader also
// -2 for a key length above 1024 and -3 when the length is not 389 + n).
int OwnerTrust_Share_ParseGrant(const uint8_t *bytes, size_t length, OwnerTrustShareGrant *out);
int OwnerTrust_Share_ParseRevoke(const uint8_t *bytes, size_t length, OwnerTrustShareRevoke *out);
int OwnerTrust_Share_ParseTransfer(const uint8_t *bytes, size_t length, OwnerTrustShareTransfer *out);
// Writers: the record length; -1 null arguments, -2 too little room, -3 a
// signature algorithm other than 1 or 2 or a key length without key bytes
// or above 1024, -4 the fields do not add up (logged for grants).
int OwnerTrust_Share_SerializeGrant(const OwnerTrustShareGrant *grant, uint8_t *out, size_t room);
int OwnerTrust_Share_SerializeRevoke(const OwnerTrustShareRevoke *revoke, uint8_t *out, size_t room);
int OwnerTrust_Share_SerializeTransfer(const OwnerTrustShareTransfer *transfer, uint8_t *out, size_t room);
// The signed bytes: the label, then the record up to its signature
// algorithm. Their length (169, 61, 146 + n); -1 null, -2 too little room.
int OwnerTrust_Share_GrantSignBody(const OwnerTrustShareGrant *grant, uint8_t *out, size_t room);
int OwnerTrust_Share_RevokeSignBody(const OwnerTrustShareRevoke *revoke, uint8_t *out, size_t room);
int OwnerTrust_Share_TransferSignBody(const OwnerTrustShareTransfer *transfer, uint8_t *out, size_t room);

// ---- result codes ----------------------------------------------------------------------

enum {
    OwnerTrust_Share_BadFormat = -1,
    OwnerTrust_Share_WrongDevice = -2,
    OwnerTrust_Share_UnknownScope = -3,
    OwnerTrust_Share_BadSignature = -4,
    OwnerTrust_Share_NotVerified = -5,
    OwnerTrust_Share_Revoked = -6,
    OwnerTrust_Share_StaleEpoch = -7,
    OwnerTrust_Share_Expired = -8,
    OwnerTrust_Share_ClockUnknown = -9,
    OwnerTrust_Share_TableFull = -10,
    OwnerTrust_Share_TombstonesFull = -11,
    OwnerTrust_Share_NoOwnerKey = -12,
    OwnerTrust_Share_BadOwnerKey = -13,
    OwnerTrust_Share_SameOwner = -14,
    OwnerTrust_Share_PersistFailed = -15,
    OwnerTrust_Share_CloudRequired = -16,
    OwnerTrust_Share_NoInvite = -17,
    OwnerTrust_Share_InviteExpired = -18,
    OwnerTrust_Share_AlreadyEnrolled = -19,
    OwnerTrust_Share_TransferUnsupported = -20,
    OwnerTrust_Share_IsOwner = -21,
    OwnerTrust_Share_SameNetwork = -22,
};

// The "error" text of a code ("refused" outside -22 to -1).
const char *OwnerTrust_Share_ErrorText(int code);

// ---- operations ---------------------------------------------------------------------------

// Installs a grant signed by a verified owner; 0 also when a grant with its id
// is already in the table (nothing changes); else a code above.
int OwnerTrust_Share_Install(const uint8_t *bytes, size_t length);
// Applies a revocation signed by any owner; 0 or a code.
int OwnerTrust_Share_Revoke(const uint8_t *bytes, size_t length);
// Rotates a verified owner's own key; 0 or a code (only a same-uuid rotation
// signed by that owner is accepted).
int OwnerTrust_Share_Transfer(const uint8_t *bytes, size_t length);

// The grant checks of an install, without the table: 0 or -1 to -12.
int OwnerTrust_Share_ValidateGrant(const OwnerTrustShareGrant *grant);

// ---- queries of the other modules ---------------------------------------------------------

// The share test of the authorisation: 1 when the signer holds a live grant
// that admits it at the scope (only scope 0 ever is), else 0.
int OwnerTrust_Share_ResolveForAuthorize(const uuid *signer, int scope);
// 1 when a live grant names the recipient id (16 bytes), else 0.
int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t *id);
// Forgets the share table and its cache (after every change of the record).
void OwnerTrust_Share_Invalidate(void);
// Raises the change notification with the value (to the one listener).
void OwnerTrust_Share_NotifyChange(void *ignored, int value);

// ---- the table ---------------------------------------------------------------------------

// Makes the table match the shares region (nothing when its length and check
// value are unchanged).
void OwnerTrust_Share_LoadTable(void);
// Commits a changed copy of the table as the shares region; 0 or -15.
struct OwnerTrustShareTable;
int OwnerTrust_Share_Commit(const OwnerTrustShareTable *table);
// Forgets the authorisation cache.
void OwnerTrust_Share_DropCache(void);
int OwnerTrust_Share_Count(void);
uint32_t OwnerTrust_Share_GetEpoch(void);
// 0 and the grant at the index; -1 out of range or no out.
int OwnerTrust_Share_GetByIndex(int index, OwnerTrustShareGrant *out);
// 1 when the grant is live now: the table's epoch, not tombstoned, not
// expired, scope 1 or 3.
int OwnerTrust_Share_IsLive(const OwnerTrustShareGrant *grant);

// The one listener of owner and share changes, called with its context and
// the value of each OwnerTrust_Share_NotifyChange. None clears it.
void OwnerTrust_Share_SetChangeCallback(void (*callback)(void *context, int value), void *context);

// Forgets the table, the cache and the listener (tests call it between cases).
void OwnerTrust_Share_Reset(void);

// The parsed share table (one instance, read through the functions above).
struct OwnerTrustShareTable {
    uint8_t loaded;
    uint32_t epoch;
    uint8_t grantCount;
    uint8_t tombstoneCount;
    OwnerTrustShareGrant grants[OwnerTrust_Share_MaxGrants];
    uuid tombstones[OwnerTrust_Share_MaxTombstones];
    uint16_t regionLength;  // of the region it was parsed from
    uint16_t regionCheck;   // crc16 (initial value 0xFFFF) of that region
};

// ---- share recipients ---------------------------------------------------------------------
// A recipient binds a key for its grant; the bound key is its ".public" file
// in "/etc/vesk/certs": a share certificate signed by this unit's device key
// (a plain key, reshaped to the recipient's id, key type Share and the
// grant's mail, with the grant's expiry), or the recipient's own
// master-signed identity certificate kept as it is. A confirmed mail
// certificate of a share certificate is kept beside it as "<uuid>.mail".
//
// The possession proof is the submitted key's signature over the recipient's
// 16-byte id followed by the key's RSA public DER. A plain key is bound only
// when it is the key the grant pins (MD5 of its byte form), or when the
// request came signed by the recipient's own certified identity (vouched):
// knowing a recipient's uuid is not enough to bind a key for it.

// Binds a key for an installed live grant of the recipient (within 7 days
// of its issue). 0 or a share code. EnrollEx: vouched is 1 when the request
// carried the recipient's own validated signature.
int OwnerTrust_Share_Enroll(const uuid *recipient, const uint8_t *key, size_t keyLength, const uint8_t *selfSig,
                            size_t selfSigLength);
int OwnerTrust_Share_EnrollEx(const uuid *recipient, const uint8_t *key, size_t keyLength, const uint8_t *selfSig,
                              size_t selfSigLength, int vouched);
// Validates and installs a grant and binds the recipient's key in one step.
// 0 or a share code.
int OwnerTrust_Share_RegisterShare(const uint8_t *grant, size_t grantLength, const uint8_t *key, size_t keyLength,
                                   const uint8_t *selfSig, size_t selfSigLength);
// Stores a recipient's confirmed mail certificate (master-signed, the bound
// key's RSA key) and tells the first owner by mail.
//   0 (also when the bound key is an identity certificate); -1 invalid
//   cert; -4 refused; -15 not stored; -17 no grant or no bound key for it
int OwnerTrust_Share_StoreMailCert(const ComPublicKey *cert);
// From *position on: the next grant naming a recipient, not expired, whose
// key file exists and which has no mail certificate yet. 1 with its uuid
// and *position after it; 0 at the end; -1 bad arguments.
int OwnerTrust_Share_NextUnverifiedMail(int *position, uuid *out);
// 1 when the recipient has a ".mail" file, or its key file is a signed
// owner-class key (v3 or above) of its id; else 0.
int OwnerTrust_Share_HasMailCert(const uuid *recipient);
// 1 when the grant's recipient has a bound key that verifies.
int OwnerTrust_Share_IsEnrolled(const OwnerTrustShareGrant *grant);
// 1 with the recipient's confirmed mail; 0 none; -1 bad arguments; -2 does
// not fit; -3 out of memory.
int OwnerTrust_Share_GetVerifiedMail(const OwnerTrustShareGrant *grant, char *out, size_t room);
// The confirmed mails of every unexpired grant in table order, ';' between
// them. 0; -1 bad arguments; -2 does not fit (out is then empty).
int OwnerTrust_Share_GetVerifiedMailList(char *out, int room);

// ---- the owner-trust session ---------------------------------------------------------------
// The session "STRING(OwnerTrust)", spawned from the core session, carries
// the signed records and key bindings as URL-safe base64 texts in JSON
// bodies, lists the table and changes the unit's network id. The records
// and bindings carry their own proof; "list" is for verified owners, and
// "setnetwork" needs an AES-decrypted request authorised at scope 0.

// What the core lends the session: storing a network id (0, or negative when
// it could not be stored) and asking for a restart. An empty slot answers
// "not available" (-15 for a network change).
struct OwnerTrust_Share_CoreOps {
    int (*SetNetworkId)(const void *id16);
    void (*Reboot)(uint64_t delayMs, int reason);
};
void OwnerTrust_Share_SetCoreOps(const OwnerTrust_Share_CoreOps *ops);

struct ComMessage;
struct json_t;
struct wComSession;

// Forgets the table; 1 when the session is open already; else spawns it: 0,
// or the spawn's error (logged, no session).
int OwnerTrust_Share_Initialize(void);
// Closes the session, forgets the table and clears the change listener.
void OwnerTrust_Share_Dispose(void);
// The session (none while not open).
wComSession *OwnerTrust_Share_Session(void);
// The request handler: 0 with a reply object; -403 not authorised; -1 not
// recognised (no reply object either way).
int OwnerTrust_Share_JSON_Received(void *context, ComMessage *message, json_t *body, json_t **reply, uint64_t now);
// Decodes a URL-safe (or standard) base64 text into out: the byte count;
// -2 empty or too long for the room; -1 the bytes do not fit.
int OwnerTrust_Share_DecodeBlob(const char *text, uint8_t *out, size_t room);
// The network change of "setnetwork": 0 (a restart follows in 3000 ms),
// -403, -1, -22 same network, -15 not stored.
int OwnerTrust_Share_SetNetwork(const ComMessage *message, const char *network);

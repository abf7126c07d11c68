// OwnerTrust: ownership and trust of the unit (owners, shares, rights, the
// enrollment window at the push button, the owners' pinned signer keys).
//
// Trust layer: above the protocol layer, below the devices and the core. The
// operations are declared here with the names and signatures the module has;
// until the module is in the tree, Libs/OwnerTrust/OwnerTrust_StandIn.cpp
// answers every one of them with its failure result (nothing is owned, nobody
// is pinned, nothing is authorised).
//
// The layers below call ownership and trust only through what it registers
// with them, so OwnerTrust_Initialize (the core calls it at start-up, before
// the cloud client) registers, first of all:
//   - wComTrust_Register (Libs/wCom/wComTrust.h): AuthorizeMessage for the
//     services and the cloud log stream; GetPinnedSignerKey and IsOwnerUuid
//     for signed messages; Key_IsOwnerType, IsOwnerUuid,
//     Share_RecipientHasLiveGrant and VerifyOwnerCert for the key lookup.
// Until it is registered the layers below refuse (see wComTrust.h). The
// stand-ins register the operations declared here (OwnerTrust_StandIn.cpp);
// the module does the same with its own.
#pragma once

#include <cstdint>

struct ComMessage;  // a protocol message
struct ComKey;
struct ComPublicKey;
struct uuid;

// ---- ownership and trust ---------------------------------------------------------------

int OwnerTrust_Initialize(void);
// 1 all verified; 0 not owned; -1 something was downgraded; -2 deferred.
int OwnerTrust_CloudSync_BootVerify(void);
// 0, or the attestation check's error.
int OwnerTrust_Attest_Initialize(void);
void OwnerTrust_Factory_Initialize(void);
// 1 exists already; else the spawn result (0 success).
int OwnerTrust_Share_Initialize(void);
void OwnerTrust_Work(uint64_t now);
void OwnerTrust_CloudSync_Work(uint64_t now);
void OwnerTrust_UM_Work(uint64_t now);
// The button handler the core attaches: passes the press series to the
// enrollment window. 0 or the open attempt's result.
int OwnerTrust_UM_ButtonTrampoline(void *context, int presses, uint64_t durationMs);
// Whether the message's validated signer may act at the scope (0 ordinary
// use, 1 owner administration). Returns 1 allowed, else 0. Without the
// ownership module nothing is ever allowed.
int OwnerTrust_AuthorizeMessage(const ComMessage *message, int scope);

// The rest of what other modules call in ownership and trust. The stand-ins
// answer from g_OwnerTrust_StandIn (OwnerTrust_StandIn.h), which holds no
// owners, no rights and no grants unless a test fills it: the unit then
// behaves as one whose ownership record could not be read (nothing is owned,
// nobody is pinned, nothing is authorised).

// One owner as the ownership module hands it out.
struct OwnerTrust_Owner {
    uint8_t id[16];     // the owner's uuid
    char idText[37];    // its text
    uint8_t state;      // 2 verified, else pending
    uint8_t keyType;    // certificate key type
    char mail[65];      // empty when the owner's key blob cannot be read
};

// 0 unowned, 1 pending, 2 owned. The stand-in answers -1 (no ownership record)
// until a test sets a state.
int OwnerTrust_GetState(void);
int OwnerTrust_OwnerCount(void);
// 0 filled; -1 no out area or index not below the count.
int OwnerTrust_GetOwner(int index, OwnerTrust_Owner *out);
// 0 and the first owner's uuid; -1 no out area or no owner.
int OwnerTrust_GetOwnerId(uuid *out);
// 1 when the 16 bytes are one of the owners' uuids, else 0 (none/empty: 0).
int OwnerTrust_IsOwnerUuid(const uint8_t *id);
// 1 for the owner-class certificate key types 2, 3 and 5, else 0.
int OwnerTrust_Key_IsOwnerType(uint8_t keyType);
// The owner's pinned RSA public key (owned by the ownership module), or none.
ComKey *OwnerTrust_GetPinnedSignerKey(const uuid *signer);
// 1 when the uuid (16 bytes) receives a live share grant now, else 0.
int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t *id);
// 0 valid owner certificate; negative reasons (-4 master key unavailable ...).
int OwnerTrust_VerifyOwnerCert(const ComPublicKey *cert);
// Hands out the stored rights text (length with its NUL) or none and 0.
void OwnerTrust_GetRights(const char **text, uint16_t *length);
// 0 stored; -1 malformed slot; -2 too long; -3 not persisted.
int OwnerTrust_Rights_SetString(const char *text);
// 0 and the ";"-separated verified share mails; -1 no area; -2 does not fit.
int OwnerTrust_Share_GetVerifiedMailList(char *area, int room);
// The current owner's certificate: 0 and a new record in *out that the
// caller disposes (ComPublicKey_DisposePtr); -1 when there is none.
int OwnerTrust_GetOwnerCert(ComPublicKey **out);
// The number of certificates the cloud synchronisation refused.
int OwnerTrust_CloudSync_GetDeniedCerts(void);
// 0 or the trust store's reset error.
int OwnerTrust_Reset(void);
// Removed certificate files; -1 no device id; -2 folder unreadable; -3 failed.
int OwnerTrust_PurgeForeignCerts(void);
// 1 while the enrollment window is open, else 0.
int OwnerTrust_UM_IsOpen(void);
// Closes the enrollment window with the reason (2 closed by the controller).
void OwnerTrust_UM_Close(int reason);
// Capability bits of the registered controller module (3 or 4); 0 none.
int OwnerTrust_Module_Capabilities(void);

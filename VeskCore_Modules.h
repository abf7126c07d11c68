// VeskCore_Modules: the modules the core calls, gathered in one header.
//
// Two of them are not built yet: ownership and trust, and the update manager.
// Every operation the core and its neighbours need from those is declared here
// with the name and signature the module will have, and VeskCore_Modules.cpp
// holds a stand-in. A stand-in does no work: the first call into a missing
// module logs once per start of the core, at WRN under that module's tag, that
// it is not available, and every stand-in answers its operation's failure
// result (or none, or nothing). When a module arrives, its stand-ins are
// deleted and the declarations move to the module's header.
//
// The modules that are built (the authentication client and device key, the
// cloud client, the core session methods) come in through their own headers
// at the end.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/ComValue.h"

struct ComMessage;  // a protocol message

// ---- life cycle --------------------------------------------------------------------

// Forgets which missing modules have been reported, so that every start of the
// core says once what this build runs without. Called first by VeskCore_Init.
void VeskCore_Modules_Initialize(void);

// The missing modules, for VeskCore_Modules_Missing.
enum VeskCore_MissingModule {
    VESKCORE_MISSING_TRUST,  // ownership and trust
    VESKCORE_MISSING_OTA,    // the update manager
};

// Says once per module and start of the core, at WRN under the module's tag,
// that the module is missing, naming the first operation that needed it.
void VeskCore_Modules_Missing(VeskCore_MissingModule module, const char *operation);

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
// Test hook: when set, answers OwnerTrust_AuthorizeMessage in place of the
// refusing stand-in. Tests set it and clear it in their teardown.
extern int (*g_OwnerTrust_AuthorizeHook)(const ComMessage *message, int scope);

// The rest of what other modules call in ownership and trust. Until that
// subsystem lands, these answer from g_OwnerTrust_StandIn, which holds no
// owners, no rights and no grants unless a test fills it: the unit then
// behaves as one whose ownership record could not be read (nothing is
// owned, nobody is pinned, nothing is authorised).

struct uuid;
struct ComKey;
struct ComPublicKey;

// One owner as the ownership module hands it out.
struct OwnerTrust_Owner {
    uint8_t id[16];     // the owner's uuid
    char idText[37];    // its text
    uint8_t state;      // 2 verified, else pending
    uint8_t keyType;    // certificate key type
    char mail[65];      // empty when the owner's key blob cannot be read
};

// What the stand-ins answer. Tests fill it and call OwnerTrust_StandIn_Reset
// in their teardown; the ownership module replaces it.
struct OwnerTrust_StandInState {
    int state = -1;               // OwnerTrust_GetState: -1 no record, 0 unowned, 1 pending, 2 owned
    int ownerCount = 0;           // owners[0 .. ownerCount-1] are used
    OwnerTrust_Owner owners[4] = {};
    ComKey *pinned[4] = {};       // OwnerTrust_GetPinnedSignerKey per owner; not owned
    int grantCount = 0;           // recipients with a live share grant
    uint8_t grants[4][16] = {};
    char rights[1024] = {};       // OwnerTrust_GetRights ("" none)
    char shareMails[256] = {};    // OwnerTrust_Share_GetVerifiedMailList
    int verifyOwnerCert = -4;     // result of OwnerTrust_VerifyOwnerCert
    int resets = 0;               // calls of OwnerTrust_Reset
    int resetResult = 0;          // its result
    int rightsSetResult = -3;     // result of OwnerTrust_Rights_SetString; on 0 the text becomes rights
    const char *ownerCertMail = nullptr;  // mail of OwnerTrust_GetOwnerCert's record; none: no certificate
    int deniedCerts = 0;          // OwnerTrust_CloudSync_GetDeniedCerts
    int umOpen = 0;               // OwnerTrust_UM_IsOpen
    int umCloseReason = -1;       // reason of the last OwnerTrust_UM_Close; -1 none
    int resetsAtUmClose = -1;     // resets counted when the window was closed
};
extern OwnerTrust_StandInState g_OwnerTrust_StandIn;
// Restores the empty stand-in state.
void OwnerTrust_StandIn_Reset(void);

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

// ---- update manager --------------------------------------------------------------------------------

// 0 created; 1 exists; -1 failure.
int OTA_Initialize(void);

// The modules that are built.
#include "Libs/Auth/Auth_Client.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "VeskCore_Key.h"
#include "VeskCore_Methods.h"

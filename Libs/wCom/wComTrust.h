// wComTrust: what the protocol layer asks of ownership and trust.
//
// Protocol layer. The session layer checks signed messages against the
// owners' pinned keys, the key lookup judges received keys with the owner and
// share checks, and the services and the cloud log stream authorise every
// request before they serve it. Ownership and trust sits above this layer, so
// it registers one constant record of its operations at its initialisation
// (OwnerTrust_Initialize, Libs/OwnerTrust/OwnerTrust.h), and the modules here
// ask through the thin callers below. An empty slot, or no record, refuses:
// nothing is authorised, nobody is pinned, every signer may be an owner (so no
// owner identity is ever taken from the key files), no key is owner-class, no
// grant is live and no certificate verifies.
#pragma once

#include <cstdint>

struct ComKey;
struct ComMessage;
struct ComPublicKey;
struct uuid;

// The slots have the signatures and results of the ownership operations of the
// same names (OwnerTrust_AuthorizeMessage, OwnerTrust_GetPinnedSignerKey, ...).
struct wComTrust_Ops {
    int (*AuthorizeMessage)(const ComMessage *message, int scope);  // 1 allowed, else 0
    ComKey *(*GetPinnedSignerKey)(const uuid *signer);              // the owner's pinned key, or none
    int (*IsOwnerUuid)(const uint8_t *id);                          // 1 one of the owners, else 0
    int (*Key_IsOwnerType)(uint8_t keyType);                        // 1 owner-class key type, else 0
    int (*Share_RecipientHasLiveGrant)(const uint8_t *id);          // 1 a live share grant, else 0
    int (*VerifyOwnerCert)(const ComPublicKey *cert);               // 0 valid, negative reasons
};

// Makes ops the answers of ownership and trust (none: nothing registered).
// The record is not copied; it must outlive the registration.
void wComTrust_Register(const wComTrust_Ops *ops);

// The registered record, or none.
const wComTrust_Ops *wComTrust_Registered(void);

// ---- the operations, with the answer of an empty slot ---------------------------------------

// 1 allowed; 0 refused (also without ownership and trust).
int wComTrust_AuthorizeMessage(const ComMessage *message, int scope);
// The pinned key, or none.
ComKey *wComTrust_GetPinnedSignerKey(const uuid *signer);
// The module's answer; 1 without ownership and trust.
int wComTrust_IsOwnerUuid(const uint8_t *id);
// The module's answer; 0 without it.
int wComTrust_Key_IsOwnerType(uint8_t keyType);
// The module's answer; 0 without it.
int wComTrust_Share_RecipientHasLiveGrant(const uint8_t *id);
// The module's answer; -1 without it.
int wComTrust_VerifyOwnerCert(const ComPublicKey *cert);

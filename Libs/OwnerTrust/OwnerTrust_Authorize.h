// OwnerTrust_Authorize: may the sender of a request act at a scope, and the
// owners' pinned signer keys.
//
// Every remote request a service or module session serves is decided here
// first. The decision rests on what the session layer established: the
// message's RSA signature verified (cryptography.RSA_Validated) and the
// signer it verified with. An owner's signature is verified only with the key
// pinned here, parsed once from the owner's stored blob and kept until the
// blob changes; an owner's identity is never resolved from any other key.
//
// Scopes: 0 ordinary use; 1 owner administration (verified owners only); 2 as
// 1; 3 and above always denied. By ownership state:
//   unowned  scope 0 everyone, signed or not
//   pending  scope 0 an owner or a rights entry
//   owned    scope 0 an owner, a live share grant or a rights entry;
//            scope 1 and 2 a verified owner
// While the stored record could not be adopted every request is denied.
// Denials are logged at WRN at most once a second, with the number of those
// not written since. Part of the ownership module; logs under "OwnerTrust".
#pragma once

#include <cstdint>

#include "Libs/uuid.h"

struct ComKey;
struct ComMessage;

// 1 when the message's validated signer (an unsigned or unvalidated message:
// nobody) may act at the scope, else 0. A null message is denied silently.
int OwnerTrust_AuthorizeMessage(const ComMessage *message, int scope);

// The decision for a signer (none or nil: an unsigned request). 1 or 0.
int OwnerTrust_Authorize(const uuid *signer, int scope);

// The RSA key that verifies the owner's signatures, or none (no such owner,
// or its blob does not give a key; logged). The slot keeps the key until the
// owner list changes.
ComKey *OwnerTrust_GetPinnedSignerKey(const uuid *signer);

// 1 when the 16 bytes are an owner's uuid (pending or verified), else 0.
int OwnerTrust_IsOwnerUuid(const uint8_t *id);
// The same for a uuid record; 0 for none or nil.
int OwnerTrust_IsOwner(const uuid *id);

// Drops every pinned key (after each change of the owner list).
void OwnerTrust_Authorize_InvalidatePin(void);

// The share part of the decision alone (0 for any scope but 0).
int OwnerTrust_Share_Authorizes(const uuid *id, int scope);

// Drops the pinned keys and forgets the denial log's state.
void OwnerTrust_Authorize_Dispose(void);

// Test hook: when set, answers OwnerTrust_AuthorizeMessage in place of the
// decision. Tests set it and clear it in their teardown.
extern int (*g_OwnerTrust_AuthorizeHook)(const ComMessage *message, int scope);

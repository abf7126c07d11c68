// OwnerTrust_CloudSync: certificates of owners and share recipients fetched
// from the authentication server, and the re-check of the stored owner
// certificates at start.
//
// While the unit has pending owners, the owner cycle asks the server for
// each pending owner's public key ("GetPublicKey"); a master-signed
// certificate that carries the pending key promotes that owner to verified.
// While the unit is owned, the share cycle asks the same way for the mail
// certificates of share recipients whose mail is not confirmed yet. At most
// one request is outstanding, shared by both cycles: the first leaves 30 s
// after a candidate is first seen, further ones 10 s apart while more
// follow, then the cycle rests 900 s. The reply callback only stages the
// returned bytes; every check and change happens in the work step.
// Certificates the server returns that cannot be admitted are counted
// ("deniedCerts").
//
// Trust layer; the authentication client (Libs/Auth) carries the requests.
// Main-loop thread only. Logs under the tag "OwnerTrust".
#pragma once

#include <cstdint>

struct ComPublicKey;

// The work step (core pass, after the ownership work step). Returns the
// earlier of the next owner and share polls; 0 when neither is set or a
// request is in flight.
uint64_t OwnerTrust_CloudSync_Work(uint64_t nowMs);

// Re-checks every verified owner's stored certificate against the master key
// and downgrades those that fail.
//   1 every verified owner passed; 0 the unit is not owned; -1 at least one
//   owner was downgraded; -2 the check waits for the wall clock (the work
//   step runs it once the clock is set)
int OwnerTrust_CloudSync_BootVerify(void);

// Promotes the pending owner the certificate names.
//   0 promoted; -1 unowned, or the owner is not pending; -2 no certificate,
//   or it fails the master-key check; -3 refused (no such owner, pending key
//   unreadable, key mismatch); -4 could not be persisted
int OwnerTrust_PromotePendingWithCert(const ComPublicKey *cert);

// The number of returned certificates that were refused.
int OwnerTrust_CloudSync_GetDeniedCerts(void);

// Restarts the share cycle (a recipient bound a key).
void OwnerTrust_CloudSync_KickShareSync(void);

// Drops the staged reply and clears every timer, cursor and count.
void OwnerTrust_CloudSync_Dispose(void);

// The request timing.
constexpr uint64_t OwnerTrust_CloudSync_FirstMs = 30000;
constexpr uint64_t OwnerTrust_CloudSync_NextMs = 10000;
constexpr uint64_t OwnerTrust_CloudSync_RestMs = 900000;
constexpr uint64_t OwnerTrust_CloudSync_TimeoutMs = 4000;
constexpr int OwnerTrust_CloudSync_Tries = 4;

// OwnerTrust_Enrollment: the enrollment exchange between an enrolling app and
// the unit, and the sealed requests it carries.
//
// The app first proves the setup code with SPAKE2+ in three plain request and
// answer pairs ("OtParams", "OtPake1", "OtPake3"), which yields two AES-128
// keys; every later request travels sealed with AES-128-CCM (counter, cipher
// text, 16-byte tag; the message name is the associated data) and is served
// here: claiming the unit, adding and removing owners, reading the unit's
// identity and owner list, setting its network id, fetching the attestation
// certificate, proving an existing owner, and Wi-Fi (answered unsupported).
// Large sealed answers travel in "OtSeg" segments. The exchange is a strict
// state machine with an idle time-out of 60 s; failed passcode proofs start a
// module-wide back-off (10 s doubling to 300 s) that only a confirmed proof
// clears.
//
// Transport-neutral: the carrier (OwnerTrust_EnrollSession) hands received
// messages to OwnerTrust_Enrollment_MessageReceived and takes outgoing ones
// from OwnerTrust_Enrollment_NextMessage. Secrets (keys, the passcode session,
// the TX slot, segment buffers, proof bytes, pass phrases) are wiped on every
// path. Trust layer; what it needs of the core (storing the network id, the
// restart, mail to the owners) reaches it through
// OwnerTrust_Enrollment_SetCoreOps. Main-loop
// thread only. Logs under the tag "OwnerTrust".
#pragma once

#include <cstddef>
#include <cstdint>

struct ComMessage;

constexpr int OwnerTrust_Enrollment_Version = 1;
constexpr int OwnerTrust_Enrollment_MtuDefault = 448;
constexpr int OwnerTrust_Enrollment_MtuMin = 448;
constexpr int OwnerTrust_Enrollment_MtuMax = 4096;
constexpr uint64_t OwnerTrust_Enrollment_IdleMs = 60000;
constexpr size_t OwnerTrust_Enrollment_SegmentData = 445;
constexpr size_t OwnerTrust_Enrollment_SegmentedMax = 2048;
constexpr size_t OwnerTrust_Enrollment_LargePlaintext = 2008;
constexpr size_t OwnerTrust_Enrollment_SealOverhead = 24;  // counter and tag

// Phases of the exchange.
enum OwnerTrustEnrollPhase {
    OwnerTrustEnroll_Idle = 0,
    OwnerTrustEnroll_ParamsSent = 1,
    OwnerTrustEnroll_ShareAnswered = 2,
    OwnerTrustEnroll_Secure = 3,
    OwnerTrustEnroll_SecureClaimed = 4,  // after a single-owner claim
    OwnerTrustEnroll_Failed = 5,
};

// What the exchange asks of the core (the controller registers it). An empty
// slot answers "could not be stored", restarts nothing and mails nobody.
struct OwnerTrust_Enrollment_CoreOps {
    int (*SetNetworkId)(const void *id16);            // 0 stored
    void (*Reboot)(uint64_t delayMs, int reason);     // asks for a restart
    // Queues a mail to an owner (0 queued): owners are told when an owner is
    // added to or removed from the unit at the device.
    int (*SendMail)(const char *to, const char *subject, const char *body);
};

// ---- life cycle -----------------------------------------------------------------------------

// Allocates the TX slot of the current MTU (once). 0; -1 out of memory (logged).
int OwnerTrust_Enrollment_Init(void);
// Wipes the exchange: phase 0, no keys, nothing queued, no segment buffers.
void OwnerTrust_Enrollment_Reset(void);
// Tests: the exchange, the TX slot, the back-off, the MTU, the predicate and
// the core operations back to the start of the process.
void OwnerTrust_Enrollment_Dispose(void);

// ---- the carrier's side ---------------------------------------------------------------------

// 0 not an enrollment message; 1 handled (a reply may be queued); -1 the
// exchange failed. Initialises the module on first use.
int OwnerTrust_Enrollment_MessageReceived(ComMessage *message, uint64_t nowMs);
// 1 after writing the next outgoing message (method and body) into the
// caller's message, whose body must hold the MTU and one byte; else 0.
int OwnerTrust_Enrollment_NextMessage(ComMessage *message, uint64_t nowMs);
// 1 in phases 1 to 4, else 0 (the window's hold predicate).
int OwnerTrust_Enrollment_SessionActive(void);
// 0; -1 outside 448..4096; -2 while an exchange is active; -3 out of memory.
// A new MTU replaces the TX slot (the old one wiped) and empties the queue.
int OwnerTrust_Enrollment_SetMtu(int mtu);
int OwnerTrust_Enrollment_GetMtu(void);
// When set and answering 0, a new exchange ("OtParams") is refused. A null
// function clears both. 0.
int OwnerTrust_Enrollment_SetTransportPredicate(int (*predicate)(void *context), void *context);
// The core's operations (none: the empty record). The record is copied.
void OwnerTrust_Enrollment_SetCoreOps(const OwnerTrust_Enrollment_CoreOps *ops);

// ---- inside the exchange (the requests use these) ---------------------------------------

// Queues a plain body under the name (shorter than 16 characters, body at
// most the MTU), replacing what was queued. 0; -1 (the exchange fails).
int OwnerTrust_Enrollment_Queue(const char *name, const uint8_t *body, size_t length);
// Seals and queues, or starts a segmented send for a peer that handles large
// frames. 0; -1 the exchange failed.
int OwnerTrust_Enrollment_QueueSealed(const char *name, const uint8_t *plaintext, size_t length);
// The largest plaintext QueueSealed takes now.
size_t OwnerTrust_Enrollment_MaxSealable(void);
// Fails the exchange (wipes every secret, phase 5). Always -1.
int OwnerTrust_Enrollment_Fail(void);
// Serves one opened sealed request. 1 answered; -1 the exchange failed.
int OwnerTrust_Enrollment_DispatchSealed(const char *name, const uint8_t *plaintext, size_t length);
// Checks an owner-proof signature over the 98 signed bytes with the owner's
// authorising key: 0 valid; -1 the key cannot be read; -2 it does not verify.
int OwnerTrust_Enrollment_ProofVerify(int ownerIndex, const uint8_t *signedBytes, size_t length,
                                      const uint8_t *signature, size_t signatureLength);

// ---- queries (tests and reports) ---------------------------------------------------------

int OwnerTrust_Enrollment_Phase(void);
int OwnerTrust_Enrollment_FailureCount(void);
// Monotonic ms when the back-off ends; 0 none.
uint64_t OwnerTrust_Enrollment_BackoffDeadline(void);
// 1 when an owner proof succeeded in this exchange.
int OwnerTrust_Enrollment_OwnerProven(void);

// Fuzz targets only: a fresh exchange in phase 3 on the given session key,
// as a confirmed passcode proof at now leaves it (no proof is made).
void OwnerTrust_Enrollment_FuzzEnterSecure(const uint8_t sessionKey[32], uint64_t now);

// ---- the Bluetooth LE host role lock (no caller in this build) ----------------------------

// Role 1 or 2: 0 when free or already held by it; -1 another role holds it
// (logged) or an unknown role.
int VeskCore_BleRoleAcquire(int role);
// Clears the lock when the role holds it.
void VeskCore_BleRoleRelease(int role);
// The role holding the lock, 0 none.
int VeskCore_BleRoleHolder(void);

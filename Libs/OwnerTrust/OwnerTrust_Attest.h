// OwnerTrust_Attest: the unit's proof of identity, its RSA device key pair
// and its device certificate.
//
// The device certificate is the unit's public key record signed by the
// built-in master key, naming the unit's own uuid, key type Device, no mail.
// It lives in the device's public key file ("<device id>.public" in
// "/etc/vesk/certs", at most 1024 bytes). At start the unit checks that the
// certificate chains to the master key, names this unit and carries the
// public half of this unit's private key; the result says whether the unit
// can prove its identity. A unit that fails keeps running without attestation:
// it hands out no certificate, and what needs the device signer reports -7.
//
// The certificate is handed to enrolling apps; the device key and uuid serve
// the share certificate checks (OwnerTrust_Key) and the binding of share
// recipients; the factory console exports the device public key and stores
// the certificate once the master key has signed it. A stored certificate is
// replaced only after the new bytes pass every check, and only by renaming a
// synced scratch copy over it, so that the old file stays whole until then.
// Storing re-runs the self-check: an invalid unit becomes valid at once.
//
// Trust layer; the device id comes from g_VeskCore. The device key, once
// loaded, stays unlocked in memory until OwnerTrust_Attest_Dispose. Logs under
// the tag "OwnerTrust" (a failed rename under "File"). Main-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/uuid.h"

struct ComKey;
struct ComPublicKey;

// The largest certificate file.
constexpr uint32_t OwnerTrust_Attest_MaxCert = 1024;

// Error codes.
enum {
    OwnerTrust_Attest_BadArgument = -1,
    OwnerTrust_Attest_NoCert = -2,        // no device id text, no certificate file, or none kept
    OwnerTrust_Attest_NoParse = -3,       // the certificate does not parse
    OwnerTrust_Attest_NotMaster = -4,     // it fails the master-key chain
    OwnerTrust_Attest_OtherDevice = -5,   // it names another device
    OwnerTrust_Attest_OtherKey = -6,      // it is not for this device's key pair
    OwnerTrust_Attest_NoKey = -7,         // the device key is unavailable or locked
    OwnerTrust_Attest_SignFailed = -8,    // signing or the signature check failed
    OwnerTrust_Attest_WriteFailed = -9,   // the certificate file could not be written
};

// ---- life cycle -------------------------------------------------------------------------

// Called once by the core at start, after the ownership record is loaded:
// loads and unlocks the device key and runs the self-check.
//   0 valid, else the error (logged)
int OwnerTrust_Attest_Initialize(void);
// Frees the device key (wiped) and the kept certificate; zeroes the record.
void OwnerTrust_Attest_Dispose(void);

// ---- queries -----------------------------------------------------------------------------

// 1 when the last self-check passed.
int OwnerTrust_Attest_IsValid(void);
// The last self-check's result; -2 before initialisation.
int OwnerTrust_Attest_SelfCheckResult(void);
// The kept certificate bytes (not copied; valid until the next self-check).
//   0; -1 an output missing; -2 not valid or nothing kept
int OwnerTrust_Attest_GetCertBytes(const uint8_t **bytes, uint32_t *length);
// The unlocked device key (owned here) and the device uuid; either output may
// be absent. Loads the device key first when needed.
//   0; -1 both absent; -7 the device key is unavailable
int OwnerTrust_Attest_GetDeviceSigner(ComKey **key, uuid *id);
// Writes the device public key record (the device's public key file) in its
// byte form; *length is the room on entry, the length on success.
//   0; -1; -3 it does not fit; -7 unavailable (logged)
int OwnerTrust_Attest_GetDevicePublicKey(uint8_t *buffer, uint32_t *length);

// ---- the certificate ----------------------------------------------------------------------

// Checks the bytes as this unit's certificate, stores them through a synced
// scratch copy renamed over the device's public key file, and self-checks.
//   0 stored and valid; -1 a length outside 1..1024; -3 to -6 the check's
//   refusal (nothing written); -7 not initialised or no device key; -9 not
//   written (the old file stays); else the new self-check's failure
int OwnerTrust_Attest_StoreCert(const uint8_t *bytes, uint32_t length);
// Reads the device's public key file into a record the caller set up.
//   0; -1 no record; -2 no device id or no file; -3 a size outside 1..1024,
//   a short read or a record that does not parse (each logged)
int OwnerTrust_Attest_LoadCert(ComPublicKey *out);

// ---- challenge signatures -------------------------------------------------------------------
// The transcript: the attestation label (18 bytes), the challenge (16 to 64
// bytes), the 16-byte device uuid; signed with PKCS #1 v1.5 over its SHA-256.

// *signatureLength: the room on entry, the length on success.
//   0; -1 bad arguments; -7 no unlocked device key; -8 signing failed (logged)
int OwnerTrust_Attest_SignChallenge(const uint8_t *challenge, size_t length, uint8_t *signature,
                                    uint32_t *signatureLength);
//   0 the signature is the device's over this challenge; -1 bad arguments; -8
int OwnerTrust_Attest_VerifyChallenge(const ComPublicKey *devicePublicKey, const uuid *deviceId,
                                      const uint8_t *challenge, size_t length, const uint8_t *signature,
                                      uint32_t signatureLength);

// OwnerTrust_Key: which keys are acceptable as owner keys and whether a
// certificate is genuine, and what the ownership record reads of a stored key
// blob without a full RSA parse.
//
// Owners, the unit itself and share recipients are identified by RSA public
// keys in the key record form of ComPublicKey (Libs/Encryption); a key is a
// certificate when it carries another key's signature. Owner, device and mail
// certificates must chain to the built-in master public key (a setting,
// ComPublicKey_SetMasterRecord); share certificates must be signed by this
// unit's own device key (OwnerTrust_Attest). Master-signed certificates carry
// their expiry in epoch milliseconds, share certificates (signed by this unit
// with the expiry of the grant) in epoch seconds.
//
// The record and the trust store keep owners as key blobs; to list owners, to
// pick the trust store's format version and to check a store's further
// owners they need only the version, id, mail, key type and whether a
// signature is present. The light reader walks the blob's fields and checks
// its CRC; it does not touch the RSA key and logs nothing. The checks log
// their refusals under the tag "OwnerTrust" and change nothing.
#pragma once

#include <cstdint>

#include "Libs/uuid.h"

struct ComPublicKey;

// The key types carried by version-3 keys.
enum OwnerTrustKeyType : uint8_t {
    OwnerTrustKeyType_None = 0,  // version 2 and older carry no type
    OwnerTrustKeyType_Device = 1,
    OwnerTrustKeyType_Owner = 2,
    OwnerTrustKeyType_Account = 3,
    OwnerTrustKeyType_Share = 4,
    OwnerTrustKeyType_Team = 5,
};

// 1 for the owner-class key types Owner, Account and Team (2, 3, 5), else 0.
int OwnerTrust_Key_IsOwnerType(uint8_t keyType);

// What the light reader returns.
struct OwnerTrustKeyInfo {
    uint8_t version;   // the blob's version byte, 1 to 3
    uuid id;           // the key's id
    char mail[65];     // zero-terminated; empty when none (or a version-2 mail over 64 bytes)
    uint8_t keyType;   // 0 for versions 1 and 2
    uint8_t isSigned;  // 1 when the signature size field is not 0
};

// Reads a key blob's light fields into *info (zeroed first).
//   0    read
//   -1   no bytes, no info, or fewer than 5 bytes
//   -2   version not 1 to 3
//   -3   the body length is not below length - 4
//   -4   the check value does not match
//   -10  the body ends before a field
//   -11  a version-3 mail longer than 64 bytes
int OwnerTrust_Key_Peek(const uint8_t *bytes, uint32_t length, OwnerTrustKeyInfo *info);

// ---- certificate checks -----------------------------------------------------------------
// Each returns 0 valid, or a refusal:
//   -1  the key is not valid (no RSA key)
//   -2  it carries no signature
//   -3  the signer is not the master (or, for share certificates, not this unit)
//   -4  the signing key is not available (logged)
//   -5  the signature does not verify (logged)
//   -6  version below 3
//   -7  no mail
//   -8  expired
//   -9  the wall clock is not set yet, so an expiry cannot be judged: the check
//       cannot be made now (callers tell this from a refusal)
//   -10 a device certificate with a mail
//   -11 the key type is not admitted (logged)
// A successful check marks the record verified (ComPublicKey_Verify).

// Key-type masks of the master-chain predicates: bit n admits key type n.
constexpr uint32_t OwnerTrust_Mask_OwnerClass = 0x2C;  // 2, 3, 5; mail required
constexpr uint32_t OwnerTrust_Mask_ShareMail = 0x3C;   // 2, 3, 4, 5; mail required
constexpr uint32_t OwnerTrust_Mask_Device = 0x02;      // 1; mail must be empty

// The master chain: valid, signed, signed by the master, version 3, the mail
// rule of the mask, the master's signature, the key type, the expiry (epoch
// ms; a certificate is valid through the millisecond of its expiry).
int OwnerTrust_VerifyCertChainSet(const ComPublicKey *key, uint32_t typeMask, const char *predicate);
int OwnerTrust_VerifyOwnerCert(const ComPublicKey *key);      // "owner-class"
int OwnerTrust_VerifyShareMailCert(const ComPublicKey *key);  // "share-mail"
int OwnerTrust_VerifyDeviceCert(const ComPublicKey *key);     // "device"

// The device chain of share certificates: signed by this unit's device key,
// version 3 with a mail, key type Share, the expiry in epoch seconds (expired
// once the current second reaches it). The first form loads the device
// public key from the certificate folder itself; the second checks against
// the one the caller supplies (its id must be the device's).
int OwnerTrust_VerifyShareCert(const ComPublicKey *key);
int OwnerTrust_VerifyShareCertWith(const ComPublicKey *key, const ComPublicKey *deviceKey);

// 1 when both are valid with the same id, the same mail and the same RSA
// public key (identical public DER of at most 512 bytes), else 0.
int OwnerTrust_CertMatchesPending(const ComPublicKey *cert, const ComPublicKey *pending);

// ---- key intake -------------------------------------------------------------------------

// Parses a submitted owner key into out (a record set up with
// ComPublicKey_Initialize; on failure it is left without a key) and checks
// its form, in this order after the parse: -3, -8, -4, -5, -6, -7.
//   0   an acceptable owner key
//   -1  bad arguments, or no RSA key
//   -2  the blob does not parse (logged)
//   -3  version below 3
//   -4  it carries a signature and allowSigned is 0
//   -5  no mail
//   -6  not a 2048-bit key
//   -7  nil id, or the master's id
//   -8  the key type is not owner-class (logged)
int OwnerTrust_Key_ParseOwnerKey(ComPublicKey *out, const uint8_t *bytes, uint32_t length, int allowSigned);
int OwnerTrust_Key_ParseUnsignedOwnerKey(ComPublicKey *out, const uint8_t *bytes, uint32_t length);

// The key record's byte form with argument checks. ToBlob: *length is the
// room on entry and the length written on success; 0, -1 bad arguments, or
// ComPublicKey_ToBytes' failure. FromBlob: 0, -1 bad arguments, or
// ComPublicKey_FromBytes' failure (the record unchanged).
int OwnerTrust_Key_ToBlob(const ComPublicKey *key, uint8_t *bytes, uint32_t *length);
int OwnerTrust_Key_FromBlob(ComPublicKey *key, const uint8_t *bytes, uint32_t length);

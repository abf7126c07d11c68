// Share records made outside the unit: grants, revocations and transfers from
// the independent little-endian writer (tests/peers/share_records.py), signed
// by openssl pkeyutl with a key the test made, so that a record the unit
// takes was built by nobody's code but the format description's and openssl's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct CertPeer_Key;

using SharePeer_Bytes = std::vector<uint8_t>;

struct SharePeer_Grant {
    std::string grantId;
    uint32_t epoch = 0;
    std::string device;
    std::string recipient;  // "" nil
    std::string mail;
    std::string pin;        // 32 hex digits; "" not pinned
    uint32_t scope = 1;
    uint64_t issuedAt = 0;
    uint64_t expiresAt = 0;
    const CertPeer_Key *signer = nullptr;  // none: a zero signature
    int alg = 0;                           // 0: by the signature's length
    int version = 1;
};

struct SharePeer_Revoke {
    std::string device;
    std::string grantId;  // "" revokes all
    uint32_t epoch = 0;
    uint64_t issuedAt = 0;
    const CertPeer_Key *signer = nullptr;
    int alg = 0;
    int version = 1;
};

struct SharePeer_Transfer {
    std::string transferId;
    std::string device;
    std::string newOwnerId;
    std::string newOwnerMail;
    SharePeer_Bytes key;  // a key record's byte form
    uint64_t issuedAt = 0;
    uint64_t expiry = 0;
    const CertPeer_Key *signer = nullptr;
    int alg = 0;
    int version = 1;
};

// The record; *signedBytes (may be none) receives the bytes the signature
// covers. Empty, with a test failure, when the writer failed.
SharePeer_Bytes SharePeer_GrantBytes(const SharePeer_Grant &grant, SharePeer_Bytes *signedBytes = nullptr);
SharePeer_Bytes SharePeer_RevokeBytes(const SharePeer_Revoke &revoke, SharePeer_Bytes *signedBytes = nullptr);
SharePeer_Bytes SharePeer_TransferBytes(const SharePeer_Transfer &transfer, SharePeer_Bytes *signedBytes = nullptr);
// A shares region of the grants and tombstones (uuid texts) under the epoch.
SharePeer_Bytes SharePeer_Region(uint32_t epoch, const std::vector<SharePeer_Bytes> &grants,
                                 const std::vector<std::string> &tombstones = {});

// The possession proof of a recipient key (openssl's signature with the key
// over the recipient's id and the key's public DER).
SharePeer_Bytes SharePeer_Proof(const CertPeer_Key &key, const std::string &recipient);

// The URL-safe base64 text of bytes, from Python's encoder.
std::string SharePeer_UrlSafe(const SharePeer_Bytes &bytes);

// Plants an unsigned grant for the recipient straight into the ownership
// record's shares region (as a stored record would hold it), for tests of
// what a held grant admits. 0 or OwnerTrust_SetSharesRegion's result.
int SharePeer_Plant(const std::string &recipient, const std::string &device, uint32_t scope = 1,
                    uint64_t expiresAt = 0, const std::string &mail = "share@example.test");
// The same for several recipients (uuid text, mail), one grant each.
int SharePeer_PlantAll(const std::vector<std::pair<std::string, std::string>> &recipients, const std::string &device);

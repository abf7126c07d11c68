// Certificates made outside the unit for the ownership tests: RSA keys from
// openssl (genrsa), key records from the independent Python writer
// (tests/peers/key_records.py through cert_records.py) and signatures from
// openssl pkeyutl (PKCS #1 v1.5 over the bare SHA-256 digest of the record's
// signed content), so that
// a certificate the unit accepts was made by nobody's code but openssl's and
// the format description's. Keys are made once per test process, in its
// working directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ComKey;

// A key pair as openssl holds it.
struct CertPeer_Key {
    std::string pem;           // the private key file (PEM) in the working directory
    std::vector<uint8_t> der;  // its public half as PKCS #1 RSAPublicKey DER
    int bits = 0;
};

// A new openssl key of the bits, once per name and process.
const CertPeer_Key &CertPeer_OpensslKey(const std::string &name, int bits);

// One of the unit's keys handed to openssl: its private DER export read back
// by "openssl rsa", which also writes the public DER (a test failure when
// openssl does not take the export, or when its public DER differs from the
// unit's own export).
CertPeer_Key CertPeer_FromUnitKey(const std::string &name, const ComKey *key);

// A key record.
struct CertPeer_Wanted {
    std::string id;                     // the record's id (uuid text)
    const CertPeer_Key *key = nullptr;  // whose public key it carries
    int version = 3;
    std::string mail;
    int keyType = 2;
    uint64_t expiry = 0;
    std::string signerId;                  // "" unsigned
    const CertPeer_Key *signer = nullptr;  // the key that signs (under signerId)
};

// The record's bytes (empty, with a test failure, when it cannot be made).
std::vector<uint8_t> CertPeer_Record(const CertPeer_Wanted &wanted);
// Many records in one run of the writer.
std::vector<std::vector<uint8_t>> CertPeer_Records(const std::vector<CertPeer_Wanted> &records);

// Installs an unsigned version-3 record of the key under the id as the unit's
// master record.
void CertPeer_InstallMaster(const std::string &id, const CertPeer_Key &key);

// The test master's id.
constexpr const char *CertPeer_MASTER_ID = "6d617374-6572-4000-8000-000000000001";
// Installs the test master, a 2048-bit openssl key, under CertPeer_MASTER_ID
// and returns its key.
const CertPeer_Key &CertPeer_InstallTestMaster(void);

// The unit's device key under its id: its private key file is written
// (2048 bits, locked with the unit's wrap key, as the core keeps it), and the
// key is handed to openssl (CertPeer_FromUnitKey).
CertPeer_Key CertPeer_DeviceKey(const std::string &unitId);

// Certificates from openssl and the Python record writer.

#include "tests/peers/cert_Peers.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/key_Peers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <map>

namespace {

// Turns wanted records into record bytes by handing JSON requests to a Python writer, with keys
// that openssl makes or reads back through files in the test's temporary directory. Every record
// goes through CertPeer_Records: CertPeer_Record is a batch of one, and the master installers
// build on it. A wanted record only points at its keys, so these must outlive the call. Failed
// openssl runs and writer errors are reported as test failures while the code carries on, so a
// caller can still receive an empty record or key.
std::vector<uint8_t> ReadBytes(const std::string &path)
{
    const std::string s = Test_ReadFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

bool WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    return Test_WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// A uuid text as the 32 hex digits the Python writer takes.
std::string IdHex(const std::string &id)
{
    std::string hex;
    for (char c : id)
        if (c != '-')
            hex += c;
    return hex;
}

json_t *BuildRequest(const CertPeer_Wanted &wanted)
{
    // The "I" format reads a json_int_t from the argument list, hence the cast of the expiry. The
    // temporary strings live until the call ends, and json_pack copies them. The key is
    // dereferenced unchecked here; CertPeer_Records rejects a null one first.
    return json_pack("{s:s s:s s:i s:s s:i s:I s:s s:i}", "op", "build_public", "id", IdHex(wanted.id).c_str(), "version",
                     wanted.version, "mail", wanted.mail.c_str(), "key_type", wanted.keyType, "expiry",
                     (json_int_t)wanted.expiry, "der", Test_ToHex(wanted.key->der).c_str(), "bits", wanted.key->bits);
}

}  // namespace

const CertPeer_Key &CertPeer_OpensslKey(const std::string &name, int bits)
{
    // The map is never freed and inserting into it does not move its entries, so a returned
    // reference stays valid until the process ends.
    static auto *cache = new std::map<std::string, CertPeer_Key>;
    // The size is part of the key's name: "master" with 2048 bits becomes "master-2048", so one
    // name can have a separate key and files per size.
    const std::string keyName = name + "-" + std::to_string(bits);
    auto it = cache->find(keyName);
    if (it != cache->end())
        return it->second;
    CertPeer_Key key;
    key.bits = bits;
    key.pem = Test_TempDir() + "/" + keyName + ".pem";
    const std::string der = Test_TempDir() + "/" + keyName + ".pub.der";
    EXPECT_TRUE(KeyPeer_Openssl("genrsa -out " + key.pem + " " + std::to_string(bits)));
    EXPECT_TRUE(KeyPeer_Openssl("rsa -in " + key.pem + " -RSAPublicKey_out -outform DER -out " + der));
    key.der = ReadBytes(der);
    return (*cache)[keyName] = key;
}

CertPeer_Key CertPeer_FromUnitKey(const std::string &name, const ComKey *unitKey)
{
    CertPeer_Key key;
    std::vector<uint8_t> priv(4096), pub(1024);
    uint32_t privLength = 0, pubLength = 0;
    EXPECT_EQ(0, ComKey_ToBytes(unitKey, ComKey_Export_Private, priv.data(), (uint32_t)priv.size(), &privLength));
    EXPECT_EQ(0, ComKey_ToBytes(unitKey, ComKey_Export_Public, pub.data(), (uint32_t)pub.size(), &pubLength));
    priv.resize(privLength);
    pub.resize(pubLength);
    const std::string privDer = Test_TempDir() + "/" + name + ".der";
    key.pem = Test_TempDir() + "/" + name + ".pem";
    const std::string pubDer = Test_TempDir() + "/" + name + ".pub.der";
    EXPECT_TRUE(WriteBytes(privDer, priv));
    // With -check openssl also tests the private key's numbers for consistency, not just whether
    // the DER can be parsed.
    EXPECT_TRUE(KeyPeer_Openssl("rsa -inform DER -in " + privDer + " -check -out " + key.pem));
    EXPECT_TRUE(KeyPeer_Openssl("rsa -in " + key.pem + " -RSAPublicKey_out -outform DER -out " + pubDer));
    key.der = ReadBytes(pubDer);
    EXPECT_EQ(Test_ToHex(pub), Test_ToHex(key.der)) << "openssl reads the unit's public key as the unit exports it";
    // The size is told from the length of the public DER: with the usual exponent 65537 it takes
    // 140 bytes for 1024 bits and 270 for 2048, so 200 lies between them.
    key.bits = pub.size() > 200 ? 2048 : 1024;
    return key;
}

std::vector<std::vector<uint8_t>> CertPeer_Records(const std::vector<CertPeer_Wanted> &records)
{
    json_t *requests = json_array();
    for (const CertPeer_Wanted &wanted : records) {
        if (!wanted.key) {
            ADD_FAILURE() << "a record needs a key";
            json_decref(requests);
            // One missing key abandons the whole batch, but the result still has an empty entry
            // per record, so indexing by position and the front() in CertPeer_Record keep working.
            return std::vector<std::vector<uint8_t>>(records.size());
        }
        json_t *r = BuildRequest(wanted);
        // A record is signed only when both the signer's id and key are given. The request carries
        // the path of the PEM file, not its contents.
        if (!wanted.signerId.empty() && wanted.signer) {
            json_object_set_new(r, "signer", json_string(IdHex(wanted.signerId).c_str()));
            json_object_set_new(r, "signer_pem", json_string(wanted.signer->pem.c_str()));
        }
        json_array_append_new(requests, r);
    }
    json_t *answers = KeyPeer_RunModule("cert_records", requests);
    json_decref(requests);
    std::vector<std::vector<uint8_t>> out;
    // Answers are matched to records by position.
    for (size_t i = 0; i < records.size(); i++) {
        json_t *a = json_array_get(answers, i);
        if (json_object_get(a, "error"))
            ADD_FAILURE() << "cert_records.py: " << KeyPeer_String(a, "error");
        out.push_back(Test_FromHex(KeyPeer_String(a, "hex")));
    }
    json_decref(answers);
    return out;
}

std::vector<uint8_t> CertPeer_Record(const CertPeer_Wanted &wanted)
{
    return CertPeer_Records({wanted}).front();
}

void CertPeer_InstallMaster(const std::string &id, const CertPeer_Key &key)
{
    CertPeer_Wanted wanted;
    wanted.id = id;
    wanted.key = &key;
    wanted.keyType = 0;
    wanted.mail = "master@example.test";
    const std::vector<uint8_t> record = CertPeer_Record(wanted);
    // A failed ASSERT returns from this function only, so the caller carries on without the new
    // master record.
    ASSERT_FALSE(record.empty());
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord(record.data(), (uint32_t)record.size()));
}

const CertPeer_Key &CertPeer_InstallTestMaster(void)
{
    const CertPeer_Key &master = CertPeer_OpensslKey("master", 2048);
    CertPeer_InstallMaster(CertPeer_MASTER_ID, master);
    return master;
}

CertPeer_Key CertPeer_DeviceKey(const std::string &unitId)
{
    AuthKeys_WritePrivate(unitId, 2);
    return CertPeer_FromUnitKey("device", AuthKeys_Private(unitId, 2)->unlocked);
}

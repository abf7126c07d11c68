// Owners of the unit for tests: their keys come from the test key maker
// (AuthKeys_Private of tests/peers/auth_Server.h), and they enter the real
// ownership record through the ownership module's own operations, so a test
// runs against the record, the trust store and the pinned keys as the unit
// has them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/uuid.h"

// Starts the ownership record empty: the trust store's files are removed and
// the record is initialised (a fresh record is saved).
void TrustOwners_Start(void);
// Disposes the record and removes the trust store's files.
void TrustOwners_Stop(void);

// How an owner key record is made.
struct TrustOwners_Key {
    std::string id;          // the record's id
    std::string keyOf;       // whose RSA key it carries ("" = id's own)
    std::string signer;      // "" unsigned; else the signer's id (its key signs)
    std::string mail;
    uint8_t keyType = 2;     // Owner
    uint8_t version = 3;
};

// The byte form of such a record (empty, with a test failure, when it cannot
// be made).
std::string TrustOwners_Blob(const TrustOwners_Key &key);
// The record parsed into *out (a record the test disposes with
// ComPublicKey_Dispose); false, with a test failure, when it cannot be made.
bool TrustOwners_Parse(const TrustOwners_Key &key, ComPublicKey *out);

// Admits a pending owner with the id's own unsigned key of type Owner (the
// first claim of an unowned unit, or a further owner). 0 or the module's result.
int TrustOwners_AddPending(const std::string &id, const std::string &mail = "");
// Admits an owner and promotes it with its certificate (its own key, signed
// by the test master). 0 or the first failing result.
int TrustOwners_AddVerified(const std::string &id, const std::string &mail = "");

// Admits an owner of the given id whose RSA key is the one of a public key
// record the test made (a key file's bytes): the record becomes an unsigned
// version-3 Owner key of that id; with certSigner it is then promoted with
// that key signed by certSigner. 0 or the first failing result.
int TrustOwners_AdmitRecord(const std::vector<uint8_t> &record, const std::string &id,
                            const ComKey *certSigner = nullptr);

// Registers a product module that admits every enrollment and allows the
// reset (permissive; multi-owner and always-open as given) and, unless told
// otherwise, sets its persistence hooks so that it counts as restored.
// The caller disposes it (OwnerTrust_Module_Dispose).
void TrustOwners_RegisterModule(uint8_t multiOwner, uint8_t alwaysOpen = 0, bool restore = true);
// The admit answer of that module (1 unless a test changes it).
extern int g_TrustOwners_Admit;

// Writes the id's identity certificate (its own key, key type Owner, the
// mail, signed by the test master of AuthKeys_InstallMaster) as its key file.
void TrustOwners_WriteIdentity(const std::string &id, const std::string &mail);

// The uuid of a text (a test failure when it does not parse).
uuid TrustOwners_Id(const std::string &text);
// The text in capitals.
std::string TrustOwners_Upper(std::string text);

// Owner and share change notifications since the fixture's set-up (its
// listener counts them).
extern int g_TrustOwners_ShareChanges;

// A test of the ownership module: the log captured in g_TestLog_Lines, the
// record started empty (TrustOwners_Start); afterwards the record disposed,
// the share table and its listener reset, and nothing left allocated that the test made.
class TrustOwnersTest : public ::testing::Test {
protected:
    int32_t liveAtStart = 0;
    void SetUp() override;
    void TearDown() override;
};

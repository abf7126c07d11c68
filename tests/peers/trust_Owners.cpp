/*
 * Brings the ownership record into known states for tests, using key records made by the AuthKeys
 * helpers. A key description becomes bytes, the bytes are parsed into a ComPublicKey, and that key
 * goes to the OwnerTrust operations, first as a pending owner and then, signed in the master's
 * name, as a verified one. TrustOwners_Start has to come before any owner is added and
 * TrustOwners_Stop after the last; the fixture calls both around each test. The admit answer and
 * the count of share changes are globals that tests can read or change.
 */
#include "tests/peers/trust_Owners.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/peers/auth_Server.h"
#include "tests/support/TestLog.h"

namespace {

// The results are ignored because a file that does not exist is already in the wanted state.
void RemoveStoreFiles()
{
    for (const char *path :
         {OwnerTrust_Store_Path(), OwnerTrust_Store_BackupPath(), OwnerTrust_Store_ScratchPath()})
        std::remove(path);
}

}  // namespace

// The record is disposed before its files go, so files the dispose might leave are removed too,
// and initialisation comes last so that it starts without them.
void TrustOwners_Start(void)
{
    OwnerTrust_Dispose();
    RemoveStoreFiles();
    EXPECT_EQ(0, OwnerTrust_Initialize());
}

void TrustOwners_Stop(void)
{
    OwnerTrust_Dispose();
    RemoveStoreFiles();
}

std::string TrustOwners_Blob(const TrustOwners_Key &key)
{
    AuthKeys_Record record;
    record.id = key.id;
    record.keyOf = key.keyOf;
    record.signer = key.signer;
    record.version = key.version;
    record.keyType = key.keyType;
    record.mail = key.mail;
    return AuthKeys_Bytes(record);
}

// out is initialised before anything can fail, so the caller disposes it on false as well as on
// true, as the functions below do.
bool TrustOwners_Parse(const TrustOwners_Key &key, ComPublicKey *out)
{
    const std::string bytes = TrustOwners_Blob(key);
    EXPECT_EQ(0, ComPublicKey_Initialize(out, nullptr, 0));
    uint32_t length = (uint32_t)bytes.size();
    const int r = ComPublicKey_FromBytes(out, (const uint8_t *)bytes.data(), &length);
    EXPECT_LT(0, r) << "the key record of " << key.id << " does not read back";
    return r > 0;
}

// Returns -100 when the key does not parse, before the module has been asked anything.
int TrustOwners_AddPending(const std::string &id, const std::string &mail)
{
    ComPublicKey key;
    if (!TrustOwners_Parse({id, "", "", mail}, &key)) {
        ComPublicKey_Dispose(&key);
        return -100;
    }
    // With a count of 0 this is the first claim, which has an operation of its own; with 1 or more
    // the key is added beside the existing owners.
    const int r = OwnerTrust_OwnerCount() == 0 ? OwnerTrust_SetPendingOwner(&key) : OwnerTrust_AddOwner(&key);
    ComPublicKey_Dispose(&key);
    return r;
}

// Presents two records with the same id and RSA key: the unsigned one to be admitted, then one
// signed by the master to promote it. If the second step fails, nothing here takes the pending
// owner out again.
int TrustOwners_AddVerified(const std::string &id, const std::string &mail)
{
    const int r = TrustOwners_AddPending(id, mail);
    if (r != 0)
        return r;
    ComPublicKey cert;
    if (!TrustOwners_Parse({id, "", AuthKeys_MASTER_ID, mail}, &cert)) {
        ComPublicKey_Dispose(&cert);
        return -100;
    }
    const int v = OwnerTrust_SetVerifiedOwner(&cert);
    ComPublicKey_Dispose(&cert);
    return v;
}

int TrustOwners_AdmitRecord(const std::vector<uint8_t> &record, const std::string &id, const ComKey *certSigner)
{
    ComPublicKey key;
    EXPECT_EQ(0, ComPublicKey_Initialize(&key, nullptr, 0));
    uint32_t length = (uint32_t)record.size();
    int r = ComPublicKey_FromBytes(&key, record.data(), &length) > 0 ? 0 : -100;
    // Everything that tells whose key it was is overwritten and the signature dropped; only the
    // key material of the record is kept.
    if (r == 0) {
        EXPECT_EQ(0, uuid_Parse(&key.id, id.c_str()));
        EXPECT_EQ(0, ComPublicKey_SetVersion(&key, 3));
        key.keyType = 2;
        key.signatureSize = 0;
        key.isSigned = 0;
        r = OwnerTrust_OwnerCount() == 0 ? OwnerTrust_SetPendingOwner(&key) : OwnerTrust_AddOwner(&key);
    }
    // Signing comes after admission because the same object is first presented unsigned. The
    // signer's id is the master's whichever key certSigner holds, so a test can pass a different
    // key and look at the module's answer.
    if (r == 0 && certSigner) {
        uuid master;
        EXPECT_EQ(0, uuid_Parse(&master, AuthKeys_MASTER_ID));
        r = ComPublicKey_Sign(&key, 0, &master, certSigner);
        if (r == 0)
            r = OwnerTrust_SetVerifiedOwner(&key);
    }
    ComPublicKey_Dispose(&key);
    return r;
}

void TrustOwners_WriteIdentity(const std::string &id, const std::string &mail)
{
    AuthKeys_Record cert;
    cert.id = id;
    cert.signer = AuthKeys_MASTER_ID;
    cert.keyType = 2;
    cert.mail = mail;
    AuthKeys_WritePublic(cert);
}

// Cleared first, so a text that does not parse does not hand back an uninitialised value.
uuid TrustOwners_Id(const std::string &text)
{
    uuid u;
    uuid_Clear(&u);
    EXPECT_EQ(uuid_Parse(&u, text.c_str()), 0) << text;
    return u;
}

// Read at each call of Admit, so a change takes effect after registration too. SetUp does not
// reset it: a test that changes it has to put it back to 1.
int g_TrustOwners_Admit = 1;

namespace {

int Admit(void *)
{
    return g_TrustOwners_Admit;
}
void RestoreNothing(void *, const uint8_t *, int) {}
int SaveNothing(void *, uint8_t *, int)
{
    return 0;
}

}  // namespace

// The ASSERT macros leave only this function, so a caller that depends on the module should check
// for a fatal failure afterwards. One function answers both admit and resetAllowed, so
// g_TrustOwners_Admit changes the two together.
void TrustOwners_RegisterModule(uint8_t multiOwner, uint8_t alwaysOpen, bool restore)
{
    OwnerTrust_Module m = {};
    ASSERT_EQ(0, uuid_Parse(&m.deviceType, VESKCORE_DEVICE_TYPE));
    m.permissive = 1;
    m.admit = Admit;
    m.resetAllowed = Admit;
    m.multiOwner = multiOwner;
    m.alwaysOpen = alwaysOpen;
    ASSERT_EQ(OwnerTrust_RegisterModule(&m), 0);
    if (restore) {
        ASSERT_EQ(OwnerTrust_Module_SetPersistence(SaveNothing, RestoreNothing), 0);
    }
}

std::string TrustOwners_Upper(std::string text)
{
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 127 may have.
    for (char &c : text)
        c = (char)std::toupper((unsigned char)c);
    return text;
}

int g_TrustOwners_ShareChanges = 0;

// The share table is reset before the listener is attached, so that reset is not counted, while
// notifications sent during TrustOwners_Start are. The live block count is taken before the record
// starts, so blocks the record allocates must be gone again by TearDown.
void TrustOwnersTest::SetUp()
{
    g_TrustOwners_ShareChanges = 0;
    OwnerTrust_Share_Reset();
    OwnerTrust_Share_SetChangeCallback([](void *, int) { g_TrustOwners_ShareChanges++; }, nullptr);
    VLog_Initialize();
    VLog_AddSink(&g_TestLog_Sink);
    g_TestLog_Lines.clear();
    liveAtStart = g_WAllocator_Test.live;
    TrustOwners_Start();
}

// The comparison comes last, after everything that frees memory has run.
void TrustOwnersTest::TearDown()
{
    TrustOwners_Stop();
    OwnerTrust_Share_Reset();
    VLog_Shutdown();
    EXPECT_EQ(g_WAllocator_Test.live, liveAtStart) << "blocks left allocated";
}

// Share grants, revocations and transfers against records made outside the
// unit: little-endian records from the independent Python writer
// (tests/peers/share_records.py), signatures from openssl pkeyutl, owner and
// recipient certificates from openssl keys and the Python key writer. Golden
// bytes of the records and of the shares region, the install, revoke and
// transfer rules with their codes, the table's bounds, and what a held grant
// admits.

#include "Libs/OwnerTrust/OwnerTrust_Share.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/ComValue.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/peers/cert_Peers.h"
#include "tests/peers/key_Peers.h"
#include "tests/peers/share_Peers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jansson.h>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const char kUnit[] = "a3d1e733-0000-0000-0000-0242ac110007";
const char kOther[] = "a3d1e733-0000-0000-0000-0242ac1100ff";
const char kOwnerA[] = "0a0e0e00-0000-4000-8000-0000000000a1";
const char kOwnerB[] = "0a0e0e00-0000-4000-8000-0000000000b2";
const char kRecipient[] = "5a5a0000-0000-4000-8000-000000000005";
const char kStranger[] = "5e5e0000-0000-4000-8000-000000000006";
// In seconds, like the times in the records; PlatformClock_Advance takes milliseconds, hence the
// factor of 1000 at its calls.
constexpr uint64_t kDay = 86400;

std::string GrantId(int n)
{
    // The number goes into the last twelve digits in hexadecimal, so GrantId(10) ends in 00a. An
    // id is 36 characters, which with its zero fits the 40 bytes.
    char text[40];
    std::snprintf(text, sizeof text, "6a000000-0000-4000-8000-%012x", n);
    return text;
}

uuid Id(const char *text)
{
    uuid u;
    EXPECT_EQ(0, uuid_Parse(&u, text));
    return u;
}

// Starts a test with an empty store, an empty share table, a set clock and a test master key, then
// lets Admit, Grant and Revoke build owners and records. The table, the owner record, the clock
// flag and the unit's id are process-wide, so both ends of a test reset them.
class ShareTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without openssl the key pointers stay null. SetUp then stops at its own openssl check
        // before a test can use them.
        if (!KeyPeer_HaveOpenssl())
            return;
        // Keys are made once for the suite and kept by address, so the peer has to keep them alive
        // for as long as the tests run.
        keyA = &CertPeer_OpensslKey("ownerA", 2048);
        keyA2 = &CertPeer_OpensslKey("ownerA2", 2048);
        keyB = &CertPeer_OpensslKey("ownerB", 2048);
        keyR = &CertPeer_OpensslKey("recipient", 2048);
        rogue = &CertPeer_OpensslKey("rogue", 2048);
    }
    void SetUp() override
    {
        KEYPEER_REQUIRE_OPENSSL();
        fs::remove_all(Platform_Path("/etc/vesk"));
        fs::create_directories(Platform_Path("/etc/vesk/certs"));
        master = &CertPeer_InstallTestMaster();
        ASSERT_EQ(1, ComID_Parse(kUnit, &g_VeskCore.deviceId));
        // With the clock marked as unset, a grant with an expiry is refused, so the flag is part
        // of the normal starting state.
        g_SystemTimeMS_IsSet = 1;
        now = SystemTimeMS(nullptr) / 1000;
        // The order matters: memory is dropped first, then the files, and only then is the record
        // initialised. Initialising before the files are gone would bring back the owners and
        // shares of an earlier test.
        OwnerTrust_Dispose();
        OwnerTrust_Share_Reset();
        RemoveStore();
        ASSERT_EQ(0, OwnerTrust_Initialize());
        // Capture begins after the start-up, so lines logged while initialising cannot satisfy a
        // test's check.
        KeyPeer_CaptureLog();
    }
    void TearDown() override
    {
        KeyPeer_StopLog();
        OwnerTrust_Dispose();
        OwnerTrust_Share_Reset();
        RemoveStore();
        g_SystemTimeMS_IsSet = 0;
        ComID_Clear(&g_VeskCore.deviceId);
        fs::remove_all(Platform_Path("/etc/vesk"));
        ASSERT_EQ(0, ComPublicKey_SetMasterRecord(nullptr, 0));
    }
    static void RemoveStore()
    {
        // The backup and the scratch file go along with the store itself, so no earlier state is
        // left for the next start.
        for (const char *path :
             {OwnerTrust_Store_Path(), OwnerTrust_Store_BackupPath(), OwnerTrust_Store_ScratchPath()})
            std::remove(path);
    }

    static Bytes Key(const char *id, const CertPeer_Key *key, const std::string &mail, bool certified,
                     int keyType = 2)
    {
        CertPeer_Wanted s;
        s.id = id;
        s.key = key;
        s.mail = mail;
        s.keyType = keyType;
        // Certified means signed by the test master key; otherwise the record carries no
        // signature. Type 2 is the owner-class default, and the tests pass 0, 1 or 4 for other
        // kinds of key.
        if (certified) {
            s.signerId = CertPeer_MASTER_ID;
            s.signer = master;
        }
        return CertPeer_Record(s);
    }

    // Admits an owner: pending with its unsigned key, verified with its
    // master-signed certificate.
    static void Admit(const char *id, const CertPeer_Key *key, bool verified)
    {
        const Bytes unsignedKey = Key(id, key, std::string("owner@") + id[9] + ".test", false);
        ComPublicKey k;
        ASSERT_EQ(0, ComPublicKey_Initialize(&k, nullptr, 0));
        ASSERT_EQ(0, OwnerTrust_Key_FromBlob(&k, unsignedKey.data(), (uint32_t)unsignedKey.size()));
        // The first owner is set and later ones are added. An unsigned key makes its owner pending
        // either way.
        ASSERT_EQ(0, OwnerTrust_OwnerCount() == 0 ? OwnerTrust_SetPendingOwner(&k) : OwnerTrust_AddOwner(&k));
        ComPublicKey_Dispose(&k);
        if (!verified)
            return;
        const Bytes cert = Key(id, key, std::string("owner@") + id[9] + ".test", true);
        ASSERT_EQ(0, ComPublicKey_Initialize(&k, nullptr, 0));
        ASSERT_EQ(0, OwnerTrust_Key_FromBlob(&k, cert.data(), (uint32_t)cert.size()));
        // The certificate carries the same key as the unsigned record above, now signed by the
        // master key, and that lifts the owner from pending to verified.
        ASSERT_EQ(0, OwnerTrust_SetVerifiedOwner(&k));
        ComPublicKey_Dispose(&k);
    }

    // The recipient's master-signed identity certificate on file.
    static void RecipientCert(const char *id, const std::string &mail = "friend@example.test")
    {
        // Written under the id's key path, where resolving a signer looks for it. The key is keyR
        // whatever id is passed.
        const Bytes cert = Key(id, keyR, mail, true);
        ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(id), std::string(cert.begin(), cert.end())));
    }

    SharePeer_Grant Grant(int n) const
    {
        // A grant the unit accepts once owner A is verified: no expiry, no pin and the writer's
        // default epoch. Tests change one field at a time, so a refusal can be traced to that
        // field.
        SharePeer_Grant g;
        g.grantId = GrantId(n);
        g.device = kUnit;
        g.recipient = kRecipient;
        g.mail = "friend@example.test";
        g.scope = 1;
        g.issuedAt = now;
        g.signer = keyA;
        return g;
    }
    SharePeer_Revoke Revoke(const std::string &grantId, uint32_t epoch = 0) const
    {
        // This overload builds an instruction, and the static one below submits its bytes. An
        // empty grant id makes it a revoke-all, for which the epoch counts.
        SharePeer_Revoke r;
        r.device = kUnit;
        r.grantId = grantId;
        r.epoch = epoch;
        r.issuedAt = now;
        r.signer = keyA;
        return r;
    }
    static int Install(const Bytes &b) { return OwnerTrust_Share_Install(b.data(), b.size()); }
    static int Revoke(const Bytes &b) { return OwnerTrust_Share_Revoke(b.data(), b.size()); }
    static int Resolve(const char *signer)
    {
        const uuid u = Id(signer);
        // Scope 0 is the ordinary use that a share can admit; other scopes are asked for directly
        // where a test needs them.
        return OwnerTrust_Share_ResolveForAuthorize(&u, 0);
    }
    static Bytes Region()
    {
        // Takes the region as the record holds it, so the tests can compare it byte for byte with
        // what the Python writer builds.
        return Bytes(g_OwnerTrust.shares.bytes, g_OwnerTrust.shares.bytes + g_OwnerTrust.shares.length);
    }

    static const CertPeer_Key *keyA, *keyA2, *keyB, *keyR, *rogue, *master;
    uint64_t now = 0;
};
const CertPeer_Key *ShareTest::keyA, *ShareTest::keyA2, *ShareTest::keyB, *ShareTest::keyR, *ShareTest::rogue,
    *ShareTest::master;

TEST_F(ShareTest, RecordsReadAndWriteTheIndependentWritersBytes)
{
    SharePeer_Grant g = Grant(1);
    // Four different bytes, so that a swapped byte order would show; the same goes for the expiry
    // below.
    g.epoch = 0x01020304;
    g.pin = "00112233445566778899aabbccddeeff";
    g.scope = 3;
    g.expiresAt = 0x1122334455667788ull;
    g.signer = keyB;  // 2048 bits: algorithm 2
    Bytes signedGrant;
    // Besides the record, the writer returns the bytes it signed, against which the unit's own
    // signing body is compared further down.
    const Bytes grant = SharePeer_GrantBytes(g, &signedGrant);
    ASSERT_EQ(416u, grant.size());
    OwnerTrustShareGrant parsed;
    ASSERT_EQ(0, OwnerTrust_Share_ParseGrant(grant.data(), grant.size(), &parsed));
    EXPECT_EQ(0x01020304u, parsed.epoch);
    EXPECT_STREQ(kRecipient, parsed.recipient.text);
    EXPECT_STREQ("friend@example.test", parsed.mail);
    EXPECT_EQ(3u, parsed.scope);
    EXPECT_EQ(0x1122334455667788ull, parsed.expiresAt);
    EXPECT_EQ(2, parsed.signatureAlgorithm);
    EXPECT_EQ("00112233445566778899aabbccddeeff", Test_ToHex(parsed.keyPin, 16));
    Bytes out(416), body(169);
    // The buffer is exactly one record long. One byte less is refused with -2 below, so nothing is
    // written in part.
    EXPECT_EQ(416, OwnerTrust_Share_SerializeGrant(&parsed, out.data(), out.size()));
    EXPECT_EQ(Test_ToHex(grant), Test_ToHex(out));
    EXPECT_EQ(169, OwnerTrust_Share_GrantSignBody(&parsed, body.data(), body.size()));
    // The signature covers this body and not the record as sent. A difference here would make good
    // signatures fail even though parsing and writing agree.
    EXPECT_EQ(Test_ToHex(signedGrant), Test_ToHex(body));
    EXPECT_EQ(-1, OwnerTrust_Share_ParseGrant(grant.data(), 415, &parsed));
    EXPECT_EQ(-2, OwnerTrust_Share_SerializeGrant(&parsed, out.data(), 415));

    Bytes signedRevoke;
    const Bytes revoke = SharePeer_RevokeBytes(Revoke(GrantId(7), 9), &signedRevoke);
    ASSERT_EQ(302u, revoke.size());
    OwnerTrustShareRevoke r;
    ASSERT_EQ(0, OwnerTrust_Share_ParseRevoke(revoke.data(), revoke.size(), &r));
    EXPECT_STREQ(GrantId(7).c_str(), r.grantId.text);
    EXPECT_EQ(9u, r.epoch);
    EXPECT_EQ(1, r.signatureAlgorithm == 2);
    Bytes rOut(302), rBody(61);
    EXPECT_EQ(302, OwnerTrust_Share_SerializeRevoke(&r, rOut.data(), rOut.size()));
    EXPECT_EQ(Test_ToHex(revoke), Test_ToHex(rOut));
    EXPECT_EQ(61, OwnerTrust_Share_RevokeSignBody(&r, rBody.data(), rBody.size()));
    EXPECT_EQ(Test_ToHex(signedRevoke), Test_ToHex(rBody));

    SharePeer_Transfer t;
    t.transferId = GrantId(99);
    t.device = kUnit;
    t.newOwnerId = kOwnerA;
    t.newOwnerMail = "owner@a.test";
    t.key = Key(kOwnerA, keyA2, "owner@a.test", false);
    t.expiry = 77;
    t.signer = keyA;
    Bytes signedTransfer;
    const Bytes transfer = SharePeer_TransferBytes(t, &signedTransfer);
    // The embedded key makes the length vary: 389 fixed bytes and the key in the record, 146 and
    // the key in the signing body.
    ASSERT_EQ(389 + t.key.size(), transfer.size());
    std::vector<OwnerTrustShareTransfer> tr(1);
    ASSERT_EQ(0, OwnerTrust_Share_ParseTransfer(transfer.data(), transfer.size(), &tr[0]));
    EXPECT_EQ(t.key.size(), tr[0].keyLength);
    EXPECT_EQ(77u, tr[0].expiry);
    Bytes tOut(transfer.size()), tBody(146 + t.key.size());
    EXPECT_EQ((int)transfer.size(), OwnerTrust_Share_SerializeTransfer(&tr[0], tOut.data(), tOut.size()));
    EXPECT_EQ(Test_ToHex(transfer), Test_ToHex(tOut));
    EXPECT_EQ((int)tBody.size(), OwnerTrust_Share_TransferSignBody(&tr[0], tBody.data(), tBody.size()));
    EXPECT_EQ(Test_ToHex(signedTransfer), Test_ToHex(tBody));
    // One byte short, so the length no longer agrees with the key length in the record: -3.
    EXPECT_EQ(-3, OwnerTrust_Share_ParseTransfer(transfer.data(), transfer.size() - 1, &tr[0]));
    // The buffer really is long enough for 1025 key bytes, so -2 comes from the limit on the key
    // and not from a length that disagrees. The two bytes 01 04 read little-endian as 0x0401,
    // which is 1025.
    Bytes huge(389 + 1025, 0);
    huge[114] = 0x01, huge[115] = 0x04;  // n = 1025
    EXPECT_EQ(-2, OwnerTrust_Share_ParseTransfer(huge.data(), huge.size(), &tr[0]));

    EXPECT_STREQ("bad format", OwnerTrust_Share_ErrorText(-1));
    EXPECT_STREQ("same network", OwnerTrust_Share_ErrorText(-22));
    // Codes without a text of their own, here -23 and -403, fall back to "refused".
    EXPECT_STREQ("refused", OwnerTrust_Share_ErrorText(-23));
    EXPECT_STREQ("refused", OwnerTrust_Share_ErrorText(-403));
}

TEST_F(ShareTest, AnInstalledGrantIsStoredAsTheRegionTheWriterBuilds)
{
    Admit(kOwnerA, keyA, true);
    const Bytes grant = SharePeer_GrantBytes(Grant(1));
    EXPECT_EQ(0, Install(grant));
    // Installing is repeatable: the same record gives 0 again and takes no second place in the
    // table.
    EXPECT_EQ(0, Install(grant)) << "the same grant again changes nothing";
    EXPECT_EQ(1, OwnerTrust_Share_Count());
    // The region is a 16-byte header and the grant's 416 bytes as received, 432 in all.
    EXPECT_EQ(Test_ToHex(SharePeer_Region(0, {grant})), Test_ToHex(Region()));

    // The region survives a restart of the record.
    OwnerTrust_Dispose();
    // Drops the table built from the old record, so the count below has to come from the region
    // read back from the store.
    OwnerTrust_Share_Invalidate();
    ASSERT_EQ(0, OwnerTrust_Initialize());
    EXPECT_EQ(1, OwnerTrust_Share_Count());
    OwnerTrustShareGrant back;
    ASSERT_EQ(0, OwnerTrust_Share_GetByIndex(0, &back));
    EXPECT_STREQ(GrantId(1).c_str(), back.grantId.text);
}

TEST_F(ShareTest, InstallRefusesEachFaultWithItsCode)
{
    Admit(kOwnerA, keyA, true);
    // Kept pending on purpose: its signature is recognised but does not count, which gives -5,
    // whereas a key that belongs to no owner gives -4.
    Admit(kOwnerB, keyB, false);
    struct Row {
        const char *name;
        void (*change)(SharePeer_Grant &);
        int result;
    };
    // The lambdas have to convert to plain function pointers and so cannot capture. They reach the
    // keys through these statics, which point at the fixture's pointers and follow them if the
    // suite sets them again.
    static const CertPeer_Key *const *pending = &keyB, *const *stranger = &rogue;
    // The expired row uses the current second itself, so a grant has already ended at the moment
    // it names and not one second later.
    const Row rows[] = {
        {"version 2", [](SharePeer_Grant &g) { g.version = 2; }, -1},
        {"another unit", [](SharePeer_Grant &g) { g.device = kOther; }, -2},
        {"scope 0", [](SharePeer_Grant &g) { g.scope = 0; }, -3},
        {"scope 4", [](SharePeer_Grant &g) { g.scope = 4; }, -3},
        {"no mail", [](SharePeer_Grant &g) { g.mail = ""; }, -1},
        {"nil grant id", [](SharePeer_Grant &g) { g.grantId = "00000000-0000-0000-0000-000000000000"; }, -1},
        {"signature algorithm 3", [](SharePeer_Grant &g) { g.alg = 3; }, -1},
        {"expired", [](SharePeer_Grant &g) { g.expiresAt = SystemTimeMS(nullptr) / 1000; }, -8},
        {"signed by the pending owner", [](SharePeer_Grant &g) { g.signer = *pending; }, -5},
        {"signed by nobody's key", [](SharePeer_Grant &g) { g.signer = *stranger; }, -4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SharePeer_Grant g = Grant(1);
        row.change(g);
        EXPECT_EQ(row.result, Install(SharePeer_GrantBytes(g)));
    }
    EXPECT_TRUE(KeyPeer_Logged("WRN OwnerTrust Share grant refused: no verified owner's signature covers it"));
    const Bytes good = SharePeer_GrantBytes(Grant(1));
    EXPECT_EQ(-1, OwnerTrust_Share_Install(good.data(), 415));
    SharePeer_Grant later = Grant(1);
    // A grant without expiry would not do here, since the clock is needed just to judge an end
    // date.
    later.expiresAt = now + kDay;
    const Bytes expiring = SharePeer_GrantBytes(later);
    g_SystemTimeMS_IsSet = 0;
    EXPECT_EQ(-9, Install(expiring)) << "an expiry cannot be judged without the wall clock";
    g_SystemTimeMS_IsSet = 1;
    // Counted before the last install, so it covers the refusals above; the very bytes refused
    // with -9 are then accepted once the clock is set.
    EXPECT_EQ(0, OwnerTrust_Share_Count()) << "no refusal changed the table";
    EXPECT_EQ(0, Install(expiring));
}

TEST_F(ShareTest, OnlyAnOwnedUnitTakesGrants)
{
    const Bytes grant = SharePeer_GrantBytes(Grant(1));
    EXPECT_EQ(-5, Install(grant)) << "unowned";
    Admit(kOwnerA, keyA, false);
    EXPECT_EQ(-5, Install(grant)) << "pending";
    // A pending owner's revocation is taken all the same.
    SharePeer_Revoke r = Revoke(GrantId(3));
    // The grant it names was never installed. A revocation is taken in advance, so that the grant
    // cannot arrive later.
    EXPECT_EQ(0, Revoke(SharePeer_RevokeBytes(r)));
}

TEST_F(ShareTest, TheTableHoldsEightGrantsAndNeverEvicts)
{
    Admit(kOwnerA, keyA, true);
    for (int i = 1; i <= 8; i++)
        ASSERT_EQ(0, Install(SharePeer_GrantBytes(Grant(i)))) << i;
    // The ninth grant is turned away and the eight held ones stay; a place is freed by a
    // revocation, not by a new install.
    EXPECT_EQ(-10, Install(SharePeer_GrantBytes(Grant(9))));
    EXPECT_TRUE(KeyPeer_Logged("WRN OwnerTrust Share table is full (8 grants) — refusing the install (never evicting)"));
    EXPECT_EQ(8, OwnerTrust_Share_Count());
    // The header's 16 bytes and eight records of 416 make 3344.
    EXPECT_EQ(16u + 8 * 416, Region().size());
}

TEST_F(ShareTest, RevocationsLeaveTombstonesAndRevokeAllRaisesTheEpoch)
{
    Admit(kOwnerA, keyA, true);
    const Bytes g1 = SharePeer_GrantBytes(Grant(1)), g2 = SharePeer_GrantBytes(Grant(2));
    ASSERT_EQ(0, Install(g1));
    ASSERT_EQ(0, Install(g2));
    int changes = 0;
    // The callback cannot capture, so it reaches the counter through the context pointer handed
    // over with it.
    OwnerTrust_Share_SetChangeCallback([](void *c, int) { ++*static_cast<int *>(c); }, &changes);

    EXPECT_EQ(0, Revoke(SharePeer_RevokeBytes(Revoke(GrantId(1)))));
    EXPECT_EQ(1, changes);
    EXPECT_EQ(1, OwnerTrust_Share_Count());
    // The grant's record is gone from the region and just its id remains as a tombstone; that id
    // is what refuses the same bytes with -6 below.
    EXPECT_EQ(Test_ToHex(SharePeer_Region(0, {g2}, {GrantId(1)})), Test_ToHex(Region()));
    EXPECT_EQ(-6, Install(g1)) << "a revoked grant does not come back";
    // Repeating a revocation succeeds and takes no further tombstone. If it did, the loop below
    // would run out of places one short of its end.
    EXPECT_EQ(0, Revoke(SharePeer_RevokeBytes(Revoke(GrantId(1))))) << "revoked already";

    for (int i = 2; i <= 16; i++)
        ASSERT_EQ(0, Revoke(SharePeer_RevokeBytes(Revoke(GrantId(100 + i))))) << i;
    // One tombstone from above and the fifteen of the loop fill the sixteen places, so a further
    // id is refused with -11.
    EXPECT_EQ(-11, Revoke(SharePeer_RevokeBytes(Revoke(GrantId(200)))));
    EXPECT_TRUE(KeyPeer_Logged("WRN OwnerTrust Tombstone ring is full (16) — refusing; the escape is revoke-all (§6)"));

    // The unit is at epoch 0 and an instruction with 0 does not raise it, so grants and tombstones
    // stay as they are.
    EXPECT_EQ(-7, Revoke(SharePeer_RevokeBytes(Revoke("", 0)))) << "a revoke-all must raise the epoch";
    EXPECT_EQ(0, Revoke(SharePeer_RevokeBytes(Revoke("", 5))));
    EXPECT_EQ(0, OwnerTrust_Share_Count());
    EXPECT_EQ(5u, OwnerTrust_Share_GetEpoch());
    // Grants and tombstones are both gone. The tombstones are no longer needed, since a grant of
    // an earlier epoch is now refused by its epoch, as g2 shows with -7.
    EXPECT_EQ(Test_ToHex(SharePeer_Region(5, {})), Test_ToHex(Region()));
    EXPECT_EQ(-7, Install(g2)) << "a grant of the old epoch";
    // Sending the instruction again is harmless while there is nothing to revoke. Once a grant of
    // epoch 5 is held, the same instruction is refused, so an old copy cannot remove newer grants.
    EXPECT_EQ(0, Revoke(SharePeer_RevokeBytes(Revoke("", 5)))) << "the same epoch on an empty table";
    SharePeer_Grant fresh = Grant(3);
    fresh.epoch = 5;
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(fresh)));
    EXPECT_EQ(-7, Revoke(SharePeer_RevokeBytes(Revoke("", 5)))) << "the same epoch on a table with a grant";

    // Epoch 9 is above 5 and would be accepted, so the two refusals come from the device and from
    // the signature.
    SharePeer_Revoke foreign = Revoke("", 9);
    foreign.device = kOther;
    EXPECT_EQ(-2, Revoke(SharePeer_RevokeBytes(foreign)));
    SharePeer_Revoke forged = Revoke("", 9);
    forged.signer = rogue;
    EXPECT_EQ(-4, Revoke(SharePeer_RevokeBytes(forged)));
    EXPECT_TRUE(KeyPeer_Logged("WRN OwnerTrust Revocation refused: no owner's signature covers it"));
    EXPECT_EQ(1, OwnerTrust_Share_Count());
}

TEST_F(ShareTest, AHeldGrantAdmitsItsRecipientAtScopeZeroOnly)
{
    Admit(kOwnerA, keyA, true);
    RecipientCert(kRecipient);
    // The certificate alone gives nothing: it says who the signer is, and the grant says that it
    // may come in.
    EXPECT_EQ(0, Resolve(kRecipient)) << "no grant yet";
    SharePeer_Grant g = Grant(1);
    g.expiresAt = now + 7 * kDay;
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(g)));
    EXPECT_EQ(1, Resolve(kRecipient));
    EXPECT_EQ(1, Resolve(kRecipient)) << "from the cache";
    const uuid r = Id(kRecipient);
    EXPECT_EQ(0, OwnerTrust_Share_ResolveForAuthorize(&r, 1));
    // The general authorisation comes to the same answers, so a grant counts there as well, again
    // for scope 0 only.
    EXPECT_EQ(1, OwnerTrust_Authorize(&r, 0));
    EXPECT_EQ(0, OwnerTrust_Authorize(&r, 1));
    EXPECT_EQ(1, OwnerTrust_Share_RecipientHasLiveGrant(r.data));
    EXPECT_EQ(0, Resolve(kStranger));

    // Day 6 works, day 8 does not; an unset clock does not either.
    PlatformClock_Advance(6 * kDay * 1000);
    // Resolved once more on day 6, so that an answer is cached when the clock is taken away and
    // later passes the end.
    EXPECT_EQ(1, Resolve(kRecipient));
    g_SystemTimeMS_IsSet = 0;
    // A cached yes must not outlast the clock, because without it the expiry cannot be judged.
    EXPECT_EQ(0, Resolve(kRecipient));
    g_SystemTimeMS_IsSet = 1;
    PlatformClock_Advance(2 * kDay * 1000);
    // Six and two days make eight, past the grant's seven. Neither the cache nor the grant still
    // in the table may admit the recipient.
    EXPECT_EQ(0, Resolve(kRecipient));
    EXPECT_EQ(0, OwnerTrust_Share_RecipientHasLiveGrant(r.data));
}

TEST_F(ShareTest, ScopeTwoIsKeptButAdmitsNobody)
{
    Admit(kOwnerA, keyA, true);
    RecipientCert(kRecipient);
    SharePeer_Grant g = Grant(1);
    g.scope = 2;
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(g)));
    // Scope 2 is within the accepted range of 1 to 3, so the grant takes a place in the table
    // although it does not open scope 0.
    EXPECT_EQ(1, OwnerTrust_Share_Count());
    EXPECT_EQ(0, Resolve(kRecipient));
}

TEST_F(ShareTest, AGrantByMailMatchesInAnyLetterCaseAndAPinMustMatch)
{
    Admit(kOwnerA, keyA, true);
    RecipientCert(kRecipient, "Friend@Example.TEST");
    SharePeer_Grant byMail = Grant(1);
    // An empty recipient makes it a grant by mail: the mail in the signer's certificate decides,
    // here written in other capitals than the grant's.
    byMail.recipient = "";
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(byMail)));
    EXPECT_EQ(1, Resolve(kRecipient));

    // Another recipient whose grant pins another key.
    const Bytes cert = Key(kStranger, keyR, "other@example.test", true);
    ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(kStranger), std::string(cert.begin(), cert.end())));
    // The stranger's mail differs from the one in grant 1, so just this grant can match and the
    // refusal is down to the pin.
    SharePeer_Grant pinned = Grant(2);
    pinned.recipient = kStranger;
    pinned.pin = "0102030405060708090a0b0c0d0e0f10";
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(pinned)));
    EXPECT_EQ(0, Resolve(kStranger));
    EXPECT_TRUE(KeyPeer_Logged(std::string("WRN OwnerTrust Share grant ") + GrantId(2) + " matched " + kStranger +
                               " but its key pin does not — refusing"));

    // The right pin: the MD5 of the certificate's byte form.
    ComPublicKey k;
    ASSERT_EQ(0, ComPublicKey_Initialize(&k, nullptr, 0));
    ASSERT_EQ(0, OwnerTrust_Key_FromBlob(&k, cert.data(), (uint32_t)cert.size()));
    uint8_t md5[16];
    ASSERT_EQ(0, ComPublicKey_GetHash(&k, md5));
    ComPublicKey_Dispose(&k);
    // Grant 2 goes first, so that the one with the right pin is the only grant naming the
    // stranger. The new grant needs a new id, because a revoked one is refused.
    ASSERT_EQ(0, Revoke(SharePeer_RevokeBytes(Revoke(GrantId(2)))));
    pinned.grantId = GrantId(3);
    pinned.pin = Test_ToHex(md5, 16);
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(pinned)));
    EXPECT_EQ(1, Resolve(kStranger));
}

TEST_F(ShareTest, AKeyFileThatChainsNowhereAdmitsNobody)
{
    Admit(kOwnerA, keyA, true);
    // The same key and id as in the certified case, but without a signature. The grant matches,
    // yet nothing proves that the key belongs to the id.
    const Bytes plain = Key(kRecipient, keyR, "friend@example.test", false);
    ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(kRecipient), std::string(plain.begin(), plain.end())));
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(Grant(1))));
    EXPECT_EQ(0, Resolve(kRecipient));
    EXPECT_TRUE(KeyPeer_Logged(std::string("WRN OwnerTrust Share resolve: ") + kRecipient +
                               " chains to neither the masterkey (-2) nor this device (-2) — denying"));
}

TEST_F(ShareTest, WhilePendingNoGrantAdmitsAnyone)
{
    Admit(kOwnerA, keyA, true);
    RecipientCert(kRecipient);
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(Grant(1))));
    // Makes sure the recipient is admitted, and the answer cached, before the owner is downgraded;
    // the 0 below then comes from the change of state.
    ASSERT_EQ(1, Resolve(kRecipient));
    const uuid a = Id(kOwnerA);
    ASSERT_EQ(0, OwnerTrust_DowngradeOwner(&a));
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
    EXPECT_EQ(0, Resolve(kRecipient));
}

TEST_F(ShareTest, ABadRegionLoadsAnEmptyTable)
{
    Admit(kOwnerA, keyA, true);
    const Bytes grant = SharePeer_GrantBytes(Grant(1));
    const Bytes good = SharePeer_Region(0, {grant});
    struct Row {
        const char *name;
        Bytes region;
        std::string line;
    };
    // In the header, byte 0 is the version, byte 5 the number of grants and byte 6 the number of
    // tombstones. Each copy alters one of them and leaves the rest as the writer made it.
    Bytes v2 = good;
    v2[0] = 2;
    Bytes over = good;
    over[5] = 9;
    // One tombstone claimed but not there: 16 + 416 + 16 bytes would be 448, and the region has
    // 432.
    Bytes counts = good;
    counts[6] = 1;
    Bytes shortRegion(good.begin(), good.begin() + 12);
    const Row rows[] = {
        {"too short", shortRegion, "WRN OwnerTrust Shares region has an impossible length (12) — loading empty"},
        {"version 2", v2, "WRN OwnerTrust Shares region version 2 is not 1 — loading empty"},
        {"nine grants", over,
         "WRN OwnerTrust Shares region declares 9 grants / 0 tombstones — over the bound, loading empty"},
        {"counts off", counts, "WRN OwnerTrust Shares region length 432 does not match its counts (448) — loading empty"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Stores the bytes directly, past the checks of Install, and the table is read anew from
        // them at the next count.
        ASSERT_EQ(0, OwnerTrust_SetSharesRegion(row.region.data(), (uint16_t)row.region.size()));
        EXPECT_EQ(0, OwnerTrust_Share_Count());
        EXPECT_TRUE(KeyPeer_Logged(row.line)) << KeyPeer_LogText();
    }
    // A good region after four bad ones loads as usual, so a refused load leaves nothing behind
    // that blocks the next.
    ASSERT_EQ(0, OwnerTrust_SetSharesRegion(good.data(), (uint16_t)good.size()));
    EXPECT_EQ(1, OwnerTrust_Share_Count());
}

TEST_F(ShareTest, AVerifiedOwnerRotatesOnlyItsOwnKey)
{
    Admit(kOwnerA, keyA, true);
    Admit(kOwnerB, keyB, true);
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(Grant(1))));
    // This transfer is accepted as it stands further down. Each row spoils a copy of it in one
    // respect, so its code belongs to that change.
    SharePeer_Transfer t;
    t.transferId = GrantId(50);
    t.device = kUnit;
    t.newOwnerId = kOwnerA;
    // In other capitals than the embedded key's mail; the two are compared without regard to case,
    // or the final run would fail.
    t.newOwnerMail = "OWNER@a.test";
    t.key = Key(kOwnerA, keyA2, "owner@a.test", false);
    t.signer = keyA;
    auto run = [](const SharePeer_Transfer &x) {
        const Bytes b = SharePeer_TransferBytes(x);
        return OwnerTrust_Share_Transfer(b.data(), b.size());
    };

    struct Row {
        const char *name;
        void (*change)(SharePeer_Transfer &);
        int result;
        const char *line;
    };
    // Statics for the same reason as in the install test: the rows hold plain function pointers.
    static const CertPeer_Key *const *coOwner = &keyB, *const *sameKey = &keyA;
    // -14 covers two cases, a signer who is not the owner named and a key that is the one already
    // held. The rows with -13 concern the embedded key: it has to be there, be owner-class, and
    // carry the id and mail that the transfer names.
    const Row rows[] = {
        {"to a stranger", [](SharePeer_Transfer &x) {
             x.newOwnerId = kStranger, x.newOwnerMail = "s@x.test", x.key = Key(kStranger, keyA2, "s@x.test", false);
         }, -20, nullptr},
        {"a co-owner signs for the signer's key", [](SharePeer_Transfer &x) { x.signer = *coOwner; }, -14,
         "WRN OwnerTrust Owner transfer refused: 0a0e0e00-0000-4000-8000-0000000000a1 is a co-owner's identity — an "
         "owner may not replace another owner's key"},
        {"the key it has", [](SharePeer_Transfer &x) { x.key = Key(kOwnerA, *sameKey, "owner@a.test", false); }, -14,
         nullptr},
        {"a mail that is not the key's", [](SharePeer_Transfer &x) { x.newOwnerMail = "other@a.test"; }, -13,
         "WRN OwnerTrust Owner transfer refused: newOwnerMail does not match the embedded key's mail"},
        {"a key of another id", [](SharePeer_Transfer &x) { x.key = Key(kOwnerB, keyA2, "owner@a.test", false); },
         -13, "WRN OwnerTrust Owner transfer refused: the embedded key is not newOwnerId's"},
        {"a share key", [](SharePeer_Transfer &x) { x.key = Key(kOwnerA, keyA2, "owner@a.test", false, 4); }, -13,
         "WRN OwnerTrust Owner transfer refused: the embedded key is not an owner-class key (v3 type 4)"},
        {"no key", [](SharePeer_Transfer &x) { x.key.clear(); }, -13, nullptr},
        {"forged", [](SharePeer_Transfer &x) { x.signer = rogue; }, -4, nullptr},
        {"expired", [](SharePeer_Transfer &x) { x.expiry = 1; }, -8, nullptr},
        {"another unit", [](SharePeer_Transfer &x) { x.device = kOther; }, -2, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SharePeer_Transfer x = t;
        row.change(x);
        EXPECT_EQ(row.result, run(x));
        if (row.line) {
            EXPECT_TRUE(KeyPeer_Logged(row.line)) << KeyPeer_LogText();
        }
    }
    EXPECT_TRUE(KeyPeer_Logged(
        "WRN OwnerTrust Owner transfer to 5e5e0000-0000-4000-8000-000000000006 refused: owner transfer is disabled "
        "on every module (ZizavAdaduDA PRD12 D12-5) — only a same-uuid key rotation is accepted. Ownership changes "
        "by factory reset (single-owner) or at the device with UnsafeMode open (multi-owner)."));

    int changes = 0;
    OwnerTrust_Share_SetChangeCallback([](void *c, int) { ++*static_cast<int *>(c); }, &changes);
    EXPECT_EQ(0, run(t));
    // At least one notice is asked for, not an exact number.
    EXPECT_LE(1, changes);
    EXPECT_EQ(1, OwnerTrust_Share_Count()) << "the shares stay";
    // The new key signs from now on, the old one no longer does.
    SharePeer_Grant g = Grant(2);
    // With the old key out of the record, its signature belongs to no owner any more and gives -4,
    // not the -5 of a pending one.
    EXPECT_EQ(-4, Install(SharePeer_GrantBytes(g))) << "the old key";
    g.signer = keyA2;
    // The transferred key carries no master signature, so the rotation costs the owner its
    // verified state until a certificate for the new key is admitted.
    EXPECT_EQ(-5, Install(SharePeer_GrantBytes(g))) << "the unsigned new key lands pending";
    g.signer = keyB;
    // Owner B was not touched and is still verified, so the unit keeps taking grants.
    EXPECT_EQ(0, Install(SharePeer_GrantBytes(g)));
}

// ---- recipients ---------------------------------------------------------------------------

// With the unit's device key and its master-signed certificate, so that
// plain keys can be bound as share certificates.
class ShareRecipientTest : public ShareTest {
protected:
    void SetUp() override
    {
        ShareTest::SetUp();
        // A skip inside the base SetUp returns from that function alone, so it has to be asked for
        // here before the null keys are used.
        if (IsSkipped())
            return;
        device = CertPeer_DeviceKey(kUnit);
        CertPeer_Wanted s;
        s.id = kUnit;
        s.key = &device;
        s.keyType = 1;
        s.signerId = CertPeer_MASTER_ID;
        s.signer = master;
        const Bytes cert = CertPeer_Record(s);
        // The unit's certificate has to be on file before the attestation is initialised on the
        // next line. The share certificates made later are signed in the unit's name.
        ASSERT_TRUE(Test_WriteFile(ComPublicKey_GetPath(kUnit), std::string(cert.begin(), cert.end())));
        ASSERT_EQ(0, OwnerTrust_Attest_Initialize());
        Admit(kOwnerA, keyA, true);
        // A plain key: type 0, no mail, no signature, and the stranger's id. The tests enroll it
        // as kRecipient, so the id inside it cannot be what the binding goes by.
        plain = Key(kStranger, keyR, "", false, 0);
        // Made with the private key over the recipient's id, so it shows possession and fits this
        // one id; enrolling under another id needs a new proof.
        proof = SharePeer_Proof(*keyR, kRecipient);
    }
    void TearDown() override
    {
        // Undone before the base class removes the files and the unit's id.
        OwnerTrust_Attest_Dispose();
        ShareTest::TearDown();
    }
    static int Enroll(const char *who, const Bytes &key, const Bytes &proof, int vouched = 1)
    {
        const uuid u = Id(who);
        // vouched says whether the recipient's own signature on the request was verified. The
        // session layer finds that out; here the caller states it, with 1 as the default.
        return OwnerTrust_Share_EnrollEx(&u, key.data(), key.size(), proof.data(), proof.size(), vouched);
    }
    static int Register(const Bytes &grant, const Bytes &key, const Bytes &proof)
    {
        return OwnerTrust_Share_RegisterShare(grant.data(), grant.size(), key.data(), key.size(), proof.data(),
                                              proof.size());
    }
    // The recipient's key file parsed (the test disposes it), or none.
    static ComPublicKey *Bound(const char *who)
    {
        ComPublicKey *k = nullptr;
        // 1 is this call's success, unlike the 0 of the calls around it. Anything else is
        // disposed, so the caller gets no half-made key.
        if (ComPublicKey_InitializePtr(who, 0, &k) != 1)
            ComPublicKey_DisposePtr(&k);
        return k;
    }
    static std::string File(const char *who) { return Test_ReadFile(ComPublicKey_GetPath(who)); }

    CertPeer_Key device;
    Bytes plain, proof;
};

TEST_F(ShareRecipientTest, APlainKeyBecomesADeviceSignedShareCertificateWithinTheInviteWindow)
{
    SharePeer_Grant g = Grant(1);
    g.expiresAt = now + 30 * kDay;
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(g)));
    int changes = 0;
    OwnerTrust_Share_SetChangeCallback([](void *c, int) { ++*static_cast<int *>(c); }, &changes);

    // Six days after the issue date, one day inside the window of seven.
    PlatformClock_Advance(6 * kDay * 1000);
    ASSERT_EQ(0, Enroll(kRecipient, plain, proof));
    EXPECT_EQ(1, changes);
    ComPublicKey *k = Bound(kRecipient);
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(0, OwnerTrust_VerifyShareCert(k));
    // The plain key came with the stranger's id and no mail. The certificate's id, mail and expiry
    // are those of the grant, and the unit is its signer.
    EXPECT_STREQ(kRecipient, k->id.text);
    EXPECT_STREQ("friend@example.test", k->mail);
    EXPECT_EQ(OwnerTrustKeyType_Share, k->keyType);
    EXPECT_EQ(g.expiresAt, k->expiry);
    EXPECT_STREQ(kUnit, k->signer.text);
    ComPublicKey_DisposePtr(&k);
    // The signer chains to this unit here and not to the master key; either chain is enough.
    EXPECT_EQ(1, Resolve(kRecipient)) << "the bound share certificate admits its holder";
    OwnerTrustShareGrant held;
    ASSERT_EQ(0, OwnerTrust_Share_GetByIndex(0, &held));
    EXPECT_EQ(1, OwnerTrust_Share_IsEnrolled(&held));

    // A good binding is not replaced.
    const std::string before = File(kRecipient);
    // -19 protects the binding even against the same key and proof, and the file stays byte for
    // byte the same.
    EXPECT_EQ(-19, Enroll(kRecipient, plain, proof));
    EXPECT_EQ(before, File(kRecipient));
}

TEST_F(ShareRecipientTest, TheInviteWindowIsSevenDaysOfAKnownClock)
{
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(Grant(1))));
    g_SystemTimeMS_IsSet = 0;
    // Without a clock the window cannot be judged, so the answer is the same -18 as after it has
    // closed.
    EXPECT_EQ(-18, Enroll(kRecipient, plain, proof));
    g_SystemTimeMS_IsSet = 1;
    PlatformClock_Advance(8 * kDay * 1000);
    // Grant 1 has no expiry and is still valid after eight days. The window runs from the issue
    // date, so just the enrolling is over.
    EXPECT_EQ(-18, Enroll(kRecipient, plain, proof));
    EXPECT_EQ("", File(kRecipient));
    EXPECT_EQ(-17, Enroll(kStranger, plain, SharePeer_Proof(*keyR, kStranger))) << "no grant names it";
}

TEST_F(ShareRecipientTest, KnowingARecipientsUuidIsNotEnoughToBindAKey)
{
    // Anyone can read a recipient's uuid in a list reply; the attacker proves
    // possession of its own key, but nobody vouches for it.
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(Grant(1))));
    const Bytes attacker = Key(kStranger, rogue, "", false, 0);
    const Bytes attackerProof = SharePeer_Proof(*rogue, kRecipient);
    // The proof fits the key, but the grant has no pin and vouched is 0, so nothing ties this key
    // to the recipient.
    EXPECT_EQ(-4, Enroll(kRecipient, attacker, attackerProof, 0));
    EXPECT_TRUE(KeyPeer_Logged(std::string("WRN OwnerTrust Share enroll refused: ") + kRecipient +
                               "'s key is neither the grant's pinned key nor vouched for by the recipient's "
                               "certified identity"));
    EXPECT_EQ("", File(kRecipient)) << "nothing bound";
    // Now vouched for, but the proof was made with keyR and the key is another. Both refusals are
    // -4, and the log line tells them apart.
    EXPECT_EQ(-4, Enroll(kRecipient, attacker, proof)) << "a proof made with another key";
    EXPECT_TRUE(KeyPeer_Logged("WRN OwnerTrust Share enroll refused: not self-signed by the submitted key (possession)"));

    // The key the grant pins binds without a vouching signature.
    ComPublicKey k;
    ASSERT_EQ(0, ComPublicKey_Initialize(&k, nullptr, 0));
    ASSERT_EQ(0, OwnerTrust_Key_FromBlob(&k, plain.data(), (uint32_t)plain.size()));
    uint8_t md5[16];
    // The pin is the 16-byte hash of the key record, so it covers the exact bytes that will be
    // submitted and not just the numbers of the key.
    ASSERT_EQ(0, ComPublicKey_GetHash(&k, md5));
    ComPublicKey_Dispose(&k);
    SharePeer_Grant pinned = Grant(2);
    pinned.recipient = kStranger;
    pinned.pin = Test_ToHex(md5, 16);
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(pinned)));
    // A pin decides by itself: another key fails although its proof is right, and the pinned key
    // on the next line binds with vouched at 0.
    EXPECT_EQ(-4, Enroll(kStranger, attacker, SharePeer_Proof(*rogue, kStranger), 0)) << "not the pinned key";
    EXPECT_EQ(0, Enroll(kStranger, plain, SharePeer_Proof(*keyR, kStranger), 0));
}

TEST_F(ShareRecipientTest, AnIdentityCertificateIsKeptAsItIs)
{
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(Grant(1))));
    RecipientCert(kRecipient, "old@example.test");
    EXPECT_EQ(-19, Enroll(kRecipient, plain, proof)) << "a plain key does not replace an identity";
    // Same id and key as the certificate on file, with another mail. A certificate signed by the
    // master key speaks for itself, so it replaces the old one without vouching.
    const Bytes identity = Key(kRecipient, keyR, "friend@example.test", true);
    EXPECT_EQ(0, Enroll(kRecipient, identity, proof, 0)) << "the recipient's own certified identity";
    EXPECT_EQ(std::string(identity.begin(), identity.end()), File(kRecipient)) << "no device signature";
    // Correctly signed, but for another id. Storing it under kRecipient would file one identity
    // under another's name, so it is refused with -1.
    const Bytes foreign = Key(kStranger, keyR, "friend@example.test", true);
    EXPECT_EQ(-1, Enroll(kRecipient, foreign, proof));
    EXPECT_TRUE(KeyPeer_Logged(std::string("WRN OwnerTrust Share bind refused: a signed owner-class key for ") +
                               kStranger + " was submitted under " + kRecipient));
}

TEST_F(ShareRecipientTest, AnOwnerCannotBeARecipient)
{
    SharePeer_Grant g = Grant(1);
    g.recipient = kOwnerA;
    const Bytes grant = SharePeer_GrantBytes(g);
    // The table takes such a grant; the refusal comes when a key is to be bound, with -21 from
    // both ways of doing that.
    ASSERT_EQ(0, Install(grant));
    const Bytes p = SharePeer_Proof(*keyR, kOwnerA);
    EXPECT_EQ(-21, Enroll(kOwnerA, plain, p));
    EXPECT_EQ(-21, Register(grant, plain, p));
}

TEST_F(ShareRecipientTest, RegisterShareInstallsTheGrantAndBindsInOneStep)
{
    const Bytes grant = SharePeer_GrantBytes(Grant(1));
    // No vouching is passed here. The owner's signature on the grant and the proof of possession
    // carry the request.
    ASSERT_EQ(0, Register(grant, plain, proof));
    EXPECT_EQ(1, OwnerTrust_Share_Count());
    EXPECT_EQ(1, Resolve(kRecipient));
    // Already in the table: the key is bound again, the grant not added twice.
    ASSERT_TRUE(fs::remove(ComPublicKey_GetPath(kRecipient)));
    // With the key file gone, the grant in the table alone does not block a new binding. With the
    // file back, the third call answers -19.
    ASSERT_EQ(0, Register(grant, plain, proof));
    EXPECT_EQ(1, OwnerTrust_Share_Count());
    EXPECT_EQ(-19, Register(grant, plain, proof));

    SharePeer_Grant forged = Grant(2);
    forged.signer = rogue;
    EXPECT_EQ(-4, Register(SharePeer_GrantBytes(forged), plain, proof));
    // A grant by mail names no id under which the key could be filed.
    SharePeer_Grant byMail = Grant(3);
    byMail.recipient = "";
    EXPECT_EQ(-1, Register(SharePeer_GrantBytes(byMail), plain, proof));
    EXPECT_EQ(1, OwnerTrust_Share_Count());
}

// A pinned grant travels to its recipient; whoever else obtains its bytes
// must not register it with a key of their own and lock the recipient out.
TEST_F(ShareRecipientTest, RegisterShareBindsOnlyTheKeyAPinnedGrantNames)
{
    ComPublicKey k;
    ASSERT_EQ(0, ComPublicKey_Initialize(&k, nullptr, 0));
    ASSERT_EQ(0, OwnerTrust_Key_FromBlob(&k, plain.data(), (uint32_t)plain.size()));
    uint8_t md5[16];
    ASSERT_EQ(0, ComPublicKey_GetHash(&k, md5));
    ComPublicKey_Dispose(&k);
    SharePeer_Grant pinned = Grant(1);
    // The pin is the hash of the plain key's record, so plain is the one submission that can match
    // it.
    pinned.pin = Test_ToHex(md5, 16);
    const Bytes grant = SharePeer_GrantBytes(pinned);

    const Bytes attacker = Key(kStranger, rogue, "", false, 0);
    EXPECT_EQ(-4, Register(grant, attacker, SharePeer_Proof(*rogue, kRecipient)));
    EXPECT_TRUE(KeyPeer_Logged(std::string("WRN OwnerTrust RegisterShare refused: ") + kRecipient +
                               "'s key is not the key the grant pins"));
    // A master-signed certificate for the right id replaces a binding elsewhere without vouching,
    // but here the pin comes first and refuses it.
    const Bytes attackerIdentity = Key(kRecipient, rogue, "friend@example.test", true);
    EXPECT_EQ(-4, Register(grant, attackerIdentity, SharePeer_Proof(*rogue, kRecipient)))
        << "nor an identity-shaped key other than the pinned one";
    EXPECT_EQ("", File(kRecipient)) << "nothing bound";
    // The key is judged before the grant is stored, so a refusal leaves both the table and the key
    // file as they were, and the holder of the pinned key can still register below.
    EXPECT_EQ(0, OwnerTrust_Share_Count()) << "nothing installed";

    ASSERT_EQ(0, Register(grant, plain, proof));
    EXPECT_EQ(1, OwnerTrust_Share_Count());
    EXPECT_NE("", File(kRecipient)) << "the key the grant pins is bound";
}

TEST_F(ShareRecipientTest, MailCertificatesConfirmRecipientsForTheAlarmList)
{
    SharePeer_Grant g1 = Grant(1);
    // Just this grant ends after two days; the second has no expiry. The last part of the test
    // relies on the difference.
    g1.expiresAt = now + 2 * kDay;
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(g1)));
    ASSERT_EQ(0, Enroll(kRecipient, plain, proof));
    SharePeer_Grant g2 = Grant(2);
    g2.recipient = kStranger;
    g2.mail = "other@example.test";
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(g2)));
    const Bytes identity = Key(kStranger, keyA2, "Other@Example.test", true);
    // The certificate's mail differs from the grant's in its capitals. The list below shows it as
    // the certificate spells it.
    ASSERT_EQ(0, Enroll(kStranger, identity, SharePeer_Proof(*keyA2, kStranger)));

    // The share certificate still needs its mail certificate; the identity
    // confirms its own mail.
    int position = 0;
    uuid next;
    // position is the caller's cursor: 1 means that an id was found, 0 that the table is through,
    // and setting it back to 0 starts over.
    EXPECT_EQ(1, OwnerTrust_Share_NextUnverifiedMail(&position, &next));
    EXPECT_STREQ(kRecipient, next.text);
    EXPECT_EQ(0, OwnerTrust_Share_NextUnverifiedMail(&position, &next));
    char list[128];
    EXPECT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
    EXPECT_STREQ("Other@Example.test", list);

    CertPeer_Wanted mail;
    mail.id = kRecipient;
    mail.mail = "friend@example.test";
    mail.keyType = 4;
    mail.signerId = CertPeer_MASTER_ID;
    mail.signer = master;
    // The two certificates differ in their key alone, so the refusal of the first is down to that
    // and not to id, mail or signer.
    mail.key = rogue;
    const Bytes wrongKey = CertPeer_Record(mail);
    mail.key = keyR;
    const Bytes right = CertPeer_Record(mail);
    auto store = [](const Bytes &b) {
        ComPublicKey c;
        EXPECT_EQ(0, ComPublicKey_Initialize(&c, nullptr, 0));
        EXPECT_EQ(0, OwnerTrust_Key_FromBlob(&c, b.data(), (uint32_t)b.size()));
        const int r = OwnerTrust_Share_StoreMailCert(&c);
        ComPublicKey_Dispose(&c);
        return r;
    };
    const std::string mailFile = Platform_Path("/etc/vesk/certs") + "/" + kRecipient + ".mail";
    // The key is compared with the one enrolled before anything is written, as the missing file
    // shows.
    EXPECT_EQ(-4, store(wrongKey));
    EXPECT_TRUE(KeyPeer_Logged(std::string("WRN OwnerTrust Share mail cert ") + kRecipient +
                               " carries a DIFFERENT key than the one enrolled — refused"));
    EXPECT_FALSE(fs::exists(mailFile)) << "nothing written";
    EXPECT_EQ(0, store(right));
    EXPECT_TRUE(fs::exists(mailFile));
    EXPECT_EQ(1, OwnerTrust_Share_HasMailCert(&next));
    position = 0;
    EXPECT_EQ(0, OwnerTrust_Share_NextUnverifiedMail(&position, &next));
    EXPECT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
    EXPECT_STREQ("friend@example.test;Other@Example.test", list);
    // The full list is 19 + 1 + 18 = 38 characters. Twenty bytes would just hold the first address
    // and its zero, but a part of the list is not given: the result is -2 and an empty string.
    EXPECT_EQ(-2, OwnerTrust_Share_GetVerifiedMailList(list, 20));
    EXPECT_STREQ("", list);

    // An expired grant gives nothing.
    PlatformClock_Advance(3 * kDay * 1000);
    EXPECT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
    // Three days on, the first grant has ended. Its mail certificate is still on file, yet the
    // address drops out, because the list goes by live grants.
    EXPECT_STREQ("Other@Example.test", list);
}

// ---- the owner-trust session -------------------------------------------------------------

class ShareSessionTest : public ShareRecipientTest {
protected:
    void SetUp() override
    {
        ShareRecipientTest::SetUp();
        if (IsSkipped())
            return;
        // Pending, so that the session tests can tell an owner who is verified from one who is
        // not.
        Admit(kOwnerB, keyB, false);
        // The operations below cannot capture, so they record their calls in statics, which would
        // otherwise carry over from test to test.
        s_network.clear();
        s_reboots.clear();
        // Static, so the table of functions outlives SetUp; the unit calls through the pointer
        // later, while the test runs.
        static const OwnerTrust_Share_CoreOps ops = {
            .SetNetworkId = [](const void *id) {
                s_network.assign((const uint8_t *)id, (const uint8_t *)id + 16);
                return 0;
            },
            .Reboot = [](uint64_t delay, int reason) { s_reboots.push_back({delay, reason}); },
        };
        OwnerTrust_Share_SetCoreOps(&ops);
    }
    void TearDown() override
    {
        OwnerTrust_Share_SetCoreOps(nullptr);
        // One test sets the network id by hand, and a later setnetwork to the same id would be
        // answered as "same network".
        ComValue_Clear(&g_VeskCore.networkId);
        ShareRecipientTest::TearDown();
    }

    // A request as the session layer hands it on: its method, its validated
    // signer (none: unsigned) and whether it came AES-decrypted.
    struct Asked {
        int result = 0;
        std::string reply;  // "" none
    };
    static Asked Ask(const char *method, const std::string &body, const char *signer = nullptr, bool aes = false)
    {
        ComMessage m{};
        m.type = ComMessage_Type_Request;
        if (method)
            ComValue_SetString(&m.method, method, 0);
        if (signer) {
            const uuid u = Id(signer);
            // Nothing is signed here. The signer and the flag are set as the session layer leaves
            // them after checking a signature, and without them a request counts as unsigned.
            std::memcpy(m.cryptography.signer, u.data, 16);
            m.cryptography.RSA_Validated = 1;
        }
        m.cryptography.AES_Decrypted = aes ? 1 : 0;
        json_error_t error;
        json_t *b = json_loads(body.c_str(), 0, &error);
        json_t *reply = nullptr;
        Asked a;
        a.result = OwnerTrust_Share_JSON_Received(nullptr, &m, b, &reply, 0);
        if (reply) {
            // Sorted keys and no spaces, so the replies can be compared as text whatever the order
            // in which they were built.
            char *text = json_dumps(reply, JSON_COMPACT | JSON_SORT_KEYS);
            a.reply = text;
            free(text);
        }
        // Releasing a null value is allowed in jansson, which covers a request without a reply and
        // a body that did not parse.
        json_decref(reply);
        json_decref(b);
        return a;
    }
    static std::string Cmd(const char *cmd, const char *key, const Bytes &bytes)
    {
        // Joined without escaping, which works because URL-safe base64 has no character that JSON
        // would need escaped.
        return std::string("{\"cmd\":\"") + cmd + "\",\"" + key + "\":\"" + SharePeer_UrlSafe(bytes) + "\"}";
    }

    static std::vector<uint8_t> s_network;
    static std::vector<std::pair<uint64_t, int>> s_reboots;
};
std::vector<uint8_t> ShareSessionTest::s_network;
std::vector<std::pair<uint64_t, int>> ShareSessionTest::s_reboots;

TEST_F(ShareSessionTest, UnknownRequestsAreNotRecognised)
{
    const struct {
        const char *method;
        std::string body;
    } rows[] = {
        {"share", "{}"},
        {"share", R"({"cmd":"dance"})"},
        {"share", R"({"cmd":7})"},
        {"shares", R"({"cmd":"list"})"},
        {nullptr, R"({"cmd":"list"})"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.body);
        // Signed by a verified owner, so these fail for what they ask and not for who asks. The
        // result is -1 without a reply, whereas a known command that is refused answers with an
        // error object.
        const Asked a = Ask(row.method, row.body, kOwnerA);
        EXPECT_EQ(-1, a.result);
        EXPECT_EQ("", a.reply);
    }
    EXPECT_EQ(-1, OwnerTrust_Share_JSON_Received(nullptr, nullptr, nullptr, nullptr, 0));
}

TEST_F(ShareSessionTest, RecordsTravelAsUrlSafeBase64AndCarryTheirOwnProof)
{
    // Unsigned requests: the owner's signature inside the record decides.
    const Bytes g1 = SharePeer_GrantBytes(Grant(1));
    Asked a = Ask("share", Cmd("install", "grant", g1));
    EXPECT_EQ(0, a.result);
    EXPECT_EQ(R"({"result":0})", a.reply);
    EXPECT_EQ(1, OwnerTrust_Share_Count());
    // One byte short after decoding, so the refusal comes from the record's length and not from
    // the base64.
    a = Ask("share", Cmd("install", "grant", Bytes(g1.begin(), g1.end() - 1)));
    EXPECT_EQ(R"({"error":"bad format","result":-1})", a.reply);
    SharePeer_Grant forged = Grant(2);
    forged.signer = rogue;
    EXPECT_EQ(R"({"error":"bad signature","result":-4})",
              Ask("share", Cmd("install", "grant", SharePeer_GrantBytes(forged))).reply);
    EXPECT_EQ(R"({"error":"bad format","result":-1})", Ask("share", R"({"cmd":"install"})").reply);
    EXPECT_EQ(R"({"error":"bad format","result":-1})", Ask("share", R"({"cmd":"install","grant":""})").reply);

    // The standard alphabet with '=' padding decodes alike, up to the padding.
    uint8_t out[8];
    // '-', '_' and '8' are 62, 63 and 60, which makes the bits 111110 111111 111100: the bytes
    // 0xfb and 0xff, with two bits left over.
    EXPECT_EQ(2, OwnerTrust_Share_DecodeBlob("-_8=", out, sizeof out));
    EXPECT_EQ(0xfb, out[0]);
    EXPECT_EQ(0xff, out[1]);
    // Decoding stops at the first '=', so the four letters after it add nothing.
    EXPECT_EQ(2, OwnerTrust_Share_DecodeBlob("+/8=AAAA", out, sizeof out));
    EXPECT_EQ(-2, OwnerTrust_Share_DecodeBlob("", out, sizeof out));
    // 21 characters of six bits stand for more than the eight bytes of out.
    EXPECT_EQ(-2, OwnerTrust_Share_DecodeBlob(std::string(21, 'A').c_str(), out, sizeof out));

    EXPECT_EQ(R"({"result":0})", Ask("share", Cmd("revoke", "instruction", SharePeer_RevokeBytes(Revoke(GrantId(1))))).reply);
    EXPECT_EQ(0, OwnerTrust_Share_Count());
    EXPECT_EQ(R"({"error":"revoked","result":-6})", Ask("share", Cmd("install", "grant", g1)).reply);

    SharePeer_Transfer t;
    t.device = kUnit;
    t.newOwnerId = kStranger;
    t.newOwnerMail = "s@x.test";
    t.key = Key(kStranger, keyA2, "s@x.test", false);
    t.signer = keyA;
    // A transfer is a method of its own, without a cmd, and carries its record in the field
    // "grant".
    EXPECT_EQ(R"({"error":"transfer unsupported","result":-20})",
              Ask("transfer", std::string("{\"grant\":\"") + SharePeer_UrlSafe(SharePeer_TransferBytes(t)) + "\"}").reply);
}

TEST_F(ShareSessionTest, TheListIsForVerifiedOwners)
{
    SharePeer_Grant g = Grant(1);
    g.expiresAt = now + kDay;
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(g)));
    ASSERT_EQ(0, Enroll(kRecipient, plain, proof));
    SharePeer_Grant watch = Grant(2);
    // A grant by mail with scope 2, so the list also has an entry that is not enrolled and names
    // no recipient.
    watch.recipient = "";
    watch.mail = "watcher@example.test";
    watch.scope = 2;
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(watch)));

    // The list gives out mail addresses and ids, so it goes by the signer of the request, unlike
    // the records, which carry their own proof.
    EXPECT_EQ(-403, Ask("share", R"({"cmd":"list"})", kOwnerB).result) << "a pending owner";
    EXPECT_EQ(-403, Ask("share", R"({"cmd":"list"})").result) << "unsigned";
    const Asked a = Ask("share", R"({"cmd":"list"})", kOwnerA);
    EXPECT_EQ(0, a.result);
    // Keys appear in sorted order. A grant by mail shows the nil id as its recipient, and no
    // expiry shows as 0. The first grant is enrolled, but its mail is not verified, since no mail
    // certificate has been stored.
    EXPECT_EQ("{\"epoch\":0,\"grants\":[{\"enrolled\":true,\"expiresAt\":" + std::to_string(now + kDay) +
                  ",\"grantId\":\"" + GrantId(1) + "\",\"issuedAt\":" + std::to_string(now) +
                  ",\"mail\":\"friend@example.test\",\"mailVerified\":false,\"recipient\":\"" + kRecipient +
                  "\",\"scope\":1},{\"enrolled\":false,\"expiresAt\":0,\"grantId\":\"" + GrantId(2) +
                  "\",\"issuedAt\":" + std::to_string(now) +
                  ",\"mail\":\"watcher@example.test\",\"mailVerified\":false,\"recipient\":"
                  "\"00000000-0000-0000-0000-000000000000\",\"scope\":2}],\"result\":0}",
              a.reply);
}

TEST_F(ShareSessionTest, EnrollThroughTheSessionIsVouchedByTheRecipientsOwnSignature)
{
    ASSERT_EQ(0, Install(SharePeer_GrantBytes(Grant(1))));
    const std::string body = std::string("{\"cmd\":\"enroll\",\"uuid\":\"") + kRecipient + "\",\"pubkey\":\"" +
                             SharePeer_UrlSafe(plain) + "\",\"selfSig\":\"" + SharePeer_UrlSafe(proof) + "\"}";
    // The body and its proof are the same in the three requests. Just the signer changes, and the
    // key is bound only when it is the recipient itself.
    EXPECT_EQ(R"({"error":"bad signature","result":-4})", Ask("share", body, kStranger).reply)
        << "signed by somebody else";
    EXPECT_EQ(R"({"error":"bad signature","result":-4})", Ask("share", body).reply) << "unsigned";
    EXPECT_EQ(R"({"result":0})", Ask("share", body, kRecipient).reply);
    EXPECT_EQ(R"({"error":"bad format","result":-1})",
              Ask("share", R"({"cmd":"enroll","uuid":"nope","pubkey":"AAAA","selfSig":"AAAA"})").reply);

    const std::string reg = std::string("{\"cmd\":\"registershare\",\"grant\":\"") +
                            SharePeer_UrlSafe(SharePeer_GrantBytes(Grant(1))) + "\",\"pubkey\":\"" + SharePeer_UrlSafe(plain) +
                            "\",\"selfSig\":\"" + SharePeer_UrlSafe(proof) + "\"}";
    // Unsigned and still not refused for that: the request gets as far as finding the key bound,
    // hence -19.
    EXPECT_EQ(R"({"error":"already enrolled","result":-19})", Ask("share", reg).reply);
}

TEST_F(ShareSessionTest, SetNetworkNeedsAnEncryptedAuthorisedRequest)
{
    const char kNet[] = "4e450000-0000-4000-8000-000000000001";
    const std::string body = std::string("{\"cmd\":\"setnetwork\",\"network\":\"") + kNet + "\"}";
    // Owner A would be allowed, and the stranger on the next line has the encryption; each lacks
    // the other half, and both get -403.
    EXPECT_EQ(-403, Ask("share", body, kOwnerA, false).result) << "not encrypted, even from a verified owner";
    EXPECT_EQ(-403, Ask("share", body, kStranger, true).result) << "encrypted, but nobody's";
    EXPECT_TRUE(s_network.empty());

    // The raw string needs a delimiter, because the text itself contains a closing parenthesis
    // followed by a quote, which would end it early.
    Asked a = Ask("share", R"x({"cmd":"setnetwork","network":"UUID(00000000-0000-0000-0000-000000000000)"})x", kOwnerA,
                  true);
    EXPECT_EQ(R"({"error":"bad format","result":-1})", a.reply);
    EXPECT_TRUE(KeyPeer_Logged("WRN OwnerTrust setnetwork refused — missing, unparseable or all-zero network id"));

    // The id is taken in the UUID(...) form here and as the bare text in body further down.
    a = Ask("share", std::string("{\"cmd\":\"setnetwork\",\"network\":\"UUID(") + kNet + ")\"}", kOwnerA, true);
    EXPECT_EQ(R"({"result":0})", a.reply);
    EXPECT_EQ(Test_ToHex(Id(kNet).data, 16), Test_ToHex(s_network));
    ASSERT_EQ(1u, s_reboots.size());
    EXPECT_EQ(3000u, s_reboots[0].first);
    EXPECT_EQ(6, s_reboots[0].second);

    // The test's SetNetworkId only records the id, so the unit's own value has to be set by hand
    // before the same network can be asked for again.
    ASSERT_GT(ComValue_Parse((std::string("UUID(") + kNet + ")").c_str(), &g_VeskCore.networkId), 0);
    EXPECT_EQ(R"({"error":"same network","result":-22})", Ask("share", body, kOwnerA, true).reply);
    EXPECT_EQ(1u, s_reboots.size()) << "no restart";
}

}  // namespace

// Cloud synchronisation of owner certificates against the test
// authentication server: the owner cycle's timing with one request in
// flight, promotion only on a matching master-signed certificate, the
// refused certificates counted as "deniedCerts", what a reply may carry, and
// the re-check of stored owner certificates at start, deferred while the
// wall clock is unknown.

#include "Libs/OwnerTrust/OwnerTrust_CloudSync.h"

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/Platform.h"
#include "tests/Libs/Auth/AuthTestFixture.h"
#include "tests/peers/share_Peers.h"
#include "tests/peers/trust_Owners.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <jansson.h>
#include <string>

namespace {

using namespace authtest;

// The first three ids serve as pending owners and as the source of a mismatching key; kV stands
// for an identity outside the owner list, and later for a stored verified owner.
const char kP1[] = "0a0e0e00-0000-4000-8000-0000000000c1";
const char kP2[] = "0a0e0e00-0000-4000-8000-0000000000c2";
const char kP3[] = "0a0e0e00-0000-4000-8000-0000000000c3";
const char kV[] = "0a0e0e00-0000-4000-8000-0000000000d4";

// Tests drive the sync by hand: they move the clock, call the work step and read the time it
// returns. That value is the monotonic time at which the next step is due, or 0 when there is
// nothing to wait for, as without a session or while a request is in flight.
class CloudSyncTest : public AuthBench {
protected:
    // The keys are made once, before the first test, so that generating them does not fall between
    // a test's reading of the clock and the due times it compares.
    static void SetUpTestSuite()
    {
        WarmKeys();
        for (const char *id : {kP1, kP2, kP3, kV})
            AuthKeys_Private(id);
    }
    // The sync state is module-wide, so it is disposed here too, in case something ran before this
    // fixture. The wall clock is marked as known because stored certificates are not re-checked
    // without it.
    void SetUp() override
    {
        AuthBench::SetUp();
        OwnerTrust_CloudSync_Dispose();
        TrustOwners_Start();
        g_SystemTimeMS_IsSet = 1;
    }
    // The sync is disposed before the owner store it works on, and the global clock flag goes back
    // to 0 so that it does not leak into other suites.
    void TearDown() override
    {
        OwnerTrust_CloudSync_Dispose();
        TrustOwners_Stop();
        g_SystemTimeMS_IsSet = 0;
        AuthBench::TearDown();
    }
    // Due times of the cycle are in this monotonic time. The wall clock matters only where a
    // certificate's expiry is judged.
    static uint64_t Now() { return SystemMonotonicMS(nullptr); }
    // Counts what arrived at the server, repeats included: one request that stays unanswered shows
    // up here as four.
    size_t Asked() const { return AuthServer_Requests(&server, "GetPublicKey").size(); }
    // Lets the pair carry what is under way, then runs the work step.
    uint64_t Pass()
    {
        Run(nullptr, 20, 1);
        return OwnerTrust_CloudSync_Work(Now());
    }
    // Advances the clock to the time and runs the work step there.
    uint64_t At(uint64_t t)
    {
        // The difference is unsigned, so a time that has already passed must not be subtracted. In
        // that case the clock stays where it is and the work step still runs.
        const uint64_t n = Now();
        if (t > n)
            PlatformClock_Advance(t - n);
        return OwnerTrust_CloudSync_Work(Now());
    }
    // An empty keyOf puts the id's own key into the certificate; another id there gives a
    // certificate whose name and key do not belong together. The signer is the master key in both
    // cases.
    static std::string Cert(const std::string &id, const std::string &mail, const std::string &keyOf = "")
    {
        return TrustOwners_Blob({id, keyOf, AuthKeys_MASTER_ID, mail});
    }
};

TEST_F(CloudSyncTest, APendingOwnerIsAskedForThirtySecondsAfterItAppearsThenEveryFifteenMinutes)
{
    ASSERT_EQ(0, TrustOwners_AddPending(kP1, "p1@example.test"));
    // A silent server receives the request and does not answer, which keeps it in flight long
    // enough to be observed.
    server.silent.push_back("GetPublicKey");
    const uint64_t t0 = Now();
    // The session is only hidden from the client and put back before Online(), so the fixture
    // still finds and tears down the same object.
    CloudClientSession *held = client->session;
    client->session = nullptr;
    EXPECT_EQ(0u, OwnerTrust_CloudSync_Work(t0)) << "no authentication session";
    client->session = held;
    Online();
    EXPECT_EQ(t0 + 30000, OwnerTrust_CloudSync_Work(t0));
    // One millisecond before the due time nothing may be sent, and the due time must not move.
    EXPECT_EQ(t0 + 30000, At(t0 + 29999));
    EXPECT_EQ(0u, Asked());
    // The pass that sends the request already returns the time of the next cycle: 30000 + 900000,
    // so t0 + 930000.
    EXPECT_EQ(t0 + 30000 + 900000, At(t0 + 30000)) << "the only pending owner: the cycle rests after it";
    EXPECT_EQ(0u, OwnerTrust_CloudSync_Work(Now())) << "one request in flight";
    Run(nullptr, 5, 1);
    ASSERT_EQ(1u, Asked());
    const uuid p1 = TrustOwners_Id(kP1);
    // The request body is 17 bytes: the version byte 1 and then the 16 raw bytes of the owner's
    // uuid, not its text.
    EXPECT_EQ(std::string("\x01", 1) + std::string((const char *)p1.data, 16),
              AuthServer_Requests(&server, "GetPublicKey")[0].body);
    // Unanswered: the transport gives up after its tries, the cycle rests.
    Run(nullptr, 40, 500);
    // The rest is counted from the moment of asking, t0 + 30000, and not from the moment the
    // transport gave up, so the due time is still t0 + 930000.
    EXPECT_EQ(t0 + 30000 + 900000, OwnerTrust_CloudSync_Work(Now()));
    EXPECT_EQ(4u, Asked()) << "the four tries of one request";
    // The server is still silent, so the fifth arrival is the first try of a new request: a failed
    // one does not end the asking.
    At(t0 + 30000 + 900000);
    Run(nullptr, 5, 1);
    EXPECT_EQ(5u, Asked());
}

TEST_F(CloudSyncTest, SeveralPendingOwnersAreAskedTenSecondsApart)
{
    for (const char *id : {kP1, kP2, kP3})
        ASSERT_EQ(0, TrustOwners_AddPending(id, "p@example.test"));
    Online();
    const uint64_t t0 = Now();
    // The same start delay holds for several owners; the ten seconds apply between them, giving
    // requests at 30, 40 and 50 seconds after t0.
    EXPECT_EQ(t0 + 30000, OwnerTrust_CloudSync_Work(t0));
    At(t0 + 30000);
    // Not found (result 1): nothing changes, nothing is logged.
    g_TestLog_Lines.clear();
    EXPECT_EQ(t0 + 40000, Pass());
    EXPECT_EQ(1u, Asked());
    At(t0 + 40000);
    EXPECT_EQ(t0 + 50000, Pass());
    At(t0 + 50000);
    EXPECT_EQ(t0 + 50000 + 900000, Pass()) << "the last one: the cycle rests";
    EXPECT_EQ(3u, Asked());
    const auto asked = AuthServer_Requests(&server, "GetPublicKey");
    // Dropping the version byte leaves the uuid. The owner added last is the one asked last.
    EXPECT_EQ(std::string((const char *)TrustOwners_Id(kP3).data, 16), asked[2].body.substr(1));
    EXPECT_TRUE(g_TestLog_Lines.empty()) << LogText();
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
}

TEST_F(CloudSyncTest, AMatchingMasterSignedCertificatePromotesThePendingOwner)
{
    ASSERT_EQ(0, TrustOwners_AddPending(kP1, "p1@example.test"));
    Online();
    // Answers are looked up by the id asked for; an id without an entry gets the not-found result
    // that the preceding test relies on.
    server.getPublicKeyAnswers[kP1] = AuthServer_GetPublicKeyAnswer(Cert(kP1, "p1@example.test"));
    const uint64_t t0 = Now();
    OwnerTrust_CloudSync_Work(t0);
    At(t0 + 30000);
    // One pass is enough to carry the reply back and have it applied, so the state can be read
    // straight after it.
    Pass();
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    OwnerTrustOwnerInfo info;
    ASSERT_EQ(0, OwnerTrust_GetOwner(0, &info));
    EXPECT_EQ(OwnerTrust_OwnerVerified, info.state);
    EXPECT_EQ(0, OwnerTrust_CloudSync_GetDeniedCerts());
}

TEST_F(CloudSyncTest, CertificatesThatCannotBeAdmittedAreCountedAsDenied)
{
    ASSERT_EQ(0, TrustOwners_AddPending(kP1, "p1@example.test"));
    // The order of the rows matters, because the log lines contain the running counter: the first
    // refusal prints 1 and the second 2. The third row fails the chain check, which returns -2 and
    // does not count.
    struct Row {
        const char *name;
        std::string cert;
        int result;
        const char *line;
    } rows[] = {
        {"not an owner", Cert(kV, "v@example.test"), -3,
         "WRN OwnerTrust Refused a masterkey-signed cert for 0a0e0e00-0000-4000-8000-0000000000d4: this device is "
         "owned by other identities (deniedCerts=1)"},
        {"another key", Cert(kP1, "p1@example.test", kP2), -3,
         "WRN OwnerTrust Refused a masterkey-signed cert for 0a0e0e00-0000-4000-8000-0000000000c1: it does not match "
         "the pending key of that owner (deniedCerts=2)"},
        {"not master-signed", TrustOwners_Blob({kP1, "", kP2, "p1@example.test"}), -2,
         "WRN OwnerTrust Owner cert rejected by the masterkey chain check: -3"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ComPublicKey c;
        // Every row parses into a key object of its own and disposes it, as the call under test
        // only takes a pointer to it.
        ASSERT_EQ(0, ComPublicKey_Initialize(&c, nullptr, 0));
        ASSERT_EQ(0, OwnerTrust_Key_FromBlob(&c, (const uint8_t *)row.cert.data(), (uint32_t)row.cert.size()));
        EXPECT_EQ(row.result, OwnerTrust_PromotePendingWithCert(&c));
        ComPublicKey_Dispose(&c);
        EXPECT_TRUE(Logged(row.line)) << LogText();
    }
    // Two of the three rows count: a certificate the master key did not sign is rejected, but it
    // is not a denied one.
    EXPECT_EQ(2, OwnerTrust_CloudSync_GetDeniedCerts());
    // A missing certificate gives the same result as one that fails the chain check.
    EXPECT_EQ(-2, OwnerTrust_PromotePendingWithCert(nullptr));
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
}

TEST_F(CloudSyncTest, AReplyCarriesOneToTenTwentyFourKeyBytes)
{
    ASSERT_EQ(0, TrustOwners_AddPending(kP1, "p1@example.test"));
    Online();
    // The length 2 is given explicitly because the second header byte is zero and would otherwise
    // end the string. With 1025 bytes after the header, the payload is one byte over the limit.
    server.getPublicKeyAnswers[kP1] = std::string("\x01\x00", 2) + std::string(1025, 'k');
    const uint64_t t0 = Now();
    OwnerTrust_CloudSync_Work(t0);
    At(t0 + 30000);
    Pass();
    EXPECT_TRUE(Logged("WRN OwnerTrust GetPublicKey: refusing a 1025 byte payload")) << LogText();
    // The certificate in this reply would be admitted; the version byte alone causes the refusal,
    // which the pending state at the end confirms.
    server.getPublicKeyAnswers[kP1] = std::string("\x02\x00", 2) + Cert(kP1, "p1@example.test");
    At(t0 + 30000 + 900000);
    Pass();
    EXPECT_TRUE(Logged("WRN OwnerTrust GetPublicKey: unknown response version 2")) << LogText();
    server.getPublicKeyAnswers[kP1] = std::string("\x01\x00", 2) + "garbage";
    // A bad reply does not shorten the rest. The three requests go out at t0 + 30000, t0 + 930000
    // and t0 + 1830000.
    At(t0 + 30000 + 2 * 900000);
    Pass();
    EXPECT_TRUE(Logged("WRN OwnerTrust GetPublicKey: could not parse the returned key (-1)") ||
                Logged("WRN OwnerTrust GetPublicKey: could not parse the returned key"))
        << LogText();
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
}

TEST_F(CloudSyncTest, BootVerificationDowngradesACertificateThatNoLongerChainsAndWaitsForTheClock)
{
    EXPECT_EQ(0, OwnerTrust_CloudSync_BootVerify()) << "unowned";
    // A verified owner whose certificate expires: it cannot be judged
    // without the wall clock.
    ASSERT_EQ(0, TrustOwners_AddPending(kV, "v@example.test"));
    ComPublicKey cert;
    ASSERT_TRUE(TrustOwners_Parse({kV, "", "", "v@example.test"}, &cert));
    const uuid master = TrustOwners_Id(AuthKeys_MASTER_ID);
    const uint64_t wall = SystemTimeMS(nullptr);
    // The certificate is parsed unsigned and signed here because the test needs its own expiry:
    // one hour after the present wall time.
    ASSERT_EQ(0, ComPublicKey_Sign(&cert, wall + 3600000, &master, AuthKeys_Private(AuthKeys_MASTER_ID)->unlocked));
    ASSERT_EQ(0, OwnerTrust_SetVerifiedOwner(&cert));
    ComPublicKey_Dispose(&cert);
    EXPECT_EQ(1, OwnerTrust_CloudSync_BootVerify());

    // Without a wall clock the check answers -2, and the work step leaves the owner's state alone
    // instead of treating an unreadable expiry as a failure.
    g_SystemTimeMS_IsSet = 0;
    EXPECT_EQ(-2, OwnerTrust_CloudSync_BootVerify());
    OwnerTrust_CloudSync_Work(Now());
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState()) << "still deferred";
    // The clock is set, and it is past the certificate's expiry: the next
    // pass re-checks and downgrades.
    PlatformClock_SetWall(wall + 7200000);
    // The flag is raised after the wall time has been moved two hours on, so the first pass with a
    // known clock sees a certificate that expired an hour ago.
    g_SystemTimeMS_IsSet = 1;
    g_TestLog_Lines.clear();
    OwnerTrust_CloudSync_Work(Now());
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
    EXPECT_TRUE(Logged("WRN OwnerTrust STORED OWNER CERT FOR 0a0e0e00-0000-4000-8000-0000000000d4 FAILED "
                       "RE-VERIFICATION AGAINST THE MASTERKEY (-8) — downgrading that owner to Pending"))
        << LogText();
    // With the log emptied again, a repeated re-check in the next pass would show up as a new
    // line.
    g_TestLog_Lines.clear();
    OwnerTrust_CloudSync_Work(Now());
    EXPECT_FALSE(Logged("RE-VERIFICATION")) << "once only";
}

// A recipient who bound a plain key is asked for its mail certificate once
// the share cycle comes round; the stored certificate confirms its mail,
// and the first owner is told by mail.
TEST_F(CloudSyncTest, TheShareCycleFetchesARecipientsMailCertificateAndTellsTheOwner)
{
    // The unit's device key and its master-signed certificate.
    const std::string unit = UnitId();
    // Both key files have to exist before the attestation is initialised, and they are removed
    // again at the end of the test.
    AuthKeys_WritePrivate(unit);
    AuthKeys_Record device;
    device.id = unit;
    device.signer = AuthKeys_MASTER_ID;
    device.keyType = 1;
    AuthKeys_WritePublic(device);
    ASSERT_EQ(0, OwnerTrust_Attest_Initialize());
    ASSERT_EQ(0, TrustOwners_AddVerified(kV, "v@example.test"));
    // The global configuration is borrowed: the old pointer is kept and restored, and the packed
    // object is released at the end. Its name reappears in the mail text.
    json_t *config = g_VeskCore.config;
    g_VeskCore.config = json_pack("{s:s}", "name", "Boiler room");

    // A grant for the recipient, planted as the region holds it.
    ASSERT_EQ(0, SharePeer_Plant(kPeerId, unit, 1, 0, "friend@x.org"));
    OwnerTrustShareGrant g;
    ASSERT_EQ(0, OwnerTrust_Share_GetByIndex(0, &g));
    const std::string plain = TrustOwners_Blob({kPeerId, "", "", ""});
    ComPrivateKey *peer = AuthKeys_Private(kPeerId);
    uint8_t signedBytes[16 + 600], proof[256];
    uint32_t der = 0, proofLength = sizeof proof;
    // The signed bytes are the recipient's 16-byte uuid followed directly by the exported public
    // key, so the signature covers 16 + der bytes and ties the key to that identity.
    std::memcpy(signedBytes, TrustOwners_Id(kPeerId).data, 16);
    ASSERT_EQ(0, ComKey_ToBytes(peer->unlocked, ComKey_Export_Public, signedBytes + 16, 600, &der));
    ASSERT_EQ(0, ComKey_CreateSignature(peer->unlocked, signedBytes, 16 + der, proof, &proofLength));
    // The planted grant was issued at 0: its invite window has long passed.
    const uuid recipient = TrustOwners_Id(kPeerId);
    EXPECT_EQ(-18, OwnerTrust_Share_EnrollEx(&recipient, (const uint8_t *)plain.data(), plain.size(), proof,
                                             proofLength, 1));
    Online();
    server.getPublicKeyAnswers[kPeerId] = AuthServer_GetPublicKeyAnswer(
        TrustOwners_Blob({kPeerId, "", AuthKeys_MASTER_ID, "friend@x.org", 4}));
    // A grant issued now: enroll binds the key within its window.
    SharePeer_Grant fresh;
    fresh.grantId = "6a000000-0000-4000-8000-0000000000aa";
    fresh.device = unit;
    fresh.recipient = kPeerId;
    fresh.mail = "friend@x.org";
    // Grants carry their issue time in seconds, while the system time is in milliseconds.
    fresh.issuedAt = SystemTimeMS(nullptr) / 1000;
    fresh.alg = 1;
    const SharePeer_Bytes freshBytes = SharePeer_GrantBytes(fresh);
    const SharePeer_Bytes region = SharePeer_Region(0, {freshBytes});
    // This replaces the whole region, so the expired grant is gone and the recipient has just the
    // fresh one.
    ASSERT_EQ(0, OwnerTrust_SetSharesRegion(region.data(), (uint16_t)region.size()));
    // The same key and proof that gave -18 are accepted now. The proof covers neither the grant
    // nor a time, so only the grant's age made the difference.
    ASSERT_EQ(0, OwnerTrust_Share_EnrollEx(&recipient, (const uint8_t *)plain.data(), plain.size(), proof,
                                           proofLength, 1));
    char list[128];
    ASSERT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
    EXPECT_STREQ("", list) << "not confirmed yet";

    const uint64_t t0 = Now();
    // The share cycle begins with the same thirty seconds as the cycle for pending owners.
    EXPECT_EQ(t0 + 30000, OwnerTrust_CloudSync_Work(t0));
    At(t0 + 30000);
    Pass();
    ASSERT_EQ(1u, Asked());
    EXPECT_EQ(std::string((const char *)recipient.data, 16), AuthServer_Requests(&server, "GetPublicKey")[0].body.substr(1));
    ASSERT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
    EXPECT_STREQ("friend@x.org", list);
    // The mail is sent as a consequence of the reply, so it needs further rounds to reach the
    // server; the loop ends as soon as it arrives.
    ASSERT_TRUE(Run([&] { return !AuthServer_Requests(&server, "SendMail").empty(); }, 200, 10));
    // Zero bytes separate address, subject and text after the version byte. The hex escape ends at
    // the v because that is no hex digit; an address starting with a to f would be swallowed by
    // it.
    static const char kMail[] = "\x01v@example.test\0A shared user now receives alarms\0\"friend@x.org\" has "
                                "confirmed their email address and will now also receive alarm notifications from "
                                "your device \"Boiler room\".";
    // The size includes the zero that closes the literal, which is also the terminator expected
    // after the mail text.
    EXPECT_EQ(std::string(kMail, sizeof kMail), AuthServer_Requests(&server, "SendMail")[0].body);

    json_decref(g_VeskCore.config);
    g_VeskCore.config = config;
    OwnerTrust_Attest_Dispose();
    AuthKeys_RemoveFiles(unit);
    AuthKeys_RemoveFiles(kPeerId);
}

}  // namespace

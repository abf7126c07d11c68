// Request authorisation: the decision by ownership state, scope and signer;
// messages with and without a validated signature and the rate-limited
// denial line; the owners' pinned signer keys.

#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/ComValue.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/share_Peers.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char kVerified[] = "0a0e0e00-0000-4000-8000-0000000000a1";
const char kPending[] = "0a0e0e00-0000-4000-8000-0000000000b2";
const char kShare[] = "05a0e000-0000-4000-8000-000000000003";
const char kListed[] = "0a0e0e00-0000-4000-8000-0000000000e5";  // in the rights list
const char kStranger[] = "05e0a000-0000-4000-8000-000000000006";
const char kNil[] = "00000000-0000-0000-0000-000000000000";

uuid Id(const char *text)
{
    return TrustOwners_Id(text);
}

enum State { Unowned, Pending, Owned };

class OwnerTrustAuthorize : public TrustOwnersTest {
protected:
    static void SetUpTestSuite()
    {
        for (const char *id : {kVerified, kPending, kStranger, kShare, AuthKeys_MASTER_ID})
            AuthKeys_Private(id);
    }
    void TearDown() override
    {
        ASSERT_EQ(0, ComPublicKey_SetMasterRecord(nullptr, 0));
        TrustOwnersTest::TearDown();
    }

    // The unit in a state: pending with the pending owner alone, owned with a
    // verified first owner and the pending one; a share grant and a rights
    // entry either way.
    static void Make(State state)
    {
        TrustOwners_Start();
        if (state == Owned) {
            ASSERT_EQ(TrustOwners_AddVerified(kVerified), 0);
        }
        if (state != Unowned) {
            ASSERT_EQ(TrustOwners_AddPending(kPending), 0);
            ASSERT_EQ(OwnerTrust_Rights_SetString((std::string(kListed) + "#!R!!!;").c_str()), 0);
        }
        // The share holder: its certificate chains to the test master, its
        // grant is in the shares region.
        AuthKeys_InstallMaster();
        TrustOwners_WriteIdentity(kShare, "share@example.test");
        ASSERT_EQ(0, SharePeer_Plant(kShare, "a3d1e733-0000-0000-0000-0242ac110007"));
    }
};

// A request as the session layer hands it on.
struct Request {
    ComMessage m{};
    Request(const char *signer, bool validated, const char *method = "Read")
    {
        m.type = ComMessage_Type_Request;
        if (method)
            ComValue_SetString(&m.method, method, 0);
        ComValue_Parse("UUID(c11e0700-0000-4000-8000-0000000000c1)", &m.src);
        if (signer) {
            const uuid u = Id(signer);
            std::memcpy(m.cryptography.signer, u.data, 16);
        }
        m.cryptography.RSA_Validated = validated ? 1 : 0;
    }
};

TEST_F(OwnerTrustAuthorize, TheDecisionFollowsTheStateTheScopeAndTheSigner)
{
    const char *const signers[] = {nullptr, kVerified, kPending, kShare, kListed, kStranger};
    const char *const names[] = {"unsigned", "verified owner", "pending owner", "share holder", "rights entry",
                                 "stranger"};
    // Per state and scope 0..3 (and -1), the signers let in, in the order above.
    struct Row {
        State state;
        int scope;
        const char *allowed;
    };
    const Row rows[] = {
        {Unowned, 0, "111111"}, {Unowned, 1, "000000"}, {Unowned, 2, "000000"}, {Unowned, 3, "000000"},
        {Pending, 0, "001010"}, {Pending, 1, "000000"}, {Pending, 2, "000000"}, {Pending, 3, "000000"},
        {Owned, 0, "011110"},   {Owned, 1, "010000"},   {Owned, 2, "010000"},   {Owned, 3, "000000"},
        {Owned, -1, "000000"},
    };
    State made = Unowned;
    Make(made);
    for (const Row &row : rows) {
        if (row.state != made) {
            made = row.state;
            Make(made);
        }
        for (int i = 0; i < 6; i++) {
            SCOPED_TRACE(std::string("state ") + std::to_string(row.state) + ", scope " + std::to_string(row.scope) +
                         ", " + names[i]);
            const uuid u = signers[i] ? Id(signers[i]) : Id(kNil);
            EXPECT_EQ(OwnerTrust_Authorize(signers[i] ? &u : nullptr, row.scope), row.allowed[i] - '0');
            EXPECT_EQ(OwnerTrust_Authorize(&u, row.scope), row.allowed[i] - '0') << "nil and none alike";
        }
    }
    // The share part alone: only scope 0, only a live grant.
    const uuid share = Id(kShare), stranger = Id(kStranger);
    EXPECT_EQ(OwnerTrust_Share_Authorizes(&share, 0), 1);
    EXPECT_EQ(OwnerTrust_Share_Authorizes(&share, 1), 0);
    EXPECT_EQ(OwnerTrust_Share_Authorizes(&stranger, 0), 0);
    EXPECT_EQ(OwnerTrust_Share_Authorizes(nullptr, 0), 0);
}

TEST_F(OwnerTrustAuthorize, OnlyAValidatedSignatureSpeaksForItsSigner)
{
    Make(Owned);
    Request owner(kVerified, true, "SetRights");
    EXPECT_EQ(OwnerTrust_AuthorizeMessage(&owner.m, 1), 1);
    EXPECT_TRUE(g_TestLog_Lines.empty());

    // The owner's id without a verified signature counts as nobody.
    Request forged(kVerified, false, "SetRights");
    EXPECT_EQ(OwnerTrust_AuthorizeMessage(&forged.m, 0), 0);
    EXPECT_TRUE(TestLog_HasLine("WRN OwnerTrust Denied: signer (unsigned), scope 0, ownership state 2, method "
                                "SetRights, src UUID(c11e0700-0000-4000-8000-0000000000c1) — the request carried no "
                                "validated signature"));
    EXPECT_EQ(OwnerTrust_AuthorizeMessage(nullptr, 0), 0);

    // Unowned: an unsigned request is let in at scope 0, never above.
    Make(Unowned);
    Request unsigned0(nullptr, false);
    EXPECT_EQ(OwnerTrust_AuthorizeMessage(&unsigned0.m, 0), 1);
    PlatformClock_Advance(5000);
    g_TestLog_Lines.clear();
    Request stranger(kStranger, true, nullptr);
    EXPECT_EQ(OwnerTrust_AuthorizeMessage(&stranger.m, 1), 0);
    EXPECT_TRUE(TestLog_HasLine(std::string("WRN OwnerTrust Denied: signer ") + kStranger +
                                ", scope 1, ownership state 0, method NONE, src "
                                "UUID(c11e0700-0000-4000-8000-0000000000c1)"));
}

TEST_F(OwnerTrustAuthorize, DenialsAreLoggedAtMostOnceASecondWithTheCountSuppressed)
{
    Make(Owned);
    Request stranger(kStranger, true);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(OwnerTrust_AuthorizeMessage(&stranger.m, 0), 0);
        PlatformClock_Advance(99);
    }
    const std::string line = std::string("WRN OwnerTrust Denied: signer ") + kStranger +
                             ", scope 0, ownership state 2, method Read, src UUID(c11e0700-0000-4000-8000-0000000000c1)";
    ASSERT_EQ(g_TestLog_Lines.size(), 1u);
    EXPECT_EQ(g_TestLog_Lines[0], line);
    PlatformClock_Advance(10);  // one second after the line
    EXPECT_EQ(OwnerTrust_AuthorizeMessage(&stranger.m, 0), 0);
    ASSERT_EQ(g_TestLog_Lines.size(), 2u);
    EXPECT_EQ(g_TestLog_Lines[1], line + " (+9 denials suppressed)");

    // A line the log level holds back still counts as written.
    PlatformClock_Advance(1000);
    VLog_SetTagLevel(OwnerTrust_Tag, VLOG_ERR);
    EXPECT_EQ(OwnerTrust_AuthorizeMessage(&stranger.m, 0), 0);
    VLog_SetTagLevel(OwnerTrust_Tag, VLOG_TRC);
    PlatformClock_Advance(500);
    EXPECT_EQ(OwnerTrust_AuthorizeMessage(&stranger.m, 0), 0);
    EXPECT_EQ(g_TestLog_Lines.size(), 2u);
    PlatformClock_Advance(500);
    EXPECT_EQ(OwnerTrust_AuthorizeMessage(&stranger.m, 0), 0);
    ASSERT_EQ(g_TestLog_Lines.size(), 3u);
    EXPECT_EQ(g_TestLog_Lines[2], line + " (+1 denials suppressed)");
}

// The owner's signature is checked with the key parsed from its stored blob,
// once, until the blob changes.
TEST_F(OwnerTrustAuthorize, AnOwnersKeyIsPinnedUntilItsStoredBytesChange)
{
    Make(Owned);
    const uuid verified = Id(kVerified), pending = Id(kPending), stranger = Id(kStranger);
    EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(&stranger), nullptr);
    EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(nullptr), nullptr);
    EXPECT_TRUE(g_TestLog_Lines.empty());

    auto verifies = [](ComKey *key, const char *signer) {
        const std::string data = "a request body";
        uint8_t signature[256];
        uint32_t length = sizeof signature;
        EXPECT_EQ(ComKey_CreateSignature(AuthKeys_Private(signer)->unlocked, (const uint8_t *)data.data(),
                                         (uint32_t)data.size(), signature, &length),
                  0);
        return key && ComKey_VerifySignature(key, (const uint8_t *)data.data(), (uint32_t)data.size(), signature,
                                             length) == 0;
    };
    ComKey *key = OwnerTrust_GetPinnedSignerKey(&verified);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(verifies(key, kVerified));
    EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(&verified), key) << "parsed once";
    EXPECT_TRUE(verifies(OwnerTrust_GetPinnedSignerKey(&pending), kPending));
    EXPECT_EQ(OwnerTrust_IsOwnerUuid(pending.data), 1);
    EXPECT_EQ(OwnerTrust_IsOwnerUuid(stranger.data), 0);
    EXPECT_EQ(OwnerTrust_IsOwnerUuid(nullptr), 0);

    // The pending owner's key is replaced by one of another RSA key: the next
    // request for its pin parses the new blob.
    ComPublicKey next;
    TrustOwners_Key wanted;
    wanted.id = kPending;
    wanted.keyOf = kStranger;
    ASSERT_TRUE(TrustOwners_Parse(wanted, &next));
    ASSERT_EQ(OwnerTrust_ReplaceOwnerKey(&pending, &next), 0);
    ComPublicKey_Dispose(&next);
    ComKey *replaced = OwnerTrust_GetPinnedSignerKey(&pending);
    EXPECT_TRUE(verifies(replaced, kStranger));
    EXPECT_FALSE(verifies(replaced, kPending));

    // A blob changed in place (same length) is caught by the byte comparison.
    OwnerTrustBlob &blob = g_OwnerTrust.owners[1].key;
    blob.bytes[30] ^= 1;
    g_TestLog_Lines.clear();
    EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(&pending), nullptr);
    EXPECT_TRUE(TestLog_HasLine("ERR OwnerTrust ComPublicKey_FromBytes: -4"));
    EXPECT_TRUE(TestLog_HasLine("ERR OwnerTrust Could not parse the stored owner key for pinning: -4"));
    blob.bytes[30] ^= 1;
    EXPECT_TRUE(verifies(OwnerTrust_GetPinnedSignerKey(&pending), kStranger));

    // No blob at all.
    OwnerTrustBlob saved = blob;
    blob = OwnerTrustBlob{};
    g_TestLog_Lines.clear();
    EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(&pending), nullptr);
    EXPECT_TRUE(TestLog_HasLine("ERR OwnerTrust The owner has no pinned key material — signatures cannot be verified"));
    blob = saved;

    OwnerTrust_Authorize_InvalidatePin();
    EXPECT_TRUE(verifies(OwnerTrust_GetPinnedSignerKey(&verified), kVerified));
}

}  // namespace

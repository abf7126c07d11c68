// What the protocol layer asks of ownership and trust: every slot of an empty
// registration refuses, and ownership registers itself when the core starts
// it.

#include "Libs/wCom/wComTrust.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "tests/peers/share_Peers.h"
#include "Libs/uuid.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestSupport.h"

namespace {

// The tests pass this identity both as raw bytes and, through owner.text, in the text form that
// uuid_Set makes of it.
const uint8_t kOwner[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8,
                            0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0};

// Says yes whatever the message, so a 0 from wComTrust_AuthorizeMessage under an empty
// registration cannot be ownership's own refusal.
int AllowAll(const ComMessage *, int)
{
    return 1;
}

class wComTrustTest : public ::testing::Test {
protected:
    ComMessage message{};
    uuid owner{};

    void SetUp() override
    {
        ComMessage_Clear(&message);
        uuid_Set(&owner, kOwner);
        // Ownership that would allow everything, were it asked.
        g_OwnerTrust_AuthorizeHook = AllowAll;
    }
    void TearDown() override
    {
        // The registration and the hook outlive a test. The first test leaves an empty
        // registration behind, so ownership is registered again for whatever runs next in the
        // process.
        TrustOwners_Stop();
        g_OwnerTrust_AuthorizeHook = nullptr;
        OwnerTrust_Register();
    }
};

TEST_F(wComTrustTest, AnEmptyRegistrationRefusesEverything)
{
    const wComTrust_Ops empty = {};
    // The cast gives both elements one type; without it the list's element type could not be
    // deduced.
    for (const wComTrust_Ops *ops : {(const wComTrust_Ops *)nullptr, &empty}) {
        SCOPED_TRACE(ops ? "a record with empty slots" : "no record");
        wComTrust_Register(ops);
        EXPECT_EQ(0, wComTrust_AuthorizeMessage(&message, 0));
        EXPECT_EQ(nullptr, wComTrust_GetPinnedSignerKey(&owner));
        // Refusal is not 0 in every slot: this one answers 1, even for null, and the certificate
        // check answers non-zero because 0 means verified.
        EXPECT_EQ(1, wComTrust_IsOwnerUuid(kOwner)) << "no owner identity is resolved from key files";
        EXPECT_EQ(1, wComTrust_IsOwnerUuid(nullptr));
        EXPECT_EQ(0, wComTrust_Key_IsOwnerType(2));
        EXPECT_EQ(0, wComTrust_Share_RecipientHasLiveGrant(kOwner));
        EXPECT_NE(0, wComTrust_VerifyOwnerCert(nullptr));
    }
}

TEST_F(wComTrustTest, OwnershipAnswersOnceItsInitialisationRegisteredIt)
{
    wComTrust_Register(nullptr);
    TrustOwners_Stop();
    ASSERT_EQ(0, OwnerTrust_Initialize());
    // After the null registration above, this is non-null only if OwnerTrust_Initialize registered
    // a table itself.
    ASSERT_NE(nullptr, wComTrust_Registered());
    ASSERT_EQ(0, TrustOwners_AddPending(owner.text));
    ASSERT_EQ(0, SharePeer_Plant(owner.text, "a3d1e733-0000-0000-0000-0242ac110007"));
    EXPECT_EQ(1, wComTrust_AuthorizeMessage(&message, 1));
    ComKey *pinned = wComTrust_GetPinnedSignerKey(&owner);
    EXPECT_NE(nullptr, pinned);
    // The same pointer as ownership's direct answer shows that the call was passed on; the check
    // before it keeps two nulls from counting as agreement.
    EXPECT_EQ(OwnerTrust_GetPinnedSignerKey(&owner), pinned);
    EXPECT_EQ(1, wComTrust_IsOwnerUuid(kOwner));
    // Null gave 1 under an empty registration, so 0 here shows that ownership is the one
    // answering.
    EXPECT_EQ(0, wComTrust_IsOwnerUuid(nullptr));
    EXPECT_EQ(1, wComTrust_Key_IsOwnerType(2));
    EXPECT_EQ(1, wComTrust_Share_RecipientHasLiveGrant(kOwner));
    // A certificate signed by the (test) master verifies through the table.
    AuthKeys_InstallMaster();
    ComPublicKey cert;
    ASSERT_TRUE(TrustOwners_Parse({owner.text, "", AuthKeys_MASTER_ID, "owner@example.test"}, &cert));
    EXPECT_EQ(0, wComTrust_VerifyOwnerCert(&cert));
    ComPublicKey_Dispose(&cert);
}

}  // namespace

// The session layer's key store: without a registration every operation says
// "no key"; the authentication client registers its key entries when it is
// initialised, and the store then hands out those entries' key objects.

#include "Libs/wCom/wComKeys.h"

#include <gtest/gtest.h>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/StateMachineWorker.h"
#include "tests/Libs/Auth/AuthTestFixture.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(wComKeys, AnEmptyRegistrationHasNoKeys)
{
    const wComKeys_Ops empty = {};
    for (const wComKeys_Ops *ops : {(const wComKeys_Ops *)nullptr, &empty}) {
        SCOPED_TRACE(ops ? "a record with empty slots" : "no record");
        wComKeys_Register(ops);
        wComKeys_Entry entry = {reinterpret_cast<ComPrivateKey *>(&entry), nullptr};
        EXPECT_GT(0, wComKeys_AddKey(authtest::kPeerId, 0, &entry));
        EXPECT_EQ(nullptr, entry.privateKey) << "the entry is cleared";
        EXPECT_EQ(nullptr, wComKeys_AddAndUnlockKey(authtest::kPeerId, 0));
        EXPECT_GT(0, wComKeys_RequestServerKey(nullptr));
    }
    EXPECT_EQ(nullptr, g_AuthClient) << "nothing reached the authentication client";
    Auth_Client_RegisterKeyStore();
}

TEST(wComKeys, TheAuthenticationClientRegistersItsEntriesAtItsInitialisation)
{
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    wComKeys_Register(nullptr);
    ASSERT_EQ(0, Auth_Client_InitializeGlobal());
    ASSERT_NE(nullptr, wComKeys_Registered());

    wComKeys_Entry entry{};
    ASSERT_EQ(0, wComKeys_AddKey(authtest::kPeerId, 1, &entry));
    Auth_ClientKey *held = nullptr;
    ASSERT_EQ(0, Auth_Client_GetKey(authtest::kPeerId, &held));
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(held->privateKey, entry.privateKey);
    EXPECT_EQ(held->publicKey, entry.publicKey);
    EXPECT_EQ(1, held->fetch);
    EXPECT_EQ(nullptr, wComKeys_AddAndUnlockKey(authtest::kPeerId, 0)) << "no private key on file";

    // The registration outlives the client: asked again, the store makes it anew.
    Auth_Client_DisposeGlobal();
    ASSERT_EQ(0, wComKeys_AddKey(authtest::kPeerId, 0, &entry));
    EXPECT_NE(nullptr, g_AuthClient);
    Auth_Client_DisposeGlobal();
    for (int i = 0; i < 4; i++)
        (void)StateMachineWorker_Work(nullptr);
    StateMachineWorker_Dispose();
}

}  // namespace

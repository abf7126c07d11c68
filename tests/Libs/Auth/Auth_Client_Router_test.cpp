// The authentication client end to end: the unit's cloud client over a
// loopback TCP link to the fake cloud router, on which the authentication
// server lives as a device of the auth network. The client opens its network
// and session by itself, learns the server's key with "PubKey", encrypts its
// session with it, and then fetches keys, sends mail and notifications
// through the encrypted sub-session.

#include "Libs/Auth/Auth_Client.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/Scheduler.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/Libs/Auth/AuthTestFixture.h"
#include "tests/Libs/wCom/Client/CloudClientFixture.h"
#include "tests/peers/auth_Server.h"
#include "tests/support/TestSupport.h"

using authtest::LogText;
using authtest::Logged;

namespace {

class Auth_ClientRouter : public cloudtest::CloudFixture {
protected:
    AuthServer server;
    wComDevice *serverDevice = nullptr;
    std::string serverId = Auth_Client_DEFAULT_SERVERID;

    static void SetUpTestSuite() { authtest::WarmKeys(); }

    void SetUp() override
    {
        CloudFixture::SetUp();
        VLog_AddSink(&g_TestLog_Sink);
        g_TestLog_Lines.clear();
        ASSERT_EQ(0, Scheduler_Initialize());
        AuthKeys_InstallMaster();
        const std::string unit = authtest::UnitId();  // also the core's device id
        AuthKeys_RemoveFiles(unit);
        AuthKeys_RemoveFiles(serverId);
        AuthKeys_RemoveFiles(authtest::kPeerId);
        // The server's private key is its own: the session layer of its
        // device answers "Encrypt" with it. Its public key the unit must
        // learn over the wire.
        AuthKeys_WritePrivate(serverId);

        StartRouter();
        const ComValue network = authtest::UuidValue(Auth_Client_DEFAULT_NETWORK);
        const ComValue id = authtest::UuidValue(serverId);
        ASSERT_EQ(0, CloudRouter_AddDevice(&router, &network, &id, &serverDevice));
        ASSERT_EQ(0, AuthServer_Serve(&server, serverDevice));
        AuthServer_TakePubKey(&server, &router.network);
        AuthKeys_Record record;
        record.id = serverId;
        record.signer = AuthKeys_MASTER_ID;
        record.keyType = 0;
        server.pubKeyRecord = AuthKeys_Bytes(record);

        const ComValue unitValue = authtest::UuidValue(unit);
        ASSERT_EQ(0, CloudClient_InitializeGlobal("127.0.0.1", router.port, &unitValue));
        ASSERT_EQ(0, Auth_Client_InitializeGlobal());
    }

    void TearDown() override
    {
        Auth_Client_DisposeGlobal();
        AuthServer_Stop(&server);
        Scheduler_Dispose();
        ComPublicKey_SetMasterRecord(nullptr, 0);
        CloudFixture::TearDown();
    }

    // Passes of the loop with the scheduler's timers, as the core runs them.
    bool Until(const std::function<bool()> &done, uint64_t maxMs, uint64_t stepMs = 10)
    {
        return RunUntil(
            [&] {
                Scheduler_Work(g_Scheduler.task, Now());
                return done();
            },
            maxMs, stepMs);
    }

    bool Online() const { return g_AuthClient && g_AuthClient->encryptedSession; }
};

TEST_F(Auth_ClientRouter, TheClientLearnsTheServerKeyEncryptsAndIsServed)
{
    ASSERT_TRUE(Until([&] { return Online(); }, 30000)) << LogText();
    EXPECT_EQ(1, Auth_Client_IsOnline());

    // "PubKey" went out plain (there is nothing to encrypt with yet), and the
    // master-signed answer is the server's key file now.
    const auto pubKey = AuthServer_Requests(&server, "PubKey");
    ASSERT_LE(1u, pubKey.size());
    EXPECT_EQ((uint32_t)ComMessage_Type_ServiceRequest, pubKey[0].type);
    EXPECT_EQ(std::string("\x01", 1), pubKey[0].body);
    EXPECT_FALSE(pubKey[0].encrypted);
    EXPECT_EQ(server.pubKeyRecord, AuthKeys_ReadPublic(serverId));
    EXPECT_FALSE(Logged("No encrypted session to the auth server")) << LogText();

    // A key of another party, master-signed, arrives through the encrypted
    // sub-session and is stored.
    AuthKeys_Record peer;
    peer.id = authtest::kPeerId;
    peer.signer = AuthKeys_MASTER_ID;
    const std::string record = AuthKeys_Bytes(peer);
    server.getKeyAnswers[authtest::kPeerId] = AuthServer_GetKeyAnswer(record);
    ASSERT_EQ(0, Auth_Client_AddKey(authtest::kPeerId, 1, nullptr));
    ASSERT_TRUE(Until([&] { return AuthKeys_ReadPublic(authtest::kPeerId) == record; }, 5000)) << LogText();
    bool sawGetKey = false;
    for (const AuthServer_Request &r : AuthServer_Requests(&server, "GetKey")) {
        EXPECT_TRUE(r.encrypted);
        sawGetKey = sawGetKey || r.body.substr(1, 16) == std::string((const char *)authtest::UuidValue(
                                                                         authtest::kPeerId).value.id, 16);
    }
    EXPECT_TRUE(sawGetKey);

    // Mail and a notification, both carried encrypted.
    ASSERT_EQ(0, Auth_Client_SendMail(g_AuthClient, "owner@example.com", "Alarm", "Boiler is down"));
    const uint8_t id[16] = {7};
    ASSERT_EQ(0, Auth_Client_SendNotification(g_AuthClient, id, "Title", "Text"));
    ASSERT_TRUE(Until(
        [&] {
            return !AuthServer_Requests(&server, "SendMail").empty() &&
                   !AuthServer_Requests(&server, "SendNotification").empty();
        },
        5000));
    const auto mail = AuthServer_Requests(&server, "SendMail");
    ASSERT_EQ(1u, mail.size());
    EXPECT_TRUE(mail[0].encrypted);
    EXPECT_EQ(std::string("\x01owner@example.com\0Alarm\0Boiler is down\0", 40), mail[0].body);
    const auto note = AuthServer_Requests(&server, "SendNotification");
    EXPECT_TRUE(note[0].encrypted);
    EXPECT_EQ("\x01" + std::string((const char *)id, 16) + std::string("Title\0Text\0", 11), note[0].body);
    RunFor(2000);
    EXPECT_FALSE(Logged("SendNotification:")) << LogText();
}

TEST_F(Auth_ClientRouter, AServerKeyTheMasterDidNotSignNeverEncrypts)
{
    // A server that offers a self-signed key: refused every time, the
    // session never becomes encrypted, and the client says so after 30 s.
    AuthKeys_Record selfSigned;
    selfSigned.id = serverId;
    selfSigned.signer = serverId;
    selfSigned.keyType = 0;
    server.pubKeyRecord = AuthKeys_Bytes(selfSigned);
    EXPECT_FALSE(Until([&] { return Online(); }, 40000, 50));
    EXPECT_TRUE(AuthKeys_ReadPublic(serverId).empty());
    EXPECT_TRUE(Logged("WRN Auth_Client Refusing server key " + serverId + ": not signed by the masterkey"))
        << LogText();
    EXPECT_TRUE(Logged("ERR Auth_Client No encrypted session to the auth server " + serverId + " on network " +
                       Auth_Client_DEFAULT_NETWORK + " for 30 s: the session never became encrypted"))
        << LogText();
    EXPECT_LE(2u, AuthServer_Requests(&server, "PubKey").size());
    EXPECT_EQ(0, Auth_Client_IsOnline());
}

}  // namespace

// The bench of the authentication client's tests: the unit (node a) and the
// authentication server (node b, AuthServer) joined in memory, the global
// client with its session on a and stand-in cloud records around it, the
// test master installed, the log captured, and the task worker and the
// scheduler running. The client's session is plain here; tests that need it
// online set its encrypted session to the same plain session, which carries
// the messages exactly as an encrypted one would hand them to the client.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComID.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/peers/auth_Server.h"
#include "tests/support/TestLog.h"

namespace authtest {

using namespace wcomtest;

// The unit's device id: prefix 55 4e 49 54 ("UNIT"), MAC 02 00 00 00 00 07.
inline void SetUnitDeviceId(void)
{
    ComID_Clear(&g_VeskCore.deviceId);
    const uint8_t prefix[4] = {0x55, 0x4e, 0x49, 0x54};
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x07};
    std::memcpy(g_VeskCore.deviceId.prefix, prefix, 4);
    std::memcpy(g_VeskCore.deviceId.mac, mac, 6);
}

inline std::string UnitId(void)
{
    SetUnitDeviceId();
    uuid u;
    ComID_ToUUID(&g_VeskCore.deviceId, &u);
    return u.text;
}

inline ComValue UuidValue(const std::string &text)
{
    ComValue v{};
    EXPECT_LT(0, ComValue_Parse(("UUID(" + text + ")").c_str(), &v));
    return v;
}

// Ids the tests use beside the unit, the server and the master.
constexpr const char *kPeerId = "70656572-0000-4000-8000-000000000001";
constexpr const char *kOtherId = "6f746872-0000-4000-8000-000000000002";

inline bool Logged(const std::string &part)
{
    for (const std::string &line : g_TestLog_Lines)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

inline size_t CountLogged(const std::string &part)
{
    size_t n = 0;
    for (const std::string &line : g_TestLog_Lines)
        n += line.find(part) != std::string::npos;
    return n;
}

inline std::string LogText(void)
{
    std::string s;
    for (const std::string &line : g_TestLog_Lines)
        s += line + "\n";
    return s;
}

// Keys every test may use, made before any test counts its blocks.
inline void WarmKeys(void)
{
    AuthKeys_Private(AuthKeys_MASTER_ID);
    AuthKeys_Private(Auth_Client_DEFAULT_SERVERID);
    AuthKeys_Private(UnitId());
    AuthKeys_Private(kPeerId);
    AuthKeys_Private(kOtherId);
}

class AuthBench : public ::testing::Test {
protected:
    Pair pair;
    AuthServer server;
    CloudClientNetwork network{};
    CloudClientSession cloudSession{};
    wComSession *session = nullptr;  // the client's protocol session on a
    Auth_Client *client = nullptr;
    int32_t liveAtStart = 0;

    static void SetUpTestSuite() { WarmKeys(); }

    void SetUp() override
    {
        Auth_Client_CONFIG_SERVERID = Auth_Client_DEFAULT_SERVERID;
        Auth_Client_CONFIG_NETWORK = Auth_Client_DEFAULT_NETWORK;
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_Sink);
        g_TestLog_Lines.clear();
        SetUnitDeviceId();
        AuthKeys_InstallMaster();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Scheduler_Initialize());
        liveAtStart = g_WAllocator_Test.live;
        pair.liveAtStart = liveAtStart;
        pair.a.Start(UuidValue(UnitId()));
        pair.b.Start(UuidValue(Auth_Client_DEFAULT_SERVERID));
        AuthServer_Attach(&server, pair.b.device);
        AuthServer_TakePubKey(&server, &pair.b.network);
        ASSERT_EQ(0, Auth_Client_InitializeGlobal());
        client = g_AuthClient;
        // Nothing for the task to open: the bench gives the client its network
        // and session.
        const ComValue function = Str("Core"), channel = Str("Auth");
        ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &function, &channel,
                                              &client->serverId, &session));
        network.alive = 1;
        cloudSession.alive = 1;
        cloudSession.network = &network;
        cloudSession.session = session;
        client->network = &network;
        client->session = &cloudSession;
        client->hook = EventHooks_Hook(&session->events, client, Auth_Client_SessionEvent);
    }

    void TearDown() override
    {
        // The stand-in cloud records are the bench's: take them back first.
        if (g_AuthClient) {
            if (g_AuthClient->hook && session)
                EventHooks_Unhook(&session->events, g_AuthClient->hook);
            g_AuthClient->hook = nullptr;
            g_AuthClient->network = nullptr;
            g_AuthClient->session = nullptr;
            g_AuthClient->encryptedSession = nullptr;
        }
        Auth_Client_DisposeGlobal();
        if (session)
            wComDevice_DestroySession(pair.a.device, session);
        session = nullptr;
        // The worker frees deleted tasks when their turn comes.
        const uint64_t now = SystemMonotonicMS(nullptr);
        for (int i = 0; i < 4; i++)
            (void)StateMachineWorker_Work(&now);
        Scheduler_Dispose();
        AuthServer_Stop(&server);
        pair.Stop();
        StateMachineWorker_Dispose();
        ComPublicKey_SetMasterRecord(nullptr, 0);
        Auth_Client_CONFIG_SERVERID = Auth_Client_DEFAULT_SERVERID;
        Auth_Client_CONFIG_NETWORK = Auth_Client_DEFAULT_NETWORK;
        g_Auth_Client_ServerKey = {0, 0};
        VLog_Shutdown();
    }

    void Online() { client->encryptedSession = session; }

    // Passes of the pair, the scheduler and the client's task, the clock
    // moved stepMs before each.
    bool Run(const std::function<bool()> &done, int passes, uint64_t stepMs = 1)
    {
        for (int i = 0; i < passes; i++) {
            PlatformClock_Advance(stepMs);
            pair.Pass();
            const uint64_t now = SystemMonotonicMS(nullptr);
            Scheduler_Work(g_Scheduler.task, now);
            if (g_AuthClient)
                Auth_Client_Work(g_AuthClient->task, now);
            if (done && done())
                return true;
        }
        return false;
    }
};

// An answer message carrying the bytes, for calling a callback directly.
struct Answer {
    ComMessage m;
    explicit Answer(const std::string &body)
    {
        EXPECT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_Response, -1));
        EXPECT_EQ(0, Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size()));
    }
    ~Answer() { ComMessage_Dispose(&m); }
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;
};

}  // namespace authtest

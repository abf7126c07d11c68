// Enrollment at the device from end to end: a press on the button's GPIO line
// opens the window, the setup code appears on the display service, the
// independent app (tests/peers/enroll_App.h) derives the rendezvous network
// from the code, reaches the unit through the test router as a second client
// and claims it; the owner lands in the trust store. Also: the claim's
// acknowledgement on a single-owner unit (the window closes inside the
// claim), a second app that is not heard, a rebuilt code, a carrier that
// cannot open, the code never in the log, and the LED table and its cadence.

#include "ControllerEnroll.h"

#include "ControllerModule.h"
#include "FactoryReset.h"
#include "Libs/Button.h"
#include "Libs/ComID.h"
#include "Libs/Halvoria/Oled/OledService.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/Linux/SysfsGpio.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Services/Services.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "tests/Libs/wCom/Client/CloudClientFixture.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/enroll_App.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestGpio.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace cloudtest;
using Bytes = Spake2pPeer_Bytes;

constexpr const char *kOwner = "0a0a0a0a-1111-4222-8333-444444444444";
constexpr const char *kStranger = "0b0b0b0b-1111-4222-8333-444444444444";
constexpr int kLeds[3] = {22, 18, 23};
constexpr int kButton = 24;

void NoSleepMs(unsigned) {}

Bytes OwnerKey(const std::string &id, const std::string &mail)
{
    AuthKeys_Record r;
    r.id = id;
    r.keyType = 2;
    r.sizeCode = 2;
    r.mail = mail;
    const std::string blob = AuthKeys_Bytes(r);
    return Bytes(blob.begin(), blob.end());
}

// One enrolling app on the router: a device of the rendezvous network with
// an "OwnerTrust" session towards the unit.
struct AppPeer {
    wComDevice *device = nullptr;
    wComSession *session = nullptr;
    std::vector<EnrollAppMessage> got;

    static int Received(void *user, ComMessage *m, uint64_t)
    {
        AppPeer *peer = (AppPeer *)user;
        const uint8_t *b = Buffer_GetReadPtr(&m->body);
        if (m->method.type != ComValue_Type_STRING || m->body.unread < 1 || b[0] != 1)
            return 1;
        peer->got.push_back({m->method.value.string, Bytes(b + 1, b + m->body.unread)});
        return 1;
    }
};

class ControllerEnrollTest : public CloudFixture {
protected:
    SysfsGpioHooks savedGpio{};
    Button button{};
    std::vector<AppPeer *> peers;

    void SetUp() override
    {
        // The test key maker keeps its keys for the binary: made before the count starts.
        AuthKeys_Private(kOwner, 1);
        AuthKeys_Private(kOwner, 2);
        AuthKeys_Private(kStranger, 2);
        AuthKeys_Private(AuthKeys_MASTER_ID);
        CloudFixture::SetUp();
        VLog_AddSink(&g_TestLog_Sink);
        g_TestLog_Lines.clear();
        PlatformClock_SetMonotonic(1000000);
        ASSERT_EQ(ComID_Parse("a3d1e733-0000-0000-0000-0242ac110007", &g_VeskCore.deviceId), 1);
        TrustOwners_Start();
        fs::create_directories(TestGpio_Dir());
        ASSERT_TRUE(Test_WriteFile(TestGpio_Dir() + "/export", ""));
        for (int gpio : {22, 18, 23, 24})
            TestGpio_MakeLine(gpio, "0\n");
        savedGpio = g_SysfsGpio_Hooks;
        g_SysfsGpio_Hooks.sleepMs = NoSleepMs;
        ASSERT_EQ(StatusLed_Initiate(kLeds[0], kLeds[1], kLeds[2]), 0);
        ASSERT_EQ(Button_InitiateLinux(&button, kButton, 500, 1), 0);
        ASSERT_EQ(Button_Attach(&button, OwnerTrust_UM_ButtonTrampoline, nullptr), 0);
        ASSERT_EQ(Services_InitializeGlobal(), 0);
        ASSERT_EQ(OledService_Initialize(), 0);
    }

    void TearDown() override
    {
        ControllerEnroll_Dispose();
        for (AppPeer *p : peers) {
            wComDevice_DestroySession(p->device, p->session);
            delete p;
        }
        OwnerTrust_EnrollSession_Close();
        OwnerTrust_Enrollment_Dispose();
        OwnerTrust_Passcode_DisarmSessionVerifier();
        OwnerTrust_UM_Dispose();
        OwnerTrust_Module_Dispose();
        ControllerModule_Dispose();
        OledService_Dispose();
        Services_DisposeGlobal();
        Button_Dispose(&button);
        StatusLed_Dispose();
        g_SysfsGpio_Hooks = savedGpio;
        g_FactoryReset_Phases = {};
        TrustOwners_Stop();
        OwnerTrust_Share_Reset();
        ComID_Clear(&g_VeskCore.deviceId);
        CloudFixture::TearDown();
    }

    void Connect()
    {
        StartRouter();
        StartClient();
        ASSERT_TRUE(RunUntil([&] { return CloudRouter_Connected(&router); }, 3000));
    }

    void SingleOwnerModule() { TrustOwners_RegisterModule(0); }

    // One pass of the unit's loop as the core and the controller run it.
    void Step(uint64_t ms = 10)
    {
        Pass(ms);
        const uint64_t now = Now();
        Button_Work(&button, now);
        OwnerTrust_UM_Work(now);
        ControllerEnroll_Work(now);
        StatusLed_Work(now);
    }
    void Steps(uint64_t ms, uint64_t step = 10)
    {
        for (uint64_t t = 0; t < ms; t += step)
            Step(step);
    }

    void Press()
    {
        TestGpio_MakeLine(kButton, "1\n");
        Steps(200);
        TestGpio_MakeLine(kButton, "0\n");
        Steps(700);
    }

    std::string Shown()
    {
        return g_OledService && g_OledService->codeShown ? std::string(g_OledService->code) : std::string();
    }

    int Led(int channel) { return Test_ReadFile(TestGpio_File(kLeds[channel], "value"))[0] - '0'; }

    // A new app on the rendezvous network of the code the display shows.
    AppPeer *Peer(const std::string &shown, const char *id)
    {
        const ComValue network = CloudRouter_Value(("UUID(" + Spake2pPeer_NetworkId(shown) + ")").c_str());
        const ComValue device = CloudRouter_Value(id);
        const ComValue function = CloudRouter_Value("STRING(OwnerTrust)");
        const ComValue channel = CloudRouter_Value("UI8(0)");
        const ComValue unit = CloudRouter_Value(kUnitId);
        AppPeer *p = new AppPeer;
        peers.push_back(p);
        EXPECT_EQ(CloudRouter_AddDevice(&router, &network, &device, &p->device), 0);
        EXPECT_EQ(wComDevice_CreateSession(p->device, nullptr, &function, &channel, &unit, &p->session), 0);
        p->session->upper.user = p;
        p->session->upper.MessageReceived = AppPeer::Received;
        return p;
    }

    // The app's transport: the peer's session and the unit's loop.
    void Wire(EnrollApp *app, AppPeer *p, const std::string &shown)
    {
        std::string code;
        for (char c : shown)
            if (c != '-')
                code.push_back(c);
        app->code = code;
        app->device = ComID_ToShortString(&g_VeskCore.deviceId);
        app->deliver = [this, p](const std::string &name, const Bytes &body) {
            ComMessage *m = nullptr;
            EXPECT_EQ(wComSession_CreateMessage(p->session, nullptr, ComMessage_Type_UnAck, name.c_str(),
                                                (int32_t)body.size(), &m),
                      0);
            if (!m)
                return -1;
            EXPECT_EQ(Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size()), 0);
            EXPECT_EQ(wComSession_SendMessage(p->session, m, 2000, 1, nullptr, nullptr), 0);
            Steps(100);
            return 1;
        };
        app->collect = [this, p]() {
            for (int i = 0; i < 100 && p->got.empty(); i++)
                Step();
            Steps(100);
            std::vector<EnrollAppMessage> out;
            out.swap(p->got);
            return out;
        };
    }

    bool Logged(const std::string &part)
    {
        for (const std::string &line : g_TestLog_Lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
};

bool IsDisplayCode(const std::string &s)
{
    if (s.size() != 19)
        return false;
    for (size_t i = 0; i < s.size(); i++) {
        if (i % 5 == 4) {
            if (s[i] != '-')
                return false;
        } else if (!std::strchr("0123456789ABCDEFGHJKMNPQRSTVWXYZ", s[i])) {
            return false;
        }
    }
    return true;
}

TEST_F(ControllerEnrollTest, APressShowsACodeAndTheAppClaimsTheUnitThroughTheRouter)
{
    Connect();
    ASSERT_EQ(ControllerModule_Register(), 0);
    ASSERT_EQ(ControllerEnroll_Initialize(), 0);
    EXPECT_EQ(Shown(), "");
    Press();
    ASSERT_EQ(OwnerTrust_UM_IsOpen(), 1);
    const std::string shown = Shown();
    ASSERT_TRUE(IsDisplayCode(shown)) << shown;
    EXPECT_EQ(ControllerEnroll_IsWindowOpen(), 1);

    AppPeer *peer = Peer(shown, "UUID(c0ffee00-0000-4000-8000-000000000001)");
    EnrollApp app;
    Wire(&app, peer, shown);
    ASSERT_EQ(EnrollApp_Prove(&app), 0);
    EXPECT_EQ(EnrollApp_Expect(&app, "OtAttest"), Bytes(4, 0));

    // A second app that knows the code is not heard once the first is bound.
    AppPeer *other = Peer(shown, "UUID(c0ffee00-0000-4000-8000-000000000002)");
    EnrollApp second;
    Wire(&second, other, shown);
    EXPECT_EQ(EnrollApp_Prove(&second), -1);
    EXPECT_TRUE(other->got.empty());

    EXPECT_EQ(EnrollApp_Request(&app, "OtClaim", OwnerKey(kOwner, "owner@example.org")), 1);
    const Bytes ack = EnrollApp_Expect(&app, "OtClaimAck");
    ASSERT_EQ(ack.size(), 17u);
    EXPECT_EQ(ack[0], 0);
    const uuid owner = TrustOwners_Id(kOwner);
    EXPECT_EQ(OwnerTrust_FindOwner(&owner), 0);
    EXPECT_EQ(OwnerTrust_GetState(), OwnerTrustState_Pending);
    // A multi-owner unit keeps the window open; the exchange keeps sliding it.
    Steps(150000, 1000);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1) << "the exchange holds the window until it idles out after 60 s";
    Steps(40000, 1000);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0) << "then 120 s later it closes";
    EXPECT_EQ(Shown(), "");
    EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 0);

    // The code never reaches the log, with or without its hyphens.
    EXPECT_FALSE(Logged(shown));
    EXPECT_FALSE(Logged(app.code));
}

TEST_F(ControllerEnrollTest, ASingleOwnerClaimIsAcknowledgedAlthoughItClosesTheWindow)
{
    Connect();
    SingleOwnerModule();
    ASSERT_EQ(ControllerEnroll_Initialize(), 0);
    Press();
    const std::string shown = Shown();
    ASSERT_TRUE(IsDisplayCode(shown));
    AppPeer *peer = Peer(shown, "UUID(c0ffee00-0000-4000-8000-000000000001)");
    EnrollApp app;
    Wire(&app, peer, shown);
    ASSERT_EQ(EnrollApp_Prove(&app), 0);
    EXPECT_EQ(EnrollApp_Expect(&app, "OtAttest"), Bytes(4, 0));
    EXPECT_EQ(EnrollApp_Request(&app, "OtClaim", OwnerKey(kOwner, "owner@example.org")), 1);
    const Bytes ack = EnrollApp_Expect(&app, "OtClaimAck");
    ASSERT_EQ(ack.size(), 17u);
    EXPECT_EQ(ack[0], 0);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
    EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 0);
    EXPECT_EQ(Shown(), "");
    EXPECT_EQ(OwnerTrust_GetState(), OwnerTrustState_Pending);
    // Owned now: a press opens nothing.
    Press();
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
}

// The owner enrolled at the device stays pending while no authentication
// server confirms it. A stranger who later reads the display can open the
// window and prove the passcode, but can neither remove that owner nor claim
// the unit or add a key of their own.
TEST_F(ControllerEnrollTest, AStrangerAtTheDisplayCannotRemoveAPendingOwnerNorTakeTheUnit)
{
    Connect();
    ASSERT_EQ(ControllerModule_Register(), 0);
    ASSERT_EQ(ControllerEnroll_Initialize(), 0);
    Press();
    std::string shown = Shown();
    ASSERT_TRUE(IsDisplayCode(shown));
    EnrollApp owner;
    Wire(&owner, Peer(shown, "UUID(c0ffee00-0000-4000-8000-000000000001)"), shown);
    ASSERT_EQ(EnrollApp_Prove(&owner), 0);
    EXPECT_EQ(EnrollApp_Expect(&owner, "OtAttest"), Bytes(4, 0));
    ASSERT_EQ(EnrollApp_Request(&owner, "OtClaim", OwnerKey(kOwner, "owner@example.org")), 1);
    ASSERT_EQ(EnrollApp_Expect(&owner, "OtClaimAck")[0], 0);
    Steps(200000, 1000);
    ASSERT_EQ(OwnerTrust_UM_IsOpen(), 0);
    ASSERT_EQ(OwnerTrust_GetState(), OwnerTrustState_Pending);

    Press();
    shown = Shown();
    ASSERT_TRUE(IsDisplayCode(shown));
    EnrollApp stranger;
    Wire(&stranger, Peer(shown, "UUID(c0ffee00-0000-4000-8000-000000000002)"), shown);
    ASSERT_EQ(EnrollApp_Prove(&stranger), 0);
    EXPECT_EQ(EnrollApp_Expect(&stranger, "OtAttest"), Bytes(4, 0));
    const uuid ownerId = TrustOwners_Id(kOwner);
    const Bytes ownerUuid(ownerId.data, ownerId.data + 16);
    ASSERT_EQ(EnrollApp_Request(&stranger, "OtOwnerRemove", ownerUuid), 1);
    EXPECT_EQ(EnrollApp_Expect(&stranger, "OtOwnerAck")[0], 7);
    EXPECT_TRUE(Logged("OtOwnerRemove for"));
    ASSERT_EQ(EnrollApp_Request(&stranger, "OtClaim", OwnerKey(kStranger, "stranger@example.org")), 1);
    EXPECT_EQ(EnrollApp_Expect(&stranger, "OtClaimAck")[0], 2);
    ASSERT_EQ(EnrollApp_Request(&stranger, "OtOwnerAdd", OwnerKey(kStranger, "stranger@example.org")), 1);
    EXPECT_EQ(EnrollApp_Expect(&stranger, "OtOwnerAck")[0], 7);

    EXPECT_EQ(OwnerTrust_OwnerCount(), 1);
    EXPECT_EQ(OwnerTrust_FindOwner(&ownerId), 0);
    const uuid strangerId = TrustOwners_Id(kStranger);
    EXPECT_LT(OwnerTrust_FindOwner(&strangerId), 0);
    EXPECT_EQ(OwnerTrust_GetState(), OwnerTrustState_Pending);
}

TEST_F(ControllerEnrollTest, ANewWindowHasANewCodeAndTheOldOneNoLongerWorks)
{
    Connect();
    ASSERT_EQ(ControllerModule_Register(), 0);
    ASSERT_EQ(ControllerEnroll_Initialize(), 0);
    Press();
    const std::string first = Shown();
    ASSERT_TRUE(IsDisplayCode(first));
    // The window times out: the code leaves the display at once.
    Steps(121000, 1000);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
    EXPECT_EQ(Shown(), "");
    Press();
    const std::string second = Shown();
    ASSERT_TRUE(IsDisplayCode(second));
    EXPECT_NE(first, second);

    // An opening report while a code is shown rebuilds it with a fresh code.
    ControllerEnroll_OnUM(1, 0, nullptr);
    EXPECT_TRUE(Logged("UM opened while a window was still armed — rebuilding it"));
    const std::string third = Shown();
    ASSERT_TRUE(IsDisplayCode(third));
    EXPECT_NE(third, second);
    EXPECT_EQ(ControllerEnroll_IsWindowOpen(), 1);

    // An app with the old code finds nobody on its network.
    AppPeer *old = Peer(first, "UUID(c0ffee00-0000-4000-8000-000000000001)");
    EnrollApp app;
    Wire(&app, old, first);
    EXPECT_EQ(EnrollApp_Prove(&app), -1);
    // And the old code against the new network does not prove.
    AppPeer *fresh = Peer(third, "UUID(c0ffee00-0000-4000-8000-000000000003)");
    EnrollApp wrong;
    Wire(&wrong, fresh, third);
    wrong.code.clear();
    for (char c : second)
        if (c != '-')
            wrong.code.push_back(c);
    EXPECT_EQ(EnrollApp_Prove(&wrong), 1);
}

TEST_F(ControllerEnrollTest, WithoutACarrierTheWindowClosesOnTheNextPassAndNoCodeIsShown)
{
    // No cloud client: the rendezvous network cannot be joined.
    ASSERT_EQ(ControllerModule_Register(), 0);
    ASSERT_EQ(ControllerEnroll_Initialize(), 0);
    Press();
    EXPECT_TRUE(Logged("Enrollment window aborted: OwnerTrust_EnrollSession_Open failed (-3)"));
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
    EXPECT_EQ(Shown(), "");
    EXPECT_EQ(OwnerTrust_Passcode_SessionVerifierArmed(), 0);
}

TEST_F(ControllerEnrollTest, TheLedsFollowTheTableAtTheirCadence)
{
    ASSERT_EQ(ControllerModule_Register(), 0);
    ASSERT_EQ(ControllerEnroll_Initialize(), 0);
    fs::create_directories(std::string(Platform_GetRoot()) + "/proc/net");
    const std::string heading = "Iface\tDestination\tGateway\n";
    ASSERT_TRUE(Test_WriteFile(std::string(Platform_GetRoot()) + "/proc/net/route", heading));
    Steps(3000);
    EXPECT_EQ(Led(0), 0);
    EXPECT_EQ(Led(1), 0) << "unowned";
    EXPECT_EQ(Led(2), 0) << "no route, no cloud session";

    // A default route: LED 2 blinks at 500 ms, looked up within 2 s.
    ASSERT_TRUE(Test_WriteFile(std::string(Platform_GetRoot()) + "/proc/net/route", heading + "eth0\t00000000\t0101A8C0\n"));
    Steps(2300);
    std::vector<int> seen;
    for (int i = 0; i < 4; i++) {
        seen.push_back(Led(2));
        Steps(500);
    }
    EXPECT_EQ(seen[0] + seen[1], 1);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);

    // Pending: LED 1 blinks; owned: steady.
    ASSERT_EQ(TrustOwners_AddPending(kOwner, "owner@example.org"), 0);
    Steps(300);
    const int a = Led(1);
    Steps(500);
    EXPECT_NE(a, Led(1));
    TrustOwners_Stop();
    TrustOwners_Start();
    ASSERT_EQ(TrustOwners_AddVerified(kOwner, "owner@example.org"), 0);
    Steps(300);
    EXPECT_EQ(Led(1), 1);
    Steps(500);
    EXPECT_EQ(Led(1), 1);

    // A change shows within one refresh of 250 ms.
    TrustOwners_Stop();
    TrustOwners_Start();
    Steps(260);
    EXPECT_EQ(Led(1), 0);

    // A factory reset shows 1, 0, 0 whatever else holds.
    ControllerEnroll_SetResetInProgress();
    Steps(300);
    EXPECT_EQ(Led(0), 1);
    EXPECT_EQ(Led(1), 0);
    EXPECT_EQ(Led(2), 0);
    Steps(1000);
    EXPECT_EQ(Led(0), 1);
    EXPECT_EQ(Led(2), 0);
}

}  // namespace

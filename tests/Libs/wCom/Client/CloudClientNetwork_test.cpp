// CloudClientNetwork: networks of the cloud client as devices on the main
// bus's transport, the global network and the sessions opened on them.

#include "tests/Libs/wCom/Client/CloudClientFixture.h"

#include "Libs/Bridge/Bridge.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

using namespace cloudtest;

namespace {

// Takes networks of the cloud client through creation, lookup, change of id and removal, then does
// the same with sessions, checking both the client's lists and the devices on the main bus's
// transport. Order counts: the fixture brings up the bus, StartClient makes the client, and only
// then can a network be made. The tests pass port 9 and start no router, so they look at objects
// in this process and not at traffic. The fixture compares live blocks at the end, so a session
// taken out of its list must still be disposed.
class CloudClientNetworkTest : public CloudFixture {
protected:
    // Read from g_BusHandler at every call, so it may not be used once BridgeHandler_Dispose has
    // run.
    wComTransport *Bus() { return g_BusHandler->mainBus->transport; }

    // Leaves out devices that are marked disposed but still linked in the list. Callers compare
    // with a count taken after StartClient, because the client can have devices of its own there.
    int DevicesOnBus()
    {
        int n = 0;
        for (LinkedListNode *node = Bus()->devices.first; node; node = node->next)
            n += ((wComDevice *)node->item)->disposed ? 0 : 1;
        return n;
    }
};

// Built during static initialization, ahead of any SetUp, so these values cannot rely on anything
// the fixture starts.
const ComValue kNetA = CloudRouter_Value("UUID(11111111-2222-3333-4444-555555555555)");
const ComValue kNetB = CloudRouter_Value("UUID(66666666-7777-8888-9999-aaaaaaaaaaaa)");

TEST_F(CloudClientNetworkTest, GlobalNetworkNeedsAClientAndIsNotListed)
{
    EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&kNetA), -1);
    EXPECT_EQ(g_CloudNetwork, nullptr);

    StartClient(9);
    const int32_t listed = g_CloudClient->networks.count;  // the central network
    EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&kNetA), 0);
    ASSERT_NE(g_CloudNetwork, nullptr);
    // 1 means a global network exists already. The first one stays in place, which the id
    // comparison below confirms.
    EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&kNetB), 1);
    EXPECT_EQ(ComValue_Compare(&g_CloudNetwork->networkId, &kNetA), 0);
    EXPECT_EQ(g_CloudClient->networks.count, listed);
    // The lookup walks the client's list, and the global network is not in it, so its id is not
    // found although g_CloudNetwork carries it.
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &kNetA, nullptr), 1);

    // Its device carries the controller's id in that network.
    ASSERT_NE(g_CloudNetwork->device, nullptr);
    const ComValue unit = CloudRouter_Value(kUnitId);
    EXPECT_EQ(ComValue_Compare(&g_CloudNetwork->device->deviceID, &unit), 0);
    EXPECT_EQ(ComValue_Compare(&g_CloudNetwork->device->networkID, &kNetA), 0);
    EXPECT_EQ(g_CloudNetwork->device->transport, Bus());

    CloudClientNetwork_DisposeGlobal();
    EXPECT_EQ(g_CloudNetwork, nullptr);
    CloudClientNetwork_DisposeGlobal();  // twice is harmless
}

TEST_F(CloudClientNetworkTest, NewGetRemoveAndSetID)
{
    EXPECT_EQ(CloudClient_NewNetwork(nullptr, &kNetA, nullptr), -1) << "no client";
    CloudClientNetwork *none = nullptr;
    // -1 says there is no client to ask; with a client, an unknown id gives 1.
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &kNetA, &none), -1);
    StartClient(9);
    const int before = DevicesOnBus();

    CloudClientNetwork *a = nullptr, *b = nullptr, *a2 = nullptr;
    // A null client stands for g_CloudClient, as a->client shows below.
    ASSERT_EQ(CloudClient_NewNetwork(nullptr, &kNetA, &a), 0);
    ASSERT_EQ(CloudClient_NewNetwork(g_CloudClient, &kNetB, &b), 0);
    // The same id a second time is not refused. Lookups return a until it is removed, and a2 from
    // then on.
    ASSERT_EQ(CloudClient_NewNetwork(g_CloudClient, &kNetA, &a2), 0);
    EXPECT_EQ(a->alive, 1);
    EXPECT_EQ(a->client, g_CloudClient);
    EXPECT_EQ(DevicesOnBus(), before + 3);
    EXPECT_EQ(g_CloudClient->networks.last->item, a2) << "appended in creation order";

    CloudClientNetwork *found = nullptr;
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &kNetA, &found), 0);
    EXPECT_EQ(found, a) << "the first in list order";
    // The result holder may be null when only the answer matters.
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &kNetB, nullptr), 0);
    const ComValue other = CloudRouter_Value("UUID(00000000-0000-0000-0000-000000000001)");
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &other, &found), 1);

    // A new id reaches the device.
    EXPECT_EQ(CloudClientNetwork_SetID(b, &other), 0);
    EXPECT_EQ(ComValue_Compare(&b->device->networkID, &other), 0);
    // The same id gave 1 just before the change, so the lookup reads the current id and not the
    // one the network was made with.
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &other, &found), 0);
    EXPECT_EQ(found, b);
    EXPECT_EQ(CloudClientNetwork_SetID(nullptr, &other), -1);

    // Removed: out of the list, its device off the bus on the next pass.
    CloudClient_RemoveNetwork(nullptr, &a);
    EXPECT_EQ(a, nullptr);
    CloudClient_RemoveNetwork(nullptr, &a);  // an empty holder does nothing
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &kNetA, &found), 0);
    EXPECT_EQ(found, a2);
    // Works the transport directly, without a pass of the whole fixture. Three networks were added
    // and one removed, hence before + 2.
    wComTransport_Work(Bus(), Now());
    EXPECT_EQ(DevicesOnBus(), before + 2);

    // The "Cloud" interface's network id.
    EXPECT_EQ(CloudClient_SetNetworkID(nullptr, &kNetB), 0);
    EXPECT_EQ(ComValue_Compare(&g_CloudClient->cloudInterface->networkID, &kNetB), 0);
    // A null id is accepted and clears the stored one to type NONE.
    EXPECT_EQ(CloudClient_SetNetworkID(nullptr, nullptr), 0);
    EXPECT_EQ(g_CloudClient->cloudInterface->networkID.type, ComValue_Type_NONE);
}

TEST_F(CloudClientNetworkTest, WithoutTheBusNoNetworkCanBeMade)
{
    // The bus has to go before the client starts. The client is still created, but without its
    // interface, central network and central session.
    BridgeHandler_Dispose();
    StartClient(9);
    EXPECT_EQ(g_CloudClient->cloudInterface, nullptr);
    EXPECT_EQ(g_CloudClient->centralNetwork, nullptr);
    EXPECT_EQ(g_CloudClient->centralSession, nullptr);

    // Starting the client without a bus may have logged failures too; clearing here makes the
    // counts below speak of the next attempts only.
    g_TestLog_TagLines.clear();
    CloudClientNetwork *n = nullptr;
    EXPECT_EQ(CloudClient_NewNetwork(nullptr, &kNetA, &n), -2);
    EXPECT_EQ(n, nullptr) << "nothing stored";
    // The failure passes through the layers: the device cannot be created,
    // CloudClientNetwork_Initialize reports -1, and the caller gets -2 with its pointer still
    // null.
    EXPECT_EQ(CountLines("CloudClientNetwork|wComTransport_CreateDevice: -1"), 1u);
    EXPECT_EQ(CountLines("CloudClientNetwork|CloudClientNetwork_Initialize: -1"), 1u);

    EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&kNetA), -2);
    // The log was not cleared between the two attempts, so this count of one covers both.
    EXPECT_EQ(CountLines("CloudClientNetwork|CloudClientNetwork_InitializePtr: -2"), 1u);
    EXPECT_EQ(g_CloudNetwork, nullptr);

    // No central session: the steps run, no heartbeat is made.
    RunFor(15000, 100);
    // After 150 passes of 100 ms a heartbeat time is set even though there is no session to send
    // one on.
    EXPECT_NE(g_CloudClient->nextHeartbeat, 0u);
}

TEST_F(CloudClientNetworkTest, SessionsOpenFindCloseAndRemove)
{
    StartClient(9);
    CloudClientNetwork *net = nullptr;
    ASSERT_EQ(CloudClient_NewNetwork(nullptr, &kNetA, &net), 0);
    const ComValue core = CloudRouter_Value("STRING(Core)");
    const ComValue test = CloudRouter_Value("STRING(Test)");
    const ComValue channel = CloudRouter_Value("UI8(3)");
    const ComValue remote = CloudRouter_Value("UUID(99999999-0000-0000-0000-000000000009)");

    CloudClientSession *s1 = nullptr, *s2 = nullptr, *s3 = nullptr;
    ASSERT_EQ(CloudClientNetwork_OpenSession(net, &core, nullptr, nullptr, &s1), 0);
    // Channel and remote are optional. s1 passes null for both and its channel ends up as type
    // NONE.
    ASSERT_EQ(CloudClientNetwork_OpenSession(net, &test, &channel, &remote, &s2), 0);
    // Shares its service with s2 on purpose: a lookup gives s2 while that is open and s3 after it
    // is closed.
    ASSERT_EQ(CloudClientNetwork_OpenSession(net, &test, nullptr, nullptr, &s3), 0);
    EXPECT_EQ(net->sessions.count, 3);
    EXPECT_EQ(s2->network, net);
    EXPECT_EQ(s2->alive, 1);
    ASSERT_NE(s2->session, nullptr);
    EXPECT_EQ(s2->session->device, net->device);
    EXPECT_EQ(ComValue_Compare(&s2->session->channel, &channel), 0);
    EXPECT_EQ(ComValue_Compare(&s2->session->remote, &remote), 0);
    EXPECT_EQ(s1->session->channel.type, ComValue_Type_NONE);
    EXPECT_TRUE(uuid_IsEmpty(uuid_GetData(&s1->session->type))) << "no service uuid";

    CloudClientSession *found = nullptr;
    EXPECT_EQ(CloudClientNetwork_GetSession(net, &test, &found), 0);
    EXPECT_EQ(found, s2);
    // A null service matches any session, so the first in the list comes back.
    EXPECT_EQ(CloudClientNetwork_GetSession(net, nullptr, &found), 0);
    EXPECT_EQ(found, s1);
    const ComValue other = CloudRouter_Value("STRING(Other)");
    EXPECT_EQ(CloudClientNetwork_GetSession(net, &other, &found), 1);
    EXPECT_EQ(CloudClientNetwork_GetSession(nullptr, nullptr, nullptr), 1);

    // Closed: out of the list and off the device.
    CloudClientNetwork_CloseSession(net, s2);
    EXPECT_EQ(net->sessions.count, 2);
    EXPECT_EQ(net->device->sessions.count, 2);
    EXPECT_EQ(CloudClientNetwork_GetSession(net, &test, &found), 0);
    EXPECT_EQ(found, s3);

    // Removed: out of the list only; the caller owns it.
    CloudClientNetwork_RemoveSession(net, s3);
    EXPECT_EQ(net->sessions.count, 1);
    // Still 2, in contrast to closing: the removed session keeps its place on the device until it
    // is disposed below, and only then does the count fall to 1.
    EXPECT_EQ(net->device->sessions.count, 2);
    // Works the network while s3 is alive but no longer listed.
    CloudClientNetwork_Work(net);
    CloudClientSession_DisposePtr(&s3);
    EXPECT_EQ(s3, nullptr);
    EXPECT_EQ(net->device->sessions.count, 1);

    // Disposing the network takes the rest and its device.
    CloudClient_RemoveNetwork(nullptr, &net);
}

TEST_F(CloudClientNetworkTest, AnOpenSessionThatCannotBeMadeIsLogged)
{
    StartClient(9);
    CloudClientNetwork *net = nullptr;
    ASSERT_EQ(CloudClient_NewNetwork(nullptr, &kNetA, &net), 0);
    const ComValue test = CloudRouter_Value("STRING(Test)");
    // Every allocation on the way fails once in turn.
    int failures = 0;
    // failIn picks the allocation that fails, 0 being the next one. Once it exceeds what opening a
    // session needs, the call succeeds and the session is closed again, so the list must be empty
    // at the end.
    for (int failIn = 0; failIn < 8; failIn++) {
        SCOPED_TRACE(failIn);
        g_TestLog_TagLines.clear();
        CloudClientSession *s = nullptr;
        g_WAllocator_Test.failIn = failIn;
        int r = CloudClientNetwork_OpenSession(net, &test, nullptr, nullptr, &s);
        // Switched off right after the call, since a failure not yet used up would otherwise hit
        // the closing or the next round.
        g_WAllocator_Test.failIn = -1;
        if (r == 0) {
            EXPECT_NE(s, nullptr);
            CloudClientNetwork_CloseSession(net, s);
            continue;
        }
        failures++;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(s, nullptr);
        // Exactly one line per failed attempt, whichever allocation it was; the code after the
        // colon is left open because it varies with the step.
        EXPECT_EQ(CountLines("CloudClientNetwork|CloudClientSession_InitializePtr: "), 1u);
        if (failIn == 0) {
            EXPECT_EQ(CountLines("CloudClientSession_InitializePtr: -1"), 1u) << "no record";
        }
    }
    // At least two, so that a failure later than the very first allocation has been covered as
    // well.
    EXPECT_GE(failures, 2);
    EXPECT_EQ(net->sessions.count, 0);
    EXPECT_EQ(CloudClientNetwork_OpenSession(nullptr, &test, nullptr, nullptr, nullptr), -1);
}

}  // namespace

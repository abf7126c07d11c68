// CloudClient: the chain over a real loopback TCP link to the fake cloud
// router, the heartbeat and the "Data" upload (both directions of the wire
// checked with the independent Python framer), the heartbeat answer and its
// deadline, the link watchdog with its back-off, a router that goes silent,
// goes away and comes back, and garbage from the router.

#include "tests/Libs/wCom/Client/CloudClientFixture.h"

#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Libs/Args.h"
#include "Libs/Bridge/Bridge.h"
#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/Buffer.h"
#include "Libs/JSON/JSON.h"
#include "Libs/MD5.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "VeskCore.h"
#include "tests/support/TestSupport.h"

using namespace cloudtest;

namespace {

class CloudClientTest : public CloudFixture {
protected:
    CloudClient *Client() { return g_CloudClient; }

    // Fills the central data as the core would and recomputes the digest.
    void SetCentralData(const char *json)
    {
        json_error_t error;
        json_t *value = json_loads(json, JSON_PRESERVE_ORDER, &error);
        ASSERT_NE(value, nullptr) << error.text;
        json_object_clear(Client()->centralData);
        ASSERT_EQ(json_object_update(Client()->centralData, value), 0);
        json_decref(value);
        ASSERT_EQ(CloudClient_CentralData_Updated(nullptr), 0);
    }

    std::string Digest() { return std::string((const char *)Client()->centralDigest, 16); }

    // A cloud peer of the unit in its network, with a "Test" session that
    // keeps the bodies it receives, and the unit's cloud session to it, up
    // once the router answers.
    struct Peer {
        wComDevice *device = nullptr;
        wComSession *session = nullptr;
        std::vector<std::string> got;
        CloudClientSession *unitSession = nullptr;

        static int Received(void *user, ComMessage *m, uint64_t)
        {
            ((Peer *)user)->got.push_back(std::string((const char *)Buffer_GetReadPtr(&m->body), m->body.unread));
            return 1;
        }
    };
    void OpenPeer(const char *peerIdValue, Peer *peer)
    {
        const ComValue networkId = CloudRouter_Value("UUID(11111111-2222-3333-4444-555555555555)");
        const ComValue peerId = CloudRouter_Value(peerIdValue);
        const ComValue function = CloudRouter_Value("STRING(Test)");
        ASSERT_EQ(CloudRouter_AddDevice(&router, &networkId, &peerId, &peer->device), 0);
        ASSERT_EQ(wComDevice_CreateSession(peer->device, nullptr, &function, nullptr, nullptr, &peer->session), 0);
        peer->session->upper.user = peer;
        peer->session->upper.MessageReceived = Peer::Received;
        CloudClientNetwork *net = nullptr;
        ASSERT_EQ(CloudClient_NewNetwork(nullptr, &networkId, &net), 0);
        ASSERT_EQ(CloudClientNetwork_OpenSession(net, &function, nullptr, &peerId, &peer->unitSession), 0);
        ASSERT_TRUE(RunUntil([&] { return Client()->lastServerReply != 0; }, 3000, 50));
    }
};

std::string Bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back((char)b);
    return s;
}

std::string Md5(const std::string &text)
{
    MD5_Context md5;
    uint8_t digest[16];
    MD5_Init(&md5);
    MD5_Update(&md5, text.data(), text.size());
    MD5_Final(digest, &md5);
    return std::string((const char *)digest, 16);
}

// ---- construction ----------------------------------------------------------------------

TEST_F(CloudClientTest, BuildsTheChainAndTheCentralSession)
{
    StartClient(8080);
    CloudClient *c = Client();
    EXPECT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 1, nullptr), 1) << "exists already";
    EXPECT_EQ(c->alive, 1);
    EXPECT_STREQ(ComValue_ToString(&c->deviceId), kUnitId);

    // TCP client -> link -> network layer -> "Cloud" on the main bus.
    ASSERT_NE(c->tcp, nullptr);
    EXPECT_EQ(c->tcp->port, 8080);
    ASSERT_NE(c->link, nullptr);
    EXPECT_EQ(c->link->carrier.user, c->tcp);
    EXPECT_EQ(c->link->carrier.Connect, TCPClient_Connect);
    EXPECT_EQ(c->link->carrier.Read, TCPClient_Read);
    EXPECT_EQ(c->link->carrier.Write, TCPClient_Write);
    EXPECT_EQ(c->link->carrier.Disconnect, TCPClient_Disconnect);
    EXPECT_EQ(c->link->carrier.reserved, nullptr);
    EXPECT_EQ(c->link->carrier.Work, nullptr);
    ASSERT_NE(c->network, nullptr);
    EXPECT_EQ(c->link->upper.user, c->network);
    EXPECT_EQ(c->link->upper.NextMessage, wComNetwork_NextMessage);
    EXPECT_EQ(c->link->upper.MessageReceived, wComNetwork_MessageReceived);
    EXPECT_EQ(c->link->upper.JSONMessageReceived, nullptr);
    ComMessage probe;
    ComMessage_Clear(&probe);
    EXPECT_EQ(c->network->lower.GetMaxSize(c->network->lower.user, &probe), 500);
    ASSERT_NE(c->cloudInterface, nullptr);
    EXPECT_STREQ(c->cloudInterface->name, "Cloud");
    EXPECT_EQ(c->cloudInterface->local, 0);
    EXPECT_EQ(c->cloudInterface->bus, g_BusHandler->mainBus);
    EXPECT_EQ(c->network->upper.user, c->cloudInterface);
    EXPECT_EQ(c->network->upper.NextMessage, BridgeInterface_NextMessage);
    EXPECT_EQ(c->network->upper.MessageReceived, BridgeInterface_MessageReceived);
    EXPECT_EQ(c->cloudInterface->lower.user, c->network);
    EXPECT_EQ(c->cloudInterface->lower.GetMaxSize, wComNetwork_GetMaxSize);

    // The task, the empty document, the zero digest and the watchdog's start.
    ASSERT_NE(c->task, nullptr);
    EXPECT_EQ(c->task->function, CloudClient_Work);
    EXPECT_TRUE(json_is_object(c->centralData));
    EXPECT_EQ(json_object_size(c->centralData), 0u);
    EXPECT_EQ(Digest(), std::string(16, '\0'));
    EXPECT_EQ(c->backoff, 30000u);
    EXPECT_EQ(c->forcedReconnects, 0u);
    EXPECT_EQ(c->nextHeartbeat, 0u);
    EXPECT_EQ(c->earliestForcedReconnect, 0u);

    // The central network, listed, and its session to the central server.
    ASSERT_NE(c->centralNetwork, nullptr);
    EXPECT_EQ(c->networks.count, 1);
    EXPECT_EQ(c->networks.first->item, c->centralNetwork);
    EXPECT_STREQ(ComValue_ToString(&c->centralNetwork->networkId), "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
    ASSERT_NE(c->centralSession, nullptr);
    wComSession *s = c->centralSession->session;
    EXPECT_STREQ(ComValue_ToString(&s->function), "STRING(Central)");
    EXPECT_STREQ(ComValue_ToString(&s->channel), "UI8(0)");
    EXPECT_STREQ(ComValue_ToString(&s->remote), "UUID(53455256-0000-0000-0000-345a606ee010)");
}

TEST_F(CloudClientTest, AbsentRouterPortGives8080)
{
    std::vector<std::string> args = {"VeskController", "rp-router=127.0.0.1"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(Args_Init((int)args.size(), argv.data()), 0);
    const char *host = nullptr;
    uint16_t port = 0;
    VeskCore_GetCloudRouter(&host, &port);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(port, 8080);
    StartClient(port);
    EXPECT_EQ(Client()->tcp->port, 8080);
    EXPECT_STREQ(Client()->tcp->host.text, "127.0.0.1");
    Args_Dispose();
}

// Every allocation of the construction fails once in turn: the client is
// made without the missing parts, or not at all, and nothing leaks.
TEST_F(CloudClientTest, PartsThatCannotBeMadeAreLeftOut)
{
    const ComValue id = CloudRouter_Value(kUnitId);
    bool sawNoLink = false;
    for (int failIn = 0; failIn < 40; failIn++) {
        SCOPED_TRACE(failIn);
        g_WAllocator_Test.failIn = failIn;
        int r = CloudClient_InitializeGlobal("127.0.0.1", 9, &id);
        g_WAllocator_Test.failIn = -1;
        if (failIn == 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(g_CloudClient, nullptr);
            continue;
        }
        ASSERT_EQ(r, 0);
        CloudClient *c = g_CloudClient;
        if (!c->link) {
            sawNoLink = true;
            EXPECT_EQ(CloudClient_Reconnect(nullptr, "test", Now()), -1);
            CloudClient_CheckLink(nullptr, 0, Now());
            EXPECT_EQ(c->authLostSince, 0u) << "no link: the watchdog does nothing";
        }
        // The loop runs with whatever was made.
        for (int i = 0; i < 30; i++)
            Pass(100);
        CloudClient_DisposeGlobal();
        ASSERT_EQ(BridgeHandler_Initialize(), 0);
    }
    EXPECT_TRUE(sawNoLink);
}

TEST_F(CloudClientTest, OperationsWithoutAClient)
{
    EXPECT_EQ(CloudClient_Reconnect(nullptr, nullptr, 1), -1);
    EXPECT_EQ(CloudClient_ServerSilentFor(nullptr, 1), 0u);
    EXPECT_EQ(CloudClient_CentralData_Updated(nullptr), -2);
    EXPECT_EQ(CloudClient_SetNetworkID(nullptr, nullptr), -1);
    CloudClient_CheckLink(nullptr, 0, 1);
    CloudClient_WorkNetworks(nullptr);
    EXPECT_EQ(CloudClient_Work(nullptr, 1), 0);
    CloudClient_Dispose(nullptr);
    CloudClient_DisposeGlobal();
    EXPECT_EQ(g_BusHandler, nullptr) << "the client's disposal disposes the bus handler";
}

// ---- central data -----------------------------------------------------------------------

TEST_F(CloudClientTest, DigestIsTheMd5OfTheDefaultDump)
{
    StartClient(9);
    SetCentralData(R"J({"network": "UUID(11111111-2222-3333-4444-555555555555)", "name": "Unit \u00e9", )J"
                   R"J("location": {"lat": 1.5, "lon": 2}, "mail": "", "software": 1002, "publicIP": 0})J");
    const std::string text =
        "{\"network\": \"UUID(11111111-2222-3333-4444-555555555555)\", \"name\": \"Unit \xc3\xa9\", "
        "\"location\": {\"lat\": 1.5, \"lon\": 2}, \"mail\": \"\", \"software\": 1002, \"publicIP\": 0}";
    EXPECT_EQ(Test_ToHex(Digest()), Test_ToHex(Md5(text)));

    // Python's json.dumps uses the same separators, keeps the order and, told
    // not to escape, writes UTF-8 as it stands.
    int code = -1;
    std::string out = Test_RunPython(
        "import hashlib, json, sys\n"
        "doc = json.loads(sys.stdin.read())\n"
        "print(hashlib.md5(json.dumps(doc, ensure_ascii=False).encode()).hexdigest())\n",
        text, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, Test_ToHex(Digest()) + "\n");

    // A document that cannot be dumped leaves the digest as it was.
    const std::string kept = Digest();
    json_object_set_new(Client()->centralData, "name", json_string("changed"));
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(CloudClient_CentralData_Updated(nullptr), -1);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(Digest(), kept);
    EXPECT_EQ(CloudClient_CentralData_Updated(nullptr), 0);
    EXPECT_NE(Digest(), kept);
}

// ---- heartbeat and "Data" -------------------------------------------------------------

TEST_F(CloudClientTest, HeartbeatLeavesAfterAboutOneSecondAndThenEveryTenSeconds)
{
    StartRouter();
    StartClient();
    SetCentralData(R"J({"name": "Unit"})J");
    const uint64_t firstStep = Now() + 10;
    ASSERT_TRUE(RunUntil([&] { return router.central.heartbeats.size() >= 3; }, 25000));
    const auto &hb = router.central.heartbeats;
    EXPECT_GE(hb[0].time, firstStep + 1000);
    EXPECT_LE(hb[0].time, firstStep + 1000 + 200);
    EXPECT_GE(hb[1].time - hb[0].time, 10000u - 200);
    EXPECT_LE(hb[1].time - hb[0].time, 10000u + 200);
    EXPECT_GE(hb[2].time - hb[1].time, 10000u - 200);
    EXPECT_LE(hb[2].time - hb[1].time, 10000u + 200);
    for (const auto &h : hb) {
        EXPECT_EQ(Test_ToHex(h.body), "01" + Test_ToHex(Digest()));
        EXPECT_STREQ(ComValue_ToString(&h.src), kUnitId);
    }
    EXPECT_TRUE(router.central.uploads.empty()) << "not asked for";
    EXPECT_EQ(Client()->dataRequested, 0);
    RunFor(500);
    EXPECT_GE(Client()->lastServerReply, hb[2].time);
}

TEST_F(CloudClientTest, AnAnswerAskingForDataSendsDataOnTheNextStepAndNoHeartbeat)
{
    StartRouter();
    router.central.answer = Bytes({1, 0x5a, 1});
    StartClient();
    SetCentralData(R"J({"network": "UUID(11111111-2222-3333-4444-555555555555)", "name": "Unit"})J");
    ASSERT_TRUE(RunUntil([&] { return !router.central.uploads.empty(); }, 3000));
    EXPECT_EQ(router.central.heartbeats.size(), 1u) << "the step that sent Data sent no heartbeat";
    EXPECT_EQ(Client()->dataRequested, 0);

    const std::string text = "{\"network\": \"UUID(11111111-2222-3333-4444-555555555555)\", \"name\": \"Unit\"}";
    const auto &up = router.central.uploads[0];
    EXPECT_EQ(Test_ToHex(up.body), "01" + Test_ToHex(Digest()) + Test_ToHex(text) + "00");
    EXPECT_EQ(Digest(), Md5(text));
    // The upload leaves within one step of the answer.
    EXPECT_LE(up.time - router.central.heartbeats[0].time, 300u);

    // The router asks no more: heartbeats go on, nothing more is uploaded.
    router.central.answer = Bytes({1, 0, 0});
    RunFor(21000, 50);
    EXPECT_EQ(router.central.uploads.size(), 1u);
    EXPECT_GE(router.central.heartbeats.size(), 3u);
}

// A module that removes the central network takes the central session with
// it: the client then sends neither heartbeats nor "Data", and goes on.
TEST_F(CloudClientTest, WithoutTheCentralNetworkNothingIsSentToTheCentralServer)
{
    StartRouter();
    router.central.answer = Bytes({1, 0, 1});
    StartClient();
    ASSERT_TRUE(RunUntil([&] { return Client()->dataRequested == 1 || !router.central.uploads.empty(); }, 3000));
    const ComValue central = CloudRouter_Value("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
    CloudClientNetwork *network = nullptr;
    ASSERT_EQ(CloudClient_GetNetwork(nullptr, &central, &network), 0);
    CloudClient_RemoveNetwork(nullptr, &network);
    EXPECT_EQ(Client()->centralNetwork, nullptr);
    EXPECT_EQ(Client()->centralSession, nullptr);
    Client()->dataRequested = 1;
    const size_t heartbeats = router.central.heartbeats.size();
    const size_t uploads = router.central.uploads.size();
    RunFor(25000, 50);
    EXPECT_EQ(router.central.heartbeats.size(), heartbeats);
    EXPECT_EQ(router.central.uploads.size(), uploads);
    EXPECT_EQ(Client()->dataRequested, 1) << "kept until a Data message can be handed over";
}

// A "Data" body larger than one frame goes in segments and arrives whole.
TEST_F(CloudClientTest, LargeCentralDataArrivesWhole)
{
    StartRouter();
    router.central.answer = Bytes({1, 0, 1});
    StartClient();
    std::string big = "{\"name\": \"" + std::string(1500, 'x') + "\"}";
    SetCentralData(big.c_str());
    ASSERT_TRUE(RunUntil([&] { return !router.central.uploads.empty(); }, 10000));
    const auto &up = router.central.uploads[0];
    EXPECT_EQ(up.body.size(), 1u + 16 + big.size() + 1);
    EXPECT_EQ(up.body.substr(17, big.size()), big);
}

// The heartbeat answer, read directly: only a RESPONSE counts, only {1, any, 1}
// asks for the data.
TEST_F(CloudClientTest, HeartbeatAnswerIsReadAsVersionAnyAndDataWanted)
{
    StartClient(9);
    struct Row {
        const char *name;
        uint32_t event;
        std::string body;
        bool noted;   // last server reply refreshed
        bool wanted;  // data requested
    };
    const Row rows[] = {
        {"asks", ComMessage_Event_RESPONSE, Bytes({1, 9, 1}), true, true},
        {"asks, longer", ComMessage_Event_RESPONSE, Bytes({1, 0, 1, 7, 7}), true, true},
        {"does not ask", ComMessage_Event_RESPONSE, Bytes({1, 0, 0}), true, false},
        {"other flag", ComMessage_Event_RESPONSE, Bytes({1, 1, 2}), true, false},
        {"other version", ComMessage_Event_RESPONSE, Bytes({2, 0, 1}), true, false},
        {"empty", ComMessage_Event_RESPONSE, "", true, false},
        {"short", ComMessage_Event_RESPONSE, Bytes({1, 0}), true, false},
        {"timeout", ComMessage_Event_TIMEOUT, Bytes({1, 0, 1}), false, false},
        {"error", ComMessage_Event_ERROR, Bytes({1, 0, 1}), false, false},
        {"removed", ComMessage_Event_REMOVED, Bytes({1, 0, 1}), false, false},
    };
    uint64_t t = 1000;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Client()->dataRequested = 0;
        Client()->lastServerReply = 7;
        ComMessage answer;
        ASSERT_EQ(ComMessage_Initialize(&answer, ComMessage_Type_Response, -1), 0);
        ASSERT_EQ(Buffer_AddBuffer(&answer.body, row.body.data(), (uint32_t)row.body.size()), 0);
        EXPECT_EQ(VeskCentralHeartbeat_Callback(Client(), row.event, nullptr, &answer, ++t), 0);
        EXPECT_EQ(Client()->lastServerReply, row.noted ? t : 7u);
        EXPECT_EQ(Client()->dataRequested, row.wanted ? 1 : 0);
        ComMessage_Dispose(&answer);
    }
    Client()->lastServerReply = 7;
    EXPECT_EQ(VeskCentralHeartbeat_Callback(Client(), ComMessage_Event_RESPONSE, nullptr, nullptr, 99), 0);
    EXPECT_EQ(Client()->lastServerReply, 99u);
    EXPECT_EQ(VeskCentralHeartbeat_Callback(nullptr, ComMessage_Event_RESPONSE, nullptr, nullptr, 99), 0);
}

// ---- the wire -----------------------------------------------------------------------------

// What the unit sends, read by the independent Python framer and header
// reader: the data frames' headers, and for "Data" the digest and the text.
std::string WireProgram()
{
    return std::string("import hashlib, json, sys\n"
                       "sys.path.insert(0, '") + VESK_SOURCE_DIR + "/tests/peers')\n"
           "import wcom_frames, wcom_network\n"
           "stream = bytes.fromhex(sys.stdin.read().strip())\n"
           "out = []\n"
           "for f in wcom_frames.decode(stream):\n"
           "    if f.get('kind') != 0xFF or not f.get('body'):\n"
           "        continue\n"
           "    h = wcom_network.decode(bytes.fromhex(f['body']))\n"
           "    m = h.get('method')\n"
           "    if not m or m[1] not in ('Heartbeat', 'Data'):\n"
           "        continue\n"
           "    r = {'method': m[1], 'type': h['type'], 'network': h.get('network'), 'dst': h.get('dst'),\n"
           "         'src': h.get('src'), 'function': h.get('function'), 'channel': h.get('channel'),\n"
           "         'payload': h['payload']}\n"
           "    if m[1] == 'Data':\n"
           "        p = bytes.fromhex(h['payload'])\n"
           "        text = p[17:-1]\n"
           "        r['version'] = p[0]\n"
           "        r['nul'] = p[-1] == 0\n"
           "        r['digest_ok'] = hashlib.md5(text).digest() == p[1:17]\n"
           "        r['dump_ok'] = json.dumps(json.loads(text), ensure_ascii=False).encode() == text\n"
           "    out.append(r)\n"
           "print(json.dumps(out))\n";
}

TEST_F(CloudClientTest, HeartbeatAndDataOnTheWireReadByThePythonFramer)
{
    StartRouter();
    router.central.answer = Bytes({1, 0, 1});
    StartClient();
    SetCentralData(R"J({"network": "UUID(11111111-2222-3333-4444-555555555555)", "name": "Unit", "software": 1})J");
    ASSERT_TRUE(RunUntil([&] { return !router.central.uploads.empty(); }, 3000));
    RunFor(200);

    int code = -1;
    std::string out = Test_RunPython(WireProgram(), Test_ToHex(router.rx), &code);
    ASSERT_EQ(code, 0) << out;
    json_error_t error;
    json_t *frames = json_loads(out.c_str(), 0, &error);
    ASSERT_TRUE(json_is_array(frames)) << out;
    json_t *heartbeat = nullptr, *data = nullptr;
    size_t i;
    json_t *f;
    json_array_foreach(frames, i, f) {
        const char *method = json_string_value(json_object_get(f, "method"));
        if (!heartbeat && std::strcmp(method, "Heartbeat") == 0)
            heartbeat = f;
        if (!data && std::strcmp(method, "Data") == 0)
            data = f;
    }
    ASSERT_NE(heartbeat, nullptr) << out;
    ASSERT_NE(data, nullptr) << out;

    auto field = [](json_t *frame, const char *name) {
        char *text = json_dumps(json_object_get(frame, name), JSON_COMPACT);
        std::string s = text ? text : "";
        Jansson_config_free(text);
        return s;
    };
    for (json_t *frame : {heartbeat, data}) {
        EXPECT_EQ(field(frame, "network"), "[\"UUID\",\"0511f1e811694bcba59ba6ef7c3eeb38\"]");
        EXPECT_EQ(field(frame, "dst"), "[\"UUID\",\"53455256000000000000345a606ee010\"]");
        EXPECT_EQ(field(frame, "src"), "[\"UUID\",\"a3d1e733000000000000" "0242ac110007\"]");
        EXPECT_EQ(field(frame, "function"), "[\"STRING\",\"Central\"]");
        EXPECT_EQ(field(frame, "channel"), "[\"UI8\",0]");
    }
    EXPECT_EQ(json_integer_value(json_object_get(heartbeat, "type")), ComMessage_Type_Request);
    EXPECT_EQ(json_string_value(json_object_get(heartbeat, "payload")), "01" + Test_ToHex(Digest()));
    EXPECT_EQ(json_integer_value(json_object_get(data, "type")), ComMessage_Type_Ack);
    EXPECT_EQ(json_integer_value(json_object_get(data, "version")), 1);
    EXPECT_TRUE(json_is_true(json_object_get(data, "nul")));
    EXPECT_TRUE(json_is_true(json_object_get(data, "digest_ok")));
    EXPECT_TRUE(json_is_true(json_object_get(data, "dump_ok")));
    json_decref(frames);
}

// ---- the link watchdog ------------------------------------------------------------------
// These drive the watchdog's inputs directly: the link record exists but is
// never worked, and the test says when the link is up and the server heard.

// Forced reconnects and their log lines, with the link coming back at once
// after each: the gaps are the back-off.
TEST_F(CloudClientTest, BackoffRunsThirtySixtyOneTwentyTwoFortyThenThreeHundredSeconds)
{
    StartClient(9);
    CloudClient *c = Client();
    uint64_t t = Now();
    c->linkUpSince = t;
    std::vector<uint64_t> forced;
    for (int i = 0; i < 1500 && forced.size() < 7; i++) {
        t += 1000;
        CloudClient_CheckLink(nullptr, 0, t);
        if (c->linkUpSince == 0) {
            forced.push_back(t);
            c->linkUpSince = t;  // the link is up again at once
        }
    }
    ASSERT_EQ(forced.size(), 7u);
    // The first needs 30 s of everything: the authentication loss was first
    // seen on the first check, 1 s after the link came up.
    EXPECT_EQ(forced[0] - Now(), 31000u);
    const uint64_t gaps[] = {30000, 60000, 120000, 240000, 300000, 300000};
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(forced[i + 1] - forced[i], gaps[i]);
    }
    const char *delays[] = {"30", "60", "120", "240", "300", "300", "300"};
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        std::string line = "CloudClient|Forcing router reconnect #" + std::to_string(i + 1) +
                           ": no server reply end to end on a live link (next forced reconnect earliest in " +
                           delays[i] + " s)";
        EXPECT_EQ(CountLines(line), 1u) << line;
    }
    EXPECT_EQ(c->forcedReconnects, 7u);
    EXPECT_EQ(c->backoff, 300000u);
}

TEST_F(CloudClientTest, ReconnectBeforeTheEarliestTimeIsRefusedSilently)
{
    StartClient(9);
    CloudClient *c = Client();
    const uint64_t t = Now();
    ASSERT_EQ(CloudClient_Reconnect(nullptr, nullptr, t), 0);
    EXPECT_EQ(CountLines("CloudClient|Forcing router reconnect #1: - (next forced reconnect earliest in 30 s)"), 1u);
    EXPECT_EQ(c->lastForcedReconnect, t);
    EXPECT_EQ(c->earliestForcedReconnect, t + 30000);
    EXPECT_EQ(c->backoff, 60000u);

    const size_t lines = g_TestLog_TagLines.size();
    EXPECT_EQ(CloudClient_Reconnect(nullptr, "again", t + 29999), 1);
    EXPECT_EQ(g_TestLog_TagLines.size(), lines) << "silent";
    EXPECT_EQ(c->forcedReconnects, 1u);
    EXPECT_EQ(CloudClient_Reconnect(nullptr, "again", t + 30000), 0);
    EXPECT_EQ(CountLines("CloudClient|Forcing router reconnect #2: again (next forced reconnect earliest in 60 s)"), 1u);
    EXPECT_EQ(CloudClient_Reconnect(c, "again", t + 30000 + 59999), 1);

    // A back-off below the floor is lifted to it.
    c->backoff = 1000;
    c->earliestForcedReconnect = 0;
    EXPECT_EQ(CloudClient_Reconnect(c, "x", t + 100000), 0);
    EXPECT_EQ(CountLines("#3: x (next forced reconnect earliest in 30 s)"), 1u);
}

TEST_F(CloudClientTest, ForcedReconnectNeedsThirtySecondsOfLinkSilenceAndAuthLoss)
{
    StartClient(9);
    CloudClient *c = Client();
    struct Row {
        const char *name;
        uint64_t upFor, silentFor, authLostFor;  // 0 auth lost: authentication up
        bool forced;
    };
    const Row rows[] = {
        {"all thirty", 30000, 30000, 30000, true},
        {"long ago", 900000, 400000, 500000, true},
        {"link young", 29999, 29999, 30000, false},
        {"heard lately", 60000, 29999, 60000, false},
        {"auth lost lately", 60000, 60000, 29999, false},
        {"auth up", 60000, 60000, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t now = Now() + 1000000;
        c->earliestForcedReconnect = 0;
        c->forcedReconnects = 0;
        c->linkUpSince = now - row.upFor;
        c->lastServerReply = now - row.silentFor;
        c->authLostSince = row.authLostFor ? now - row.authLostFor : 0;
        CloudClient_CheckLink(nullptr, row.authLostFor ? 0 : 1, now);
        EXPECT_EQ(c->forcedReconnects, row.forced ? 1u : 0u);
        EXPECT_EQ(c->linkUpSince == 0, row.forced);
    }
    // The authentication loss counts from the link's coming up, not before.
    const uint64_t now = Now() + 2000000;
    c->earliestForcedReconnect = 0;
    c->forcedReconnects = 0;
    c->linkUpSince = now - 20000;
    c->lastServerReply = 0;
    c->authLostSince = now - 100000;
    CloudClient_CheckLink(nullptr, 0, now);
    EXPECT_EQ(c->forcedReconnects, 0u);
    // An authentication session that comes back clears the loss.
    CloudClient_CheckLink(nullptr, 1, now);
    EXPECT_EQ(c->authLostSince, 0u);
    CloudClient_CheckLink(nullptr, 0, now + 5);
    EXPECT_EQ(c->authLostSince, now + 5);
}

TEST_F(CloudClientTest, WithAuthenticationUpNoForcedReconnectEverHappens)
{
    StartClient(9);
    CloudClient *c = Client();
    uint64_t t = Now();
    c->linkUpSince = t;
    for (int i = 0; i < 3600; i++)
        CloudClient_CheckLink(nullptr, 1, t += 1000);
    EXPECT_EQ(c->forcedReconnects, 0u);
    EXPECT_EQ(CountLines("Forcing router reconnect"), 0u);
}

TEST_F(CloudClientTest, AHealthyCheckTwoMinutesAfterTheLastForcedReconnectResetsTheBackoff)
{
    StartClient(9);
    CloudClient *c = Client();
    const uint64_t t = Now();
    ASSERT_EQ(CloudClient_Reconnect(nullptr, "1", t), 0);
    ASSERT_EQ(CloudClient_Reconnect(nullptr, "2", t + 30000), 0);
    ASSERT_EQ(CloudClient_Reconnect(nullptr, "3", t + 90000), 0);
    ASSERT_EQ(c->backoff, 240000u);
    const uint64_t last = t + 90000;
    c->linkUpSince = last + 1000;

    // Healthy but too soon: kept.
    c->lastServerReply = last + 119000;
    CloudClient_CheckLink(nullptr, 1, last + 119999);
    EXPECT_EQ(c->backoff, 240000u);
    // Late enough but not healthy (silent, or authentication down): kept.
    c->lastServerReply = last + 1000;
    CloudClient_CheckLink(nullptr, 1, last + 200000);
    EXPECT_EQ(c->backoff, 240000u);
    c->lastServerReply = last + 199000;
    CloudClient_CheckLink(nullptr, 0, last + 200000);
    EXPECT_EQ(c->backoff, 240000u);
    // Healthy, however long the link has been up, 120 s on: back to 30 s.
    c->lastServerReply = last + 119500;
    CloudClient_CheckLink(nullptr, 1, last + 120000);
    EXPECT_EQ(c->backoff, 30000u);
}

TEST_F(CloudClientTest, ServerSilentForCountsFromTheLaterOfLinkUpAndLastReply)
{
    StartClient(9);
    CloudClient *c = Client();
    struct Row {
        const char *name;
        uint64_t linkUpSince, lastReply, now, silent;
    };
    const Row rows[] = {
        {"link down", 0, 500, 9000, 0},
        {"no answer since up", 1000, 0, 9000, 8000},
        {"answer before up", 1000, 500, 9000, 8000},
        {"answer since up", 1000, 4000, 9000, 5000},
        {"answer now", 1000, 9000, 9000, 0},
        {"clock behind", 10000, 0, 9000, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        c->linkUpSince = row.linkUpSince;
        c->lastServerReply = row.lastReply;
        EXPECT_EQ(CloudClient_ServerSilentFor(nullptr, row.now), row.silent);
    }
}

// ---- against the router -------------------------------------------------------------------

TEST_F(CloudClientTest, ASilentRouterIsForcedToReconnectOnlyWhileAuthenticationIsDown)
{
    StartRouter();
    StartClient();
    ASSERT_TRUE(RunUntil([&] { return Client()->lastServerReply != 0; }, 3000, 50));
    CloudRouter_SetSilent(&router, true);

    // Authentication up: a minute of silence changes nothing.
    watchdogAuth = 1;
    RunFor(60000, 100);
    EXPECT_EQ(Client()->forcedReconnects, 0u);
    EXPECT_EQ(router.accepted, 1u) << "the link itself stayed up";
    EXPECT_GE(CloudClient_ServerSilentFor(nullptr, Now()), 60000u);

    // Authentication down: after 30 s the link is forced to reconnect.
    watchdogAuth = 0;
    const uint64_t down = Now();
    ASSERT_TRUE(RunUntil([&] { return Client()->forcedReconnects == 1; }, 40000, 100));
    EXPECT_GE(Now() - down, 30000u);
    EXPECT_LE(Now() - down, 30300u);
    EXPECT_EQ(CountLines("CloudClient|Forcing router reconnect #1: no server reply end to end on a live link "
                         "(next forced reconnect earliest in 30 s)"),
              1u);
    EXPECT_TRUE(RunUntil([&] { return router.accepted == 2 && Client()->linkUpSince != 0; }, 5000, 100));

    // The router answers again: heartbeats are answered, the link is healthy,
    // and two minutes after the forced reconnect the back-off is back to 30 s.
    CloudRouter_SetSilent(&router, false);
    const uint64_t forcedAt = Client()->lastForcedReconnect;
    watchdogAuth = 1;
    EXPECT_TRUE(RunUntil([&] { return Client()->lastServerReply > forcedAt; }, 15000, 100));
    EXPECT_EQ(Client()->backoff, 60000u);
    RunUntil([&] { return Now() >= forcedAt + 120000; }, 130000, 100);
    RunFor(200, 100);
    EXPECT_EQ(Client()->backoff, 30000u);
    EXPECT_EQ(Client()->forcedReconnects, 1u);
}

// A router that stays silent while the authentication session stays down:
// every forced reconnect really makes a new link, and they follow each other
// at the back-off (the first 30 s after the link came up).
TEST_F(CloudClientTest, ASilentRouterIsReconnectedAtTheBackoff)
{
    StartRouter();
    CloudRouter_SetSilent(&router, true);
    StartClient();
    watchdogAuth = 0;
    ASSERT_TRUE(RunUntil([&] { return Client()->linkUpSince != 0; }, 5000, 100));
    const uint64_t up = Client()->linkUpSince;
    std::vector<uint64_t> forced;
    std::vector<uint32_t> accepted;
    RunUntil(
        [&] {
            if (Client()->forcedReconnects > forced.size()) {
                forced.push_back(Now());
                accepted.push_back(router.accepted);
            }
            return forced.size() == 5;
        },
        700000, 100);
    ASSERT_EQ(forced.size(), 5u);
    EXPECT_GE(forced[0] - up, 30000u);
    EXPECT_LE(forced[0] - up, 30200u);
    const uint64_t backoff[] = {30000, 60000, 120000, 240000};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_GE(forced[i + 1] - forced[i], backoff[i]);
        // The new link needs its own 30 s too, so the first gap is a little
        // longer; later ones are the back-off itself.
        EXPECT_LE(forced[i + 1] - forced[i], std::max<uint64_t>(backoff[i], 30000 + 5000) + 200);
        EXPECT_EQ(accepted[i + 1], accepted[i] + 1) << "one new link per forced reconnect";
    }
    EXPECT_EQ(Client()->backoff, 300000u);
}

struct Confirmations {
    int confirmed = 0;
    int timeouts = 0;
};

int OnConfirm(void *user, uint32_t event, ComMessage *, ComMessage *, uint64_t)
{
    auto *c = (Confirmations *)user;
    if (event == ComMessage_Event_CONFIRMED)
        c->confirmed++;
    if (event == ComMessage_Event_TIMEOUT)
        c->timeouts++;
    return 0;
}

// The other direction: the router's frames read by the Python framer, and a
// heartbeat answer written by the Python framer from the unit's own frame
// (its id, swapped addresses) taken by the unit as the server's reply.
TEST_F(CloudClientTest, RouterFramesAndAPythonWrittenAnswerOnTheWire)
{
    StartRouter();
    StartClient();
    ASSERT_TRUE(RunUntil([&] { return router.central.heartbeats.size() >= 2 && Client()->lastServerReply != 0; },
                         15000, 50));
    const std::string prelude = std::string("import json, sys\nsys.path.insert(0, '") + VESK_SOURCE_DIR +
                                "/tests/peers')\nimport wcom_frames as F, wcom_network as N\n";

    // The router's answers as the Python reader sees them.
    int code = -1;
    std::string out = Test_RunPython(prelude + R"PY(
frames = F.decode(bytes.fromhex(sys.stdin.read().strip()))
bad = [f for f in frames if 'drop' in f or 'skipped' in f or 'partial' in f]
answers = []
for f in frames:
    if f.get('kind') == 0xFF and f.get('body'):
        h = N.decode(bytes.fromhex(f['body']))
        if h['type'] == 9:
            answers.append([h.get('src'), h.get('dst'), h['payload']])
print(json.dumps({'bad': len(bad), 'answers': answers}))
)PY",
                                     Test_ToHex(router.tx), &code);
    ASSERT_EQ(code, 0) << out;
    json_error_t error;
    json_t *seen = json_loads(out.c_str(), 0, &error);
    ASSERT_TRUE(json_is_object(seen)) << out;
    EXPECT_EQ(json_integer_value(json_object_get(seen, "bad")), 0) << out;
    json_t *answers = json_object_get(seen, "answers");
    ASSERT_GE(json_array_size(answers), 1u) << out;
    char *first = json_dumps(json_array_get(answers, 0), JSON_COMPACT);
    EXPECT_EQ(std::string(first ? first : ""),
              "[[\"UUID\",\"53455256000000000000345a606ee010\"],[\"UUID\",\"a3d1e733000000000000"
              "0242ac110007\"],\"010000\"]");
    Jansson_config_free(first);
    json_decref(seen);

    // The router stops answering; heartbeats are answered from Python: the
    // answer to the last one the unit sent, now.
    router.central.answering = false;
    const std::string answerProgram = prelude + R"PY(
frames = F.decode(bytes.fromhex(sys.stdin.read().strip()))
last = None
for f in frames:
    if f.get('kind') == 0xFF and f.get('body'):
        h = N.decode(bytes.fromhex(f['body']))
        if h.get('method') == ['STRING', 'Heartbeat'] and h['type'] == 8:
            last = h
answer = dict(last)
answer['src'], answer['dst'] = last['dst'], last['src']
if FROM:
    answer['src'] = ['UUID', FROM]
answer['type'] = 9
answer['hops'] = 0
answer['payload'] = '010701'
print(F.encode(0xFF, N.encode(answer)).hex())
)PY";
    // from: the answering device's id in hex, or empty for the central server.
    auto answerLastHeartbeat = [&](const std::string &from = "") {
        std::string hex = Test_RunPython("FROM = '" + from + "'\n" + answerProgram, Test_ToHex(router.rx), &code);
        ASSERT_EQ(code, 0) << hex;
        std::vector<uint8_t> frame = Test_FromHex(hex.substr(0, hex.find('\n')));
        CloudRouter_SendRaw(&router, std::string(frame.begin(), frame.end()));
    };
    const size_t uploads = router.central.uploads.size();

    // An answer after the heartbeat's 5 s are over meets no request: it is
    // no reply, and the silence goes on from the last real one.
    size_t heard = router.central.heartbeats.size();
    ASSERT_TRUE(RunUntil([&] { return router.central.heartbeats.size() > heard; }, 11000, 50));
    const uint64_t before = Client()->lastServerReply;
    RunFor(5500, 50);
    answerLastHeartbeat();
    RunFor(1000, 10);
    EXPECT_TRUE(router.pendingRaw.empty());
    EXPECT_EQ(Client()->lastServerReply, before);
    EXPECT_EQ(Client()->dataRequested, 0);
    EXPECT_EQ(router.central.uploads.size(), uploads);

    // An answer in time from another device on the router is no reply of the
    // central server's; one from the central server is, and asks for the data.
    heard = router.central.heartbeats.size();
    ASSERT_TRUE(RunUntil([&] { return router.central.heartbeats.size() > heard; }, 11000, 50));
    answerLastHeartbeat("c0ffee00000000000000000000000009");
    RunFor(500, 10);
    EXPECT_TRUE(router.pendingRaw.empty());
    EXPECT_EQ(Client()->lastServerReply, before);
    EXPECT_EQ(Client()->dataRequested, 0);
    const uint64_t asked = Now();
    answerLastHeartbeat();
    ASSERT_TRUE(RunUntil([&] { return router.central.uploads.size() > uploads; }, 1000, 10));
    EXPECT_GE(Client()->lastServerReply, asked);
    EXPECT_EQ(CloudClient_ServerSilentFor(nullptr, Client()->lastServerReply + 1), 1u);
    EXPECT_EQ(Client()->dataRequested, 0) << "asked for and sent";
}

// Messages handed over while the router is away wait on the link side and
// leave in order, each on its one try, once the router is back.
TEST_F(CloudClientTest, MessagesQueuedWhileTheRouterIsAwayLeaveInOrderOnceItIsBack)
{
    StartRouter();
    StartClient();
    Peer peer;
    OpenPeer("UUID(c0ffee00-0000-0000-0000-000000000003)", &peer);
    std::vector<std::string> &got = peer.got;
    CloudClientSession *session = peer.unitSession;

    CloudRouter_Close(&router);
    ASSERT_TRUE(RunUntil([&] { return Client()->linkUpSince == 0; }, 10000, 50));
    Confirmations confirmations;
    constexpr int kCount = 20;
    for (int i = 0; i < kCount; i++) {
        ComMessage *m = nullptr;
        ASSERT_EQ(CloudClientSession_CreateMessage(session, ComMessage_Type_Ack, "Queued", -1, &m), 0);
        ASSERT_EQ(Buffer_AddString(&m->body, ("m" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(CloudClientSession_SendMessage(session, m, 60000, 1, OnConfirm, &confirmations), 0);
        Pass(50);
    }
    RunFor(5000, 50);
    EXPECT_TRUE(got.empty());

    ASSERT_EQ(CloudRouter_Listen(&router), 0);
    // Passes as short as the main loop's: both links pass one frame per pass,
    // and the peer's confirms have a second to leave.
    EXPECT_TRUE(RunUntil([&] { return confirmations.confirmed == kCount; }, 30000, 10))
        << "got " << got.size() << ", confirmed " << confirmations.confirmed;
    ASSERT_EQ(got.size(), (size_t)kCount);
    for (int i = 0; i < kCount; i++)
        EXPECT_EQ(got[i], "m" + std::to_string(i) + std::string(1, '\0'));
    EXPECT_EQ(confirmations.timeouts, 0);

    wComDevice_DestroySession(peer.device, peer.session);
}

TEST_F(CloudClientTest, ARouterThatGoesAwayAndComesBackIsReconnectedAndGetsWhatWasQueued)
{
    StartRouter();
    StartClient();
    Peer peer;
    OpenPeer("UUID(c0ffee00-0000-0000-0000-000000000002)", &peer);
    std::vector<std::string> &got = peer.got;
    CloudClientSession *session = peer.unitSession;

    // The router goes away; the unit notices and keeps trying.
    CloudRouter_Close(&router);
    ASSERT_TRUE(RunUntil([&] { return Client()->linkUpSince == 0; }, 10000, 50));

    // Sent while the router is away, with tries to cover lost attempts.
    ComMessage *m = nullptr;
    ASSERT_EQ(CloudClientSession_CreateMessage(session, ComMessage_Type_Ack, "Queued", -1, &m), 0);
    ASSERT_EQ(Buffer_AddString(&m->body, "while away"), 0);
    Confirmations confirmations;
    ASSERT_EQ(CloudClientSession_SendMessage(session, m, 60000, 6, OnConfirm, &confirmations), 0);
    RunFor(10000, 50);
    EXPECT_TRUE(got.empty());

    // Back on the same port: the unit reconnects and what was queued arrives.
    ASSERT_EQ(CloudRouter_Listen(&router), 0);
    const uint64_t back = Now();
    ASSERT_TRUE(RunUntil([&] { return !got.empty() && confirmations.confirmed > 0; }, 30000, 50));
    EXPECT_EQ(got[0], std::string("while away", 11));
    EXPECT_EQ(confirmations.timeouts, 0);
    EXPECT_GE(router.accepted, 2u);
    // Heartbeats are answered again.
    EXPECT_TRUE(RunUntil([&] { return Client()->lastServerReply > back; }, 15000, 50));

    wComDevice_DestroySession(peer.device, peer.session);
}

// Noise, frames with bad CRCs or lengths, bodies that are no network header,
// an answer to nothing and a frame cut short: each is refused, the loop goes
// on, and the link serves heartbeats and "Data" afterwards.
TEST_F(CloudClientTest, GarbageFromTheRouterIsRefusedAndTheLinkRecovers)
{
    StartRouter();
    StartClient();
    SetCentralData(R"J({"name": "Unit"})J");
    ASSERT_TRUE(RunUntil([&] { return Client()->lastServerReply != 0; }, 3000, 50));

    int code = -1;
    std::string hex = Test_RunPython(
        std::string("import sys\nsys.path.insert(0, '") + VESK_SOURCE_DIR + "/tests/peers')\n" +
            R"PY(
import wcom_frames as F, wcom_network as N
out = bytearray([0x00, 0x11, 0xA9, 0xAD, 0xFE, 0x7F])
out += F.encode(0xFF, b'\x01\x00')                       # header cut after the first flags
bad = bytearray(F.encode(0xFF, b'\x01\x02\x03')); bad[3] ^= 1; out += bad     # head CRC
bad = bytearray(F.encode(0xFF, b'\x01\x02\x03')); bad[6] ^= 1; out += bad     # body CRC
head = bytes([0xFF, 0x02, 0x00]); crc = F.crc16_x25(head)
out += head + bytes([crc >> 8, crc & 0xFF])              # length 512
out += F.encode(0xFF, N.encode({"type": 200, "proto": 1}))                    # no such type
out += F.encode(0xFF, N.encode({"flags1": 0xFF, "type": 8})[:9])              # values missing
out += F.encode(0xFF, N.encode({"crypto_bits": 9, "type": 8}))                # crypto bits
unit = "a3d1e73300000000000002" + "42ac110007"
out += F.encode(0xFF, N.encode({"type": 9, "proto": 1, "id": ["UI16", 999], "sequence": ["UI64", 1],
    "network": ["UUID", "0511f1e811694bcba59ba6ef7c3eeb38"], "src": ["UUID", "53455256000000000000345a606ee010"],
    "dst": ["UUID", unit], "function": ["STRING", "Central"], "channel": ["UI8", 0],
    "method": ["STRING", "Heartbeat"], "payload": "010001"}))                    # an answer to nothing
out += F.encode(0xFF, N.encode({"type": 8, "proto": 1, "content": 2, "id": ["UI16", 5], "sequence": ["UI64", 2],
    "network": ["UUID", "0511f1e811694bcba59ba6ef7c3eeb38"], "dst": ["UUID", unit],
    "function": ["STRING", "Central"], "channel": ["UI8", 0], "method": ["STRING", "Ping"],
    "payload": "7b226e6f7420"}))                                                  # JSON cut short
for seed in (1, 2, 3):
    out += F.messy_stream(seed)
out += F.encode(0xFF, bytes(range(100)))[:40]            # cut short at the end
print(out.hex())
)PY",
        "", &code);
    ASSERT_EQ(code, 0) << hex;
    std::vector<uint8_t> garbage = Test_FromHex(hex.substr(0, hex.find('\n')));
    ASSERT_GT(garbage.size(), 100u);
    CloudRouter_SendRaw(&router, std::string(garbage.begin(), garbage.end()));

    // Every pass returns; the link may be dropped and made again.
    const uint64_t sent = Now();
    RunFor(20000, 50);
    EXPECT_TRUE(router.pendingRaw.empty());
    EXPECT_GE(CountLines("DataLink|DataLink Header CRC Failed!"), 1u);
    EXPECT_GE(CountLines("DataLink|DataLink Body CRC Failed"), 1u);

    // Afterwards the link serves heartbeats and "Data" again.
    router.central.answer = Bytes({1, 0, 1});
    const size_t uploads = router.central.uploads.size();
    EXPECT_TRUE(RunUntil([&] { return router.central.uploads.size() > uploads; }, 40000, 50));
    EXPECT_GT(Client()->lastServerReply, sent);
    ASSERT_FALSE(router.central.uploads.empty());
    EXPECT_EQ(router.central.uploads.back().body.substr(17), std::string("{\"name\": \"Unit\"}", 17));
}

}  // namespace

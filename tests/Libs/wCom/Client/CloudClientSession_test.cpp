// CloudClientSession: a protocol session on a cloud network, its messages,
// its service uuid and its JSON handler; and a request routed from the cloud
// router over the bus to a session the unit opened.

#include "tests/Libs/wCom/Client/CloudClientFixture.h"

#include "Libs/Buffer.h"
#include "Libs/JSON/JSON.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"

using namespace cloudtest;

namespace {

// Holds the network and session that Open creates, so a test body can reach both the cloud wrapper
// and the wCom session inside it. Both pointers stay null until Open has succeeded.
class CloudClientSessionTest : public CloudFixture {
protected:
    CloudClientNetwork *net = nullptr;
    CloudClientSession *session = nullptr;

    // Call it after StartClient: the null client argument makes CloudClient_NewNetwork work on the
    // global client. It returns void because gtest's ASSERT macros need that, and a failed one
    // leaves only this helper. Without a remote, a null pointer is passed on and the empty value
    // is not used.
    void Open(const char *function, const char *remote = nullptr)
    {
        const ComValue networkId = CloudRouter_Value("UUID(11111111-2222-3333-4444-555555555555)");
        ASSERT_EQ(CloudClient_NewNetwork(nullptr, &networkId, &net), 0);
        const ComValue f = CloudRouter_Value(function);
        const ComValue r = remote ? CloudRouter_Value(remote) : ComValue{};
        ASSERT_EQ(CloudClientNetwork_OpenSession(net, &f, nullptr, remote ? &r : nullptr, &session), 0);
    }
};

// Only the address of this stub matters: the test compares it with the hook and removes it before
// any work is done.
int Handler(void *, ComMessage *, json_t *, json_t **, uint64_t)
{
    return 0;
}

// One stub serves both NextMessage and MessageReceived, since the two hooks share this signature.
int Next(void *, ComMessage *, uint64_t)
{
    return 0;
}

TEST_F(CloudClientSessionTest, OnMessageSetsTheJsonHandlerAndClearsTheOtherHooks)
{
    StartClient(9);
    Open("STRING(Test)");
    wComUpperInterface &upper = session->session->upper;
    // Both hooks are set first, so that finding them null later proves OnMessage cleared them and
    // not that they were null from the start.
    upper.NextMessage = Next;
    upper.MessageReceived = Next;
    int user = 0;
    CloudClientSession_OnMessage(session, &user, Handler);
    EXPECT_EQ(upper.user, &user);
    EXPECT_EQ(upper.JSONMessageReceived, Handler);
    EXPECT_EQ(upper.NextMessage, nullptr);
    EXPECT_EQ(upper.MessageReceived, nullptr);
    // A null handler unregisters, and the user pointer goes with it.
    CloudClientSession_OnMessage(session, nullptr, nullptr);
    EXPECT_EQ(upper.user, nullptr);
    EXPECT_EQ(upper.JSONMessageReceived, nullptr);
    CloudClientSession_OnMessage(nullptr, &user, Handler);  // no session: nothing
    EXPECT_EQ(CloudClientSession_Work(session), 0);
}

TEST_F(CloudClientSessionTest, SetUtilizerParsesTheServiceUuid)
{
    StartClient(9);
    Open("STRING(Test)");
    EXPECT_EQ(CloudClientSession_SetUtilizer(session, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"), 0);
    // A uuid's text is 36 characters and a terminator, so 40 bytes are enough.
    char text[40];
    uuid_ToString(uuid_GetData(&session->session->type), text);
    EXPECT_STREQ(text, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");

    // Dropping earlier log lines ties the count of one below to the failed parse alone.
    g_TestLog_TagLines.clear();
    EXPECT_EQ(CloudClientSession_SetUtilizer(session, "not-a-uuid"), -1);
    EXPECT_EQ(CountLines("CloudClientSession|uuid_Parse(not-a-uuid) failed: "), 1u);
    uuid_ToString(uuid_GetData(&session->session->type), text);
    EXPECT_STREQ(text, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9") << "unchanged";

    // A wrapper without an inner session gives 1, as a null wrapper does, which keeps "nothing to
    // set" apart from the -1 of a uuid that does not parse.
    CloudClientSession empty{};
    EXPECT_EQ(CloudClientSession_SetUtilizer(&empty, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"), 1);
    EXPECT_EQ(CloudClientSession_SetUtilizer(nullptr, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"), 1);
}

TEST_F(CloudClientSessionTest, MessagesGoToTheRemoteAndARefusedOneStaysTheCallers)
{
    StartClient(9);
    Open("STRING(Test)", "UUID(99999999-0000-0000-0000-000000000009)");
    ComMessage *m = nullptr;
    // The size of 4 fixes the body's capacity: the UInt32 below fills all four bytes, so the
    // single byte after it is refused.
    ASSERT_EQ(CloudClientSession_CreateMessage(session, ComMessage_Type_Request, "Ping", 4, &m), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, (uint32_t)ComMessage_Type_Request);
    EXPECT_STREQ(ComValue_ToString(&m->dst), "UUID(99999999-0000-0000-0000-000000000009)");
    EXPECT_STREQ(ComValue_ToString(&m->method), "STRING(Ping)");
    EXPECT_STREQ(ComValue_ToString(&m->function), "STRING(Test)");
    EXPECT_EQ(m->body.capacity, 4u);
    EXPECT_EQ(Buffer_AddUInt32(&m->body, 7), 0);
    EXPECT_NE(Buffer_AddUInt8(&m->body, 1), 0) << "fixed body";

    EXPECT_EQ(CloudClientSession_SendMessage(session, m, 1000, 1, nullptr, nullptr), 0);
    // The message is still read here after the hand-over; no loop pass has run in between.
    EXPECT_EQ(m->state, (uint32_t)ComMessage_State_ENQUEUED);
    // Handed over once; a second time is refused and nothing changes.
    EXPECT_EQ(CloudClientSession_SendMessage(session, m, 1000, 1, nullptr, nullptr), -1);

    // Starts null and must still be null at the end, which shows that neither failed create stored
    // a message.
    ComMessage *none = nullptr;
    EXPECT_EQ(CloudClientSession_CreateMessage(nullptr, ComMessage_Type_Request, "Ping", 0, &none), -1);
    EXPECT_EQ(CloudClientSession_SendMessage(nullptr, m, 1000, 1, nullptr, nullptr), -1);
    std::string longMethod(200, 'x');
    EXPECT_EQ(CloudClientSession_CreateMessage(session, ComMessage_Type_Request, longMethod.c_str(), 0, &none), -1);
    EXPECT_EQ(none, nullptr);
}

// Sessions spawned from a cloud session (as modules spawn theirs from the
// core session) end with it; the fixture's teardown sees nothing left.
TEST_F(CloudClientSessionTest, SpawnedSessionsEndWithTheirCloudSession)
{
    StartClient(9);
    Open("STRING(Core)");
    const ComValue a = CloudRouter_Value("STRING(Shell)");
    const ComValue b = CloudRouter_Value("STRING(Log)");
    const ComValue c = CloudRouter_Value("UI8(1)");
    wComSession *shell = nullptr, *log = nullptr, *grandchild = nullptr;
    ASSERT_EQ(wComSession_Spawn(session->session, nullptr, nullptr, &a, nullptr, &shell), 0);
    ASSERT_EQ(wComSession_Spawn(session->session, nullptr, nullptr, &b, nullptr, &log), 0);
    // Spawned from shell and not from the cloud session, so closing the latter must reach two
    // levels down.
    ASSERT_EQ(wComSession_Spawn(shell, nullptr, nullptr, &c, nullptr, &grandchild), 0);
    // Four sessions: the cloud session, shell, log and grandchild.
    EXPECT_EQ(net->device->sessions.count, 4);

    // One owner gives its session back first, as it should; the rest go with
    // the parent.
    wComSession_Unspawn(session->session, log);
    EXPECT_EQ(net->device->sessions.count, 3);
    // Takes the remaining three at once, so shell and grandchild must not be used after this call.
    CloudClientNetwork_CloseSession(net, session);
    EXPECT_EQ(net->device->sessions.count, 0);
}

// ---- a request from the cloud --------------------------------------------------------

struct Served {
    int calls = 0;
    std::string body;
    std::string src;
    void *user = nullptr;
};
// Shared by Serve and the test, because Serve's user pointer is itself under test; the test resets
// it before use.
Served s_Served;

// Records what arrived, then echoes the body as a string. The return value and the reply come back
// to the caller as "code" and "data".
int Serve(void *user, ComMessage *message, json_t *body, json_t **reply, uint64_t)
{
    s_Served.calls++;
    s_Served.user = user;
    s_Served.src = ComValue_ToString(&message->src);
    // Compact output with sorted keys gives one fixed text for a given object, so the test can
    // compare strings.
    char *text = json_dumps(body, JSON_COMPACT | JSON_SORT_KEYS);
    s_Served.body = text ? text : "";
    Jansson_config_free(text);
    *reply = json_pack("{s:s}", "echo", s_Served.body.c_str());
    return 7;
}

struct Answer {
    int responses = 0;
    std::string body;
};

// Counts responses only; a timeout or error leaves the count at zero and the test's wait runs out.
// An answer without readable JSON counts too, with an empty body, and json_decref accepts the null
// value.
int OnAnswer(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
{
    auto *a = (Answer *)user;
    if (event == ComMessage_Event_RESPONSE && answer) {
        a->responses++;
        json_t *v = ComMessage_ReadJSON(answer);
        char *text = v ? json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
        a->body = text ? text : "";
        Jansson_config_free(text);
        json_decref(v);
    }
    return 0;
}

TEST_F(CloudClientSessionTest, ARequestFromTheRouterReachesTheOpenedSessionAndIsAnswered)
{
    StartRouter();
    StartClient();
    Open("STRING(Test)");
    int user = 0;
    CloudClientSession_OnMessage(session, &user, Serve);
    s_Served = Served{};

    // A client of the cloud in the same network, calling the unit by its id.
    const ComValue networkId = CloudRouter_Value("UUID(11111111-2222-3333-4444-555555555555)");
    const ComValue caller = CloudRouter_Value("UUID(c0ffee00-0000-0000-0000-000000000001)");
    const ComValue function = CloudRouter_Value("STRING(Test)");
    const ComValue unit = CloudRouter_Value(kUnitId);
    wComDevice *device = nullptr;
    ASSERT_EQ(CloudRouter_AddDevice(&router, &networkId, &caller, &device), 0);
    wComSession *remote = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(device, nullptr, &function, nullptr, &unit, &remote), 0);

    // Waits for the link first, so the request's 3000 ms are not spent on connecting.
    ASSERT_TRUE(RunUntil([&] { return CloudRouter_Connected(&router); }, 2000));
    json_t *args = json_pack("{s:i}", "x", 1);
    ComMessage *request = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(remote, nullptr, ComMessage_Type_Request, "Ping", args, &request), 0);
    // The test drops its own reference once the message has been created from the arguments.
    json_decref(args);
    Answer answer;
    // The callback writes into this local answer, so the test waits below for as long as the
    // request may run.
    ASSERT_EQ(wComSession_SendMessage(remote, request, 3000, 1, OnAnswer, &answer), 0);

    EXPECT_TRUE(RunUntil([&] { return answer.responses > 0; }, 3000));
    EXPECT_EQ(s_Served.calls, 1);
    EXPECT_EQ(s_Served.user, &user);
    EXPECT_EQ(s_Served.src, "UUID(c0ffee00-0000-0000-0000-000000000001)");
    EXPECT_EQ(s_Served.body, "{\"x\":1}");
    // The arguments {"x":1} reach Serve, which packs their text under "echo" and returns 7. The
    // inner quotes are escaped because the echo is a string, not a nested object.
    EXPECT_EQ(answer.body, "{\"code\":7,\"data\":{\"echo\":\"{\\\"x\\\":1}\"}}");

    wComDevice_DestroySession(device, remote);
}

}  // namespace

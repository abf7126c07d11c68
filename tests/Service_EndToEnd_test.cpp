// The road of one request to a service, end to end between two protocol
// stacks joined in memory (tests/Libs/wCom/wComTestPair.h): a client's
// request travels in its wire form through network layer, transport and
// device to the unit's session, whose child for the service's uuid hands it
// to the service framework (Service_MessageReceived): the decryption test,
// the authorisation, the framework's own "read_config" and "write_config",
// and the service's own methods. The reply {"code", "data"} comes back the
// same road and is read from the client's request callback. Plain requests
// are refused; encrypted ones go through a real encrypted sub-session that
// the client opens with "Encrypt" (RSA keys of both ends in the certificate
// folder, as the authentication client loads them).

#include "Libs/Services/Services.h"

#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"
#include "VeskCore.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace wcomtest;

constexpr const char kServiceUuid[] = "5a0e7c4e-2f1b-4d8e-9a31-0c7d2e6b9f10";

std::string Dump(const json_t *value)
{
    if (!value)
        return "";
    char *text = json_dumps(value, JSON_COMPACT | JSON_SORT_KEYS);
    std::string s = text ? text : "";
    // The text comes from the JSON library's allocator (WAllocator).
    json_malloc_t allocate = nullptr;
    json_free_t release = nullptr;
    json_get_alloc_funcs(&allocate, &release);
    if (text)
        release(text);
    return s;
}

// What the client's request saw.
struct Outcome {
    int responses = 0;
    int removed = 0;
    std::string reply;  // the answer's JSON body, compact with sorted keys
};

int OnEvent(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
{
    auto *o = (Outcome *)user;
    if (event == ComMessage_Event_RESPONSE && answer) {
        o->responses++;
        json_t *body = ComMessage_ReadJSON(answer);
        o->reply = Dump(body);
        json_decref(body);
    }
    if (event == ComMessage_Event_REMOVED)
        o->removed++;
    return 0;
}

// The service keeps what it is configured with.
int s_Configures = 0;
json_t *Configure(void *, json_t *settings)
{
    s_Configures++;
    return settings;
}

// What the service's own handler was given.
struct Handled {
    int calls = 0;
    std::string method;
    std::string body;
    uint8_t rsaDecrypted = 0;
    uint8_t aesDecrypted = 0;
};
Handled s_Handled;
// What the service's own handler answers: its result, and whether it replies.
int s_ReceivedResult = 7;
bool s_ReceivedReplies = true;

int ServiceReceived(void *, ComMessage *message, json_t *body, json_t **reply, uint64_t)
{
    s_Handled.calls++;
    s_Handled.method = message->method.type == ComValue_Type_STRING ? message->method.value.string : "";
    s_Handled.body = Dump(body);
    s_Handled.rsaDecrypted = message->cryptography.RSA_Decrypted;
    s_Handled.aesDecrypted = message->cryptography.AES_Decrypted;
    if (s_ReceivedReplies)
        *reply = json_pack("{s:s}", "answered", s_Handled.method.c_str());
    return s_ReceivedResult;
}

// Scopes the ownership module was asked for.
std::vector<int> s_Scopes;
int s_Allow = 1;
int AuthorizeHook(const ComMessage *, int scope)
{
    s_Scopes.push_back(scope);
    return s_Allow;
}

class ServiceEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        fs::remove_all("apps");
        s_Handled = Handled{};
        s_Scopes.clear();
        s_Allow = 1;
        g_OwnerTrust_AuthorizeHook = AuthorizeHook;
        live = g_WAllocator_Test.live;

        pair.Start();
        // The service, as the registry makes it; without a core session its
        // own session is the one spawned below on the unit's session.
        ASSERT_EQ(Service_InitializePtr(kServiceUuid, "Calendar", "0000000", 1, &service), 0);
        service->received = ServiceReceived;
        ComValue channel = ServiceChannel();
        ASSERT_EQ(wComSession_Spawn(pair.b.session, Service_SESSION_TYPE, nullptr, &channel, nullptr, &unitSide), 0);
        unitSide->upper.user = service;
        unitSide->upper.JSONMessageReceived = Service_MessageReceived;
        service->session = unitSide;
        // The client addresses the same function and channel.
        ASSERT_EQ(wComSession_Spawn(pair.a.session, Service_SESSION_TYPE, nullptr, &channel, nullptr, &clientSide), 0);
        Settle();
    }

    void TearDown() override
    {
        if (service) {
            // The sessions belong to the stacks here, not to the service.
            service->session = nullptr;
            Service_DisposePtr(&service);
        }
        wComSession_Unspawn(pair.a.session, clientSide);
        wComSession_Unspawn(pair.b.session, unitSide);
        pair.Stop();
        EXPECT_EQ(g_WAllocator_Test.live, live);
        g_OwnerTrust_AuthorizeHook = nullptr;
        VLog_Shutdown();
    }

    static ComValue ServiceChannel()
    {
        ComValue v{};
        EXPECT_GT(ComValue_Parse((std::string("UUID(") + kServiceUuid + ")").c_str(), &v), 0);
        return v;
    }

    // Lets the keep-alives of fresh sessions pass.
    void Settle()
    {
        pair.Run([] { return false; }, 30, 10);
    }

    // Sends a message of the type with the method and JSON body from the
    // client and runs the pair until it has left the client's queue.
    Outcome Send(uint32_t type, const char *method, const char *body)
    {
        Outcome outcome;
        json_t *value = json_loads(body, 0, nullptr);
        EXPECT_NE(value, nullptr) << body;
        ComValue dst = Uuid(0x40);
        ComMessage *m = nullptr;
        EXPECT_EQ(wComSession_CreateJSONMessage(clientSide, &dst, type, method, value, &m), 0);
        json_decref(value);
        if (!m)
            return outcome;
        EXPECT_EQ(wComSession_SendMessage(clientSide, m, 2000, 1, OnEvent, &outcome), 0);
        EXPECT_TRUE(pair.Run([&] { return outcome.removed > 0; }, 5000, 1));
        return outcome;
    }

    Outcome Request(const char *method, const char *body = "{}")
    {
        return Send(ComMessage_Type_Request, method, body);
    }

    Pair pair;
    Service *service = nullptr;
    wComSession *unitSide = nullptr;
    wComSession *clientSide = nullptr;
    int32_t live = 0;
};

// ---- requests that did not arrive encrypted --------------------------------------------------------

TEST_F(ServiceEndToEndTest, ARequestThatDidNotArriveEncryptedIsRefused)
{
    const std::string before = Test_ReadFile(std::string("apps/") + kServiceUuid + "/config.json");
    ASSERT_FALSE(before.empty());
    struct Row {
        const char *method;
        const char *body;
    };
    const Row rows[] = {
        {"read_config", "{}"},
        {"write_config", R"({"zone": "north"})"},
        {"calendar_list", R"({"from": 1})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.method);
        Outcome o = Request(row.method, row.body);
        EXPECT_EQ(o.responses, 1);
        EXPECT_EQ(o.reply, R"({"code":-1})");
    }
    // Refused before authorisation and before anything was handled or stored.
    EXPECT_TRUE(s_Scopes.empty());
    EXPECT_EQ(s_Handled.calls, 0);
    EXPECT_EQ(Test_ReadFile(std::string("apps/") + kServiceUuid + "/config.json"), before);
}

TEST_F(ServiceEndToEndTest, ThePublicMethodStillNeedsEncryption)
{
    service->publicMethod = "info";
    Outcome o = Request("info");
    EXPECT_EQ(o.reply, R"({"code":-1})");
    EXPECT_EQ(s_Handled.calls, 0);
}

TEST_F(ServiceEndToEndTest, OnlyRequestsAreAnswered)
{
    // An unacknowledged message reaches the framework too, and is refused
    // the same way, but nothing comes back.
    Outcome o = Send(ComMessage_Type_UnAck, "read_config", "{}");
    EXPECT_EQ(o.responses, 0);
    EXPECT_EQ(s_Handled.calls, 0);
}


// ---- requests through an encrypted sub-session ---------------------------------------------------

// The requests as they arrived at the unit's network layer.
struct WireRequest {
    uint8_t aesEncrypted;
    uint8_t rsaEncrypted;
    std::string body;
};
std::vector<WireRequest> s_Wire;

int TapAtUnit(void *user, ComMessage *m, uint64_t now)
{
    if (m->type == ComMessage_Type_Request)
        s_Wire.push_back({m->cryptography.AES_Encrypted, m->cryptography.RSA_Encrypted, Unread(m)});
    return wComTransport_MessageReceived(user, m, now);
}

class ServiceEndToEndEncryptedTest : public ::testing::Test {
protected:
    static TestKey s_keyA, s_keyB;

    static void SetUpTestSuite()
    {
        MakeNodeKeys(s_keyA, s_keyB);
    }
    static void TearDownTestSuite()
    {
        DisposeKeys({&s_keyA, &s_keyB});
    }

    void SetUp() override
    {
        ClearKeys();
        InstallKey(s_keyA);
        InstallKey(s_keyB);
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        fs::remove_all("apps");
        s_Handled = Handled{};
        s_Scopes.clear();
        s_Allow = 1;
        s_Configures = 0;
        s_ReceivedResult = 7;
        s_ReceivedReplies = true;
        g_OwnerTrust_AuthorizeHook = AuthorizeHook;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        pair.Start();
        s_Wire.clear();
        pair.b.network.upper.MessageReceived = TapAtUnit;

        ASSERT_EQ(Service_InitializePtr(kServiceUuid, "Calendar", "0000000", 1, &service), 0);
        service->received = ServiceReceived;
        service->configure = Configure;
        ComValue channel{};
        ASSERT_GT(ComValue_Parse((std::string("UUID(") + kServiceUuid + ")").c_str(), &channel), 0);
        ASSERT_EQ(wComSession_Spawn(pair.b.session, Service_SESSION_TYPE, nullptr, &channel, nullptr, &unitSide), 0);
        unitSide->upper.user = service;
        unitSide->upper.JSONMessageReceived = Service_MessageReceived;
        service->session = unitSide;

        // The client's session for the service, addressed to the unit, asks
        // for its encrypted sub-session.
        const ComValue function = Str("Test");
        ASSERT_EQ(wComDevice_CreateSession(pair.a.device, nullptr, &function, &channel, &pair.b.device->deviceID,
                                           &clientSide),
                  0);
        ASSERT_EQ(wComSession_Encrypt(clientSide), 0);
        ASSERT_TRUE(pair.Run([&] { return clientSide->encryptionState == wComSession_Encryption_Encrypted; }, 2000,
                             5));
        ASSERT_NE(clientSide->encryptedSession, nullptr);
    }

    void TearDown() override
    {
        if (service) {
            service->session = nullptr;
            Service_DisposePtr(&service);
        }
        if (rsaSide)
            wComDevice_DestroySession(pair.a.device, rsaSide);
        if (clientSide)
            wComDevice_DestroySession(pair.a.device, clientSide);
        if (unitSide)
            wComSession_Unspawn(pair.b.session, unitSide);
        // Sub-sessions still listed go with their devices' sessions.
        pair.DestroyOtherSessions();
        Auth_Client_DisposeGlobal();
        // The authentication client's task is only marked; a fresh worker frees it.
        (void)StateMachineWorker_Initialize();
        pair.Stop();
        StateMachineWorker_Dispose();
        g_OwnerTrust_AuthorizeHook = nullptr;
        VLog_Shutdown();
    }

    Outcome Request(const char *method, const char *body = "{}")
    {
        Outcome outcome;
        json_t *value = json_loads(body, 0, nullptr);
        EXPECT_NE(value, nullptr) << body;
        ComMessage *m = nullptr;
        EXPECT_EQ(wComSession_CreateJSONMessage(clientSide, nullptr, ComMessage_Type_Request, method, value, &m), 0);
        json_decref(value);
        if (!m)
            return outcome;
        EXPECT_EQ(wComSession_SendMessage(clientSide, m, 3000, 1, OnEvent, &outcome), 0);
        EXPECT_TRUE(pair.Run([&] { return outcome.removed > 0; }, 1000, 5));
        return outcome;
    }

    // A request whose body is sealed with the unit's public key, sent from a
    // plain session of the client (no sub-session): the unit's session
    // decrypts it with the device key.
    Outcome RsaRequest(const char *method, const char *body)
    {
        Outcome outcome;
        if (!rsaSide) {
            ComValue channel{};
            EXPECT_GT(ComValue_Parse((std::string("UUID(") + kServiceUuid + ")").c_str(), &channel), 0);
            const ComValue function = Str("Test");
            EXPECT_EQ(wComDevice_CreateSession(pair.a.device, nullptr, &function, &channel, &pair.b.device->deviceID,
                                               &rsaSide),
                      0);
            if (!rsaSide)
                return outcome;
        }
        json_t *value = json_loads(body, 0, nullptr);
        EXPECT_NE(value, nullptr) << body;
        ComMessage *m = nullptr;
        EXPECT_EQ(wComSession_CreateJSONMessage(rsaSide, nullptr, ComMessage_Type_Request, method, value, &m), 0);
        json_decref(value);
        if (!m)
            return outcome;
        uint8_t sealed[256];
        uint32_t n = sizeof sealed;
        EXPECT_EQ(ComKey_Encrypt(s_keyB.pub, m->body.memory, m->body.written, sealed, &n), 0);
        Buffer_Reset(&m->body);
        EXPECT_EQ(Buffer_AddBuffer(&m->body, sealed, n), 0);
        m->cryptography.RSA_Encrypted = 1;
        EXPECT_EQ(wComSession_SendMessage(rsaSide, m, 3000, 1, OnEvent, &outcome), 0);
        EXPECT_TRUE(pair.Run([&] { return outcome.removed > 0; }, 1000, 5));
        return outcome;
    }

    std::string StoredConfig()
    {
        return Test_ReadFile(std::string("apps/") + kServiceUuid + "/config.json");
    }

    Pair pair;
    Service *service = nullptr;
    wComSession *unitSide = nullptr;
    wComSession *clientSide = nullptr;
    wComSession *rsaSide = nullptr;
};

TestKey ServiceEndToEndEncryptedTest::s_keyA;
TestKey ServiceEndToEndEncryptedTest::s_keyB;

TEST_F(ServiceEndToEndEncryptedTest, TheFrameworkAnswersReadAndWriteConfig)
{
    Outcome o = Request("read_config");
    EXPECT_EQ(o.responses, 1);
    EXPECT_EQ(o.reply, R"({"code":0,"data":{}})");
    EXPECT_EQ(s_Scopes, std::vector<int>{0});

    o = Request("write_config", R"({"zone": "north", "rooms": [1, 2]})");
    EXPECT_EQ(o.reply, R"({"code":0,"data":{"rooms":[1,2],"zone":"north"}})");
    EXPECT_EQ(s_Configures, 1);
    // The settings are stored in the service's file.
    json_t *stored = json_loads(StoredConfig().c_str(), 0, nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(Dump(json_object_get(stored, "app")), R"({"rooms":[1,2],"zone":"north"})");
    json_decref(stored);

    // A patch merges into what is there.
    o = Request("write_config", R"({"zone": "south"})");
    EXPECT_EQ(o.reply, R"({"code":0,"data":{"rooms":[1,2],"zone":"south"}})");
    o = Request("read_config");
    EXPECT_EQ(o.reply, R"({"code":0,"data":{"rooms":[1,2],"zone":"south"}})");
    // The service's own handler saw none of it.
    EXPECT_EQ(s_Handled.calls, 0);

    // Every request crossed the wire encrypted.
    ASSERT_EQ(s_Wire.size(), 4u);
    for (const WireRequest &w : s_Wire) {
        EXPECT_EQ(w.aesEncrypted, 1);
        EXPECT_EQ(w.body.find("zone"), std::string::npos);
    }
}

TEST_F(ServiceEndToEndEncryptedTest, OtherMethodsReachTheServiceWithTheirBody)
{
    Outcome o = Request("calendar_list", R"({"from": 1, "to": "2026-02-01"})");
    EXPECT_EQ(o.responses, 1);
    EXPECT_EQ(o.reply, R"({"code":7,"data":{"answered":"calendar_list"}})");
    EXPECT_EQ(s_Handled.calls, 1);
    EXPECT_EQ(s_Handled.method, "calendar_list");
    EXPECT_EQ(s_Handled.body, R"({"from":1,"to":"2026-02-01"})");
}

TEST_F(ServiceEndToEndEncryptedTest, AnUnauthorisedRequestGetsMinus403)
{
    s_Allow = 0;
    struct Row {
        const char *method;
        const char *body;
    };
    const Row rows[] = {{"read_config", "{}"}, {"write_config", R"({"zone": "x"})"}, {"calendar_list", "{}"}};
    const std::string before = StoredConfig();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.method);
        Outcome o = Request(row.method, row.body);
        EXPECT_EQ(o.reply, R"({"code":-403})");
    }
    EXPECT_EQ(s_Scopes, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(s_Handled.calls, 0);
    EXPECT_EQ(s_Configures, 0);
    EXPECT_EQ(StoredConfig(), before);
}

TEST_F(ServiceEndToEndEncryptedTest, AnOwnerOnlyServiceAsksForTheOwnerScope)
{
    service->ownerOnly = 1;
    s_Allow = 0;
    EXPECT_EQ(Request("read_config").reply, R"({"code":-403})");
    s_Allow = 1;
    EXPECT_EQ(Request("read_config").reply, R"({"code":0,"data":{}})");
    EXPECT_EQ(s_Scopes, (std::vector<int>{1, 1}));
}

TEST_F(ServiceEndToEndEncryptedTest, ThePublicMethodNeedsNoAuthorisation)
{
    service->publicMethod = "info";
    s_Allow = 0;
    Outcome o = Request("info", R"({"v": 1})");
    EXPECT_EQ(o.reply, R"({"code":7,"data":{"answered":"info"}})");
    EXPECT_TRUE(s_Scopes.empty());
    // Every other method still does.
    EXPECT_EQ(Request("calendar_list").reply, R"({"code":-403})");
    EXPECT_EQ(s_Scopes, std::vector<int>{0});
}

TEST_F(ServiceEndToEndEncryptedTest, ARequestEncryptedToTheDeviceKeyIsServed)
{
    Outcome o = RsaRequest("write_config", R"({"zone": "east"})");
    EXPECT_EQ(o.responses, 1);
    EXPECT_EQ(o.reply, R"({"code":0,"data":{"zone":"east"}})");
    o = RsaRequest("calendar_list", R"({"from": 2})");
    EXPECT_EQ(o.reply, R"({"code":7,"data":{"answered":"calendar_list"}})");
    EXPECT_EQ(s_Handled.body, R"({"from":2})");
    EXPECT_EQ(s_Handled.rsaDecrypted, 1);
    EXPECT_EQ(s_Handled.aesDecrypted, 0);
    EXPECT_EQ(s_Scopes, (std::vector<int>{0, 0}));

    // Both crossed the wire sealed, without the sub-session.
    ASSERT_EQ(s_Wire.size(), 2u);
    for (const WireRequest &w : s_Wire) {
        EXPECT_EQ(w.rsaEncrypted, 1);
        EXPECT_EQ(w.aesEncrypted, 0);
        EXPECT_EQ(w.body.find("from"), std::string::npos);
        EXPECT_EQ(w.body.find("zone"), std::string::npos);
    }
}

TEST_F(ServiceEndToEndEncryptedTest, RepliesFollowTheResultAndTheData)
{
    struct Row {
        const char *name;
        int result;
        bool replies;
        int responses;
        const char *reply;
    };
    const Row rows[] = {
        {"result and data", 5, true, 1, R"({"code":5,"data":{"answered":"calendar_list"}})"},
        {"data with result 0", 0, true, 1, R"({"code":0,"data":{"answered":"calendar_list"}})"},
        {"a failure without data", -9, false, 1, R"({"code":-9})"},
        // Nothing to say: nothing is sent, and the request runs out.
        {"result 0 without data", 0, false, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        s_ReceivedResult = row.result;
        s_ReceivedReplies = row.replies;
        Outcome o = Request("calendar_list");
        EXPECT_EQ(o.responses, row.responses);
        EXPECT_EQ(o.reply, row.reply);
    }
}

TEST_F(ServiceEndToEndEncryptedTest, WriteConfigWithoutAConfigureCallbackAnswersMinusOne)
{
    service->configure = nullptr;
    const std::string before = StoredConfig();
    EXPECT_EQ(Request("write_config", R"({"zone": "west"})").reply, R"({"code":-1})");
    EXPECT_EQ(StoredConfig(), before);
    // Reading needs no callback.
    EXPECT_EQ(Request("read_config").reply, R"({"code":0,"data":{}})");
    EXPECT_EQ(s_Handled.calls, 0);
}

TEST_F(ServiceEndToEndEncryptedTest, ADisposedServiceIsNoLongerReachedThroughItsSession)
{
    ASSERT_EQ(Request("read_config").reply, R"({"code":0,"data":{}})");
    // The record goes while its session stays on the stack (no core here to
    // unspawn it): later requests must not reach the freed record.
    Service_DisposePtr(&service);
    EXPECT_EQ(unitSide->upper.user, nullptr);
    EXPECT_EQ(unitSide->upper.JSONMessageReceived, nullptr);
    Outcome o = Request("read_config");
    EXPECT_EQ(o.removed, 1);
    EXPECT_EQ(o.reply.find("data"), std::string::npos);
    o = Request("calendar_list");
    EXPECT_EQ(o.reply.find("answered"), std::string::npos);
    EXPECT_EQ(s_Handled.calls, 0);
}

}  // namespace

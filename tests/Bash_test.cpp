// Bash: running a command and collecting its output, the request handler's
// gatekeeping, and a "run" end to end from a second protocol stack to the
// "STRING(BASH)" session spawned from a core session, and the reply back.

#include "Bash.h"

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/wComSession_Encrypt.h"
#include "Libs/wCom/wComSession_Signed.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "VeskCore.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace wcomtest;

namespace {

const uint8_t kOwner[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8,
                            0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0};
// Holds a share grant: allowed for ordinary use, not for administration.
const uint8_t kShare[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                            0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};

std::vector<int> s_ScopesAsked;

int Authorize(const ComMessage *m, int scope)
{
    s_ScopesAsked.push_back(scope);
    if (!m || !m->cryptography.RSA_Validated)
        return 0;
    if (std::memcmp(m->cryptography.signer, kOwner, 16) == 0)
        return 1;
    return scope == 0 && std::memcmp(m->cryptography.signer, kShare, 16) == 0;
}

std::string Dump(json_t *value)
{
    if (!value)
        return "";
    char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string s = text ? text : "";
    WAllocator_Free(text);
    return s;
}

// Runs a command and gives its output as a string ("(none)" for no text).
std::string RunText(const char *command)
{
    char *out = Bash_Run(command);
    if (!out)
        return "(none)";
    std::string s(out);
    WAllocator_Free(out);
    return s;
}

class Bash : public ::testing::Test {
protected:
    static Bash *s_Current;

    Pair pair;
    CloudClientSession core{};
    bool arriveDecrypted = true;
    const uint8_t *arriveSigner = kOwner;

    // Keys of the real encrypted exchange: the two devices' and the owner's.
    static TestKey s_keyA, s_keyB, s_keyOwner;

    // The holder is allocated once per process, before any test counts blocks.
    static void SetUpTestSuite()
    {
        g_VeskCore.session = nullptr;
        EXPECT_EQ(Bash_Init(), 0);
        PutWrapKey();
        MakeKey(s_keyA, IdText(Uuid(0x10)), 1);
        MakeKey(s_keyB, IdText(Uuid(0x40)), 1);
        char owner[37];
        uuid_ToString(kOwner, owner);
        MakeKey(s_keyOwner, owner, 1);
    }
    static void TearDownTestSuite()
    {
        DisposeKey(s_keyA);
        DisposeKey(s_keyB);
        DisposeKey(s_keyOwner);
    }

    void SetUp() override
    {
        s_Current = this;
        s_ScopesAsked.clear();
        (void)std::remove("ran");
        g_OwnerTrust_AuthorizeHook = Authorize;
        pair.Start();
        pair.b.network.upper.MessageReceived = Arrive;
        core.alive = 1;
        core.session = pair.b.session;
    }

    void TearDown() override
    {
        // The sessions end with the core session; here that is the test's.
        while (pair.b.session->children.first)
            wComSession_Unspawn(pair.b.session,
                                (wComSession *)pair.b.session->children.first->item);
        Bash_Dispose();
        g_VeskCore.session = nullptr;
        pair.Stop();
        (void)std::remove("ran");
        s_Current = nullptr;
    }

    static int Arrive(void *transport, ComMessage *m, uint64_t now)
    {
        Bash *f = s_Current;
        if (f->arriveDecrypted)
            m->cryptography.AES_Decrypted = 1;
        if (f->arriveSigner) {
            m->cryptography.RSA_Validated = 1;
            std::memcpy(m->cryptography.signer, f->arriveSigner, 16);
        }
        return wComTransport_MessageReceived(transport, m, now);
    }

    // Sends a request on the BASH channel from the other node and runs until
    // the answer is back. Returns the answer's text {"code", "data"}.
    std::string Ask(const char *method, json_t *body)
    {
        const ComValue dst = Uuid(0x40);
        ComMessage *m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(pair.a.device, ComMessage_Type_Request, -1, &m));
        if (!m) {
            json_decref(body);
            return "(not sent)";
        }
        m->dst = dst;
        m->function = Str("Test");
        m->channel = Str("BASH");
        EXPECT_EQ(0, ComMessage_SetMethodString(m, method));
        EXPECT_EQ(0, ComMessage_SetJSON(m, body));
        json_decref(body);
        EventLog log;
        EXPECT_EQ(0, ComMessage_SetCallback(m, LogEvent, &log));
        EXPECT_EQ(0, wComDevice_SendMessage(pair.a.device, m, 2000, 1));
        const bool answered = pair.Run([&] { return log.First(ComMessage_Event_RESPONSE) != nullptr; }, 500);
        for (LinkedListNode *n = pair.a.transport.queue.first; n; n = n->next)
            (void)ComMessage_RemoveCallback((ComMessage *)n->item, &log);
        if (!answered)
            return "(no answer)";
        std::string text = log.First(ComMessage_Event_RESPONSE)->answer;
        return std::string(text.c_str());  // the JSON text ends at its NUL
    }
};

Bash *Bash::s_Current = nullptr;
TestKey Bash::s_keyA, Bash::s_keyB, Bash::s_keyOwner;

// What crossed the wire into a node's network layer.
struct WireMessage {
    bool toB;
    uint32_t type;
    std::string method;
    ComMessage_Cryptography crypto;
    std::string body;
};
std::vector<WireMessage> s_Wire;

int TapAtA(void *transport, ComMessage *m, uint64_t now)
{
    s_Wire.push_back({false, m->type, m->method.type == ComValue_Type_STRING ? m->method.value.string : "",
                      m->cryptography, Unread(m)});
    return wComTransport_MessageReceived(transport, m, now);
}

int TapAtB(void *transport, ComMessage *m, uint64_t now)
{
    s_Wire.push_back({true, m->type, m->method.type == ComValue_Type_STRING ? m->method.value.string : "",
                      m->cryptography, Unread(m)});
    return wComTransport_MessageReceived(transport, m, now);
}

// ---- running ----------------------------------------------------------------

TEST_F(Bash, RunCollectsStandardOutput)
{
    std::string numbers;
    for (int i = 1; i <= 1500; i++)
        numbers += std::to_string(i) + "\n";
    const struct {
        const char *name;
        const char *command;
        std::string output;
    } rows[] = {
        {"one line", "echo hello", "hello\n"},
        {"nothing written", "true", ""},
        {"a line longer than one read", "printf '%0300d' 0", std::string(300, '0')},
        {"output past several doublings", "seq 1 1500", numbers},
        {"standard error is not collected", "echo out; echo err 1>&2", "out\n"},
        {"a failing command still answers", "echo partial; exit 3", "partial\n"},
        {"UTF-8 kept", "printf 'caf\\303\\251\\n'", "caf\xc3\xa9\n"},
        {"bytes JSON cannot carry", "printf '\\377ok\\n'", "?ok\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RunText(row.command), row.output);
    }
    EXPECT_EQ(Bash_Run(nullptr), nullptr);
}

TEST_F(Bash, RunOutOfMemoryLeavesNothingAllocated)
{
    const int32_t live = g_WAllocator_Test.live;
    g_WAllocator_Test.failIn = 0;  // the first text
    EXPECT_EQ(Bash_Run("echo hello"), nullptr);
    EXPECT_EQ(g_WAllocator_Test.live, live);
    g_WAllocator_Test.failIn = 1;  // its first doubling
    EXPECT_EQ(Bash_Run("seq 1 1500"), nullptr);
    EXPECT_EQ(g_WAllocator_Test.live, live);
    g_WAllocator_Test.failIn = -1;
}

// ---- the handler ------------------------------------------------------------

TEST_F(Bash, HandlerResultsByRequest)
{
    struct Row {
        const char *name;
        const char *method;   // none: a method that is not a STRING
        uint8_t aes, rsa;     // arrived AES- / RSA-decrypted
        const uint8_t *signer;
        const char *body;     // JSON text or none
        int result;
        const char *reply;    // compact JSON or none
        bool ran;             // the command (which makes the file "ran") ran
    } rows[] = {
        {"not decrypted", "run", 0, 0, kOwner, "{\"cmd\":\"touch ran\"}", -1, nullptr, false},
        {"method not a string", nullptr, 1, 0, kOwner, nullptr, -1, nullptr, false},
        {"status", "status", 1, 0, kShare, nullptr, 1, "{\"status\":\"ok\"}", false},
        {"unknown method", "format", 0, 1, kOwner, nullptr, 0, nullptr, false},
        {"run by a share holder", "run", 1, 0, kShare, "{\"cmd\":\"touch ran\"}", -403, nullptr, false},
        {"run unsigned", "run", 1, 0, nullptr, "{\"cmd\":\"touch ran\"}", -403, nullptr, false},
        {"run without a body", "run", 1, 0, kOwner, nullptr, 1,
         "{\"error\":\"Missing 'cmd' parameter\"}", false},
        {"cmd not a text", "run", 1, 0, kOwner, "{\"cmd\":5}", 1,
         "{\"error\":\"Missing 'cmd' parameter\"}", false},
        {"run by the owner, RSA", "run", 0, 1, kOwner, "{\"cmd\":\"touch ran; echo hi\"}", 0,
         "{\"status\":\"ok\",\"output\":\"hi\\n\"}", true},
        {"run by the owner, AES, no output", "run", 1, 0, kOwner, "{\"cmd\":\"touch ran\"}", 0,
         "{\"status\":\"ok\",\"output\":\"\"}", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        (void)std::remove("ran");
        s_ScopesAsked.clear();
        ComMessage m;
        ComMessage_Clear(&m);
        m.type = ComMessage_Type_Request;
        if (row.method) {
            ASSERT_EQ(0, ComValue_SetString(&m.method, row.method, 0));
        } else {
            m.method.type = ComValue_Type_UI8;
            m.method.size = 1;
        }
        m.cryptography.AES_Decrypted = row.aes;
        m.cryptography.RSA_Decrypted = row.rsa;
        if (row.signer) {
            m.cryptography.RSA_Validated = 1;
            std::memcpy(m.cryptography.signer, row.signer, 16);
        }
        json_error_t error;
        json_t *body = row.body ? json_loads(row.body, 0, &error) : nullptr;
        json_t *reply = nullptr;
        testing::internal::CaptureStdout();
        const int result = Bash_MessageReceived(nullptr, &m, body, &reply, 1);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(Dump(reply), row.reply ? row.reply : "");
        EXPECT_EQ(access("ran", F_OK) == 0, row.ran);
        if (!row.aes && !row.rsa) {
            EXPECT_NE(printed.find("Bash: Received message not decrypted!"), std::string::npos)
                << printed;
        }
        if (std::strcmp(row.method ? row.method : "", "run") == 0 && (row.aes || row.rsa)) {
            ASSERT_EQ(s_ScopesAsked.size(), 1u);
            EXPECT_EQ(s_ScopesAsked[0], 1);
        }
        json_decref(body);
        json_decref(reply);
    }
}

// ---- the session --------------------------------------------------------------

TEST_F(Bash, InitNeedsTheCoreSessionAndSetsUpOnce)
{
    // Without a core session nothing is spawned; a later call tries again.
    EXPECT_EQ(Bash_Init(), 0);
    EXPECT_EQ(pair.b.session->children.count, 0u);
    g_VeskCore.session = &core;
    EXPECT_EQ(Bash_Init(), 0);
    EXPECT_EQ(pair.b.session->children.count, 1u);
    EXPECT_EQ(Bash_Init(), 1);
    EXPECT_EQ(pair.b.session->children.count, 1u);
    auto *session = (wComSession *)pair.b.session->children.first->item;
    EXPECT_STREQ(session->channel.value.string, "BASH");
    char typeText[37];
    uuid_ToString(&session->type, typeText);
    EXPECT_STREQ(typeText, Bash_SESSION_TYPE);
}

TEST_F(Bash, RunFromAnotherStackAndTheReplyBack)
{
    g_VeskCore.session = &core;
    ASSERT_EQ(Bash_Init(), 0);

    EXPECT_EQ(Ask("run", json_pack("{s:s}", "cmd", "echo hi")),
              "{\"code\":0,\"data\":{\"status\":\"ok\",\"output\":\"hi\\n\"}}");
    EXPECT_EQ(Ask("status", nullptr), "{\"code\":1,\"data\":{\"status\":\"ok\"}}");

    // Not encrypted: nothing runs (the request is printed, kept off the test's output).
    arriveDecrypted = false;
    testing::internal::CaptureStdout();
    const std::string plain = Ask("run", json_pack("{s:s}", "cmd", "touch ran"));
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(plain, "{\"code\":-1}");
    EXPECT_NE(access("ran", F_OK), 0);
    // Encrypted but from a share holder: nothing runs.
    arriveDecrypted = true;
    arriveSigner = kShare;
    EXPECT_EQ(Ask("run", json_pack("{s:s}", "cmd", "touch ran")), "{\"code\":-403}");
    EXPECT_NE(access("ran", F_OK), 0);
}

TEST_F(Bash, RunThroughARealEncryptedSubSessionSignedByTheOwner)
{
    ClearKeys();
    InstallKey(s_keyA);
    InstallKey(s_keyB);
    InstallKey(s_keyOwner, true, false);
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    // The owner is known by its pinned key.
    g_OwnerTrust_StandIn.state = 2;
    g_OwnerTrust_StandIn.ownerCount = 1;
    std::memcpy(g_OwnerTrust_StandIn.owners[0].id, kOwner, 16);
    g_OwnerTrust_StandIn.owners[0].state = 2;
    g_OwnerTrust_StandIn.pinned[0] = s_keyOwner.pub;
    // Nothing is faked on the way in: the session layer decrypts and verifies.
    s_Wire.clear();
    pair.a.network.upper.MessageReceived = TapAtA;
    pair.b.network.upper.MessageReceived = TapAtB;
    g_VeskCore.session = &core;
    ASSERT_EQ(Bash_Init(), 0);

    // The owner's side asks the BASH session for an encrypted sub-session.
    const ComValue function = Str("Test");
    const ComValue channel = Str("BASH");
    wComSession *client = nullptr;
    ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &function, &channel,
                                          &pair.b.device->deviceID, &client));
    ASSERT_EQ(0, wComSession_Encrypt(client));
    ASSERT_TRUE(pair.Run([&] { return client->encryptionState == wComSession_Encryption_Encrypted; },
                         2000, 5));

    ComPrivateKey ownerKey;
    ASSERT_EQ(1, ComPrivateKey_Initialize(&ownerKey, s_keyOwner.id.c_str(), 0));
    for (const char *command : {"echo secret-output", "touch ran"}) {
        SCOPED_TRACE(command);
        const bool byOwner = std::strcmp(command, "touch ran") != 0;
        json_t *body = json_pack("{s:s}", "cmd", command);
        ComMessage *m = nullptr;
        ASSERT_EQ(0, wComSession_CreateJSONMessage(client, nullptr, ComMessage_Type_Request, "run", body, &m));
        json_decref(body);
        EventLog log;
        if (byOwner) {
            ASSERT_EQ(0, wComSession_SendSignedMessage(client, &ownerKey, m, 3000, 1, LogEvent, &log));
        } else {
            // Encrypted, but carrying no signature: not the owner.
            ASSERT_EQ(0, wComSession_SendMessage(client, m, 3000, 1, LogEvent, &log));
        }
        ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 1000, 5));
        const Event *answer = log.First(ComMessage_Event_RESPONSE);
        ASSERT_NE(answer, nullptr);
        if (byOwner) {
            EXPECT_EQ(std::string(answer->answer.c_str()),
                      "{\"code\":0,\"data\":{\"status\":\"ok\",\"output\":\"secret-output\\n\"}}");
        } else {
            EXPECT_EQ(std::string(answer->answer.c_str()), "{\"code\":-403}");
            EXPECT_NE(access("ran", F_OK), 0);
        }
    }
    ComPrivateKey_Dispose(&ownerKey);

    // Command and output crossed the wire encrypted only.
    size_t requests = 0, responses = 0;
    for (const WireMessage &w : s_Wire) {
        if (w.toB && w.type == ComMessage_Type_Request) {
            requests++;
            EXPECT_EQ(w.crypto.AES_Encrypted, 1);
            EXPECT_EQ(w.body.find("echo"), std::string::npos);
        }
        if (!w.toB && w.type == ComMessage_Type_Response) {
            responses++;
            EXPECT_EQ(w.crypto.AES_Encrypted, 1);
            EXPECT_EQ(w.body.find("secret"), std::string::npos);
        }
    }
    EXPECT_EQ(requests, 2u);
    EXPECT_EQ(responses, 2u);

    // The sub-sessions are released with their sessions and go at the next
    // work steps.
    wComDevice_DestroySession(pair.a.device, client);
    while (pair.b.session->children.first)
        wComSession_Unspawn(pair.b.session, (wComSession *)pair.b.session->children.first->item);
    EXPECT_TRUE(pair.Run([&] { return pair.a.device->sessions.count == 1 && pair.b.device->sessions.count == 1; },
                         500, 5));
    Auth_Client_DisposeGlobal();
    StateMachineWorker_Dispose();
}

}  // namespace

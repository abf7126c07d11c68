// Session encryption: encrypted sub-sessions opened with "Encrypt" between
// two stacks joined in memory (keys in the certificate folder, as the
// authentication client loads them), their traffic both ways, expiry and
// "EncryptRelease", the answering side's handling of crafted requests, and
// the decryption of messages and their failures. Cipher formats are checked
// against openssl.

#include "Libs/wCom/wComSession.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/EventHooks.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/sha256.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

using namespace wcomtest;

namespace {

std::vector<std::string> &s_log = g_TestLog_Lines;

// What an owner's hooks were handed.
struct Owner {
    struct Seen {
        uint32_t type;
        std::string method;
        std::string unread;
        ComMessage_Cryptography crypto;
        std::string json;  // compact dump for the JSON hook, else ""
    };
    std::vector<Seen> seen;
    const char *reply = nullptr;  // JSON the JSON hook replies with

    static std::string Dump(const json_t *v)
    {
        char *text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
        std::string out = text ? text : "";
        json_malloc_t m;
        json_free_t f;
        json_get_alloc_funcs(&m, &f);
        f(text);
        return out;
    }
    static std::string Method(const ComMessage *m)
    {
        return m->method.type == ComValue_Type_STRING ? m->method.value.string : "";
    }
    static int OnJSON(void *user, ComMessage *m, json_t *body, json_t **reply, uint64_t)
    {
        auto *o = (Owner *)user;
        o->seen.push_back({m->type, Method(m), "", m->cryptography, Dump(body)});
        if (o->reply)
            *reply = json_loads(o->reply, 0, nullptr);
        return 0;
    }
    static int OnMessage(void *user, ComMessage *m, uint64_t)
    {
        auto *o = (Owner *)user;
        o->seen.push_back({m->type, Method(m), Unread(m), m->cryptography, ""});
        return 1;
    }
    void Attach(wComSession *s)
    {
        s->upper.user = this;
        s->upper.JSONMessageReceived = OnJSON;
        s->upper.MessageReceived = OnMessage;
    }
};

struct EventTap {
    std::vector<std::pair<int32_t, void *>> seen;
    int answer = 0;
    static int Hook(EventHooks *, int32_t event, EventHook *hook, void *data)
    {
        auto *t = (EventTap *)hook->context;
        t->seen.push_back({event, data});
        return event == wComSession_Event_PeerOpened ? t->answer : 0;
    }
    std::vector<int32_t> Events() const
    {
        std::vector<int32_t> out;
        for (const auto &e : seen)
            out.push_back(e.first);
        return out;
    }
    size_t Count(int32_t event) const
    {
        size_t n = 0;
        for (const auto &e : seen)
            n += e.first == event;
        return n;
    }
};

// A message as it arrived at a network layer, parsed.
struct Wire {
    bool fromA;
    uint64_t time;
    uint32_t type;
    std::string method;
    ComMessage_Cryptography crypto;
    ComValue function;
    std::string body;
};
std::vector<Wire> s_wire;

int TapAtB(void *user, ComMessage *m, uint64_t now)
{
    s_wire.push_back({true, now, m->type, Owner::Method(m), m->cryptography, m->function, Unread(m)});
    return wComTransport_MessageReceived(user, m, now);
}
int TapAtA(void *user, ComMessage *m, uint64_t now)
{
    s_wire.push_back({false, now, m->type, Owner::Method(m), m->cryptography, m->function, Unread(m)});
    return wComTransport_MessageReceived(user, m, now);
}

std::vector<const Wire *> WireOf(bool fromA, const char *method)
{
    std::vector<const Wire *> out;
    for (const Wire &w : s_wire)
        if (w.fromA == fromA && w.method == method)
            out.push_back(&w);
    return out;
}

bool HaveOpenssl()
{
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

std::string Bytes(const uint8_t *p, size_t n)
{
    return std::string((const char *)p, n);
}

// ---- two stacks: a asks, b answers ---------------------------------------------------------

class wComSessionEncryptTest : public ::testing::Test {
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

    Pair pair;
    wComSession *client = nullptr;  // a's "Svc", remote b
    wComSession *server = nullptr;  // b's "Svc", any remote
    Owner clientOwner, serverOwner;
    EventTap clientTap, serverTap;
    VLog_Sink &sink = g_TestLog_Sink;
    bool dropFromB = false;

    void SetUp() override
    {
        ClearKeys();
        InstallKey(s_keyA);
        InstallKey(s_keyB);
        ASSERT_EQ(0, VLog_Initialize());
        VLog_AddSink(&sink);
        s_log.clear();
        s_wire.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        pair.Start();
        pair.a.network.upper.MessageReceived = TapAtA;
        pair.b.network.upper.MessageReceived = TapAtB;
        pair.drop = [this](const ComMessage &, bool fromA) { return !fromA && dropFromB; };
        const ComValue svc = Str("Svc");
        ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &svc, nullptr,
                                              &pair.b.device->deviceID, &client));
        ASSERT_EQ(0, wComDevice_CreateSession(pair.b.device, nullptr, &svc, nullptr, nullptr, &server));
        clientOwner.Attach(client);
        serverOwner.Attach(server);
        ASSERT_NE(nullptr, EventHooks_Hook(&client->events, &clientTap, EventTap::Hook));
        ASSERT_NE(nullptr, EventHooks_Hook(&server->events, &serverTap, EventTap::Hook));
    }
    void TearDown() override
    {
        if (client)
            wComDevice_DestroySession(pair.a.device, client);
        if (server)
            wComDevice_DestroySession(pair.b.device, server);
        // Sub-sessions still listed go with their devices' sessions.
        pair.DestroyOtherSessions();
        Auth_Client_DisposeGlobal();
        // The client's task is only marked; a fresh worker frees it.
        (void)StateMachineWorker_Initialize();
        OwnerTrust_Share_Reset();
        pair.Stop();
        StateMachineWorker_Dispose();
        VLog_Shutdown();
    }

    wComSession *ServerSub() const
    {
        return server->peerSessions.count > 0 ? (wComSession *)server->peerSessions.first->item
                                               : nullptr;
    }

    void Open()
    {
        ASSERT_EQ(0, wComSession_Encrypt(client));
        ASSERT_TRUE(pair.Run([&] { return client->encryptionState == wComSession_Encryption_Encrypted; },
                             2000, 5));
        ASSERT_NE(nullptr, client->encryptedSession);
        ASSERT_NE(nullptr, ServerSub());
    }

    // A JSON request from the session, answered or not, until it leaves the queue.
    void Ask(wComSession *from, EventLog &log, const char *body, const char *method = "Read")
    {
        json_t *v = json_loads(body, 0, nullptr);
        ASSERT_NE(nullptr, v);
        ComMessage *m = nullptr;
        ASSERT_EQ(0, wComSession_CreateJSONMessage(from, nullptr, ComMessage_Type_Request, method, v, &m));
        json_decref(v);
        ASSERT_EQ(0, wComSession_SendMessage(from, m, 3000, 1, LogEvent, &log));
        ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 1000, 5));
    }

    // A raw ServiceRequest from a's device to b's "Svc" with the body and
    // flags; answers the unread bytes of b's answer ("" when none came).
    std::string Raw(const char *method, const std::string &body, bool rsaFlag, bool *answered = nullptr,
                    uint64_t timeout = 1000)
    {
        ComMessage *m = pair.a.Create(ComMessage_Type_ServiceRequest, pair.b.device->deviceID, body);
        EXPECT_NE(nullptr, m);
        if (!m)
            return "";
        m->function = Str("Svc");
        EXPECT_EQ(0, ComMessage_SetMethodString(m, method));
        m->cryptography.RSA_Encrypted = rsaFlag ? 1 : 0;
        auto *log = new EventLog;
        EXPECT_EQ(0, ComMessage_SetCallback(m, LogEvent, log));
        EXPECT_EQ(0, wComDevice_SendMessage(pair.a.device, m, timeout, 1));
        EXPECT_TRUE(pair.Run([&] { return log->Count(ComMessage_Event_REMOVED) > 0; }, 1000, 5));
        const Event *r = log->First(ComMessage_Event_RESPONSE);
        if (answered)
            *answered = r != nullptr;
        std::string out = r ? r->answer : "";
        delete log;
        return out;
    }

    // The "Encrypt" key record, RSA-encrypted to b.
    std::string Sealed(const std::string &record)
    {
        uint8_t out[308];
        uint32_t n = sizeof out;
        EXPECT_EQ(0, ComKey_Encrypt(s_keyB.pub, (const uint8_t *)record.data(), (uint32_t)record.size(),
                                    out, &n));
        return Bytes(out, n);
    }

    static std::string Record(const std::string &key, const std::string &nonce, uint8_t keyLength = 32,
                              uint8_t v2 = 1)
    {
        std::string r;
        r += (char)1;
        r += (char)v2;
        r += (char)keyLength;
        r += key;
        if (!nonce.empty()) {
            r += (char)16;
            r += nonce;
        }
        return r;
    }

    static std::string UuidValue(const ComValue &v)
    {
        uint8_t area[32];
        Buffer b{};
        (void)Buffer_Set(&b, area, sizeof area);
        EXPECT_EQ(0, Buffer_AddComValue(&b, &v));
        return Bytes(area, b.written);
    }
};

TestKey wComSessionEncryptTest::s_keyA;
TestKey wComSessionEncryptTest::s_keyB;

// ---- the whole life of an encrypted sub-session --------------------------------------------

TEST_F(wComSessionEncryptTest, ASubSessionOpensCarriesBothWaysExpiresAndIsAskedForAgain)
{
    Open();
    wComSession *mine = client->encryptedSession;
    wComSession *theirs = ServerSub();
    EXPECT_EQ(std::vector<int32_t>({wComSession_Event_Encrypted}), clientTap.Events());
    ASSERT_EQ(1u, clientTap.seen.size());
    EXPECT_EQ(mine, clientTap.seen[0].second) << "event 2 carries the new sub-session";
    EXPECT_EQ(1u, serverTap.Count(wComSession_Event_PeerOpened));
    EXPECT_EQ(ComValue_Type_UUID, mine->function.type);
    EXPECT_EQ(0, ComValue_Compare(&mine->function, &theirs->function)) << "one session id at both ends";
    EXPECT_EQ(wComSession_Encryption_Keyed, mine->encryptionState);
    EXPECT_EQ(wComSession_Encryption_Keyed, theirs->encryptionState);
    EXPECT_EQ(0, std::memcmp(mine->cipher.key, theirs->cipher.key, 32));
    EXPECT_EQ(0, std::memcmp(client->offeredKey, mine->cipher.key, 32));
    EXPECT_EQ(2, theirs->nonceOrigin);
    EXPECT_EQ(0, std::memcmp(client->nonce, theirs->nonce, 16));
    EXPECT_EQ(0, ComValue_Compare(&pair.a.device->deviceID, &theirs->remote));

    // The request went RSA-encrypted and signed with a's key.
    auto encrypts = WireOf(true, "Encrypt");
    ASSERT_EQ(1u, encrypts.size());
    EXPECT_EQ(1, encrypts[0]->crypto.RSA_Encrypted);
    EXPECT_EQ(1, encrypts[0]->crypto.RSA_Signed);
    EXPECT_EQ(ComMessage_Type_ServiceRequest, encrypts[0]->type);

    // a asks b: the request and the reply travel encrypted; both handlers
    // see plain JSON.
    serverOwner.reply = "{\"r\":2}";
    EventLog toB;
    Ask(client, toB, "{\"q\":1}");
    ASSERT_EQ(1u, serverOwner.seen.size());
    EXPECT_EQ("{\"q\":1}", serverOwner.seen[0].json);
    EXPECT_EQ(1, serverOwner.seen[0].crypto.AES_Decrypted);
    EXPECT_EQ(0, serverOwner.seen[0].crypto.AES_Encrypted);
    const Event *answer = toB.First(ComMessage_Event_RESPONSE);
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(std::string("{\"code\":0,\"data\":{\"r\":2}}") + '\0', answer->answer);
    size_t requests = 0, responses = 0;
    for (const Wire &w : s_wire) {
        if (w.type == ComMessage_Type_Request && w.fromA) {
            requests++;
            EXPECT_EQ(1, w.crypto.AES_Encrypted);
            EXPECT_EQ(std::string::npos, w.body.find("\"q\""));
            EXPECT_EQ(0, ComValue_Compare(&mine->function, &w.function));
        }
        if (w.type == ComMessage_Type_Response && !w.fromA) {
            responses++;
            EXPECT_EQ(1, w.crypto.AES_Encrypted) << "the reply goes back encrypted";
            EXPECT_EQ(std::string::npos, w.body.find("\"r\""));
        }
    }
    EXPECT_EQ(1u, requests);
    EXPECT_EQ(1u, responses);

    // b asks a on its sub-session; a's owner answers through its own one.
    clientOwner.reply = "{\"ok\":1}";
    EventLog toA;
    Ask(theirs, toA, "{\"hello\":3}", "Hello");
    ASSERT_EQ(1u, clientOwner.seen.size());
    EXPECT_EQ("{\"hello\":3}", clientOwner.seen[0].json);
    EXPECT_EQ(1, clientOwner.seen[0].crypto.AES_Decrypted);
    answer = toA.First(ComMessage_Event_RESPONSE);
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(std::string("{\"code\":0,\"data\":{\"ok\":1}}") + '\0', answer->answer);

    // Keep-alives hold both ends open well past 10 s.
    ASSERT_FALSE(pair.Run([&] { return client->encryptionState != wComSession_Encryption_Encrypted; },
                          3000, 5));
    EXPECT_EQ(mine, client->encryptedSession);

    // b goes silent: a's sub-session expires 10 s after it last heard b,
    // releases it at b and asks again with a new key about 1000 ms later.
    uint8_t oldKey[32];
    std::memcpy(oldKey, client->offeredKey, 32);
    ComValue oldId = mine->function;
    dropFromB = true;
    const uint64_t silentFrom = SystemMonotonicMS(nullptr);
    ASSERT_TRUE(pair.Run([&] { return clientTap.Count(wComSession_Event_Expired) > 0; }, 3000, 5));
    const uint64_t expiredAt = SystemMonotonicMS(nullptr);
    // The last keep-alive of b came at most 2000 ms before the silence.
    EXPECT_GE(expiredAt - silentFrom, 7900u);
    EXPECT_LE(expiredAt - silentFrom, 10200u);
    EXPECT_EQ(nullptr, client->encryptedSession);
    EXPECT_EQ(wComSession_Encryption_Wanted, client->encryptionState);
    EXPECT_TRUE(TestLog_HasLine(std::string("WRN wComSession EncryptedSession ") + ComValue_ToString(&oldId) + " timeout"));
    // The release reaches b at once.
    ASSERT_TRUE(pair.Run([&] { return server->peerSessions.count == 0; }, 20, 5));
    EXPECT_EQ(1u, serverTap.Count(wComSession_Event_PeerReleased));
    ASSERT_TRUE(pair.Run([&] { return WireOf(true, "Encrypt").size() == 2; }, 600, 5));
    const uint64_t askedAt = WireOf(true, "Encrypt")[1]->time;
    EXPECT_GE(askedAt - expiredAt, 1000u);
    EXPECT_LE(askedAt - expiredAt, 1200u);
    auto releases = WireOf(true, "EncryptRelease");
    ASSERT_EQ(1u, releases.size());
    EXPECT_EQ(0, releases[0]->crypto.RSA_Encrypted + releases[0]->crypto.AES_Encrypted) << "sent in plain";
    // version, the session id, the nonce and the key hash.
    uint8_t digest[32];
    sha256_hash_context ctx;
    sha256_hash_init(&ctx);
    sha256_hash_update(&ctx, oldKey, 32);
    sha256_hash_final(&ctx, digest);
    EXPECT_EQ(Test_ToHex(std::string(1, '\1') + UuidValue(oldId) + '\x10' + Bytes(client->nonce, 16) +
                         '\x10' + Bytes(digest, 16)),
              Test_ToHex(releases[0]->body));
    EXPECT_NE(0, std::memcmp(oldKey, client->offeredKey, 32)) << "a new key is offered";

    // Once b is heard again the session is encrypted anew.
    dropFromB = false;
    ASSERT_TRUE(pair.Run([&] { return client->encryptionState == wComSession_Encryption_Encrypted; },
                         4000, 5));
    EXPECT_NE(0, ComValue_Compare(&oldId, &client->encryptedSession->function));
    EXPECT_EQ(1, server->peerSessions.count);
}

TEST_F(wComSessionEncryptTest, DisposingTheAskingSessionReleasesItsSubSession)
{
    Open();
    wComDevice_DestroySession(pair.a.device, client);
    client = nullptr;
    ASSERT_TRUE(pair.Run([&] { return server->peerSessions.count == 0; }, 200, 5));
    EXPECT_EQ(1u, WireOf(true, "EncryptRelease").size());
    EXPECT_EQ(1u, serverTap.Count(wComSession_Event_PeerReleased));
    // The released sub-session disposes itself at its next work step.
    ASSERT_TRUE(pair.Run([&] { return pair.b.device->sessions.count == 2; }, 100, 5));
}

TEST_F(wComSessionEncryptTest, APeerReachesAChildThroughTheSubSessionAndTheChildAnswersEncrypted)
{
    const ComValue kid = Str("Kid");
    wComSession *child = nullptr;
    ASSERT_EQ(0, wComSession_Spawn(server, nullptr, nullptr, &kid, nullptr, &child));
    Owner childOwner;
    childOwner.reply = "{\"kid\":1}";
    childOwner.Attach(child);
    Open();

    json_t *v = json_loads("{\"to\":\"kid\"}", 0, nullptr);
    ComMessage *m = nullptr;
    ASSERT_EQ(0, wComSession_CreateJSONMessage(client, nullptr, ComMessage_Type_Request, "Read", v, &m));
    json_decref(v);
    m->channel = kid;
    EventLog log;
    ASSERT_EQ(0, wComSession_SendMessage(client, m, 3000, 1, LogEvent, &log));
    ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 400, 5));
    ASSERT_EQ(1u, childOwner.seen.size());
    EXPECT_TRUE(serverOwner.seen.empty()) << "the parent's hooks never see it";
    const Event *answer = log.First(ComMessage_Event_RESPONSE);
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(std::string("{\"code\":0,\"data\":{\"kid\":1}}") + '\0', answer->answer);
    size_t responses = 0;
    for (const Wire &w : s_wire)
        if (w.type == ComMessage_Type_Response && !w.fromA) {
            responses++;
            EXPECT_EQ(1, w.crypto.AES_Encrypted);
        }
    EXPECT_EQ(1u, responses);
    wComSession_Unspawn(server, child);
}

TEST_F(wComSessionEncryptTest, ASessionDisposedWithRequestsPendingIsNeverCalledBack)
{
    // "Encrypt" and "Sign" wait for answers that never come; the session
    // goes away meanwhile and the requests' last events find no callback.
    dropFromB = true;
    ASSERT_EQ(0, wComSession_Encrypt(client));
    ASSERT_TRUE(pair.Run([&] { return client->encryptionState == wComSession_Encryption_Sent; }, 100, 5));
    EXPECT_EQ(wComSession_Validation_Pending, wComSession_ValidateRemote(client, 0, 2000));
    wComDevice_DestroySession(pair.a.device, client);
    client = nullptr;
    ASSERT_TRUE(pair.Run([&] { return pair.a.transport.queue.count == 0; }, 8000, 5));
}

TEST_F(wComSessionEncryptTest, AnEmptyBodyArrivesAsFifteenBytesAndBodiesReadWithOpenssl)
{
    Open();
    ComMessage *m = nullptr;
    ASSERT_EQ(0, wComSession_CreateMessage(client, nullptr, ComMessage_Type_UnAck, "Note", -1, &m));
    ASSERT_EQ(0, wComSession_SendMessage(client, m, 1000, 1, nullptr, nullptr));
    ASSERT_EQ(0, wComSession_CreateMessage(client, nullptr, ComMessage_Type_UnAck, "Note", -1, &m));
    ASSERT_EQ(0, Buffer_AddString(&m->body, "seventeen bytes!!"));
    ASSERT_EQ(0, wComSession_SendMessage(client, m, 1000, 1, nullptr, nullptr));
    ASSERT_TRUE(pair.Run([&] { return serverOwner.seen.size() == 2; }, 200, 5));
    EXPECT_EQ(15u, serverOwner.seen[0].unread.size());
    EXPECT_EQ(1, serverOwner.seen[0].crypto.AES_Decrypted);
    EXPECT_EQ(std::string("seventeen bytes!!") + '\0', serverOwner.seen[1].unread);

    auto notes = WireOf(true, "Note");
    ASSERT_EQ(2u, notes.size());
    EXPECT_EQ(32u, notes[0]->body.size()) << "IV and one block";
    EXPECT_EQ(16u + 32u, notes[1]->body.size()) << "IV and two blocks";
    if (!HaveOpenssl())
        TEST_PEER_MISSING() << "the openssl command is not installed (Debian package: openssl)";
    const std::string key = Test_ToHex(client->encryptedSession->cipher.key, 32);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const std::string &body = notes[i]->body;
        ASSERT_TRUE(Test_WriteFile("aes.bin", body.substr(16)));
        const std::string cmd = "openssl enc -d -aes-256-cbc -K " + key + " -iv " +
                                Test_ToHex(body.substr(0, 16)) + " -in aes.bin -out aes.txt";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        const std::string plain = Test_ReadFile("aes.txt");
        if (i == 0)
            EXPECT_EQ(Test_ToHex(serverOwner.seen[0].unread), Test_ToHex(plain));
        else
            EXPECT_EQ(std::string("seventeen bytes!!") + '\0', plain);
    }
}

TEST_F(wComSessionEncryptTest, TheKeyRecordReadsWithOpensslAndTheSignatureCoversTheCiphertext)
{
    if (!HaveOpenssl())
        TEST_PEER_MISSING() << "the openssl command is not installed (Debian package: openssl)";
    Open();
    auto encrypts = WireOf(true, "Encrypt");
    ASSERT_EQ(1u, encrypts.size());
    const std::string &body = encrypts[0]->body;
    // The signature prefix of a's 1024-bit key, then the RSA ciphertext.
    ASSERT_EQ(16u + 1u + 128u + 128u, body.size());
    EXPECT_EQ(Test_ToHex(pair.a.device->deviceID.value.id, 16), Test_ToHex(body.substr(0, 16)));
    EXPECT_EQ(128, (uint8_t)body[16]);
    const std::string sealed = body.substr(145);
    ASSERT_TRUE(Test_WriteFile("b.der", std::string(s_keyB.privateDer.begin(), s_keyB.privateDer.end())));
    ASSERT_TRUE(Test_WriteFile("a.der", std::string(s_keyA.privateDer.begin(), s_keyA.privateDer.end())));
    ASSERT_TRUE(Test_WriteFile("sealed.bin", sealed));
    ASSERT_TRUE(Test_WriteFile("sig.bin", body.substr(17, 128)));
    ASSERT_EQ(0, std::system("openssl pkeyutl -decrypt -inkey b.der -keyform DER -pkeyopt rsa_padding_mode:pkcs1 "
                             "-in sealed.bin -out record.bin 2>/dev/null"));
    EXPECT_EQ(Test_ToHex(Record(Bytes(client->offeredKey, 32), Bytes(client->nonce, 16))),
              Test_ToHex(Test_ReadFile("record.bin")));
    // Block type 1 over the bare digest of the ciphertext.
    ASSERT_EQ(0, std::system("openssl pkeyutl -verifyrecover -inkey a.der -keyform DER -pkeyopt rsa_padding_mode:pkcs1 "
                             "-in sig.bin -out digest.bin 2>/dev/null"));
    int exitCode = -1;
    const std::string py = Test_RunPython("import hashlib,sys\nprint(hashlib.sha256(open('sealed.bin','rb').read()).hexdigest())",
                                          "", &exitCode);
    ASSERT_EQ(0, exitCode);
    EXPECT_EQ(py.substr(0, 64), Test_ToHex(Test_ReadFile("digest.bin")));
}

TEST_F(wComSessionEncryptTest, ARefusalRaisesEventFiveThenThreeAndTheSessionAsksAgainAfterEightSeconds)
{
    // b holds no public key of a, so a's signed request cannot be validated.
    ClearKeys();
    InstallKey(s_keyA, true, false);
    InstallKey(s_keyB);
    ASSERT_EQ(0, wComSession_Encrypt(client));
    ASSERT_TRUE(pair.Run([&] { return clientTap.Count(wComSession_Event_EncryptFailed) > 0; }, 400, 5));
    EXPECT_EQ(std::vector<int32_t>({wComSession_Event_EncryptRefused, wComSession_Event_EncryptFailed}),
              clientTap.Events());
    EXPECT_EQ(wComSession_Encryption_Wanted, client->encryptionState);
    EXPECT_EQ(0, server->peerSessions.count);
    ASSERT_TRUE(pair.Run([&] { return WireOf(true, "Encrypt").size() == 2; }, 2000, 5));
    const auto encrypts = WireOf(true, "Encrypt");
    EXPECT_GE(encrypts[1]->time - encrypts[0]->time, 8000u);
    EXPECT_LE(encrypts[1]->time - encrypts[0]->time, 8200u);
}

TEST_F(wComSessionEncryptTest, WithoutTheRemotesKeyNothingIsSentAndWithoutItsOwnKeyTheRequestIsUnsigned)
{
    // No key of b: nothing goes out.
    ClearKeys();
    InstallKey(s_keyB, true, false);
    InstallKey(s_keyA, false, true);
    ASSERT_EQ(0, wComSession_Encrypt(client));
    EXPECT_EQ(1, wComSession_Encrypt(client));
    ASSERT_FALSE(pair.Run([&] { return !WireOf(true, "Encrypt").empty(); }, 400, 5));
    // b's key appears: the request leaves unsigned, since a has no private key.
    InstallKey(s_keyB);
    ASSERT_TRUE(pair.Run([&] { return client->encryptionState == wComSession_Encryption_Encrypted; }, 1400, 5));
    auto encrypts = WireOf(true, "Encrypt");
    ASSERT_EQ(1u, encrypts.size());
    EXPECT_EQ(0, encrypts[0]->crypto.RSA_Signed);
    EXPECT_EQ(128u, encrypts[0]->body.size());

    // Asking for encryption needs a UUID remote.
    wComSession *plain = nullptr;
    const ComValue f = Str("Other"), remote = Str("peer");
    ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &f, nullptr, &remote, &plain));
    EXPECT_EQ(-3, wComSession_Encrypt(plain));
    EXPECT_TRUE(TestLog_HasLine("ERR wComSession Cannot create encryped session! RemoteID is not a UUID: STRING(peer)"));
    wComDevice_DestroySession(pair.a.device, plain);
}

// ---- the answering side, with crafted requests --------------------------------------------------

TEST_F(wComSessionEncryptTest, ARepeatedEncryptGetsTheSameSessionIdAndMalformedOnesTheirStatus)
{
    const std::string key = Test_Bytes(32, 1), nonce = Test_Bytes(16, 2);
    const std::string first = Raw("Encrypt", Sealed(Record(key, nonce)), true);
    ASSERT_EQ(18u, first.size()) << Test_ToHex(first);
    EXPECT_EQ(0, first[0]);
    EXPECT_EQ(ComValue_Type_UUID, (uint8_t)first[1]);
    const std::string again = Raw("Encrypt", Sealed(Record(key, nonce)), true);
    EXPECT_EQ(Test_ToHex(first), Test_ToHex(again));
    ASSERT_EQ(1, server->peerSessions.count);
    EXPECT_EQ(1u, serverTap.Count(wComSession_Event_PeerOpened));
    wComSession *sub = ServerSub();
    EXPECT_EQ(Test_ToHex(first.substr(1)), Test_ToHex(UuidValue(sub->function)));
    EXPECT_EQ(Test_ToHex(key), Test_ToHex(sub->cipher.key, 32));

    // Another key with the same nonce is another sub-session.
    const std::string other = Raw("Encrypt", Sealed(Record(Test_Bytes(32, 3), nonce)), true);
    ASSERT_EQ(18u, other.size());
    EXPECT_NE(Test_ToHex(first), Test_ToHex(other));
    EXPECT_EQ(2, server->peerSessions.count);

    struct Row {
        const char *name;
        std::string record;
        bool answered;
        std::string status;  // hex of the answer
    } rows[] = {
        {"key length 31", Record(key.substr(0, 31), "", 31), true, "ff"},
        {"key bytes missing", Record(key.substr(0, 20), ""), true, "fe"},
        {"second byte not 1", Record(key, nonce, 32, 2), false, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        bool answered = false;
        const std::string a = Raw("Encrypt", Sealed(row.record), true, &answered);
        EXPECT_EQ(row.answered, answered);
        EXPECT_EQ(row.status, Test_ToHex(a));
    }
    EXPECT_EQ(2, server->peerSessions.count);

    // A plain body is never answered.
    s_log.clear();
    bool answered = true;
    EXPECT_EQ("", Raw("Encrypt", Record(key, nonce), false, &answered));
    EXPECT_FALSE(answered);
    EXPECT_TRUE(TestLog_HasLine("WRN wComSession Warning! Received non RSA encrypted message!"));
    EXPECT_EQ(2, server->peerSessions.count);
}

TEST_F(wComSessionEncryptTest, AHookRefusesASubSessionAndAnUnvalidatedSignatureIsRefused)
{
    serverTap.answer = -9;
    const std::string key = Test_Bytes(32, 4), nonce = Test_Bytes(16, 5);
    EXPECT_EQ("fcf7", Test_ToHex(Raw("Encrypt", Sealed(Record(key, nonce)), true)));
    EXPECT_EQ(0, server->peerSessions.count);
    EXPECT_EQ(2, pair.b.device->sessions.count) << "the refused sub-session is gone";
    serverTap.answer = 0;

    // A prefix whose signature does not verify: an id nobody knows, or a's
    // id over b's signature.
    const std::string sealed = Sealed(Record(key, nonce));
    uuid idOfA;
    ASSERT_EQ(0, uuid_Parse(&idOfA, s_keyA.id.c_str()));
    struct Row {
        const char *name;
        std::string signer;
        const TestKey *by;
    } rows[] = {
        {"unknown signer", Test_Bytes(16, 77), &s_keyA},
        {"wrong key for the signer", Bytes(idOfA.data, 16), &s_keyB},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t sig[256];
        uint32_t n = sizeof sig;
        ASSERT_EQ(0, ComKey_CreateSignature(row.by->key, (const uint8_t *)sealed.data(), (uint32_t)sealed.size(),
                                            sig, &n));
        const std::string prefix = row.signer + (char)n + Bytes(sig, n);
        ComMessage *m = pair.a.Create(ComMessage_Type_ServiceRequest, pair.b.device->deviceID, prefix + sealed);
        ASSERT_NE(nullptr, m);
        m->function = Str("Svc");
        ASSERT_EQ(0, ComMessage_SetMethodString(m, "Encrypt"));
        m->cryptography.RSA_Encrypted = 1;
        m->cryptography.RSA_Signed = 1;
        EventLog log;
        ASSERT_EQ(0, ComMessage_SetCallback(m, LogEvent, &log));
        ASSERT_EQ(0, wComDevice_SendMessage(pair.a.device, m, 1000, 1));
        ASSERT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 400, 5));
        ASSERT_NE(nullptr, log.First(ComMessage_Event_RESPONSE));
        EXPECT_EQ("01", Test_ToHex(log.First(ComMessage_Event_RESPONSE)->answer));
        EXPECT_EQ(0, server->peerSessions.count);
    }
}

TEST_F(wComSessionEncryptTest, EncryptReleaseFindsASubSessionByIdOrByNonceAndKeyHash)
{
    const std::string key = Test_Bytes(32, 6), nonce = Test_Bytes(16, 7);
    const std::string withNonce = Raw("Encrypt", Sealed(Record(key, nonce)), true);
    const std::string withoutNonce = Raw("Encrypt", Sealed(Record(Test_Bytes(32, 8), "")), true);
    ASSERT_EQ(18u, withNonce.size());
    ASSERT_EQ(18u, withoutNonce.size());
    ASSERT_EQ(2, server->peerSessions.count);
    auto *noNonceSub = (wComSession *)server->peerSessions.last->item;
    EXPECT_EQ(0, noNonceSub->nonceOrigin);

    uint8_t digest[32];
    sha256_hash_context ctx;
    sha256_hash_init(&ctx);
    sha256_hash_update(&ctx, key.data(), 32);
    sha256_hash_final(&ctx, digest);
    const std::string unknownId = UuidValue(Uuid(0x99));
    const std::string zeroNonce(16, '\0');

    struct Row {
        const char *name;
        std::string body;
        int left;  // sub-sessions left afterwards
    } rows[] = {
        {"unknown id, foreign nonce", std::string(1, '\1') + unknownId + '\x10' + Test_Bytes(16, 9) + '\0', 2},
        {"unknown id, no nonce", std::string(1, '\1') + unknownId + '\0', 2},
        {"the nonce of a sub-session without one", std::string(1, '\1') + unknownId + '\x10' + zeroNonce + '\0', 2},
        {"version 2", std::string(1, '\2') + withNonce.substr(1), 2},
        {"right nonce, wrong key hash", std::string(1, '\1') + unknownId + '\x10' + nonce + '\x10' + Test_Bytes(16, 10), 2},
        {"right nonce and key hash", std::string(1, '\1') + unknownId + '\x10' + nonce + '\x10' + Bytes(digest, 16), 1},
        {"the id alone", std::string(1, '\1') + withoutNonce.substr(1), 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        bool answered = true;
        Raw("EncryptRelease", row.body, false, &answered, 200);
        EXPECT_FALSE(answered) << "a release expects no answer";
        EXPECT_EQ(row.left, server->peerSessions.count);
    }
    EXPECT_EQ(2u, serverTap.Count(wComSession_Event_PeerReleased));
    // Both dispose themselves at their next work step.
    ASSERT_TRUE(pair.Run([&] { return pair.b.device->sessions.count == 2; }, 100, 5));
}

TEST_F(wComSessionEncryptTest, APeerSubSessionThatHearsNothingTimesOut)
{
    const std::string answer = Raw("Encrypt", Sealed(Record(Test_Bytes(32, 11), Test_Bytes(16, 12))), true);
    ASSERT_EQ(18u, answer.size());
    wComSession *sub = ServerSub();
    const ComValue id = sub->function;
    const uint64_t opened = SystemMonotonicMS(nullptr);
    ASSERT_TRUE(pair.Run([&] { return server->peerSessions.count == 0; }, 3000, 5));
    const uint64_t gone = SystemMonotonicMS(nullptr);
    EXPECT_GE(gone - opened, 9900u);
    EXPECT_LE(gone - opened, 10200u);
    EXPECT_EQ(1u, serverTap.Count(wComSession_Event_PeerReleased));
    EXPECT_TRUE(TestLog_HasLinePrefix("WRN wComSession "));
    bool found = false;
    for (const std::string &l : s_log)
        found = found || (l.find("Spawed session") != std::string::npos &&
                          l.find(std::string(ComValue_ToString(&id)) + " timeout") != std::string::npos);
    EXPECT_TRUE(found);
}

// ---- a message encrypted to the unit -----------------------------------------------------------

TEST_F(wComSessionEncryptTest, AMessageEncryptedToTheDeviceKeyIsDecryptedOrDropped)
{
    uint8_t sealed[308];
    uint32_t n = sizeof sealed;
    const std::string secret = "for b only";
    ASSERT_EQ(0, ComKey_Encrypt(s_keyB.pub, (const uint8_t *)secret.data(), (uint32_t)secret.size(), sealed, &n));

    struct Row {
        const char *name;
        std::string body;
        bool withDeviceKey;
        const char *logged;  // none: delivered
    } rows[] = {
        {"sealed to b", Bytes(sealed, n), true, nullptr},
        {"damaged", Bytes(sealed, n - 1) + (char)(sealed[n - 1] ^ 1), true,
         "ERR wComSession wComSession_DecryptMessage(RSA): -3"},
        {"wrong length", Bytes(sealed, n - 5), true, "ERR wComSession wComSession_DecryptMessage(RSA): -3"},
        {"empty", "", true, "ERR wComSession wComSession_DecryptMessage(RSA): -3"},
        {"no device key", Bytes(sealed, n), false, "ERR wComSession wComSession_DecryptMessage(RSA): -2"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VLogLimit_ResetAll();  // each row's line is the first of its kind
        ClearKeys();
        InstallKey(s_keyB, row.withDeviceKey, true);
        serverOwner.seen.clear();
        s_log.clear();
        ComMessage *m = pair.a.Create(ComMessage_Type_UnAck, pair.b.device->deviceID, row.body);
        ASSERT_NE(nullptr, m);
        m->function = Str("Svc");
        m->cryptography.RSA_Encrypted = 1;
        ASSERT_EQ(0, wComDevice_SendMessage(pair.a.device, m, 1000, 1));
        pair.Run([] { return false; }, 4, 5);
        if (!row.logged) {
            ASSERT_EQ(1u, serverOwner.seen.size());
            EXPECT_EQ(secret, serverOwner.seen[0].unread);
            EXPECT_EQ(1, serverOwner.seen[0].crypto.RSA_Decrypted);
            EXPECT_EQ(0, serverOwner.seen[0].crypto.RSA_Encrypted);
        } else {
            EXPECT_TRUE(serverOwner.seen.empty()) << "dropped";
            EXPECT_TRUE(TestLog_HasLine(row.logged));
        }
    }
    EXPECT_TRUE(TestLog_HasLine("ERR wComSession Failed to SoftUnlock private key!"));
}

// ---- decryption on one device -------------------------------------------------------------------

TEST_F(wComSessionEncryptTest, BadCiphertextIsRefusedWithItsResult)
{
    const ComValue f = Str("Keyed");
    wComSession *keyed = nullptr, *plain = nullptr;
    ASSERT_EQ(0, wComDevice_CreateSession(pair.b.device, nullptr, &f, nullptr, nullptr, &keyed));
    const ComValue g = Str("Plain");
    ASSERT_EQ(0, wComDevice_CreateSession(pair.b.device, nullptr, &g, nullptr, nullptr, &plain));
    const std::string key = Test_Bytes(32, 20);
    ASSERT_EQ(0, wComSession_SetEncryptionKey(keyed, (const uint8_t *)key.data()));
    EXPECT_EQ(-1, wComSession_SetEncryptionKey(keyed, (const uint8_t *)key.data())) << "only once";
    Owner owner;
    owner.Attach(keyed);
    owner.Attach(plain);

    // A good body for reference, made as the sending side makes it.
    ComMessage *out = nullptr;
    ASSERT_EQ(0, wComSession_CreateMessage(keyed, &pair.a.device->deviceID, ComMessage_Type_UnAck, nullptr, -1, &out));
    ASSERT_EQ(0, Buffer_AddString(&out->body, "twelve bytes"));
    ASSERT_EQ(0, wComSession_SendMessage(keyed, out, 1000, 1, nullptr, nullptr));
    EXPECT_EQ(1, out->cryptography.AES_Encrypted);
    const std::string good = BodyOf(out);
    ASSERT_EQ(32u, good.size());

    // The plaintext is "twelve bytes" with its NUL and three bytes 03 of
    // padding; flipping the IV's last byte by 03 makes the block's last byte
    // 00, which no padding is (random bytes in its place would pass as
    // padding one time in about 250).
    auto BadPadding = [](std::string body) {
        body[15] = (char)(body[15] ^ 0x03);
        return body;
    };
    struct Row {
        const char *name;
        wComSession *on;
        std::string body;
        int result;
    } rows[] = {
        {"good", keyed, good, 0},
        {"shorter than the IV", keyed, good.substr(0, 10), -5},
        {"the IV alone", keyed, good.substr(0, 16), -6},
        {"not whole blocks", keyed, good.substr(0, 31), -6},
        {"bad padding", keyed, BadPadding(good), -6},
        {"not keyed", plain, good, -4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VLogLimit_ResetAll();  // each row's line is the first of its kind
        ComMessage in;
        ASSERT_EQ(0, ComMessage_Initialize(&in, ComMessage_Type_UnAck, -1));
        ASSERT_EQ(0, Buffer_AddBuffer(&in.body, row.body.data(), (uint32_t)row.body.size()));
        in.cryptography.AES_Encrypted = 1;
        in.src = pair.a.device->deviceID;
        in.function = row.on->function;
        ComMessage *copy = nullptr;
        EXPECT_EQ(row.result, wComSession_DecryptMessage(row.on, &in, &copy));
        if (row.result == 0) {
            ASSERT_NE(nullptr, copy);
            EXPECT_EQ(std::string("twelve bytes") + '\0', BodyOf(copy));
            EXPECT_EQ(1, copy->cryptography.AES_Decrypted);
            EXPECT_EQ(0, copy->cryptography.AES_Encrypted);
            EXPECT_EQ(1, wComSession_DecryptMessage(row.on, copy, &out)) << "nothing left to decrypt";
            ComMessage_DisposePtr(&copy);
        } else {
            EXPECT_EQ(nullptr, copy);
        }
        // Through the receive step: dropped and logged, or handed on.
        s_log.clear();
        owner.seen.clear();
        (void)Buffer_SetReadAddress(&in.body, 0);
        (void)wComSession_MessageReceived(row.on, &in, SystemMonotonicMS(nullptr));
        if (row.result == 0) {
            ASSERT_EQ(1u, owner.seen.size());
            EXPECT_EQ(std::string("twelve bytes") + '\0', owner.seen[0].unread);
        } else {
            EXPECT_TRUE(owner.seen.empty());
            EXPECT_TRUE(TestLog_HasLine("ERR wComSession wComSession_DecryptMessage(AES): " + std::to_string(row.result)));
        }
        ComMessage_Dispose(&in);
    }
    // Nothing to decrypt without a flag.
    ComMessage bare;
    ASSERT_EQ(0, ComMessage_Initialize(&bare, ComMessage_Type_UnAck, -1));
    EXPECT_EQ(1, wComSession_DecryptMessage(keyed, &bare, &out));
    ComMessage_Dispose(&bare);
    wComDevice_DestroySession(pair.b.device, keyed);
    wComDevice_DestroySession(pair.b.device, plain);
}

TEST_F(wComSessionEncryptTest, AnEncryptWhoseCiphertextDoesNotOpenIsDroppedAndStoresNothing)
{
    const std::string sealed = Sealed(Record(Test_Bytes(32, 30), Test_Bytes(16, 31)));
    struct Row {
        const char *name;
        std::string body;
    } rows[] = {
        {"one byte short", sealed.substr(0, sealed.size() - 1)},
        {"one byte long", sealed + 'x'},
        {"a damaged block", sealed.substr(0, 40) + (char)(sealed[40] ^ 0x20) + sealed.substr(41)},
        {"sealed to another key", [this] {
             uint8_t out[308];
             uint32_t n = sizeof out;
             const std::string record = Record(Test_Bytes(32, 30), Test_Bytes(16, 31));
             EXPECT_EQ(0, ComKey_Encrypt(s_keyA.pub, (const uint8_t *)record.data(), (uint32_t)record.size(), out, &n));
             return Bytes(out, n);
         }()},
    };
    const int32_t sessions = pair.b.device->sessions.count;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        s_log.clear();
        bool answered = true;
        EXPECT_EQ("", Raw("Encrypt", row.body, true, &answered));
        EXPECT_FALSE(answered);
        EXPECT_TRUE(TestLog_HasLine("ERR wComSession wComSession_DecryptMessage(RSA): -3"));
        EXPECT_EQ(0, server->peerSessions.count);
        EXPECT_EQ(sessions, pair.b.device->sessions.count);
        EXPECT_EQ(0u, serverTap.seen.size());
    }
}

TEST_F(wComSessionEncryptTest, AResponseThatDoesNotDecryptReachesTheCallbacksAsItCame)
{
    const ComValue f = Str("Keyed");
    wComSession *keyed = nullptr;
    ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &f, nullptr, &pair.b.device->deviceID, &keyed));
    ASSERT_EQ(0, wComSession_SetEncryptionKey(keyed, (const uint8_t *)Test_Bytes(32, 50).data()));
    keyed->expiry = 1;

    // A request as the sub-session sends it: its own callback goes first.
    EventLog log;
    ComMessage *request = nullptr;
    ASSERT_EQ(0, wComSession_CreateMessage(keyed, nullptr, ComMessage_Type_Request, "Read", -1, &request));
    ASSERT_EQ(0, Buffer_AddString(&request->body, "question"));
    ASSERT_EQ(0, wComSession_SendMessage(keyed, request, 3000, 1, LogEvent, &log));
    ASSERT_EQ(1, request->cryptography.AES_Encrypted);
    const std::string sealed = BodyOf(request);  // "question" under the key: a valid ciphertext
    uint8_t iv[16];
    std::memcpy(iv, keyed->cipher.iv, 16);

    struct Row {
        const char *name;
        std::string body;
        bool flag;
        std::string seen;  // what the request's callback is handed
    } rows[] = {
        {"decrypts", sealed, true, std::string("question") + '\0'},
        {"shorter than the IV", sealed.substr(0, 9), true, sealed.substr(0, 9)},
        {"not whole blocks", sealed.substr(0, 30), true, sealed.substr(0, 30)},
        {"bad padding", Test_Bytes(16, 52) + Test_Bytes(16, 51), true, Test_Bytes(16, 52) + Test_Bytes(16, 51)},
        {"not encrypted", "plain", false, "plain"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VLogLimit_ResetAll();  // each row's line is the first of its kind
        s_log.clear();
        log.events.clear();
        std::memcpy(keyed->cipher.iv, iv, 16);
        keyed->expiry = 1;
        ComMessage answer;
        ASSERT_EQ(0, ComMessage_Initialize(&answer, ComMessage_Type_Response, -1));
        ASSERT_EQ(0, Buffer_AddBuffer(&answer.body, row.body.data(), (uint32_t)row.body.size()));
        answer.cryptography.AES_Encrypted = row.flag ? 1 : 0;
        const uint64_t now = SystemMonotonicMS(nullptr);
        const int r = ComMessage_EventCallback(request, ComMessage_Event_RESPONSE, &answer, now);
        ASSERT_EQ(1u, log.events.size());
        EXPECT_EQ(Test_ToHex(row.seen), Test_ToHex(log.events[0].answer));
        const bool decrypted = row.name == std::string("decrypts");
        EXPECT_EQ(decrypted ? 1 : 0, r) << "a decrypted answer is consumed";
        EXPECT_EQ(decrypted ? now + 10000 : 1u, keyed->expiry);
        if (decrypted) {
            EXPECT_EQ(Test_ToHex(sealed.substr(0, 16)), Test_ToHex(keyed->cipher.iv, 16));
        } else {
            EXPECT_EQ(Test_ToHex(iv, 16), Test_ToHex(keyed->cipher.iv, 16)) << "nothing stored";
        }
        if (row.flag && !decrypted) {
            EXPECT_TRUE(TestLog_HasLinePrefix("ERR wComSession ComMessage_Event_DECRYPTION_ERROR: "));
        }
        ComMessage_Dispose(&answer);
    }
    (void)ComMessage_RemoveCallback(request, &log);
    wComDevice_DestroySession(pair.a.device, keyed);
}

TEST_F(wComSessionEncryptTest, AReleasedSubSessionHearsNothingWhileItWaitsForItsStep)
{
    const std::string key = Test_Bytes(32, 60);
    ASSERT_EQ(18u, Raw("Encrypt", Sealed(Record(key, Test_Bytes(16, 61))), true).size());
    wComSession *sub = ServerSub();
    ASSERT_NE(nullptr, sub);

    // The peer releases it, and the session it was opened on goes away
    // before the sub-session's own work step.
    ComMessage release;
    ASSERT_EQ(0, ComMessage_Initialize(&release, ComMessage_Type_ServiceRequest, -1));
    const std::string body = std::string(1, '\1') + UuidValue(sub->function) + '\0';
    ASSERT_EQ(0, Buffer_AddBuffer(&release.body, body.data(), (uint32_t)body.size()));
    ASSERT_EQ(0, ComMessage_SetMethodString(&release, "EncryptRelease"));
    release.src = pair.a.device->deviceID;
    release.function = server->function;
    (void)wComSession_MessageReceived(server, &release, SystemMonotonicMS(nullptr));
    ComMessage_Dispose(&release);
    ASSERT_EQ(0, server->peerSessions.count);
    ASSERT_EQ(1, sub->release);
    wComDevice_DestroySession(pair.b.device, server);
    server = nullptr;

    // A message in the old sub-session still decrypts there, and is handed
    // to nobody.
    ZPH_AESKey cipher{};
    std::memcpy(cipher.key, key.data(), 32);
    cipher.keyLength = 32;
    const std::string iv = Test_Bytes(16, 62);
    std::memcpy(cipher.iv, iv.data(), 16);
    const std::string plain = "late";
    uint8_t sealed[64];
    uint32_t n = sizeof sealed;
    ASSERT_EQ(0, ZPH_AESEncryption_QuickEncrypt(&cipher, (const uint8_t *)plain.data(), (uint32_t)plain.size(), sealed, &n));
    ComMessage late;
    ASSERT_EQ(0, ComMessage_Initialize(&late, ComMessage_Type_UnAck, -1));
    ASSERT_EQ(0, Buffer_AddBuffer(&late.body, iv.data(), 16));
    ASSERT_EQ(0, Buffer_AddBuffer(&late.body, sealed, n));
    late.src = pair.a.device->deviceID;
    late.function = sub->function;
    late.cryptography.AES_Encrypted = 1;
    EXPECT_EQ(0, wComSession_MessageReceived(sub, &late, SystemMonotonicMS(nullptr)));
    ComMessage_Dispose(&late);
    EXPECT_TRUE(serverOwner.seen.empty());

    ASSERT_TRUE(pair.Run([&] { return pair.b.device->sessions.count == 1; }, 100, 5));
}

}  // namespace

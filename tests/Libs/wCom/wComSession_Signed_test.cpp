// Signed messages: the signature prefix a sender puts before a body, its
// verification by the receiving session (the authentication client's key
// for most signers, the pinned key alone for owners), the key request a
// signer the unit does not know yet starts at the authentication server,
// "PubKey", and the validation of a session's remote with "Sign".
// Signatures are checked against openssl and Python's hashlib.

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
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/wCom/wComKeys.h"
#include "Libs/wCom/wComTrust.h"
#include "tests/Libs/Auth/AuthTestFixture.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/peers/trust_Owners.h"
#include "tests/peers/auth_Server.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

using namespace wcomtest;

namespace {

// A reference, not a copy: clearing it in SetUp or between rows empties the shared list of test
// log lines itself, so a later check cannot match a line left by an earlier step.
std::vector<std::string> &s_log = g_TestLog_Lines;

// The length is passed explicitly because ids and signatures may contain zero bytes, which would
// cut a string built from the pointer alone.
std::string Bytes(const uint8_t *p, size_t n)
{
    return std::string((const char *)p, n);
}

// Records what a session hands to its upper layer. A JSON body fills json and leaves unread empty;
// another message does the reverse, so a test can tell by which handler a message arrived. The
// cryptography flags are kept beside the content because a message whose signature failed is still
// delivered.
struct Owner {
    struct Seen {
        uint32_t type;
        std::string unread;
        ComMessage_Cryptography crypto;
        std::string json;
    };
    std::vector<Seen> seen;
    static int OnJSON(void *user, ComMessage *m, json_t *body, json_t **, uint64_t)
    {
        // Compact output with sorted keys gives one fixed text per object, so tests can compare it
        // with a literal such as {"n":5}, whatever the key order or spacing on the wire.
        char *text = json_dumps(body, JSON_COMPACT | JSON_SORT_KEYS);
        ((Owner *)user)->seen.push_back({m->type, "", m->cryptography, text ? text : ""});
        // jansson allows its allocator to be replaced, so the dumped text has to go back to the
        // free function jansson currently uses rather than to plain free().
        json_malloc_t ma;
        json_free_t fr;
        json_get_alloc_funcs(&ma, &fr);
        fr(text);
        return 0;
    }
    // Unread gives the bytes behind the read position. The session has already read the signature
    // prefix when this runs, so a correctly read prefix leaves exactly the payload here.
    static int OnMessage(void *user, ComMessage *m, uint64_t)
    {
        ((Owner *)user)->seen.push_back({m->type, Unread(m), m->cryptography, ""});
        return 1;
    }
    void Attach(wComSession *s)
    {
        // The session keeps a bare pointer to this recorder and nothing detaches it, so the
        // recorder must live until the session is destroyed.
        s->upper.user = this;
        s->upper.JSONMessageReceived = OnJSON;
        s->upper.MessageReceived = OnMessage;
    }
};

struct EventTap {
    std::vector<int32_t> seen;
    // The recorder arrives as the hook's context, set when the hook is registered. Events are kept
    // in order and with repeats, so a test can prove that a change was announced exactly once.
    static int Hook(EventHooks *, int32_t event, EventHook *hook, void *)
    {
        ((EventTap *)hook->context)->seen.push_back(event);
        return 0;
    }
};

// What reached b's network layer from a.
std::vector<std::pair<std::string, std::string>> s_wire;  // method, body
// Stands between b's network layer and its transport: it notes the method and the unread body,
// then passes the message on unchanged. The copy is taken before the transport handles the
// message, so it still shows the signature prefix that the session later removes. A method that is
// not a string is noted as empty.
int TapAtB(void *user, ComMessage *m, uint64_t now)
{
    s_wire.push_back({m->method.type == ComValue_Type_STRING ? m->method.value.string : "", Unread(m)});
    return wComTransport_MessageReceived(user, m, now);
}

bool HaveOpenssl()
{
    // The shell's "command -v" exits with 0 when the program is found; the redirects keep the
    // probe out of the test output.
    return std::system("command -v openssl >/dev/null 2>&1") == 0;
}

// Two connected nodes, each with a session for the function "Svc". Messages take one of two ways
// to the server session: through both stacks with the client session and pair.Run, or straight
// into it with Deliver, which suits malformed prefixes that the sending code would not produce.
class wComSessionSignedTest : public ::testing::Test {
protected:
    // Generated once for the suite and shared by its tests. SetUp installs them afresh, so a test
    // may clear or reinstall key files without affecting the next one, but it must not alter these
    // objects.
    static TestKey s_keyA, s_keyB, s_big, s_stranger;

    static void SetUpTestSuite()
    {
        MakeNodeKeys(s_keyA, s_keyB);
        // One 2048-bit signer, for the 256-byte signature whose length byte is 0.
        MakeKey(s_big, IdText(Uuid(0x70)), 2);
        MakeKey(s_stranger, IdText(Uuid(0x90)), 1);
    }
    static void TearDownTestSuite()
    {
        for (TestKey *k : {&s_keyA, &s_keyB, &s_big, &s_stranger})
            DisposeKey(*k);
    }

    Pair pair;
    wComSession *client = nullptr;  // a's "Svc", remote b
    wComSession *server = nullptr;  // b's "Svc"
    Owner serverOwner;
    EventTap clientTap;
    VLog_Sink &sink = g_TestLog_Sink;
    // The drop rule reads this flag at the time of each message, so a test can silence b in the
    // middle of a run and let it speak again later.
    bool dropFromB = false;

    void SetUp() override
    {
        ClearKeys();
        for (TestKey *k : {&s_keyA, &s_keyB, &s_big})
            InstallKey(*k);
        // The private half is installed so that the tests can sign with this key; without the
        // public half the receiver finds no key to verify with.
        InstallKey(s_stranger, true, false);  // nobody knows its public key
        ASSERT_EQ(0, VLog_Initialize());
        VLog_AddSink(&sink);
        s_log.clear();
        s_wire.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        pair.Start();
        pair.b.network.upper.MessageReceived = TapAtB;
        // Returns true for messages from b while the flag is set. Traffic from a still passes, so
        // b receives a request and only its answers are lost.
        pair.drop = [this](const ComMessage &, bool fromA) { return !fromA && dropFromB; };
        const ComValue svc = Str("Svc");
        // The client session is bound to b's device id as its remote, which gives ValidateRemote a
        // device to challenge. The server session is created without a remote.
        ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &svc, nullptr,
                                              &pair.b.device->deviceID, &client));
        ASSERT_EQ(0, wComDevice_CreateSession(pair.b.device, nullptr, &svc, nullptr, nullptr, &server));
        serverOwner.Attach(server);
        ASSERT_NE(nullptr, EventHooks_Hook(&client->events, &clientTap, EventTap::Hook));
    }
    void TearDown() override
    {
        // The sessions belong to the pair's devices, so they are destroyed before the pair is
        // stopped.
        wComDevice_DestroySession(pair.a.device, client);
        wComDevice_DestroySession(pair.b.device, server);
        Auth_Client_DisposeGlobal();
        (void)StateMachineWorker_Initialize();
        OwnerTrust_Share_Reset();
        TrustOwners_Stop();
        pair.Stop();
        StateMachineWorker_Dispose();
        VLog_Shutdown();
    }

    // The private key record of a test key, loaded from its file.
    static ComPrivateKey *Load(const TestKey &k)
    {
        // The caller owns the record and releases it with ComPrivateKey_DisposePtr. The expected
        // result is 1 when a key is loaded by its id; creating an empty record without an id gives
        // 0.
        ComPrivateKey *key = nullptr;
        EXPECT_EQ(1, ComPrivateKey_InitializePtr(k.id.c_str(), 0, &key));
        return key;
    }

    // A signature prefix over the payload made with the key, claiming the
    // signer id, with the length byte given (-1: the length modulo 256).
    static std::string Prefix(const TestKey &k, const std::string &signerId, const std::string &payload,
                              int lengthByte = -1)
    {
        // Room for the largest signature used here, 256 bytes from a 2048-bit key. The size
        // variable goes in as the capacity and comes back as the actual length.
        uint8_t sig[256];
        uint32_t n = sizeof sig;
        EXPECT_EQ(0, ComKey_CreateSignature(k.key, (const uint8_t *)payload.data(), (uint32_t)payload.size(),
                                            sig, &n));
        uuid id;
        EXPECT_EQ(0, uuid_Parse(&id, signerId.c_str()));
        // The layout is 16 bytes of signer id, one length byte, then the signature. A length of
        // 128 is written as 0x80, while 256 does not fit in a byte and becomes 0. A given length
        // byte changes that byte alone, so a test can announce a length that differs from the
        // bytes that follow.
        return Test_Cat({Bytes(id.data, 16), std::string(1, (char)(lengthByte < 0 ? (n & 0xFF) : lengthByte)), Bytes(sig, n)});
    }

    // Hands a signed UnAck from a to b's "Svc" session directly.
    void Deliver(wComSession *to, const std::string &body, bool signedFlag = true)
    {
        // The message skips the sending session, the network and the transport, so the source, the
        // function and the signed flag that matter on receipt are set by hand.
        ComMessage m;
        ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1));
        ASSERT_EQ(0, Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size()));
        m.src = pair.a.device->deviceID;
        m.function = to->function;
        m.cryptography.RSA_Signed = signedFlag ? 1 : 0;
        (void)wComSession_MessageReceived(to, &m, SystemMonotonicMS(nullptr));
        // The message ends here, so later checks depend on the copies that the recorder took while
        // the session was handling it.
        ComMessage_Dispose(&m);
    }
};

TestKey wComSessionSignedTest::s_keyA;
TestKey wComSessionSignedTest::s_keyB;
TestKey wComSessionSignedTest::s_big;
TestKey wComSessionSignedTest::s_stranger;

// ---- sending and verifying across two stacks --------------------------------------------------

TEST_F(wComSessionSignedTest, ASignedRequestRecordsItsSignerAndOthersStayUnvalidated)
{
    ComPrivateKey *a = Load(s_keyA);
    ComPrivateKey *big = Load(s_big);
    ComPrivateKey *stranger = Load(s_stranger);
    // a's key under b's id: the signature does not match the claimed signer.
    ComPrivateKey *impostor = Load(s_keyA);
    ASSERT_TRUE(a && big && stranger && impostor);
    // The sender writes the id of the key record into the prefix but signs with the record's key.
    // Changing the id after loading therefore gives a well-formed signature by a that claims to
    // come from b.
    ASSERT_EQ(0, uuid_Parse(&impostor->id, s_keyB.id.c_str()));
    struct Row {
        const char *name;
        ComPrivateKey *key;
        bool validated;
        uint8_t lengthByte;
    } rows[] = {
        {"2048-bit key", big, true, 0},
        {"1024-bit key", a, true, 128},
        {"unknown signer", stranger, false, 128},
        {"wrong key for the id", impostor, false, 128},
    };
    // The final row is the impostor, which signs with a's key. That is why the openssl check below
    // uses a's private key and a 128-byte signature, even though the prefix names b.
    std::string last;  // the wire body of the latest row
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        serverOwner.seen.clear();
        s_wire.clear();
        json_t *v = json_loads("{\"n\":5}", 0, nullptr);
        ComMessage *m = nullptr;
        ASSERT_EQ(0, wComSession_CreateJSONMessage(client, nullptr, ComMessage_Type_UnAck, "Note", v, &m));
        json_decref(v);
        // Taken before sending, because the signature prefix is pushed in front of this same body.
        const std::string payload = BodyOf(m);
        ASSERT_EQ(0, wComSession_SendSignedMessage(client, row.key, m, 1000, 1, nullptr, nullptr));
        ASSERT_TRUE(pair.Run([&] { return !serverOwner.seen.empty(); }, 40, 5));
        const Owner::Seen &seen = serverOwner.seen[0];
        // A failed verification does not stop delivery: the unknown signer and the impostor get
        // this far too. A handler that relies on the sender has to look at RSA_Validated, since
        // RSA_Signed says no more than that a signature was attached.
        EXPECT_EQ("{\"n\":5}", seen.json) << "the handler sees the payload alone";
        EXPECT_EQ(row.validated ? 1 : 0, seen.crypto.RSA_Validated);
        EXPECT_EQ(1, seen.crypto.RSA_Signed);
        if (row.validated)
            EXPECT_EQ(Test_ToHex(row.key->id.data, 16), Test_ToHex(seen.crypto.signer, 16));
        else
            EXPECT_EQ(1, uuid_IsEmpty(seen.crypto.signer));
        // Other methods may cross the wire in the same run, so only "Note" is collected; exactly
        // one entry also shows that the message was not sent twice.
        std::vector<std::string> notes;
        for (const auto &w : s_wire)
            if (w.first == "Note")
                notes.push_back(w.second);
        ASSERT_EQ(1u, notes.size());
        const std::string wire = notes[0];
        last = wire;
        // Turns the length byte back into a size: 0 means 256, other values mean themselves. The
        // payload then starts at 17 + 256 = 273 for the large key and at 17 + 128 = 145 for the
        // small one.
        const size_t sigLength = row.lengthByte == 0 ? 256 : row.lengthByte;
        ASSERT_EQ(17 + sigLength + payload.size(), wire.size());
        EXPECT_EQ(Test_ToHex(row.key->id.data, 16), Test_ToHex(wire.substr(0, 16)));
        EXPECT_EQ(row.lengthByte, (uint8_t)wire[16]);
        EXPECT_EQ(Test_ToHex(payload), Test_ToHex(wire.substr(17 + sigLength)));
    }
    EXPECT_TRUE(TestLog_HasLine("ERR wComSession Failed to get rsaKey from ComPublicKey!")) << "the unknown signer";

    // openssl recovers the bare SHA-256 digest of the payload from the last
    // signature (block type 1, no DigestInfo).
    if (HaveOpenssl()) {
        const std::string &wire = last;
        ASSERT_TRUE(Test_WriteFile("a.der", std::string(s_keyA.privateDer.begin(), s_keyA.privateDer.end())));
        // Offset 17 skips the 16-byte id and the length byte. The 128 signature bytes end at 145,
        // where the payload begins.
        ASSERT_TRUE(Test_WriteFile("sig.bin", wire.substr(17, 128)));
        ASSERT_TRUE(Test_WriteFile("payload.bin", wire.substr(145)));
        ASSERT_EQ(0, std::system("openssl pkeyutl -verifyrecover -inkey a.der -keyform DER "
                                 "-pkeyopt rsa_padding_mode:pkcs1 -in sig.bin -out digest.bin 2>/dev/null"));
        int exitCode = -1;
        const std::string py = Test_RunPython(
            "import hashlib\nprint(hashlib.sha256(open('payload.bin','rb').read()).hexdigest())", "", &exitCode);
        ASSERT_EQ(0, exitCode);
        // The script prints the digest with a line end after it; the first 64 characters are the
        // hex form of the 32 digest bytes.
        EXPECT_EQ(py.substr(0, 64), Test_ToHex(Test_ReadFile("digest.bin")));
    }
    for (ComPrivateKey *k : {a, big, stranger, impostor})
        ComPrivateKey_DisposePtr(&k);
}

// Covers three separate results: -1 without a key record, -2 for a record that holds no key, and
// -4 when the prefix does not fit in the body. After a failure the message still belongs to the
// caller, so the first one can be used for two attempts and is then destroyed here.
TEST_F(wComSessionSignedTest, SendingASignedMessageReportsItsFailures)
{
    ComMessage *m = nullptr;
    ASSERT_EQ(0, wComSession_CreateMessage(client, nullptr, ComMessage_Type_UnAck, "Note", -1, &m));
    EXPECT_EQ(-1, wComSession_SendSignedMessage(client, nullptr, m, 1000, 1, nullptr, nullptr));
    ComPrivateKey *empty = nullptr;
    ASSERT_EQ(0, ComPrivateKey_InitializePtr(nullptr, 0, &empty));
    EXPECT_EQ(-2, wComSession_SendSignedMessage(client, empty, m, 1000, 1, nullptr, nullptr));
    ComPrivateKey_DisposePtr(&empty);
    wComSession_DestroyMessage(client, m);

    // A fixed body has no room for the prefix.
    ComPrivateKey *a = Load(s_keyA);
    // The size 4 makes the body fixed, in contrast to the -1 above, and the four bytes added next
    // fill it. Signing needs another 16 + 1 + 128 = 145 bytes in front, the number that appears in
    // the logged error.
    ASSERT_EQ(0, wComSession_CreateMessage(client, nullptr, ComMessage_Type_UnAck, "Note", 4, &m));
    ASSERT_EQ(0, Buffer_AddBuffer(&m->body, "abcd", 4));
    EXPECT_EQ(-4, wComSession_SendSignedMessage(client, a, m, 1000, 1, nullptr, nullptr));
    EXPECT_TRUE(TestLog_HasLine("ERR wComSession Buffer_PushDataForward(145): -1"));
    wComSession_DestroyMessage(client, m);
    ComPrivateKey_DisposePtr(&a);
}

// ---- the prefix on receipt -----------------------------------------------------------------------

TEST_F(wComSessionSignedTest, ThePrefixIsReadByItsLengthByteAndMalformedOnesAreDropped)
{
    const std::string payload = "the payload";
    // With a 128-byte signature this prefix is 145 bytes long and its length byte is at offset 16.
    // The rows below damage it by replacing that byte or by cutting the string: 10 bytes end
    // inside the id, 16 end before the length byte, and 67 leave 50 of the 128 signature bytes.
    const std::string small = Prefix(s_keyA, s_keyA.id, payload);
    const std::string big = Prefix(s_big, s_big.id, payload);
    struct Row {
        const char *name;
        std::string body;
        const char *logged;  // none: handed on
        bool validated;
    } rows[] = {
        {"128-byte signature", small + payload, nullptr, true},
        {"length byte 0 carries 256 bytes", big + payload, nullptr, true},
        {"length byte 255", small.substr(0, 16) + '\xff' + small.substr(17) + payload,
         "ERR wComSession Invalid signature size: 255", false},
        {"length byte 64", small.substr(0, 16) + '\x40' + small.substr(17) + payload,
         "ERR wComSession Invalid signature size: 64", false},
        {"256 bytes announced, 128 there", small.substr(0, 16) + '\0' + small.substr(17), "ERR wComSession Failed to read signature from message!", false},
        {"short signer id", small.substr(0, 10), "ERR wComSession Failed to read signature id data from message!", false},
        {"no length byte", small.substr(0, 16), "ERR wComSession Failed to read signature size from message!", false},
        {"short signature", small.substr(0, 17 + 50), "ERR wComSession Failed to read signature from message!", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VLogLimit_ResetAll();  // each row's line is the first of its kind
        serverOwner.seen.clear();
        s_log.clear();
        Deliver(server, row.body);
        // A prefix that cannot be read ends the handling, because the start of the payload is then
        // unknown. This differs from a readable signature that fails to verify, where the payload
        // is still delivered as unvalidated.
        if (row.logged) {
            EXPECT_TRUE(TestLog_HasLine(row.logged));
            EXPECT_TRUE(serverOwner.seen.empty()) << "the handling ends";
        } else {
            ASSERT_EQ(1u, serverOwner.seen.size());
            EXPECT_EQ(payload, serverOwner.seen[0].unread);
            EXPECT_EQ(row.validated ? 1 : 0, serverOwner.seen[0].crypto.RSA_Validated);
        }
    }
}

TEST_F(wComSessionSignedTest, AnOwnerIsVerifiedWithThePinnedKeyAlone)
{
    const std::string payload = "owner payload";
    uuid owner;
    ASSERT_EQ(0, uuid_Parse(&owner, s_keyA.id.c_str()));
    TrustOwners_Start();
    ASSERT_EQ(0, TrustOwners_AdmitRecord(s_keyA.publicFile, s_keyA.id));

    std::string changed = payload;
    // Flips the lowest bit of the fourth byte, turning "owner" into "owndr". The length and the
    // prefix stay the same, so verification alone can tell the two messages apart.
    changed[3] ^= 1;
    const std::string prefix = Prefix(s_keyA, s_keyA.id, payload);
    Deliver(server, prefix + payload);
    Deliver(server, prefix + changed);
    // Both messages arrive; the altered one is marked unvalidated and keeps its changed text.
    ASSERT_EQ(2u, serverOwner.seen.size());
    EXPECT_EQ(1, serverOwner.seen[0].crypto.RSA_Validated);
    EXPECT_EQ(Test_ToHex(owner.data, 16), Test_ToHex(serverOwner.seen[0].crypto.signer, 16));
    EXPECT_EQ(payload, serverOwner.seen[0].unread);
    EXPECT_EQ(0, serverOwner.seen[1].crypto.RSA_Validated);
    EXPECT_EQ(changed, serverOwner.seen[1].unread);
    EXPECT_TRUE(TestLog_HasLine("WRN wComSession Owner signature failed against the pinned key: -6"));

    // The pinned key is the only one: b's key file is not tried for an owner
    // pinned to another key.
    TrustOwners_Start();
    // Admits a's id with b's public key. The signature was made by a and would verify against a's
    // own key file, so the unvalidated result shows that the file is not used as a fallback for an
    // owner.
    ASSERT_EQ(0, TrustOwners_AdmitRecord(s_keyB.publicFile, s_keyA.id));
    serverOwner.seen.clear();
    Deliver(server, prefix + payload);
    ASSERT_EQ(1u, serverOwner.seen.size());
    EXPECT_EQ(0, serverOwner.seen[0].crypto.RSA_Validated);

    // No pinned key (the owner's stored key does not read): unvalidated,
    // although the certificate folder holds the key.
    g_OwnerTrust.owners[0].key.bytes[20] ^= 1;
    serverOwner.seen.clear();
    s_log.clear();
    Deliver(server, prefix + payload);
    ASSERT_EQ(1u, serverOwner.seen.size());
    EXPECT_EQ(0, serverOwner.seen[0].crypto.RSA_Validated);
    EXPECT_EQ(payload, serverOwner.seen[0].unread);
    EXPECT_TRUE(TestLog_HasLine("ERR wComSession Owner " + s_keyA.id +
                       " has no pinned key — refusing to resolve the owner identity from certs/ (OwnerTrust §4.3)"));
}

// The session layer asks ownership and the key store only through what they
// registered; what is missing refuses.
TEST_F(wComSessionSignedTest, WithoutOwnershipOrKeyStoreNoSignatureIsTakenFromTheKeyFiles)
{
    const std::string payload = "plain payload";
    const std::string prefix = Prefix(s_keyA, s_keyA.id, payload);
    // Each row leaves out at most one registration, so a refusal can be traced to it. The message
    // is the same throughout and is correctly signed by a known key; the first row shows that it
    // validates when both are present.
    struct Row {
        const char *name;
        bool trust;
        bool keys;
        int validated;
        const char *line;  // a line the refusal logs, or none
    } rows[] = {
        {"both registered", true, true, 1, nullptr},
        {"no ownership: every signer may be an owner", false, true, 0,
         " has no pinned key — refusing to resolve the owner identity from certs/ (OwnerTrust §4.3)"},
        {"no key store: no key for the signer", true, false, 0, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.trust)
            OwnerTrust_Register();
        else
            wComTrust_Register(nullptr);
        if (row.keys)
            Auth_Client_RegisterKeyStore();
        else
            wComKeys_Register(nullptr);
        serverOwner.seen.clear();
        s_log.clear();
        Deliver(server, prefix + payload);
        // Refusing the signature does not drop the message in these rows: the payload still
        // arrives, marked unvalidated.
        ASSERT_EQ(1u, serverOwner.seen.size());
        EXPECT_EQ(row.validated, serverOwner.seen[0].crypto.RSA_Validated);
        EXPECT_EQ(payload, serverOwner.seen[0].unread);
        if (row.line) {
            EXPECT_TRUE(TestLog_HasLine("ERR wComSession Owner " + s_keyA.id + row.line));
        }
    }
    // The registrations outlast this test's fixture, and the last row leaves the key store unset,
    // so both are put back for the tests that follow.
    OwnerTrust_Register();
    Auth_Client_RegisterKeyStore();
}

TEST_F(wComSessionSignedTest, ADecryptedCopyThatStaysUnvalidatedLosesItsSignedFlag)
{
    const ComValue f = Str("Keyed");
    wComSession *keyed = nullptr;
    ASSERT_EQ(0, wComDevice_CreateSession(pair.b.device, nullptr, &f, nullptr, nullptr, &keyed));
    const std::string key = Test_Bytes(32, 40);
    // With a key set, the session can decrypt the body itself. The same 32 bytes are used for the
    // cipher below.
    ASSERT_EQ(0, wComSession_SetEncryptionKey(keyed, (const uint8_t *)key.data()));
    Owner owner;
    owner.Attach(keyed);
    const std::string payload = "inside";
    for (const TestKey *signer : {&s_keyA, &s_stranger}) {
        SCOPED_TRACE(signer->id);
        // Encrypt prefix and payload as a keyed sub-session of the peer would.
        ZPH_AESKey cipher{};
        std::memcpy(cipher.key, key.data(), 32);
        cipher.keyLength = 32;
        const std::string iv = Test_Bytes(16, 41);
        std::memcpy(cipher.iv, iv.data(), 16);
        // The signature covers the plain payload, and prefix and payload are then encrypted
        // together. The receiver must therefore decrypt first and look for the signer id in the
        // result.
        const std::string plain = Prefix(*signer, signer->id, payload) + payload;
        uint8_t sealed[512];
        uint32_t n = sizeof sealed;
        ASSERT_EQ(0, ZPH_AESEncryption_QuickEncrypt(&cipher, (const uint8_t *)plain.data(), (uint32_t)plain.size(),
                                                    sealed, &n));
        ComMessage m;
        ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1));
        // The IV travels unencrypted as the first 16 bytes of the body, followed by the
        // ciphertext.
        ASSERT_EQ(0, Buffer_AddBuffer(&m.body, iv.data(), 16));
        ASSERT_EQ(0, Buffer_AddBuffer(&m.body, sealed, n));
        m.src = pair.a.device->deviceID;
        m.function = f;
        m.cryptography.AES_Encrypted = 1;
        m.cryptography.RSA_Signed = 1;
        owner.seen.clear();
        (void)wComSession_MessageReceived(keyed, &m, SystemMonotonicMS(nullptr));
        ComMessage_Dispose(&m);
        ASSERT_EQ(1u, owner.seen.size());
        EXPECT_EQ(payload, owner.seen[0].unread);
        const bool known = signer == &s_keyA;
        EXPECT_EQ(known ? 1 : 0, owner.seen[0].crypto.RSA_Validated);
        // For a decrypted message the signed flag is kept only if verification succeeded. An
        // unencrypted message from the same unknown signer keeps the flag, as the first test
        // shows.
        EXPECT_EQ(known ? 1 : 0, owner.seen[0].crypto.RSA_Signed);
        EXPECT_EQ(1, owner.seen[0].crypto.AES_Decrypted);
    }
    // The session still points to the local recorder, so it has to be destroyed before the
    // function ends.
    wComDevice_DestroySession(pair.b.device, keyed);
}

// ---- "PubKey" ----------------------------------------------------------------------------------------

TEST_F(wComSessionSignedTest, PubKeyHandsOutTheUnitsRecordOrSaysItHasNone)
{
    // Sends one "PubKey" request whose body is the single version byte. It returns the answer and
    // reports separately whether there was one, since an empty string by itself could also be an
    // empty answer.
    auto ask = [&](uint8_t version, bool *answered) {
        ComMessage *m = pair.a.Create(ComMessage_Type_ServiceRequest, pair.b.device->deviceID,
                                      std::string(1, (char)version));
        EXPECT_NE(nullptr, m);
        m->function = Str("Svc");
        EXPECT_EQ(0, ComMessage_SetMethodString(m, "PubKey"));
        EventLog log;
        EXPECT_EQ(0, ComMessage_SetCallback(m, LogEvent, &log));
        EXPECT_EQ(0, wComDevice_SendMessage(pair.a.device, m, 300, 1));
        // Waiting for the removal instead of the response lets the same code handle a request that
        // is ignored. It also keeps the local event log alive until the message that points to it
        // has left the queue.
        EXPECT_TRUE(pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 200, 5));
        const Event *r = log.First(ComMessage_Event_RESPONSE);
        *answered = r != nullptr;
        return r ? r->answer : std::string();
    };
    bool answered = false;
    const std::string withRecord = ask(1, &answered);
    ASSERT_TRUE(answered);
    // With a record the answer is 01 00 followed by the contents of the public key file. Once the
    // keys are cleared it is 01 01 and nothing more, so a missing record is still answered, unlike
    // an unsupported version.
    EXPECT_EQ("0100" + Test_ToHex(s_keyB.publicFile), Test_ToHex(withRecord));
    EXPECT_EQ("", ask(2, &answered));
    EXPECT_FALSE(answered) << "another version is ignored";

    ClearKeys();
    EXPECT_EQ("0101", Test_ToHex(ask(1, &answered)));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(serverOwner.seen.empty()) << "session-layer traffic";
}

// ---- validating the remote ------------------------------------------------------------------------

TEST_F(wComSessionSignedTest, ValidateRemoteChallengesTheRemotesDeviceKey)
{
    // No remote: failed at once, nothing sent.
    wComSession *anyone = nullptr;
    const ComValue f = Str("Any");
    ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &f, nullptr, nullptr, &anyone));
    const size_t queued = pair.a.transport.queue.count;
    EXPECT_EQ(wComSession_Validation_Failed, wComSession_ValidateRemote(anyone, 0, 2000));
    EXPECT_EQ(queued, pair.a.transport.queue.count);
    wComDevice_DestroySession(pair.a.device, anyone);

    EXPECT_EQ(wComSession_Validation_Pending, wComSession_ValidateRemote(client, 0, 2000));
    EXPECT_EQ(wComSession_Validation_Pending, wComSession_ValidateRemote(client, 1, 2000))
        << "a pending challenge is not restarted";
    ASSERT_TRUE(pair.Run([&] { return client->validationState != wComSession_Validation_Pending; }, 100, 5));
    EXPECT_EQ(wComSession_Validation_Validated, client->validationState);
    // The two calls above led to a single change event, and the next check finds a single message
    // on the wire, so the second call did not send another challenge.
    EXPECT_EQ(std::vector<int32_t>({wComSession_Event_Changed}), clientTap.seen);
    ASSERT_EQ(1u, s_wire.size());
    EXPECT_EQ("Sign", s_wire[0].first);
    // The second byte, 0x10, is 16, the number of nonce bytes that follow it.
    EXPECT_EQ("0110" + Test_ToHex(client->validationNonce, 16), Test_ToHex(s_wire[0].second));
    // With 0 as the second argument a validated session reports its result without a new
    // challenge. The calls below pass 1 to start over from a finished state.
    EXPECT_EQ(wComSession_Validation_Validated, wComSession_ValidateRemote(client, 0, 2000));

    // A signature over other bytes does not verify. (The remote signs at most
    // once a second.)
    PlatformClock_Advance(wComDevice_SIGN_INTERVAL_MS);
    EXPECT_EQ(wComSession_Validation_Pending, wComSession_ValidateRemote(client, 1, 2000));
    // The challenge already carries the original nonce, and b signs that one. Changing the stored
    // copy makes the client verify a correct signature over different bytes, which ends as Invalid
    // and not as Failed.
    client->validationNonce[0] ^= 1;
    ASSERT_TRUE(pair.Run([&] { return client->validationState != wComSession_Validation_Pending; }, 100, 5));
    EXPECT_EQ(wComSession_Validation_Invalid, client->validationState);

    // No answer: failed when the challenge leaves the queue.
    PlatformClock_Advance(wComDevice_SIGN_INTERVAL_MS);
    // The challenge still reaches b; its answer is what gets lost. The state stays pending until
    // the request is removed from the queue.
    dropFromB = true;
    EXPECT_EQ(wComSession_Validation_Pending, wComSession_ValidateRemote(client, 1, 1000));
    ASSERT_TRUE(pair.Run([&] { return client->validationState != wComSession_Validation_Pending; }, 400, 5));
    EXPECT_EQ(wComSession_Validation_Failed, client->validationState);
    dropFromB = false;

    // Without b's public key the answer cannot be checked: failed once the
    // challenge leaves the queue.
    ClearKeys();
    // The private half lets b go on signing, while a finds no public key to check the answer with.
    // The result is Failed, since the signature was not shown to be wrong.
    InstallKey(s_keyB, true, false);
    s_log.clear();
    PlatformClock_Advance(wComDevice_SIGN_INTERVAL_MS);
    EXPECT_EQ(wComSession_Validation_Pending, wComSession_ValidateRemote(client, 1, 1000));
    ASSERT_TRUE(pair.Run([&] { return client->validationState != wComSession_Validation_Pending; }, 400, 5));
    EXPECT_EQ(wComSession_Validation_Failed, client->validationState);
    EXPECT_TRUE(TestLog_HasLine("ERR wComSession Failed to get rsaKey from ComPublicKey!"));
}

TEST_F(wComSessionSignedTest, TheSignAnswerIsReadByItsStatusAndTheChallengeEndsWithItsRemoval)
{
    // The challenge is pending; its answers are handed to the callback directly.
    uint8_t sig[256];
    uint32_t n = sizeof sig;
    // Signs the 16 nonce bytes the session holds at this point. No challenge is sent in this test,
    // so the nonce stays the same and one signature serves the whole table.
    ASSERT_EQ(0, ComKey_CreateSignature(s_keyB.key, client->validationNonce, 16, sig, &n));
    // The answer is a status byte of 0, a length byte and the signature. Cutting it to 60 bytes
    // leaves 58 of the 128 signature bytes.
    const std::string good = std::string(1, '\0') + (char)n + Bytes(sig, n);
    // The states are 1 pending, 2 validated, 3 invalid and 4 failed. An incomplete answer leaves
    // the state at 1, so the removal of the challenge is what finally ends it. An error status
    // ends it at once: the byte 0xfd read as signed is -3, the number in the log line. Outside the
    // pending state the rows expect no change.
    struct Row {
        const char *name;
        uint32_t event;
        std::string answer;  // "-" none
        int32_t before;
        int32_t after;
        const char *logged;
    } rows[] = {
        {"an error status", ComMessage_Event_RESPONSE, "\xfd", 1, 4,
         "ERR wComSession Failed to validate remote! Remote response error: -3"},
        {"no status", ComMessage_Event_RESPONSE, "", 1, 1, nullptr},
        {"status 0 without a length", ComMessage_Event_RESPONSE, std::string(1, '\0'), 1, 1, nullptr},
        {"a signature shorter than its length", ComMessage_Event_RESPONSE, good.substr(0, 60), 1, 1, nullptr},
        {"the signature of the nonce", ComMessage_Event_RESPONSE, good, 1, 2, nullptr},
        // Length byte 0 stands for the 256 bytes of a 2048-bit key: read and
        // checked (these do not verify), or waited for while they are short.
        {"length 0 and 256 bytes", ComMessage_Event_RESPONSE, std::string(2, '\0') + std::string(256, 'x'), 1, 3,
         nullptr},
        {"length 0 and fewer bytes", ComMessage_Event_RESPONSE, std::string(2, '\0') + std::string(200, 'x'), 1, 1,
         nullptr},
        {"an answer when nothing is pending", ComMessage_Event_RESPONSE, "\xfd", 3, 3, nullptr},
        {"removed while pending", ComMessage_Event_REMOVED, "-", 1, 4, nullptr},
        {"removed once validated", ComMessage_Event_REMOVED, "-", 2, 2, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        s_log.clear();
        clientTap.seen.clear();
        // Any nonce serves: the row's signature was made over this one.
        client->validationState = row.before;
        ComMessage answer;
        ASSERT_EQ(0, ComMessage_Initialize(&answer, ComMessage_Type_ServiceResponse, -1));
        // The dash marks a row without an answer, for which the callback gets a null pointer. An
        // empty string is a different case: an answer that is present but has no bytes.
        if (row.answer != "-") {
            ASSERT_EQ(0, Buffer_AddBuffer(&answer.body, row.answer.data(), (uint32_t)row.answer.size()));
        }
        EXPECT_EQ(0, wComSession_ValidateRemote_Callback(client, row.event, nullptr,
                                                         row.answer == "-" ? nullptr : &answer,
                                                         SystemMonotonicMS(nullptr)));
        ComMessage_Dispose(&answer);
        EXPECT_EQ(row.after, client->validationState);
        if (row.logged) {
            EXPECT_TRUE(TestLog_HasLine(row.logged));
        }
        // Counts the hook's calls: one when a row moves into state 2, none for the other outcomes,
        // including a removal after the session was already validated.
        EXPECT_EQ(row.after == 2 && row.before != 2 ? 1u : 0u, clientTap.seen.size()) << "event 7 on success only";
    }
}

// ---- signers the unit learns from the authentication server ------------------------------------

// The unit (node a) with the authentication server (node b): a signer whose
// key the unit does not hold gets a key entry, the entry asks the server
// for the key, and what the client stores decides whether the signer's
// messages validate from then on.
class wComSessionSignedAuthTest : public authtest::AuthBench {
protected:
    // Created without a remote, so the peer's messages can be handed to it directly with the
    // peer's id as their source.
    wComSession *svc = nullptr;
    Owner owner;

    void SetUp() override
    {
        AuthBench::SetUp();
        const ComValue f = Str("Svc");
        ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &f, nullptr, nullptr, &svc));
        owner.Attach(svc);
        // The server's own key, certified by the master.
        AuthKeys_Record server;
        // This record completes the chain the second row of the test needs: the master certifies
        // the server, and the server certifies the peer.
        server.id = Auth_Client_DEFAULT_SERVERID;
        server.signer = AuthKeys_MASTER_ID;
        server.keyType = 0;
        AuthKeys_WritePublic(server);
    }
    void TearDown() override
    {
        // The session is destroyed first because it belongs to a device of the bench, which the
        // base class then takes down.
        wComDevice_DestroySession(pair.a.device, svc);
        AuthBench::TearDown();
    }

    // A message from the peer, signed with the peer's key.
    const Owner::Seen &Deliver(const std::string &payload)
    {
        ComPrivateKey *peer = AuthKeys_Private(authtest::kPeerId);
        uint8_t sig[256];
        uint32_t n = sizeof sig;
        EXPECT_EQ(0, ComKey_CreateSignature(peer->unlocked, (const uint8_t *)payload.data(),
                                            (uint32_t)payload.size(), sig, &n));
        uuid id;
        EXPECT_EQ(0, uuid_Parse(&id, authtest::kPeerId));
        // The same prefix layout as in the other fixture, with the length cast to one byte: 128 is
        // kept, and 256 would become the 0 that the receiver reads as 256.
        const std::string body = Test_Cat({Bytes(id.data, 16), std::string(1, (char)n), Bytes(sig, n), payload});
        ComMessage m;
        EXPECT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1));
        EXPECT_EQ(0, Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size()));
        m.src = authtest::UuidValue(authtest::kPeerId);
        m.function = svc->function;
        m.cryptography.RSA_Signed = 1;
        owner.seen.clear();
        (void)wComSession_MessageReceived(svc, &m, SystemMonotonicMS(nullptr));
        ComMessage_Dispose(&m);
        // A static empty record gives the function something valid to return when nothing was
        // delivered. Otherwise the result refers into the recorder's list, which the next call
        // clears, so it must be used before then.
        static const Owner::Seen none{};
        EXPECT_EQ(1u, owner.seen.size());
        return owner.seen.empty() ? none : owner.seen[0];
    }
};

TEST_F(wComSessionSignedAuthTest, AnUnknownSignerIsLookedUpAndCountsOnceTheClientStoresAnAuthoritysKey)
{
    struct Row {
        const char *name;
        std::string signer;  // of the record the server hands out ("" unsigned)
        bool validated;
    } rows[] = {
        {"certified by the master", AuthKeys_MASTER_ID, true},
        {"certified by the auth server", Auth_Client_DEFAULT_SERVERID, true},
        {"self-signed", authtest::kPeerId, false},
        {"unsigned", "", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        (void)Auth_Client_RemoveKey(authtest::kPeerId);
        // The client's entry and the key files are both removed, so the key accepted in one row
        // cannot validate the first message of the next.
        AuthKeys_RemoveFiles(authtest::kPeerId);
        client->encryptedSession = nullptr;
        AuthKeys_Record record;
        record.id = authtest::kPeerId;
        record.signer = row.signer;
        // Sets the record the server will return for the peer. Its signer is what differs between
        // the rows and decides whether the client stores the key.
        server.getKeyAnswers[authtest::kPeerId] = AuthServer_GetKeyAnswer(AuthKeys_Bytes(record));
        // Without this, the wait below would be satisfied by a "GetKey" request from the previous
        // row.
        server.requests.clear();

        // Nothing known yet: unvalidated, and the signature step made the
        // entry that asks for the key.
        EXPECT_EQ(0, Deliver("first").crypto.RSA_Validated);
        EXPECT_EQ("first", owner.seen.empty() ? "" : owner.seen[0].unread);
        // A result of 0 shows that an entry for the peer exists, although its key is not known
        // yet. It was removed at the start of the row, so handling the first message created it.
        ASSERT_EQ(0, Auth_Client_GetKey(authtest::kPeerId, nullptr));

        // Going online after the first message means the entry already exists when the client can
        // reach the server, and the "GetKey" request follows from there.
        Online();
        ASSERT_TRUE(Run([&] { return !AuthServer_Requests(&server, "GetKey").empty(); }, 200, 5));
        // There is no condition to wait for, since two of the rows expect that nothing is stored.
        // The loop simply runs long enough for the answer to be handled.
        Run(nullptr, 40, 5);  // the answer comes back and is checked
        // An accepted key appears as a public key file. For the self-signed and unsigned records
        // the file must be missing, even though the server did answer.
        EXPECT_EQ(row.validated, !AuthKeys_ReadPublic(authtest::kPeerId).empty());

        // A new message signed with the same key. It validates only if the lookup stored the
        // peer's key; otherwise it is delivered unvalidated, just like the first.
        const Owner::Seen &seen = Deliver("second");
        EXPECT_EQ(row.validated ? 1 : 0, seen.crypto.RSA_Validated);
        EXPECT_EQ("second", seen.unread);
        if (row.validated) {
            uuid id;
            ASSERT_EQ(0, uuid_Parse(&id, authtest::kPeerId));
            EXPECT_EQ(Test_ToHex(id.data, 16), Test_ToHex(seen.crypto.signer, 16));
        }
    }
}

}  // namespace

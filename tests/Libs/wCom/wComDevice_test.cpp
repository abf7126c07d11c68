// The device layer: identity and sessions, whole or segmented sending,
// addressing of received messages, and the device's own "Discover" and "Sign".

#include "Libs/wCom/wComDevice.h"

#include "Libs/wCom/wComKeys.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wrap_key.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/wCom/wComSegmentSender.h"
#include "Libs/VeskCoreRecord.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/peers/key_Peers.h"
#include "tests/support/TestSupport.h"

using namespace wcomtest;

namespace {

std::string Bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back((char)(uint8_t)b);
    return s;
}

std::string Raw(const ComValue &v, size_t n)
{
    return std::string((const char *)v.value.bytes, n);
}

// A device on a transport of its own, without a layer below (500-byte room).
class wComDeviceTest : public ::testing::Test {
protected:
    wComTransport transport{};
    wComDevice *device = nullptr;
    int32_t liveAtStart = 0;

    void SetUp() override
    {
        liveAtStart = g_WAllocator_Test.live;
        ASSERT_EQ(0, wComTransport_Initialize(&transport));
        const ComValue id = Uuid(0x20);
        ASSERT_EQ(0, wComTransport_CreateDevice(&transport, &id, nullptr, &device));
    }
    void TearDown() override
    {
        wComTransport_Dispose(&transport);
        EXPECT_EQ(liveAtStart, g_WAllocator_Test.live) << "blocks left allocated";
    }

    ComMessage *Create(uint32_t type, size_t bodySize)
    {
        ComMessage *m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(device, type, -1, &m));
        const std::string body = Pattern(bodySize, 1);
        EXPECT_EQ(0, Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size()));
        m->dst = Uuid(0x60);
        return m;
    }
};

TEST_F(wComDeviceTest, NewDevicesAndMessagesCarryTheirIdentity)
{
    wComDevice *other = nullptr;
    ASSERT_EQ(0, wComTransport_CreateDevice(&transport, nullptr, nullptr, &other));
    EXPECT_EQ((uint8_t)ComValue_Type_UUID, other->deviceID.type);
    EXPECT_EQ(0, uuid_IsEmpty(other->deviceID.value.id));
    EXPECT_EQ((uint8_t)ComValue_Type_NONE, other->networkID.type);
    EXPECT_EQ(1, other->answerDeviceMethods);

    const ComValue network = Uuid(0x33);
    wComDevice_SetNetworkID(device, &network);
    ComMessage *m = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(device, ComMessage_Type_Request, 0, &m));
    EXPECT_EQ((uint32_t)ComMessage_ProtoType_WCOM, m->proto);
    EXPECT_EQ(0, ComValue_Compare(&device->deviceID, &m->src));
    EXPECT_EQ(0, ComValue_Compare(&network, &m->network));
    EXPECT_EQ((uint32_t)ComMessage_State_INIT, m->state);
    wComDevice_DestroyMessage(device, m);

    wComDevice detached;
    ASSERT_EQ(0, wComDevice_Initialize(&detached, nullptr, nullptr, nullptr));
    EXPECT_EQ(-2, wComDevice_CreateMessage(&detached, ComMessage_Type_Request, 0, &m));
    EXPECT_EQ(-2, wComDevice_SendMessage(&detached, m, 1000, 1));
    wComDevice_Cleanup(&detached);
}

TEST_F(wComDeviceTest, QueueFullCreatesNothing)
{
    for (int i = 0; i < wComTransport_QUEUE_LIMIT - wComTransport_QUEUE_RESERVE; i++) {
        ComMessage *m = nullptr;
        ASSERT_EQ(0, wComDevice_CreateMessage(device, ComMessage_Type_Request, 0, &m));
    }
    ComMessage *m = nullptr;
    EXPECT_EQ(-1, wComDevice_CreateMessage(device, ComMessage_Type_Request, 0, &m));
    EXPECT_EQ(nullptr, m);
}

// A body of exactly the room (transport limit - 12) goes whole; one byte more
// goes in segments.
TEST_F(wComDeviceTest, BodyBeyondTheRoomIsSegmented)
{
    ComMessage *probe = Create(ComMessage_Type_Request, 0);
    const int room = wComTransport_GetMaxSize(&transport, probe) - wComDevice_SEGMENT_MARGIN;
    wComDevice_DestroyMessage(device, probe);
    ASSERT_EQ(488, room);

    ComMessage *whole = Create(ComMessage_Type_Request, (size_t)room);
    EXPECT_EQ(0, wComDevice_SendMessage(device, whole, 1000, 1));
    EXPECT_EQ((uint32_t)ComMessage_State_ENQUEUED, whole->state);
    EXPECT_EQ(0, device->senders.count);
    EXPECT_EQ(1, wComDevice_SendMessage(device, whole, 1000, 1)) << "not INIT any more";

    ComMessage *big = Create(ComMessage_Type_Request, (size_t)room + 1);
    EXPECT_EQ(0, wComDevice_SendMessage(device, big, 50, 1));
    EXPECT_EQ((uint32_t)ComMessage_State_SEGMENTED, big->state);
    ASSERT_EQ(1, device->senders.count);
    EXPECT_EQ(100u, big->timeout) << "the transport's least timeout";
    EXPECT_EQ(0u, big->resendTime);
    wComSegmentSender *s = nullptr;
    EXPECT_EQ(0, wComDevice_GetSenderSegment(device, &((wComSegmentSender *)device->senders.first->item)->segmentID, &s));
    EXPECT_EQ(big, s->message);
}

TEST_F(wComDeviceTest, SegmentingNeedsADestinationAndAnId)
{
    ComMessage *noDst = Create(ComMessage_Type_UnAck, 600);
    ComValue_Clear(&noDst->dst);
    EXPECT_EQ(3, wComDevice_SendMessage(device, noDst, 1000, 1));
    EXPECT_EQ((uint32_t)ComMessage_State_INIT, noDst->state);
    wComDevice_DestroyMessage(device, noDst);

    ComMessage *unack = Create(ComMessage_Type_UnAck, 600);
    EXPECT_EQ(0, wComDevice_SendMessage(device, unack, 1000, 1));
    EXPECT_EQ((uint32_t)ComMessage_Type_Ack, unack->type);

    ComValue_Clear(&device->deviceID);
    ComMessage *anonymous = Create(ComMessage_Type_Request, 600);
    EXPECT_EQ(2, wComDevice_SendMessage(device, anonymous, 1000, 1));
    wComDevice_DestroyMessage(device, anonymous);
}

TEST_F(wComDeviceTest, SessionsAreFoundByTypeAndAddress)
{
    const char *type = "6F1C1E2A-0B1D-4E5F-8A9B-0C1D2E3F4A5B";
    const ComValue f = Str("Core"), c = Str("chan"), remote = Uuid(0x50);
    wComSession *plain = nullptr, *typed = nullptr, *found = nullptr;
    ASSERT_EQ(0, wComDevice_CreateSession(device, nullptr, &f, nullptr, nullptr, &plain));
    ASSERT_EQ(0, wComDevice_CreateSession(device, type, &f, &c, &remote, &typed));
    EXPECT_STREQ("6f1c1e2a-0b1d-4e5f-8a9b-0c1d2e3f4a5b", typed->type.text);

    EXPECT_EQ(0, wComDevice_GetSession(device, nullptr, &f, nullptr, nullptr, &found));
    EXPECT_EQ(plain, found);
    EXPECT_EQ(0, wComDevice_GetSession(device, type, &f, &c, &remote, &found));
    EXPECT_EQ(typed, found);
    EXPECT_EQ(1, wComDevice_GetSession(device, type, &f, &c, nullptr, &found));
    EXPECT_EQ(1, wComDevice_GetSession(device, "00000000-0000-0000-0000-000000000001", &f, &c,
                                       &remote, &found));

    plain->nextKeepAlive = typed->nextKeepAlive = 12345;
    const ComValue network = Uuid(0x31);
    wComDevice_SetNetworkID(device, &network);
    EXPECT_EQ(0u, plain->nextKeepAlive);
    EXPECT_EQ(0u, typed->nextKeepAlive);

    wComDevice_DestroySession(device, plain);
    EXPECT_EQ(1, device->sessions.count);
    // A removed device leaves its sessions alive, without a device.
    wComTransport_RemoveDevice(&transport, &device);
    wComTransport_Work(&transport, SystemMonotonicMS(nullptr));
    EXPECT_EQ(0, transport.devices.count);
    EXPECT_EQ(nullptr, typed->device);
    wComSession_Dispose(typed);
}

struct Hook {
    int calls = 0;
    int result = 0;
    static int Received(void *user, ComMessage *, uint64_t)
    {
        auto *h = (Hook *)user;
        h->calls++;
        return h->result;
    }
    static int Next(void *user, ComMessage *m, uint64_t)
    {
        auto *h = (Hook *)user;
        h->calls++;
        m->type = ComMessage_Type_UnAck;
        return h->result;
    }
};

TEST_F(wComDeviceTest, ReceivedMessagesFindTheirSession)
{
    const ComValue f = Str("Core"), c1 = Str("one"), c2 = Str("two");
    wComSession *noChannel = nullptr, *one = nullptr;
    Hook sessionA, sessionB, owner;
    owner.result = 7;
    ASSERT_EQ(0, wComDevice_CreateSession(device, nullptr, &f, &c1, nullptr, &one));
    ASSERT_EQ(0, wComDevice_CreateSession(device, nullptr, &f, nullptr, nullptr, &noChannel));
    one->upper = {0, &sessionA, nullptr, Hook::Received, nullptr};
    noChannel->upper = {0, &sessionB, nullptr, Hook::Received, nullptr};
    device->upper = {0, &owner, nullptr, Hook::Received, nullptr};

    struct Row {
        const char *name;
        uint32_t type;
        ComValue function, channel;
        uint8_t aes;
        int result, a, b, owner;
    } rows[] = {
        {"channel one", ComMessage_Type_Request, f, c1, 0, 1, 1, 0, 0},
        {"no channel", ComMessage_Type_Request, f, {}, 0, 1, 0, 1, 0},
        // Encrypted in a sub-session: the session without a channel takes it,
        // whatever channel the message names; with no sub-session key to
        // decrypt it, it goes no further than the session.
        {"encrypted, other channel", ComMessage_Type_Request, f, c2, 1, 1, 0, 0, 0},
        {"plain, other channel", ComMessage_Type_Request, f, c2, 0, 7, 0, 0, 1},
        {"other function", ComMessage_Type_Ack, Str("Else"), c1, 0, 7, 0, 0, 1},
        // Session-layer traffic nobody is addressed by never reaches the owner.
        {"service request", ComMessage_Type_ServiceRequest, Str("Else"), {}, 0, 0, 0, 0, 0},
        {"service", ComMessage_Type_Service, Str("Else"), {}, 0, 0, 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sessionA.calls = sessionB.calls = owner.calls = 0;
        ComMessage m;
        ASSERT_EQ(0, ComMessage_Initialize(&m, row.type, 0));
        m.function = row.function;
        m.channel = row.channel;
        m.cryptography.AES_Encrypted = row.aes;
        EXPECT_EQ(row.result, wComDevice_MessageReceived(device, &m, 0));
        EXPECT_EQ(row.a, sessionA.calls);
        EXPECT_EQ(row.b, sessionB.calls);
        EXPECT_EQ(row.owner, owner.calls);
    }
    wComDevice_DestroySession(device, one);
    wComDevice_DestroySession(device, noChannel);
}

TEST_F(wComDeviceTest, OwnerAndSessionsTakeTurnsToSend)
{
    Hook owner;
    owner.result = 1;
    device->upper = {0, &owner, Hook::Next, nullptr, nullptr};
    const ComValue f = Str("Core"), network = Uuid(0x31);
    wComDevice_SetNetworkID(device, &network);
    ASSERT_EQ(0, wComDevice_CreateSession(device, nullptr, &f, nullptr, nullptr, nullptr));

    ComMessage m;
    ASSERT_EQ(0, ComMessage_Initialize(&m, 0, 0));
    EXPECT_EQ(1, wComDevice_NextMessage(device, &m, 0));
    EXPECT_EQ(0, ComValue_Compare(&device->deviceID, &m.src));
    EXPECT_EQ(0, ComValue_Compare(&network, &m.network));
    // Next turn the sessions (which have nothing), then the owner again.
    EXPECT_EQ(0, wComDevice_NextMessage(device, &m, 0));
    EXPECT_EQ(1, owner.calls);
    EXPECT_EQ(1, wComDevice_NextMessage(device, &m, 0));
    EXPECT_EQ(2, owner.calls);
    wComSession *s = (wComSession *)device->sessions.first->item;
    wComDevice_DestroySession(device, s);
}

// ---- "Discover" and "Sign", answered over a pair of nodes -----------------------------

class wComDeviceMethodsTest : public ::testing::Test {
protected:
    Pair pair;
    EventLog log;
    json_t *savedConfig = nullptr;

    // The device keys are made before any test counts its blocks.
    static void SetUpTestSuite();

    void SetUp() override
    {
        // The authentication client that answers "Sign" runs a task.
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        pair.Start();
        savedConfig = g_VeskCore.config;
        wComDevice_ResetSignBudget();
    }
    void TearDown() override
    {
        if (g_VeskCore.config != savedConfig) {
            json_decref(g_VeskCore.config);
            g_VeskCore.config = savedConfig;
        }
        // The authentication client made for the "Sign" answers goes first,
        // so that the pair's check finds nothing left allocated.
        Auth_Client_DisposeGlobal();
        const uint64_t now = 0;
        (void)StateMachineWorker_Work(&now);  // frees the client's deleted task
        pair.Stop();
        StateMachineWorker_Dispose();
    }

    // a asks b's device; the answer's body, or "none" when none came.
    std::string Ask(const char *method, const std::string &body)
    {
        log = EventLog{};
        ComMessage *m = pair.a.Create(ComMessage_Type_ServiceRequest, pair.b.device->deviceID, body);
        EXPECT_EQ(0, ComMessage_SetMethodString(m, method));
        EXPECT_EQ(0, ComMessage_SetCallback(m, LogEvent, &log));
        EXPECT_EQ(0, wComDevice_SendMessage(pair.a.device, m, 1000, 1));
        (void)pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 2000);
        const Event *r = log.First(ComMessage_Event_RESPONSE);
        return r ? r->answer : "none";
    }
};

TEST_F(wComDeviceMethodsTest, DiscoverListsTheSessionsTheRequesterMayReach)
{
    g_VeskCore.config = json_pack("{s:s, s:s}", "name", "Boiler room", "area", "Basement");
    wComDevice *b = pair.b.device;
    const char *typeX = "11111111-2222-3333-4444-555555555555";
    const char *typeY = "99999999-8888-7777-6666-555555555555";
    const ComValue f1 = Str("F1"), c1 = Str("C1"), f2 = Str("F2");
    const ComValue stranger = Uuid(0x77);
    wComSession *forA = nullptr, *forOther = nullptr, *open = nullptr;
    ASSERT_EQ(0, wComDevice_CreateSession(b, typeX, &f1, &c1, &pair.a.device->deviceID, &forA));
    ASSERT_EQ(0, wComDevice_CreateSession(b, typeX, &f1, &c1, &stranger, &forOther));
    ASSERT_EQ(0, wComDevice_CreateSession(b, typeY, &f2, nullptr, nullptr, &open));

    const std::string answer = Ask("Discover", "");
    // 01, the device's uuid, name and area, then each session the requester
    // may reach, in order: type uuid, function, channel (type byte and value).
    std::string expected = Bytes({1}) + Raw(b->deviceID, 16) + std::string("Boiler room") + '\0' +
                           "Basement" + '\0';
    expected += std::string(16, '\0') + Bytes({ComValue_Type_STRING}) + "Test" + '\0' + Bytes({0});
    expected += std::string((const char *)forA->type.data, 16) + Bytes({ComValue_Type_STRING}) +
                "F1" + '\0' + Bytes({ComValue_Type_STRING}) + "C1" + '\0';
    expected += std::string((const char *)open->type.data, 16) + Bytes({ComValue_Type_STRING}) +
                "F2" + '\0' + Bytes({0});
    EXPECT_EQ(expected, answer);

    // The request itself then goes on to b's session with function Test,
    // which keeps session-layer traffic from its owner.
    EXPECT_EQ(0u, pair.b.received.size());

    // Without a configuration the texts are empty; with the device methods off
    // nothing is answered.
    json_decref(g_VeskCore.config);
    g_VeskCore.config = nullptr;
    const std::string bare = Ask("Discover", "");
    EXPECT_EQ(std::string("\0\0", 2), bare.substr(17, 2));
    b->answerDeviceMethods = 0;
    EXPECT_EQ("none", Ask("Discover", ""));
    b->answerDeviceMethods = 1;
    wComDevice_DestroySession(b, forA);
    wComDevice_DestroySession(b, forOther);
    wComDevice_DestroySession(b, open);
}

// The device key of b, made once for the binary: 1024 and 2048 bits, kept in
// the clear here and written as locked key files under the platform root,
// where the authentication client loads and unlocks it.
ComPrivateKey *DeviceKeyRecord(int sizeCode)
{
    static ComPrivateKey keys[3];
    static bool made[3];
    if (!made[sizeCode]) {
        char idText[37];
        const ComValue id = Uuid(0x40);
        uuid_ToString(id.value.id, idText);
        EXPECT_EQ(0, ComPrivateKey_Initialize(&keys[sizeCode], nullptr, 1));
        EXPECT_EQ(0, ComPrivateKey_Generate(&keys[sizeCode], sizeCode, idText, 1));
        made[sizeCode] = true;
    }
    return &keys[sizeCode];
}

void wComDeviceMethodsTest::SetUpTestSuite()
{
    DeviceKeyRecord(1);
    DeviceKeyRecord(2);
}

ComKey *DeviceKey(int sizeCode)
{
    return DeviceKeyRecord(sizeCode)->unlocked;
}

// Writes b's key files for the size (0: removes them), locked with the
// unit's wrap key, which is made on first use.
void InstallDeviceKey(int sizeCode)
{
    char idText[37];
    const ComValue id = Uuid(0x40);
    uuid_ToString(id.value.id, idText);
    const std::string privatePath = ComPrivateKey_GetPath(idText);
    std::remove(privatePath.c_str());
    if (sizeCode == 0)
        return;
    uint8_t wrap[32];
    if (wrap_key_read(idText, wrap) == 1) {
        ASSERT_EQ(1, wrap_key_generate(idText, wrap));
        ASSERT_EQ(0, wrap_key_write(idText, wrap));
    }
    std::memset(wrap, 0, sizeof wrap);
    uint8_t bytes[4096];
    uint32_t length = sizeof bytes;
    ASSERT_LT(0, ComPrivateKey_ToBytes(DeviceKeyRecord(sizeCode), bytes, &length));
    ComPrivateKey copy;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&copy, nullptr, 1));
    ASSERT_LT(0, ComPrivateKey_FromBytes(&copy, bytes, &length));
    std::memset(bytes, 0, sizeof bytes);
    ASSERT_EQ(0, ComPrivateKey_Lock(&copy));
    ASSERT_EQ(0, ComPrivateKey_Save(&copy));
    ComPrivateKey_Dispose(&copy);
}

bool Verifies(const ComKey *privateKey, const std::string &data, const std::string &signature)
{
    uint8_t der[600];
    uint32_t n = 0;
    ComKey pub;
    if (ComKey_ToBytes(privateKey, ComKey_Export_Public, der, sizeof der, &n) != 0 ||
        ComKey_Initialize(&pub) != 0 || ComKey_FromBytes(&pub, der, n) != 0)
        return false;
    const int r = ComKey_VerifySignature(&pub, (const uint8_t *)data.data(), (uint32_t)data.size(),
                                         (const uint8_t *)signature.data(), (uint32_t)signature.size());
    ComKey_Dispose(&pub);
    return r == 0;
}

TEST_F(wComDeviceMethodsTest, SignAnswersWithTheDeviceKey)
{
    const std::string data = "nonce-0123456789";
    InstallDeviceKey(1);
    const std::string answer = Ask("Sign", Bytes({1, (int)data.size()}) + data);
    // The key entry asked for is b's own device id.
    char idText[37];
    uuid_ToString(pair.b.device->deviceID.value.id, idText);
    Auth_ClientKey *entry = nullptr;
    EXPECT_EQ(0, Auth_Client_GetKey(idText, &entry));
    ASSERT_EQ(130u, answer.size());
    EXPECT_EQ(0, answer[0]);
    EXPECT_EQ(128, (uint8_t)answer[1]);
    EXPECT_TRUE(Verifies(DeviceKey(1), data, answer.substr(2)));
    // The request goes on to the session, which keeps it from its owner.
    EXPECT_EQ(0u, pair.b.received.size());

    // A 2048-bit key, the unit's own: its 256 bytes follow the length byte
    // 0, as in the prefix of a signed message.
    InstallDeviceKey(2);
    PlatformClock_Advance(wComDevice_SIGN_INTERVAL_MS);
    const std::string nonce = Pattern(16, 4);
    const std::string big = Ask("Sign", Bytes({1, 16}) + nonce);
    ASSERT_EQ(258u, big.size());
    EXPECT_EQ(0, big[0]);
    EXPECT_EQ(0, big[1]);
    EXPECT_TRUE(Verifies(DeviceKey(2), nonce, big.substr(2)));
}

// openssl, from the unit's public key alone, finds in the 256-byte answer a
// PKCS #1 v1.5 signature (type 1 block, no DigestInfo) of the nonce's
// SHA-256 digest.
TEST_F(wComDeviceMethodsTest, OpensslVerifiesTheSignatureOfTheUnitsOwnKey)
{
    KEYPEER_REQUIRE_OPENSSL();
    InstallDeviceKey(2);
    const std::string nonce = Pattern(16, 8);
    const std::string answer = Ask("Sign", Bytes({1, 16}) + nonce);
    ASSERT_EQ(258u, answer.size());
    ASSERT_EQ(std::string(2, '\0'), answer.substr(0, 2));
    uint8_t der[600];
    uint32_t n = 0;
    ASSERT_EQ(0, ComKey_ToBytes(DeviceKey(2), ComKey_Export_Public, der, sizeof der, &n));
    ASSERT_TRUE(Test_WriteFile("unit.der", std::string((const char *)der, n)));
    ASSERT_TRUE(Test_WriteFile("nonce.bin", nonce));
    ASSERT_TRUE(Test_WriteFile("answer.sig", answer.substr(2)));
    ASSERT_TRUE(KeyPeer_Openssl("pkey -pubin -inform DER -in unit.der -out unit.pem"));
    ASSERT_TRUE(KeyPeer_Openssl("dgst -sha256 -binary -out nonce.sha256 nonce.bin"));
    EXPECT_TRUE(KeyPeer_Openssl("pkeyutl -verify -pubin -inkey unit.pem -in nonce.sha256 -sigfile answer.sig"));
    ASSERT_TRUE(KeyPeer_Openssl("pkeyutl -verifyrecover -pubin -inkey unit.pem -in answer.sig -out recovered.bin"));
    EXPECT_EQ(Test_ReadFile("nonce.sha256"), Test_ReadFile("recovered.bin"));
}

// However many peers ask, the unit signs once a second; the rest get no
// answer and leave no trace in the queue.
TEST_F(wComDeviceMethodsTest, SignIsBoundedToOneASecond)
{
    InstallDeviceKey(1);
    const std::string request = Bytes({1, 4}) + "abcd";
    EXPECT_EQ(130u, Ask("Sign", request).size());
    // Within the second: no answer (the request waits out its 1000 ms), and
    // the key is not even fetched or unlocked for it.
    static const wComKeys_Ops *real;
    static int unlocks;
    real = wComKeys_Registered();
    ASSERT_NE(nullptr, real);
    unlocks = 0;
    static const wComKeys_Ops counting = {
        .AddKey = [](const char *id, int fetch, wComKeys_Entry *e) { return real->AddKey(id, fetch, e); },
        .AddAndUnlockKey = [](const char *id, int fetch) { unlocks++; return real->AddAndUnlockKey(id, fetch); },
        .RequestServerKey = [](wComSession *s) { return real->RequestServerKey(s); },
    };
    wComKeys_Register(&counting);
    EXPECT_EQ("none", Ask("Sign", request));
    wComKeys_Register(real);
    EXPECT_EQ(0, unlocks);
    EXPECT_EQ(0u, pair.b.QueueCount(ComMessage_Type_ServiceResponse));
    EXPECT_EQ(130u, Ask("Sign", request).size());

    // Ten at once, a second later: one is signed.
    PlatformClock_Advance(wComDevice_SIGN_INTERVAL_MS);
    EventLog all;
    for (int i = 0; i < 10; i++) {
        ComMessage *m = pair.a.Create(ComMessage_Type_ServiceRequest, pair.b.device->deviceID, request);
        ASSERT_EQ(0, ComMessage_SetMethodString(m, "Sign"));
        ASSERT_EQ(0, ComMessage_SetCallback(m, LogEvent, &all));
        ASSERT_EQ(0, wComDevice_SendMessage(pair.a.device, m, 500, 1));
    }
    (void)pair.Run([&] { return all.Count(ComMessage_Event_REMOVED) == 10; }, 2000);
    EXPECT_EQ(1u, all.Count(ComMessage_Event_RESPONSE));
}

TEST_F(wComDeviceMethodsTest, SignWithoutKeyOrWithBadRequestsIsNotAnswered)
{
    struct Row {
        const char *name;
        int keySize;
        std::string body;
        size_t sessionGetsIt;
    } rows[] = {
        // No key file: the authentication client has no key to unlock.
        // Session-layer traffic never reaches the session's owner.
        {"no key", 0, Bytes({1, 3}) + "abc", 0},
        {"n beyond the body", 1, Bytes({1, 9}) + "abc", 0},
        {"no n", 1, Bytes({1}), 0},
        {"empty", 1, "", 0},
        // Another version ends the handling: not even the session sees it
        // (SignOfAnotherVersionIsNotTaken).
        {"version 2", 1, Bytes({2, 3}) + "abc", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        pair.b.received.clear();
        InstallDeviceKey(row.keySize);
        EXPECT_EQ("none", Ask("Sign", row.body));
        EXPECT_EQ(row.sessionGetsIt, pair.b.received.size());
    }
}

TEST(wComDevice, SignOfAnotherVersionIsNotTaken)
{
    wComTransport t;
    ASSERT_EQ(0, wComTransport_Initialize(&t));
    wComDevice *d = nullptr;
    ASSERT_EQ(0, wComTransport_CreateDevice(&t, nullptr, nullptr, &d));
    ComMessage m;
    ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_ServiceRequest, 8));
    ASSERT_EQ(0, ComMessage_SetMethodString(&m, "Sign"));
    ASSERT_EQ(0, Buffer_AddUInt8(&m.body, 2));
    EXPECT_EQ(0, wComDevice_MessageReceived(d, &m, 0));
    EXPECT_EQ(0, t.queue.count);
    ComMessage_Dispose(&m);
    wComTransport_Dispose(&t);
}

}  // namespace

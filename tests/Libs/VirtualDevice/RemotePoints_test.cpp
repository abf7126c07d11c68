// Remote points between two units of one network, in memory: the unit under
// test is node b of the protocol pair (its manager and remote points on b's
// cloud device), node a plays the other controller with a remote-points
// session of the test's own that records what reaches it and answers as the
// test says. Node a signs with its device key, whose master-signed device
// certificate the unit finds in its key store; a stranger key without such a
// certificate shows what an unsigned or wrongly signed message may still do.

#include "Libs/VirtualDevice/RemotePoints.h"

#include <map>

#include "Libs/Args.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/wCom/wComKeys.h"
#include "tests/support/TestKeyStore.h"
#include "Libs/wCom/wComSession_Signed.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"
#include "tests/peers/auth_Server.h"

using namespace vdtest;
using wcomtest::Uuid;

namespace {

// The network both nodes are put into. The unit does not answer messages that carry another
// network or none.
const ComValue kNetwork = Uuid(0x70);


// What node a's remote-points session got.
struct Seen {
    uint32_t type;
    // Empty when neither the body nor its data object holds a command.
    std::string cmd;
    json_t *body;  // owned
    // False for a message that went to the whole network and not to one unit.
    bool hasDst;
    // True only for a validated signature whose signer id begins with 0x40.
    bool signedByUnit;
    ComMessage *request;  // only while the handler runs
};

// Nothing moves by itself here: FromPeer or Deliver hands the unit a message, and Run advances the
// clock, carries the frames and lets the manager work. What reaches node a's session is stored in
// seen and answered through the answer function; replies to node a's own requests end up in
// answersAtA. A test therefore sets answer first, sends, runs, and then counts.
class RemotePointsTest : public VirtualFixture {
protected:
    TestKeyStore keys;
    wComSession *peer = nullptr;  // node a's "VirtualDevice" session
    // In order of arrival. Each entry holds a reference to its body, released by ClearSeen or
    // TearDown.
    std::vector<Seen> seen;
    // Answers node a gives: by cmd of the request, the data object and whether it is signed.
    std::function<json_t *(const Seen &)> answer;
    // When false, Answer passes the bare data back through reply and no signature is made.
    bool signAnswers = true;
    std::vector<std::string> answersAtA;  // "data" of responses to a's own requests

    // The device ids of node a and of the unit as texts, under which certificates and keys are
    // filed.
    std::string peerId, unitId;
    // A running total, so tests note it beforehand and compare the difference.
    size_t responses = 0;  // Response frames the unit sent

    static void SetUpTestSuite()
    {
        // Made once for the binary, before any test counts its blocks.
        (void)AuthKeys_Private(IdText(Uuid(0x10)));
        (void)AuthKeys_Private(IdText(Uuid(0x40)));
        (void)AuthKeys_Private(IdText(Uuid(0x90)));
        AuthKeys_InstallMaster();  // its copy stays for the binary
    }

    static std::string IdText(const ComValue &v) { return wcomtest::IdText(v); }

    void SetUp() override
    {
        // Installed before the base fixture starts; the check after both makes sure that the
        // shared state g_RemotePoints exists.
        RemotePoints_Install();
        VirtualFixture::SetUp();
        ASSERT_NE(nullptr, g_RemotePoints);
        // Both ends need the same network, or the unit would ignore whatever node a says.
        pair.a.device->networkID = kNetwork;
        pair.b.device->networkID = kNetwork;
        peerId = IdText(pair.a.device->deviceID);
        unitId = IdText(pair.b.device->deviceID);

        // The master, and master-signed device certificates of both units; the
        // stranger's record carries its own key but no master signature.
        AuthKeys_InstallMaster();
        AuthKeys_WritePublic({peerId, "", AuthKeys_MASTER_ID, "", 3, 1, 1, ""});
        AuthKeys_WritePublic({unitId, "", AuthKeys_MASTER_ID, "", 3, 1, 1, ""});
        AuthKeys_WritePublic({IdText(Uuid(0x90)), "", "", "", 3, 1, 1, ""});
        keys.Install();
        keys.Signs(peerId, AuthKeys_Private(peerId));
        keys.Signs(unitId, AuthKeys_Private(unitId));
        // The stranger gets a signing key just like the two units. What sets it apart is its
        // record above, which lacks the master's signature.
        keys.Signs(IdText(Uuid(0x90)), AuthKeys_Private(IdText(Uuid(0x90))));

        ComValue name{};
        ASSERT_EQ(0, ComValue_SetString(&name, VirtualManager_SESSION_NAME, 0));
        ComValue channel;
        ComValue_SetUInt8(&channel, 0);
        ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, VirtualManager_REMOTE_SESSION_TYPE, &name, &channel,
                                              nullptr, &peer));
        // The callbacks are static functions, so the fixture travels in user and is cast back
        // inside them.
        peer->upper.user = this;
        peer->upper.JSONMessageReceived = PeerReceived;
        test.Register();
        // Used as a counter, not to lose frames: returning false lets each one through. Counting
        // at this point also catches answers to senders that exist only as an id in a header, such
        // as Uuid(0x20).
        pair.drop = [this](const ComMessage &frame, bool fromA) {
            responses += !fromA && frame.type == ComMessage_Type_Response;
            return false;
        };
    }

    void TearDown() override
    {
        for (Seen &s : seen)
            json_decref(s.body);
        seen.clear();
        // The callbacks are taken off before the session is destroyed, so its end cannot call into
        // the fixture.
        wComSession_RemoveCallbacks(peer, this);
        wComDevice_DestroySession(pair.a.device, peer);
        VirtualManager_Dispose();
        // Options added by one test must not switch on lab functions in the next.
        Args_Dispose();
        keys.Dispose();
        VirtualFixture::TearDown();
    }

    // Records the message before it is answered, so an unanswered one is counted too. Only
    // requests are answered, and only if the answer function returns an object.
    static int PeerReceived(void *user, ComMessage *m, json_t *body, json_t **reply, uint64_t)
    {
        auto *t = (RemotePointsTest *)user;
        const char *cmd = json_string_value(json_object_get(body, "cmd"));
        if (!cmd)  // an answer that found no request here: its data's command
            cmd = json_string_value(json_object_get(json_object_get(body, "data"), "cmd"));
        // The body gets its own reference because the entry outlives this call. A signature counts
        // as the unit's only if it was validated as well.
        Seen s{m->type, cmd ? cmd : "", json_incref(body), m->dst.type != ComValue_Type_NONE,
               m->cryptography.RSA_Validated && m->cryptography.signer[0] == 0x40, m};
        t->seen.push_back(s);
        if (t->answer && m->type == ComMessage_Type_Request)
            if (json_t *data = t->answer(s))
                t->Answer(m, data, reply);
        // The entry stays in seen after the callback, so the message pointer is dropped here.
        t->seen.back().request = nullptr;
        return 0;
    }

    // Takes over data on both ways: it is handed on through reply, or becomes part of the signed
    // response.
    void Answer(ComMessage *request, json_t *data, json_t **reply)
    {
        if (!signAnswers) {
            *reply = data;
            return;
        }
        // A signed response does not go through reply, so the envelope with code and data is built
        // by hand. AnswerAtA looks for "data" in the same kind of envelope.
        json_t *whole = json_object();
        json_object_set_new(whole, "code", json_integer(0));
        json_object_set_new(whole, "data", data);
        ComMessage *response = nullptr;
        ASSERT_EQ(0, wComSession_CreateReponseJSONMessage(peer, whole, request, &response));
        json_decref(whole);
        ASSERT_EQ(0, wComSession_SendSignedMessage(peer, AuthKeys_Private(peerId), response, 2000, 1, nullptr,
                                                   nullptr));
    }

    // Adds an entry only when a response arrived. A request that ends without one leaves
    // answersAtA unchanged, so its size tells how many were answered.
    static int AnswerAtA(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
    {
        if (event == ComMessage_Event_RESPONSE && answer) {
            // RSA_Signed says only that a signature is present. It is checked here so that
            // RSA_Validated can decide below whether the entry gets the word "signed".
            if (answer->cryptography.RSA_Signed)
                (void)wComSession_Signed_ReceiveSignature(nullptr, answer, false);
            json_t *whole = ComMessage_ReadJSON(answer);
            std::string text = Dump(json_object_get(whole, "data"));
            if (answer->cryptography.RSA_Validated)
                text += " signed";
            ((RemotePointsTest *)user)->answersAtA.push_back(text);
            json_decref(whole);
        }
        return 0;
    }

    // Node a sends a body to the unit; signer: none, or the id whose key signs.
    void FromPeer(const std::string &body, uint32_t type = ComMessage_Type_UnAck, const char *signer = nullptr)
    {
        json_t *json = Json(body);
        ComMessage *m = nullptr;
        ASSERT_EQ(0, wComSession_CreateJSONMessage(peer, &pair.b.device->deviceID, type, "rpoint", json, &m));
        json_decref(json);
        // signer chooses the key, not the sender: the message still comes from node a. Naming
        // another id thus produces a signature that does not belong to the sender.
        const int r = signer ? wComSession_SendSignedMessage(peer, AuthKeys_Private(signer), m, 1500, 1, AnswerAtA, this)
                             : wComSession_SendMessage(peer, m, 1500, 1, AnswerAtA, this);
        ASSERT_EQ(0, r);
    }

    // A message straight into the unit's session, with the header fields of
    // the test's choice.
    void Deliver(const std::string &body, const ComValue &src, const ComValue &network,
                 uint32_t type = ComMessage_Type_Request, const char *method = "rpoint")
    {
        // Goes around node a and the pair, so src, network and method can be values node a would
        // not send. The body is added as raw bytes and need not be valid JSON.
        ComMessage m;
        ASSERT_EQ(0, ComMessage_Initialize(&m, type, -1));
        ASSERT_EQ(0, Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size()));
        m.content = ComMessage_Content_JSON;
        // The counter lives across calls and tests, so messages delivered one after another do not
        // share an id.
        static uint16_t s_id = 1000;
        m.id.type = ComValue_Type_UI16;
        m.id.size = 2;
        m.id.value.ui16 = s_id++;
        m.src = src;
        m.dst = pair.b.device->deviceID;
        m.network = network;
        // Function and channel are copied from the unit's own session, which leaves src, network,
        // type and method as the things a test varies.
        m.function = g_VirtualManager->remoteSession->function;
        m.channel = g_VirtualManager->remoteSession->channel;
        ASSERT_EQ(0, ComMessage_SetMethodString(&m, method));
        (void)wComSession_MessageReceived(g_VirtualManager->remoteSession, &m, SystemMonotonicMS(nullptr));
        ComMessage_Dispose(&m);
    }

    // Passes of the pair and the manager with the clock moved stepMs each.
    void Run(int passes, uint64_t stepMs = 1)
    {
        // The clock moves first, so the work of a pass sees the new time. The pass of the pair
        // before it brings in waiting frames, and the one after it carries off what the manager
        // has just sent. Run(10, 100) thus covers one second.
        for (int i = 0; i < passes; i++) {
            PlatformClock_Advance(stepMs);
            pair.Pass();
            VirtualManager_Work(SystemMonotonicMS(nullptr));
            pair.Pass();
        }
    }

    // Counts by command alone, whether the message was a request or not.
    size_t Count(const std::string &cmd) const
    {
        size_t n = 0;
        for (const Seen &s : seen)
            n += s.cmd == cmd;
        return n;
    }
    // Searches from the newest entry backwards. The pointer leads into seen and is no longer valid
    // once seen grows or is cleared.
    const Seen *Last(const std::string &cmd) const
    {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->cmd == cmd)
                return &*it;
        return nullptr;
    }
    void ClearSeen()
    {
        for (Seen &s : seen)
            json_decref(s.body);
        seen.clear();
    }

    // Node a's lab-like device list, answered signed to every resolve.
    void AnswerResolvesWith(const std::vector<std::string> &ids)
    {
        // The ids are captured by value, since the function stays in use after this call has
        // returned. Null for other commands leaves those unanswered.
        answer = [ids](const Seen &s) -> json_t * {
            if (s.cmd != "resolve")
                return nullptr;
            // The hash is the one the tests announce. Once this list has been taken, an announce
            // with 0000abcd brings nothing new.
            json_t *data = Json(R"~({"v":1,"cmd":"resolved","hash":"0000abcd","count":1})~");
            json_t *list = json_array();
            for (const std::string &id : ids)
                json_array_append_new(list, json_string(id.c_str()));
            json_object_set_new(data, "ids", list);
            // A query for one device gets its id back in the answer. json_object_set takes a
            // reference of its own, so the recorded body stays intact.
            if (json_t *asked = json_object_get(s.body, "id"))
                json_object_set(data, "id", asked);
            return data;
        };
    }

    size_t Logged(const std::string &part) const
    {
        size_t n = 0;
        // Counts lines that contain the part, not the number of times it occurs in them.
        for (const std::string &line : g_TestLog_TagLines)
            n += line.find(part) != std::string::npos;
        return n;
    }

    // One local device with two points: remote sets aim at "in", remote gets read "out".
    VirtualDevice *Local()
    {
        return MakeDevice(R"~({"name":"local","data":{"points":[
            {"name":"in","direction":0,"type":7},{"name":"out","direction":1,"type":7}]}})~");
    }
};

// A device the unit does not have. Node a claims to hold it in the tests that pass it to
// AnswerResolvesWith.
const char kRemoteDevice[] = "0badc0de-0000-4000-8000-000000000001";

// ---- acceptance -------------------------------------------------------------------------------------

TEST_F(RemotePointsTest, OnlyUnitsOfTheNetworkSpeakingVersionOneAreHeard)
{
    const ComValue own = pair.b.device->deviceID;
    const ComValue other = Uuid(0x20);  // answers to it are counted as they leave
    const ComValue foreignNetwork = Uuid(0x77);
    const ComValue none{};
    // Each refused row differs from the first row in a single respect, so its silence has one
    // cause. Versions 0 and 1 and a missing version are answered, while 2 and the text "1" are
    // not.
    struct Row {
        const char *name;
        std::string body;
        ComValue src, network;
        const char *method;
        bool answered;
    } rows[] = {
        {"a unit of the network", R"~({"v":1,"cmd":"ping"})~", other, kNetwork, "rpoint", true},
        {"no version is version 0", R"~({"cmd":"ping"})~", other, kNetwork, "rpoint", true},
        {"version 0", R"~({"v":0,"cmd":"ping"})~", other, kNetwork, "rpoint", true},
        {"the unit's own message", R"~({"v":1,"cmd":"ping"})~", own, kNetwork, "rpoint", false},
        {"another network", R"~({"v":1,"cmd":"ping"})~", other, foreignNetwork, "rpoint", false},
        {"no network", R"~({"v":1,"cmd":"ping"})~", other, none, "rpoint", false},
        {"version 2", R"~({"v":2,"cmd":"ping"})~", other, kNetwork, "rpoint", false},
        {"a version that is no number", R"~({"v":"1","cmd":"ping"})~", other, kNetwork, "rpoint", false},
        {"a sender that is no uuid", R"~({"v":1,"cmd":"ping"})~", wcomtest::Str("peer"), kNetwork, "rpoint", false},
        {"another method", R"~({"v":1,"cmd":"ping"})~", other, kNetwork, "value", false},
        {"an unknown command", R"~({"v":1,"cmd":"frobnicate"})~", other, kNetwork, "rpoint", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The total keeps growing from row to row, so each row looks at its own difference.
        const size_t before = responses;
        Deliver(row.body, row.src, row.network, ComMessage_Type_Request, row.method);
        Run(3);
        EXPECT_EQ(row.answered ? 1u : 0u, responses - before);
    }
}

TEST_F(RemotePointsTest, APeerGetsSixtyFourMessagesASecondAndStrangersShareSixtyFour)
{
    // Node a becomes a known peer through its signed device list.
    AnswerResolvesWith({kRemoteDevice});
    // The unknown hash makes the unit ask for the device list, and the signed answer turns node a
    // from a stranger into a known peer.
    FromPeer(R"~({"v":1,"cmd":"announce","hash":"0000abcd","count":1})~");
    Run(5);
    ASSERT_NE(nullptr, RemotePoints_FindPeer(pair.a.device->deviceID.value.id));
    // Moves on by more than a second, so that messages of the introduction do not use up the
    // window measured next.
    PlatformClock_Advance(1500);

    // The clock stands still while the messages go in, and the three passes afterwards add just 3
    // ms, so the whole burst falls within one second.
    auto answered = [&](const ComValue &src, int n) {
        const size_t before = responses;
        for (int i = 0; i < n; i++) {
            Deliver(R"~({"v":1,"cmd":"ping"})~", src, kNetwork);
            pair.Pass();
        }
        Run(3);
        return responses - before;
    };
    EXPECT_EQ(64u, answered(pair.a.device->deviceID, 65)) << "the 65th within the second is dropped";
    PlatformClock_Advance(1000);
    EXPECT_EQ(1u, answered(pair.a.device->deviceID, 1)) << "the next window takes it";

    // Strangers, each of them new, share one window.
    PlatformClock_Advance(1000);
    const size_t before = responses;
    for (int i = 0; i < 70; i++) {
        // Runs from 0xA0 to 0xE5, 70 senders with one message each. A limit for each sender would
        // let all 70 through; the 64 shows that they share one.
        ComValue stranger = Uuid((uint8_t)(0xA0 + i));
        Deliver(R"~({"v":1,"cmd":"ping"})~", stranger, kNetwork);
        pair.Pass();
    }
    Run(3);
    EXPECT_EQ(64u, responses - before);
}

// ---- set and get ---------------------------------------------------------------------------------------

TEST_F(RemotePointsTest, OnlyASetSignedWithADeviceCertificateWritesAPoint)
{
    VirtualDevice *local = Local();
    ASSERT_NE(nullptr, local);
    VirtualPoint *in = Point(local, "in");
    const std::string dst = Address(local, "in");
    // Sends the set, lets it arrive and returns what the point then holds. A refused set shows as
    // a value other than the one sent.
    auto set = [&](const std::string &value, const char *signer) {
        FromPeer(R"~({"v":1,"cmd":"set","dst":")~" + dst + R"~(","value":")~" + value + R"~("})~",
                 ComMessage_Type_UnAck, signer);
        Run(3);
        ComValue v{};
        (void)VirtualPoint_GetValue(in, &v);
        return Text(v);
    };
    EXPECT_NE("I32(5)", set("I32(5)", nullptr)) << "unsigned";
    EXPECT_EQ(1u, Logged("is not signed by a device, dropped"));
    // Signed by a key without a master-signed certificate, or by another id
    // than the sender.
    EXPECT_NE("I32(6)", set("I32(6)", IdText(Uuid(0x90)).c_str()));
    // The unit's own key has a proper certificate, but its id is not that of the sender, and both
    // must fit.
    EXPECT_NE("I32(7)", set("I32(7)", unitId.c_str()));
    EXPECT_EQ("I32(8)", set("I32(8)", peerId.c_str()));

    // A bad value from a good sender: dropped, one line in 30 s.
    EXPECT_EQ("I32(8)", set("GARBAGE(x)", peerId.c_str()));
    // A second bad value within the 30 s is dropped as well but adds no line, so the count below
    // stays at one.
    EXPECT_EQ("I32(8)", set(std::string(161, 'A'), peerId.c_str()));
    EXPECT_EQ(1u, Logged("RemotePoints: set from " + peerId + ": bad value for " + dst + ", dropped"));
    // After these 30 s the same complaint may be logged again, which brings the count to two.
    PlatformClock_Advance(30000);
    EXPECT_EQ("I32(8)", set("GARBAGE(x)", peerId.c_str()));
    EXPECT_EQ(2u, Logged(": bad value for "));

    // A point or device that is not here: nothing at all.
    const size_t lines = g_TestLog_TagLines.size();
    FromPeer(R"~({"v":1,"cmd":"set","dst":")~" + Address(local, "nope") + R"~(","value":"I32(1)"})~",
             ComMessage_Type_UnAck, peerId.c_str());
    FromPeer(R"~({"v":1,"cmd":"set","dst":")~" + std::string(kRemoteDevice) + R"~(.in","value":"I32(1)"})~",
             ComMessage_Type_UnAck, peerId.c_str());
    Run(3);
    EXPECT_EQ(lines, g_TestLog_TagLines.size());
}

TEST_F(RemotePointsTest, AGetIsAnsweredForLocalPointsOnly)
{
    VirtualDevice *local = Local();
    ASSERT_NE(nullptr, local);
    // The value is put into the local point directly, so the answer can be checked against a known
    // one.
    const ComValue twelve = Val("I32(12)");
    ASSERT_EQ(0, VirtualPoint_SetValue(Point(local, "out"), &twelve));
    FromPeer(R"~({"v":1,"cmd":"get","src":")~" + Address(local, "out") + R"~("})~", ComMessage_Type_Request);
    FromPeer(R"~({"v":1,"cmd":"get","src":")~" + std::string(kRemoteDevice) + R"~(.out"})~", ComMessage_Type_Request);
    FromPeer(R"~({"v":1,"cmd":"get","src":")~" + Address(local, "none") + R"~("})~", ComMessage_Type_Request);
    // Two seconds of clock time, so that the two requests that get no answer are over before the
    // answers are counted.
    Run(2000, 1);
    ASSERT_EQ(1u, answersAtA.size());
    // The text does not end in "signed": the answer to a get goes out without a signature, unlike
    // a device list.
    EXPECT_EQ(R"~({"cmd":"value","src":")~" + Address(local, "out") + R"~(","v":1,"value":"I32(12)"})~",
              answersAtA[0]);
}

// ---- resolving ------------------------------------------------------------------------------------------

TEST_F(RemotePointsTest, AResolveIsAnsweredSignedWithTheLocalDevices)
{
    VirtualDevice *local = Local();
    ASSERT_NE(nullptr, local);
    // Three queries follow: for a device the unit has, for one it does not have, and for none in
    // particular. The first and the last are answered with the full list.
    const std::string id = local->id.text;
    FromPeer(R"~({"v":1,"cmd":"resolve","id":")~" + id + R"~("})~", ComMessage_Type_Request);
    FromPeer(R"~({"v":1,"cmd":"resolve","id":")~" + std::string(kRemoteDevice) + R"~("})~", ComMessage_Type_Request);
    FromPeer(R"~({"v":1,"cmd":"resolve"})~", ComMessage_Type_Request);
    Run(2000, 1);
    ASSERT_EQ(2u, answersAtA.size()) << "the other device's query is not answered";
    char hash[9];
    // The hash travels as eight hexadecimal digits padded with zeros, which with the terminator
    // makes nine characters.
    std::snprintf(hash, sizeof hash, "%08x", (unsigned)VirtualManager_GetHash());
    std::string ids;
    // The ids are expected in the order of the manager's device list, since Dump sorts keys but
    // leaves arrays as they are.
    for (LinkedListNode *n = g_VirtualManager->devices.first; n; n = n->next)
        ids += std::string(ids.empty() ? "" : ",") + "\"" + ((VirtualDevice *)n->item)->id.text + "\"";
    const std::string common = std::string(R"~({"cmd":"resolved","count":)~") +
                               std::to_string(g_VirtualManager->devices.count) + R"~(,"hash":")~" + hash + "\"";
    // The answer to a query for one device repeats its id; the one to the general query has no
    // "id" at all.
    EXPECT_EQ(common + R"~(,"id":")~" + id + R"~(","ids":[)~" + ids + R"~(],"v":1} signed)~", answersAtA[0]);
    EXPECT_EQ(common + R"~(,"ids":[)~" + ids + R"~(],"v":1} signed)~", answersAtA[1]);
}

TEST_F(RemotePointsTest, AtMostSixteenDeviceListsASecondAreSigned)
{
    const size_t before = responses;
    for (int i = 0; i < 20; i++) {
        // Twenty different senders with one query each, so the limit of 16 belongs to the unit and
        // not to a sender. It is also well below the 64 messages a second that strangers share.
        Deliver(R"~({"v":1,"cmd":"resolve"})~", Uuid((uint8_t)(0xA0 + i)), kNetwork);
        pair.Pass();
    }
    Run(3);
    EXPECT_EQ(16u, responses - before);
    PlatformClock_Advance(1000);
    Deliver(R"~({"v":1,"cmd":"resolve"})~", Uuid(0x20), kNetwork);
    Run(3);
    EXPECT_EQ(17u, responses - before) << "the next second signs again";
}

TEST_F(RemotePointsTest, AnAnnounceWithANewHashSyncsOnceAndOnlyASignedListIsTaken)
{
    // In the first round node a answers without a signature, so the unit does get a list but must
    // not use it.
    signAnswers = false;
    AnswerResolvesWith({kRemoteDevice});
    FromPeer(R"~({"v":1,"cmd":"announce","hash":"0000abcd","count":1})~");
    FromPeer(R"~({"v":1,"cmd":"announce","hash":"0000abcd","count":1})~");
    Run(5);
    EXPECT_EQ(1u, Count("resolve")) << "no second sync while one is in flight";
    // Resolve returns 1 while no holder is known and 0 once there is one.
    EXPECT_EQ(1, RemotePoints_Resolve(kRemoteDevice, nullptr)) << "an unsigned list is not taken";

    // The next sync is allowed 5 s after the failed one... the answer came,
    // unsigned, so the hash stays unknown and the next announce asks again.
    signAnswers = true;
    ClearSeen();
    PlatformClock_Advance(5000);
    FromPeer(R"~({"v":1,"cmd":"announce","hash":"0000abcd","count":1})~");
    Run(5);
    EXPECT_EQ(1u, Count("resolve"));
    uint8_t holder[16] = {};
    // On success the 16 bytes of the holder's device id are written; a caller that does not need
    // them passes null.
    ASSERT_EQ(0, RemotePoints_Resolve(kRemoteDevice, holder));
    EXPECT_EQ(0, std::memcmp(holder, pair.a.device->deviceID.value.id, 16));

    // The same hash again: nothing to do.
    ClearSeen();
    // Six seconds are more than the pause of 5 s between syncs, so the silence that follows comes
    // from the known hash and not from the pause.
    PlatformClock_Advance(6000);
    FromPeer(R"~({"v":1,"cmd":"announce","hash":"0000abcd","count":1})~");
    Run(5);
    EXPECT_EQ(0u, Count("resolve"));
}

TEST_F(RemotePointsTest, UnansweredQueriesBackOffAndAreNegativeCached)
{
    // Malformed input is told apart from an unknown device: -3 for a text that is no uuid, -1 for
    // null.
    EXPECT_EQ(-3, RemotePoints_Resolve("not-a-uuid", nullptr));
    EXPECT_EQ(-1, RemotePoints_Resolve(nullptr, nullptr));
    // No answers: three queries 3 s each with 1 s and 2 s between them.
    for (int i = 0; i < 20000; i += 100) {
        (void)RemotePoints_Resolve(kRemoteDevice, nullptr);
        // The steps add up to 20 s. Queries leave at about 0, 4 and 9 s, and the last one runs out
        // at about 12 s, so the negative entry holds until about 42 s.
        Run(1, 100);
    }
    EXPECT_EQ(3u, Count("resolve"));
    EXPECT_FALSE(Last("resolve")->hasDst) << "a query goes to the whole network";
    EXPECT_EQ(1u, Logged(std::string("RemotePoints: ") + kRemoteDevice +
                         " unresolved after 3 queries, negative-cached for 30s"));
    for (int i = 0; i < 20000; i += 100) {
        (void)RemotePoints_Resolve(kRemoteDevice, nullptr);
        // Brings the time to 40 s, still within the negative entry, so constant asking sends
        // nothing.
        Run(1, 100);
    }
    EXPECT_EQ(3u, Count("resolve")) << "negative-cached";
    for (int i = 0; i < 6000; i += 100) {
        (void)RemotePoints_Resolve(kRemoteDevice, nullptr);
        // Brings the time to 46 s. The entry ends at about 42 s, and one new query has gone out by
        // then.
        Run(1, 100);
    }
    EXPECT_EQ(4u, Count("resolve")) << "asked again after 30 s";
}

// ---- sending and reading values ---------------------------------------------------------------------------

TEST_F(RemotePointsTest, ValuesWrittenBeforeThePeerIsKnownLeaveTheLastOneSigned)
{
    const std::string address = std::string(kRemoteDevice) + ".I";
    for (const char *text : {"I32(1)", "I32(2)", "I32(3)"}) {
        const ComValue v = Val(text);
        // A value for a device whose holder is unknown is accepted with 0 and kept until the
        // holder is found.
        ASSERT_EQ(0, RemotePoints_Send(address.c_str(), &v));
    }
    int pending = 0;
    // Three writes to one address occupy one entry, because a later value replaces the waiting
    // one. That is why only I32(3) leaves below.
    for (const RemotePointsSend &s : g_RemotePoints->sends)
        pending += s.used;
    EXPECT_EQ(1, pending);
    const ComValue v = Val("I32(1)");
    // An address needs a uuid, a dot and a point name. An empty name and a first part that is no
    // uuid both give -3, a null address -1.
    EXPECT_EQ(-3, RemotePoints_Send("0badc0de-0000-4000-8000-000000000001.", &v));
    EXPECT_EQ(-3, RemotePoints_Send("junk.I", &v));
    EXPECT_EQ(-1, RemotePoints_Send(nullptr, &v));

    AnswerResolvesWith({kRemoteDevice});
    // These 200 ms cover the query, the signed list and then the set that was waiting for it.
    Run(20, 10);
    ASSERT_EQ(1u, Count("set"));
    const Seen *set = Last("set");
    EXPECT_EQ(R"~({"cmd":"set","dst":")~" + address + R"~(","v":1,"value":"I32(3)"})~", Dump(set->body));
    EXPECT_TRUE(set->signedByUnit) << "a set goes out signed with the unit's device key";
    EXPECT_TRUE(set->hasDst);
}

TEST_F(RemotePointsTest, ASourceServesItsValueTenSecondsThenGoesStaleOnceAndIsFreed)
{
    const std::string address = std::string(kRemoteDevice) + ".O";
    AnswerResolvesWith({kRemoteDevice});
    int gets = 0;
    // The reply names a source nobody asked for. It counts all the same, because the unit ties the
    // answer to its own request and not to src.
    auto answerBoth = [&](const Seen &s) -> json_t * {
        if (s.cmd == "get") {
            gets++;
            return Json(R"~({"v":1,"cmd":"value","src":"ffffffff-ffff-4fff-8fff-ffffffffffff.X","value":"I32(41)"})~");
        }
        return nullptr;
    };
    // A copy of the function that answers resolves. The lambda assigned next calls it, and through
    // answer it would call itself.
    auto resolves = answer;
    answer = [&](const Seen &s) { json_t *r = resolves(s); return r ? r : answerBoth(s); };
    ComValue out{};
    // The first read has no value yet and gives -100, but it makes the unit start fetching. An
    // address that is malformed gives -2.
    EXPECT_EQ(-100, RemotePoints_GetCached(address.c_str(), &out));
    EXPECT_EQ(-2, RemotePoints_GetCached("junk", &out));
    // The point has to be read again and again, as a source is fetched only while somebody asks
    // for it.
    for (int i = 0; i < 100; i++) {
        (void)RemotePoints_GetCached(address.c_str(), &out);
        Run(1, 10);
    }
    ASSERT_EQ(0, RemotePoints_GetCached(address.c_str(), &out)) << "the asker matches by its own request";
    EXPECT_EQ("I32(41)", Text(out));
    // Gets every 2 s while the point asks.
    const int before = gets;
    for (int i = 0; i < 60; i++) {
        (void)RemotePoints_GetCached(address.c_str(), &out);
        Run(1, 100);
    }
    // Sixty steps of 100 ms are 6 s, and one get in 2 s makes three.
    EXPECT_EQ(3, gets - before);

    // The peer stops answering: 10 s of the last value, then -100 and one warning.
    answer = resolves;
    uint64_t served = 0;
    // Each successful read stands for the 100 ms that follow it. The ten seconds run from the last
    // value received, not from the start of this loop, hence a range and not an exact figure.
    for (int i = 0; i < 150; i++) {
        if (RemotePoints_GetCached(address.c_str(), &out) == 0)
            served += 100;
        Run(1, 100);
    }
    EXPECT_GE(served, 9000u);
    EXPECT_LE(served, 10100u);
    // The loop goes on reading for some seconds after the value went stale, so this also shows
    // that the warning is not repeated.
    EXPECT_EQ(1u, Logged("RemotePoints: source " + address + " stale (no value for "));
    // Nobody asks for 10 s: the source is freed.
    Run(12, 1000);
    // Twelve seconds have passed without a read, more than the ten after which an entry is given
    // up.
    for (const RemotePointsSource &s : g_RemotePoints->sources)
        EXPECT_FALSE(s.used);
}

TEST_F(RemotePointsTest, AtMostFourMessagesAreInFlightToAPeerTwentyMillisecondsApart)
{
    AnswerResolvesWith({kRemoteDevice});
    uint8_t holder[16];
    // The holder must be known before the gets are asked for, or they would wait for a query
    // first. The loop gives that at most half a second.
    for (int i = 0; i < 50 && RemotePoints_Resolve(kRemoteDevice, holder) != 0; i++)
        Run(1, 10);
    ASSERT_EQ(0, RemotePoints_Resolve(kRemoteDevice, holder));
    ClearSeen();
    // Gets of eight sources, never answered; the clock stands still.
    for (int i = 0; i < 8; i++) {
        ComValue out{};
        const std::string address = std::string(kRemoteDevice) + ".P" + std::to_string(i);
        (void)RemotePoints_GetCached(address.c_str(), &out);
    }
    RemotePointsPeer *p = RemotePoints_FindPeer(holder);
    ASSERT_NE(nullptr, p);
    // The manager is called directly because Run would move the clock and carry frames. With the
    // time standing still, ten calls may send only one message.
    for (int i = 0; i < 10; i++)
        VirtualManager_Work(SystemMonotonicMS(nullptr));
    EXPECT_EQ(1, p->inFlight) << "20 ms between two sends";
    // Twenty steps of 20 ms would allow twenty sends. No frame is carried and nothing is answered,
    // so the count stops at the four that may be open at once.
    for (int i = 0; i < 20; i++) {
        PlatformClock_Advance(20);
        VirtualManager_Work(SystemMonotonicMS(nullptr));
    }
    EXPECT_EQ(4, p->inFlight);
    // Their removal frees the places.
    Run(200, 10);
    // As the unanswered ones end, the waiting gets move up, until each of the eight has gone out
    // once.
    EXPECT_EQ(8u, Count("get"));
}

// ---- the peer table --------------------------------------------------------------------------------------

TEST_F(RemotePointsTest, NewcomersDoNotPushAnAuthenticatedPeerOutAndPeersExpire)
{
    AnswerResolvesWith({kRemoteDevice});
    FromPeer(R"~({"v":1,"cmd":"announce","hash":"0000abcd","count":1})~");
    Run(5);
    ASSERT_EQ(0, RemotePoints_Resolve(kRemoteDevice, nullptr));
    // Twenty unknown senders, 0xB0 to 0xC3, announce themselves unsigned. The table has fewer
    // places than that, so they have to displace each other and must leave node a in place.
    for (int i = 0; i < 20; i++) {
        Deliver(R"~({"v":1,"cmd":"announce","hash":"00000001","count":1})~", Uuid((uint8_t)(0xB0 + i)), kNetwork,
                ComMessage_Type_UnAck);
        // Gives the newcomers different times of arrival.
        PlatformClock_Advance(10);
    }
    EXPECT_NE(nullptr, RemotePoints_FindPeer(pair.a.device->deviceID.value.id));
    EXPECT_EQ(0, RemotePoints_Resolve(kRemoteDevice, nullptr));
    int used = 0;
    for (const RemotePointsPeer &p : g_RemotePoints->peers)
        used += p.used;
    // The table is full with eight peers, node a among them.
    EXPECT_EQ(8, used);

    // 210 s of silence: the peer and its devices are forgotten.
    answer = nullptr;
    // Node a sends nothing more and answers nothing, so 212 s of clock time pass the limit of 210
    // s.
    Run(212, 1000);
    EXPECT_EQ(nullptr, RemotePoints_FindPeer(pair.a.device->deviceID.value.id));
    // The device was known only through its peer, so it is unresolved again.
    EXPECT_EQ(1, RemotePoints_Resolve(kRemoteDevice, nullptr));
}

TEST_F(RemotePointsTest, TheUnitAnnouncesTwoSecondsAfterStartAndSoonerAfterAChange)
{
    Run(1, 10);
    // Together with the first step this makes 1910 ms, still short of two seconds; the next 100 ms
    // pass the mark.
    Run(1, 1900);
    EXPECT_EQ(0u, Count("announce"));
    Run(1, 100);
    ASSERT_EQ(1u, Count("announce"));
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08x", (unsigned)VirtualManager_GetHash());
    EXPECT_EQ(std::string(R"~({"cmd":"announce","count":0,"hash":")~") + hash + R"~(","v":1})~",
              Dump(Last("announce")->body));
    // An announce is meant for the whole network and expects no answer, so it has no destination
    // and goes out as UnAck.
    EXPECT_FALSE(Last("announce")->hasDst);
    EXPECT_EQ(ComMessage_Type_UnAck, Last("announce")->type);
    // A new device: the next announce within a second.
    (void)Local();
    Run(1, 10);
    // 990 ms after the device was made nothing has been sent yet; the 30 ms that follow complete
    // the second.
    Run(1, 980);
    EXPECT_EQ(1u, Count("announce"));
    Run(1, 30);
    EXPECT_EQ(2u, Count("announce"));
    EXPECT_NE(std::string::npos, Dump(Last("announce")->body).find("\"count\":1"));
}

// ---- the test options ------------------------------------------------------------------------------------

TEST_F(RemotePointsTest, WithoutALabTheLabOptionsDoNothing)
{
    // The option rp-dev, which the next test adds, is left out here. The others depend on it and
    // must have no effect on their own.
    for (const char *name : {"rp-connect", "rp-connect-pull"})
        ASSERT_EQ(0, Args_Add(name, "lab2"));
    for (const char *name : {"rp-drive", "rp-pull-drop", "rp-watch"})
        ASSERT_EQ(0, Args_Add(name, "1"));
    Run(100, 100);
    EXPECT_EQ(nullptr, VirtualManager_GetModel("RPLAB"));
    EXPECT_EQ(0u, g_VirtualManager->devices.count);
    // The three counts cannot be negative, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(0u, Count("set") + Count("get") + Count("resolve"));
}

TEST_F(RemotePointsTest, TheLabDeviceIsMadeConnectedAndDriven)
{
    ASSERT_EQ(0, Args_Add("rp-dev", "lab1"));
    ASSERT_EQ(0, Args_Add("rp-connect", "lab2"));
    // The partner to pull from is given as a uuid, while the one to push to is given by a lab
    // name. Both forms are accepted.
    ASSERT_EQ(0, Args_Add("rp-connect-pull", "4c61622d-0000-4000-8000-000000000002"));
    ASSERT_EQ(0, Args_Add("rp-drive", "1"));
    // The first pass of the manager picks up the options and registers the model; the device
    // follows later.
    Run(1, 10);
    ASSERT_NE(nullptr, VirtualManager_GetModel("RPLAB"));
    RunTimers();
    // These 1.9 s fall just short of the two seconds after which the device is made.
    Run(19, 100);
    EXPECT_EQ(0u, g_VirtualManager->devices.count) << "made 2 s after the model registered";
    Run(16, 100);
    uuid lab, peer;
    RemotePoints_LabDeviceID("lab1", &lab);
    uuid expected;
    // A lab's device id is the hash of "rp-lab-" and its name, so each lab can work out the
    // other's id without asking.
    ASSERT_EQ(0, uuid_GenerateHash(&expected, "rp-lab-lab1"));
    EXPECT_STREQ(expected.text, lab.text);
    VirtualDevice *d = nullptr;
    ASSERT_EQ(0, VirtualManager_GetDeviceByID(lab.text, &d));
    EXPECT_EQ("lab1", std::string(json_string_value(json_object_get(d->document, "name"))));
    for (const char *name : {"O", "I", "PO", "P"})
        EXPECT_EQ(1, CountPoints(d, name)) << name;
    // "O" and "PO" push to the other lab, "I" pulls from the uuid given.
    ASSERT_EQ(0, RemotePoints_LabPeerID("lab2", &peer));
    EXPECT_EQ(1, VirtualPoint_IsConnected(Point(d, "O"), (std::string(peer.text) + ".I").c_str()));
    EXPECT_EQ(1, VirtualPoint_IsConnected(Point(d, "PO"), (std::string(peer.text) + ".P").c_str()));
    EXPECT_EQ(1, VirtualPoint_IsConnected(Point(d, "I"), "4c61622d-0000-4000-8000-000000000002.O"));
    // Driven once a second, the first time at once.
    ComValue o{}, po{};
    (void)VirtualPoint_PeekValue(Point(d, "O"), &o);
    (void)VirtualPoint_PeekValue(Point(d, "PO"), &po);
    // The device is made at about 2 s and driven at once and again a second later, so by 3.5 s "O"
    // has reached 2 and "PO" has been switched on and off again. One more second gives 3 and True.
    EXPECT_EQ("I32(2)", Text(o));
    EXPECT_EQ("BOOL(False)", Text(po));
    Run(10, 100);
    (void)VirtualPoint_PeekValue(Point(d, "O"), &o);
    (void)VirtualPoint_PeekValue(Point(d, "PO"), &po);
    EXPECT_EQ("I32(3)", Text(o));
    EXPECT_EQ("BOOL(True)", Text(po));
}

TEST_F(RemotePointsTest, APingChecksItsAnswer)
{
    struct Row {
        const char *name;
        // Null stands for node a's own id, which is known only at run time.
        const char *option;
        const char *answerCmd;  // none: not answered
        size_t pings;
        const char *warning;
    } rows[] = {
        {"not a uuid", "nope", nullptr, 0, "RemotePoints: rp-ping argument \"nope\" is not a uuid"},
        {"answered", nullptr, "pong", 2, nullptr},
        {"answered otherwise", nullptr, "value", 2, "RemotePoints: rpoint response without pong (cmd \"value\")"},
        {"not answered", nullptr, nullptr, 2, "RemotePoints: rpoint ping timed out"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Options and log lines of the previous row would otherwise add to those of this one.
        Args_Dispose();
        ClearSeen();
        g_TestLog_TagLines.clear();
        ASSERT_EQ(0, Args_Add("rp-ping", row.option ? row.option : peerId.c_str()));
        // The answers come back unsigned; a pong is accepted that way.
        signAnswers = false;
        const char *cmd = row.answerCmd;
        answer = [cmd](const Seen &s) -> json_t * {
            if (s.cmd != "ping" || !cmd)
                return nullptr;
            json_t *a = Json(R"~({"v":1})~");
            json_object_set_new(a, "cmd", json_string(cmd));
            return a;
        };
        // Makes the first ping due at once, whatever the previous row left behind, so each row
        // fits two pings into its 10 s.
        g_RemotePoints->test.pingTime = 0;
        Run(100, 100);  // 10 s: two pings, 5 s apart
        EXPECT_EQ(row.pings, Count("ping"));
        if (row.warning) {
            // The complaint comes once for each attempt. With the bad uuid there are two as well,
            // although no ping leaves.
            EXPECT_EQ(2u, Logged(row.warning));
        }
        // Takes the two expected complaints away from the sum of both kinds. For the row with
        // "value" that is 2 - 2 = 0, so a timeout on top would show. The text about the bad uuid
        // says "rp-ping" and not "rpoint", so nothing is taken away there.
        EXPECT_EQ(0u, Logged("rpoint response") + Logged("ping timed out") -
                          (row.warning && std::string(row.warning).find("rpoint") != std::string::npos ? 2 : 0));
        // Four more seconds let open pings run out before the next row clears the log.
        Run(40, 100);  // whatever is still in flight ends
    }
}

TEST_F(RemotePointsTest, TheFuzzVariantsAreRefusedByAUnit)
{
    VirtualDevice *local = Local();
    ASSERT_NE(nullptr, local);
    // Aims the variants at node a, so that they land in seen and can be read before the unit gets
    // them.
    ASSERT_EQ(0, Args_Add("rp-fuzz", peerId.c_str()));
    Run(1, 10);
    // The option goes once the variants have been collected, so that later passes send no more of
    // them.
    Args_Dispose();
    ASSERT_GE(seen.size(), 30u);
    std::vector<std::string> bodies;
    for (size_t i = 0; i < 30; i++)
        bodies.push_back(Dump(seen[i].body));
    // Twenty variants in turn, then the first ten again.
    for (size_t i = 20; i < 30; i++)
        EXPECT_EQ(bodies[i - 20], bodies[i]);
    EXPECT_EQ(R"~({"cmd":"set","v":1})~", bodies[0]);
    // This variant is an array and not an object, so it has no "cmd" key to look up.
    EXPECT_EQ(R"~(["cmd","set"])~", bodies[18]);
    EXPECT_EQ(std::string(R"~({"cmd":"set","dst":"deadbeef-0000-0000-0000-000000000000.O","v":1,"value":")~") +
                  std::string(299, 'A') + "\"}",
              bodies[7]);
    // Each of them, sent to the unit by another unit of the network: no
    // answer, no value, and the unit goes on answering.
    const size_t before = responses;
    const uint32_t hash = VirtualManager_GetHash();
    for (size_t i = 0; i < 20; i++) {
        // Variants 8 to 11 are delivered as requests, the kind of message that could draw an
        // answer; the rest are not.
        const uint32_t type = (i >= 8 && i <= 11) ? ComMessage_Type_Request : ComMessage_Type_UnAck;
        Deliver(bodies[i], Uuid(0x20), kNetwork, type);
        pair.Pass();
    }
    Run(3);
    EXPECT_EQ(before, responses);
    // The hash covers what the unit tells others about its devices, so an equal one means that no
    // variant changed them.
    EXPECT_EQ(hash, VirtualManager_GetHash());
    EXPECT_EQ(0u, Logged("bad value"));
    // A well-formed ping after the variants shows that the session still works: exactly one
    // response more than before.
    Deliver(R"~({"v":1,"cmd":"ping"})~", Uuid(0x20), kNetwork);
    Run(3);
    EXPECT_EQ(before + 1, responses);
}

TEST_F(RemotePointsTest, TheForgedEchoNamesAnotherSourceAndTheAskerStillTakesTheValue)
{
    VirtualDevice *local = Local();
    ASSERT_NE(nullptr, local);
    const ComValue five = Val("I32(5)");
    ASSERT_EQ(0, VirtualPoint_SetValue(Point(local, "out"), &five));
    // With this option the unit puts a foreign source into its answer to a get but leaves the
    // value right. It is the reverse of the earlier test in which node a sends such an answer.
    ASSERT_EQ(0, Args_Add("rp-evil-echo", "1"));
    FromPeer(R"~({"v":1,"cmd":"get","src":")~" + Address(local, "out") + R"~("})~", ComMessage_Type_Request);
    Run(20, 10);
    // Node a ties the response to its own request, so it arrives in spite of the wrong source.
    ASSERT_EQ(1u, answersAtA.size());
    EXPECT_EQ(R"~({"cmd":"value","src":"ffffffff-ffff-4fff-8fff-ffffffffffff.X","v":1,"value":"I32(5)"})~",
              answersAtA[0]);
}

}  // namespace

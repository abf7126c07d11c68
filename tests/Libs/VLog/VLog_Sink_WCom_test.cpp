// VLog_Sink_WCom: the ring of log lines, the stream session's requests and the
// pump, end to end between two protocol stacks: a viewer on one node asks the
// stream session (spawned from a core session on the other node) and gets
// the lines back as "line" messages.

#include "Libs/VLog/VLog_Sink_WCom.h"

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/wCom/wComSession_Encrypt.h"
#include "Libs/wCom/wComSession_Signed.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "VeskCore.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

using namespace wcomtest;

namespace {

const uint8_t kOwner[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8,
                            0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0};
const uint8_t kStranger[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                               0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};

std::vector<int> s_ScopesAsked;

using Answer = std::pair<int64_t, std::string>;

// Ownership: only the owner's validated signature is allowed.
int AuthorizeOwner(const ComMessage *m, int scope)
{
    s_ScopesAsked.push_back(scope);
    return m && m->cryptography.RSA_Validated &&
           std::memcmp(m->cryptography.signer, kOwner, 16) == 0;
}

void NoSleep(unsigned) {}

struct Line {
    int64_t seq;
    int64_t level;
    std::string text;
    uint64_t at;  // monotonic ms of arrival
};

// A record with a bare text, as the sink stores it unchanged.
void WriteBare(int level, const std::string &text)
{
    VLog_Record r{};
    r.level = level;
    r.text = text.c_str();
    r.length = (uint16_t)text.size();
    VLog_Sink_WCom_Write(&g_VLog_Sink_WCom, &r);
}

std::string Numbered(int n, size_t length)
{
    char head[16];
    std::snprintf(head, sizeof head, "%05d:", n);
    std::string s(head);
    s.resize(length, 'x');
    return s;
}

int64_t IntOf(json_t *object, const char *key)
{
    json_t *v = json_object_get(object, key);
    EXPECT_TRUE(json_is_integer(v)) << key;
    return json_integer_value(v);
}

// A received request built on the stack, as the session layer hands it over.
struct FakeRequest {
    ComMessage m;
    explicit FakeRequest(const char *method, uint32_t type = ComMessage_Type_Request)
    {
        ComMessage_Clear(&m);
        m.type = type;
        m.src = Uuid(0x70);
        if (method) {
            EXPECT_EQ(0, ComValue_SetString(&m.method, method, 0));
        }
        m.cryptography.RSA_Decrypted = 1;
        m.cryptography.RSA_Validated = 1;
        std::memcpy(m.cryptography.signer, kOwner, 16);
    }
};

// What reached the viewer's network layer.
struct WireMessage {
    uint32_t type;
    std::string method;
    ComMessage_Cryptography crypto;
    std::string body;
};
std::vector<WireMessage> s_Wire;

int TapAtA(void *transport, ComMessage *m, uint64_t now)
{
    s_Wire.push_back({m->type, m->method.type == ComValue_Type_STRING ? m->method.value.string : "",
                      m->cryptography, Unread(m)});
    return wComTransport_MessageReceived(transport, m, now);
}

class VLog_Sink_WCom : public ::testing::Test {
protected:
    static VLog_Sink_WCom *s_Current;
    // Keys of the real encrypted exchange: the two devices' and the owner's.
    static TestKey s_keyA, s_keyB, s_keyOwner;

    static void SetUpTestSuite()
    {
        MakeNodeKeys(s_keyA, s_keyB);
        char owner[37];
        uuid_ToString(kOwner, owner);
        MakeKey(s_keyOwner, owner, 1);
    }
    static void TearDownTestSuite()
    {
        DisposeKeys({&s_keyA, &s_keyB, &s_keyOwner});
    }

    Pair pair;
    CloudClientSession core{};
    wComSession *viewer = nullptr;
    std::vector<Line> lines;
    // What the stream node's lower layers claim for every arriving message.
    bool arriveDecrypted = true;
    const uint8_t *arriveSigner = kOwner;

    void SetUp() override
    {
        s_Current = this;
        s_ScopesAsked.clear();
        RemoveConfigFiles();
        VLog_Shutdown();
        VLog_Initialize();
        // As on the unit once config.json is read: the protocol stack's own
        // trace lines do not reach the ring.
        VLog_SetGlobalLevel(VLOG_WRN);
        VLog_Sink_WCom_Initialize(VLOG_TRC);
        // As the core wires it: a changed level is saved in config.json.
        g_VLog_Sink_WCom_Hooks = {.SaveLevel = VeskCore_SetLogLevel};
        g_StateMachineWorker_Hooks.sleep = NoSleep;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        g_OwnerTrust_AuthorizeHook = AuthorizeOwner;

        pair.Start();
        pair.b.network.upper.MessageReceived = Arrive;
        core.alive = 1;
        core.session = pair.b.session;
        g_VeskCore.session = &core;

        const ComValue function = Str("Test");
        const ComValue channel = Str("VLog");
        ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &function, &channel, nullptr,
                                              &viewer));
        viewer->upper.user = this;
        viewer->upper.MessageReceived = ViewerReceived;
        ASSERT_EQ(0, VLog_Sink_WCom_Start());
    }

    void TearDown() override
    {
        VLog_Sink_WCom_Dispose();
        g_VLog_Sink_WCom_Hooks = {};
        // The worker frees the tasks that were marked (the pump's, and the
        // authentication client's where a test made one), one per pass.
        for (int i = 0; i < 4; i++)
            (void)StateMachineWorker_Work(nullptr);
        g_VeskCore.session = nullptr;
        wComDevice_DestroySession(pair.a.device, viewer);
        jansson_free(g_VeskCore.config);
        g_VeskCore.config = nullptr;
        TrustOwners_Stop();
        pair.Stop();
        StateMachineWorker_Dispose();
        g_StateMachineWorker_Hooks = {};
        VLog_Shutdown();
        RemoveConfigFiles();
        s_Current = nullptr;
    }

    static void RemoveConfigFiles()
    {
        for (const char *name : {"config.json", "config.json.tmp", "config.json.bak", "config.json.corrupt"})
            (void)std::remove(name);
        (void)rmdir("config.json.tmp");
    }

    // The core's configuration, loaded from nothing, with the level the
    // fixture runs at.
    static void LoadConfig()
    {
        ASSERT_EQ(0, VeskCore_LoadConfig());
        VLog_SetGlobalLevel(VLOG_WRN);
    }

    // The stream node's network hands messages up as if its session layer's
    // lower steps had decrypted and verified them.
    static int Arrive(void *transport, ComMessage *m, uint64_t now)
    {
        VLog_Sink_WCom *f = s_Current;
        // Encrypted to the device key: the lines then go on the stream
        // session itself.
        if (f->arriveDecrypted)
            m->cryptography.RSA_Decrypted = 1;
        if (f->arriveSigner) {
            m->cryptography.RSA_Validated = 1;
            std::memcpy(m->cryptography.signer, f->arriveSigner, 16);
        }
        return wComTransport_MessageReceived(transport, m, now);
    }

    static int ViewerReceived(void *user, ComMessage *m, uint64_t now)
    {
        auto *f = (VLog_Sink_WCom *)user;
        // A line too long for one frame travels in segments, as an Ack.
        EXPECT_TRUE(m->type == ComMessage_Type_UnAck || m->type == ComMessage_Type_Ack) << m->type;
        EXPECT_STREQ(m->method.value.string, "line");
        json_t *body = ComMessage_ReadJSON(m);
        EXPECT_NE(body, nullptr);
        if (!body)
            return 1;
        json_t *text = json_object_get(body, "line");
        EXPECT_TRUE(json_is_string(text));
        f->lines.push_back({IntOf(body, "seq"), IntOf(body, "level"),
                            std::string(json_string_value(text) ? json_string_value(text) : "",
                                        json_string_length(text)),
                            now});
        json_decref(body);
        return 1;
    }

    // One pass of both stacks and of the task worker, the clock moved first.
    void Step(uint64_t ms = 1)
    {
        PlatformClock_Advance(ms);
        pair.Pass();
        (void)StateMachineWorker_Work(nullptr);
    }

    void RunFor(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t++)
            Step();
    }

    // Sends a request from the viewer and runs until its answer is back.
    // Returns the answer {"code", "data"} (the caller releases it), or none.
    json_t *Ask(const char *method, json_t *body = nullptr)
    {
        json_t *empty = body ? body : json_object();
        ComMessage *m = nullptr;
        const ComValue dst = Uuid(0x40);
        EXPECT_EQ(0, wComSession_CreateJSONMessage(viewer, &dst, ComMessage_Type_Request, method,
                                                   empty, &m));
        json_decref(empty);
        if (!m)
            return nullptr;
        EventLog log;
        EXPECT_EQ(0, wComSession_SendMessage(viewer, m, 2000, 1, LogEvent, &log));
        for (int i = 0; i < 500 && !log.First(ComMessage_Event_RESPONSE); i++)
            Step();
        const Event *answer = log.First(ComMessage_Event_RESPONSE);
        EXPECT_NE(answer, nullptr) << "no answer to " << method;
        // The answer's callback must not outlive the log.
        for (LinkedListNode *n = pair.a.transport.queue.first; n; n = n->next)
            (void)ComMessage_RemoveCallback((ComMessage *)n->item, &log);
        if (!answer)
            return nullptr;
        json_error_t error;
        json_t *parsed = json_loads(answer->answer.c_str(), 0, &error);
        EXPECT_NE(parsed, nullptr) << answer->answer;
        return parsed;
    }

    // The answer's code, and its data as compact JSON text ("" when none).
    std::pair<int64_t, std::string> AskText(const char *method, json_t *body = nullptr)
    {
        json_t *answer = Ask(method, body);
        if (!answer)
            return {0, "(no answer)"};
        const int64_t code = IntOf(answer, "code");
        json_t *data = json_object_get(answer, "data");
        std::string text;
        if (data) {
            char *dumped = json_dumps(data, JSON_COMPACT | JSON_ENCODE_ANY);
            text = dumped ? dumped : "";
            WAllocator_Free(dumped);
        }
        json_decref(answer);
        return {code, text};
    }
};

VLog_Sink_WCom *VLog_Sink_WCom::s_Current = nullptr;
TestKey VLog_Sink_WCom::s_keyA, VLog_Sink_WCom::s_keyB, VLog_Sink_WCom::s_keyOwner;

std::string StatusText(uint32_t count, uint32_t dropped, uint32_t first, bool streaming,
                       int level)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"count\":%u,\"dropped\":%u,\"first\":%u,\"next\":%u,\"streaming\":%s,"
                  "\"level\":%i,\"compileLevel\":3}",
                  count, dropped, first, first + count, streaming ? "true" : "false", level);
    return text;
}

// ---- the ring -------------------------------------------------------------------------

TEST_F(VLog_Sink_WCom, FullRingPushesOutTheOldestAndTheStreamStartsAtTheOldestHeld)
{
    // 2000 records of 103 bytes: 1272 of them fit in 131072 bytes.
    for (int i = 0; i < 2000; i++)
        WriteBare(VLOG_INF, Numbered(i, 100));
    EXPECT_EQ(VLog_Sink_WCom_Count(), 1272u);
    EXPECT_EQ(VLog_Sink_WCom_DroppedCount(), 728u);

    auto [code, status] = AskText("read");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status, StatusText(1272, 728, 728, true, VLOG_WRN));

    RunFor(10000);
    ASSERT_EQ(lines.size(), 1272u);
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].seq, (int64_t)(728 + i));
        EXPECT_EQ(lines[i].level, VLOG_INF);
        EXPECT_EQ(lines[i].text, Numbered((int)(728 + i), 100));
    }
}

TEST_F(VLog_Sink_WCom, WriteStoresFormattedLinesAndBareTextsAndSkipsEmptyOnes)
{
    static const char tag[] = "Pump";
    VLog_Record tagged{};
    tagged.wall = 1700000000123ull;
    tagged.level = VLOG_WRN;
    tagged.tag = tag;
    tagged.source = "x.cpp";
    tagged.line = 7;
    tagged.text = "tagged";
    tagged.length = 6;
    VLog_Sink_WCom_Write(&g_VLog_Sink_WCom, &tagged);
    WriteBare(VLOG_ERR, "bare line");
    WriteBare(VLOG_ERR, "");
    EXPECT_EQ(VLog_Sink_WCom_Count(), 2u);

    EXPECT_EQ(AskText("read").first, 0);
    RunFor(200);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "{2023-11-14 22:13:20.123}{WRN}{Pump} tagged (x.cpp:7)");
    EXPECT_EQ(lines[0].level, VLOG_WRN);
    EXPECT_EQ(lines[1].text, "bare line");
    EXPECT_EQ(lines[1].level, VLOG_ERR);
}

TEST_F(VLog_Sink_WCom, LoggedLinesReachTheRingThroughTheLogger)
{
    static const char tag[] = "Someone";
    if (VLog_ShouldLog(VLOG_ERR, tag))
        VLog_Write(VLOG_ERR, tag, __FILE__, __LINE__, "Someone_Op: failed: %i", -2);
    // Below the global level: never written, never stored.
    if (VLog_ShouldLog(VLOG_INF, tag))
        VLog_Write(VLOG_INF, tag, __FILE__, __LINE__, "not stored");
    EXPECT_EQ(VLog_Sink_WCom_Count(), 1u);
}

// ---- the stream -----------------------------------------------------------------------

TEST_F(VLog_Sink_WCom, StreamsOldestFirstAtMostEightLinesEveryFiftyMilliseconds)
{
    for (int i = 0; i < 400; i++)
        WriteBare(VLOG_WRN, Numbered(i, 40));
    EXPECT_EQ(AskText("load").first, 0);
    // The viewer keeps the stream alive.
    RunFor(1000);
    ASSERT_GE(lines.size(), 9u);
    for (size_t i = 0; i < lines.size(); i++)
        ASSERT_EQ(lines[i].seq, (int64_t)i);
    for (size_t i = 0; i + 8 < lines.size(); i++)
        EXPECT_GE(lines[i + 8].at - lines[i].at, 50u) << "line " << i;
    // About 20 pump steps in that second, 8 lines each.
    EXPECT_GE(lines.size(), 150u);
    EXPECT_LE(lines.size(), 176u);
}

TEST_F(VLog_Sink_WCom, StopsAfterThirtySecondsWithoutARequestAndStatusKeepsItAlive)
{
    // More lines than 50 s of streaming can deliver.
    for (int i = 0; i < 10000; i++)
        WriteBare(VLOG_WRN, Numbered(i, 10));
    EXPECT_EQ(VLog_Sink_WCom_Count(), 10000u);
    EXPECT_EQ(AskText("read").first, 0);
    // A status after 20 s keeps it going past the first 30 s.
    RunFor(20000);
    {
        auto [code, status] = AskText("status");
        EXPECT_EQ(code, 0);
        EXPECT_NE(status.find("\"streaming\":true"), std::string::npos) << status;
    }
    const size_t before = lines.size();
    RunFor(31000);
    const size_t after = lines.size();
    EXPECT_GT(after, before);
    RunFor(5000);
    EXPECT_EQ(lines.size(), after) << "lines after the viewer went quiet";
    auto [code, status] = AskText("status");
    EXPECT_EQ(code, 0);
    EXPECT_NE(status.find("\"streaming\":false"), std::string::npos) << status;
}

TEST_F(VLog_Sink_WCom, ReadAgainRestartsFromTheOldestLine)
{
    for (int i = 0; i < 30; i++)
        WriteBare(VLOG_WRN, Numbered(i, 20));
    EXPECT_EQ(AskText("read").first, 0);
    RunFor(2000);
    ASSERT_EQ(lines.size(), 30u);
    lines.clear();
    EXPECT_EQ(AskText("read").first, 0);
    RunFor(2000);
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines.front().seq, 0);
    EXPECT_EQ(lines.back().seq, 29);
}

TEST_F(VLog_Sink_WCom, ClearLeavesNothingToSendAndNumbersGoOn)
{
    for (int i = 0; i < 50; i++)
        WriteBare(VLOG_WRN, Numbered(i, 20));
    EXPECT_EQ(AskText("read").first, 0);
    const size_t sentBeforeClear = lines.size();
    EXPECT_LT(sentBeforeClear, 50u);
    auto [code, status] = AskText("clear");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status, StatusText(0, 0, 50, true, VLOG_WRN));
    const size_t atClear = lines.size();
    RunFor(500);
    EXPECT_EQ(lines.size(), atClear) << "lines sent after clear";

    WriteBare(VLOG_WRN, "after 1");
    WriteBare(VLOG_WRN, "after 2");
    RunFor(500);
    ASSERT_EQ(lines.size(), atClear + 2);
    EXPECT_EQ(lines[atClear].seq, 50);
    EXPECT_EQ(lines[atClear].text, "after 1");
    EXPECT_EQ(lines[atClear + 1].seq, 51);
}

TEST_F(VLog_Sink_WCom, StopEndsTheStream)
{
    for (int i = 0; i < 500; i++)
        WriteBare(VLOG_WRN, Numbered(i, 20));
    EXPECT_EQ(AskText("read").first, 0);
    auto [code, status] = AskText("stop");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status, StatusText(500, 0, 0, false, VLOG_WRN));
    const size_t atStop = lines.size();
    RunFor(1000);
    EXPECT_EQ(lines.size(), atStop);
}

TEST_F(VLog_Sink_WCom, LinesAreMadeValidUtf8)
{
    struct Row {
        const char *name;
        std::string in;
        std::string out;
    } rows[] = {
        {"0xFF", "a\xff" "b", "a?b"},
        {"two-byte", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three-byte", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        {"four-byte", "\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
        {"overlong", "\xc0\x80x", "??x"},
        {"surrogate", "\xed\xa0\x80", "???"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "????"},
        {"cut at the end", "ok\xe2\x82", "ok??"},
        {"lone continuation", "\x80z", "?z"},
    };
    for (const Row &row : rows)
        WriteBare(VLOG_WRN, row.in);
    EXPECT_EQ(AskText("read").first, 0);
    RunFor(500);
    ASSERT_EQ(lines.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(lines[i].text, rows[i].out);
    }

    // An independent reader: Python decodes every streamed text strictly.
    lines.clear();
    // Short enough to travel in one frame; logged texts hold no NUL.
    std::string noise = Test_Bytes(150, 7);
    for (char &c : noise)
        if (c == '\0')
            c = 'x';
    WriteBare(VLOG_WRN, noise);
    EXPECT_EQ(AskText("read").first, 0);
    RunFor(500);
    ASSERT_FALSE(lines.empty());
    const std::string last = lines.back().text;
    EXPECT_EQ(last.size(), 150u);
    EXPECT_EQ(Test_RunPython("import sys\nsys.stdin.buffer.read().decode('utf-8')\nprint('ok')\n",
                             last),
              "ok\n");
}

// ---- requests -------------------------------------------------------------------------

TEST_F(VLog_Sink_WCom, UnencryptedOrUnauthorisedRequestsGetNothing)
{
    for (int i = 0; i < 20; i++)
        WriteBare(VLOG_WRN, Numbered(i, 20));

    arriveDecrypted = false;  // signed by the owner, but not encrypted
    EXPECT_EQ(AskText("read"), Answer(-1, ""));
    arriveDecrypted = true;
    arriveSigner = kStranger;
    EXPECT_EQ(AskText("read"), Answer(-403, ""));
    arriveSigner = nullptr;  // encrypted, but no validated signature
    EXPECT_EQ(AskText("status"), Answer(-403, ""));
    RunFor(2000);
    EXPECT_TRUE(lines.empty());
    for (int scope : s_ScopesAsked)
        EXPECT_EQ(scope, 0);

    // The owner's stream is not turned away by someone else's refused "read".
    arriveSigner = kOwner;
    EXPECT_EQ(AskText("read").first, 0);
    FakeRequest other("read");
    other.m.src = Uuid(0x77);
    std::memcpy(other.m.cryptography.signer, kStranger, 16);
    json_t *reply = nullptr;
    EXPECT_EQ(VLog_Sink_WCom_JSONMessageReceived(nullptr, &other.m, nullptr, &reply,
                                                 SystemMonotonicMS(nullptr)),
              -403);
    EXPECT_EQ(reply, nullptr);
    RunFor(1000);
    EXPECT_EQ(lines.size(), 20u);
}

TEST_F(VLog_Sink_WCom, HandlerResultsByMessage)
{
    struct Row {
        const char *name;
        const char *method;  // none: a method that is not a STRING
        uint32_t type;
        uint8_t aes, rsa;    // arrived AES- / RSA-decrypted
        const uint8_t *signer;
        int result;
        const char *reply;   // compact JSON, or none
    } rows[] = {
        {"not encrypted", "status", ComMessage_Type_Request, 0, 0, kOwner, -1, nullptr},
        {"RSA-decrypted", "status", ComMessage_Type_Request, 0, 1, kOwner, 0, "status"},
        {"AES-decrypted", "status", ComMessage_Type_Request, 1, 0, kOwner, 0, "status"},
        {"not a request", "status", ComMessage_Type_UnAck, 1, 0, kOwner, 0, nullptr},
        {"method not a string", nullptr, ComMessage_Type_Request, 1, 0, kOwner, -1, nullptr},
        {"not authorised", "status", ComMessage_Type_Request, 1, 0, kStranger, -403, nullptr},
        {"level without a body", "level", ComMessage_Type_Request, 1, 0, kOwner, 0, "status"},
        {"unknown method", "format", ComMessage_Type_Request, 1, 0, kOwner, -1,
         "\"Unknown method\""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakeRequest req(row.method, row.type);
        if (!row.method) {
            req.m.method.type = ComValue_Type_UI8;
            req.m.method.size = 1;
        }
        req.m.cryptography.AES_Decrypted = row.aes;
        req.m.cryptography.RSA_Decrypted = row.rsa;
        std::memcpy(req.m.cryptography.signer, row.signer, 16);
        json_t *reply = nullptr;
        EXPECT_EQ(VLog_Sink_WCom_JSONMessageReceived(nullptr, &req.m, nullptr, &reply, 1), row.result);
        if (!row.reply) {
            EXPECT_EQ(reply, nullptr);
        } else {
            char *text = json_dumps(reply, JSON_COMPACT | JSON_ENCODE_ANY);
            const std::string expected = std::strcmp(row.reply, "status") == 0
                                             ? StatusText(0, 0, 0, false, VLOG_WRN)
                                             : row.reply;
            EXPECT_EQ(std::string(text ? text : ""), expected);
            WAllocator_Free(text);
        }
        json_decref(reply);
    }
}

TEST_F(VLog_Sink_WCom, LevelChangesAreCheckedAndSavedToConfigJson)
{
    LoadConfig();
    const std::string invalid =
        "\"Invalid log level, or below the level this firmware was compiled with\"";
    struct Row {
        const char *name;
        const char *body;  // JSON text, or none for no body
        int64_t code;
        std::string data;  // "status:N": the status with level N
        const char *saved; // "log/level" in config.json afterwards, or none
    } rows[] = {
        {"no body", nullptr, 0, "status:3", nullptr},
        {"no level member", "{\"x\":1}", 0, "status:3", nullptr},
        {"below the floor by name", "{\"level\":\"DBG\"}", -1, invalid, nullptr},
        {"below the floor by number", "{\"level\":2}", -1, invalid, nullptr},
        {"OFF is no level to run at", "{\"level\":6}", -1, invalid, nullptr},
        {"negative", "{\"level\":-1}", -1, invalid, nullptr},
        {"unknown name", "{\"level\":\"LOUD\"}", -1, invalid, nullptr},
        {"lower-case name", "{\"level\":\"err\"}", -1, invalid, nullptr},
        {"real number", "{\"level\":4.0}", -1, invalid, nullptr},
        {"boolean", "{\"level\":true}", -1, invalid, nullptr},
        {"huge", "{\"level\":4294967299}", -1, invalid, nullptr},
        {"ERR by name", "{\"level\":\"ERR\"}", 0, "status:4", "ERR"},
        {"WRN by number", "{\"level\":3}", 0, "status:3", "WRN"},
        {"FTL by number", "{\"level\":5}", 0, "status:5", "FTL"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VLog_SetGlobalLevel(VLOG_WRN);
        (void)std::remove("config.json");
        json_t *body = nullptr;
        if (row.body) {
            json_error_t error;
            body = json_loads(row.body, 0, &error);
            ASSERT_NE(body, nullptr);
        }
        // No body at all: the request carries an empty object, which has no
        // "level" either.
        auto [code, data] = AskText("level", body);
        EXPECT_EQ(code, row.code);
        if (data.rfind("{", 0) == 0 && row.data.rfind("status:", 0) == 0) {
            const int level = std::stoi(row.data.substr(7));
            EXPECT_EQ(data, StatusText(0, 0, 0, false, level));
            EXPECT_EQ(VLog_GetGlobalLevel(), level);
        } else {
            EXPECT_EQ(data, row.data);
        }
        const std::string file = Test_ReadFile("config.json");
        if (!row.saved) {
            EXPECT_TRUE(file.empty()) << file;
        } else {
            json_error_t error;
            json_t *doc = json_loads(file.c_str(), 0, &error);
            ASSERT_NE(doc, nullptr) << file;
            json_t *level = json_object_get(json_object_get(doc, "log"), "level");
            EXPECT_STREQ(json_string_value(level), row.saved);
            json_decref(doc);
        }
    }
}

TEST_F(VLog_Sink_WCom, LevelThatCannotBeSavedIsRefused)
{
    LoadConfig();
    // A folder in the way of the write's temporary copy.
    (void)std::remove("config.json.tmp");
    ASSERT_EQ(0, mkdir("config.json.tmp", 0700));
    json_t *body = json_pack("{s:s}", "level", "ERR");
    auto [code, data] = AskText("level", body);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(data, "\"Could not save the log level to config.json\"");
    EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_WRN);
    (void)rmdir("config.json.tmp");
}

TEST_F(VLog_Sink_WCom, StatusReportsTheCompileFloorWhenTheGlobalLevelIsLower)
{
    VLog_SetGlobalLevel(VLOG_TRC);
    FakeRequest req("status");
    json_t *reply = nullptr;
    EXPECT_EQ(VLog_Sink_WCom_JSONMessageReceived(nullptr, &req.m, nullptr, &reply, 1), 0);
    EXPECT_EQ(IntOf(reply, "level"), VLOG_WRN);
    json_decref(reply);
    VLog_SetGlobalLevel(VLOG_ERR);
    reply = nullptr;
    EXPECT_EQ(VLog_Sink_WCom_JSONMessageReceived(nullptr, &req.m, nullptr, &reply, 1), 0);
    EXPECT_EQ(IntOf(reply, "level"), VLOG_ERR);
    json_decref(reply);
}

// ---- life cycle -----------------------------------------------------------------------

TEST_F(VLog_Sink_WCom, StartOnceDisposeKeepsTheLinesAndStartNeedsACoreSession)
{
    EXPECT_EQ(VLog_Sink_WCom_Start(), 1);
    WriteBare(VLOG_WRN, "kept");
    VLog_Sink_WCom_Dispose();
    VLog_Sink_WCom_Dispose();
    EXPECT_EQ(VLog_Sink_WCom_Count(), 1u);
    // The session is gone: a request on its channel reaches nobody.
    EXPECT_EQ(pair.b.session->children.count, 0u);

    g_VeskCore.session = nullptr;
    g_TestLog_Lines.clear();
    VLog_AddSink(&g_TestLog_Sink);
    EXPECT_EQ(VLog_Sink_WCom_Start(), -1);
    ASSERT_FALSE(g_TestLog_Lines.empty());
    EXPECT_EQ(g_TestLog_Lines.back(),
              "ERR VLogWCom VLog_Sink_WCom_Start: VeskCore_SpawnSession failed: -4");
    // The pump without a session does nothing.
    EXPECT_EQ(VLog_Sink_WCom_TaskFunc(nullptr, SystemMonotonicMS(nullptr)), 0);
}

}  // namespace
namespace {

TEST_F(VLog_Sink_WCom, ThroughARealEncryptedSubSessionTheLinesTravelEncryptedToo)
{
    ClearKeys();
    InstallKey(s_keyA);
    InstallKey(s_keyB);
    InstallKey(s_keyOwner, true, false);
    // The owner is known by its pinned key: a verified owner of the record.
    TrustOwners_Start();
    ASSERT_EQ(0, TrustOwners_AdmitRecord(s_keyOwner.publicFile, s_keyOwner.id, s_keyOwner.key));
    // Nothing is faked on the way in: the session layer decrypts and verifies.
    arriveDecrypted = false;
    arriveSigner = nullptr;
    s_Wire.clear();
    pair.a.network.upper.MessageReceived = TapAtA;

    ASSERT_EQ(1, wComSession_SetRemoteID(viewer, &pair.b.device->deviceID) == 0 ? 1 : 0);
    ASSERT_EQ(0, wComSession_Encrypt(viewer));
    for (int i = 0; i < 2000 && viewer->encryptionState != wComSession_Encryption_Encrypted; i++)
        Step(5);
    ASSERT_EQ(viewer->encryptionState, wComSession_Encryption_Encrypted);

    for (int i = 0; i < 5; i++)
        WriteBare(VLOG_WRN, "secret-line-" + std::to_string(i));
    ComPrivateKey ownerKey;
    ASSERT_EQ(1, ComPrivateKey_Initialize(&ownerKey, s_keyOwner.id.c_str(), 0));
    json_t *body = json_object();
    ComMessage *m = nullptr;
    ASSERT_EQ(0, wComSession_CreateJSONMessage(viewer, nullptr, ComMessage_Type_Request, "read", body, &m));
    json_decref(body);
    EventLog log;
    ASSERT_EQ(0, wComSession_SendSignedMessage(viewer, &ownerKey, m, 3000, 1, LogEvent, &log));
    for (int i = 0; i < 1000 && !log.Count(ComMessage_Event_REMOVED); i++)
        Step();
    ComPrivateKey_Dispose(&ownerKey);
    const Event *answer = log.First(ComMessage_Event_RESPONSE);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer->answer.c_str()).rfind("{\"code\":0,", 0), 0u) << answer->answer;
    RunFor(500);

    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(lines[i].text, "secret-line-" + std::to_string(i));
    size_t lineMessages = 0;
    for (const WireMessage &w : s_Wire) {
        if (w.type != ComMessage_Type_UnAck)
            continue;
        lineMessages++;
        EXPECT_EQ(w.crypto.AES_Encrypted, 1);
        EXPECT_EQ(w.body.find("secret"), std::string::npos);
    }
    EXPECT_EQ(lineMessages, 5u);

    // The viewer goes, and its sub-session on the unit with it: later lines
    // are not sent in the clear instead, and the stream stops.
    wComDevice_DestroySession(pair.a.device, viewer);
    viewer = nullptr;
    for (int i = 0; i < 100; i++)
        Step(5);
    s_Wire.clear();
    for (int i = 0; i < 3; i++)
        WriteBare(VLOG_WRN, "secret-after-" + std::to_string(i));
    RunFor(500);
    for (const WireMessage &w : s_Wire) {
        EXPECT_NE(w.type, ComMessage_Type_UnAck);
        EXPECT_EQ(w.body.find("secret"), std::string::npos);
    }
    FakeRequest status("status");
    json_t *reply = nullptr;
    EXPECT_EQ(VLog_Sink_WCom_JSONMessageReceived(nullptr, &status.m, nullptr, &reply,
                                                 SystemMonotonicMS(nullptr)),
              0);
    EXPECT_EQ(json_object_get(reply, "streaming"), json_false());
    json_decref(reply);

    // The sub-sessions are released with their sessions and go at the next
    // work steps.
    VLog_Sink_WCom_Dispose();
    for (int i = 0; i < 500 && (pair.a.device->sessions.count > 1 || pair.b.device->sessions.count > 1); i++)
        Step(5);
    EXPECT_EQ(pair.a.device->sessions.count, 1u);
    EXPECT_EQ(pair.b.device->sessions.count, 1u);
    Auth_Client_DisposeGlobal();
}

// Lines handed to the stream node's transport and not refused.
std::vector<std::string> LinesQueued(const Node &node)
{
    std::vector<std::string> bodies;
    for (LinkedListNode *q = node.transport.queue.first; q; q = q->next) {
        const auto *m = (const ComMessage *)q->item;
        if (m->type == ComMessage_Type_UnAck && m->state != ComMessage_State_REMOVE &&
            m->method.type == ComValue_Type_STRING && std::strcmp(m->method.value.string, "line") == 0)
            bodies.push_back(std::string((const char *)m->body.memory, m->body.written).c_str());
    }
    return bodies;
}

TEST_F(VLog_Sink_WCom, TenRefusedSendsInARowGiveUpOneLine)
{
    // A viewer without a source address: a line that needs segments cannot
    // be sent to it, a short one can.
    std::string longLine;
    for (int i = 0; longLine.size() < 1100; i++)
        longLine += std::to_string(i * 7919 % 10007) + " ";
    longLine.resize(1100);
    WriteBare(VLOG_WRN, longLine);
    WriteBare(VLOG_WRN, "short");
    uint64_t now = SystemMonotonicMS(nullptr);
    FakeRequest read("read");
    ComValue_Clear(&read.m.src);
    json_t *reply = nullptr;
    ASSERT_EQ(VLog_Sink_WCom_JSONMessageReceived(nullptr, &read.m, nullptr, &reply, now), 0);
    json_decref(reply);

    ASSERT_TRUE(LinesQueued(pair.b).empty());
    for (int pump = 1; pump <= 10; pump++) {
        SCOPED_TRACE(pump);
        EXPECT_EQ(VLog_Sink_WCom_TaskFunc(nullptr, now), 0);
        // Once per pump step, however often the task runs in between.
        EXPECT_EQ(VLog_Sink_WCom_TaskFunc(nullptr, now + 49), 0);
        EXPECT_EQ(VLog_Sink_WCom_DroppedCount(), pump < 10 ? 0u : 1u);
        EXPECT_TRUE(LinesQueued(pair.b).empty());
        now += 50;
    }
    EXPECT_EQ(VLog_Sink_WCom_TaskFunc(nullptr, now), 0);
    // The next line goes (followed by what the refusals logged meanwhile).
    const std::vector<std::string> sent = LinesQueued(pair.b);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "{\"seq\":1,\"level\":3,\"line\":\"short\"}");
    EXPECT_EQ(VLog_Sink_WCom_DroppedCount(), 1u);
}

TEST_F(VLog_Sink_WCom, ALineTooLongForOneFrameArrivesWhole)
{
    std::string text;
    for (int i = 0; text.size() < 1100; i++)
        text += std::to_string(i * 7919 % 10007) + (i % 3 ? " abc" : " Xyz");
    text.resize(1100);
    WriteBare(VLOG_WRN, text);
    EXPECT_EQ(AskText("read").first, 0);
    RunFor(3000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, text);
}

}  // namespace

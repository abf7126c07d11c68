// ctest-labels: unit;process
// Bash: running a command and collecting its output, the request handler's
// gatekeeping, and "run" end to end from a second protocol stack to the
// "STRING(BASH)" session spawned from a core session, with the answer back
// once the command ends, while the loop goes on meanwhile; commands that run
// too long, write too much or outlive the session are killed.

#include "Bash.h"

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/wCom/wComSession_Encrypt.h"
#include "Libs/wCom/wComSession_Signed.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "VeskCore.h"
#include "tests/Libs/wCom/wComTestPair.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <poll.h>
#include <zlib.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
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

void NoSleep(unsigned) {}

// Real time, for waiting on a real process (the manual clock stands still).
void RealPause(int ms)
{
    (void)poll(nullptr, 0, ms);
}

// Waits (real time, at most about 5 s) until the condition holds.
template <typename F>
bool RealWaitFor(F done)
{
    for (int i = 0; i < 5000; i++) {
        if (done())
            return true;
        RealPause(1);
    }
    return done();
}

// A mark that the test's own processes carry in their environment.
std::string Mark(const char *what)
{
    return std::string("BASH_TEST_MARK=") + what + "-" + std::to_string(getpid());
}

// The answer's JSON body, plain or compressed (a zero byte, the big-endian
// length, the zlib stream), read here without the unit's own bound: the
// shell's answer may be larger than anything the unit itself accepts, and a
// cloud client, not the unit, reads it.
json_t *ReadAnswerJSON(const ComMessage *answer)
{
    const uint8_t *p = answer->body.readPtr;
    const uint32_t n = answer->body.unread;
    json_error_t e;
    if (n > 0 && p[0] != 0)
        return json_loadb((const char *)p, strnlen((const char *)p, n), 0, &e);
    if (n < 5)
        return nullptr;
    uLongf length = ((uLongf)p[1] << 24) | ((uLongf)p[2] << 16) | ((uLongf)p[3] << 8) | p[4];
    std::string text(length, '\0');
    if (uncompress((Bytef *)text.data(), &length, p + 5, n - 5) != Z_OK)
        return nullptr;
    return json_loadb(text.data(), length, 0, &e);
}

// As LogEvent, with the answer's JSON kept as compact text.
int LogDecodedEvent(void *user, uint32_t event, ComMessage *m, ComMessage *answer, uint64_t now)
{
    if (!answer)
        return LogEvent(user, event, m, answer, now);
    auto *log = (EventLog *)user;
    json_t *value = ReadAnswerJSON(answer);
    log->events.push_back({event, now, value ? Dump(value) : "(not JSON)"});
    json_decref(value);
    return 0;
}

class Bash : public ::testing::Test {
protected:
    static Bash *s_Current;

    Pair pair;
    CloudClientSession core{};
    bool arriveDecrypted = true;
    bool arriveAsRSA = false;  // decrypted with the device key, not a sub-session's
    const uint8_t *arriveSigner = kOwner;

    // Keys of the real encrypted exchange: the two devices' and the owner's.
    static TestKey s_keyA, s_keyB, s_keyOwner;

    // The holder is allocated once per process, before any test counts blocks.
    static void SetUpTestSuite()
    {
        g_VeskCore.session = nullptr;
        EXPECT_EQ(Bash_Init(), 0);
        MakeNodeKeys(s_keyA, s_keyB);
        char owner[37];
        uuid_ToString(kOwner, owner);
        MakeKey(s_keyOwner, owner, 1);
    }
    static void TearDownTestSuite()
    {
        DisposeKeys({&s_keyA, &s_keyB, &s_keyOwner});
    }

    void SetUp() override
    {
        s_Current = this;
        s_ScopesAsked.clear();
        (void)std::remove("ran");
        (void)std::remove("started");
        g_OwnerTrust_AuthorizeHook = Authorize;
        g_StateMachineWorker_Hooks.sleep = NoSleep;
        pair.Start();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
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
        StateMachineWorker_Dispose();
        g_StateMachineWorker_Hooks = {};
        pair.Stop();
        (void)std::remove("ran");
        (void)std::remove("started");
        s_Current = nullptr;
    }

    static int Arrive(void *transport, ComMessage *m, uint64_t now)
    {
        Bash *f = s_Current;
        if (f->arriveDecrypted)
            (f->arriveAsRSA ? m->cryptography.RSA_Decrypted : m->cryptography.AES_Decrypted) = 1;
        if (f->arriveSigner) {
            m->cryptography.RSA_Validated = 1;
            std::memcpy(m->cryptography.signer, f->arriveSigner, 16);
        }
        return wComTransport_MessageReceived(transport, m, now);
    }

    // One pass of both stacks and of the task worker, the clock moved first.
    void Step(uint64_t ms = 1)
    {
        PlatformClock_Advance(ms);
        pair.Pass();
        (void)StateMachineWorker_Work(nullptr);
    }

    // Until the commands that run have ended: gives the real processes real
    // time (at most about 10 s) with the manual clock standing still, so that
    // no request times out meanwhile. Only for commands that end by themselves.
    static void AwaitCommands()
    {
        for (int i = 0; i < 10000 && Bash_Work(SystemMonotonicMS(nullptr)) > 0; i++)
            RealPause(1);
    }

    // Sends a request on the BASH channel from the other node (timeout of the
    // request in ms) and runs until the answer is back; with await, the
    // commands are waited for after each pass. Returns the answer's text
    // {"code", "data"}, "(no answer)" when none came.
    std::string Ask(const char *method, json_t *body, uint64_t timeout = 2000, bool await = true,
                    int passes = 3000, uint64_t stepMs = 1)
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
        m->content = ComMessage_Content_JSON;
        json_decref(body);
        EventLog log;
        EXPECT_EQ(0, ComMessage_SetCallback(m, LogDecodedEvent, &log));
        EXPECT_EQ(0, wComDevice_SendMessage(pair.a.device, m, timeout, 1));
        bool answered = false;
        for (int i = 0; i < passes && !answered; i++) {
            Step(stepMs);
            if (await)
                AwaitCommands();
            answered = log.First(ComMessage_Event_RESPONSE) != nullptr;
        }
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
    std::string endless;
    while (endless.size() < Bash_MAX_OUTPUT)
        endless += "y\n";
    endless.resize(Bash_MAX_OUTPUT);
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
        {"standard input is empty", "cat; echo done", "done\n"},
        {"endless output ends at the limit", "yes", endless},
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

TEST_F(Bash, TheCommandSeesNoneOfTheWorkersFiles)
{
    // A descriptor the worker holds open (as it holds the cloud link's socket).
    FILE *held = std::fopen("held", "w");
    ASSERT_NE(held, nullptr);
    const int fd = fileno(held);
    const std::string listing = RunText(("ls /proc/self/fd/" + std::to_string(fd) + " 2>/dev/null; echo end").c_str());
    EXPECT_EQ(listing, "end\n");
    std::fclose(held);
}

// ---- the handler ------------------------------------------------------------

TEST_F(Bash, HandlerRefusesAndAnswersWithoutRunning)
{
    struct Row {
        const char *name;
        const char *method;   // none: a method that is not a STRING
        uint8_t aes, rsa;     // arrived AES- / RSA-decrypted
        const uint8_t *signer;
        const char *body;     // JSON text or none
        int result;
        const char *reply;    // compact JSON or none
    } rows[] = {
        {"not decrypted", "run", 0, 0, kOwner, "{\"cmd\":\"touch ran\"}", -1, nullptr},
        {"method not a string", nullptr, 1, 0, kOwner, nullptr, -1, nullptr},
        {"status", "status", 1, 0, kShare, nullptr, 1, "{\"status\":\"ok\"}"},
        {"unknown method", "format", 0, 1, kOwner, nullptr, 0, nullptr},
        {"run by a share holder", "run", 1, 0, kShare, "{\"cmd\":\"touch ran\"}", -403, nullptr},
        {"run unsigned", "run", 1, 0, nullptr, "{\"cmd\":\"touch ran\"}", -403, nullptr},
        {"run without a body", "run", 1, 0, kOwner, nullptr, 1,
         "{\"error\":\"Missing 'cmd' parameter\"}"},
        {"cmd not a text", "run", 1, 0, kOwner, "{\"cmd\":5}", 1,
         "{\"error\":\"Missing 'cmd' parameter\"}"},
        // Without the session there is nowhere for the output to go.
        {"run with no session", "run", 1, 0, kOwner, "{\"cmd\":\"touch ran\"}", 1,
         "{\"error\":\"Failed to run command\"}"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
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
        EXPECT_EQ(Bash_Work(1), 0);
        RealPause(20);
        EXPECT_NE(access("ran", F_OK), 0);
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

TEST_F(Bash, RequestsFromAnotherStackAndTheAnswersBack)
{
    // As requests encrypted to the device key arrive.
    arriveAsRSA = true;
    g_VeskCore.session = &core;
    ASSERT_EQ(Bash_Init(), 0);
    // "y" and a line feed, as JSON text, until the output limit.
    std::string endless;
    for (size_t i = 0; i < Bash_MAX_OUTPUT / 2; i++)
        endless += "y\\n";

    struct Row {
        const char *name;
        const char *method;
        const char *cmd;      // none: no body
        bool decrypted;
        const uint8_t *signer;
        std::string answer;
        bool ran;
    } rows[] = {
        {"one line", "run", "touch ran; echo hi", true, kOwner,
         "{\"code\":0,\"data\":{\"status\":\"ok\",\"output\":\"hi\\n\"}}", true},
        {"no output", "run", "true", true, kOwner,
         "{\"code\":0,\"data\":{\"status\":\"ok\",\"output\":\"\"}}", false},
        {"endless output is cut and the command ended", "run", "yes", true, kOwner,
         "{\"code\":0,\"data\":{\"status\":\"ok\",\"output\":\"" + endless + "\",\"truncated\":true}}",
         false},
        {"status", "status", nullptr, true, kShare, "{\"code\":1,\"data\":{\"status\":\"ok\"}}", false},
        {"missing cmd", "run", nullptr, true, kOwner,
         "{\"code\":1,\"data\":{\"error\":\"Missing 'cmd' parameter\"}}", false},
        {"not encrypted", "run", "touch ran", false, kOwner, "{\"code\":-1}", false},
        {"a share holder", "run", "touch ran", true, kShare, "{\"code\":-403}", false},
        {"unsigned", "run", "touch ran", true, nullptr, "{\"code\":-403}", false},
        {"unknown method: no answer", "format", "touch ran", true, kOwner, "(no answer)", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        (void)std::remove("ran");
        arriveDecrypted = row.decrypted;
        arriveSigner = row.signer;
        json_t *body = row.cmd ? json_pack("{s:s}", "cmd", row.cmd) : json_object();
        // An unencrypted request is printed; kept off the test's output.
        testing::internal::CaptureStdout();
        const std::string answer = Ask(row.method, body, 2000, true, row.answer == "(no answer)" ? 300 : 3000);
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, row.answer);
        RealPause(row.ran ? 0 : 20);
        EXPECT_EQ(access("ran", F_OK) == 0, row.ran);
    }
}

TEST_F(Bash, TheLoopGoesOnWhileACommandRunsAndOneThatRunsTooLongIsKilled)
{
    g_VeskCore.session = &core;
    ASSERT_EQ(Bash_Init(), 0);
    const std::string mark = Mark("slow");
    // As a request encrypted to the device key arrives (an answer that
    // came through an encrypted sub-session must go back through it).
    arriveAsRSA = true;
    // The shell itself ends at once; what it left in the background holds
    // its output open.
    const std::string cmd = "echo started; touch started; " + mark + " sleep 1000 & " + mark +
                            " sleep 1000 & exit 0";

    // The request waits for its answer longer than the command may run.
    const ComValue dst = Uuid(0x40);
    ComMessage *m = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(pair.a.device, ComMessage_Type_Request, -1, &m));
    m->dst = dst;
    m->function = Str("Test");
    m->channel = Str("BASH");
    ASSERT_EQ(0, ComMessage_SetMethodString(m, "run"));
    json_t *body = json_pack("{s:s}", "cmd", cmd.c_str());
    ASSERT_EQ(0, ComMessage_SetJSON(m, body));
    m->content = ComMessage_Content_JSON;
    json_decref(body);
    EventLog log;
    ASSERT_EQ(0, ComMessage_SetCallback(m, LogEvent, &log));
    ASSERT_EQ(0, wComDevice_SendMessage(pair.a.device, m, 60000, 1));
    const uint64_t sent = SystemMonotonicMS(nullptr);
    for (int i = 0; i < 20; i++)
        Step();
    ASSERT_TRUE(RealWaitFor([&] { return Test_ProcessesWithEnv(mark).size() == 2u; }));

    // Meanwhile the unit answers others.
    EXPECT_EQ(Ask("status", json_object(), 2000, false), "{\"code\":1,\"data\":{\"status\":\"ok\"}}");
    EXPECT_EQ(log.First(ComMessage_Event_RESPONSE), nullptr);

    // Just before its time it still runs; at its time it is killed with all
    // it started, and the output so far comes back.
    while (SystemMonotonicMS(nullptr) + 100 < sent + Bash_TIMEOUT_MS)
        Step(100);
    EXPECT_EQ(log.First(ComMessage_Event_RESPONSE), nullptr);
    EXPECT_EQ(Test_ProcessesWithEnv(mark).size(), 2u);
    for (int i = 0; i < 300 && !log.First(ComMessage_Event_RESPONSE); i++)
        Step(1);
    const Event *answer = log.First(ComMessage_Event_RESPONSE);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer->answer.c_str()),
              "{\"code\":1,\"data\":{\"error\":\"Command timed out\",\"output\":\"started\\n\"}}");
    EXPECT_TRUE(RealWaitFor([&] { return Test_ProcessesWithEnv(mark).empty(); }));
    EXPECT_EQ(Bash_Work(SystemMonotonicMS(nullptr)), 0);
}

TEST_F(Bash, CommandsBeyondTheLimitAreRefusedAndDisposeEndsTheRunningOnes)
{
    g_VeskCore.session = &core;
    ASSERT_EQ(Bash_Init(), 0);
    const std::string mark = Mark("dispose");
    const std::string cmd = mark + " sleep 1000";
    for (int i = 0; i < Bash_MAX_RUNNING; i++) {
        SCOPED_TRACE(i);
        // No answer yet: each runs on.
        EXPECT_EQ(Ask("run", json_pack("{s:s}", "cmd", cmd.c_str()), 60000, false, 50), "(no answer)");
    }
    EXPECT_EQ(Ask("run", json_pack("{s:s}", "cmd", "touch ran"), 2000, false),
              "{\"code\":1,\"data\":{\"error\":\"Too many commands running\"}}");
    EXPECT_TRUE(RealWaitFor([&] { return Test_ProcessesWithEnv(mark).size() == (size_t)Bash_MAX_RUNNING; }));
    EXPECT_EQ(Bash_Work(SystemMonotonicMS(nullptr)), Bash_MAX_RUNNING);

    // The worker ends: no command outlives it, and nothing is answered.
    const size_t queued = pair.b.transport.queue.count;
    Bash_Dispose();
    EXPECT_TRUE(RealWaitFor([&] { return Test_ProcessesWithEnv(mark).empty(); }));
    EXPECT_EQ(pair.b.transport.queue.count, queued);
    EXPECT_EQ(Bash_Work(SystemMonotonicMS(nullptr)), 0);
    EXPECT_NE(access("ran", F_OK), 0);
}

TEST_F(Bash, ACommandDoesNotOutliveAWorkerThatIsKilled)
{
    // A worker (a child of the test) waits in a command; the supervisor
    // kills the silent worker with SIGKILL, and the command goes with it.
    const std::string mark = Mark("orphan");
    const std::string cmd = "export " + mark + "; exec sleep 1000";
    const pid_t worker = fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
        char *out = Bash_Run(cmd.c_str());
        WAllocator_Free(out);
        _exit(0);
    }
    EXPECT_TRUE(RealWaitFor([&] { return Test_ProcessesWithEnv(mark).size() == 1u; }));
    ASSERT_EQ(0, kill(worker, SIGKILL));
    int status = 0;
    ASSERT_EQ(worker, waitpid(worker, &status, 0));
    EXPECT_TRUE(RealWaitFor([&] { return Test_ProcessesWithEnv(mark).empty(); }));
}

class BashEncrypted : public Bash {
protected:
    wComSession *client = nullptr;
    ComPrivateKey ownerKey{};
    EventLog lateLog;  // outlives the test body: an answer may come late

    void SetUp() override
    {
        Bash::SetUp();
        ClearKeys();
        InstallKey(s_keyA);
        InstallKey(s_keyB);
        InstallKey(s_keyOwner, true, false);
        // The owner is known by its pinned key: a verified owner of the record.
        TrustOwners_Start();
        ASSERT_EQ(0, TrustOwners_AdmitRecord(s_keyOwner.publicFile, s_keyOwner.id, s_keyOwner.key));
        // Nothing is faked on the way in: the session layer decrypts and verifies.
        s_Wire.clear();
        pair.a.network.upper.MessageReceived = TapAtA;
        pair.b.network.upper.MessageReceived = TapAtB;
        g_VeskCore.session = &core;
        ASSERT_EQ(Bash_Init(), 0);

        // The owner's side asks the BASH session for an encrypted sub-session.
        const ComValue function = Str("Test");
        const ComValue channel = Str("BASH");
        ASSERT_EQ(0, wComDevice_CreateSession(pair.a.device, nullptr, &function, &channel,
                                              &pair.b.device->deviceID, &client));
        ASSERT_EQ(0, wComSession_Encrypt(client));
        ASSERT_TRUE(pair.Run([&] { return client->encryptionState == wComSession_Encryption_Encrypted; },
                             2000, 5));
        ASSERT_EQ(1, ComPrivateKey_Initialize(&ownerKey, s_keyOwner.id.c_str(), 0));
    }

    void TearDown() override
    {
        ComPrivateKey_Dispose(&ownerKey);
        // The sub-sessions are released with their sessions and go at the
        // next work steps.
        if (client)
            wComDevice_DestroySession(pair.a.device, client);
        while (pair.b.session->children.first)
            wComSession_Unspawn(pair.b.session, (wComSession *)pair.b.session->children.first->item);
        EXPECT_TRUE(pair.Run([&] { return pair.a.device->sessions.count == 1 && pair.b.device->sessions.count == 1; },
                             500, 5));
        Auth_Client_DisposeGlobal();
        TrustOwners_Stop();
        Bash::TearDown();
    }

    // Sends "run" on the encrypted sub-session, signed by the owner or not.
    ComMessage *SendRun(const char *command, bool byOwner, EventLog *log, uint64_t timeout = 3000)
    {
        json_t *body = json_pack("{s:s}", "cmd", command);
        ComMessage *m = nullptr;
        EXPECT_EQ(0, wComSession_CreateJSONMessage(client, nullptr, ComMessage_Type_Request, "run", body, &m));
        json_decref(body);
        if (!m)
            return nullptr;
        if (byOwner) {
            EXPECT_EQ(0, wComSession_SendSignedMessage(client, &ownerKey, m, timeout, 1, LogEvent, log));
        } else {
            // Encrypted, but carrying no signature: not the owner.
            EXPECT_EQ(0, wComSession_SendMessage(client, m, timeout, 1, LogEvent, log));
        }
        return m;
    }
};

TEST_F(BashEncrypted, RunThroughARealEncryptedSubSessionSignedByTheOwner)
{
    for (const char *command : {"echo secret-output", "touch ran"}) {
        SCOPED_TRACE(command);
        const bool byOwner = std::strcmp(command, "touch ran") != 0;
        EventLog log;
        SendRun(command, byOwner, &log);
        bool removed = false;
        for (int i = 0; i < 1000 && !removed; i++) {
            Step(5);
            AwaitCommands();
            removed = log.Count(ComMessage_Event_REMOVED) > 0;
        }
        ASSERT_TRUE(removed);
        const Event *answer = log.First(ComMessage_Event_RESPONSE);
        ASSERT_NE(answer, nullptr);
        if (byOwner) {
            EXPECT_EQ(std::string(answer->answer.c_str()),
                      "{\"code\":0,\"data\":{\"status\":\"ok\",\"output\":\"secret-output\\n\"}}");
        } else {
            EXPECT_EQ(std::string(answer->answer.c_str()), "{\"code\":-403}");
            RealPause(20);
            EXPECT_NE(access("ran", F_OK), 0);
        }
    }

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
}

TEST_F(BashEncrypted, OutputOfACommandWhoseEncryptedSessionEndedIsNotSentInTheClear)
{
    EventLog &log = lateLog;
    SendRun("touch started; sleep 1000; echo secret-output", true, &log, 60000);
    ASSERT_TRUE(RealWaitFor([&] {
        Step(1);
        return access("started", F_OK) == 0;
    }));
    // The owner's side goes away; its sub-session on the unit times out.
    wComDevice_DestroySession(pair.a.device, client);
    client = nullptr;
    s_Wire.clear();
    const uint64_t start = SystemMonotonicMS(nullptr);
    while (SystemMonotonicMS(nullptr) < start + Bash_TIMEOUT_MS + 1000)
        Step(50);
    EXPECT_TRUE(RealWaitFor([] { return Bash_Work(SystemMonotonicMS(nullptr)) == 0; }));
    for (int i = 0; i < 100; i++)
        Step(5);
    for (const WireMessage &w : s_Wire) {
        EXPECT_NE(w.type, ComMessage_Type_Response) << "an answer went out";
        EXPECT_EQ(w.body.find("timed out"), std::string::npos);
    }
}

}  // namespace

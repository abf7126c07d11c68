// SimpleHTTPClient against an in-process scripted server on 127.0.0.1: the
// request heads each request function writes, how replies are parsed and
// bodies delimited (length, chunks, close), malformed replies, the inactivity
// time-out on the manual clock, streaming, the one authenticated retry,
// downloads and uploads, argument and allocation failures, and log lines
// that never show a password or a token.

#include "Libs/HTTP/SimpleHTTPClient.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/Platform.h"
#include "tests/peers/http_Peers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace simplehttpclient_test {
namespace {

std::vector<std::string> s_Lines;  // every log line, any tag

void CaptureWrite(VLog_Sink *, const VLog_Record *record)
{
    s_Lines.push_back(record->text);
}

VLog_Sink s_Capture = {"capture", VLOG_TRC, CaptureWrite, nullptr, nullptr};

void NoSleep(unsigned) {}

std::string OK(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

char *Dup(const char *text)
{
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(WAllocator_Alloc(n));
    memcpy(p, text, n);
    return p;
}

bool HeadersCleared(const SimpleHTTPClient_Config &config)
{
    for (const SimpleHTTPClient_Header &h : config.headers)
        if (h.name || h.value)
            return false;
    return true;
}

class SimpleHTTPClientTest : public ::testing::Test {
public:
    HttpTestCanned server;
    HttpTestResult result;
    int32_t live = 0;

    void SetUp() override
    {
        live = g_WAllocator_Test.live;
        g_StateMachineWorker_Hooks.sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        s_Lines.clear();
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        ASSERT_TRUE(HttpTestCanned_Start(&server));
        alarm(60);  // a step that blocked would end the process instead of hanging it
    }
    void TearDown() override
    {
        alarm(0);
        if (SimpleHTTPClient *c = HttpTest_RunningClient()) {
            SimpleHTTPClient_Abort(c);
            HttpTest_RunUntil([] { return HttpTest_RunningClient() == nullptr; });
        }
        StateMachineWorker_Dispose();
        g_StateMachineWorker_Hooks = {};
        g_WAllocator_Test.failIn = -1;
        VLog_Shutdown();
        EXPECT_EQ(g_WAllocator_Test.live, live) << "memory left allocated";
    }

    std::string URL(const std::string &path) { return HttpTestCanned_URL(&server, path); }
    SimpleHTTPClient_Config Config(const std::string &path) { return HttpTest_Config(URL(path), &result); }
    bool Run(int budgetMs = 10000)
    {
        return HttpTest_Run(&result, [this] { HttpTestCanned_Serve(&server); }, budgetMs);
    }
    bool RunUntil(const std::function<bool()> &pred)
    {
        return HttpTest_RunUntil(pred, [this] { HttpTestCanned_Serve(&server); });
    }
    void Reply(const std::string &bytes, bool close = true) { server.replies.push_back({bytes, close}); }
    const std::string &Sent(size_t connection = 0)
    {
        static const std::string none;
        return connection < server.conns.size() ? server.conns[connection].request : none;
    }
    bool Logged(const std::string &text)
    {
        for (const std::string &l : s_Lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

}  // namespace

// ---- request heads ------------------------------------------------------------------------

namespace {
int32_t SendABC(void *, SimpleHTTPClient *, uint8_t *buffer, uint32_t room)
{
    static const char body[] = "abc";
    uint32_t n = room < 3 ? room : 3;
    memcpy(buffer, body, n);
    return static_cast<int32_t>(n);
}
}  // namespace

TEST_F(SimpleHTTPClientTest, EachRequestFunctionWritesItsHead)
{
    ASSERT_TRUE(Test_WriteFile("up.txt", "file-body"));
    struct Row {
        const char *name;
        std::function<int(SimpleHTTPClientTest *)> start;
        std::string expected;
    };
    const std::string host = "Host: 127.0.0.1\r\n";
    std::vector<Row> rows = {
        {"GET with path, query, fragment and a header after an empty pair",
         [](SimpleHTTPClientTest *t) {
             SimpleHTTPClient_Config c = t->Config("/a/b?x=1&y=2#frag");
             c.headers[2] = {Dup("X-Token"), Dup("t1")};
             c.headers[3] = {Dup("X-Skipped"), nullptr};  // an empty pair is dropped
             int r = SimpleHTTPClient_GET(&c);
             EXPECT_TRUE(HeadersCleared(c));
             return r;
         },
         "GET /a/b?x=1&y=2 HTTP/1.1\r\n" + host + "X-Token: t1\r\n\r\n"},
        {"GET of a URL without a path",
         [](SimpleHTTPClientTest *t) {
             SimpleHTTPClient_Config c = t->Config("");
             return SimpleHTTPClient_GET(&c);
         },
         "GET / HTTP/1.1\r\n" + host + "\r\n"},
        {"GET with Basic up front",
         [](SimpleHTTPClientTest *t) {
             SimpleHTTPClient_Config c = t->Config("/b");
             c.authType = SimpleHTTPClient_Auth_Basic;
             strcpy(c.username, "user");
             strcpy(c.password, "pass");
             return SimpleHTTPClient_GET(&c);
         },
         "GET /b HTTP/1.1\r\n" + host + "Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
        {"GET with Digest-or-Basic waits for the challenge",
         [](SimpleHTTPClientTest *t) {
             SimpleHTTPClient_Config c = t->Config("/d");
             c.authType = SimpleHTTPClient_Auth_DigestOrBasic;
             strcpy(c.username, "user");
             strcpy(c.password, "pass");
             return SimpleHTTPClient_GET(&c);
         },
         "GET /d HTTP/1.1\r\n" + host + "\r\n"},
        {"DOWNLOAD drops the configured headers",
         [](SimpleHTTPClientTest *t) {
             SimpleHTTPClient_Config c = t->Config("/f.bin");
             c.headers[0] = {Dup("X-Never"), Dup("sent")};
             strcpy(c.filePath, "f.bin");
             int r = SimpleHTTPClient_DOWNLOAD(&c);
             EXPECT_TRUE(HeadersCleared(c));
             return r;
         },
         "GET /f.bin HTTP/1.1\r\n" + host + "\r\n"},
        {"POST puts Host and Content-Length in the first free pairs",
         [](SimpleHTTPClientTest *t) {
             SimpleHTTPClient_Config c = t->Config("/p");
             c.headers[0] = {Dup("X-A"), Dup("1")};
             c.headers[2] = {Dup("X-B"), Dup("2")};
             int r = SimpleHTTPClient_POST(&c, "hello", 5);
             EXPECT_TRUE(HeadersCleared(c));
             return r;
         },
         "POST /p HTTP/1.1\r\nX-A: 1\r\nHost: 127.0.0.1\r\nX-B: 2\r\nContent-Length: 5\r\n\r\nhello"},
        {"POST with a length past the text sends the text and says so",
         [](SimpleHTTPClientTest *t) {
             SimpleHTTPClient_Config c = t->Config("/p");
             return SimpleHTTPClient_POST(&c, "hi", 10);
         },
         "POST /p HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi"},
        {"STREAM with its method, length and body from onSend",
         [](SimpleHTTPClientTest *t) {
             SimpleHTTPClient_Config c = t->Config("/s?q");
             c.headers[0] = {Dup("X-B"), Dup("2")};
             c.onSend = SendABC;
             return SimpleHTTPClient_STREAM(&c, "PATCH", 3, nullptr);
         },
         "PATCH /s?q HTTP/1.1\r\n" + host + "Content-Length: 3\r\nX-B: 2\r\n\r\nabc"},
        {"UPLOAD sends the file with POST",
         [](SimpleHTTPClientTest *t) {
             return SimpleHTTPClient_UPLOAD(t->URL("/u").c_str(), "up.txt", 5000, HttpTest_OnEvent, &t->result);
         },
         "POST /u HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\nfile-body"},
        {"PUT sends the file",
         [](SimpleHTTPClientTest *t) {
             return SimpleHTTPClient_PUT(t->URL("/u").c_str(), "up.txt", 5000, HttpTest_OnEvent, &t->result);
         },
         "PUT /u HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\nfile-body"},
        {"PUTEx adds the configured headers",
         [](SimpleHTTPClientTest *t) {
             SimpleHTTPClient_Config c = t->Config("/x");
             strcpy(c.filePath, "up.txt");
             c.headers[0] = {Dup("X-C"), Dup("3")};
             int r = SimpleHTTPClient_PUTEx(&c);
             EXPECT_TRUE(HeadersCleared(c));
             return r;
         },
         "PUT /x HTTP/1.1\r\n" + host + "Content-Length: 9\r\nX-C: 3\r\n\r\nfile-body"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.replies.clear();
        server.conns.clear();
        result = HttpTestResult();
        Reply(OK(""));
        ASSERT_EQ(row.start(this), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(result.done, 1) << result.errorCode << " " << result.errorText;
        EXPECT_EQ(Sent(), row.expected);
    }
}

// ---- replies ----------------------------------------------------------------------------------

TEST_F(SimpleHTTPClientTest, RepliesAreParsedAndTheirBodiesDelimited)
{
    struct Row {
        const char *name;
        std::string reply;
        bool close;
        int event;
        int32_t code;
        std::string body;  // response's unread bytes at the event
    };
    // Longer than what comes with the head, so that most of it is read later.
    std::string longBody = Test_Bytes(5000, 11);
    std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;name=value\r\n world\r\n0\r\n\r\n";
    std::vector<Row> rows = {
        {"length", OK("hello"), false, SimpleHTTPClient_Event_Done, 200, std::string("hello\0", 6)},
        {"chunks with an extension", chunked, false, SimpleHTTPClient_Event_Done, 200,
         std::string("hello world\0", 12)},
        {"an error status keeps its body", "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", false,
         SimpleHTTPClient_Event_Error, 404, std::string("missing\0", 8)},
        {"no length, no chunks: the body runs to the close",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + longBody, true, SimpleHTTPClient_Event_Done, 200,
         longBody + std::string(1, '\0')},
        {"204 carries no body", "HTTP/1.1 204 No Content\r\n\r\n", false, SimpleHTTPClient_Event_Done, 204,
         std::string("\0", 1)},
        {"bytes past Content-Length are dropped", OK("hel") + "lo", false, SimpleHTTPClient_Event_Done, 200,
         std::string("hel\0", 4)},
        {"blanks around a value", "HTTP/1.1 200 OK\r\nContent-Length:   2 \t\r\n\r\nok", false,
         SimpleHTTPClient_Event_Done, 200, std::string("ok\0", 3)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.replies.clear();
        server.conns.clear();
        result = HttpTestResult();
        Reply(row.reply, row.close);
        SimpleHTTPClient_Config c = Config("/r");
        ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(result.done, row.event == SimpleHTTPClient_Event_Done ? 1 : 0);
        EXPECT_EQ(result.errors, row.event == SimpleHTTPClient_Event_Error ? 1 : 0);
        EXPECT_EQ(result.errorCode, row.code);
        EXPECT_EQ(result.statusCode, row.code);
        EXPECT_EQ(result.body, row.body);
        EXPECT_EQ(result.otherCallbacks, 0);
    }
    EXPECT_EQ(result.statusLine, "HTTP/1.1");
    EXPECT_EQ(result.reason, "OK");
    EXPECT_EQ(result.lengthHeader, "2");  // names are matched without regard to case
}

TEST_F(SimpleHTTPClientTest, StatusTextsAndTheErrorLine)
{
    Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false);
    SimpleHTTPClient_Config c = Config("/x");
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.errorText, "Not Found");
    EXPECT_TRUE(Logged("SimpleHTTPClient: Error occurred: 404 (Not Found)"));

    // quiet leaves the line out.
    s_Lines.clear();
    result = HttpTestResult();
    server.conns.clear();
    c = Config("/x");
    c.quiet = 1;
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.errorCode, 404);
    EXPECT_FALSE(Logged("Error occurred"));
}

// Every malformed reply ends the request with an error while the connection
// stays open, with the clock standing still: no crash, no hang, no time-out.
TEST_F(SimpleHTTPClientTest, MalformedRepliesEndWithAnError)
{
    struct Row {
        const char *name;
        std::string reply;
        int32_t code;
    };
    std::string longLine = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a');
    std::string chunkHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::vector<Row> rows = {
        {"not a status line", "SOMETHING WENT WRONG\r\n\r\n", 7},
        {"status line without a reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 7},
        {"status with letters", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok", 6},
        {"status of 21 digits", "HTTP/1.1 200000000000000000000 OK\r\n\r\n", 6},
        {"unknown status 299", "HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n", 6},
        {"header line without a colon", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nno colon here\r\n\r\nok", 7},
        {"header with an empty name", "HTTP/1.1 200 OK\r\n: value\r\n\r\n", 7},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nok", 7},
        {"length of 20 digits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nok", 7},
        {"length past 2 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nok", 7},
        {"length with letters", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nok", 7},
        {"chunk size of 19 hex digits", chunkHead + "2\r\nok\r\nfffffffffffffffffff\r\nxx\r\n", 7},
        {"chunk size past 2 GiB", chunkHead + "80000000\r\nxx\r\n", 7},
        {"chunk size that is not hex", chunkHead + "2\r\nok\r\nzz\r\n0\r\n\r\n", 7},
        {"empty chunk size line", chunkHead + "\r\n\r\n", 7},
        {"chunk longer than its size", chunkHead + "3\r\nabcdef\r\n0\r\n\r\n", 7},
        {"chunk size line that never ends", chunkHead + std::string(5000, '1'), 7},
        {"head that never ends", longLine, 7},
        // A NUL would end the value for the client but not for a proxy or
        // a reader of the bytes: the two would disagree on the body.
        {"NUL in a header value", std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\0\0\0\1\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 66), 7},
        {"NUL in the status line", std::string("HTTP/1.1 200 O\0K\r\nContent-Length: 2\r\n\r\nok", 41), 7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.replies.clear();
        server.conns.clear();
        result = HttpTestResult();
        Reply(row.reply, false);
        SimpleHTTPClient_Config c = Config("/bad");
        ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(result.errors, 1);
        EXPECT_EQ(result.done, 0);
        EXPECT_EQ(result.errorCode, row.code) << result.errorText;
    }
}

TEST_F(SimpleHTTPClientTest, OnlyTheFirst32HeadersAreKept)
{
    std::string reply = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 32; i++)
        reply += "X-Fill-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    reply += "Content-Length: 2\r\n\r\nhello";  // the 33rd: neither kept nor used
    Reply(reply, true);
    SimpleHTTPClient_Config c = Config("/h");
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(Run());
    ASSERT_EQ(result.done, 1);
    EXPECT_EQ(result.headers.size(), 32u);
    EXPECT_EQ(result.headers["x-fill-31"], "31");
    EXPECT_EQ(result.headers.count("content-length"), 0u);
    EXPECT_EQ(result.body, std::string("hello\0", 6));
}

// The head lives in a block of its own: header values read at Done stay
// valid after a long body made the response buffer move (AddressSanitizer
// would report a read of freed memory otherwise).
TEST_F(SimpleHTTPClientTest, HeadersStayValidWhileTheBodyGrows)
{
    std::string body = Test_Bytes(300000, 7);
    Reply("HTTP/1.1 200 OK\r\nX-Kept: still here\r\nContent-Length: 300000\r\n\r\n" + body, false);
    SimpleHTTPClient *client = nullptr;
    result.holder = &client;
    SimpleHTTPClient_Config c = Config("/big");
    ASSERT_EQ(SimpleHTTPClient_GETEx(&c, &client), 0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(Run(20000));
    ASSERT_EQ(result.done, 1);
    EXPECT_EQ(client, nullptr);  // cleared in the event
    EXPECT_EQ(result.headers["x-kept"], "still here");
    EXPECT_EQ(result.body.size(), body.size() + 1);
    EXPECT_TRUE(result.body.compare(0, body.size(), body) == 0);
    EXPECT_EQ(result.transferred, 300000);
    ASSERT_FALSE(result.progressSeen.empty());
    EXPECT_EQ(result.progressSeen.back(), std::make_pair(300000, 300000));
}

// ---- time-out -----------------------------------------------------------------------------------

TEST_F(SimpleHTTPClientTest, TheTimeoutCountsFromTheLastProgress)
{
    Reply("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false);
    SimpleHTTPClient *client = nullptr;
    result.holder = &client;
    SimpleHTTPClient_Config c = Config("/slow");  // timeout 0: 10000 ms
    ASSERT_EQ(SimpleHTTPClient_GETEx(&c, &client), 0);
    ASSERT_TRUE(RunUntil([&] { return client && client->transferred == 3; }));

    PlatformClock_Advance(9999);
    for (int i = 0; i < 5; i++)
        StateMachineWorker_Work(nullptr);
    EXPECT_FALSE(result.ended());
    server.conns[0].pending += "def";
    ASSERT_TRUE(RunUntil([&] { return client && client->transferred == 6; }));
    PlatformClock_Advance(9999);
    for (int i = 0; i < 5; i++)
        StateMachineWorker_Work(nullptr);
    EXPECT_FALSE(result.ended());  // 19998 ms since the start, 9999 since the last bytes
    PlatformClock_Advance(1);
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.errors, 1);
    EXPECT_EQ(result.errorCode, SimpleHTTPClient_Error_Timeout);
    EXPECT_EQ(result.errorText, "Timeout");
}

// Once the body is complete a late pass does not turn the request into a
// time-out.
TEST_F(SimpleHTTPClientTest, AFinishedRequestStaysDoneAfterALatePass)
{
    Reply(OK("x"), false);
    SimpleHTTPClient *client = nullptr;
    result.holder = &client;
    SimpleHTTPClient_Config c = Config("/late");
    ASSERT_EQ(SimpleHTTPClient_GETEx(&c, &client), 0);
    ASSERT_TRUE(RunUntil([&] { return client && client->state == SimpleHTTPClient_State_Verifying; }));
    PlatformClock_Advance(60000);
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.done, 1);
    EXPECT_EQ(result.errors, 0);
}

// A body that runs to the close is done only when the server closes: one that
// stops without closing ends with the time-out, never with Done.
TEST_F(SimpleHTTPClientTest, ABodyCutShortIsNeverDone)
{
    Reply("HTTP/1.1 200 OK\r\n\r\npart of it", false);
    SimpleHTTPClient *client = nullptr;
    result.holder = &client;
    SimpleHTTPClient_Config c = Config("/cut");
    c.timeoutMs = 3000;
    ASSERT_EQ(SimpleHTTPClient_GETEx(&c, &client), 0);
    ASSERT_TRUE(RunUntil([&] { return client && client->state == SimpleHTTPClient_State_ReadingBody; }));
    for (int i = 0; i < 50; i++) {
        StateMachineWorker_Work(nullptr);
        HttpTestCanned_Serve(&server);
    }
    EXPECT_FALSE(result.ended());
    PlatformClock_Advance(3000);
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.done, 0);
    EXPECT_EQ(result.errorCode, SimpleHTTPClient_Error_Timeout);
}

// ---- streaming ------------------------------------------------------------------------------------

TEST_F(SimpleHTTPClientTest, A2xxBodyIsHandedOverInPieces)
{
    std::string body = "abcdefghijklmnopqrstuvwxyz";
    struct Row {
        const char *name;
        std::string reply;
    } rows[] = {
        {"length", OK(body)},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + body.substr(0, 16) + "\r\na\r\n" +
                       body.substr(16) + "\r\n0\r\n\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.replies.clear();
        server.conns.clear();
        result = HttpTestResult();
        Reply(row.reply, false);
        SimpleHTTPClient_Config c = Config("/stream");
        c.onReceive = HttpTest_OnReceive;
        c.chunkSize = 4;
        ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(result.done, 1) << result.errorText;
        EXPECT_EQ(result.received, body);
        for (uint32_t n : result.pieces)
            EXPECT_LE(n, 4u);
        EXPECT_EQ(result.transferred, 26);
    }
}

TEST_F(SimpleHTTPClientTest, ReceiveCanRefuseOrAbort)
{
    Reply(OK("0123456789"), false);
    SimpleHTTPClient_Config c = Config("/refuse");
    c.onReceive = HttpTest_OnReceive;
    result.receiveResult = -1;
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.errors, 1);
    EXPECT_EQ(result.errorCode, SimpleHTTPClient_Error_Aborted);
    EXPECT_EQ(result.errorText, "Aborted");

    // Aborted from inside the callback: no event at all, freed on the next pass.
    server.conns.clear();
    server.replies.clear();
    Reply(OK("0123456789"), false);
    result = HttpTestResult();
    SimpleHTTPClient *client = nullptr;
    result.holder = &client;
    result.abortInReceive = true;
    c = Config("/abort");
    c.onReceive = HttpTest_OnReceive;
    c.chunkSize = 2;
    ASSERT_EQ(SimpleHTTPClient_GETEx(&c, &client), 0);
    ASSERT_TRUE(RunUntil([&] { return !result.pieces.empty(); }));
    EXPECT_NE(HttpTest_RunningClient(), nullptr);
    StateMachineWorker_Work(nullptr);
    EXPECT_EQ(HttpTest_RunningClient(), nullptr);
    EXPECT_EQ(result.pieces.size(), 1u);
    EXPECT_FALSE(result.ended());
    EXPECT_EQ(result.otherCallbacks, 0);
}

TEST_F(SimpleHTTPClientTest, AbortBeforeTheFirstPassMakesNoCallback)
{
    SimpleHTTPClient *client = nullptr;
    SimpleHTTPClient_Config c = Config("/never");
    ASSERT_EQ(SimpleHTTPClient_GETEx(&c, &client), 0);
    SimpleHTTPClient_Abort(client);
    SimpleHTTPClient_Abort(nullptr);
    StateMachineWorker_Work(nullptr);
    EXPECT_EQ(HttpTest_RunningClient(), nullptr);
    EXPECT_FALSE(result.ended());
    EXPECT_EQ(result.progress, 0);
}

// ---- the authenticated retry ----------------------------------------------------------------------

namespace {
// Checks a Digest header (RFC 2617 with qop=auth) with Python's hashlib; "ok"
// when the response value is right.
std::string CheckDigest(const std::string &authorization, const std::string &password)
{
    std::string program =
        "import hashlib, re, sys\n"
        "h = sys.stdin.readline().strip()\n"
        "p = dict(re.findall(r'(\\w+)=\"?([^\",]*)\"?', h[len('Digest '):]))\n"
        "md5 = lambda s: hashlib.md5(s.encode()).hexdigest()\n"
        "ha1 = md5('%s:%s:%s' % (p['username'], p['realm'], '" + password + "'))\n"
        "ha2 = md5('GET:' + p['uri'])\n"
        "want = md5(':'.join([ha1, p['nonce'], p['nc'], p['cnonce'], 'auth', ha2]))\n"
        "print('ok' if want == p['response'] and p['qop'] == 'auth' else 'bad ' + want)\n";
    return Test_RunPython(program, authorization + "\n");
}

std::string AuthorizationOf(const std::string &request)
{
    size_t at = request.find("\r\nAuthorization: ");
    if (at == std::string::npos)
        return "";
    size_t start = at + 17;
    return request.substr(start, request.find("\r\n", start) - start);
}
}  // namespace

TEST_F(SimpleHTTPClientTest, A401IsRetriedOnceWithTheAskedForScheme)
{
    std::string digest401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"unit\", nonce=\"abc123\", qop=\"auth,auth-int\", "
        "opaque=\"xyz\"\r\nContent-Length: 0\r\n\r\n";
    Reply(digest401, false);
    Reply(OK("welcome"), false);
    SimpleHTTPClient_Config c = Config("/secret/page?x=1");
    c.authType = SimpleHTTPClient_Auth_DigestOrBasic;
    strcpy(c.username, "vesk");
    strcpy(c.password, "pw-1234");
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.done, 1) << result.errorText;
    EXPECT_EQ(result.body, std::string("welcome\0", 8));
    ASSERT_EQ(server.conns.size(), 2u);
    EXPECT_EQ(AuthorizationOf(Sent(0)), "");
    std::string auth = AuthorizationOf(Sent(1));
    EXPECT_EQ(Sent(1).rfind("GET /secret/page?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Digest ", 0), 0u);
    EXPECT_NE(auth.find("uri=\"/secret/page?x=1\""), std::string::npos);
    EXPECT_NE(auth.find("opaque=\"xyz\""), std::string::npos);
    EXPECT_EQ(CheckDigest(auth, "pw-1234"), "ok\n") << auth;
    for (const std::string &l : s_Lines)
        EXPECT_EQ(l.find("pw-1234"), std::string::npos) << l;
}

TEST_F(SimpleHTTPClientTest, RetryRules)
{
    const std::string digest401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nContent-Length: 0\r\n\r\n";
    const std::string basic401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
    struct Row {
        const char *name;
        std::vector<std::string> replies;
        std::function<int(SimpleHTTPClient_Config *)> start;
        int32_t code;
        size_t connections;
        std::string secondAuthorization;  // start of it
    };
    auto get = [](int32_t authType) {
        return [authType](SimpleHTTPClient_Config *c) {
            c->authType = authType;
            strcpy(c->username, "u");
            strcpy(c->password, "p");
            return SimpleHTTPClient_GET(c);
        };
    };
    std::vector<Row> rows = {
        {"a second 401 is the answer", {digest401, digest401}, get(SimpleHTTPClient_Auth_Digest), 401, 2, "Digest "},
        {"Basic when the server asks for Basic", {basic401, OK("")}, get(SimpleHTTPClient_Auth_DigestOrBasic), 200, 2,
         "Basic dTpw"},
        {"Basic up front, then Basic again", {basic401, basic401}, get(SimpleHTTPClient_Auth_Basic), 401, 2,
         "Basic dTpw"},
        {"no credentials: no retry", {digest401}, get(SimpleHTTPClient_Auth_None), 401, 1, ""},
        {"as named: Digest", {digest401, OK("")}, get(SimpleHTTPClient_Auth_AsNamed), 200, 2, "Digest "},
        {"as named: Basic", {basic401, OK("")}, get(SimpleHTTPClient_Auth_AsNamed), 200, 2, "Basic dTpw"},
        {"as named: no password for another scheme",
         {"HTTP/1.1 401 No\r\nWWW-Authenticate: Bearer realm=\"r\"\r\nContent-Length: 0\r\n\r\n"},
         get(SimpleHTTPClient_Auth_AsNamed), 401, 1, ""},
        {"as named: no password without a challenge", {"HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n"},
         get(SimpleHTTPClient_Auth_AsNamed), 401, 1, ""},
        {"a POST is not retried",
         {digest401},
         [](SimpleHTTPClient_Config *c) {
             c->authType = SimpleHTTPClient_Auth_Digest;
             strcpy(c->username, "u");
             return SimpleHTTPClient_POST(c, "x", 1);
         },
         401, 1, ""},
        {"a Digest challenge without nonce", {"HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm=\"r\"\r\n"
                                              "Content-Length: 0\r\n\r\n"},
         get(SimpleHTTPClient_Auth_Digest), 7, 1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.replies.clear();
        server.conns.clear();
        result = HttpTestResult();
        for (const std::string &r : row.replies)
            Reply(r, false);
        SimpleHTTPClient_Config c = Config("/r");
        ASSERT_EQ(row.start(&c), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(result.errorCode, row.code) << result.errorText;
        EXPECT_EQ(server.conns.size(), row.connections);
        if (row.connections > 1) {
            EXPECT_EQ(AuthorizationOf(Sent(1)).rfind(row.secondAuthorization, 0), 0u) << Sent(1);
        }
    }
    EXPECT_TRUE(Logged("SimpleHTTPClient: Failed to build auth header (-2)"));
}

// ---- downloads and uploads ------------------------------------------------------------------------

TEST_F(SimpleHTTPClientTest, DownloadsAreWrittenAndChecked)
{
    const uint8_t helloMD5[16] = {0x5d, 0x41, 0x40, 0x2a, 0xbc, 0x4b, 0x2a, 0x76,
                                  0xb9, 0x71, 0x9d, 0x91, 0x10, 0x17, 0xc5, 0x92};
    struct Row {
        const char *name;
        std::string reply;
        bool md5;
        uint8_t flip;  // changes the expected digest
        int32_t code;
        std::string file;  // the file afterwards
    };
    std::vector<Row> rows = {
        {"length, digest right", OK("hello"), true, 0, 200, "hello"},
        {"chunks, digest right", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
         true, 0, 200, "hello"},
        {"digest wrong", OK("hello"), true, 1, 11, "hello"},
        {"no digest, no check", OK("hellx"), false, 0, 200, "hellx"},
        {"an error reply leaves the old file alone", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", true, 0,
         404, "old content"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.replies.clear();
        server.conns.clear();
        result = HttpTestResult();
        s_Lines.clear();
        ASSERT_TRUE(Test_WriteFile("download.bin", "old content"));
        Reply(row.reply, false);
        SimpleHTTPClient_Config c = Config("/dl");
        strcpy(c.filePath, "download.bin");
        if (row.md5) {
            memcpy(c.md5, helloMD5, 16);
            c.md5[0] ^= row.flip;
        }
        ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&c), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(result.errorCode, row.code);
        EXPECT_EQ(Test_ReadFile("download.bin"), row.file);
        EXPECT_EQ(Logged("SimpleHTTPClient: Failed to validate file integrity for download.bin"), row.code == 11);
    }
    // A file that cannot be opened for writing.
    server.replies.clear();
    server.conns.clear();
    result = HttpTestResult();
    Reply(OK("hello"), false);
    SimpleHTTPClient_Config c = Config("/dl");
    strcpy(c.filePath, "no/such/folder/file.bin");
    ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&c), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.errorCode, SimpleHTTPClient_Error_FailedOnSave);
    EXPECT_TRUE(Logged("SimpleHTTPClient: Failed to open file (-1): no/such/folder/file.bin"));
}

TEST_F(SimpleHTTPClientTest, UploadsSendTheFileWithProgress)
{
    std::string content = Test_Bytes(50000, 3);
    ASSERT_TRUE(Test_WriteFile("big.bin", content));
    Reply(OK("stored"), false);
    // A time-out of 0 is the default time-out, not "expired at once".
    ASSERT_EQ(SimpleHTTPClient_UPLOAD(URL("/up").c_str(), "big.bin", 0, HttpTest_OnEvent, &result), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.done, 1) << result.errorText;
    const std::string &sent = Sent();
    size_t head = sent.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(sent.substr(head + 4), content);
    ASSERT_FALSE(result.progressSeen.empty());
    int32_t last = 0;
    for (const auto &p : result.progressSeen) {
        EXPECT_GT(p.first, last);
        EXPECT_EQ(p.second, 50000);
        last = p.first;
    }
    EXPECT_EQ(last, 50000);
}

TEST_F(SimpleHTTPClientTest, AMissingUploadFileIsReportedOnTheFirstPass)
{
    ASSERT_EQ(SimpleHTTPClient_PUT(URL("/up").c_str(), "nofile.txt", 0, HttpTest_OnEvent, &result), 0);
    EXPECT_TRUE(Logged("SimpleHTTPClient: Failed to open file (-1): nofile.txt"));
    StateMachineWorker_Work(nullptr);
    EXPECT_EQ(result.errors, 1);
    EXPECT_EQ(result.errorCode, SimpleHTTPClient_Error_ReadFailed);
    ASSERT_TRUE(Run());
    EXPECT_TRUE(server.conns.empty());
}

namespace {
int32_t SendRefuses(void *, SimpleHTTPClient *, uint8_t *, uint32_t)
{
    return -1;
}
}  // namespace

TEST_F(SimpleHTTPClientTest, SendCanRefuse)
{
    SimpleHTTPClient_Config c = Config("/s");
    c.onSend = SendRefuses;
    ASSERT_EQ(SimpleHTTPClient_STREAM(&c, "POST", 10, nullptr), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.errorCode, SimpleHTTPClient_Error_Aborted);
}

TEST_F(SimpleHTTPClientTest, ARefusedConnectionFails)
{
    SimpleHTTPClient_Config c =
        HttpTest_Config("http://127.0.0.1:" + std::to_string(TcpTest_RefusingPort()) + "/", &result);
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.errorCode, SimpleHTTPClient_Error_ConnectionFailed);
    EXPECT_EQ(result.errorText, "Connection failed");
}

// ---- arguments, allocation, logs ------------------------------------------------------------------

TEST_F(SimpleHTTPClientTest, BadArgumentsAreRefusedAndFreeTheHeaders)
{
    struct Row {
        const char *name;
        std::function<int(SimpleHTTPClient_Config *)> start;
        int expected;
    };
    auto get = [](SimpleHTTPClient_Config *c) { return SimpleHTTPClient_GET(c); };
    std::vector<Row> rows = {
        {"URL of 8 characters", [](SimpleHTTPClient_Config *c) { strcpy(c->url, "http://a"); return SimpleHTTPClient_GET(c); }, -1},
        {"URL with a space", [](SimpleHTTPClient_Config *c) { strcat(c->url, " x"); return SimpleHTTPClient_GET(c); }, -1},
        {"URL with a line break", [](SimpleHTTPClient_Config *c) { strcat(c->url, "\r\nX: y"); return SimpleHTTPClient_GET(c); }, -1},
        {"URL without a host", [](SimpleHTTPClient_Config *c) { strcpy(c->url, "/only/a/path"); return SimpleHTTPClient_GET(c); }, -1},
        {"header value with a line break",
         [&](SimpleHTTPClient_Config *c) {
             c->headers[0] = {Dup("X-Evil"), Dup("a\r\nInjected: 1")};
             return get(c);
         },
         -2},
        {"header name with a colon",
         [&](SimpleHTTPClient_Config *c) {
             c->headers[0] = {Dup("X:Evil"), Dup("a")};
             return get(c);
         },
         -2},
        {"STREAM length without onSend",
         [](SimpleHTTPClient_Config *c) {
             c->headers[0] = {Dup("X-A"), Dup("1")};
             return SimpleHTTPClient_STREAM(c, "POST", 5, nullptr);
         },
         -3},
        {"STREAM method of two words",
         [](SimpleHTTPClient_Config *c) {
             c->onSend = SendABC;
             return SimpleHTTPClient_STREAM(c, "GET / HTTP/1.0\r\n", 3, nullptr);
         },
         -2},
        {"POST without a body but with a length", [](SimpleHTTPClient_Config *c) { return SimpleHTTPClient_POST(c, nullptr, 5); }, -3},
        {"POST with every pair taken",
         [](SimpleHTTPClient_Config *c) {
             for (SimpleHTTPClient_Header &h : c->headers)
                 h = {Dup("X-Full"), Dup("1")};
             return SimpleHTTPClient_POST(c, "x", 1);
         },
         -2},
        {"PUTEx with a bad URL", [](SimpleHTTPClient_Config *c) { strcpy(c->url, "nonsense-url"); return SimpleHTTPClient_PUTEx(c); }, -2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SimpleHTTPClient_Config c = Config("/ok");
        EXPECT_EQ(row.start(&c), row.expected);
        EXPECT_TRUE(HeadersCleared(c));
        EXPECT_EQ(HttpTest_RunningClient(), nullptr);
    }
    EXPECT_EQ(SimpleHTTPClient_GET(nullptr), -1);
    EXPECT_EQ(SimpleHTTPClient_PUT(nullptr, "x", 0, nullptr, nullptr), -2);
    EXPECT_TRUE(Logged("SimpleHTTPClient: Failed to add header to request buffer for POST request"));
    EXPECT_TRUE(Logged("SimpleHTTPClient: Failed to add body to request buffer for POST request > -1"));
    EXPECT_TRUE(Logged("SimpleHTTPClient: Failed to create request buffer for GET request"));
}

// Whatever allocation fails, a request either does not start (and leaves
// nothing allocated) or ends with an event; the fixture checks for leaks.
TEST_F(SimpleHTTPClientTest, AllocationFailuresLeaveNothingBehind)
{
    for (int failAt = 0; failAt < 24; failAt++) {
        SCOPED_TRACE(failAt);
        server.replies.clear();
        server.conns.clear();
        result = HttpTestResult();
        Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: b\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false);
        SimpleHTTPClient_Config c = Config("/alloc?q=1");
        c.headers[0] = {Dup("X-One"), Dup("1")};
        c.authType = SimpleHTTPClient_Auth_Basic;
        strcpy(c.username, "u");
        g_WAllocator_Test.failIn = failAt;
        int r = SimpleHTTPClient_GET(&c);
        EXPECT_TRUE(HeadersCleared(c));
        if (r != 0) {
            g_WAllocator_Test.failIn = -1;
            EXPECT_TRUE(r == -1 || r == -2) << r;
            EXPECT_EQ(HttpTest_RunningClient(), nullptr);
            continue;
        }
        ASSERT_TRUE(Run());
        g_WAllocator_Test.failIn = -1;
        // A socket that could not be allocated is a failed connect.
        EXPECT_TRUE(result.done == 1 || result.errorCode == SimpleHTTPClient_Error_OutOfMemory ||
                    result.errorCode == SimpleHTTPClient_Error_ConnectionFailed)
            << result.errorCode;
    }
}

TEST_F(SimpleHTTPClientTest, LogLinesShowNoPasswordOrToken)
{
    // A URL that cannot be used: the lines name it without its secrets.
    SimpleHTTPClient_Config c = HttpTest_Config("http://admin:hunter2@/x?token=tok-123", &result);
    EXPECT_EQ(SimpleHTTPClient_GET(&c), -1);
    EXPECT_TRUE(Logged("SimpleHTTPClient: Failed to initialize URL ("));
    EXPECT_TRUE(Logged("): \"http://admin:***@/x?***\""));
    EXPECT_TRUE(Logged("SimpleHTTPClient: Failed to initiate GET request for URL: http://admin:***@/x?***"));

    // A running request: its task name and its error line hide them too.
    Reply("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false);
    std::string url = "http://admin:hunter2@127.0.0.1:" + std::to_string(server.listener.port) + "/p?token=tok-123";
    c = HttpTest_Config(url, &result);
    c.authType = SimpleHTTPClient_Auth_Basic;
    strcpy(c.username, "admin");
    strcpy(c.password, "hunter2");
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    SimpleHTTPClient *client = HttpTest_RunningClient();
    ASSERT_NE(client, nullptr);
    std::string taskName = client->task->name.text;
    EXPECT_EQ(taskName, "SimpleHTTPClient/http://admin:***@127.0.0.1:" + std::to_string(server.listener.port) +
                            "/p?***");
    ASSERT_TRUE(Run());
    EXPECT_EQ(result.errorCode, 500);
    EXPECT_TRUE(Logged("SimpleHTTPClient: Error occurred: 500 (Internal Server Error)"));
    // The request itself went out with the query.
    EXPECT_EQ(Sent().rfind("GET /p?token=tok-123 HTTP/1.1\r\n", 0), 0u);
    for (const std::string &l : s_Lines) {
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
        EXPECT_EQ(l.find("tok-123"), std::string::npos) << l;
    }
}

// ---- tables -------------------------------------------------------------------------------------

TEST(SimpleHTTPClient, StatusCodesAndTextsMatchPythonsRegistry)
{
    ASSERT_EQ(sizeof g_SimpleHTTPClient_ErrorStrings / sizeof g_SimpleHTTPClient_ErrorStrings[0], 74u);
    std::string table;
    for (int32_t code : SimpleHTTPClient_HTTPStatusCodes) {
        SimpleHTTPClient probe;
        memset(&probe, 0, sizeof probe);
        probe.errorCode = code;
        EXPECT_EQ(SimpleHTTPClient_HTTPStatusValidateCode(code), 1) << code;
        table += std::to_string(code) + "\t" + SimpleHTTPClient_GetErrorString(&probe) + "\n";
    }
    // Python's registry names a few codes as RFC 2616 did; RFC 9110 renamed them.
    std::string program =
        "import http, sys\n"
        "renamed = {413: 'Content Too Large', 414: 'URI Too Long', 416: 'Range Not Satisfiable',\n"
        "           422: 'Unprocessable Content', 418: \"I'm a teapot\"}\n"
        "bad = []\n"
        "for line in sys.stdin:\n"
        "    code, text = line.rstrip('\\n').split('\\t')\n"
        "    code = int(code)\n"
        "    want = renamed.get(code) or http.HTTPStatus(code).phrase\n"
        "    if text != want: bad.append('%d %r != %r' % (code, text, want))\n"
        "print('\\n'.join(bad) or 'ok')\n";
    EXPECT_EQ(Test_RunPython(program, table), "ok\n");

    for (int32_t code : {0, 99, 199, 299, 306, 419, 509, 512, 600, -1})
        EXPECT_EQ(SimpleHTTPClient_HTTPStatusValidateCode(code), 0) << code;
    SimpleHTTPClient probe;
    memset(&probe, 0, sizeof probe);
    struct {
        int32_t code;
        const char *text;
    } own[] = {{1, "Timeout"}, {2, "Connection failed"}, {5, "Out of memory"}, {7, "Invalid header"},
               {8, "Unknown error"}, {11, "Failed on save"}, {13, "Aborted"}, {14, "Unknown error"},
               {299, "Unknown error"}};
    for (const auto &o : own) {
        probe.errorCode = o.code;
        EXPECT_STREQ(SimpleHTTPClient_GetErrorString(&probe), o.text) << o.code;
    }
    EXPECT_STREQ(SimpleHTTPClient_GetErrorString(nullptr), "Unknown error");
    EXPECT_STREQ(SimpleHTTPClient_MethodStrings[0], "GET");
    EXPECT_STREQ(SimpleHTTPClient_MethodStrings[1], "POST");
}

TEST(SimpleHTTPClient, ConfigHeadersAreCopiedIntoFreePairs)
{
    int32_t live = g_WAllocator_Test.live;
    SimpleHTTPClient_Config c;
    memset(&c, 0, sizeof c);
    c.headers[0] = {Dup("Taken"), Dup("1")};
    EXPECT_EQ(SimpleHTTPClient_Config_AddHeader(&c, "X-New", "v"), 0);
    EXPECT_STREQ(c.headers[1].name, "X-New");
    EXPECT_STREQ(c.headers[1].value, "v");
    EXPECT_EQ(SimpleHTTPClient_Config_AddHeader(&c, "X-New", nullptr), -1);
    EXPECT_EQ(SimpleHTTPClient_Config_AddHeader(nullptr, "a", "b"), -1);
    g_WAllocator_Test.failIn = 1;
    EXPECT_EQ(SimpleHTTPClient_Config_AddHeader(&c, "X-Fails", "v"), -2);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(c.headers[2].name, nullptr);
    SimpleHTTPClient_Config_FreeHeaders(&c);
    EXPECT_TRUE(HeadersCleared(c));
    EXPECT_EQ(g_WAllocator_Test.live, live);
}

}  // namespace simplehttpclient_test

// ctest-labels: server
// SimpleHTTPClient against real servers on 127.0.0.1, each started by the
// test with a configuration in the test's folder: Debian's nginx (bodies by
// length and by chunks, PUT through its DAV module, POST, downloads with their
// MD5, HTTPS with a test CA), lighttpd's mod_auth (Basic, and Digest with MD5
// and SHA-256) and tests/peers/http_peer.py for what real servers rarely do.
// Every request runs through the task worker; the test waits on the client's
// socket between passes and moves the manual clock for time-outs.

#include "Libs/HTTP/SimpleHTTPClient.h"

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/peers/http_Peers.h"
#include "tests/peers/tls_OpenSSLPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace simplehttpclient_server_test {
namespace {

std::vector<std::string> s_Lines;  // every log line, any tag

void CaptureWrite(VLog_Sink *, const VLog_Record *record)
{
    s_Lines.push_back(record->text);
}

VLog_Sink s_Capture = {"capture", VLOG_TRC, CaptureWrite, nullptr, nullptr};

void NoSleep(unsigned) {}

const char kPassword[] = "s3cret-Pa55";

// Shared by the tests of this process: each server starts when a test first
// needs it (CTest runs every test in a process of its own).
struct Servers {
    std::string top;
    bool pkiTried = false, pkiReady = false;
    TlsTestCert ca, good, wrongHost;
    HttpTestServer nginx, lighttpdMD5, lighttpdSHA256, peer;
    bool nginxTried = false, lighttpdTried = false, peerTried = false;
    bool nginxUp = false, lighttpdUp = false, peerUp = false;
    std::string plain;    // www/plain.bin
    std::string text;     // www/chunked/text.txt as served (needles turned into threads)

    bool PKI()
    {
        if (!pkiTried && TlsTest_HaveOpenSSL())
            pkiReady = TlsTest_MakeCA(top + "/pki", "VeskHttpCA", &ca) &&
                       TlsTest_MakeServerCert(top + "/pki", "good", ca, "localhost", 365, &good) &&
                       TlsTest_MakeServerCert(top + "/pki", "wrong", ca, "other.vesk.test", 365, &wrongHost);
        pkiTried = true;
        return pkiReady;
    }
    bool Nginx()
    {
        if (nginxTried)
            return nginxUp;
        nginxTried = true;
        plain = Test_Bytes(200000, 42);
        std::string raw;
        for (int i = 0; i < 3000; i++)
            raw += "line " + std::to_string(i) + (i % 7 == 0 ? " needle\n" : " hay\n");
        text = raw;
        for (size_t at = 0; (at = text.find("needle", at)) != std::string::npos;)
            text.replace(at, 6, "thread");
        std::filesystem::create_directories(top + "/nginx/www/chunked");
        Test_WriteFile(top + "/nginx/www/plain.bin", plain);
        Test_WriteFile(top + "/nginx/www/chunked/text.txt", raw);
        bool tls = PKI();
        nginxUp = HttpTest_StartNginx(&nginx, top + "/nginx", tls ? good.cert : "", tls ? good.key : "");
        return nginxUp;
    }
    bool Lighttpd()
    {
        if (lighttpdTried)
            return lighttpdUp;
        lighttpdTried = true;
        std::string users = std::string("vesk:") + kPassword + "\n";
        lighttpdUp = HttpTest_StartLighttpd(&lighttpdMD5, top + "/lighttpd-md5", users, "MD5") &&
                     HttpTest_StartLighttpd(&lighttpdSHA256, top + "/lighttpd-sha256", users, "SHA-256");
        for (const std::string &f : {top + "/lighttpd-md5", top + "/lighttpd-sha256"}) {
            Test_WriteFile(f + "/www/basic/a.txt", "basic area\n");
            Test_WriteFile(f + "/www/digest/a.txt", "digest area\n");
        }
        return lighttpdUp;
    }
    bool Peer()
    {
        if (!peerTried)
            peerUp = HttpTest_StartPeer(&peer, top + "/peer");
        peerTried = true;
        return peerUp;
    }
};

Servers *s_Servers = nullptr;

std::string MD5Hex(const std::string &path)
{
    return Test_RunPython("import hashlib, sys\nprint(hashlib.md5(open(sys.stdin.readline().strip(), 'rb')"
                          ".read()).hexdigest())\n",
                          path + "\n");
}

class SimpleHTTPClientServer : public ::testing::Test {
public:
    HttpTestResult result;
    int32_t live = 0;

    static void SetUpTestSuite()
    {
        s_Servers = new Servers;
        s_Servers->top = Test_TempDir() + "/servers";
    }
    static void TearDownTestSuite()
    {
        HttpTest_Stop(&s_Servers->nginx);
        HttpTest_Stop(&s_Servers->lighttpdMD5);
        HttpTest_Stop(&s_Servers->lighttpdSHA256);
        HttpTest_Stop(&s_Servers->peer);
        delete s_Servers;
        s_Servers = nullptr;
    }

    void SetUp() override
    {
        live = g_WAllocator_Test.live;
        g_StateMachineWorker_Hooks.sleep = NoSleep;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        s_Lines.clear();
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        alarm(120);  // a step that blocked would end the process instead of hanging it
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
        VLog_Shutdown();
        EXPECT_EQ(g_WAllocator_Test.live, live) << "memory left allocated";
        for (const std::string &l : s_Lines)
            EXPECT_EQ(l.find(kPassword), std::string::npos) << "a log line shows the password: " << l;
    }

    static std::string URL(const HttpTestServer &server, const std::string &path, bool tls = false)
    {
        return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") +
               std::to_string(tls ? server.tlsPort : server.port) + path;
    }
    SimpleHTTPClient_Config Config(const std::string &url) { return HttpTest_Config(url, &result); }
    bool Logged(const std::string &text)
    {
        for (const std::string &l : s_Lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string Body() const
    {
        return result.body.empty() ? result.body : result.body.substr(0, result.body.size() - 1);
    }
};

#define NEED_NGINX()                                                                                     \
    do {                                                                                                 \
        if (HttpTest_Nginx().empty())                                                                    \
            TEST_PEER_MISSING() << "nginx (Debian package nginx) is needed";                                    \
        ASSERT_TRUE(s_Servers->Nginx()) << "nginx did not start; see " << s_Servers->nginx.folder;      \
    } while (0)

#define NEED_LIGHTTPD()                                                                                  \
    do {                                                                                                 \
        if (HttpTest_Lighttpd().empty())                                                                 \
            TEST_PEER_MISSING() << "lighttpd (Debian package lighttpd) is needed";                              \
        ASSERT_TRUE(s_Servers->Lighttpd()) << "lighttpd did not start; see "                             \
                                           << s_Servers->lighttpdMD5.folder;                             \
    } while (0)

#define NEED_PEER() ASSERT_TRUE(s_Servers->Peer()) << "tests/peers/http_peer.py did not start"

}  // namespace

// ---- nginx ------------------------------------------------------------------------------------

TEST_F(SimpleHTTPClientServer, BodiesByLengthAndByChunksCollectedAndStreamed)
{
    NEED_NGINX();
    struct Row {
        const char *name;
        const char *path;
        bool stream;
        const std::string *expected;
        bool chunkedReply;
    } rows[] = {
        {"length, collected", "/plain.bin", false, &s_Servers->plain, false},
        {"length, streamed", "/plain.bin", true, &s_Servers->plain, false},
        {"chunks, collected", "/chunked/text.txt", false, &s_Servers->text, true},
        {"chunks, streamed", "/chunked/text.txt", true, &s_Servers->text, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        result = HttpTestResult();
        SimpleHTTPClient_Config c = Config(URL(s_Servers->nginx, row.path));
        if (row.stream) {
            c.onReceive = HttpTest_OnReceive;
            c.chunkSize = 1000;
        }
        ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
        ASSERT_TRUE(HttpTest_Run(&result));
        ASSERT_EQ(result.done, 1) << result.errorCode << " " << result.errorText;
        EXPECT_EQ(result.statusCode, 200);
        EXPECT_EQ(result.headers.count("transfer-encoding"), row.chunkedReply ? 1u : 0u);
        if (row.stream) {
            EXPECT_EQ(result.received, *row.expected);
            EXPECT_GT(result.pieces.size(), row.expected->size() / 1000);
            for (uint32_t n : result.pieces)
                EXPECT_LE(n, 1000u);
        } else {
            EXPECT_TRUE(Body() == *row.expected) << "body of " << result.body.size() << " bytes differs";
        }
        if (!row.chunkedReply && !row.stream) {
            EXPECT_EQ(result.headers["content-length"], std::to_string(row.expected->size()));
            ASSERT_FALSE(result.progressSeen.empty());
            EXPECT_EQ(result.progressSeen.back().first, static_cast<int32_t>(row.expected->size()));
        }
    }
}

TEST_F(SimpleHTTPClientServer, ErrorStatusAndPost)
{
    NEED_NGINX();
    SimpleHTTPClient_Config c = Config(URL(s_Servers->nginx, "/no/such/file"));
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(HttpTest_Run(&result));
    EXPECT_EQ(result.errors, 1);
    EXPECT_EQ(result.errorCode, 404);
    EXPECT_EQ(result.errorText, "Not Found");
    EXPECT_NE(result.body.find("404 Not Found"), std::string::npos);  // nginx's page
    EXPECT_TRUE(Logged("SimpleHTTPClient: Error occurred: 404 (Not Found)"));

    result = HttpTestResult();
    c = Config(URL(s_Servers->nginx, "/post"));
    ASSERT_EQ(SimpleHTTPClient_Config_AddHeader(&c, "Content-Type", "application/json"), 0);
    const char body[] = "{\"point\":\"t1\",\"value\":21.5}";
    ASSERT_EQ(SimpleHTTPClient_POST(&c, body, sizeof body - 1), 0);
    ASSERT_TRUE(HttpTest_Run(&result));
    EXPECT_EQ(result.done, 1) << result.errorText;
    EXPECT_EQ(Body(), "posted\n");
}

TEST_F(SimpleHTTPClientServer, PutUploadAndStreamReachTheServer)
{
    NEED_NGINX();
    const std::string dav = s_Servers->nginx.folder + "/www/dav/";
    std::string content = Test_Bytes(70000, 5);
    ASSERT_TRUE(Test_WriteFile("send.bin", content));

    // PUT: created, then replaced.
    for (int32_t expected : {201, 204}) {
        result = HttpTestResult();
        ASSERT_EQ(SimpleHTTPClient_PUT(URL(s_Servers->nginx, "/dav/put.bin").c_str(), "send.bin", 0, HttpTest_OnEvent,
                                       &result),
                  0);
        ASSERT_TRUE(HttpTest_Run(&result));
        EXPECT_EQ(result.done, 1) << result.errorCode << " " << result.errorText;
        EXPECT_EQ(result.statusCode, expected);
        EXPECT_TRUE(Test_ReadFile(dav + "put.bin") == content);
        ASSERT_FALSE(result.progressSeen.empty());
        EXPECT_EQ(result.progressSeen.back(), std::make_pair(70000, 70000));
    }

    // PUTEx with a header of its own.
    result = HttpTestResult();
    SimpleHTTPClient_Config c = Config(URL(s_Servers->nginx, "/dav/sub/putex.bin"));
    strcpy(c.filePath, "send.bin");
    ASSERT_EQ(SimpleHTTPClient_Config_AddHeader(&c, "X-Unit", "vesk"), 0);
    ASSERT_EQ(SimpleHTTPClient_PUTEx(&c), 0);
    ASSERT_TRUE(HttpTest_Run(&result));
    EXPECT_EQ(result.done, 1) << result.errorText;
    EXPECT_TRUE(Test_ReadFile(dav + "sub/putex.bin") == content);

    // STREAM: the body comes from onSend in pieces.
    struct Producer : HttpTestResult {
        std::string data;
        size_t at = 0;
        static int32_t Send(void *user, SimpleHTTPClient *, uint8_t *buffer, uint32_t room)
        {
            Producer *p = static_cast<Producer *>(static_cast<HttpTestResult *>(user));
            size_t n = std::min<size_t>({room, 777, p->data.size() - p->at});
            memcpy(buffer, p->data.data() + p->at, n);
            p->at += n;
            return static_cast<int32_t>(n);
        }
    } producer;
    producer.data = Test_Bytes(30000, 9);
    c = HttpTest_Config(URL(s_Servers->nginx, "/dav/stream.bin"), &producer);
    c.onSend = Producer::Send;
    ASSERT_EQ(SimpleHTTPClient_STREAM(&c, "PUT", 30000, nullptr), 0);
    ASSERT_TRUE(HttpTest_Run(&producer));
    EXPECT_EQ(producer.done, 1) << producer.errorText;
    EXPECT_EQ(producer.statusCode, 201);
    EXPECT_TRUE(Test_ReadFile(dav + "stream.bin") == producer.data);

    // UPLOAD with a time-out of 0 (the default time-out) posts the file.
    result = HttpTestResult();
    ASSERT_EQ(SimpleHTTPClient_UPLOAD(URL(s_Servers->nginx, "/post").c_str(), "send.bin", 0, HttpTest_OnEvent, &result),
              0);
    ASSERT_TRUE(HttpTest_Run(&result));
    EXPECT_EQ(result.done, 1) << result.errorText;
    EXPECT_EQ(Body(), "posted\n");
}

TEST_F(SimpleHTTPClientServer, DownloadsAreCheckedAgainstTheirMD5)
{
    NEED_NGINX();
    std::string served = s_Servers->nginx.folder + "/www/plain.bin";
    std::vector<uint8_t> digest = Test_FromHex(MD5Hex(served));
    ASSERT_EQ(digest.size(), 16u);
    struct Row {
        const char *name;
        const char *path;
        bool wrongDigest;
        int32_t code;
    } rows[] = {
        {"digest right", "/plain.bin", false, 200},
        {"digest wrong", "/plain.bin", true, SimpleHTTPClient_Error_FailedOnSave},
        {"missing file", "/none.bin", false, 404},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        result = HttpTestResult();
        std::filesystem::remove("got.bin");
        SimpleHTTPClient_Config c = Config(URL(s_Servers->nginx, row.path));
        strcpy(c.filePath, "got.bin");
        memcpy(c.md5, digest.data(), 16);
        c.md5[15] ^= row.wrongDigest ? 0x80 : 0;
        ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&c), 0);
        ASSERT_TRUE(HttpTest_Run(&result));
        EXPECT_EQ(result.errorCode, row.code) << result.errorText;
        if (row.code != 404) {
            EXPECT_TRUE(Test_ReadFile("got.bin") == s_Servers->plain);
        } else {
            EXPECT_FALSE(std::filesystem::exists("got.bin"));
        }
    }
    EXPECT_TRUE(Logged("SimpleHTTPClient: Failed to validate file integrity for got.bin"));
}

TEST_F(SimpleHTTPClientServer, HttpsVerifiesTheServerAgainstTheBundle)
{
    NEED_NGINX();
    if (!s_Servers->PKI())
        TEST_PEER_MISSING() << "the openssl command (Debian package openssl) is needed for the test CA";
    // The unit's CA bundle holds the test CA.
    std::string bundle = Platform_Path(SimpleHTTPClient_CA_BUNDLE);
    std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
    ASSERT_TRUE(Test_WriteFile(bundle, Test_ReadFile(s_Servers->ca.cert)));
    SimpleHTTPClient_Config c = Config(URL(s_Servers->nginx, "/plain.bin", true));
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(HttpTest_Run(&result));
    ASSERT_EQ(result.done, 1) << result.errorCode << " " << result.errorText;
    EXPECT_TRUE(Body() == s_Servers->plain);

    // A server whose certificate names another host: the handshake fails in
    // the first write, before any byte went out.
    TlsTestServer wrong;
    ASSERT_TRUE(TlsTestServer_Start(&wrong, s_Servers->nginx.folder, s_Servers->wrongHost, {"-www"}))
        << wrong.output;
    result = HttpTestResult();
    c = Config("https://localhost:" + std::to_string(wrong.port) + "/");
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(HttpTest_Run(&result));
    TlsTestServer_Stop(&wrong);
    EXPECT_EQ(result.errorCode, SimpleHTTPClient_Error_ConnectionFailed);
    EXPECT_TRUE(Logged("TLSClient: mbedtls_ssl_write failed: -0x2700"));

    // Without a CA bundle nothing is trusted.
    std::filesystem::remove(Platform_Path(SimpleHTTPClient_CA_BUNDLE));
    result = HttpTestResult();
    c = Config(URL(s_Servers->nginx, "/plain.bin", true));
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(HttpTest_Run(&result));
    EXPECT_EQ(result.errorCode, SimpleHTTPClient_Error_ConnectionFailed);
}

// ---- lighttpd ------------------------------------------------------------------------------------

TEST_F(SimpleHTTPClientServer, BasicAndDigestAuthentication)
{
    NEED_LIGHTTPD();
    struct Row {
        const char *name;
        const HttpTestServer *server;
        const char *path;
        int32_t authType;
        const char *password;
        int32_t code;
        const char *body;
    } rows[] = {
        {"Basic up front", &s_Servers->lighttpdMD5, "/basic/a.txt", SimpleHTTPClient_Auth_Basic, kPassword, 200,
         "basic area\n"},
        {"Basic after the challenge", &s_Servers->lighttpdMD5, "/basic/a.txt", SimpleHTTPClient_Auth_DigestOrBasic,
         kPassword, 200, "basic area\n"},
        {"Digest MD5", &s_Servers->lighttpdMD5, "/digest/a.txt", SimpleHTTPClient_Auth_Digest, kPassword, 200,
         "digest area\n"},
        {"Digest when asked, MD5", &s_Servers->lighttpdMD5, "/digest/a.txt", SimpleHTTPClient_Auth_DigestOrBasic,
         kPassword, 200, "digest area\n"},
        {"Digest when asked, SHA-256", &s_Servers->lighttpdSHA256, "/digest/a.txt",
         SimpleHTTPClient_Auth_DigestOrBasic, kPassword, 200, "digest area\n"},
        {"Digest with a wrong password", &s_Servers->lighttpdMD5, "/digest/a.txt", SimpleHTTPClient_Auth_Digest,
         "wrong", 401, nullptr},
        {"Basic with a wrong password", &s_Servers->lighttpdSHA256, "/basic/a.txt", SimpleHTTPClient_Auth_Basic,
         "wrong", 401, nullptr},
        {"no credentials", &s_Servers->lighttpdMD5, "/digest/a.txt", SimpleHTTPClient_Auth_None, "", 401, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        result = HttpTestResult();
        SimpleHTTPClient_Config c = Config(URL(*row.server, row.path));
        c.authType = row.authType;
        strcpy(c.username, "vesk");
        strcpy(c.password, row.password);
        ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
        ASSERT_TRUE(HttpTest_Run(&result));
        EXPECT_EQ(result.errorCode, row.code) << result.errorText;
        if (row.body) {
            EXPECT_EQ(Body(), row.body);
        }
    }
}

// ---- the Python peer ---------------------------------------------------------------------------

TEST_F(SimpleHTTPClientServer, ABodyEndedByTheCloseArrivesWhole)
{
    NEED_PEER();
    SimpleHTTPClient_Config c = Config(URL(s_Servers->peer, "/close"));
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(HttpTest_Run(&result));
    ASSERT_EQ(result.done, 1) << result.errorText;
    std::string expected;
    for (int i = 0; i < 30; i++)
        expected += "0123456789";
    EXPECT_EQ(Body(), expected);

    // Streamed the same way.
    result = HttpTestResult();
    c = Config(URL(s_Servers->peer, "/close"));
    c.onReceive = HttpTest_OnReceive;
    c.chunkSize = 64;
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(HttpTest_Run(&result));
    ASSERT_EQ(result.done, 1) << result.errorText;
    EXPECT_EQ(result.received, expected);
}

TEST_F(SimpleHTTPClientServer, AStallMidBodyEndsWithTheTimeout)
{
    NEED_PEER();
    struct Row {
        const char *name;
        const char *path;
        int32_t arrived;
    } rows[] = {
        {"with a length", "/stall", 100},
        {"running to the close", "/close-stall", 20},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        result = HttpTestResult();
        SimpleHTTPClient *client = nullptr;
        result.holder = &client;
        SimpleHTTPClient_Config c = Config(URL(s_Servers->peer, row.path));
        c.timeoutMs = 5000;
        ASSERT_EQ(SimpleHTTPClient_GETEx(&c, &client), 0);
        ASSERT_TRUE(HttpTest_RunUntil([&] { return client && client->transferred == row.arrived; }));
        // Real time passes, the unit's clock does not: no time-out yet.
        HttpTest_RunUntil([] { return false; }, nullptr, 200);
        EXPECT_FALSE(result.ended());
        PlatformClock_Advance(4999);
        HttpTest_RunUntil([] { return false; }, nullptr, 20);
        EXPECT_FALSE(result.ended());
        PlatformClock_Advance(1);
        ASSERT_TRUE(HttpTest_Run(&result));
        EXPECT_EQ(result.done, 0);
        EXPECT_EQ(result.errorCode, SimpleHTTPClient_Error_Timeout);
    }
}

TEST_F(SimpleHTTPClientServer, A401LoopEndsAfterOneRetry)
{
    NEED_PEER();
    size_t requests = HttpTest_Lines(&s_Servers->peer, "REQUEST /auth-loop").size();
    size_t auths = HttpTest_Lines(&s_Servers->peer, "AUTH ").size();
    SimpleHTTPClient_Config c = Config(URL(s_Servers->peer, "/auth-loop"));
    c.authType = SimpleHTTPClient_Auth_DigestOrBasic;
    strcpy(c.username, "vesk");
    strcpy(c.password, kPassword);
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(HttpTest_Run(&result));
    EXPECT_EQ(result.errorCode, 401);
    EXPECT_EQ(Body(), "denied");
    EXPECT_EQ(HttpTest_Lines(&s_Servers->peer, "REQUEST /auth-loop", 200).size(), requests + 2);
    std::vector<std::string> sent = HttpTest_Lines(&s_Servers->peer, "AUTH ");
    ASSERT_EQ(sent.size(), auths + 1);
    EXPECT_EQ(sent.back().rfind("AUTH Digest username=\"vesk\", realm=\"loop\"", 0), 0u) << sent.back();
    EXPECT_NE(sent.back().find("opaque=\"o1\""), std::string::npos);
}

TEST_F(SimpleHTTPClientServer, HeadersPastThe32ndAreNotUsed)
{
    NEED_PEER();
    SimpleHTTPClient_Config c = Config(URL(s_Servers->peer, "/many-headers"));
    ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
    ASSERT_TRUE(HttpTest_Run(&result));
    ASSERT_EQ(result.done, 1) << result.errorText;
    EXPECT_EQ(result.headers.size(), 32u);
    EXPECT_EQ(result.headers.count("content-length"), 0u);
    EXPECT_EQ(Body(), "abcdefghij");
}

// Broken replies dribbled out a few bytes at a time over a connection that
// stays open: each ends with an error, with the clock standing still.
TEST_F(SimpleHTTPClientServer, BrokenRepliesInPiecesEndWithAnError)
{
    NEED_PEER();
    struct Row {
        const char *name;
        int32_t code;
    } rows[] = {
        {"status-garbage", 7}, {"status-no-reason", 7}, {"status-letters", 6},
        {"status-long", 6},    {"length-huge", 7},      {"length-negative", 7},
        {"chunk-overflow", 7}, {"chunk-notHex", 7},     {"header-no-colon", 7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        result = HttpTestResult();
        SimpleHTTPClient_Config c = Config(URL(s_Servers->peer, std::string("/bad/") + row.name));
        ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
        ASSERT_TRUE(HttpTest_Run(&result));
        EXPECT_EQ(result.done, 0);
        EXPECT_EQ(result.errorCode, row.code) << result.errorText;
    }
}

}  // namespace simplehttpclient_server_test

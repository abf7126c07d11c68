// ctest-labels: server
// The file-transfer client end to end: the unit's cloud client links to the
// fake cloud router, on which the file-transfer server's device answers "req"
// through the encrypted session the client asks for (written here from the
// request and answer formats, its MD5 checked with Python's hashlib); the
// files go to and come from Debian's nginx over TLS from a test CA, reached by
// name through the unit's own DNS client and a local dnsmasq. Beside that:
// the queue, the holders and the watchdog, the size limit, and retries.

#include "Libs/Bundles/drupClient.h"

#include "Libs/Buffer.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Vesk_DNSClient.h"
#include "Libs/wCom/wComKeys.h"
#include "Libs/wCom/wComSession.h"

#include "tests/Libs/wCom/Client/CloudClientFixture.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/dns_Peers.h"
#include "tests/peers/http_Peers.h"
#include "tests/peers/tls_OpenSSLPeer.h"
#include "tests/support/TestKeyStore.h"
#include "tests/support/TestPeer.h"
#include "tests/support/TestSupport.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kServerId[] = "53455256-0000-0000-0000-445255500a01";
const char kUnitIdText[] = "a3d1e733-0000-0000-0000-0242ac110007";
const char kHost[] = "drup.vesk.test";


// What the server does with the next "req".
struct ServerScript {
    std::vector<int> codes;  // answer codes in turn (the last one repeats); 99: a version-2 answer; 98: no answer
    bool withWriteKey = true;
    int requests = 0;
    std::string lastPath, lastMd5, lastBody;
    uint32_t lastSize = 0;
    int lastVersion = -1, lastHashKind = -1;
    std::string url;  // the file's URL on the server, for the path
    uint8_t readKey[16], writeKey[16];
};

std::string Hex(const uint8_t *b, size_t n)
{
    return Test_ToHex(b, n);
}

// Shared servers of the process.
struct Servers {
    std::string top;
    bool tried = false, up = false;
    TlsTestCert ca, cert;
    HttpTestServer nginx;
    DnsTestProcess dnsmasq;
    uint16_t dnsPort = 0;
    std::string why;
    bool Start()
    {
        if (tried)
            return up;
        tried = true;
        if (HttpTest_Nginx().empty() || DnsTest_Dnsmasq().empty() || !TlsTest_HaveOpenSSL()) {
            why = "nginx, dnsmasq (dnsmasq-base) and openssl are needed";
            return false;
        }
        if (!TlsTest_MakeCA(top + "/pki", "VeskDrupCA", &ca) ||
            !TlsTest_MakeServerCert(top + "/pki", "drup", ca, kHost, 365, &cert)) {
            why = "the test CA could not be made";
            return false;
        }
        if (!HttpTest_StartNginx(&nginx, top + "/nginx", cert.cert, cert.key)) {
            why = "nginx did not start; see " + top + "/nginx";
            return false;
        }
        if (!DnsTest_StartDnsmasq(&dnsmasq, top + "/dnsmasq",
                                  std::string("local=/vesk.test/\naddress=/") + kHost + "/127.0.0.1\n", kHost,
                                  &dnsPort)) {
            why = "dnsmasq did not start; see " + top + "/dnsmasq";
            return false;
        }
        up = true;
        return true;
    }
};
Servers *s_Servers = nullptr;

class DrupClientTest : public cloudtest::CloudFixture {
protected:
    static void SetUpTestSuite()
    {
        s_Servers = new Servers;
        s_Servers->top = Test_TempDir() + "/drup-servers";
        (void)AuthKeys_Private(kServerId);
        (void)AuthKeys_Private(kUnitIdText);
    }
    static void TearDownTestSuite()
    {
        HttpTest_Stop(&s_Servers->nginx);
        DnsTestProcess_Stop(&s_Servers->dnsmasq);
        delete s_Servers;
        s_Servers = nullptr;
    }

    void SetUp() override
    {
        CloudFixture::SetUp();
        // The server's private key answers "Encrypt"; its public record is
        // on file for the unit.
        AuthKeys_WritePublic({kServerId, "", "", "", 3, 1, 1, ""});
        AuthKeys_WritePublic({kUnitIdText, "", "", "", 3, 1, 1, ""});
        keys.Install();
        keys.Signs(kServerId, AuthKeys_Private(kServerId));
        keys.Signs(kUnitIdText, AuthKeys_Private(kUnitIdText));
        StartRouter();
        StartClient();
        ASSERT_TRUE(RunUntil([] { return g_CloudClient->linkUpSince != 0; }, 10000));
        // The server's device and session on the file-transfer network.
        const ComValue network = CloudRouter_Value(drupClient_NETWORK);
        const ComValue id = CloudRouter_Value(drupClient_SERVER);
        const ComValue function = CloudRouter_Value("STRING(Core)");
        const ComValue channel = CloudRouter_Value("STRING(Drup)");
        const ComValue unit = CloudRouter_Value(cloudtest::kUnitId);
        ASSERT_EQ(0, CloudRouter_AddDevice(&router, &network, &id, &serverDevice));
        ASSERT_EQ(0, wComDevice_CreateSession(serverDevice, nullptr, &function, &channel, &unit, &serverSession));
        serverSession->upper.user = this;
        serverSession->upper.MessageReceived = ServerReceived;
        for (int i = 0; i < 16; i++) {
            script.readKey[i] = (uint8_t)(0xA0 + i);
            script.writeKey[i] = (uint8_t)(0x50 + i);
        }
        fs::create_directories("out");
    }
    void TearDown() override
    {
        RunFor(200);  // HTTP clients that ended free themselves
        drupClient_Dispose();  // frees the transfers nobody holds
        if (serverDevice && serverSession)
            wComDevice_DestroySession(serverDevice, serverSession);
        Vesk_DNSClient_Dispose();
        keys.Dispose();
        CloudFixture::TearDown();
    }

    // The file-transfer server: reads "req" as the format gives it and
    // answers as the script says.
    static int ServerReceived(void *user, ComMessage *m, uint64_t)
    {
        auto *t = static_cast<DrupClientTest *>(user);
        ServerScript &s = t->script;
        if (m->type != ComMessage_Type_Request || m->method.type != ComValue_Type_STRING)
            return 0;
        s.requests++;
        Buffer *b = &m->body;
        s.lastBody.assign((const char *)Buffer_GetReadPtr(b), b->unread);
        uint8_t version = 0, kind = 0, md5[16] = {};
        uint32_t size = 0;
        char *path = nullptr;
        if (Buffer_ReadUInt8(b, &version) == 0 && Buffer_ReadUInt32(b, &size) == 0 && Buffer_ReadUInt8(b, &kind) == 0 &&
            Buffer_ReadBuffer(b, md5, 16) == 16 && Buffer_ReadString(b, &path) == 0 && path) {
            s.lastVersion = version;
            s.lastHashKind = kind;
            s.lastSize = size;
            s.lastMd5 = Hex(md5, 16);
            s.lastPath = path;
        }
        const int code = s.codes.empty() ? 0 : s.codes[std::min<size_t>((size_t)s.requests - 1, s.codes.size() - 1)];
        if (code == 98)
            return 1;
        ComMessage *answer = nullptr;
        if (wComSession_CreateResponseMessage(t->serverSession, -1, m, &answer) != 0 || !answer)
            return 1;
        (void)Buffer_AddUInt8(&answer->body, code == 99 ? 2 : 1);
        (void)Buffer_AddUInt8(&answer->body, (uint8_t)(code == 99 ? 0 : code));
        const std::string url = s.url.empty() ? "https://" + std::string(kHost) + ":" +
                                                    std::to_string(s_Servers->nginx.tlsPort) + "/dav/" + s.lastPath
                                              : s.url;
        (void)Buffer_AddString(&answer->body, url.c_str());
        (void)Buffer_AddBuffer(&answer->body, s.readKey, 16);
        if (code == 0 && s.withWriteKey)
            (void)Buffer_AddBuffer(&answer->body, s.writeKey, 16);
        if (wComSession_SendMessage(t->serverSession, answer, 0, 1, nullptr, nullptr) != 0)
            wComSession_DestroyMessage(t->serverSession, answer);
        return 1;
    }

    // Passes with a little real time between them, so that nginx and
    // dnsmasq answer.
    bool Until(const std::function<bool()> &done, uint64_t maxMs)
    {
        return RunUntil(
            [&] {
                usleep(500);
                return done();
            },
            maxMs, 10);
    }
    void NeedServers()
    {
        if (!s_Servers->Start())
            TEST_PEER_MISSING() << s_Servers->why;
        std::string bundle = Platform_Path(SimpleHTTPClient_CA_BUNDLE);
        fs::create_directories(fs::path(bundle).parent_path());
        ASSERT_TRUE(Test_WriteFile(bundle, Test_ReadFile(s_Servers->ca.cert)));
        ASSERT_EQ(0, Vesk_DNSClient_Initialize(0x7F000001u, s_Servers->dnsPort));
    }
    bool Encrypted()
    {
        return g_DrupClient && g_DrupClient->session && g_DrupClient->session->session &&
               g_DrupClient->session->session->encryptionState == wComSession_Encryption_Encrypted;
    }
    static std::string Md5(const std::string &path)
    {
        return Test_RunPython("import hashlib\nprint(hashlib.md5(open('" + path + "', 'rb').read()).hexdigest())\n");
    }

    TestKeyStore keys;
    wComDevice *serverDevice = nullptr;
    wComSession *serverSession = nullptr;
    ServerScript script;
};

TEST_F(DrupClientTest, AFileGoesUpOverTheEncryptedRequestAndHttpsAndComesBackByItsReadersUrl)
{
    NeedServers();
    const std::string content = Test_Bytes(300000, 7);
    ASSERT_TRUE(Test_WriteFile("out/bundle.bin", content));
    drupClientFile *holder = nullptr;
    ASSERT_EQ(0, drupClient_OpenFile("out/bundle.bin", &holder));
    ASSERT_NE(nullptr, holder);
    EXPECT_EQ(300000, holder->size);
    EXPECT_EQ((uint32_t)drupClientFile_State_Request, holder->state);
    // Nothing is asked before the session is encrypted.
    ASSERT_TRUE(Until([&] { return Encrypted(); }, 20000)) << "the session to the server never became encrypted";
    ASSERT_TRUE(Until([&] { return holder->state == drupClientFile_State_Done; }, 20000)) << holder->state;
    EXPECT_EQ(1, script.requests);
    EXPECT_EQ(1, script.lastVersion);
    EXPECT_EQ(1, script.lastHashKind);
    EXPECT_EQ(300000u, script.lastSize);
    EXPECT_EQ(Md5("out/bundle.bin"), script.lastMd5 + "\n");
    EXPECT_EQ("out/bundle.bin", script.lastPath);
    // The request's bytes as Python's struct and hashlib make them.
    EXPECT_EQ(Test_RunPython("import hashlib, struct\ndata = open('out/bundle.bin', 'rb').read()\n"
                             "print((struct.pack('>BIB', 1, len(data), 1) + hashlib.md5(data).digest() + "
                             "b'out/bundle.bin\\0').hex())\n"),
              Hex((const uint8_t *)script.lastBody.data(), script.lastBody.size()) + "\n");
    EXPECT_EQ(100.0f, holder->progress);
    EXPECT_EQ(content, Test_ReadFile(s_Servers->nginx.folder + "/www/dav/out/bundle.bin")) << "the PUT stored it";
    const std::string reader = drupClientFile_GetURL(holder, 0);
    EXPECT_EQ("https://" + std::string(kHost) + ":" + std::to_string(s_Servers->nginx.tlsPort) +
                  "/dav/out/bundle.bin?key=" + Hex(script.readKey, 16),
              reader);
    EXPECT_NE(std::string::npos, std::string(drupClientFile_GetURL(holder, 1)).find(Hex(script.writeKey, 16)));

    // The same file again is the same transfer.
    drupClientFile *second = nullptr;
    ASSERT_EQ(0, drupClient_OpenFile("out/bundle.bin", &second));
    EXPECT_EQ(holder, second);
    EXPECT_EQ(2, holder->holders.count);
    drupClient_CloseFile(&second);

    // Received by its reader's URL, checked against the MD5 it must have: a
    // wrong one fails and is tried again, the right one keeps the file.
    drupClientFile *in = nullptr;
    ASSERT_EQ(0, drupClient_OpenFileForReceive("out/back.bin", reader.c_str(), &in));
    EXPECT_EQ(-1, drupClientFile_Receive(holder)) << "a sending transfer does not receive";
    EXPECT_EQ(-1, drupClientFile_ExpectMD5(holder, (const uint8_t *)"0123456789abcdef"));
    ASSERT_EQ(0, drupClientFile_ExpectMD5(in, (const uint8_t *)"0123456789abcdef"));
    ASSERT_TRUE(Until([&] { return in->state == drupClientFile_State_RetryWait; }, 20000)) << in->state;
    EXPECT_FALSE(fs::exists("out/back.bin")) << "a download that is not the file is not kept";
    const std::string md5 = Md5(s_Servers->nginx.folder + "/www/dav/out/bundle.bin");
    const std::vector<uint8_t> digest = Test_FromHex(md5.substr(0, 32));
    ASSERT_EQ(0, drupClientFile_ExpectMD5(in, digest.data()));
    ASSERT_TRUE(Until([&] { return in->state == drupClientFile_State_Done; }, 20000)) << in->state;
    EXPECT_EQ(content, Test_ReadFile("out/back.bin"));
    drupClient_CloseFile(&in);
    drupClient_CloseFile(&holder);
}

// The server's answers: a file it holds already, refusals and a malformed
// answer (tried again after 5 s), no answer (asked again).
TEST_F(DrupClientTest, TheServersAnswersDecideTheTransfer)
{
    NeedServers();
    ASSERT_TRUE(Test_WriteFile("out/a.bin", "abc"));
    ASSERT_EQ(0, drupClient_Initialize());
    ASSERT_TRUE(Until([&] { return Encrypted(); }, 20000));

    // Held already: code 1 with its URL and read key, no write key.
    script.codes = {1};
    drupClientFile *f = nullptr;
    ASSERT_EQ(0, drupClient_OpenFile("out/a.bin", &f));
    ASSERT_TRUE(Until([&] { return f->state == drupClientFile_State_Done; }, 10000)) << f->state;
    EXPECT_NE(std::string::npos, std::string(drupClientFile_GetURL(f, 0)).find("?key=" + Hex(script.readKey, 16)));
    EXPECT_FALSE(fs::exists(s_Servers->nginx.folder + "/www/dav/out/a.bin")) << "nothing uploaded";
    drupClient_CloseFile(&f);

    // Refused (code 3), a version-2 answer, and a grant without its write
    // key: each fails, waits 5 s and asks again, until a grant comes.
    struct Case {
        const char *what;
        std::vector<int> codes;
        bool writeKey;
        const char *line;
    };
    const Case cases[] = {
        {"refused", {3, 0}, true, "Failed to request a drupTransfer! Server returned errorcode: 3"},
        {"another version", {99, 0}, true, nullptr},
        {"a grant without its write key", {0}, false, "Failed to read writeKey from drupServer response!"},
        {"a grant to a plain http URL", {0}, true, "drupServer returned a http URL: the write key goes over https only"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "out/case-" + std::to_string(n++) + ".bin";
        ASSERT_TRUE(Test_WriteFile(path, "x"));
        script.codes = c.codes;
        script.requests = 0;
        script.withWriteKey = c.writeKey;
        const bool plain = std::string(c.what).find("plain") != std::string::npos;
        script.url = plain ? "http://" + std::string(kHost) + ":" + std::to_string(s_Servers->nginx.port) + "/dav/" + path
                           : "";
        g_TestLog_TagLines.clear();
        ASSERT_EQ(0, drupClient_OpenFile(path.c_str(), &f));
        ASSERT_TRUE(Until([&] { return f->state == drupClientFile_State_RetryWait; }, 10000)) << f->state;
        if (c.line) {
            EXPECT_EQ(1u, cloudtest::CountLines(std::string("drupClientFile|") + c.line));
        }
        // Not before 5 s.
        RunFor(4000);
        EXPECT_EQ(1, script.requests);
        if (plain) {
            EXPECT_FALSE(fs::exists(s_Servers->nginx.folder + "/www/dav/" + path)) << "nothing went over http";
        }
        script.withWriteKey = true;
        script.url.clear();
        ASSERT_TRUE(Until([&] { return f->state == drupClientFile_State_Done; }, 20000)) << f->state;
        EXPECT_EQ(2, script.requests);
        drupClient_CloseFile(&f);
    }

    // No answer at all: the request times out and is sent again.
    script.codes = {98, 0};
    script.requests = 0;
    g_TestLog_TagLines.clear();
    ASSERT_TRUE(Test_WriteFile("out/late.bin", "y"));
    ASSERT_EQ(0, drupClient_OpenFile("out/late.bin", &f));
    ASSERT_TRUE(Until([&] { return f->state == drupClientFile_State_Done; }, 60000)) << f->state;
    EXPECT_GE(script.requests, 2);
    drupClient_CloseFile(&f);
}

TEST_F(DrupClientTest, AFailedDownloadIsTriedAgainEveryFiveSeconds)
{
    NeedServers();
    const std::string url = "https://" + std::string(kHost) + ":" + std::to_string(s_Servers->nginx.tlsPort) +
                            "/missing.bin";
    drupClientFile *in = nullptr;
    ASSERT_EQ(0, drupClient_OpenFileForReceive("out/missing.bin", url.c_str(), &in));
    ASSERT_TRUE(Until([&] { return in->state == drupClientFile_State_RetryWait; }, 10000)) << in->state;
    RunFor(4500);
    EXPECT_EQ((uint32_t)drupClientFile_State_RetryWait, in->state);
    // The file appears: the next try takes it.
    ASSERT_TRUE(Test_WriteFile(s_Servers->nginx.folder + "/www/missing.bin", "here now"));
    ASSERT_TRUE(Until([&] { return in->state == drupClientFile_State_Done; }, 10000)) << in->state;
    EXPECT_EQ("here now", Test_ReadFile("out/missing.bin"));
    drupClient_CloseFile(&in);
}

// A transfer freed while its request or its download runs is not reached
// by them afterwards (the sanitizer watches).
TEST_F(DrupClientTest, ATransferFreedMidwayIsNotReachedByWhatItStarted)
{
    NeedServers();
    script.codes = {98};
    ASSERT_TRUE(Test_WriteFile("out/a.bin", "abc"));
    drupClientFile *f = nullptr;
    ASSERT_EQ(0, drupClient_OpenFile("out/a.bin", &f));
    ASSERT_TRUE(Until([&] { return f->state == drupClientFile_State_Requested; }, 20000)) << f->state;
    drupClient_CloseFile(&f);
    ASSERT_EQ(0, drupClient_GetFile("out/a.bin", &f));
    drupClientFile_DisposePtr(&f);
    RunFor(6000, 50);  // its request times out and leaves the queue

    ASSERT_TRUE(Test_WriteFile(s_Servers->nginx.folder + "/www/big.bin", Test_Bytes(400000, 3)));
    const std::string url =
        "https://" + std::string(kHost) + ":" + std::to_string(s_Servers->nginx.tlsPort) + "/big.bin";
    ASSERT_EQ(0, drupClient_OpenFileForReceive("out/big.bin", url.c_str(), &f));
    ASSERT_TRUE(Until([&] { return f->state == drupClientFile_State_Downloading; }, 10000)) << f->state;
    drupClient_CloseFile(&f);
    ASSERT_EQ(0, drupClient_GetFile("out/big.bin", &f));
    drupClientFile_DisposePtr(&f);
    // It runs to its end, and what it fetched for nobody is not kept.
    (void)Until([] { return fs::exists("out/big.bin.tmp"); }, 20000);
    EXPECT_TRUE(Until([] { return !fs::exists("out/big.bin.tmp"); }, 60000)) << "the download ended";
    RunFor(300);
    EXPECT_FALSE(fs::exists("out/big.bin"));
}

// The queue, the holders and the watchdog, without the servers.
TEST_F(DrupClientTest, HoldersKeepATransferAndTheWatchdogFreesOneNobodyHolds)
{
    script.codes = {98};  // the server never answers
    ASSERT_TRUE(Test_WriteFile("out/a.bin", "abc"));
    drupClientFile *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, drupClient_OpenFile("out/a.bin", &a));
    ASSERT_EQ(0, drupClient_OpenFile("out/a.bin", &b));
    EXPECT_EQ(a, b);
    // Nobody answers: the transfer asks again and again for as long as
    // someone holds it.
    RunFor(15000, 100);
    EXPECT_GE(script.requests, 2);
    EXPECT_NE((uint32_t)drupClientFile_State_Expired, a->state);
    drupClient_CloseFile(&b);
    RunFor(15000, 100);
    EXPECT_EQ(0, drupClient_GetFile("out/a.bin", nullptr)) << "one holder is left";
    drupClient_CloseFile(&a);
    EXPECT_EQ(nullptr, a);
    // While its request runs, the watchdog moves on.
    RunFor(12000, 100);
    EXPECT_GE(cloudtest::CountLines("drupClientFile|Pushed drupFile timeout 10 seconds forward!"), 1u);
    // One that waits for its file expires once 10 s have passed since its
    // watchdog was armed at its first work and nobody holds it, and is freed:
    // at once when it was held longer, 10 s after one let go at once.
    drupClientFile *waiting = nullptr;
    ASSERT_EQ(0, drupClient_OpenFile("out/never.bin", &waiting));
    RunFor(12000, 100);
    EXPECT_EQ(0, drupClient_GetFile("out/never.bin", nullptr));
    drupClient_CloseFile(&waiting);
    RunFor(200, 100);
    EXPECT_EQ(1, drupClient_GetFile("out/never.bin", nullptr)) << "expired and freed";
    ASSERT_EQ(0, drupClient_OpenFile("out/never2.bin", &waiting));
    drupClient_CloseFile(&waiting);
    RunFor(9000, 100);
    EXPECT_EQ(0, drupClient_GetFile("out/never2.bin", nullptr));
    RunFor(1200, 100);
    EXPECT_EQ(1, drupClient_GetFile("out/never2.bin", nullptr)) << "expired and freed";

    // A file that does not exist yet waits for it; one without a path never
    // asks.
    drupClientFile *later = nullptr, *none = nullptr;
    ASSERT_EQ(0, drupClient_OpenFile("out/later.bin", &later));
    EXPECT_EQ((uint32_t)drupClientFile_State_WaitFile, later->state);
    EXPECT_EQ(-2, drupClientFile_Send(later));
    ASSERT_EQ(0, drupClient_OpenFile(nullptr, &none));
    EXPECT_EQ(1u, none->noPath);
    ASSERT_TRUE(Test_WriteFile("out/later.bin", "now"));
    RunFor(100);
    EXPECT_TRUE(later->state == drupClientFile_State_Request || later->state == drupClientFile_State_Requested)
        << later->state;
    EXPECT_EQ((uint32_t)drupClientFile_State_WaitFile, none->state);
    drupClient_CloseFile(&later);
    drupClient_CloseFile(&none);

    // Sizes: 10 MiB goes, one byte more does not.
    ASSERT_TRUE(Test_WriteFile("out/max.bin", std::string(drupClient_FILE_MAX, 'm')));
    ASSERT_TRUE(Test_WriteFile("out/over.bin", std::string(drupClient_FILE_MAX + 1, 'o')));
    drupClientFile *max = nullptr, *over = nullptr;
    EXPECT_EQ(0, drupClient_OpenFile("out/max.bin", &max));
    EXPECT_EQ(-1, drupClient_OpenFile("out/over.bin", &over));
    EXPECT_EQ(nullptr, over);
    EXPECT_EQ(1, drupClient_GetFile("out/over.bin", nullptr)) << "it left the queue";
    drupClient_CloseFile(&max);
    EXPECT_EQ(-2, drupClient_OpenFileForReceive(nullptr, "https://x/", &over));
}

TEST_F(DrupClientTest, TheQueueTakesAThousandAndOneTransfers)
{
    ASSERT_EQ(0, drupClient_Initialize());
    const int already = g_DrupClient->queue.count;
    for (int i = already; i < (int)drupClient_QUEUE_MAX + 1; i++) {
        drupClientFile *f = nullptr;  // waits, without a path, and never asks
        ASSERT_EQ(0, drupClientFile_InitializePtr(nullptr, &f)) << i;
    }
    EXPECT_EQ((int)drupClient_QUEUE_MAX + 1, g_DrupClient->queue.count);
    drupClientFile *refused = nullptr;
    EXPECT_EQ(-1, drupClientFile_InitializeReceivePtr("out/one-more", "https://x/", &refused));
    EXPECT_EQ(nullptr, refused);
    EXPECT_EQ(-3, drupClientFile_InitializeReceivePtr(nullptr, "https://x/", &refused));
}

}  // namespace

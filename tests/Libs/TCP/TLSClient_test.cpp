// TLSClient without a TLS server: the CA bundle (none, unreadable, under the
// platform root), the name lookup, a refused TCP connect, a peer that accepts
// and never answers the handshake, calls out of order, and clean disposal.
// The TLS servers of Debian's openssl are in TLSClient_Server_test.cpp.

#include "Libs/TCP/TLSClient.h"

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Vesk_DNSClient.h"
#include "Libs/WAllocator.h"
#include "tests/peers/tcp_LoopbackPeer.h"
#include "tests/peers/tls_OpenSSLPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tlsclient_test {
namespace {

// Steps a client through its public calls and compares return value, state, fields and log lines
// after each one. The fixture notes how many allocations are live, starts a fresh logger whose
// sink collects TLSClient's lines in s_Lines, and after the test shuts the helpers down before
// comparing the count again. Tests that need certificates install a generated CA first.
// ConnectUntilSettled repeats the non-blocking connect, while other tests call Connect once to pin
// down what a single step does.
constexpr uint32_t kLoopback = 0x7F000001u;
const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::vector<std::string> s_Lines;

// The tag is checked for null before strcmp reads it. Each line is copied into s_Lines, so the
// tests can compare it after the record is gone. A TLSClient line at another level than VLOG_ERR
// fails the running test.
void CaptureWrite(VLog_Sink *, const VLog_Record *record)
{
    if (record->tag && strcmp(record->tag, "TLSClient") == 0) {
        EXPECT_EQ(record->level, VLOG_ERR) << record->text;
        s_Lines.push_back(record->text);
    }
}

// Has static storage because VLog_AddSink gets its address and the logger uses it until
// VLog_Shutdown.
VLog_Sink s_Capture = {"capture", VLOG_TRC, CaptureWrite, nullptr, nullptr};

// A text shorter than the prefix compares unequal, so it gives false and does not throw.
bool StartsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The fixture has the same name as the record under test and hides it here, which is why the tests
// write ::TLSClient for the record.
class TLSClient : public ::testing::Test {
protected:
    int32_t liveAtStart = 0;
    void SetUp() override
    {
        // -1 turns injected allocation failures off; zero or more counts down to the one that
        // fails.
        g_WAllocator_Test.failIn = -1;
        // The count is taken before the logger starts, so whatever is allocated from here on has
        // to be given back before TearDown compares.
        liveAtStart = g_WAllocator_Test.live;
        s_Lines.clear();
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
    }
    void TearDown() override
    {
        // Everything that may hold allocations goes before the count is compared. The DNS client
        // and the worker are disposed even after tests that never started them, so both calls must
        // tolerate that.
        VLog_Shutdown();
        Vesk_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, liveAtStart) << "something was not freed";
    }

    // A parsable CA bundle at the unit's bundle path under the platform root.
    void InstallBundle()
    {
        // A skip or a failed ASSERT leaves only this helper, not the test. Callers therefore check
        // IsSkipped() and HasFatalFailure() before they go on.
        if (!TlsTest_HaveOpenSSL())
            TEST_PEER_MISSING() << "the openssl command (Debian package openssl) is needed to make a test CA";
        TlsTestCert ca;
        ASSERT_TRUE(TlsTest_MakeCA(Test_TempDir() + "/pki", "UnitCA", &ca));
        // The file is written to the mapped path, while the tests hand the client the plain
        // kBundle; the client has to do the mapping itself.
        std::string bundle = Platform_Path(kBundle);
        std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
        ASSERT_TRUE(Test_WriteFile(bundle, Test_ReadFile(ca.cert)));
    }
};

// Steps Connect until it stops asking to be called again (bounded).
int ConnectUntilSettled(::TLSClient *c)
{
    // If the repeats run out, TryAgain is what comes back, and a caller expecting Ready or Failure
    // then fails.
    int r = TLSClient_Connect_TryAgain;
    // The descriptor is asked for through a lambda because Connect creates the socket along the
    // way. POLLOUT is the event to wait for: a pending TCP connect reports its end as writable.
    TcpTest_Repeat([&] { r = TLSClient_Connect(c); }, [&] { return r != TLSClient_Connect_TryAgain; },
                   [&] { return Socket_GetFD(c->socket); }, POLLOUT);
    return r;
}

}  // namespace

TEST_F(TLSClient, InitializeSetsUpAnIdleClient)
{
    ::TLSClient c;
    // Filling the record with a pattern exposes a field that Initialize forgets to set.
    memset(&c, 0x5A, sizeof c);
    ASSERT_EQ(TLSClient_Initialize(&c, "cloud.vesk.test", 443), 0);
    EXPECT_STREQ(c.host.text, "cloud.vesk.test");
    EXPECT_EQ(c.port, 443);
    EXPECT_EQ(c.state, TLSClient_State_Idle);
    EXPECT_STREQ(c.caBundlePath, "");
    EXPECT_EQ(c.socket, nullptr);
    EXPECT_EQ(c.drbgSeeded, 0);
    EXPECT_EQ(c.caLoaded, 0);

    // At most 255 characters of the path are kept.
    std::string longPath = "/" + std::string(300, 'c');
    // The path has 301 characters, so the last 46 are dropped, and the call still returns 0.
    EXPECT_EQ(TLSClient_SetCABundle(&c, longPath.c_str()), 0);
    EXPECT_EQ(std::string(c.caBundlePath), longPath.substr(0, 255));
    EXPECT_EQ(TLSClient_SetCABundle(&c, nullptr), -1);
    EXPECT_EQ(TLSClient_SetCABundle(nullptr, kBundle), -1);

    TLSClient_Dispose(&c);
    ::TLSClient zero;
    memset(&zero, 0, sizeof zero);
    // The comparison covers padding too, which is why zero is made with memset and not with an
    // initializer.
    EXPECT_EQ(memcmp(&c, &zero, sizeof c), 0) << "a disposed record is zeroed";
    TLSClient_Dispose(&c);  // and can be disposed again
}

TEST_F(TLSClient, WithoutACABundleTheFirstConnectFailsWithoutALogLine)
{
    ::TLSClient c;
    ASSERT_EQ(TLSClient_Initialize(&c, "127.0.0.1", 443), 0);
    // The bundle path is still empty, so Connect gives up before a socket exists. Unlike a bundle
    // that fails to parse, this leaves no log line.
    EXPECT_EQ(TLSClient_Connect(&c), TLSClient_Connect_Failure);
    EXPECT_EQ(c.state, TLSClient_State_Failed);
    EXPECT_EQ(c.socket, nullptr);
    EXPECT_TRUE(s_Lines.empty());
    TLSClient_Dispose(&c);
}

TEST_F(TLSClient, ABundleThatCannotBeParsedFailsWithTheParseLine)
{
    std::string bundle = Platform_Path(kBundle);
    std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
    struct Row {
        const char *name;
        const char *content;  // none: no file
    } rows[] = {
        {"no file", nullptr},
        {"not a certificate", "this is not a certificate bundle\n"},
        {"broken PEM", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the file of the row before, so that the "no file" row really has none.
        std::filesystem::remove(bundle);
        if (row.content) {
            ASSERT_TRUE(Test_WriteFile(bundle, row.content));
        }
        s_Lines.clear();
        ::TLSClient c;
        ASSERT_EQ(TLSClient_Initialize(&c, "127.0.0.1", 443), 0);
        ASSERT_EQ(TLSClient_SetCABundle(&c, kBundle), 0);
        // A broken block next to a good certificate is merely skipped, but here nothing parses at
        // all, and mbedtls_x509_crt_parse_file then returns a negative code.
        EXPECT_EQ(TLSClient_Connect(&c), TLSClient_Connect_Failure);
        EXPECT_EQ(c.state, TLSClient_State_Failed);
        EXPECT_EQ(c.caLoaded, 0);
        // The random generator is seeded before the bundle is read, so this flag is set although
        // the connect failed.
        EXPECT_EQ(c.drbgSeeded, 1);
        ASSERT_EQ(s_Lines.size(), 1u);
        // Only the start is compared, since the code after the minus sign depends on how the parse
        // failed.
        EXPECT_TRUE(StartsWith(s_Lines[0], "TLSClient: mbedtls_x509_crt_parse_file failed: -")) << s_Lines[0];
        TLSClient_Dispose(&c);
    }
}

TEST_F(TLSClient, LookupPendingAndFailedLookup)
{
    InstallBundle();
    if (IsSkipped() || HasFatalFailure())
        return;
    TcpTestResolver resolver;
    ASSERT_TRUE(TcpTest_ResolverOpen(&resolver));
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Vesk_DNSClient_Initialize(kLoopback, resolver.port), 0);

    ::TLSClient c;
    ASSERT_EQ(TLSClient_Initialize(&c, "files.vesk.test", 443), 0);
    ASSERT_EQ(TLSClient_SetCABundle(&c, kBundle), 0);
    // One call loads the bundle and sends the query. Nothing in this test answers it, so the
    // client stays in Lookup without a socket.
    EXPECT_EQ(TLSClient_Connect(&c), TLSClient_Connect_TryAgain);
    EXPECT_EQ(c.state, TLSClient_State_Lookup);
    EXPECT_EQ(c.caLoaded, 1) << "the bundle came from under the platform root";
    EXPECT_EQ(c.socket, nullptr);
    EXPECT_TRUE(TcpTest_ResolverHasQuery(&resolver));
    EXPECT_TRUE(s_Lines.empty());
    // Disposed while its lookup is still pending; TearDown's count shows whether that leaves
    // anything allocated.
    TLSClient_Dispose(&c);

    // With the DNS client gone the same steps fail in the first call instead of waiting. The
    // disposed record is initialized again and reused.
    Vesk_DNSClient_Dispose();
    ASSERT_EQ(TLSClient_Initialize(&c, "files.vesk.test", 443), 0);
    ASSERT_EQ(TLSClient_SetCABundle(&c, kBundle), 0);
    EXPECT_EQ(TLSClient_Connect(&c), TLSClient_Connect_Failure);
    EXPECT_EQ(c.state, TLSClient_State_Failed);
    ASSERT_EQ(s_Lines.size(), 1u);
    EXPECT_EQ(s_Lines[0], "TLSClient: DNS resolve failed: 4");
    TLSClient_Dispose(&c);
}

TEST_F(TLSClient, RefusedTCPConnectFailsAndDropsTheSocket)
{
    InstallBundle();
    if (IsSkipped() || HasFatalFailure())
        return;
    uint16_t port = TcpTest_RefusingPort();
    ASSERT_NE(port, 0);
    ::TLSClient c;
    ASSERT_EQ(TLSClient_Initialize(&c, "127.0.0.1", port), 0);
    ASSERT_EQ(TLSClient_SetCABundle(&c, kBundle), 0);
    // The refusal may arrive only after some TryAgain results, so the connect is repeated until it
    // settles.
    EXPECT_EQ(ConnectUntilSettled(&c), TLSClient_Connect_Failure);
    EXPECT_EQ(c.state, TLSClient_State_Failed);
    EXPECT_EQ(c.socket, nullptr);
    ASSERT_EQ(s_Lines.size(), 1u);
    EXPECT_EQ(s_Lines[0], "TLSClient: TCP connect to 127.0.0.1:" + std::to_string(port) + " failed");
    TLSClient_Dispose(&c);
}

TEST_F(TLSClient, APeerThatNeverAnswersTheHandshakeDoesNotHoldUpTheLoop)
{
    InstallBundle();
    if (IsSkipped() || HasFatalFailure())
        return;
    TcpTestListener listener;
    ASSERT_TRUE(TcpTest_Listen(&listener));
    ::TLSClient *c = nullptr;
    ASSERT_EQ(TLSClient_InitializePtr("127.0.0.1", listener.port, &c), 0);
    ASSERT_EQ(TLSClient_SetCABundle(c, kBundle), 0);

    // A call that blocked would end the process here instead of hanging it.
    alarm(30);
    // The second round calls neither Initialize nor SetCABundle: host, port and bundle path must
    // survive a disconnect.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first connection" : "connecting again after a disconnect");
        // Ready means that TCP is connected; no handshake record has been sent yet.
        ASSERT_EQ(ConnectUntilSettled(c), TLSClient_Connect_Ready);
        EXPECT_EQ(c->state, TLSClient_State_Ready);
        int server = TcpTest_Accept(&listener);
        ASSERT_GE(server, 0);
        int flags = fcntl(Socket_GetFD(c->socket), F_GETFL, 0);
        EXPECT_NE(flags & O_NONBLOCK, 0);

        // The handshake starts in the first write and then waits for an
        // answer that never comes: every call says "nothing now".
        const uint8_t data[] = "GET / HTTP/1.1\r\n\r\n";
        for (int i = 0; i < 20; i++) {
            // Sends 18 bytes, without the terminator. The 0 means that nothing was taken, so the
            // same data is offered again, as mbedtls requires of a repeated write.
            ASSERT_EQ(TLSClient_Write(c, data, sizeof data - 1), 0);
            uint8_t buffer[64];
            ASSERT_EQ(TLSClient_Read(c, buffer, sizeof buffer), 0);
            TcpTest_Wait(Socket_GetFD(c->socket), POLLIN, 5);
        }
        EXPECT_EQ(c->state, TLSClient_State_Ready);
        // What reached the peer is a TLS handshake record (a ClientHello).
        std::string hello = TcpTest_Read(server, 6, 1000);
        ASSERT_EQ(hello.size(), 6u);
        // The first five bytes are the record header: type (0x16, handshake), two version bytes
        // and two length bytes. Byte 5 is therefore the first of the message itself, its type,
        // where 1 is ClientHello.
        EXPECT_EQ(static_cast<unsigned char>(hello[0]), 0x16);
        EXPECT_EQ(static_cast<unsigned char>(hello[1]), 0x03);
        EXPECT_EQ(static_cast<unsigned char>(hello[5]), 0x01);

        EXPECT_EQ(TLSClient_Disconnect(c), 1);
        EXPECT_EQ(c->state, TLSClient_State_Disconnected);
        EXPECT_EQ(c->socket, nullptr);
        // The test owns the accepted descriptor; Disconnect closes only the client's side.
        close(server);
    }
    // Cancels the timer, which would otherwise end the process during a later test.
    alarm(0);
    EXPECT_TRUE(s_Lines.empty());
    TLSClient_DisposePtr(&c);
    EXPECT_EQ(c, nullptr);
}

TEST_F(TLSClient, ReadAndWriteBeforeTheSessionIsSetUpAreRefused)
{
    ::TLSClient c;
    ASSERT_EQ(TLSClient_Initialize(&c, "127.0.0.1", 443), 0);
    uint8_t buffer[8];
    // Without a session the calls return mbedtls's bad input code. A 0 would be wrong here,
    // because callers take it as "try again later".
    EXPECT_EQ(TLSClient_Read(&c, buffer, sizeof buffer), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
    EXPECT_EQ(TLSClient_Write(&c, buffer, sizeof buffer), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
    EXPECT_EQ(TLSClient_Read(nullptr, buffer, sizeof buffer), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
    // Disconnecting a client that never connected, or a null one, also returns 1.
    EXPECT_EQ(TLSClient_Disconnect(&c), 1);
    EXPECT_EQ(c.state, TLSClient_State_Disconnected);
    EXPECT_EQ(TLSClient_Write(&c, buffer, sizeof buffer), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
    EXPECT_EQ(TLSClient_Connect(nullptr), TLSClient_Connect_Failure);
    EXPECT_EQ(TLSClient_Disconnect(nullptr), 1);
    TLSClient_Dispose(&c);
}

TEST_F(TLSClient, AllocationFailuresLeaveNothingBehind)
{
    // failIn counts the allocations let through first: 0 fails the record itself, 1 lets the
    // record succeed and fails the host text.
    struct Row {
        const char *name;
        int failIn;
    } rows[] = {
        {"record", 0},
        {"host text", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ::TLSClient *c = nullptr;
        g_WAllocator_Test.failIn = row.failIn;
        EXPECT_EQ(TLSClient_InitializePtr("files.vesk.test", 443, &c), -1);
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(c, nullptr);
        // In the "host text" row the record had already been allocated, so the failing call must
        // free it again.
        EXPECT_EQ(g_WAllocator_Test.live, liveAtStart);
    }
    EXPECT_EQ(TLSClient_InitializePtr("h", 1, nullptr), -1);
    EXPECT_EQ(TLSClient_Initialize(nullptr, "h", 1), -1);
    TLSClient_DisposePtr(nullptr);
    ::TLSClient *none = nullptr;
    TLSClient_DisposePtr(&none);
}

}  // namespace tlsclient_test

// ctest-labels: server
// TLSClient against Debian's "openssl s_server" on 127.0.0.1: a server whose
// chain leads to the CA bundle and carries the host name talks; a wrong host
// name, an expired certificate and an unknown CA each fail the handshake with
// the verification error, logged and returned by the first write.

#include "Libs/TCP/TLSClient.h"

#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/peers/tcp_LoopbackPeer.h"
#include "tests/peers/tls_OpenSSLPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tlsclient_server_test {
namespace {

const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::vector<std::string> s_Lines;

void CaptureWrite(VLog_Sink *, const VLog_Record *record)
{
    if (record->tag && strcmp(record->tag, "TLSClient") == 0) {
        EXPECT_EQ(record->level, VLOG_ERR) << record->text;
        s_Lines.push_back(record->text);
    }
}

VLog_Sink s_Capture = {"capture", VLOG_TRC, CaptureWrite, nullptr, nullptr};

// The test PKI, made once per process: the trusted CA, a CA nobody trusts,
// and one server certificate per case.
struct PKI {
    bool ready = false;
    std::string folder;
    TlsTestCert trusted, stranger, good, wrongHost, expired, unknownCA;
};

PKI &ThePKI()
{
    static PKI pki;
    if (pki.ready || !TlsTest_HaveOpenSSL())
        return pki;
    pki.folder = Test_TempDir() + "/pki";
    pki.ready = TlsTest_MakeCA(pki.folder, "VeskTestCA", &pki.trusted) &&
                TlsTest_MakeCA(pki.folder, "StrangerCA", &pki.stranger) &&
                TlsTest_MakeServerCert(pki.folder, "good", pki.trusted, "localhost", 365, &pki.good) &&
                TlsTest_MakeServerCert(pki.folder, "wronghost", pki.trusted, "other.vesk.test", 365, &pki.wrongHost) &&
                TlsTest_MakeServerCert(pki.folder, "expired", pki.trusted, "localhost", -1, &pki.expired) &&
                TlsTest_MakeServerCert(pki.folder, "unknownca", pki.stranger, "localhost", 365, &pki.unknownCA);
    return pki;
}

class TLSClient_Server : public ::testing::Test {
protected:
    TlsTestServer server;
    ::TLSClient client;

    void SetUp() override
    {
        memset(&client, 0, sizeof client);
        if (!TlsTest_HaveOpenSSL())
            TEST_PEER_MISSING() << "the openssl command (Debian package openssl) is needed for s_server";
        ASSERT_TRUE(ThePKI().ready) << "making the test certificates failed; see " << ThePKI().folder;
        // The unit's bundle: a block that does not parse (skipped, as in a
        // real bundle) and the trusted CA.
        std::string bundle = Platform_Path(kBundle);
        std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
        ASSERT_TRUE(Test_WriteFile(bundle, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                                               Test_ReadFile(ThePKI().trusted.cert)));
        s_Lines.clear();
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        alarm(60);  // a call that blocked would end the process instead of hanging it
    }
    void TearDown() override
    {
        alarm(0);
        TLSClient_Dispose(&client);
        TlsTestServer_Stop(&server);
        VLog_Shutdown();
    }

    // Starts s_server with the certificate and connects a client for host.
    void ConnectTo(const TlsTestCert &cert, const char *host)
    {
        ASSERT_TRUE(TlsTestServer_Start(&server, ThePKI().folder, cert, {"-rev"}))
            << "s_server did not start: " << server.output;
        ASSERT_EQ(TLSClient_Initialize(&client, host, server.port), 0);
        ASSERT_EQ(TLSClient_SetCABundle(&client, kBundle), 0);
        int r = TLSClient_Connect_TryAgain;
        TcpTest_Repeat([&] { r = TLSClient_Connect(&client); }, [&] { return r != TLSClient_Connect_TryAgain; },
                       [&] { return Socket_GetFD(client.socket); }, POLLOUT);
        ASSERT_EQ(r, TLSClient_Connect_Ready) << (s_Lines.empty() ? "" : s_Lines.back());
        EXPECT_EQ(client.state, TLSClient_State_Ready);
    }

    // Writes the text, calling again while the library wants to exchange
    // handshake records first; the last result.
    int WriteAll(const std::string &text)
    {
        int r = 0;
        TcpTest_Repeat(
            [&] { r = TLSClient_Write(&client, reinterpret_cast<const uint8_t *>(text.data()),
                                      static_cast<uint32_t>(text.size())); },
            [&] { return r != 0; }, [&] { return Socket_GetFD(client.socket); }, POLLIN, 1000);
        return r;
    }
};

}  // namespace

TEST_F(TLSClient_Server, AServerThatChainsToTheBundleTalks)
{
    ConnectTo(ThePKI().good, "localhost");
    if (HasFatalFailure())
        return;
    EXPECT_EQ(client.caLoaded, 1);

    // Here the handshake runs inside reads: nothing to read yet while it goes on.
    uint8_t buffer[256];
    int r = 0;
    TcpTest_Repeat([&] { r = TLSClient_Read(&client, buffer, sizeof buffer); },
                   [&] { return r != 0 || client.ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER; },
                   [&] { return Socket_GetFD(client.socket); }, POLLIN, 1000);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(client.ssl.state, MBEDTLS_SSL_HANDSHAKE_OVER);
    EXPECT_EQ(mbedtls_ssl_get_verify_result(&client.ssl), 0u);
    EXPECT_STREQ(mbedtls_ssl_get_version(&client.ssl), "TLSv1.2");

    const std::string line = "hello from the unit\n";
    ASSERT_EQ(WriteAll(line), static_cast<int>(line.size()));
    std::string echoed;
    TcpTest_Repeat(
        [&] {
            int n = TLSClient_Read(&client, buffer, sizeof buffer);
            if (n > 0)
                echoed.append(reinterpret_cast<char *>(buffer), static_cast<size_t>(n));
        },
        [&] { return echoed.size() >= line.size(); }, [&] { return Socket_GetFD(client.socket); }, POLLIN, 1000);
    EXPECT_EQ(echoed, "tinu eht morf olleh\n");  // s_server -rev sends each line back reversed

    EXPECT_EQ(TLSClient_Disconnect(&client), 1);
    EXPECT_EQ(client.state, TLSClient_State_Disconnected);
    EXPECT_TRUE(s_Lines.empty()) << s_Lines.front();
}

TEST_F(TLSClient_Server, ServersThatFailVerificationAreRefusedInTheFirstWrite)
{
    struct Row {
        const char *name;
        const TlsTestCert *cert;
        uint32_t flag;  // the reason mbedtls records
    } rows[] = {
        {"wrong host name", &ThePKI().wrongHost, MBEDTLS_X509_BADCERT_CN_MISMATCH},
        {"expired certificate", &ThePKI().expired, MBEDTLS_X509_BADCERT_EXPIRED},
        {"unknown CA", &ThePKI().unknownCA, MBEDTLS_X509_BADCERT_NOT_TRUSTED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        s_Lines.clear();
        ConnectTo(*row.cert, "localhost");
        if (HasFatalFailure())
            return;
        EXPECT_EQ(WriteAll("GET / HTTP/1.1\r\n\r\n"), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
        EXPECT_NE(mbedtls_ssl_get_verify_result(&client.ssl) & row.flag, 0u);
        ASSERT_EQ(s_Lines.size(), 1u);
        EXPECT_EQ(s_Lines[0], "TLSClient: mbedtls_ssl_write failed: -0x2700");
        TLSClient_Dispose(&client);
        TlsTestServer_Stop(&server);
    }
}

}  // namespace tlsclient_server_test

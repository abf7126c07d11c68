// HTTPS peers reached by name, as the unit reaches outside services: a test
// CA with a server certificate for one host, a local dnsmasq that answers
// that host with 127.0.0.1, the CA installed as the unit's CA bundle under
// the platform root and the unit's own DNS client pointed at dnsmasq. A test
// suite keeps one record for its life (Start once, Install in each test's
// set-up); the server programs are the test's own. Header only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Platform.h"
#include "Libs/Vesk_DNSClient.h"
#include "tests/peers/dns_Peers.h"
#include "tests/peers/tls_OpenSSLPeer.h"
#include "tests/support/TestSupport.h"

struct HttpsByName {
    std::string host, top, why;
    bool tried = false, up = false;
    TlsTestCert ca, cert;
    DnsTestProcess dnsmasq;
    uint16_t dnsPort = 0;

    // Makes the CA and the certificate and starts dnsmasq (once); false with
    // the reason in why.
    bool Start(const std::string &hostName, const std::string &folder)
    {
        if (tried)
            return up;
        tried = true;
        host = hostName;
        top = folder;
        if (DnsTest_Dnsmasq().empty() || !TlsTest_HaveOpenSSL()) {
            why = "dnsmasq (dnsmasq-base) and openssl are needed";
            return false;
        }
        if (!TlsTest_MakeCA(top + "/pki", "VeskTestCA", &ca) ||
            !TlsTest_MakeServerCert(top + "/pki", "server", ca, host, 365, &cert)) {
            why = "the test CA could not be made";
            return false;
        }
        const std::string domain = host.substr(host.find('.') + 1);
        if (!DnsTest_StartDnsmasq(&dnsmasq, top + "/dnsmasq", "local=/" + domain + "/\naddress=/" + host + "/127.0.0.1\n",
                                  host.c_str(), &dnsPort)) {
            why = "dnsmasq did not start; see " + top + "/dnsmasq";
            return false;
        }
        up = true;
        return true;
    }
    // The CA as the unit's bundle, and the DNS client on dnsmasq. True when
    // both are in place.
    bool Install() const
    {
        const std::string bundle = Platform_Path(SimpleHTTPClient_CA_BUNDLE);
        std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
        return Test_WriteFile(bundle, Test_ReadFile(ca.cert)) && Vesk_DNSClient_Initialize(0x7F000001u, dnsPort) == 0;
    }
    void Stop() { DnsTestProcess_Stop(&dnsmasq); }
};

// Between worker passes of a test that waits for a real peer: the test's
// monotonic clock follows real time, so that the resolver's and the HTTP
// client's waits and time-outs run as they would on the unit (a pass can
// take microseconds: a fixed step per pass would not).
inline std::function<void()> HttpsByName_RealTime()
{
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    return [last] {
        const auto now = std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count();
        if (ms > 0) {
            PlatformClock_Advance((uint64_t)ms);
            *last += std::chrono::milliseconds(ms);
        }
    };
}

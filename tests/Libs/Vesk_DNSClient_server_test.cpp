// ctest-labels: server
// The DNS client against Debian's dnsmasq, started by the test on 127.0.0.1
// and a free high port and serving only the fixed records of the
// configuration below (no upstream servers, so a name it does not know gets
// a name error). Time-outs run on the manual clock; the real-time waits are
// bounded polls for answers that come over loopback within milliseconds.
#include "Libs/Vesk_DNSClient.h"

#include <arpa/inet.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "tests/peers/dns_Peers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

namespace {

const char *const kConfig =
    "local=/test/\n"
    "address=/alpha.test/10.1.0.1\n"
    "host-record=beta.test,10.1.0.2\n"
    "cname=www.test,beta.test\n"
    "cname=deep.test,www.test\n"
    "address=/wild.test/10.1.0.9\n"
    "local-ttl=5\n";

uint32_t Ip(const char *text)
{
    struct in_addr a;
    EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
    return ntohl(a.s_addr);
}

class Vesk_DNSClient_Dnsmasq : public ::testing::Test {
protected:
    static DnsTestProcess *s_dnsmasq;
    static uint16_t s_port;
    int32_t liveAtStart = 0;

    static void SetUpTestSuite()
    {
        if (DnsTest_Dnsmasq().empty())
            return;
        s_dnsmasq = new DnsTestProcess;
        if (!DnsTest_StartDnsmasq(s_dnsmasq, Test_TempDir() + "/dnsmasq", kConfig, "alpha.test", &s_port)) {
            delete s_dnsmasq;
            s_dnsmasq = nullptr;
        }
    }

    static void TearDownTestSuite()
    {
        delete s_dnsmasq;  // kills and reaps it
        s_dnsmasq = nullptr;
    }

    void SetUp() override
    {
        if (DnsTest_Dnsmasq().empty())
            TEST_PEER_MISSING() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        if (!s_dnsmasq)
            TEST_PEER_MISSING() << "dnsmasq could not be started on 127.0.0.1; see " << Test_TempDir()
                         << "/dnsmasq/dnsmasq.log";
        liveAtStart = g_WAllocator_Test.live;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Vesk_DNSClient_Initialize(0x7F000001u, s_port));
    }

    void TearDown() override
    {
        Vesk_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        EXPECT_EQ(liveAtStart, g_WAllocator_Test.live);
    }

    void Step()
    {
        PlatformClock_Advance(Vesk_DNSClient_STEP_MS);
        Vesk_DNSClient_Work(g_Vesk_DNSClient->task, SystemMonotonicMS(nullptr));
    }

    // Resolves as the main loop would: resolve, let the task step, resolve
    // again, until an answer other than "pending" comes or two seconds of
    // real time have passed (far less than the query time-out on the manual
    // clock, which moves 100 ms per step).
    int ResolveNow(const char *host, uint32_t *address)
    {
        int r = Vesk_DNSClient_Resolve(host, address);
        for (int i = 0; i < 40 && r == 1; i++) {
            struct pollfd p = {g_Vesk_DNSClient->socket, POLLIN, 0};
            poll(&p, 1, 50);
            Step();
            r = Vesk_DNSClient_Resolve(host, address);
        }
        return r;
    }
};

DnsTestProcess *Vesk_DNSClient_Dnsmasq::s_dnsmasq = nullptr;
uint16_t Vesk_DNSClient_Dnsmasq::s_port = 0;

}  // namespace

TEST_F(Vesk_DNSClient_Dnsmasq, AddressRecordsResolve)
{
    struct Row {
        const char *host;
        const char *address;
    } rows[] = {
        {"alpha.test", "10.1.0.1"},      // address=
        {"beta.test", "10.1.0.2"},       // host-record=
        {"any.wild.test", "10.1.0.9"},   // address= for a whole domain
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host);
        uint32_t got = 0;
        EXPECT_EQ(2, ResolveNow(row.host, &got));
        EXPECT_EQ(Ip(row.address), got);
    }
}

TEST_F(Vesk_DNSClient_Dnsmasq, CnameChainsResolveToTheTargetAddress)
{
    for (const char *host : {"www.test", "deep.test"}) {
        SCOPED_TRACE(host);
        uint32_t got = 0;
        EXPECT_EQ(2, ResolveNow(host, &got));
        EXPECT_EQ(Ip("10.1.0.2"), got);
    }
}

TEST_F(Vesk_DNSClient_Dnsmasq, ShortTtlIsUsedTenSecondsThenRefreshed)
{
    uint32_t got = 0;
    ASSERT_EQ(2, ResolveNow("alpha.test", &got));
    uint64_t answered = SystemMonotonicMS(nullptr);
    PlatformClock_SetMonotonic(answered + 9999);
    EXPECT_EQ(2, Vesk_DNSClient_Resolve("alpha.test", &got));
    PlatformClock_SetMonotonic(answered + 10000);
    got = 0;
    EXPECT_EQ(1, Vesk_DNSClient_Resolve("alpha.test", &got));
    EXPECT_EQ(2, ResolveNow("alpha.test", &got));
    EXPECT_EQ(Ip("10.1.0.1"), got);
}

TEST_F(Vesk_DNSClient_Dnsmasq, UnknownNameStaysPendingAndIsAskedAgainAfterTheTimeout)
{
    // The name error carries no record; the client does not read the answer
    // code, so the name waits out the time-out and is asked for again.
    uint32_t got = 0;
    EXPECT_EQ(1, ResolveNow("nothere.test", &got));
    for (uint64_t t = 0; t < Vesk_DNSClient_TIMEOUT_MS; t += Vesk_DNSClient_STEP_MS)
        Step();
    ASSERT_EQ(1, Vesk_DNSClient_Resolve("nothere.test", &got));
    EXPECT_EQ(1, ResolveNow("nothere.test", &got));
}

TEST_F(Vesk_DNSClient_Dnsmasq, MoreNamesThanTheCacheHoldsAllResolve)
{
    for (int i = 0; i < 3 * Vesk_DNSClient_CACHE_SIZE; i++) {
        std::string host = "host" + std::to_string(i) + ".wild.test";
        SCOPED_TRACE(host);
        uint32_t got = 0;
        ASSERT_EQ(2, ResolveNow(host.c_str(), &got));
        EXPECT_EQ(Ip("10.1.0.9"), got);
    }
    uint32_t got = 0;
    EXPECT_EQ(2, ResolveNow("alpha.test", &got));
    EXPECT_EQ(Ip("10.1.0.1"), got);
}

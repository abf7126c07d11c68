// ctest-labels: netns
// The mDNS browser on a private network: two network namespaces made by the
// test and joined by a veth pair (10.200.1.1 and 10.200.1.2). The browser runs
// in a forked copy of the test inside side a; a responder published with
// python3-zeroconf (tests/peers/mdns_zeroconf_peer.py) runs in side b. The
// namespaces hold nothing but their loopback devices and the veth, so the
// queries to 224.0.0.251:5353 and ff02::fb never reach a real network.

#include "Libs/UDP/Vesk_MDNS_Browser.h"

#include "tests/peers/udp_Peers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char *kAddressB = "10.200.1.2";
const std::string kPeer = VESK_SOURCE_DIR "/tests/peers/mdns_zeroconf_peer.py";
constexpr const char *kHttp = "shellyplug-s-C8C9A3._http._tcp.local";
constexpr const char *kShelly = "shellyplug-s-C8C9A3._shelly._tcp.local";

// ---- the browser in a forked child -------------------------------------------------------------

std::string Describe(const Mdns_Browser_Entry *e)
{
    char address[INET_ADDRSTRLEN] = "-";
    if (e->hasIPv4)
        inet_ntop(AF_INET, e->ipv4, address, sizeof address);
    return std::string(e->instance) + "|" + e->host + "|" + std::to_string(e->port) + "|" + address + "|" +
           UdpTest_Hex(e->txt, e->txtLength);
}

// Waits up to ms for a datagram on either socket, then takes what is there.
void PollFor(Mdns_Browser *b, int ms)
{
    pollfd p[2] = {{b->socket4, POLLIN, 0}, {b->socket6, POLLIN, 0}};
    (void)poll(p, 2, ms);
    Mdns_Browser_Poll(b);
}

bool Found(const Mdns_Browser *b)
{
    for (const char *name : {kHttp, kShelly}) {
        bool ok = false;
        for (int i = 0; i < Mdns_Browser_Count(b); i++) {
            const Mdns_Browser_Entry *e = Mdns_Browser_Get(b, i);
            ok = ok || (std::string(e->instance) == name && e->hasIPv4 && e->port != 0);
        }
        if (!ok)
            return false;
    }
    return true;
}

const Mdns_Browser_Entry *Find(const Mdns_Browser *b, const char *instance)
{
    for (int i = 0; i < Mdns_Browser_Count(b); i++)
        if (std::string(Mdns_Browser_Get(b, i)->instance) == instance)
            return Mdns_Browser_Get(b, i);
    return nullptr;
}

// The owner's loop: ask for both types about once a second, take what comes,
// until the two services are found (10 s at most); then wait for the web
// service's goodbye. Prints "OPEN", "SENT <n>", "ENTRY <entry>" per entry,
// "FOUND", then "GOODBYE <expires-now>" and "LEFT <instances>".
int Browse(int out)
{
    Mdns_Browser b;
    Mdns_Browser_Init(&b);
    uint32_t now = 1000;
    Mdns_Browser_Tick(&b, now);
    if (Mdns_Browser_OpenSocket(&b) != 0)
        return 2;
    UdpTest_WriteAll(out, "OPEN\n");
    for (int round = 0; round < 10 && !Found(&b); round++) {
        int sent = Mdns_Browser_Query(&b, "_shelly._tcp.local") + Mdns_Browser_Query(&b, "_http._tcp.local");
        UdpTest_WriteAll(out, "SENT " + std::to_string(sent) + "\n");
        for (int i = 0; i < 10 && !Found(&b); i++)
            PollFor(&b, 100);
        Mdns_Browser_Tick(&b, ++now);
    }
    std::string report;
    for (int i = 0; i < Mdns_Browser_Count(&b); i++)
        report += "ENTRY " + Describe(Mdns_Browser_Get(&b, i)) + "\n";
    UdpTest_WriteAll(out, report + (Found(&b) ? "FOUND\n" : "NOTFOUND\n"));
    if (!Found(&b)) {
        Mdns_Browser_CloseSocket(&b);
        return 3;
    }

    // The responder withdraws the web service once the test has seen FOUND.
    for (int i = 0; i < 100; i++) {
        const Mdns_Browser_Entry *e = Find(&b, kHttp);
        if (e && e->expires <= now + 1)
            break;
        PollFor(&b, 100);
    }
    const Mdns_Browser_Entry *e = Find(&b, kHttp);
    UdpTest_WriteAll(out, "GOODBYE " + std::to_string(e ? (long long)e->expires - now : -1) + "\n");
    Mdns_Browser_Tick(&b, now + 1);
    std::string left;
    for (int i = 0; i < Mdns_Browser_Count(&b); i++)
        left += std::string(i ? "," : "") + Mdns_Browser_Get(&b, i)->instance;
    UdpTest_WriteAll(out, "LEFT " + left + "\n");
    Mdns_Browser_CloseSocket(&b);
    return 0;
}

// Turns IPv6 off in the child's namespace (its own settings, not the machine's).
bool DisableIPv6(void)
{
    bool ok = true;
    for (const char *dev : {"all", "default", "lo"}) {
        const std::string path = std::string("/proc/sys/net/ipv6/conf/") + dev + "/disable_ipv6";
        FILE *f = fopen(path.c_str(), "w");
        ok = ok && f && fputs("1\n", f) >= 0;
        if (f)
            fclose(f);
    }
    return ok;
}

// Opens the browser with IPv6 off; prints "RESULT <open> <socket4 open> <socket6 open> <sent>".
int OpenWithoutIPv6(int out)
{
    if (!DisableIPv6())
        return 2;
    Mdns_Browser b;
    Mdns_Browser_Init(&b);
    int r = Mdns_Browser_OpenSocket(&b);
    int sent = Mdns_Browser_Query(&b, "_http._tcp.local");
    UdpTest_WriteAll(out, "RESULT " + std::to_string(r) + " " + std::to_string(b.socket4 >= 0) + " " +
                              std::to_string(b.socket6 >= 0) + " " + std::to_string(sent) + " " +
                              std::to_string(b.open) + "\n");
    Mdns_Browser_CloseSocket(&b);
    return 0;
}

// ---- fixture -------------------------------------------------------------------------------------

int s_TestCounter = 0;

class Vesk_MDNS_BrowserNetnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root (CI runs as root)";
        if (UdpTest_Ip().empty())
            TEST_PEER_MISSING() << "iproute2's ip is not installed (Debian package iproute2)";
        std::string why;
        const std::string prefix = "vesk-mdns-" + std::to_string(getpid()) + "-" + std::to_string(++s_TestCounter);
        if (!UdpTest_MakePair(&ns, prefix, true, &why))
            GTEST_SKIP() << "cannot make network namespaces: " << why;
    }
    void TearDown() override
    {
        UdpTest_Stop(&browser);
        UdpTest_Stop(&peer);
        UdpTest_DeleteNetns(&ns);
    }
    UdpTestNetns ns;
    UdpTestProcess browser, peer;
};

TEST_F(Vesk_MDNS_BrowserNetnsTest, FindsWhatZeroconfPublishesAndHonoursItsGoodbye)
{
    if (!Test_PythonHas("zeroconf"))
        TEST_PEER_MISSING() << "python3-zeroconf is not installed (Debian package python3-zeroconf)";
    ASSERT_TRUE(UdpTest_Fork(&browser, ns.a, [](int out) { return Browse(out); }));
    ASSERT_TRUE(UdpTest_WaitLine(&browser, "OPEN", 5000, nullptr)) << browser.output;

    const std::string goodbyeFile = Test_TempDir() + "/mdns-goodbye-" + std::to_string(getpid());
    ASSERT_TRUE(UdpTest_Start(&peer,
                              {UdpTest_Ip(), "netns", "exec", ns.b, VESK_PYTHON, kPeer, "--address", kAddressB,
                               "--goodbye-file", goodbyeFile, "--timeout", "30"},
                              Test_TempDir() + "/mdns-peer.log"));
    ASSERT_TRUE(UdpTest_WaitLine(&peer, "READY", 15000, nullptr))
        << peer.output << Test_ReadFile(Test_TempDir() + "/mdns-peer.log");

    ASSERT_TRUE(UdpTest_WaitLine(&browser, "FOUND", 15000, nullptr)) << browser.output;
    ASSERT_TRUE(Test_WriteFile(goodbyeFile, "1"));
    ASSERT_TRUE(UdpTest_WaitExit(&browser, 20000)) << browser.output;
    EXPECT_EQ(browser.status, 0) << browser.output;

    // One question per type went out on the veth's address, one on IPv6.
    std::vector<std::string> sent = UdpTest_Lines(&browser, "SENT ");
    ASSERT_FALSE(sent.empty());
    EXPECT_GE(std::stoi(sent[0]), 2) << browser.output;

    std::vector<std::string> entries = UdpTest_Lines(&browser, "ENTRY ");
    // TXT data as zeroconf writes it: each key=value as a length-prefixed string.
    auto has = [&](const std::string &line) {
        for (const std::string &e : entries)
            if (e == line)
                return true;
        return false;
    };
    std::string txtHttp, txtShelly;
    for (const std::string &kv : {std::string("gen=1"), std::string("id=shellyplug-s-C8C9A3")})
        txtHttp += (char)kv.size() + kv;
    for (const std::string &kv : {std::string("gen=1"), std::string("app=PlugS")})
        txtShelly += (char)kv.size() + kv;
    const std::string host = std::string("shellyplug-s-C8C9A3.local|80|") + kAddressB + "|";
    EXPECT_TRUE(has(std::string(kHttp) + "|" + host + UdpTest_Hex((const uint8_t *)txtHttp.data(), txtHttp.size())))
        << browser.output;
    EXPECT_TRUE(has(std::string(kShelly) + "|" + host +
                    UdpTest_Hex((const uint8_t *)txtShelly.data(), txtShelly.size())))
        << browser.output;

    // The goodbye left the web service one more second; the other stayed.
    EXPECT_EQ(UdpTest_Lines(&browser, "GOODBYE "), std::vector<std::string>{"1"}) << browser.output;
    std::vector<std::string> left = UdpTest_Lines(&browser, "LEFT ");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].find(kHttp), std::string::npos) << left[0];
    EXPECT_NE(left[0].find(kShelly), std::string::npos) << left[0];
}

TEST_F(Vesk_MDNS_BrowserNetnsTest, OpensWithIPv4AloneWhenIPv6IsOff)
{
    ASSERT_TRUE(UdpTest_Fork(&browser, ns.a, [](int out) { return OpenWithoutIPv6(out); }));
    ASSERT_TRUE(UdpTest_WaitExit(&browser, 10000)) << browser.output;
    ASSERT_EQ(browser.status, 0) << browser.output;
    // Opened (0), IPv4 socket only, one question on the veth's address.
    EXPECT_EQ(UdpTest_Lines(&browser, "RESULT "), std::vector<std::string>{"0 1 0 1 1"}) << browser.output;
}

TEST_F(Vesk_MDNS_BrowserNetnsTest, FailsWhenNeitherFamilyCanJoin)
{
    // Without a route the group cannot be joined on the default interface.
    std::string out;
    ASSERT_EQ(UdpTest_IpIn(ns.a, {"route", "del", "default"}, &out), 0) << out;
    ASSERT_TRUE(UdpTest_Fork(&browser, ns.a, [](int out) { return OpenWithoutIPv6(out); }));
    ASSERT_TRUE(UdpTest_WaitExit(&browser, 10000)) << browser.output;
    ASSERT_EQ(browser.status, 0) << browser.output;
    EXPECT_EQ(UdpTest_Lines(&browser, "RESULT "), std::vector<std::string>{"-3 0 0 0 0"}) << browser.output;
}

}  // namespace

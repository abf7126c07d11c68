// The UDP client on loopback: connect by literal address, name lookups that
// are pending or fail, datagrams both ways, and that only the server it is
// connected to reaches it.

#include "Libs/UDP/UDPClient.h"

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/Vesk_DNSClient.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A UDP socket on 127.0.0.1 with a port of its own.
struct LoopbackSocket {
    int fd = -1;
    uint16_t port = 0;
    LoopbackSocket()
    {
        fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~LoopbackSocket()
    {
        if (fd >= 0)
            close(fd);
    }
    // Waits (bounded) for a datagram; its bytes, and the sender in *from.
    std::string Receive(sockaddr_in *from = nullptr, int timeoutMs = 1000)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return "<none>";
        char buffer[2048];
        sockaddr_in f{};
        socklen_t len = sizeof f;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, (sockaddr *)&f, &len);
        if (from)
            *from = f;
        return n < 0 ? "<error>" : std::string(buffer, (size_t)n);
    }
    bool SendTo(const sockaddr_in &to, const std::string &bytes)
    {
        return sendto(fd, bytes.data(), bytes.size(), 0, (const sockaddr *)&to, sizeof to) ==
               (ssize_t)bytes.size();
    }
};

// Reads from the client until a datagram comes (bounded).
int ReadWithin(UDPClient *client, uint8_t *buffer, uint32_t size, int timeoutMs = 1000)
{
    pollfd p = {Socket_GetFD(client->socket), POLLIN, 0};
    poll(&p, 1, timeoutMs);
    return UDPClient_Read(client, buffer, size);
}

class UDPClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override
    {
        Vesk_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore);
    }
    int32_t liveBefore = 0;
};

TEST_F(UDPClientTest, InitializeKeepsHostAndPort)
{
    UDPClient client;
    ASSERT_EQ(UDPClient_Initialize(&client, "ntp.example", 123), 0);
    EXPECT_STREQ(client.host.text, "ntp.example");
    EXPECT_EQ(client.port, 123);
    EXPECT_EQ(client.state, UDPClient_State_NotConnected);
    EXPECT_EQ(client.socket, nullptr);
    UDPClient_Dispose(&client);
    UDPClient_Dispose(&client);  // twice is harmless

    ASSERT_EQ(UDPClient_Initialize(&client, nullptr, 9), 0);
    EXPECT_EQ(client.host.length, 0u);
    EXPECT_EQ(UDPClient_Connect(&client), UDPClient_Connect_Failure);  // no host to ask for
    UDPClient_Dispose(&client);

    EXPECT_EQ(UDPClient_Initialize(nullptr, "x", 1), -1);
    EXPECT_EQ(UDPClient_InitializePtr("x", 1, nullptr), -1);
    EXPECT_EQ(UDPClient_Connect(nullptr), UDPClient_Connect_Failure);
    EXPECT_EQ(UDPClient_Read(nullptr, nullptr, 0), -1);
    EXPECT_EQ(UDPClient_Write(nullptr, nullptr, 0), -1);
    EXPECT_EQ(UDPClient_Disconnect(nullptr), 1);
    UDPClient_DisposePtr(nullptr);
}

TEST_F(UDPClientTest, OutOfMemoryLeavesNothingBehind)
{
    const int32_t live = g_WAllocator_Test.live;
    for (int failIn = 0; failIn < 3; failIn++) {
        SCOPED_TRACE(failIn);
        UDPClient *client = reinterpret_cast<UDPClient *>(0x1);
        g_WAllocator_Test.failIn = failIn;
        int r = UDPClient_InitializePtr("a-rather-long-host-name.example", 123, &client);
        g_WAllocator_Test.failIn = -1;
        if (r == 0) {
            UDPClient_DisposePtr(&client);
            EXPECT_EQ(client, nullptr);
            break;
        }
        EXPECT_TRUE(r == -1 || r == -2) << r;
        EXPECT_EQ(client, reinterpret_cast<UDPClient *>(0x1));  // left alone
        EXPECT_EQ(g_WAllocator_Test.live, live);
    }
}

TEST_F(UDPClientTest, DatagramsBothWaysWithTheServerOnly)
{
    LoopbackSocket server, stranger;
    ASSERT_GT(server.port, 0);
    UDPClient *client = nullptr;
    ASSERT_EQ(UDPClient_InitializePtr("127.0.0.1", server.port, &client), 0);
    EXPECT_EQ(UDPClient_Read(client, nullptr, 0), -1);  // no socket yet
    EXPECT_EQ(UDPClient_Write(client, (const uint8_t *)"x", 1), -1);

    ASSERT_EQ(UDPClient_Connect(client), UDPClient_Connect_Ready);
    EXPECT_EQ(client->state, UDPClient_State_Connected);
    ASSERT_NE(client->socket, nullptr);
    Socket *first = client->socket;
    EXPECT_EQ(UDPClient_Connect(client), UDPClient_Connect_Ready);
    EXPECT_EQ(client->socket, first);  // connected already: nothing reopened

    uint8_t buffer[64];
    EXPECT_EQ(UDPClient_Read(client, buffer, sizeof buffer), 0);  // nothing there yet

    ASSERT_EQ(UDPClient_Write(client, (const uint8_t *)"request", 7), 7);
    sockaddr_in from{};
    EXPECT_EQ(server.Receive(&from), "request");

    // A datagram from anyone but the server never reaches the client.
    ASSERT_TRUE(stranger.SendTo(from, "intruder"));
    ASSERT_TRUE(server.SendTo(from, "reply"));
    int n = ReadWithin(client, buffer, sizeof buffer);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string((char *)buffer, 5), "reply");
    EXPECT_EQ(UDPClient_Read(client, buffer, sizeof buffer), 0);

    // One read is one datagram, cut to the buffer.
    ASSERT_TRUE(server.SendTo(from, "0123456789"));
    EXPECT_EQ(ReadWithin(client, buffer, 4), 4);
    EXPECT_EQ(UDPClient_Read(client, buffer, sizeof buffer), 0);

    EXPECT_EQ(UDPClient_Disconnect(client), 1);
    EXPECT_EQ(client->state, UDPClient_State_Disconnected);
    EXPECT_EQ(client->socket, nullptr);
    EXPECT_EQ(UDPClient_Read(client, buffer, sizeof buffer), -1);

    // A disconnected client connects afresh.
    ASSERT_EQ(UDPClient_Connect(client), UDPClient_Connect_Ready);
    ASSERT_EQ(UDPClient_Write(client, (const uint8_t *)"again", 5), 5);
    EXPECT_EQ(server.Receive(), "again");
    UDPClient_DisposePtr(&client);
    EXPECT_EQ(client, nullptr);
}

TEST_F(UDPClientTest, NameLookupPendingOrFailing)
{
    // No resolver: a name cannot be looked up, a literal still can.
    UDPClient client;
    ASSERT_EQ(UDPClient_Initialize(&client, "ntp.example", 123), 0);
    EXPECT_EQ(UDPClient_Connect(&client), UDPClient_Connect_Failure);
    EXPECT_EQ(client.state, UDPClient_State_NotConnected);
    UDPClient_Dispose(&client);

    // A resolver that never answers: the lookup stays pending and nothing
    // is opened meanwhile.
    LoopbackSocket silentResolver;
    ASSERT_GT(silentResolver.port, 0);
    ASSERT_EQ(Vesk_DNSClient_Initialize(0x7F000001u, silentResolver.port), 0);
    ASSERT_EQ(UDPClient_Initialize(&client, "ntp.example", 123), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(UDPClient_Connect(&client), UDPClient_Connect_TryAgain);
        EXPECT_EQ(client.state, UDPClient_State_NotConnected);
        EXPECT_EQ(client.socket, nullptr);
        PlatformClock_Advance(100);
        StateMachineWorker_Work(nullptr);
    }
    EXPECT_NE(silentResolver.Receive(), "<none>");  // the query went to the resolver
    UDPClient_Dispose(&client);

    // A name that cannot be asked for fails at once.
    ASSERT_EQ(UDPClient_Initialize(&client, "bad..name", 123), 0);
    EXPECT_EQ(UDPClient_Connect(&client), UDPClient_Connect_Failure);
    UDPClient_Dispose(&client);
}

}  // namespace

// ctest-labels: server
// The NTP client against Debian's chrony, started by the test on loopback as
// a server only: its own configuration (a high port, 127.0.0.1, a local
// reference at stratum 8, no upstream servers, no command port) and -x, so
// it never steps or slews the machine's clock. Python's own SNTP reading of
// the same server is the reference for the time the client hands over.

#include "Libs/ntp.h"

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/UDP/UDPClient.h"
#include "Libs/WAllocator.h"
#include "tests/peers/udp_Peers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdlib>
#include <string>

namespace {

const char *const kChronyd = "/usr/sbin/chronyd";
constexpr uint64_t k2024Ms = 1704067200000ull;

// A UDP port on 127.0.0.1 that nothing holds right now.
uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// One SNTP request to 127.0.0.1:port; true when a 48-byte server reply came
// within timeoutMs.
bool Probe(uint16_t port, int timeoutMs)
{
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    uint8_t request[48] = {0x1B};
    bool ok = false;
    if (sendto(fd, request, sizeof request, 0, (sockaddr *)&a, sizeof a) == (ssize_t)sizeof request) {
        pollfd p = {fd, POLLIN, 0};
        uint8_t reply[64];
        if (poll(&p, 1, timeoutMs) == 1 && recv(fd, reply, sizeof reply, 0) == 48 && (reply[0] & 7) == 4)
            ok = true;
    }
    close(fd);
    return ok;
}

struct Calls {
    int count = 0;
    int status = -1;
    uint64_t time = 0;
};

void Callback(NTPClient *, uint64_t, int status, void *user, uint64_t time)
{
    Calls *c = static_cast<Calls *>(user);
    c->count++;
    c->status = status;
    c->time = time;
}

class NTPClientChronyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        liveBefore = g_WAllocator_Test.live;
        if (access(kChronyd, X_OK) != 0)
            TEST_PEER_MISSING() << "chronyd is not installed (Debian package chrony)";
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(NTPClient_InitializeGlobal(), 0);

        port = FreePort();
        ASSERT_GT(port, 0);
        const std::string dir = Test_TempDir();
        config = dir + "/chrony.conf";
        log = dir + "/chronyd.log";
        ASSERT_TRUE(Test_WriteFile(config, "port " + std::to_string(port) +
                                               "\n"
                                               "bindaddress 127.0.0.1\n"
                                               "local stratum 8\n"
                                               "allow 127.0.0.1\n"
                                               "cmdport 0\n"
                                               "bindcmdaddress /\n"
                                               "pidfile " + dir + "/chronyd.pid\n"
                                               "driftfile " + dir + "/chrony.drift\n"));
        // -d: in the foreground, its log on standard error; -x: the
        // machine's clock is never touched.
        ASSERT_TRUE(UdpTest_Start(&chrony, {kChronyd, "-d", "-x", "-f", config}, log));
        bool serving = false;
        for (int i = 0; i < 50 && !serving; i++)
            serving = Probe(port, 200);
        ASSERT_TRUE(serving) << Test_ReadFile(log);
    }
    void TearDown() override
    {
        UdpTest_Stop(&chrony);
        NTPClient_DisposeGlobal();
        StateMachineWorker_Dispose();
        NTPClient_SetServer("pool.ntp.org", 123);
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore);
    }

    UdpTestProcess chrony;
    uint16_t port = 0;
    std::string config, log;
    int32_t liveBefore = 0;
};

TEST_F(NTPClientChronyTest, TheServerTimeReachesTheCallbackAndNoClockIsSet)
{
    const uint32_t steps = g_PlatformClockSteps.count;
    ASSERT_EQ(NTPClient_SetServer("127.0.0.1", port), 0);
    Calls calls;
    ASSERT_EQ(NTPClient_Get(nullptr, &calls, Callback), 0);
    for (int i = 0; i < 100 && calls.count == 0; i++) {
        if (g_NTPClient->state == NTPClient_State_Waiting) {
            pollfd p = {Socket_GetFD(g_NTPClient->udp->socket), POLLIN, 0};
            poll(&p, 1, 100);
        }
        StateMachineWorker_Work(nullptr);
    }
    ASSERT_EQ(calls.count, 1);
    EXPECT_EQ(calls.status, NTPClient_Status_Reply);
    EXPECT_GT(calls.time, k2024Ms);
    EXPECT_EQ(calls.time % 1000, 0u);  // whole seconds: the fraction is dropped

    // Python's reading of the same server, right after ours.
    const std::string program =
        "import socket, struct, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.settimeout(5)\n"
        "s.sendto(b'\\x1b' + bytes(47), ('127.0.0.1', int(sys.stdin.read())))\n"
        "d = s.recv(100)\n"
        "sec, frac = struct.unpack('!II', d[40:48])\n"
        "print(int(((sec - 2208988800) + frac / 2**32) * 1000))\n";
    std::string out = Test_RunPython(program, std::to_string(port));
    ASSERT_FALSE(out.empty());
    const uint64_t reference = std::strtoull(out.c_str(), nullptr, 10);
    const int64_t difference = (int64_t)reference - (int64_t)calls.time;
    EXPECT_GE(difference, 0) << reference << " " << calls.time;  // ours came first and lost its fraction
    EXPECT_LT(difference, 5000) << reference << " " << calls.time;

    // Nothing was set: neither by the client nor by chrony, which runs
    // without control of the clock.
    EXPECT_EQ(g_PlatformClockSteps.count, steps);
    EXPECT_NE(Test_ReadFile(log).find("Disabled control of system clock"), std::string::npos) << Test_ReadFile(log);
    for (int i = 0; i < 3; i++)
        StateMachineWorker_Work(nullptr);
    EXPECT_EQ(g_NTPClient->state, NTPClient_State_Idle);
}

}  // namespace

// ctest-labels: netns
// A logic stack of a datagram link and a network block receives the
// protocol's "UTC" time broadcasts on a private network: two network
// namespaces made by the test and joined by a veth pair. The test process
// itself enters side b (where its sockets open on the first pass); the
// independent Python sender (tests/peers/udp_frame_peer.py with the framer
// and the network header writer of tests/peers) broadcasts from side a.
// Nothing leaves the two namespaces.

#include "Libs/Logics/Blocks/Communication/CommunicationBlocks.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <string>
#include <vector>

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/UDP/UDPFramedLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "tests/Libs/wCom/wComFramesPeer.h"
#include "tests/peers/udp_Peers.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

namespace {

using H = LogicHarness;

constexpr uint16_t kPort = 42425;
const std::string kPeer = VESK_SOURCE_DIR "/tests/peers/udp_frame_peer.py";
const std::string kNetPrelude =
    "import sys\nsys.path.insert(0, '" VESK_SOURCE_DIR "/tests/peers')\nimport wcom_network as wn\n";

// The datagram of a "UTC" broadcast of ms (form 2) as the peer writes it.
std::string UTCDatagramHex(uint64_t ms)
{
    char payload[32];
    snprintf(payload, sizeof payload, "02%016" PRIx64, ms);
    std::string body = wComFramesPeer::Unhex(wComFramesPeer::Trim(Test_RunPython(
        kNetPrelude + "print(wn.encode({'type': 1, 'sequence': ['UI64', 0], 'method': ['STRING', 'UTC'], "
                      "'payload': '" + std::string(payload) + "'}).hex())\n")));
    return wComFramesPeer::Hex(wComFramesPeer::PeerEncode(0xFF, body));
}

class CommunicationNetnsTest : public LogicTest {
protected:
    void SetUp() override
    {
        LogicTest::SetUp();
        LogicsClock_ResetGuard();
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root (CI runs as root)";
        if (UdpTest_Ip().empty())
            TEST_PEER_MISSING() << "iproute2's ip is not installed (Debian package iproute2)";
        std::string why;
        if (!UdpTest_MakePair(&ns_, "vesk-logic-" + std::to_string(getpid()), true, &why))
            GTEST_SKIP() << "cannot make network namespaces: " << why;
        // This process is one test; it stays in side b to its end.
        int fd = open(("/run/netns/" + ns_.b).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
        close(fd);
    }
    void TearDown() override
    {
        UdpTest_Stop(&sender_);
        LogicTest::TearDown();
        UdpTest_DeleteNetns(&ns_);
    }
    void Turn()
    {
        PlatformClock_Advance(10);
        uint64_t now = SystemMonotonicMS(nullptr);
        h.Step((double)now / 1000.0, -1);
        (void)StateMachineWorker_Work(&now);
    }
    bool Send(const std::string &hex)
    {
        std::vector<std::string> argv = {UdpTest_Ip(), "netns", "exec", ns_.a, VESK_PYTHON, kPeer, "send",
                                         "--to", "255.255.255.255", "--port", std::to_string(kPort),
                                         "--bind", "10.200.1.1", hex};
        UdpTest_Stop(&sender_);
        sender_ = UdpTestProcess();
        return UdpTest_Start(&sender_, argv, Test_TempDir() + "/sender.log") && UdpTest_WaitExit(&sender_, 10000) &&
               sender_.status == 0;
    }
    UdpTestNetns ns_;
    UdpTestProcess sender_;
};

TEST_F(CommunicationNetnsTest, ANetworkBlockOnAUDPDataLinkTakesTimeBroadcasts)
{
    ASSERT_EQ(0, h.Load(H::Document(
                     H::BlockObject(1, 1114, "\"constant\": {\"Port\": " + std::to_string(kPort) + "}") + "," +
                     H::BlockObject(2, 1121, "\"input\": [" + H::Wire("NETWORK_LINE", "Network", 1, "Network") + "]"))));
    auto *u = h.Instance<Logics_UDPDataLink>(1);
    ASSERT_NE(u->broadcast, nullptr);
    for (int i = 0; i < 20 && u->broadcast->state != UDPFramedLink_State_Receive; i++)
        Turn();
    ASSERT_EQ(u->broadcast->state, UDPFramedLink_State_Receive);

    PlatformClock_SetWall(SystemTime_EarliestMS() + 86400000);
    g_SystemTimeMS_IsSet = 0;
    const uint64_t offered = SystemTimeMS(nullptr) + 86400000;
    ASSERT_TRUE(Send(UTCDatagramHex(offered))) << sender_.output << Test_ReadFile(Test_TempDir() + "/sender.log");
    for (int i = 0; i < 500 && !g_SystemTimeMS_IsSet; i++) {
        pollfd p = {u->broadcast->rxSocket, POLLIN, 0};
        poll(&p, 1, 10);
        Turn();
    }
    ASSERT_EQ(g_SystemTimeMS_IsSet, 1);
    EXPECT_NEAR((double)SystemTimeMS(nullptr), (double)offered, 10000.0);

    // A second broadcast within the hour does not move the set clock.
    const uint64_t before = SystemTimeMS(nullptr);
    ASSERT_TRUE(Send(UTCDatagramHex(before + 120000)));
    const uint32_t applied = h.Instance<Logics_wComNetwork>(2)->network->utc.count;
    for (int i = 0; i < 100; i++) {
        pollfd p = {u->broadcast->rxSocket, POLLIN, 0};
        poll(&p, 1, 10);
        Turn();
        if (H::Logged("UTC broadcast refused") > 0)
            break;
    }
    EXPECT_EQ(1, H::Logged("UTC broadcast refused"));
    EXPECT_EQ(h.Instance<Logics_wComNetwork>(2)->network->utc.count, applied);
    EXPECT_LT(SystemTimeMS(nullptr), before + 60000);
}

}  // namespace

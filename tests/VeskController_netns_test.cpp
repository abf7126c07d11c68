// ctest-labels: netns
// The controller's MAC address from the kernel: a network namespace made by
// the test holds a dummy interface named eth0 with a set hardware address,
// and a forked copy of the test that has entered it asks for it with no
// platform root set, as the unit does. A second namespace holds no eth0 at
// all: there the controller's init ends the process with exit code 1.

#include "VeskController.h"

#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "tests/peers/udp_Peers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string MacText(const uint8_t mac[6])
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

class VeskControllerNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root (CI runs as root)";
        if (UdpTest_Ip().empty())
            TEST_PEER_MISSING() << "iproute2's ip is not installed (Debian package iproute2)";
    }

    // Makes a namespace with only its loopback device. False (with the
    // reason) when the machine cannot make one.
    bool MakeNamespace(const std::string &name, std::string *why)
    {
        std::string out;
        if (UdpTest_Run({UdpTest_Ip(), "netns", "add", name}, &out) != 0) {
            *why = "ip netns add " + name + " failed: " + out;
            return false;
        }
        ns.names.push_back(name);
        return true;
    }

    // Runs ip inside a namespace; false with the output in *why.
    bool Ip(const std::string &name, const std::vector<std::string> &args, std::string *why)
    {
        std::string out;
        if (UdpTest_IpIn(name, args, &out) == 0)
            return true;
        *why = "ip";
        for (const std::string &a : args)
            *why += " " + a;
        *why += " failed: " + out;
        return false;
    }

    UdpTestNetns ns;
};

TEST_F(VeskControllerNetns, TheKernelGivesEth0sHardwareAddress)
{
    const std::string name = "vc" + std::to_string(getpid()) + "-mac";
    std::string why;
    if (!MakeNamespace(name, &why))
        GTEST_SKIP() << "cannot make network namespaces: " << why;
    // A dummy interface, or, on a kernel without the dummy driver, one end
    // of a veth pair whose other end stays in the namespace too.
    if (!Ip(name, {"link", "add", "eth0", "type", "dummy"}, &why)) {
        ASSERT_TRUE(Ip(name, {"link", "add", "eth0", "type", "veth", "peer", "name", "eth0peer"}, &why)) << why;
        ASSERT_TRUE(Ip(name, {"link", "add", "abcdefghijklmno", "type", "veth", "peer", "name", "longpeer"}, &why))
            << why;
    } else {
        ASSERT_TRUE(Ip(name, {"link", "add", "abcdefghijklmno", "type", "dummy"}, &why)) << why;
    }
    ASSERT_TRUE(Ip(name, {"link", "set", "eth0", "address", "02:5e:10:20:30:4f"}, &why)) << why;
    ASSERT_TRUE(Ip(name, {"link", "set", "abcdefghijklmno", "address", "0a:00:00:00:00:0f"}, &why)) << why;

    UdpTestProcess child;
    ASSERT_TRUE(UdpTest_Fork(&child, name, [](int out) {
        // The unit's own path: no platform root, the kernel answers.
        Platform_SetRoot("");
        std::string report;
        struct {
            const char *label;
            const char *name;
        } asks[] = {{"eth0", "eth0"}, {"long", "abcdefghijklmnopqrstuvwxyz"}, {"none", "eth9"}, {"lo", "lo"}};
        for (const auto &ask : asks) {
            uint8_t mac[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
            int r = get_mac_address(ask.name, mac);
            report += std::string(ask.label) + "=" + std::to_string(r) + " " + MacText(mac) + "\n";
        }
        return UdpTest_WriteAll(out, report) ? 0 : 3;
    }));
    ASSERT_TRUE(UdpTest_WaitExit(&child, 20000));
    EXPECT_EQ(child.status, 0) << child.output;

    EXPECT_EQ(UdpTest_Lines(&child, "eth0="), std::vector<std::string>{"0 02:5e:10:20:30:4f"});
    // Names are cut to the kernel's 15 characters.
    EXPECT_EQ(UdpTest_Lines(&child, "long="), std::vector<std::string>{"0 0a:00:00:00:00:0f"});
    // No such interface: -1, the area untouched.
    EXPECT_EQ(UdpTest_Lines(&child, "none="), std::vector<std::string>{"-1 ee:ee:ee:ee:ee:ee"});
    EXPECT_EQ(UdpTest_Lines(&child, "lo="), std::vector<std::string>{"0 00:00:00:00:00:00"});
}

// Every line the child logs, straight to the pipe (it never gets to return).
int s_LogFd = -1;
void PipeLine(VLog_Sink *, const VLog_Record *record)
{
    UdpTest_WriteAll(s_LogFd, std::string("log ") + (record->tag ? record->tag : "-") + "|" + record->text + "\n");
}
VLog_Sink s_PipeSink = {
    .name = "pipe",
    .minimumLevel = VLOG_TRC,
    .write = PipeLine,
    .flush = nullptr,
    .next = nullptr,
};

TEST_F(VeskControllerNetns, WithoutEth0TheControllerExitsWithCodeOne)
{
    const std::string name = "vc" + std::to_string(getpid()) + "-none";
    std::string why;
    if (!MakeNamespace(name, &why))
        GTEST_SKIP() << "cannot make network namespaces: " << why;

    // The platform root stays: nothing of the machine's /etc is touched, and
    // the root holds no eth0 address file either.
    UdpTestProcess child;
    ASSERT_TRUE(UdpTest_Fork(&child, name, [](int out) {
        s_LogFd = out;
        VLog_Initialize();
        VLog_AddSink(&s_PipeSink);
        UdpTest_WriteAll(out, "init\n");
        int r = VeskController_Init(nullptr);
        UdpTest_WriteAll(out, "returned " + std::to_string(r) + "\n");
        return 0;
    }));
    ASSERT_TRUE(UdpTest_WaitExit(&child, 20000));
    // status: the exit code (-1 when it did not exit by itself).
    EXPECT_EQ(child.status, 1) << child.output;
    EXPECT_EQ(UdpTest_Lines(&child, "init").size(), 1u);
    EXPECT_TRUE(UdpTest_Lines(&child, "returned").empty()) << child.output;
    EXPECT_EQ(UdpTest_Lines(&child, "log VeskController|Failed to get MAC from eth0."),
              std::vector<std::string>{""})
        << child.output;
}

}  // namespace

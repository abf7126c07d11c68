// ctest-labels: netns
// The framed UDP links between two units on a private network: two network
// namespaces made by the test and joined by a veth pair (10.200.1.1 and
// 10.200.1.2), each unit a forked copy of the test that has entered its
// namespace. Broadcasts and multicasts stay on that veth: the namespaces hold
// nothing else but their loopback devices. A Python stand-in controller
// (tests/peers/udp_frame_peer.py) reads and writes the datagrams on its own.

#include "Libs/UDP/UDPBroadcast.h"
#include "Libs/UDP/UDPMulticast.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComNetwork.h"
#include "tests/peers/udp_Peers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jansson.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A fixed port is enough because every socket here is opened inside a namespace of the test's own,
// so both units can use the same number at once.
constexpr uint16_t kPort = 42424;
constexpr const char *kGroup = "239.255.42.99";
constexpr const char *kAddressA = "10.200.1.1";
constexpr const char *kAddressB = "10.200.1.2";
const std::string kPeer = VESK_SOURCE_DIR "/tests/peers/udp_frame_peer.py";

// One row of functions per link type, so the same test bodies run for each. Tests and forked units
// pass rows around by pointer, so a row has to outlive the test; the two below have static
// storage.
struct Kind {
    const char *name;
    int (*Initialize)(UDPFramedLink *, const char *, uint16_t);
    void (*Work)(UDPFramedLink *, void *, uint64_t);
    void (*Dispose)(UDPFramedLink *);
    // Takes void * so that NetworkUnit can plug it straight into the network layer's lower side,
    // with the link as its user pointer.
    int (*GetMaxSize)(void *, ComMessage *);
    const char *destination;  // where its datagrams go
    bool multicast;
};

const Kind kMulticast = {"Multicast", UDPMulticast_Initialize, UDPMulticast_Work, UDPMulticast_Dispose,
                         UDPMulticast_GetMaxSize, kGroup, true};
const Kind kBroadcast = {"Broadcast", UDPBroadcast_Initialize, UDPBroadcast_Work, UDPBroadcast_Dispose,
                         UDPBroadcast_GetMaxSize, "255.255.255.255", false};

// ---- one unit in a forked child ------------------------------------------------------------------

std::vector<std::string> s_log;

// Registered by the fixture before any fork, so each child inherits the sink but appends to its
// own copy of s_log. The parent sees a child's lines only through the LOG lines the child prints.
void CaptureLine(VLog_Sink *, const VLog_Record *record)
{
    s_log.push_back(std::string(record->tag) + " " + record->text);
}

std::string Hex(const std::string &bytes)
{
    return UdpTest_Hex((const uint8_t *)bytes.data(), bytes.size());
}

// Fills n bytes from a fixed formula, so parent and child can work out the same body without
// passing it on. Body(3, 2) is 13, 24, 35, that is 0D 18 23 in hex. The seed shifts the pattern,
// which keeps bodies of equal length apart.
std::string Body(size_t n, int seed)
{
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++)
        out[i] = (char)((i * 11 + seed * 5 + 3) & 0xFF);
    return out;
}

// The bodies every test carries: the frame sizes of the format (a 5-byte
// datagram, and 8, 207 and 507 bytes).
const std::vector<std::string> &Bodies()
{
    // Count and order matter elsewhere: "SENT 4", "--count 4" and "SENT 6" are written out in the
    // tests, and the bad-frame test picks entries 1 and 2 by position.
    static const std::vector<std::string> bodies = {"", Body(1, 1), Body(200, 2), Body(500, 3)};
    return bodies;
}

// Stands in for the layer above the link. The link pulls from outgoing through ChildNext and
// pushes into received through ChildReceived; sent is the index of the next body to hand out.
struct ChildUpper {
    std::vector<std::string> outgoing;
    size_t sent = 0;
    std::vector<std::string> received;
};

// Returns 1 when message holds a body to send and 0 when there is nothing to send, which is also
// the answer while outgoing is still empty.
int ChildNext(void *user, ComMessage *message, uint64_t)
{
    ChildUpper *u = static_cast<ChildUpper *>(user);
    if (u->sent >= u->outgoing.size())
        return 0;
    // The index moves on as the body is taken, so sent counts bodies handed to the link, not
    // datagrams seen on the wire.
    const std::string &body = u->outgoing[u->sent++];
    return Buffer_AddBuffer(&message->body, body.data(), (uint32_t)body.size()) == 0 ? 1 : 0;
}

int ChildReceived(void *user, ComMessage *message, uint64_t)
{
    ChildUpper *u = static_cast<ChildUpper *>(user);
    // Built from pointer and length, since a body may be empty or hold zero bytes: byte 185 of the
    // 200-byte body is (185 * 11 + 13) & 0xFF = 0.
    u->received.push_back(std::string((const char *)message->body.readPtr, message->body.unread));
    return 1;
}

// Steps the link until it has opened both sockets. False (with a line on out)
// when it does not get there.
bool Open(const Kind *kind, UDPFramedLink *link, uint64_t *now, int out)
{
    // At most ten steps, each with a clock value one higher than the last; from 1000 the first
    // step sees 1001. The state is tested before each step, so an open link is not stepped again.
    for (int i = 0; i < 10 && link->state != UDPFramedLink_State_Receive; i++)
        kind->Work(link, nullptr, ++*now);
    if (link->state == UDPFramedLink_State_Receive)
        return true;
    // Written at once because the caller returns without composing a report; the line then shows
    // up in the output the parent prints with its failed assertion.
    UdpTest_WriteAll(out, "OPENFAIL state " + std::to_string(link->state) + " kind " +
                              std::to_string(link->errorKind) + " " + strerror(link->errorNumber) + "\n");
    return false;
}

// Steps the link until every outgoing body is sent and `expect` bodies came
// in, polling its receiving socket (at most 10 ms at a time, 5 s in all)
// while there is nothing to send.
void Run(const Kind *kind, UDPFramedLink *link, ChildUpper *upper, size_t expect, uint64_t *now)
{
    // Only a poll that times out counts as idle, so the limit is 500 * 10 ms = 5 s of silence in
    // total. Steps that send or find a datagram waiting do not use it up.
    for (int idle = 0; idle < 500;) {
        // With expect 0 the loop ends right after the step in which the last body was taken, so a
        // pure sender does not wait for anything.
        if (upper->sent >= upper->outgoing.size() && upper->received.size() >= expect)
            break;
        if (upper->sent >= upper->outgoing.size() && link->state == UDPFramedLink_State_Receive) {
            // The poll just waits; the datagram stays in the socket for the Work call below to
            // read.
            pollfd p = {link->rxSocket, POLLIN, 0};
            if (poll(&p, 1, 10) == 0)
                idle++;
        }
        kind->Work(link, nullptr, ++*now);
    }
}

// One unit: a link that sends `send` and waits for `expect` bodies; prints
// "OPEN", then "BODY <hex>" per body received, "SENT <n>" and "LOG <line>".
int Unit(const Kind *kind, const std::vector<std::string> &send, size_t expect, int out)
{
    // The fork copied whatever the parent had captured so far; clearing leaves only this unit's
    // lines for the report.
    s_log.clear();
    UDPFramedLink link;
    // Exit status 2 means the link could not be initialized and 3 that it did not open, so the
    // parent's status check tells the two apart.
    if (kind->Initialize(&link, kind->multicast ? kGroup : "", kPort) != 0)
        return 2;
    ChildUpper upper;
    // The link keeps a bare pointer to upper, so upper has to stay in place for as long as the
    // link is stepped.
    link.upper.user = &upper;
    link.upper.NextMessage = ChildNext;
    link.upper.MessageReceived = ChildReceived;
    uint64_t now = 1000;
    if (!Open(kind, &link, &now, out))
        return 3;
    // The parent waits for this line before it starts a sender. UDP does not keep datagrams for a
    // socket that is not bound yet, so an earlier start could lose the first ones.
    UdpTest_WriteAll(out, "OPEN\n");
    // Filled in after the link has opened; until then ChildNext has nothing to give.
    upper.outgoing = send;
    Run(kind, &link, &upper, expect, &now);
    std::string report;
    for (const std::string &b : upper.received)
        report += "BODY " + Hex(b) + "\n";
    report += "SENT " + std::to_string(upper.sent) + "\n";
    for (const std::string &l : s_log)
        report += "LOG " + l + "\n";
    // Sent before Dispose, so the LOG lines cover opening and running but not the shutdown.
    UdpTest_WriteAll(out, report);
    kind->Dispose(&link);
    // Also reached when Run gave up waiting. Missing bodies show in the parent's comparison of the
    // BODY lines, not in the exit status.
    return 0;
}

// ---- fixture --------------------------------------------------------------------------------------------

int s_TestCounter = 0;

// Gives each test two joined namespaces and up to three processes: units a and b, and the Python
// peer. GoogleTest calls TearDown even when SetUp skips or fails, so the cleanup there also runs
// with processes that were never started and namespaces that were never made.
class UDPFramedLinkNetnsTest : public ::testing::TestWithParam<const Kind *> {
protected:
    void SetUp() override
    {
        kind = GetParam();
        ASSERT_EQ(VLog_Initialize(), 0);
        VLog_AddSink(&sink);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root (CI runs as root)";
        if (UdpTest_Ip().empty())
            TEST_PEER_MISSING() << "iproute2's ip is not installed (Debian package iproute2)";
        std::string why;
        // The process id keeps parallel test runs apart and the counter keeps tests within one run
        // apart: the first test of process 812 gets "vesk-udp-812-1".
        const std::string prefix = "vesk-udp-" + std::to_string(getpid()) + "-" + std::to_string(++s_TestCounter);
        if (!UdpTest_MakePair(&ns, prefix, routes, &why))
            GTEST_SKIP() << "cannot make network namespaces: " << why;
    }
    void TearDown() override
    {
        // Processes go before the namespaces, because a namespace lives on, even without its name,
        // while a process is still inside it.
        for (UdpTestProcess *p : {&a, &b, &peer})
            UdpTest_Stop(p);
        UdpTest_DeleteNetns(&ns);
        StateMachineWorker_Dispose();
        VLog_Shutdown();
    }
    // Runs the Python stand-in inside a namespace.
    std::vector<std::string> PeerArgv(const std::string &netns, const std::vector<std::string> &args)
    {
        // "ip netns exec" enters the namespace and then runs the interpreter there, so the script
        // needs no namespace code of its own.
        std::vector<std::string> argv = {UdpTest_Ip(), "netns", "exec", netns, VESK_PYTHON, kPeer};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // What the BODY lines should hold, in sending order. The first entry is an empty string,
    // matching a "BODY " line with nothing after it.
    std::vector<std::string> ExpectedBodies() const
    {
        std::vector<std::string> out;
        for (const std::string &b : Bodies())
            out.push_back(Hex(b));
        return out;
    }

    const Kind *kind = nullptr;
    // Handed to UdpTest_MakePair during SetUp, so a derived fixture has to change it before
    // calling the base SetUp.
    bool routes = true;
    VLog_Sink sink{"capture", VLOG_TRC, CaptureLine, nullptr, nullptr};
    UdpTestNetns ns;
    UdpTestProcess a, b, peer;
};

// ---- link to link ----------------------------------------------------------------------------------------

TEST_P(UDPFramedLinkNetnsTest, FramesCrossBetweenTwoUnits)
{
    // A local copy lets the lambdas capture the pointer by value instead of capturing the fixture.
    const Kind *k = kind;
    const size_t count = Bodies().size();
    // The receiver starts first, sends nothing and waits for four bodies; the sender below expects
    // none and so finishes on its own.
    ASSERT_TRUE(UdpTest_Fork(&b, ns.b, [k, count](int out) { return Unit(k, {}, count, out); }));
    ASSERT_TRUE(UdpTest_WaitLine(&b, "OPEN", 5000, nullptr)) << b.output;
    ASSERT_TRUE(UdpTest_Fork(&a, ns.a, [k](int out) { return Unit(k, Bodies(), 0, out); }));
    ASSERT_TRUE(UdpTest_WaitExit(&a, 10000)) << a.output;
    EXPECT_EQ(a.status, 0) << a.output;
    EXPECT_EQ(UdpTest_Lines(&a, "SENT "), std::vector<std::string>{"4"});
    ASSERT_TRUE(UdpTest_WaitExit(&b, 10000)) << b.output;
    EXPECT_EQ(b.status, 0) << b.output;
    // Comparing whole lists also catches a body that is repeated, missing or out of order.
    EXPECT_EQ(UdpTest_Lines(&b, "BODY "), ExpectedBodies());
    EXPECT_TRUE(UdpTest_Lines(&b, "LOG ").empty()) << b.output;
}

// ---- against the independent reader and writer -------------------------------------------------------------

TEST_P(UDPFramedLinkNetnsTest, DatagramsAreOneFrameEachToTheRightAddress)
{
    // The count has to equal Bodies().size(), since the listener's exit is awaited below.
    std::vector<std::string> args = {"listen", "--port", std::to_string(kPort), "--count", "4", "--timeout", "10"};
    // The listener joins the group on unit B's address because it runs in B's namespace.
    if (kind->multicast)
        args.insert(args.end(), {"--group", kGroup, "--iface", kAddressB});
    ASSERT_TRUE(UdpTest_Start(&peer, PeerArgv(ns.b, args), Test_TempDir() + "/peer.log"));
    ASSERT_TRUE(UdpTest_WaitLine(&peer, "READY", 10000, nullptr))
        << peer.output << Test_ReadFile(Test_TempDir() + "/peer.log");

    const Kind *k = kind;
    ASSERT_TRUE(UdpTest_Fork(&a, ns.a, [k](int out) { return Unit(k, Bodies(), 0, out); }));
    ASSERT_TRUE(UdpTest_WaitExit(&a, 10000)) << a.output;
    EXPECT_EQ(a.status, 0) << a.output;
    ASSERT_TRUE(UdpTest_WaitExit(&peer, 15000)) << peer.output;

    std::vector<std::string> lines = UdpTest_Lines(&peer, "DGRAM ");
    ASSERT_EQ(lines.size(), Bodies().size()) << peer.output;
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(i);
        json_error_t error;
        json_t *d = json_loads(lines[i].c_str(), 0, &error);
        ASSERT_NE(d, nullptr) << lines[i];
        EXPECT_STREQ(json_string_value(json_object_get(d, "to")), kind->destination);
        const size_t n = Bodies()[i].size();
        // An empty body gives the bare 5 bytes; any other adds itself and two more, so 1, 200 and
        // 500 bytes become 8, 207 and 507.
        EXPECT_EQ(json_integer_value(json_object_get(d, "length")), (json_int_t)(n == 0 ? 5 : n + 7));
        json_t *frames = json_object_get(d, "frames");
        ASSERT_EQ(json_array_size(frames), 1u) << lines[i];
        json_t *f = json_array_get(frames, 0);
        EXPECT_EQ(json_integer_value(json_object_get(f, "kind")), 255);
        EXPECT_STREQ(json_string_value(json_object_get(f, "body")), Hex(Bodies()[i]).c_str());
        // The values fetched with json_object_get and json_array_get are borrowed from d, so this
        // one release covers them and has to come after their last use.
        json_decref(d);
    }
}

// The receiver is a real link, but every frame comes from the Python script, so an error shared by
// the link's own sending and receiving code cannot hide. The bad datagrams sit between good ones
// to show that the link carries on after each.
TEST_P(UDPFramedLinkNetnsTest, GoodFramesFromAnotherSenderGoUpAndBadOnesAreDropped)
{
    const Kind *k = kind;
    const size_t count = Bodies().size();
    ASSERT_TRUE(UdpTest_Fork(&b, ns.b, [k, count](int out) { return Unit(k, {}, count, out); }));
    ASSERT_TRUE(UdpTest_WaitLine(&b, "OPEN", 5000, nullptr)) << b.output;

    // Frames written by the independent framer; a cut one and one with a
    // changed body byte in between.
    std::vector<std::string> datagrams;
    for (const std::string &body : Bodies()) {
        std::string out;
        ASSERT_EQ(UdpTest_Run({VESK_PYTHON, kPeer, "frame", Hex(body)}, &out), 0) << out;
        // The script prints the frame as hex text; the trailing newline has to go because the text
        // becomes a command-line argument later.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        datagrams.push_back(out);
    }
    std::string broken = datagrams[2];
    // Two hex digits make a byte, so character 20 is the high digit of byte 10. Swapping to '1' or
    // '0' always changes it and leaves the length as it was.
    broken[20] = broken[20] == '0' ? '1' : '0';
    // Inserting at 2 before inserting at 1 keeps datagrams[1] the one-byte frame when it is cut
    // below. The final order is empty, cut, 1 byte, broken, 200 bytes, 500 bytes: six datagrams.
    datagrams.insert(datagrams.begin() + 2, broken);
    datagrams.insert(datagrams.begin() + 1, datagrams[1].substr(0, 8));  // 4 bytes

    std::vector<std::string> args = {"send", "--to", kind->destination, "--port", std::to_string(kPort), "--bind",
                                     kAddressA};
    args.insert(args.end(), datagrams.begin(), datagrams.end());
    std::string out;
    ASSERT_EQ(UdpTest_Run(PeerArgv(ns.a, args), &out), 0) << out;
    EXPECT_EQ(out, "SENT 6\n");

    ASSERT_TRUE(UdpTest_WaitExit(&b, 10000)) << b.output;
    EXPECT_EQ(b.status, 0) << b.output;
    EXPECT_EQ(UdpTest_Lines(&b, "BODY "), ExpectedBodies());
    const std::string tag = kind->multicast ? "UDPMulticast " : "UDPBroadcast ";
    // One line per bad datagram, in sending order: the 4-byte piece is shorter than the smallest
    // frame of 5, and the altered one has its full length but fails the body check.
    EXPECT_EQ(UdpTest_Lines(&b, "LOG "), (std::vector<std::string>{tag + "Read size error (4)!", tag + "CRC_BODY ERROR!"}));
}

// ---- protocol messages over the network layer ------------------------------------------------------------------

struct NetUpper {
    // NetNext asks this layer how much payload fits, so it has to be set before the link is
    // stepped.
    wComNetwork *network = nullptr;
    std::vector<std::string> methods;  // to send
    size_t sent = 0;
    std::vector<std::string> received;  // "method payload-hex"
};

int NetNext(void *user, ComMessage *message, uint64_t)
{
    NetUpper *u = static_cast<NetUpper *>(user);
    if (u->sent >= u->methods.size())
        return 0;
    // The method goes in before the size is asked for, because the room left depends on the header
    // that carries it. On failure sent stays put and the same method is tried at the next call.
    if (ComMessage_SetMethodString(message, u->methods[u->sent].c_str()) != 0)
        return 0;
    // Counted before the payload is made, so seeds start at 1: "Ping" gets Body(room, 1) and
    // "Discover" Body(room, 2). The test's check relies on the same numbering.
    u->sent++;
    // As a transport would: as much payload as the layers below leave room for.
    int room = wComNetwork_GetMaxSize(u->network, message);
    // A negative room is raised to 0 first, since casting it to size_t would ask for an enormous
    // string.
    std::string payload = Body((size_t)(room > 0 ? room : 0), (int)u->sent);
    return Buffer_AddBuffer(&message->body, payload.data(), (uint32_t)payload.size()) == 0 ? 1 : 0;
}

int NetReceived(void *user, ComMessage *message, uint64_t)
{
    NetUpper *u = static_cast<NetUpper *>(user);
    // Starts empty, so a message whose method is not a string is reported with a blank name rather
    // than with stray bytes.
    char method[ComMessage_METHOD_MAX + 1] = "";
    if (message->method.type == ComValue_Type_STRING)
        snprintf(method, sizeof method, "%s", message->method.value.string);
    u->received.push_back(std::string(method) + " " +
                          Hex(std::string((const char *)message->body.readPtr, message->body.unread)));
    return 1;
}

// A unit with the network layer over its link, wired as the owner of a link
// wires it.
int NetworkUnit(const Kind *kind, const std::vector<std::string> &methods, size_t expect, int out)
{
    UDPFramedLink link;
    if (kind->Initialize(&link, kind->multicast ? kGroup : "", kPort) != 0)
        return 2;
    wComNetwork network;
    wComNetwork_Initialize(&network);
    NetUpper upper;
    upper.network = &network;
    upper.methods = methods;
    network.upper.user = &upper;
    network.upper.NextMessage = NetNext;
    network.upper.MessageReceived = NetReceived;
    // The network layer needs the link below it just for its size limit; messages themselves are
    // pulled and pushed by the link through link.upper.
    network.lower.user = &link;
    network.lower.GetMaxSize = kind->GetMaxSize;
    link.upper.user = &network;
    link.upper.NextMessage = wComNetwork_NextMessage;
    link.upper.MessageReceived = wComNetwork_MessageReceived;

    uint64_t now = 1000;
    if (!Open(kind, &link, &now, out))
        return 3;
    UdpTest_WriteAll(out, "OPEN\n");
    // The same loop and 5 s idle limit as Run, on a NetUpper instead of a ChildUpper.
    for (int idle = 0; idle < 500;) {
        if (upper.sent >= upper.methods.size() && upper.received.size() >= expect)
            break;
        if (upper.sent >= upper.methods.size() && link.state == UDPFramedLink_State_Receive) {
            pollfd p = {link.rxSocket, POLLIN, 0};
            if (poll(&p, 1, 10) == 0)
                idle++;
        }
        kind->Work(&link, nullptr, ++now);
    }
    std::string report;
    for (const std::string &r : upper.received)
        report += "MSG " + r + "\n";
    UdpTest_WriteAll(out, report);
    kind->Dispose(&link);
    return 0;
}

TEST_P(UDPFramedLinkNetnsTest, ProtocolMessagesFillTheDefault200Bytes)
{
    const Kind *k = kind;
    ASSERT_TRUE(UdpTest_Fork(&b, ns.b, [k](int out) { return NetworkUnit(k, {}, 2, out); }));
    ASSERT_TRUE(UdpTest_WaitLine(&b, "OPEN", 5000, nullptr)) << b.output;
    ASSERT_TRUE(UdpTest_Fork(&a, ns.a, [k](int out) { return NetworkUnit(k, {"Ping", "Discover"}, 0, out); }));
    ASSERT_TRUE(UdpTest_WaitExit(&a, 10000)) << a.output;
    ASSERT_TRUE(UdpTest_WaitExit(&b, 10000)) << b.output;
    EXPECT_EQ(b.status, 0) << b.output;

    // The payload the sender made is what the network layer left of the
    // link's 200 bytes; the receiver sees method and payload unchanged.
    std::vector<std::string> got = UdpTest_Lines(&b, "MSG ");
    ASSERT_EQ(got.size(), 2u) << b.output;
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        const std::string method = i == 0 ? "Ping" : "Discover";
        // rfind with start 0 can match only at the beginning, which makes it a prefix test.
        ASSERT_EQ(got[i].rfind(method + " ", 0), 0u) << got[i];
        ComMessage probe;
        ComMessage_Clear(&probe);
        // The probe repeats the type and method of the message under test so that its header size
        // is the one to subtract; a 12-byte header, say, would leave 200 - 12 = 188 payload bytes.
        probe.type = ComMessage_Type_UnAck;
        ASSERT_EQ(ComMessage_SetMethodString(&probe, method.c_str()), 0);
        const int payload = 200 - wComNetwork_GetHeaderSize(&probe);
        ASSERT_GT(payload, 0);
        // Skips the method and one space, then compares with the body for seed i + 1, the number
        // NetNext had reached.
        EXPECT_EQ(got[i].substr(method.size() + 1), Hex(Body((size_t)payload, (int)i + 1)));
    }
}

INSTANTIATE_TEST_SUITE_P(UDPFramedLink, UDPFramedLinkNetnsTest, ::testing::Values(&kMulticast, &kBroadcast),
                         [](const ::testing::TestParamInfo<const Kind *> &info) { return info.param->name; });

// ---- a group that cannot be joined yet ----------------------------------------------------------------------------

class UDPMulticastNetnsTest : public UDPFramedLinkNetnsTest {
protected:
    void SetUp() override
    {
        // Has to precede the base SetUp, which builds the namespaces from this flag.
        routes = false;
        UDPFramedLinkNetnsTest::SetUp();
    }
};

// Without a route there is no interface to join the group on: the join
// fails, the link waits 4000 ms, and once a route exists it opens both
// sockets afresh.
TEST_P(UDPMulticastNetnsTest, JoinFailureWaitsFourSecondsAndReopens)
{
    const std::string veth = ns.vethA;
    // Runs in the forked child inside namespace A. It reports states as plain numbers and leaves
    // the checks to the parent, since assertions failing in the child would not reach the parent's
    // results.
    auto body = [veth](int out) {
        s_log.clear();
        UDPMulticast link;
        if (UDPMulticast_Initialize(&link, kGroup, kPort) != 0)
            return 2;
        // The clock is just this number, so the four-second wait takes no real time and both sides
        // of the deadline can be hit exactly.
        uint64_t t = 20000;
        std::string report;
        for (int i = 0; i < 3; i++) {
            UDPMulticast_Work(&link, nullptr, t);
            report += "STATE " + std::to_string(link.state) + "\n";
        }
        report += "ERROR " + std::to_string(link.errorKind) + " " + std::to_string(link.errorNumber) + "\n";
        // Reported as a distance from t: a retryAt of 24000 gives 4000.
        report += "RETRY " + std::to_string(link.retryAt - t) + "\n";
        std::string ipOut;
        // Added from within the child, so it lands in namespace A alone; with a default route the
        // kernel can pick the veth for the join.
        int r = UdpTest_Run({UdpTest_Ip(), "route", "add", "default", "dev", veth}, &ipOut);
        report += "ROUTE " + std::to_string(r) + "\n";
        // One millisecond before the deadline, at 23999, the link must still be waiting.
        UDPMulticast_Work(&link, nullptr, t + 3999);
        report += "WAITING " + std::to_string(link.state) + "\n";
        // All five steps use the same time, 24000: once the deadline is reached, reopening needs
        // further steps but no further time.
        for (int i = 0; i < 5; i++) {
            UDPMulticast_Work(&link, nullptr, t + 4000);
            report += "STATE " + std::to_string(link.state) + "\n";
        }
        report += std::string("SOCKETS ") + (link.rxSocket >= 0 && link.txSocket >= 0 ? "open" : "closed") + "\n";
        for (const std::string &l : s_log)
            report += "LOG " + l + "\n";
        UdpTest_WriteAll(out, report);
        UDPMulticast_Dispose(&link);
        return 0;
    };
    ASSERT_TRUE(UdpTest_Fork(&a, ns.a, body));
    ASSERT_TRUE(UdpTest_WaitExit(&a, 10000)) << a.output;
    EXPECT_EQ(a.status, 0) << a.output;
    // The first three states come from the failed attempt, ending in the wait (7); the other five
    // come from the steps at the deadline. The WAITING line has its own prefix and is not part of
    // this list.
    EXPECT_EQ(UdpTest_Lines(&a, "STATE "), (std::vector<std::string>{"2", "6", "7", "8", "1", "2", "3", "4"}))
        << a.output;
    EXPECT_EQ(UdpTest_Lines(&a, "ERROR "), std::vector<std::string>{"3 " + std::to_string(ENODEV)});
    EXPECT_EQ(UdpTest_Lines(&a, "RETRY "), std::vector<std::string>{"4000"});
    EXPECT_EQ(UdpTest_Lines(&a, "ROUTE "), std::vector<std::string>{"0"});
    EXPECT_EQ(UdpTest_Lines(&a, "WAITING "), std::vector<std::string>{"7"});
    EXPECT_EQ(UdpTest_Lines(&a, "SOCKETS "), std::vector<std::string>{"open"});
    // Exactly one line is expected, so neither the waiting nor the successful reopening may log
    // anything.
    EXPECT_EQ(UdpTest_Lines(&a, "LOG "),
              std::vector<std::string>{std::string("UDPMulticast UDPMulticast_State_Error: 3 (") + strerror(ENODEV) + ")"});
}

// Multicast alone, as a broadcast link has no group to join. Tests defined on the base fixture are
// not repeated for this one.
INSTANTIATE_TEST_SUITE_P(UDPMulticast, UDPMulticastNetnsTest, ::testing::Values(&kMulticast),
                         [](const ::testing::TestParamInfo<const Kind *> &info) { return info.param->name; });

}  // namespace

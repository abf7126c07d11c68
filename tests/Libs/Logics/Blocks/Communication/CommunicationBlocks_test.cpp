// Communication blocks: stacks assembled in a logic document exchange
// messages with real peers (a pty with the independent framer and network
// header reader of tests/peers, a loopback TCP listener), late wiring, the
// receive and send switches of a running link, the release of the link's
// task, the constants of the carriers and datagram links, and the guard on
// "UTC" broadcasts that logic stacks receive.

#include "Libs/Logics/Blocks/Communication/CommunicationBlocks.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/UDP/UDPFramedLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "tests/Libs/wCom/wComFramesPeer.h"
#include "tests/peers/tcp_LoopbackPeer.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using H = LogicHarness;
using namespace wComFramesPeer;

// ---- the independent network header reader and writer -----------------------------------------

const std::string kNetPrelude =
    "import sys, json\nsys.path.insert(0, '" VESK_SOURCE_DIR "/tests/peers')\nimport wcom_network as wn\n";

// A frame body of the peer: an UnAck with the method and payload.
std::string PeerBody(const std::string &method, const std::string &payload)
{
    return Unhex(Trim(Test_RunPython(kNetPrelude + "print(wn.encode({'type': 5, 'sequence': ['UI64', 7], "
                                                   "'method': ['STRING', '" +
                                         method + "'], 'payload': sys.stdin.read().strip()}).hex())\n",
                                     Hex(payload))));
}

// method|payload hex of a frame body as the peer reads it.
std::string PeerRead(const std::string &body)
{
    return Trim(Test_RunPython(kNetPrelude +
                                   "h = wn.decode(bytes.fromhex(sys.stdin.read().strip()))\n"
                                   "print('%s|%s' % (h.get('method', ['NONE', ''])[1], h['payload']))\n",
                               Hex(body)));
}

// ---- a layer above the network block, as a transport would be -----------------------------------

struct Top {
    std::vector<std::string> outgoing;  // payloads sent with the method "Ping", first first
    std::vector<std::string> received;  // method|payload of what came up

    static int Next(void *user, ComMessage *m, uint64_t)
    {
        Top *t = static_cast<Top *>(user);
        if (t->outgoing.empty())
            return 0;
        std::string p = t->outgoing.front();
        t->outgoing.erase(t->outgoing.begin());
        if (ComMessage_SetMethodString(m, "Ping") != 0 || Buffer_AddBuffer(&m->body, p.data(), (uint32_t)p.size()) != 0)
            return 0;
        return 1;
    }
    static int Received(void *user, ComMessage *m, uint64_t)
    {
        Top *t = static_cast<Top *>(user);
        std::string method = m->method.type == ComValue_Type_STRING ? m->method.value.string : "";
        std::string payload((const char *)Buffer_GetReadPtr(&m->body), m->body.unread);
        t->received.push_back(method + "|" + payload);
        return 1;
    }
    // Sits on the line as a block above would.
    void Sit(LogicsNetworkLine *line)
    {
        line->upper.user = this;
        line->upper.NextMessage = Next;
        line->upper.MessageReceived = Received;
    }
};

void WriteAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    for (int i = 0; done < bytes.size() && i < 1000; i++) {
        ssize_t r = write(fd, bytes.data() + done, bytes.size() - done);
        if (r > 0)
            done += (size_t)r;
        else
            TcpTest_Wait(fd, POLLOUT, 50);
    }
    ASSERT_EQ(done, bytes.size());
}

// The data frames (kind 255) in what the peer read, as method|payload.
std::vector<std::string> DataFrames(const std::string &stream)
{
    std::vector<std::string> out;
    for (const std::string &e : PeerDecode(stream))
        if (e.rfind("255:", 0) == 0)
            out.push_back(PeerRead(Unhex(e.substr(4))));
    return out;
}

// A stack of carrier (block 1), framing link (2) and network block (3).
std::string Stack(const std::string &carrier)
{
    return H::Document(carrier + "," +
                       H::BlockObject(2, 1112,
                                      "\"input\": [" + H::Wire("CARRIER_LINE", "Carrier", 1, "Carrier") + "]") +
                       "," +
                       H::BlockObject(3, 1121, "\"input\": [" + H::Wire("NETWORK_LINE", "Network", 2, "Network") + "]"));
}

class CommunicationTest : public LogicTest {
protected:
    void SetUp() override
    {
        LogicTest::SetUp();
        LogicsClock_ResetGuard();
    }
    void TearDown() override
    {
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
        LogicTest::TearDown();
    }
    // A raw pty pair; the carrier opens the slave by its path.
    std::string OpenPty()
    {
        char name[256] = {0};
        EXPECT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        Test_SetNonBlocking(master_);
        return name;
    }
    // One pass of the application and some main-loop passes after it, each
    // 10 ms later on the manual clock.
    void Turn(int passes = 3)
    {
        PlatformClock_Advance(10);
        uint64_t now = SystemMonotonicMS(nullptr);
        h.Step((double)now / 1000.0, -1);
        for (int i = 0; i < passes; i++)
            (void)StateMachineWorker_Work(&now);
    }
    // Turns until the condition holds, waiting on fd between turns.
    template <class F> bool TurnUntil(F done, int fd = -1, int tries = 100)
    {
        for (int i = 0; i < tries; i++) {
            if (done())
                return true;
            if (fd >= 0)
                TcpTest_Wait(fd, POLLIN, 20);
            Turn();
        }
        return done();
    }
    LogicsNetworkLine *TopLine() { return static_cast<LogicsNetworkLine *>(h.Output(3, "NETWORK_LINE", "Network")); }
    Logics_wComDataLink *Link() { return h.Instance<Logics_wComDataLink>(2); }

    int master_ = -1, slave_ = -1;
};

// ---- a serial stack on a pty --------------------------------------------------------------------

TEST_F(CommunicationTest, SerialStackExchangesMessagesWithThePeer)
{
    const std::string path = OpenPty();
    ASSERT_EQ(0, h.Load(Stack(H::BlockObject(1, 1101, "\"constant\": {\"Port\": \"" + path + "\", \"Baud\": 9600}"))));
    auto *carrier = h.Instance<Logics_SerialCarrier>(1);
    EXPECT_EQ(carrier->serial.baudRate, 9600);
    EXPECT_EQ(carrier->serial.parity, 'n');

    Top top;
    top.Sit(TopLine());
    top.outgoing = {"hello", std::string(300, 'x')};
    Turn();  // the link starts
    EXPECT_EQ(Link()->started, 1);
    std::string sent;
    ASSERT_TRUE(TurnUntil([&] {
        sent += Test_DrainNow(master_);
        return DataFrames(sent).size() >= 2;
    }));
    EXPECT_EQ(DataFrames(sent), (std::vector<std::string>{"Ping|" + Hex("hello"), "Ping|" + Hex(std::string(300, 'x'))}));

    WriteAll(master_, PeerEncode(0xFF, PeerBody("Pong", "from the peer")));
    ASSERT_TRUE(TurnUntil([&] { return !top.received.empty(); }));
    EXPECT_EQ(top.received, (std::vector<std::string>{"Pong|from the peer"}));
    // The room the network block offers above: the link's 500 bytes less the header.
    ComMessage m;
    ComMessage_Clear(&m);
    ASSERT_NE(TopLine()->lower.GetMaxSize, nullptr);
    EXPECT_EQ(TopLine()->lower.GetMaxSize(TopLine()->lower.user, &m), 500 - wComNetwork_GetHeaderSize(&m));
}

TEST_F(CommunicationTest, LateWiringTakesEffectOnTheNextPass)
{
    const std::string path = OpenPty();
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 1101, "\"constant\": {\"Port\": \"" + path + "\"}") + "," +
                                    H::BlockObject(2, 1112) + "," + H::BlockObject(3, 1121))));
    for (int i = 0; i < 3; i++)
        Turn();
    EXPECT_EQ(Link()->started, 0);  // no carrier: nothing happens
    EXPECT_EQ(Link()->task, nullptr);

    // Wire the carrier and the line after the start, as a later wiring does.
    void **slot = nullptr;
    ASSERT_EQ(1, LogicBlock_GetInput(h.Block(2), "CARRIER_LINE", "Carrier", &slot));
    *slot = h.Output(1, "CARRIER_LINE", "Carrier");
    const double now = (double)SystemMonotonicMS(nullptr) / 1000.0;
    h.Step(now, -1);
    EXPECT_EQ(Link()->started, 1);
    EXPECT_EQ(Link()->line.lower.GetMaxSize, nullptr);  // published from the next pass
    h.Step(now, -1);
    EXPECT_NE(Link()->line.lower.GetMaxSize, nullptr);
    Turn();  // the link opens the port (and drops what waited on it)

    // A frame with no network block above is not taken.
    WriteAll(master_, PeerEncode(0xFF, PeerBody("Early", "")));
    ASSERT_TRUE(TurnUntil([&] { return Link()->link.completeFrames >= 1; }));

    ASSERT_EQ(1, LogicBlock_GetInput(h.Block(3), "NETWORK_LINE", "Network", &slot));
    *slot = h.Output(2, "NETWORK_LINE", "Network");
    Top top;
    top.Sit(TopLine());
    Turn();
    WriteAll(master_, PeerEncode(0xFF, PeerBody("Late", "ok")));
    ASSERT_TRUE(TurnUntil([&] { return !top.received.empty(); }));
    EXPECT_EQ(top.received, (std::vector<std::string>{"Late|ok"}));
}

TEST_F(CommunicationTest, DisablingSendAndReceiveOnARunningLink)
{
    const std::string path = OpenPty();
    std::string doc = Stack(H::BlockObject(1, 1101, "\"constant\": {\"Port\": \"" + path + "\"}"));
    ASSERT_EQ(0, h.Load(doc));
    uint8_t &disableTX = h.FeedBool(2, "DisableTX");
    uint8_t &disableRX = h.FeedBool(2, "DisableRX");
    Top top;
    top.Sit(TopLine());
    Turn();
    Turn();
    (void)Test_DrainNow(master_);

    // Sending off: from the next pass nothing goes out, however much waits.
    disableTX = 1;
    Turn();
    (void)Test_DrainNow(master_);
    top.outgoing = {"a", "b"};
    for (int i = 0; i < 5; i++)
        Turn();
    EXPECT_EQ(Test_DrainNow(master_), "");
    EXPECT_EQ(top.outgoing.size(), 2u);
    // Receiving goes on meanwhile.
    WriteAll(master_, PeerEncode(0xFF, PeerBody("In", "1")));
    ASSERT_TRUE(TurnUntil([&] { return top.received.size() == 1; }));

    // On again: the waiting messages go.
    disableTX = 0;
    std::string sent;
    ASSERT_TRUE(TurnUntil([&] {
        sent += Test_DrainNow(master_);
        return DataFrames(sent).size() >= 2;
    }));
    EXPECT_EQ(DataFrames(sent), (std::vector<std::string>{"Ping|" + Hex("a"), "Ping|" + Hex("b")}));

    // Receiving off: frames from the peer no longer come up.
    disableRX = 1;
    Turn();
    WriteAll(master_, PeerEncode(0xFF, PeerBody("In", "2")));
    for (int i = 0; i < 10; i++)
        Turn();
    EXPECT_EQ(top.received.size(), 1u);
    disableRX = 0;
    ASSERT_TRUE(TurnUntil([&] { return top.received.size() == 2; }));
    EXPECT_EQ(top.received.back(), "In|2");
}

TEST_F(CommunicationTest, DisposeRemovesTheLinksTaskBeforeItsMemory)
{
    const std::string path = OpenPty();
    const uint32_t before = g_StateMachineWorker.prioTasks.count;
    ASSERT_EQ(0, h.Load(Stack(H::BlockObject(1, 1101, "\"constant\": {\"Port\": \"" + path + "\"}"))));
    Turn();
    EXPECT_EQ(g_StateMachineWorker.prioTasks.count, before + 1);
    Logic *app = h.app();
    ASSERT_EQ(0, Logics_RemoveApplication(h.engine(), app));
    Logic_Dispose(app);
    // Passes after the release step nothing that is gone (AddressSanitizer
    // would see it) and the worker lets the task go.
    for (int i = 0; i < 4; i++) {
        PlatformClock_Advance(10);
        uint64_t now = SystemMonotonicMS(nullptr);
        (void)StateMachineWorker_Work(&now);
    }
    EXPECT_EQ(g_StateMachineWorker.prioTasks.count, before);
}

TEST_F(CommunicationTest, SerialCarrierWithoutPortNeverOpensAndTheLinkRetries)
{
    ASSERT_EQ(0, h.Load(Stack(H::BlockObject(1, 1101, "\"constant\": {\"Baud\": \"fast\", \"Parity\": \"yes\"}"))));
    auto *carrier = h.Instance<Logics_SerialCarrier>(1);
    EXPECT_STREQ(carrier->serial.path.text ? carrier->serial.path.text : "", "");
    EXPECT_EQ(carrier->serial.baudRate, 115200);  // not a number: the default
    EXPECT_EQ(carrier->serial.parity, 'n');
    EXPECT_EQ(carrier->serial.dataBits, 8);
    EXPECT_EQ(carrier->serial.stopBits, 1);
    Turn();
    Turn();
    EXPECT_EQ(Link()->started, 1);
    EXPECT_EQ(Link()->link.up, 0);
    const uint64_t firstTry = Link()->link.receiveDeadline;
    // The next attempt follows the link's own wait.
    PlatformClock_Advance(wComLink_RECEIVE_TIMEOUT_MS);
    Turn();
    EXPECT_GT(Link()->link.receiveDeadline, firstTry);
    EXPECT_EQ(Link()->link.up, 0);
}

TEST_F(CommunicationTest, ACarrierWithoutReadAndWriteCountsAsUnwired)
{
    ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(2, 1112))));
    LogicsCarrierLine empty{};
    void **slot = nullptr;
    ASSERT_EQ(1, LogicBlock_GetInput(h.Block(2), "CARRIER_LINE", "Carrier", &slot));
    *slot = &empty;
    for (int i = 0; i < 3; i++)
        Turn();
    EXPECT_EQ(Link()->started, 0);
    EXPECT_EQ(*h.Bool(2, "Error"), 0);
}

// ---- a TCP stack on loopback ----------------------------------------------------------------------

TEST_F(CommunicationTest, TCPStackExchangesMessagesWithALoopbackListener)
{
    TcpTestListener listener;
    ASSERT_TRUE(TcpTest_Listen(&listener));
    ASSERT_EQ(0, h.Load(Stack(H::BlockObject(1, 1102, "\"constant\": {\"Address\": \"127.0.0.1\", \"Port\": " +
                                                          std::to_string(listener.port) + "}"))));
    EXPECT_EQ(*h.Bool(1, "Error"), 0);
    Top top;
    top.Sit(TopLine());
    top.outgoing = {"over tcp"};
    int peer = -1;
    ASSERT_TRUE(TurnUntil([&] {
        if (peer < 0 && TcpTest_Wait(listener.fd, POLLIN, 0))
            peer = TcpTest_Accept(&listener, 100);
        return peer >= 0 && Link()->link.up == 1;
    }));
    Test_SetNonBlocking(peer);
    std::string sent;
    ASSERT_TRUE(TurnUntil(
        [&] {
            sent += Test_DrainNow(peer);
            return !DataFrames(sent).empty();
        },
        peer));
    EXPECT_EQ(DataFrames(sent)[0], "Ping|" + Hex("over tcp"));

    WriteAll(peer, PeerEncode(0xFF, PeerBody("Pong", "back")));
    ASSERT_TRUE(TurnUntil([&] { return !top.received.empty(); }));
    EXPECT_EQ(top.received, (std::vector<std::string>{"Pong|back"}));
    close(peer);
}

// ---- constants ------------------------------------------------------------------------------------

TEST_F(CommunicationTest, UDPDataLinkChoosesBroadcastOrMulticastByGroup)
{
    struct Row {
        const char *name;
        std::string constants;
        bool multicast;
        bool error;
    } rows[] = {
        {"no group: broadcast on 47241", "", false, false},
        {"a port as text", "\"Port\": \"40001\"", false, false},
        {"a group: multicast", "\"GroupIP\": \"239.255.42.99\", \"Port\": 40002", true, false},
        {"a group that is no address", "\"GroupIP\": \"not.an.address\"", true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        H::ClearLog();
        ASSERT_EQ(0, h.Load(H::Document(H::BlockObject(1, 1114, "\"constant\": {" + row.constants + "}"))));
        auto *u = h.Instance<Logics_UDPDataLink>(1);
        EXPECT_EQ(*h.Bool(1, "Error"), row.error ? 1 : 0);
        if (row.error) {
            EXPECT_EQ(u->multicast, nullptr);
            EXPECT_EQ(1, H::Logged("UDPDataLink|LogicsUDPDataLink: Failed to initialize UDPMulticast client! Errorcode: -2"));
        } else if (row.multicast) {
            EXPECT_NE(u->multicast, nullptr);
            EXPECT_EQ(u->broadcast, nullptr);
        } else {
            ASSERT_NE(u->broadcast, nullptr);
            EXPECT_EQ(u->multicast, nullptr);
            EXPECT_EQ(u->broadcast->port, row.constants.empty() ? 47241 : 40001);
        }
        Logic *app = h.app();
        ASSERT_EQ(0, Logics_RemoveApplication(h.engine(), app));
        Logic_Dispose(app);
    }
}

// ---- "UTC" broadcasts through a logic stack --------------------------------------------------------

std::string UInt64Hex(uint64_t v)
{
    char out[17];
    snprintf(out, sizeof out, "%016" PRIx64, v);
    return out;
}

// A "UTC" broadcast as the peer writes it: Service, no addressing, method
// "UTC", the time as form 2 (u64 ms).
std::string PeerUTC(uint64_t ms)
{
    return Unhex(Trim(Test_RunPython(kNetPrelude + "print(wn.encode({'type': 1, 'sequence': ['UI64', 0], "
                                                   "'method': ['STRING', 'UTC'], 'payload': '02" +
                                     UInt64Hex(ms) + "'}).hex())\n")));
}

TEST_F(CommunicationTest, UTCBroadcastsStepASetClockAtMostOnceAnHour)
{
    const std::string path = OpenPty();
    ASSERT_EQ(0, h.Load(Stack(H::BlockObject(1, 1101, "\"constant\": {\"Port\": \"" + path + "\"}"))));
    Turn();
    Turn();
    Logics_wComNetwork *net = h.Instance<Logics_wComNetwork>(3);
    auto offer = [&](uint64_t ms) {
        const uint32_t frames = Link()->link.completeFrames;
        WriteAll(master_, PeerEncode(0xFF, PeerUTC(ms)));
        EXPECT_TRUE(TurnUntil([&] { return Link()->link.completeFrames > frames; }));
    };

    auto wall = [] { return (double)SystemTimeMS(nullptr); };
    constexpr double kNear = 2000.0;  // the turns move the manual clock on

    // A clock never set takes the first sane time (one after this software
    // was made).
    PlatformClock_SetWall(SystemTime_EarliestMS() + 86400000);
    g_SystemTimeMS_IsSet = 0;
    const uint64_t first = SystemTimeMS(nullptr) + 3600000;
    offer(first);
    EXPECT_EQ(1, g_SystemTimeMS_IsSet);
    EXPECT_NEAR(wall(), (double)first, kNear);

    // Within the hour a second step is refused, however small.
    double before = wall();
    offer(SystemTimeMS(nullptr) + 60000);
    EXPECT_NEAR(wall(), before, kNear);
    EXPECT_EQ(1, H::Logged("UTC broadcast refused: a broadcast stepped the clock"));
    EXPECT_EQ(net->network->acceptUTC, 1);  // the layer itself is left as it was

    // The gap is an hour of the monotonic clock, written out here so that a
    // shorter one shows: a second before the hour is still within it.
    constexpr uint64_t kHourMs = 3600000;
    static_assert(LogicsClock_STEP_GAP_MS == kHourMs);
    const uint64_t steppedAt = SystemMonotonicMS(nullptr);
    PlatformClock_SetMonotonic(steppedAt + kHourMs - 5000);
    Turn();  // the link, silent for most of an hour, opens the port again
    before = wall();
    offer(SystemTimeMS(nullptr) + 60000);
    EXPECT_NEAR(wall(), before, kNear) << "within the hour";
    EXPECT_EQ(2, H::Logged("UTC broadcast refused: a broadcast stepped the clock"));

    // An hour later: an offer within a second of the clock is no step and
    // uses up nothing; one bounded step goes through, and the next waits.
    PlatformClock_SetMonotonic(steppedAt + kHourMs);
    offer(SystemTimeMS(nullptr) + 300);
    before = wall();
    offer(SystemTimeMS(nullptr) + 60000);
    EXPECT_NEAR(wall(), before + 60000, kNear);
    before = wall();
    offer(SystemTimeMS(nullptr) + 60000);
    EXPECT_NEAR(wall(), before, kNear);

    // Steps longer than the network layer's bound stay refused even when due.
    PlatformClock_SetMonotonic(SystemMonotonicMS(nullptr) + kHourMs);
    Turn();  // the link, silent for an hour, opens the port again
    before = wall();
    offer(SystemTimeMS(nullptr) + SystemTime_PEER_STEP_MS + 60000);
    EXPECT_NEAR(wall(), before, kNear);
    // And a bounded one still may then.
    offer(SystemTimeMS(nullptr) + 60000);
    EXPECT_NEAR(wall(), before + 60000, kNear);
}

}  // namespace

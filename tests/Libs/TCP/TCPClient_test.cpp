// TCPClient: connect through the unit's resolver (pending, literal, failed),
// reads and writes over loopback, a refused connect, a connect accepted late,
// a peer that closes, the carrier slots of a link, and clean disposal.

#include "Libs/TCP/TCPClient.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/Platform.h"
#include "Libs/Vesk_DNSClient.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/DataLink.h"
#include "tests/peers/tcp_LoopbackPeer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace tcpclient_test {
namespace {

// Host byte order again. Here it serves as the resolver's own address and as the answer it gives,
// while the clients get their host as text.
constexpr uint32_t kLoopback = 0x7F000001u;

// Connect is meant to be called repeatedly: TryAgain while a lookup or handshake is pending, Ready
// once connected, Failure when the attempt is over. The tests drive these steps by hand. As the
// fixture hides the record's name, the record is written ::TCPClient.
class TCPClient : public ::testing::Test {
protected:
    int32_t liveAtStart = 0;
    void SetUp() override
    {
        g_WAllocator_Test.failIn = -1;
        liveAtStart = g_WAllocator_Test.live;
    }
    void TearDown() override
    {
        // The resolver and the worker go in the reverse of their starting order, and both before
        // the count, since what they hold would otherwise look like a leak. Tests that never
        // started them run these calls too.
        Vesk_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, liveAtStart) << "something was not freed";
    }

    // The unit's resolver, pointed at the test's stand-in.
    void StartResolver(TcpTestResolver *resolver)
    {
        ASSERT_TRUE(TcpTest_ResolverOpen(resolver));
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(Vesk_DNSClient_Initialize(kLoopback, resolver->port), 0);
    }
};

// Reads through the client until count bytes came or the bounded wait ran out.
std::string ReadThrough(::TCPClient *c, size_t count)
{
    std::string got;
    uint8_t buffer[256];
    TcpTest_Repeat(
        [&] {
            // Nothing is added for 0 or -1, so a lost connection ends as a short string once the
            // wait is used up.
            int n = TCPClient_Read(c, buffer, sizeof buffer);
            if (n > 0)
                got.append(reinterpret_cast<char *>(buffer), static_cast<size_t>(n));
        },
        [&] { return got.size() >= count; }, [&] { return Socket_GetFD(c->socket); }, POLLIN);
    return got;
}

// Only the pointer type changes. The length is always passed separately, which is what lets a text
// with a zero byte inside be written whole.
const uint8_t *Bytes(const char *text)
{
    return reinterpret_cast<const uint8_t *>(text);
}

}  // namespace

TEST_F(TCPClient, ConnectsToADottedAddressExchangesBytesAndReconnects)
{
    TcpTestListener listener;
    ASSERT_TRUE(TcpTest_Listen(&listener));
    ::TCPClient c;
    // Initialization only records host and port. No socket exists until Connect.
    ASSERT_EQ(TCPClient_Initialize(&c, "127.0.0.1", listener.port), 0);
    EXPECT_EQ(c.state, TCPClient_State_NotConnected);
    EXPECT_EQ(c.socket, nullptr);

    // No resolver exists: a literal needs none.
    ASSERT_EQ(g_Vesk_DNSClient, nullptr);
    ASSERT_EQ(TCPClient_Connect(&c), TCPClient_Connect_Ready);
    EXPECT_EQ(c.state, TCPClient_State_Connected);
    ASSERT_NE(c.socket, nullptr);
    Socket *first = c.socket;
    // Calling Connect on a connected client changes nothing and answers Ready again, so a caller
    // may repeat it without tracking the state.
    EXPECT_EQ(TCPClient_Connect(&c), TCPClient_Connect_Ready);
    EXPECT_EQ(c.socket, first) << "a connected client keeps its socket";

    int server = TcpTest_Accept(&listener);
    ASSERT_GE(server, 0);
    EXPECT_EQ(TCPClient_Write(&c, Bytes("hello"), 5), 5);
    EXPECT_EQ(TcpTest_Read(server, 5), "hello");
    ASSERT_TRUE(TcpTest_WriteAll(server, "world!"));
    EXPECT_EQ(ReadThrough(&c, 6), "world!");

    EXPECT_EQ(TCPClient_Disconnect(&c), 1);
    EXPECT_EQ(c.state, TCPClient_State_Disconnected);
    EXPECT_EQ(c.socket, nullptr);
    uint8_t buffer[8];
    EXPECT_EQ(TCPClient_Read(&c, buffer, sizeof buffer), -1);
    EXPECT_EQ(TCPClient_Write(&c, Bytes("x"), 1), -1);
    // An empty result here is the end of the stream, which proves that Disconnect really closed
    // the socket and did not just forget it.
    EXPECT_EQ(TcpTest_Read(server, 1), "") << "the server sees the end of the stream";
    close(server);

    // Host and port survive a Disconnect, so the same record can connect again without being
    // initialized anew.
    ASSERT_EQ(TCPClient_Connect(&c), TCPClient_Connect_Ready);
    EXPECT_EQ(c.state, TCPClient_State_Connected);
    server = TcpTest_Accept(&listener);
    ASSERT_GE(server, 0);
    EXPECT_EQ(TCPClient_Write(&c, Bytes("again"), 5), 5);
    EXPECT_EQ(TcpTest_Read(server, 5), "again");
    close(server);
    TCPClient_Dispose(&c);
    TCPClient_Dispose(&c);  // twice is harmless
}

TEST_F(TCPClient, LiteralsAndLocalhostConnectWithoutAQuery)
{
    TcpTestResolver resolver;
    StartResolver(&resolver);
    TcpTestListener listener;
    ASSERT_TRUE(TcpTest_Listen(&listener));

    // Both hosts use the one listener. Each connection is accepted before the next begins, so a
    // round cannot pick up its predecessor's connection.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ::TCPClient *c = nullptr;
        ASSERT_EQ(TCPClient_InitializePtr(host, listener.port, &c), 0);
        EXPECT_EQ(TCPClient_Connect(c), TCPClient_Connect_Ready);
        int server = TcpTest_Accept(&listener);
        EXPECT_GE(server, 0);
        if (server >= 0)
            close(server);
        // The resolver is running in this test, so a query would have had somewhere to go; its
        // absence shows that the host was settled locally.
        EXPECT_FALSE(TcpTest_ResolverHasQuery(&resolver)) << "no datagram goes to the resolver";
        TCPClient_DisposePtr(&c);
        EXPECT_EQ(c, nullptr);
    }
}

TEST_F(TCPClient, HostNameWaitsForTheResolverThenConnects)
{
    TcpTestResolver resolver;
    StartResolver(&resolver);
    TcpTestListener listener;
    ASSERT_TRUE(TcpTest_Listen(&listener));

    ::TCPClient c;
    ASSERT_EQ(TCPClient_Initialize(&c, "router.vesk.test", listener.port), 0);
    // The first call sends the query and returns without waiting. While the answer is missing, no
    // socket is created and the state does not move.
    EXPECT_EQ(TCPClient_Connect(&c), TCPClient_Connect_TryAgain);
    EXPECT_EQ(c.state, TCPClient_State_NotConnected);
    EXPECT_EQ(c.socket, nullptr);
    EXPECT_EQ(TCPClient_Connect(&c), TCPClient_Connect_TryAgain) << "still pending";
    EXPECT_EQ(c.socket, nullptr);

    // The answer call returns the name that was asked for, so this line also checks that the host
    // went out unchanged.
    EXPECT_EQ(TcpTest_ResolverAnswer(&resolver, kLoopback), "router.vesk.test");
    // The answer must have reached the resolver's socket before its step is run, or that step
    // would find nothing to read and the lookup would stay pending.
    ASSERT_TRUE(TcpTest_Wait(g_Vesk_DNSClient->socket, POLLIN, 2000));
    // The worker is not run here. The clock is moved on by one step and the resolver's task is
    // then called directly with the new time.
    PlatformClock_Advance(Vesk_DNSClient_STEP_MS);
    Vesk_DNSClient_Work(g_Vesk_DNSClient->task, SystemMonotonicMS(nullptr));

    ASSERT_EQ(TCPClient_Connect(&c), TCPClient_Connect_Ready);
    EXPECT_EQ(c.state, TCPClient_State_Connected);
    int server = TcpTest_Accept(&listener);
    ASSERT_GE(server, 0);
    EXPECT_EQ(TCPClient_Write(&c, Bytes("up"), 2), 2);
    EXPECT_EQ(TcpTest_Read(server, 2), "up");
    close(server);
    TCPClient_Dispose(&c);
}

TEST_F(TCPClient, FailedLookupsLeaveTheClientAsItWas)
{
    // All three rows fail before a socket is made. The first uses an ordinary name but never
    // starts the resolver; the last shows that a null host passes Initialize and is only refused
    // by Connect.
    struct Row {
        const char *name;
        const char *host;
    } rows[] = {
        {"no resolver", "router.vesk.test"},
        {"empty host", ""},
        {"no host", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ::TCPClient c;
        ASSERT_EQ(TCPClient_Initialize(&c, row.host, 4000), 0);
        EXPECT_EQ(TCPClient_Connect(&c), TCPClient_Connect_Failure);
        // A failed lookup leaves NotConnected, unlike a refused connect, which ends in
        // Disconnected.
        EXPECT_EQ(c.state, TCPClient_State_NotConnected);
        EXPECT_EQ(c.socket, nullptr);
        TCPClient_Dispose(&c);
    }
    EXPECT_EQ(TCPClient_Connect(nullptr), TCPClient_Connect_Failure);
}

// A closed port is a failed Connect, never "connected": the refusal is seen
// while connecting, the socket is let go, and the next Connect begins again.
TEST_F(TCPClient, ARefusedConnectFailsInsteadOfCountingAsConnected)
{
    uint16_t port = TcpTest_RefusingPort();
    ASSERT_NE(port, 0);
    ::TCPClient c;
    ASSERT_EQ(TCPClient_Initialize(&c, "127.0.0.1", port), 0);
    // The second round starts from the Disconnected state left by the first, so it shows that a
    // failure does not block a new attempt.
    for (int attempt = 0; attempt < 2; attempt++) {
        SCOPED_TRACE(attempt);
        int fd = -1;
        const int result = TcpTest_ConnectUntilDone(
            [&] {
                // A failing Connect clears c.socket, so the descriptor is noted before each call.
                // After the last one it is the number of the socket that was just dropped.
                fd = Socket_GetFD(c.socket);
                return TCPClient_Connect(&c);
            },
            [&] { return Socket_GetFD(c.socket); });
        EXPECT_EQ(result, TCPClient_Connect_Failure);
        EXPECT_EQ(c.state, TCPClient_State_Disconnected);
        EXPECT_EQ(c.socket, nullptr);
        // This has to come before anything else opens a descriptor, as the freed number could be
        // handed out again.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the refused socket is closed";
        uint8_t buffer[8];
        EXPECT_EQ(TCPClient_Write(&c, Bytes("x"), 1), -1);
        EXPECT_EQ(TCPClient_Read(&c, buffer, sizeof buffer), -1);
    }
    TCPClient_Dispose(&c);
}

// A listener whose accept queue is full lets the handshake of a second
// client wait; that client is not connected (nor writes anything) until the
// listener makes room and the handshake completes.
TEST_F(TCPClient, AConnectAcceptedLateIsReadyOnlyOnceItCompletes)
{
    TcpTestListener listener;
    ASSERT_TRUE(TcpTest_Listen(&listener, 0));
    ::TCPClient filler, c;
    ASSERT_EQ(TCPClient_Initialize(&filler, "127.0.0.1", listener.port), 0);
    // The filler has to be connected before the second client starts, because it is what fills the
    // listener's queue.
    ASSERT_EQ(TcpTest_ConnectUntilDone([&] { return TCPClient_Connect(&filler); },
                                       [&] { return Socket_GetFD(filler.socket); }),
              TCPClient_Connect_Ready);

    ASSERT_EQ(TCPClient_Initialize(&c, "127.0.0.1", listener.port), 0);
    ASSERT_EQ(TCPClient_Connect(&c), TCPClient_Connect_TryAgain);
    EXPECT_EQ(c.state, TCPClient_State_Connecting);
    ASSERT_NE(c.socket, nullptr);
    // Keeping the pointer lets the checks below tell one long connect from a series of new ones.
    // Starting over each time would lose the handshake already in progress.
    Socket *pending = c.socket;
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        // The socket turns writable when its handshake ends, so a wait that times out confirms
        // that TryAgain is the right answer in this round.
        EXPECT_FALSE(TcpTest_Wait(Socket_GetFD(c.socket), POLLOUT, 20));
        EXPECT_EQ(TCPClient_Connect(&c), TCPClient_Connect_TryAgain);
        EXPECT_EQ(c.socket, pending) << "the connect under way is kept, not begun again";
    }

    // Taking the filler's connection off the queue is what makes room. Closing it straight away
    // does no harm, as the filler is not used again.
    int first = TcpTest_Accept(&listener);
    ASSERT_GE(first, 0);
    close(first);
    // The system sends the waiting handshake again after about a second.
    ASSERT_EQ(TcpTest_ConnectUntilDone([&] { return TCPClient_Connect(&c); }, [&] { return Socket_GetFD(c.socket); },
                                       100, 50),
              TCPClient_Connect_Ready);
    EXPECT_EQ(c.state, TCPClient_State_Connected);
    EXPECT_EQ(c.socket, pending);
    // The filler's connection was taken earlier, so this one belongs to the late client; the text
    // sent below confirms it.
    int server = TcpTest_Accept(&listener);
    ASSERT_GE(server, 0);
    EXPECT_EQ(TCPClient_Write(&c, Bytes("late"), 4), 4);
    EXPECT_EQ(TcpTest_Read(server, 4), "late");
    close(server);
    TCPClient_Dispose(&c);
    TCPClient_Dispose(&filler);
}

TEST_F(TCPClient, PeerThatClosesReadsAsNothing)
{
    TcpTestListener listener;
    ASSERT_TRUE(TcpTest_Listen(&listener));
    ::TCPClient c;
    ASSERT_EQ(TCPClient_Initialize(&c, "127.0.0.1", listener.port), 0);
    ASSERT_EQ(TCPClient_Connect(&c), TCPClient_Connect_Ready);
    int server = TcpTest_Accept(&listener);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(TcpTest_WriteAll(server, "bye"));
    // Closing after the write does not discard the bytes: they are delivered first and the end of
    // the stream follows.
    close(server);

    EXPECT_EQ(ReadThrough(&c, 3), "bye");
    uint8_t buffer[8];
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(TCPClient_Read(&c, buffer, sizeof buffer), 0);
    // Reading past the end does not change the state, so a caller cannot learn from reads or from
    // the state that the peer has gone.
    EXPECT_EQ(c.state, TCPClient_State_Connected);
    TCPClient_Dispose(&c);
}

TEST_F(TCPClient, FillsTheCarrierSlotsOfALink)
{
    TcpTestListener listener;
    ASSERT_TRUE(TcpTest_Listen(&listener));
    ::TCPClient *c = nullptr;
    ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", listener.port, &c), 0);
    // The client's functions fit the slots directly because each takes the client as its first
    // argument, which the link passes on from user. The slots that the client does not need stay
    // null.
    const DataLinkCarrier carrier = {
        .user = c,
        .Connect = TCPClient_Connect,
        .Read = TCPClient_Read,
        .Write = TCPClient_Write,
        .reserved = nullptr,
        .Work = nullptr,
        .Disconnect = TCPClient_Disconnect,
    };
    // A link sees plain numbers, so this also pins down that Ready has the value 0.
    ASSERT_EQ(carrier.Connect(carrier.user), 0);
    int server = TcpTest_Accept(&listener);
    ASSERT_GE(server, 0);
    EXPECT_EQ(carrier.Write(carrier.user, Bytes("\x02\x00"), 2), 2);
    // The length is given because a string built from the bare literal would stop at its zero byte
    // and hold one byte instead of two.
    EXPECT_EQ(TcpTest_Read(server, 2), std::string("\x02\x00", 2));
    // Disconnecting through the slot ends the connection but keeps the record, which the test
    // still has to free below.
    EXPECT_EQ(carrier.Disconnect(carrier.user), 1);
    EXPECT_EQ(c->state, TCPClient_State_Disconnected);
    close(server);
    TCPClient_DisposePtr(&c);
}

TEST_F(TCPClient, AllocationFailuresLeaveNothingBehind)
{
    // The number in failIn is how many allocations succeed first. With 0 the record itself fails
    // and the result is -1; with 1 the record is obtained, the copy of the host text fails, and
    // the result is -2.
    struct Row {
        const char *name;
        int failIn;
        int expected;
    } rows[] = {
        {"record", 0, -1},
        {"host text", 1, -2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ::TCPClient *c = nullptr;
        g_WAllocator_Test.failIn = row.failIn;
        EXPECT_EQ(TCPClient_InitializePtr("router.vesk.test", 4000, &c), row.expected);
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(c, nullptr);
        // In the second row this checks that the record obtained first was freed again when the
        // host text failed. Checking inside the loop ties a leak to its row.
        EXPECT_EQ(g_WAllocator_Test.live, liveAtStart);
    }
    EXPECT_EQ(TCPClient_InitializePtr("h", 1, nullptr), -1);
    EXPECT_EQ(TCPClient_Initialize(nullptr, "h", 1), -1);
    TCPClient_DisposePtr(nullptr);
    ::TCPClient *none = nullptr;
    TCPClient_DisposePtr(&none);
}

}  // namespace tcpclient_test

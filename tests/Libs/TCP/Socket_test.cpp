// Socket: non-blocking creation and connect, reads and writes that report 0
// for "nothing now", errors without SIGPIPE, adopted descriptors, Unix-domain
// connects and the peer text. Peers are loopback listeners of the test.

#include "Libs/TCP/Socket.h"

#include "Libs/WAllocator.h"
#include "tests/peers/tcp_LoopbackPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// The suite carries the module's name; its fixture lives in a namespace of
// its own so that it does not collide with the record of the same name.
namespace socket_test {
namespace {

// The address is in host byte order: the bytes 7F 00 00 01 read as 127.0.0.1. Where a test fills a
// sockaddr_in itself, the value has to pass through htonl first.
constexpr uint32_t kLoopback = 0x7F000001u;

// F_GETFL gives -1 on a bad descriptor, and -1 has every bit set, O_NONBLOCK included. The sign is
// therefore tested first, or a closed descriptor would count as non-blocking.
bool IsNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Only EBADF counts as closed; another fcntl error still means the number is in use. Ask right
// after the close, because the next descriptor opened may get the same number.
bool IsOpenDescriptor(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Within this namespace the plain name Socket means the fixture, so the record under test is
// written ::Socket throughout. Each test is framed by a count of live allocations, which makes a
// forgotten dispose fail the test even when its own checks pass.
class Socket : public ::testing::Test {
protected:
    int32_t liveAtStart = 0;
    void SetUp() override
    {
        // At -1 no allocation is made to fail. Tests arm a failure by storing 0, so the value is
        // put back on both sides of a test.
        g_WAllocator_Test.failIn = -1;
        // The count is compared with this starting value and not with zero, so allocations that
        // were already live do not matter.
        liveAtStart = g_WAllocator_Test.live;
    }
    void TearDown() override
    {
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, liveAtStart) << "a socket record was not freed";
    }
};

// Reads through the socket until count bytes came or the bounded wait ran out.
std::string ReadThrough(::Socket *s, size_t count)
{
    std::string got;
    char buffer[256];
    // The descriptor is given as a callable and is asked from the socket itself, so the wait does
    // not depend on a number saved earlier.
    TcpTest_Repeat(
        [&] {
            // Results of 0 and -1 both add nothing. A failed socket therefore shows up as a short
            // string in the caller's comparison. One read may also take more than count bytes, so
            // comparing the whole string catches surplus data too.
            int n = Socket_Read(s, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
        },
        [&] { return got.size() >= count; }, [&] { return Socket_GetFD(s); }, POLLIN);
    return got;
}

}  // namespace

TEST_F(Socket, ConnectsToALoopbackListenerAndExchangesBytes)
{
    TcpTestListener listener;
    ASSERT_TRUE(TcpTest_Listen(&listener));

    ::Socket *s = nullptr;
    ASSERT_EQ(Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, kLoopback, listener.port, -1, &s), 0);
    ASSERT_NE(s, nullptr);
    // The state is still Connecting here even if the loopback handshake is already over, because
    // it only moves on with the first read or write.
    EXPECT_EQ(s->state, Socket_State_Connecting);
    EXPECT_TRUE(IsNonBlocking(s->fd));
    EXPECT_EQ(s->addressLength, sizeof(struct sockaddr_in));
    EXPECT_STREQ(Socket_PeerString(s), "127.0.0.1");
    const auto *peer = reinterpret_cast<const struct sockaddr_in *>(&s->address);
    // The stored port is in network byte order, while the creating call took it in host order.
    EXPECT_EQ(ntohs(peer->sin_port), listener.port);

    // Accepting first proves that the handshake is complete, so the 0 from the read below means
    // "no data" and not "still connecting".
    int server = TcpTest_Accept(&listener);
    ASSERT_GE(server, 0);

    // Nothing sent yet: a read reports 0 and marks the socket as in use.
    char buffer[64];
    EXPECT_EQ(Socket_Read(s, buffer, sizeof buffer), 0);
    EXPECT_EQ(s->state, Socket_State_InUse);

    ASSERT_TRUE(TcpTest_WriteAll(server, "ping"));
    EXPECT_EQ(ReadThrough(s, 4), "ping");

    // Five bytes fit easily into an empty send buffer, so the whole length is expected from a
    // single call.
    EXPECT_EQ(Socket_Write(s, "pong!", 5), 5);
    EXPECT_EQ(TcpTest_Read(server, 5), "pong!");

    close(server);
    Socket_DisposePtr(&s);
    EXPECT_EQ(s, nullptr);
}

// A reader cannot tell a closed peer from a quiet one, since both give 0 and leave the socket in
// use. Only a write brings the broken connection to light.
TEST_F(Socket, PeerCloseReadsAsNothingAndABrokenConnectionFailsWithoutSigpipe)
{
    TcpTestListener listener;
    ASSERT_TRUE(TcpTest_Listen(&listener));
    ::Socket *s = nullptr;
    ASSERT_EQ(Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, kLoopback, listener.port, -1, &s), 0);
    int server = TcpTest_Accept(&listener);
    ASSERT_GE(server, 0);
    close(server);

    char buffer[16];
    // End of stream makes the socket readable. Without this wait the reads could return 0 merely
    // because the close had not arrived yet, and the loop would prove nothing.
    ASSERT_TRUE(TcpTest_Wait(s->fd, POLLIN, 2000));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Socket_Read(s, buffer, sizeof buffer), 0);
        EXPECT_EQ(s->state, Socket_State_InUse);
    }

    // The first write draws a reset from the closed peer; a later one meets
    // the broken connection. With SIGPIPE this process would end here.
    int result = 0;
    // How many writes succeed before the reset is noticed depends on timing, so the loop stops at
    // the first negative result and gives up after 50 writes.
    for (int i = 0; i < 50 && result >= 0; i++) {
        result = Socket_Write(s, "data", 4);
        if (result >= 0)
            TcpTest_Wait(s->fd, POLLIN, 20);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(s->state, Socket_State_Failed);
    Socket_DisposePtr(&s);
}

TEST_F(Socket, RefusedConnectShowsAsAnErrorOnFirstUse)
{
    uint16_t port = TcpTest_RefusingPort();
    ASSERT_NE(port, 0);
    ::Socket *s = nullptr;
    // Creating only starts the connect, so the refusal is not seen here.
    ASSERT_EQ(Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, kLoopback, port, -1, &s), 0);
    EXPECT_EQ(s->state, Socket_State_Connecting);

    char buffer[16];
    int result = 0;
    // Reads give 0 while the connect is undecided, so the loop goes on until the result changes.
    // Both events are waited for because a socket that is still connecting is watched for
    // writability.
    TcpTest_Repeat([&] { result = Socket_Read(s, buffer, sizeof buffer); }, [&] { return result != 0; },
                   [&] { return Socket_GetFD(s); }, POLLIN | POLLOUT);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(s->state, Socket_State_Failed);
    // Once the read has found the failure, a write fails as well; the error is not reported once
    // and then forgotten.
    EXPECT_EQ(Socket_Write(s, "x", 1), -1);
    Socket_DisposePtr(&s);
}

TEST_F(Socket, WriteWhileTheConnectIsUnderWayReportsNothingSent)
{
    // A listener with a full accept queue drops the next handshake, so that
    // connect stays in progress.
    TcpTestListener listener;
    // With a backlog of 0 there is room for one connection that nobody has accepted. The filler
    // takes that place and is deliberately never accepted.
    ASSERT_TRUE(TcpTest_Listen(&listener, 0));
    ::Socket *filler = nullptr;
    ASSERT_EQ(Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, kLoopback, listener.port, -1, &filler), 0);
    // The filler must be fully connected before the second socket starts, or the queue might not
    // be full yet and the second connect could complete.
    ASSERT_TRUE(TcpTest_Wait(filler->fd, POLLOUT, 2000));

    ::Socket *s = nullptr;
    ASSERT_EQ(Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, kLoopback, listener.port, -1, &s), 0);
    char buffer[8];
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        // A connect under way counts as "nothing now" for both directions: 0 bytes sent, 0 bytes
        // read, and no step into the failed state however often it is tried.
        EXPECT_EQ(Socket_Write(s, "early", 5), 0);
        EXPECT_EQ(Socket_Read(s, buffer, sizeof buffer), 0);
        EXPECT_NE(s->state, Socket_State_Failed);
    }
    Socket_DisposePtr(&s);
    Socket_DisposePtr(&filler);
}

TEST_F(Socket, ClosedOrMissingSocketsRefuseReadsAndWrites)
{
    char buffer[4];
    EXPECT_EQ(Socket_Read(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(Socket_Write(nullptr, "x", 1), -1);
    EXPECT_EQ(Socket_GetFD(nullptr), -1);
    EXPECT_STREQ(Socket_PeerString(nullptr), "");
    EXPECT_EQ(Socket_Disconnect(nullptr), 1);
    Socket_DisposePtr(nullptr);
    ::Socket *none = nullptr;
    Socket_DisposePtr(&none);

    ::Socket s;
    // A datagram socket needs no listener: its connect only records the peer, so port 9 can be
    // used without anything answering there.
    ASSERT_EQ(Socket_Initialize(&s, SOCK_DGRAM, IPPROTO_UDP, kLoopback, 9, -1), 0);
    // Disconnect overwrites s.fd with -1, so the number is kept here to check that the descriptor
    // itself was closed.
    int fd = s.fd;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Socket_Disconnect(&s), 1);
    EXPECT_EQ(s.fd, -1);
    // Disconnecting takes the record back to Created, not to Failed, although reads and writes on
    // it are refused.
    EXPECT_EQ(s.state, Socket_State_Created);
    EXPECT_FALSE(IsOpenDescriptor(fd));
    EXPECT_EQ(Socket_Read(&s, buffer, sizeof buffer), -1);
    EXPECT_EQ(Socket_Write(&s, "x", 1), -1);
    EXPECT_EQ(Socket_Dispose(&s), 1);  // a second close is harmless
}

TEST_F(Socket, AdoptsAnExistingDescriptorWithoutAnAddress)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The new flag is joined to those already set, because F_SETFL replaces the whole set of
    // status flags.
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL, 0) | O_NONBLOCK);

    ::Socket s;
    // A descriptor of 0 or more is taken over in place of a new socket. With no connect to wait
    // for, the state is InUse from the start.
    ASSERT_EQ(Socket_InitializeAddr(&s, AF_UNIX, SOCK_STREAM, 0, nullptr, 0, pair[0]), 0);
    EXPECT_EQ(s.fd, pair[0]);
    EXPECT_EQ(s.state, Socket_State_InUse);
    EXPECT_EQ(s.addressLength, 0u);
    EXPECT_STREQ(Socket_PeerString(&s), "unknown");

    EXPECT_EQ(Socket_Write(&s, "abc", 3), 3);
    EXPECT_EQ(TcpTest_Read(pair[1], 3), "abc");
    ASSERT_TRUE(TcpTest_WriteAll(pair[1], "xyz"));
    EXPECT_EQ(ReadThrough(&s, 3), "xyz");

    Socket_Dispose(&s);
    // Adoption hands over ownership: disposing the record closes pair[0], so the test closes only
    // pair[1] itself.
    EXPECT_FALSE(IsOpenDescriptor(pair[0]));
    close(pair[1]);
}

TEST_F(Socket, StoresOnlyAddressesOfOneTo128Bytes)
{
    // Datagram sockets: connecting one only sets its default peer.
    unsigned char address[140];
    memset(address, 0, sizeof address);
    auto *in = reinterpret_cast<struct sockaddr_in *>(address);
    in->sin_family = AF_INET;
    in->sin_port = htons(9);
    in->sin_addr.s_addr = htonl(kLoopback);

    // The last field is the expected addressLength. A length of 128 is kept whole, while 129
    // stores 0 bytes and is not cut down to 128; a null address stores 0 whatever its length says.
    struct Row {
        const char *name;
        const void *address;
        uint32_t length;
        uint32_t stored;
    } rows[] = {
        {"none", nullptr, 16, 0},
        {"empty", address, 0, 0},
        {"IPv4", address, sizeof(struct sockaddr_in), sizeof(struct sockaddr_in)},
        {"whole storage", address, 128, 128},
        {"too long", address, 129, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ::Socket s;
        ASSERT_EQ(Socket_InitializeAddr(&s, AF_INET, SOCK_DGRAM, IPPROTO_UDP, row.address, row.length, -1), 0);
        EXPECT_EQ(s.addressLength, row.stored);
        // The state is Connecting for a new socket even in the rows where no address was kept.
        EXPECT_EQ(s.state, Socket_State_Connecting);
        EXPECT_TRUE(IsNonBlocking(s.fd));
        if (row.stored) {
            EXPECT_EQ(memcmp(&s.address, address, row.stored), 0);
        }
        Socket_Dispose(&s);
    }
}

TEST_F(Socket, PeerStringNamesEachFamily)
{
    struct sockaddr_in6 in6;
    memset(&in6, 0, sizeof in6);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(9);
    in6.sin6_addr = in6addr_loopback;

    struct sockaddr_un named;
    memset(&named, 0, sizeof named);
    named.sun_family = AF_UNIX;
    strcpy(named.sun_path, "run/missing.sock");

    struct sockaddr_un unnamed;
    memset(&unnamed, 0, sizeof unnamed);
    unnamed.sun_family = AF_UNIX;

    struct sockaddr other;
    memset(&other, 0, sizeof other);
    // This family differs from that of the socket it is used with, AF_UNIX, which shows that the
    // peer text follows the stored address and not the socket.
    other.sa_family = AF_APPLETALK;

    struct Row {
        const char *name;
        int family;
        const void *address;
        uint32_t length;
        const char *expected;
    } rows[] = {
        {"IPv6", AF_INET6, &in6, sizeof in6, "::1"},
        {"Unix path", AF_UNIX, &named, sizeof named, "run/missing.sock"},
        {"Unix unnamed", AF_UNIX, &unnamed, sizeof unnamed, "unix:unnamed"},
        {"other family", AF_UNIX, &other, sizeof other, "unknown"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ::Socket s;
        // A machine may lack one family, IPv6 for instance. Recording the failure and going on
        // lets the remaining rows still run, where an ASSERT would end the test.
        if (Socket_InitializeAddr(&s, row.family, SOCK_DGRAM, 0, row.address, row.length, -1) != 0) {
            ADD_FAILURE() << "no socket of family " << row.family << " on this machine";
            continue;
        }
        EXPECT_STREQ(Socket_PeerString(&s), row.expected);
        Socket_Dispose(&s);
    }
}

TEST_F(Socket, AllocatingFormsReportMemoryAndCreationFailures)
{
    ::Socket *s = nullptr;
    EXPECT_EQ(Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, kLoopback, 9, -1, nullptr), -1);

    // A value of 0 fails the very next allocation. It works once, so it is armed again before the
    // second allocating call.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, kLoopback, 9, -1, &s), -1);
    EXPECT_EQ(s, nullptr);
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(Socket_InitializeAddrPtr(AF_INET, SOCK_STREAM, 0, nullptr, 0, -1, &s), -1);
    EXPECT_EQ(s, nullptr);

    // A socket type the system does not know: the record is freed again.
    EXPECT_EQ(Socket_InitializePtr(12345, 0, kLoopback, 9, -1, &s), -2);
    EXPECT_EQ(Socket_InitializeAddrPtr(AF_INET, 12345, 0, nullptr, 0, -1, &s), -2);
    EXPECT_EQ(s, nullptr);

    ::Socket record;
    EXPECT_EQ(Socket_InitializeAddr(&record, AF_INET, 12345, 0, nullptr, 0, -1), -1);
    // A failed initialization leaves -1 in the record, so there is no descriptor to close.
    EXPECT_EQ(record.fd, -1);
    EXPECT_EQ(Socket_InitializeAddr(nullptr, AF_INET, SOCK_STREAM, 0, nullptr, 0, -1), -1);
}

TEST_F(Socket, ConnectUnixRefusesBadPathsAndMissingPeers)
{
    ::Socket *s = nullptr;
    EXPECT_EQ(Socket_ConnectUnixPtr(nullptr, SOCK_STREAM, &s), -1);
    EXPECT_EQ(Socket_ConnectUnixPtr("a.sock", SOCK_STREAM, nullptr), -1);
    // The path field of sockaddr_un holds 108 bytes with its closing zero. So 108 characters are
    // refused as an argument with -1, while 107 fit and get as far as the connect, which fails
    // with -3 as nobody listens there.
    EXPECT_EQ(Socket_ConnectUnixPtr(std::string(108, 'p').c_str(), SOCK_STREAM, &s), -1);
    EXPECT_EQ(Socket_ConnectUnixPtr(std::string(107, 'p').c_str(), SOCK_STREAM, &s), -3);
    EXPECT_EQ(Socket_ConnectUnixPtr("a.sock", 12345, &s), -2);
    EXPECT_EQ(s, nullptr);
}

TEST_F(Socket, ConnectUnixWrapsAConnectedNonBlockingSocket)
{
    const char *path = "daemon.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path);
    // Binding creates the socket file relative to the working directory and fails if that name
    // already exists.
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    ::Socket *s = nullptr;
    ASSERT_EQ(Socket_ConnectUnixPtr(path, SOCK_STREAM, &s), 0);
    // A Unix-domain connect finishes without waiting for accept, so the socket is InUse at once
    // and never passes through Connecting for the caller.
    EXPECT_EQ(s->state, Socket_State_InUse);
    EXPECT_TRUE(IsNonBlocking(s->fd));
    EXPECT_EQ(s->addressLength, sizeof(struct sockaddr_un));
    EXPECT_STREQ(Socket_PeerString(s), path);

    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    char buffer[8];
    EXPECT_EQ(Socket_Read(s, buffer, sizeof buffer), 0);
    EXPECT_EQ(Socket_Write(s, "hi", 2), 2);
    EXPECT_EQ(TcpTest_Read(server, 2), "hi");
    close(server);
    Socket_DisposePtr(&s);

    // Out of memory after the connect: the connected descriptor is not kept.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(Socket_ConnectUnixPtr(path, SOCK_STREAM, &s), -4);
    EXPECT_EQ(s, nullptr);
    // The failed call did reach the listener, so its connection is waiting in the queue. Accepting
    // it lets the test see from the other end that the descriptor was closed.
    server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_EQ(TcpTest_Read(server, 1, 2000), "");  // the client side is gone: end of stream
    close(server);
    close(listener);
}

}  // namespace socket_test

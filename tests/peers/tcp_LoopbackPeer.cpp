// Loopback TCP peers for the socket, TCP and TLS client tests.

#include "tests/peers/tcp_LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool BindLoopback(int fd, uint16_t *port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
        return false;
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &length) != 0)
        return false;
    *port = ntohs(a.sin_port);
    return true;
}

}  // namespace

TcpTestListener::~TcpTestListener()
{
    TcpTest_Close(this);
}

bool TcpTest_Listen(TcpTestListener *listener, int backlog)
{
    // Closing first lets one listener be opened again. The fields are filled only after listen
    // succeeds, so a failed call leaves it closed with port 0.
    TcpTest_Close(listener);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    uint16_t port = 0;
    if (!BindLoopback(fd, &port) || listen(fd, backlog) != 0) {
        close(fd);
        return false;
    }
    listener->fd = fd;
    listener->port = port;
    return true;
}

int TcpTest_Accept(TcpTestListener *listener, int timeoutMs)
{
    // Waiting before accept is what keeps the blocking listener from hanging a test when nobody
    // connects.
    if (listener->fd < 0 || !TcpTest_Wait(listener->fd, POLLIN, timeoutMs))
        return -1;
    return accept(listener->fd, nullptr, nullptr);
}

void TcpTest_Close(TcpTestListener *listener)
{
    if (listener->fd >= 0)
        close(listener->fd);
    // Resetting the descriptor makes a second close harmless. Without it the destructor could
    // close a number the system has since given to another socket.
    listener->fd = -1;
    listener->port = 0;
}

uint16_t TcpTest_RefusingPort(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    uint16_t port = 0;
    // The socket is bound but never listens, so after the close a connect to this port is refused.
    // 0 means that no port could be had.
    if (!BindLoopback(fd, &port))
        port = 0;
    close(fd);
    return port;
}

bool TcpTest_Wait(int fd, short events, int timeoutMs)
{
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    int n;
    do {
        n = poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    // poll also reports errors and hang-ups that were not asked for, so true means that the next
    // call will not wait, not that data is there.
    return n > 0;
}

std::string TcpTest_Read(int fd, size_t count, int timeoutMs)
{
    std::string got;
    char buffer[4096];
    // The time-out starts anew for each piece, so a peer that sends slowly but steadily can keep
    // this going longer than timeoutMs.
    while (got.size() < count && TcpTest_Wait(fd, POLLIN, timeoutMs)) {
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next read: of 5000 bytes, at most 4096 come first and then the remaining 904 or more.
        ssize_t n = recv(fd, buffer, sizeof buffer < count - got.size() ? sizeof buffer : count - got.size(),
                         MSG_DONTWAIT);
        if (n <= 0) {
            // Readiness can prove false by the time recv runs; with MSG_DONTWAIT that shows as
            // EAGAIN, and the loop waits again. An end of stream or a real error returns what has
            // come so far.
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

bool TcpTest_WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, so the loop goes on from done. MSG_NOSIGNAL turns a
        // closed peer into a plain error instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TcpTest_Repeat(const std::function<void()> &step, const std::function<bool()> &done,
                    const std::function<int()> &fd, short events, int tries, int sliceMs)
{
    // The result is checked right after the step, so success costs no further wait. With 200 tries
    // of 10 ms the waits add up to about 2 seconds at most.
    for (int i = 0; i < tries; i++) {
        step();
        if (done())
            return true;
        // Asked anew each round, because a step may open, replace or close the descriptor.
        int d = fd();
        if (d >= 0)
            TcpTest_Wait(d, events, sliceMs);
        else
            poll(nullptr, 0, sliceMs);
    }
    return false;
}

int TcpTest_ConnectUntilDone(const std::function<int()> &connect, const std::function<int()> &fd, int tries,
                             int sliceMs)
{
    // Starting at 2 means that running out of tries, or having none, reports "still under way".
    // Answers of 2, 2, 0 end at the third call with 0.
    int result = 2;
    TcpTest_Repeat([&] { result = connect(); }, [&] { return result != 2; }, fd, POLLOUT, tries, sliceMs);
    return result;
}

// ---- stand-in resolver ------------------------------------------------------------

TcpTestResolver::~TcpTestResolver()
{
    if (fd >= 0)
        close(fd);
}

bool TcpTest_ResolverOpen(TcpTestResolver *resolver)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    uint16_t port = 0;
    if (!BindLoopback(fd, &port)) {
        close(fd);
        return false;
    }
    // The resolver must not be open yet: a descriptor already held here would be overwritten, not
    // closed.
    resolver->fd = fd;
    resolver->port = port;
    return true;
}

bool TcpTest_ResolverHasQuery(TcpTestResolver *resolver)
{
    return resolver->fd >= 0 && TcpTest_Wait(resolver->fd, POLLIN, 0);
}

std::string TcpTest_ResolverAnswer(TcpTestResolver *resolver, uint32_t ipv4, int timeoutMs)
{
    if (resolver->fd < 0 || !TcpTest_Wait(resolver->fd, POLLIN, timeoutMs))
        return "";
    unsigned char q[512];
    struct sockaddr_in from;
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(resolver->fd, q, sizeof q, 0, reinterpret_cast<struct sockaddr *>(&from), &fromLength);
    // This also catches the -1 of a failed recvfrom.
    if (n < 12)
        return "";
    // Header (12 bytes), then the question: labels, a zero byte, type, class.
    size_t at = 12;
    std::string name;
    while (at < static_cast<size_t>(n) && q[at] != 0) {
        size_t label = q[at];
        // A label has at most 63 bytes; larger values include compression pointers, which are not
        // followed here. The second test keeps the copy inside the datagram.
        if (label > 63 || at + 1 + label > static_cast<size_t>(n))
            return "";
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char *>(q + at + 1), label);
        at += 1 + label;
    }
    // Skips the zero byte and the 4 bytes of type and class. For "a.bc" the labels start at 12, 14
    // and the zero byte is at 17, so the question ends at 22. Type and class are not examined: any
    // question gets an A record.
    size_t questionEnd = at + 1 + 4;
    if (questionEnd > static_cast<size_t>(n))
        return "";

    // Copying the query keeps its id, by which the client matches the answer. Whatever follows the
    // question is dropped, so the counts for those sections are cleared below.
    std::string a(reinterpret_cast<const char *>(q), questionEnd);
    a[2] = static_cast<char>(0x81);  // response, recursion desired
    a[3] = static_cast<char>(0x80);  // recursion available, no error
    a[4] = 0; a[5] = 1;              // one question
    a[6] = 0; a[7] = 1;              // one answer
    for (int i = 8; i < 12; i++)
        a[i] = 0;
    // The two high bits of C0 0C mark a pointer and the rest is offset 12, where the question's
    // name starts. The address goes out high byte first: 0x7F000001 becomes 127.0.0.1.
    const unsigned char record[] = {
        0xC0, 0x0C,              // the name of the question
        0x00, 0x01, 0x00, 0x01,  // type A, class IN
        0x00, 0x00, 0x00, 0x3C,  // ttl 60
        0x00, 0x04,              // four address bytes
        static_cast<unsigned char>(ipv4 >> 24), static_cast<unsigned char>(ipv4 >> 16),
        static_cast<unsigned char>(ipv4 >> 8), static_cast<unsigned char>(ipv4),
    };
    a.append(reinterpret_cast<const char *>(record), sizeof record);
    if (sendto(resolver->fd, a.data(), a.size(), 0, reinterpret_cast<struct sockaddr *>(&from), fromLength) !=
        static_cast<ssize_t>(a.size()))
        return "";
    return name;
}

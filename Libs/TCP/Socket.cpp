// Socket: one non-blocking BSD socket descriptor and the peer it was pointed at.
//
// Reads and writes are single non-blocking calls; what would block is reported
// as "nothing now" so that the main loop can come back on its next pass.

#include "Libs/TCP/Socket.h"

#include "Libs/Vesk_DNSClient.h"
#include "Libs/WAllocator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

char s_PeerString[128];

// One call transfers at most this much, so that the count fits the int result.
constexpr uint32_t kMaxTransfer = INT_MAX;

bool WouldBlock(int error)
{
    // EINTR on a non-blocking call means nothing was transferred; try again later.
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    if ((flags & O_NONBLOCK) != 0)
        return 0;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

void ClearRecord(Socket *socket)
{
    memset(socket, 0, sizeof *socket);
    socket->fd = -1;
    socket->state = Socket_State_Created;
}

}  // namespace

// ---- life cycle -------------------------------------------------------------------

int Socket_Initialize(Socket *socket, int type, int protocol, uint32_t ipv4, uint16_t port, int existingFd)
{
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(ipv4);
    return Socket_InitializeAddr(socket, AF_INET, type, protocol, &peer, sizeof peer, existingFd);
}

int Socket_InitializePtr(int type, int protocol, uint32_t ipv4, uint16_t port, int existingFd, Socket **out)
{
    if (!out)
        return -1;
    Socket *socket = static_cast<Socket *>(WAllocator_Calloc(sizeof(Socket)));
    if (!socket)
        return -1;
    if (Socket_Initialize(socket, type, protocol, ipv4, port, existingFd) != 0) {
        WAllocator_Free(socket);
        return -2;
    }
    *out = socket;
    return 0;
}

int Socket_InitializeAddr(Socket *socket, int family, int type, int protocol, const void *address,
                          uint32_t addressLength, int existingFd)
{
    if (!socket)
        return -1;
    ClearRecord(socket);
    if (existingFd >= 0) {
        socket->fd = existingFd;
        socket->state = Socket_State_InUse;
        return 0;
    }

    int fd = ::socket(family, type, protocol);
    if (fd < 0)
        return -1;
    if (address && addressLength >= 1 && addressLength <= sizeof socket->address) {
        memcpy(&socket->address, address, addressLength);
        socket->addressLength = addressLength;
    }
    // A descriptor left blocking would let connect, recv or send hold up the loop.
    if (SetNonBlocking(fd) != 0) {
        close(fd);
        ClearRecord(socket);
        return -1;
    }
    socket->fd = fd;
    if (socket->addressLength > 0) {
        // Normally "in progress"; a refusal shows up in the first read or write.
        (void)connect(fd, reinterpret_cast<const struct sockaddr *>(&socket->address),
                      static_cast<socklen_t>(socket->addressLength));
    }
    socket->state = Socket_State_Connecting;
    return 0;
}

int Socket_InitializeAddrPtr(int family, int type, int protocol, const void *address, uint32_t addressLength,
                             int existingFd, Socket **out)
{
    if (!out)
        return -1;
    Socket *socket = static_cast<Socket *>(WAllocator_Calloc(sizeof(Socket)));
    if (!socket)
        return -1;
    if (Socket_InitializeAddr(socket, family, type, protocol, address, addressLength, existingFd) != 0) {
        WAllocator_Free(socket);
        return -2;
    }
    *out = socket;
    return 0;
}

int Socket_ConnectUnixPtr(const char *path, int type, Socket **out)
{
    struct sockaddr_un peer;
    if (!path || !out || strlen(path) >= sizeof peer.sun_path)
        return -1;
    memset(&peer, 0, sizeof peer);
    peer.sun_family = AF_UNIX;
    memcpy(peer.sun_path, path, strlen(path));

    int fd = ::socket(AF_UNIX, type, 0);
    if (fd < 0)
        return -2;
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&peer), sizeof peer) != 0) {
        close(fd);
        return -3;
    }
    Socket *socket = static_cast<Socket *>(WAllocator_Calloc(sizeof(Socket)));
    if (!socket) {
        close(fd);
        return -4;
    }
    ClearRecord(socket);
    socket->fd = fd;
    memcpy(&socket->address, &peer, sizeof peer);
    socket->addressLength = sizeof peer;
    // Connected already; only the later reads and writes must not wait.
    (void)SetNonBlocking(fd);
    socket->state = Socket_State_InUse;
    *out = socket;
    return 0;
}

int Socket_Disconnect(Socket *socket)
{
    if (!socket)
        return 1;
    if (socket->fd >= 0)
        close(socket->fd);
    socket->fd = -1;
    socket->state = Socket_State_Created;
    return 1;
}

int Socket_Dispose(Socket *socket)
{
    return Socket_Disconnect(socket);
}

void Socket_DisposePtr(Socket **holder)
{
    if (!holder || !*holder)
        return;
    Socket_Disconnect(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- reading and writing ----------------------------------------------------------

int Socket_Read(Socket *socket, void *buffer, uint32_t size)
{
    if (!socket || socket->fd < 0)
        return -1;
    if (size > kMaxTransfer)
        size = kMaxTransfer;
    ssize_t n = recv(socket->fd, buffer, size, 0);
    int error = errno;
    socket->state = Socket_State_InUse;
    if (n >= 0)
        return static_cast<int>(n);
    if (WouldBlock(error))
        return 0;
    socket->state = Socket_State_Failed;
    errno = error;
    return -1;
}

int Socket_Write(Socket *socket, const void *data, uint32_t length)
{
    if (!socket || socket->fd < 0)
        return -1;
    if (length > kMaxTransfer)
        length = kMaxTransfer;
    ssize_t n = send(socket->fd, data, length, MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<int>(n);
    int error = errno;
    if (WouldBlock(error))
        return 0;
    socket->state = Socket_State_Failed;
    errno = error;
    return -1;
}

// ---- queries ------------------------------------------------------------------------

int Socket_ConnectProgress(Socket *socket)
{
    if (!socket || socket->fd < 0)
        return -1;
    // poll rather than select: select cannot watch a descriptor numbered
    // FD_SETSIZE or above.
    struct pollfd p;
    p.fd = socket->fd;
    p.events = POLLOUT | POLLPRI;
    p.revents = 0;
    int n = poll(&p, 1, 0);
    if (n < 0)
        return WouldBlock(errno) ? 0 : -1;
    if (n == 0)
        return 0;
    // Reading the pending error clears it, so a second look would see a
    // refused socket as writable without error; a closed or failed socket
    // also reports a hang-up or an error event, which stays.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 ||
        (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        socket->state = Socket_State_Failed;
        return -1;
    }
    socket->state = Socket_State_InUse;
    return 1;
}

int Socket_GetFD(const Socket *socket)
{
    return socket ? socket->fd : -1;
}

const char *Socket_PeerString(const Socket *socket)
{
    s_PeerString[0] = 0;
    if (!socket)
        return s_PeerString;
    const char *unknown = "unknown";
    if (socket->addressLength == 0) {
        snprintf(s_PeerString, sizeof s_PeerString, "%s", unknown);
        return s_PeerString;
    }
    switch (socket->address.ss_family) {
    case AF_INET: {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(&socket->address);
        if (!inet_ntop(AF_INET, &in->sin_addr, s_PeerString, sizeof s_PeerString))
            snprintf(s_PeerString, sizeof s_PeerString, "%s", unknown);
        break;
    }
    case AF_INET6: {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&socket->address);
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, s_PeerString, sizeof s_PeerString))
            snprintf(s_PeerString, sizeof s_PeerString, "%s", unknown);
        break;
    }
    case AF_UNIX: {
        const auto *un = reinterpret_cast<const struct sockaddr_un *>(&socket->address);
        // Only the bytes that were stored count; the path need not be terminated.
        size_t pathRoom = 0;
        if (socket->addressLength > offsetof(struct sockaddr_un, sun_path))
            pathRoom = socket->addressLength - offsetof(struct sockaddr_un, sun_path);
        if (pathRoom > sizeof un->sun_path)
            pathRoom = sizeof un->sun_path;
        size_t length = strnlen(un->sun_path, pathRoom);
        if (length == 0)
            snprintf(s_PeerString, sizeof s_PeerString, "unix:unnamed");
        else
            snprintf(s_PeerString, sizeof s_PeerString, "%.*s", static_cast<int>(length), un->sun_path);
        break;
    }
    default:
        snprintf(s_PeerString, sizeof s_PeerString, "%s", unknown);
        break;
    }
    return s_PeerString;
}

int Socket_ConnectHost(const char *host, uint16_t port, int type, int protocol, Socket **socket)
{
    if (!socket || !host || !host[0])
        return 3;
    uint32_t address = 0;
    int r = Vesk_DNSClient_Resolve(host, &address);
    if (r == Vesk_DNSClient_Pending)
        return 2;
    if (r != Vesk_DNSClient_Address && r != Vesk_DNSClient_Stale)
        return 3;
    Socket_DisposePtr(socket);
    if (Socket_InitializePtr(type, protocol, address, port, -1, socket) != 0) {
        *socket = nullptr;
        return 3;
    }
    return 0;
}

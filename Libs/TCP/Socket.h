// Socket: one non-blocking BSD socket descriptor and the peer it was pointed at.
//
// The bottom of every outgoing stream and datagram connection of the unit (the
// TCP, TLS and UDP clients sit on it). A socket is created non-blocking and its
// connect is only started, so nothing here waits on the network: a read with
// no data yet and a write that would block both report 0, and a write to a
// broken connection reports an error instead of raising SIGPIPE. The record
// owns its descriptor; whoever created the record owns the record. The one
// exception to "nothing blocks" is Socket_ConnectUnixPtr, which connects a
// local Unix-domain socket before making it non-blocking.
#pragma once

#include <sys/socket.h>

#include <cstdint>

// Socket.state values.
enum {
    Socket_State_Failed = -1,      // a read or write failed
    Socket_State_Created = 0,      // created (or disconnected)
    Socket_State_Connecting = 1,   // connect started
    Socket_State_InUse = 2,        // adopted, connected, or after a read that succeeded or would block
};

struct Socket {
    int32_t fd;                     // the descriptor; -1 when closed
    int32_t state;                  // Socket_State_*
    struct sockaddr_storage address;  // the peer address given at creation (zeroed when none)
    uint32_t addressLength;         // its length in bytes; 0 when none was given
};

static_assert(sizeof(struct sockaddr_storage) == 128, "the peer address storage is 128 bytes");

// ---- life cycle -------------------------------------------------------------------

// Builds an IPv4 peer address from ipv4 and port (both in host order) and
// creates the socket as Socket_InitializeAddr does with family AF_INET.
//   existingFd: a descriptor to adopt, or -1 for none.
// Returns 0, or -1 when creating the socket failed.
[[nodiscard]] int Socket_Initialize(Socket *socket, int type, int protocol, uint32_t ipv4, uint16_t port,
                                    int existingFd);

// Allocates a Socket (WAllocator) and initialises it as Socket_Initialize.
// *out receives it; release it with Socket_DisposePtr.
// Returns 0; -1 out of memory or no out; -2 initialisation failed (the record
// is freed and *out is left alone).
[[nodiscard]] int Socket_InitializePtr(int type, int protocol, uint32_t ipv4, uint16_t port, int existingFd,
                                       Socket **out);

// The connect step shared by the TCP and UDP clients: resolves the host
// through the system's DNS client and, once it has an address, replaces
// *socket with a new socket of the type and protocol connecting to it.
// Returns 0 (socket made), 2 (the lookup is pending: call again on a later
// pass) or 3 (no host, the lookup failed, or no socket could be made; *socket
// is then none).
int Socket_ConnectHost(const char *host, uint16_t port, int type, int protocol, Socket **socket);

// With an existing descriptor (existingFd >= 0): adopts it, state InUse, no
// peer address. Otherwise creates a socket of the family, type and protocol,
// stores a copy of the address when one of 1 to 128 bytes is given, switches
// the descriptor to non-blocking and, when an address is stored, starts a
// connect to it (a non-blocking connect normally is still "in progress";
// reads and writes report 0 until it completes). State Connecting.
// Returns 0, or -1 when the socket could not be created or made non-blocking
// (no descriptor is left open; fd -1).
[[nodiscard]] int Socket_InitializeAddr(Socket *socket, int family, int type, int protocol, const void *address,
                                        uint32_t addressLength, int existingFd);

// Allocating form of Socket_InitializeAddr; *out receives the socket.
// Returns 0; -1 out of memory or no out; -2 initialisation failed (the record
// is freed).
[[nodiscard]] int Socket_InitializeAddrPtr(int family, int type, int protocol, const void *address,
                                           uint32_t addressLength, int existingFd, Socket **out);

// Connects a Unix-domain socket of the type (SOCK_STREAM, SOCK_DGRAM) to the
// path while the descriptor is still blocking (a local socket answers at
// once), then wraps it non-blocking with state InUse and the full Unix address
// as peer. *out receives the socket (Socket_DisposePtr).
// Returns 0; -1 no path, no out, or a path of 108 characters or more;
//         -2 the socket could not be created; -3 the connect was refused;
//         -4 out of memory (the descriptor is closed on -3 and -4).
[[nodiscard]] int Socket_ConnectUnixPtr(const char *path, int type, Socket **out);

// Closes the descriptor when open; fd -1, state Created. Returns 1.
int Socket_Disconnect(Socket *socket);

// Same as Socket_Disconnect; safe to call twice. Returns 1.
int Socket_Dispose(Socket *socket);

// Disconnects and frees the socket held in *holder and clears the holder.
// None, or a holder holding none, is ignored.
void Socket_DisposePtr(Socket **holder);

// ---- reading and writing ----------------------------------------------------------

// Receives up to size bytes. Sets state InUse unless the read fails.
// Returns the bytes received; 0 when nothing is there now (an orderly close by
// the peer also reads as 0); -1 on an error (state Failed), when the socket is
// closed or when none is given.
int Socket_Read(Socket *socket, void *buffer, uint32_t size);

// Sends up to length bytes without raising SIGPIPE.
// Returns the bytes sent; 0 when the send would block (also while the connect
// is still under way); -1 on an error (state Failed), when the socket is
// closed or when none is given.
int Socket_Write(Socket *socket, const void *data, uint32_t length);

// ---- queries ------------------------------------------------------------------------

// Whether the connect started at creation has finished, asked once with a
// zero time-out (poll for writability, then the socket's pending error), so it
// never waits. A socket that is writable with no pending error counts as
// connected; only then may a stream carry bytes.
// Returns 1 connected (state InUse); 0 still under way; -1 the connect failed
// (refused, unreachable, timed out: state Failed), or no socket or descriptor.
int Socket_ConnectProgress(Socket *socket);

// The descriptor, or -1 for none.
int Socket_GetFD(const Socket *socket);

// The stored peer address as text in a static 128-byte buffer shared by every
// call (valid until the next call): dotted IPv4, IPv6 text, the Unix path or
// "unix:unnamed" for an empty path, "unknown" for other families (also when no
// address was stored), "" for none.
const char *Socket_PeerString(const Socket *socket);

// Loopback TCP peers for the socket, TCP and TLS client tests.
//
// A listener on 127.0.0.1 with a port the kernel picks, a port that refuses
// connections, and bounded waits on descriptors. Every wait is a poll() with a
// time-out of its own, so a test waits on a real peer for at most that long
// and never sleeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// A listening socket on 127.0.0.1. The destructor closes it.
struct TcpTestListener {
    int fd = -1;
    uint16_t port = 0;
    ~TcpTestListener();
};

// Opens a blocking listener on 127.0.0.1 with a kernel-chosen port. A backlog
// of 0 lets one connection complete; later connects then stay "in progress".
// True on success.
bool TcpTest_Listen(TcpTestListener *listener, int backlog = 8);

// Accepts one connection within timeoutMs; the descriptor, or -1.
int TcpTest_Accept(TcpTestListener *listener, int timeoutMs = 2000);

// Closes the listener.
void TcpTest_Close(TcpTestListener *listener);

// A port on 127.0.0.1 that nobody listens on (bound and released at once).
uint16_t TcpTest_RefusingPort(void);

// Waits up to timeoutMs for the events (POLLIN, POLLOUT) on fd; true when any came.
bool TcpTest_Wait(int fd, short events, int timeoutMs);

// Reads from fd until count bytes have come, the peer closed or timeoutMs
// passed without data; what came.
std::string TcpTest_Read(int fd, size_t count, int timeoutMs = 2000);

// Writes all of the text to the blocking descriptor fd; true on success.
bool TcpTest_WriteAll(int fd, const std::string &text);

// Calls step until done() says so, waiting up to sliceMs on fd (for events)
// between calls, at most tries times. True when done() became true.
bool TcpTest_Repeat(const std::function<void()> &step, const std::function<bool()> &done,
                    const std::function<int()> &fd, short events, int tries = 200, int sliceMs = 10);

// Calls connect until it answers something other than 2 (try again: a
// connect under way), waiting up to sliceMs between calls for the descriptor
// fd() to become writable, at most tries times. The last answer.
int TcpTest_ConnectUntilDone(const std::function<int()> &connect, const std::function<int()> &fd, int tries = 200,
                             int sliceMs = 10);

// A stand-in DNS resolver on 127.0.0.1 (UDP, kernel-chosen port) for the
// clients' name lookups. The destructor closes it.
struct TcpTestResolver {
    int fd = -1;
    uint16_t port = 0;
    ~TcpTestResolver();
};

// Opens the resolver's socket. True on success.
bool TcpTest_ResolverOpen(TcpTestResolver *resolver);

// Waits up to timeoutMs for one query and answers it with one A record of
// ipv4 (host order), ttl 60 s, written from RFC 1035. The queried name (as
// dotted text), or "" when no well-formed query came.
std::string TcpTest_ResolverAnswer(TcpTestResolver *resolver, uint32_t ipv4, int timeoutMs = 2000);

// True when a datagram is waiting at the resolver now (nothing is read).
bool TcpTest_ResolverHasQuery(TcpTestResolver *resolver);

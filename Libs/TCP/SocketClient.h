// SocketClient: the core that the TCP and UDP clients share: an outgoing
// socket to a host name and port, with the carrier operations Connect, Read,
// Write and Disconnect.
//
// Protocol layer. TCPClient (Libs/TCP/TCPClient.h) and UDPClient
// (Libs/UDP/UDPClient.h) are this record under their own names; each passes
// its SocketClient_Variant (the socket type and protocol) to the one Connect
// step. The host name is looked up with the unit's own resolver
// (Vesk_DNSClient_Resolve) on each Connect; while the lookup runs, and for a
// stream while its connect is under way, Connect asks to be called again, so
// nothing here blocks. A stream counts as connected only once its socket is
// writable without a pending error: until then a carrier above writes
// nothing, and a refused or unreachable peer is a failed Connect rather than
// a failing write later. Only IPv4. The client owns its socket; the caller
// owns the client.
#pragma once

#include "Libs/TCP/Socket.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

#include <cstdint>

// SocketClient.state values.
enum {
    SocketClient_State_NotConnected = 0,
    SocketClient_State_Connecting = 1,  // a stream's socket is open, its connect under way
    SocketClient_State_Connected = 2,
    SocketClient_State_Disconnected = 3,
};

// Results of SocketClient_Connect (the carrier's Connect results).
enum {
    SocketClient_Connect_Ready = 0,     // connected (a datagram socket: its peer fixed)
    SocketClient_Connect_TryAgain = 2,  // the lookup is pending or the connect under way: call again later
    SocketClient_Connect_Failure = 3,   // lookup failed, no host, no socket, or the connect failed
};

struct SocketClient {
    wString host;    // host name or dotted IPv4 text
    uint16_t port;   // the peer's port
    int32_t state;   // SocketClient_State_*
    Socket *socket;  // the current socket, or none
};

// What one kind of client makes on Connect.
struct SocketClient_Variant {
    int type;              // SOCK_STREAM or SOCK_DGRAM
    int protocol;          // IPPROTO_TCP or IPPROTO_UDP
    uint8_t awaitConnect;  // 1: ready only once the connect has completed (a stream)
};

// ---- life cycle -------------------------------------------------------------------

// Sets up a client for the host (none leaves it empty) and port: state
// NotConnected, no socket. Returns 0; -1 no record, or the host text cannot be
// set up (nothing is left allocated).
[[nodiscard]] int SocketClient_Initialize(SocketClient *client, const char *host, uint16_t port);

// Disconnects and releases the host text. Safe to call twice.
void SocketClient_Dispose(SocketClient *client);

// Allocates (WAllocator) and initialises a client record of either kind.
// Returns 0; -1 out of memory or no out; -2 the initialisation failed (the
// record is freed and *out is left alone).
template <class Client>
[[nodiscard]] int SocketClient_InitializePtr(const char *host, uint16_t port, Client **out)
{
    if (!out)
        return -1;
    Client *client = static_cast<Client *>(WAllocator_Calloc(sizeof(Client)));
    if (!client)
        return -1;
    if (SocketClient_Initialize(client, host, port) != 0) {
        WAllocator_Free(client);
        return -2;
    }
    *out = client;
    return 0;
}

// Disposes and frees the client held in *holder and clears the holder. None,
// or a holder holding none, is ignored.
template <class Client>
void SocketClient_DisposePtr(Client **holder)
{
    if (!holder || !*holder)
        return;
    SocketClient_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- carrier operations --------------------------------------------------------------

// Connected already: 0 at once. A stream whose connect is under way: looks
// once, without waiting, whether it has completed. Otherwise resolves the
// host and opens a new socket of the variant's type to it (a stream's connect
// completes in the background and is looked at at once; a datagram socket
// only fixes its peer).
// Returns 0 ready (state Connected); 2 the lookup is pending (nothing
// changed) or the connect is under way (state Connecting); 3 the lookup
// failed, the host is empty, no client is given or the socket could not be
// created (state unchanged), or the connect failed (the socket is closed,
// state Disconnected; the next Connect starts a new one).
int SocketClient_Connect(SocketClient *client, const SocketClient_Variant *variant);

// As Socket_Read; -1 without a client or socket.
int SocketClient_Read(SocketClient *client, uint8_t *buffer, uint32_t size);

// As Socket_Write; -1 without a client or socket.
int SocketClient_Write(SocketClient *client, const uint8_t *data, uint32_t length);

// Closes and frees the socket; state Disconnected. Returns 1.
int SocketClient_Disconnect(SocketClient *client);

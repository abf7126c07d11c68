// TCPClient: an outgoing TCP connection to a host name and port.
//
// The byte carrier of the cloud client's link, of the logic engine's TCP
// carrier blocks and of the HTTP client's "http" requests. Connect, Read,
// Write and Disconnect take the client as the carrier's user pointer, so they
// go straight into the slots of a DataLinkCarrier (Libs/wCom/DataLink.h) or a
// wComLink. The host name is looked up with the unit's own resolver
// (Vesk_DNSClient_Resolve) on each Connect; while the lookup runs Connect asks
// to be called again. Nothing blocks: the connect completes in the background,
// and Connect answers "connected" only once the socket is writable without a
// pending error (until then it asks to be called again, and a refused or
// unreachable peer makes it fail). Only IPv4. The client owns its
// socket; the caller owns the client. The work is SocketClient's, which the
// UDP client shares.
#pragma once

#include "Libs/TCP/SocketClient.h"

#include <cstdint>

// TCPClient.state values.
enum {
    TCPClient_State_NotConnected = SocketClient_State_NotConnected,
    TCPClient_State_Connecting = SocketClient_State_Connecting,
    TCPClient_State_Connected = SocketClient_State_Connected,
    TCPClient_State_Disconnected = SocketClient_State_Disconnected,
};

// Results of TCPClient_Connect (the carrier's Connect results).
enum {
    // connected: the socket is writable and has no pending error
    TCPClient_Connect_Ready = SocketClient_Connect_Ready,
    // the name lookup is pending or the connect under way: call again later
    TCPClient_Connect_TryAgain = SocketClient_Connect_TryAgain,
    // lookup failed, no host, no socket, or the connect failed
    TCPClient_Connect_Failure = SocketClient_Connect_Failure,
};

// The record of the shared socket core (Libs/TCP/SocketClient.h): host
// (host name or dotted IPv4 text), port (TCP port), state
// (TCPClient_State_*), socket (the current socket, or none).
struct TCPClient : SocketClient {};

// ---- life cycle -------------------------------------------------------------------

// Sets up a client for the host (none leaves the host empty) and port: state
// NotConnected, no socket.
// Returns 0, or -1 when no record is given or the host text cannot be set up
// (nothing is left allocated).
[[nodiscard]] int TCPClient_Initialize(TCPClient *client, const char *host, uint16_t port);

// Allocates (WAllocator) and initialises a client; *out receives it
// (TCPClient_DisposePtr).
// Returns 0; -1 out of memory or no out; -2 initialisation failed (the record
// is freed).
[[nodiscard]] int TCPClient_InitializePtr(const char *host, uint16_t port, TCPClient **out);

// Disconnects and releases the host text. Safe to call twice.
void TCPClient_Dispose(TCPClient *client);

// Disposes and frees the client held in *holder and clears the holder. None,
// or a holder holding none, is ignored.
void TCPClient_DisposePtr(TCPClient **holder);

// ---- carrier operations (user is the TCPClient) ------------------------------------

// Connected already: 0 at once. A connect under way: looks once, without
// waiting, whether it has completed. Otherwise resolves the host, opens a new
// socket to it and starts a non-blocking connect, looked at at once.
// Returns 0 connected (state Connected); 2 the lookup is pending (nothing
// changed) or the connect is under way (state Connecting); 3 the lookup
// failed, the host is empty, no client is given or the socket could not be
// created (state unchanged), or the connect failed: refused, unreachable or
// given up by the system (the socket is closed, state Disconnected).
int TCPClient_Connect(void *client);

// As Socket_Read: bytes read, 0 nothing now (also after the peer closed), -1
// on an error or without a socket.
int TCPClient_Read(void *client, uint8_t *buffer, uint32_t size);

// As Socket_Write: bytes written, 0 the send would block, -1 on an error or
// without a socket.
int TCPClient_Write(void *client, const uint8_t *data, uint32_t length);

// Closes and frees the socket; state Disconnected. Returns 1.
int TCPClient_Disconnect(void *client);

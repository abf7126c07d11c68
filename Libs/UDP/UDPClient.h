// UDPClient: a connected UDP socket to a host name and port.
//
// The datagram twin of TCPClient (Libs/TCP/TCPClient.h), on the same socket
// core (Libs/TCP/SocketClient.h) with the same
// Connect, Read, Write and Disconnect operations, so it fits the same carrier
// slots; the NTP client (Libs/ntp.h) asks its server through one. The host is
// looked up with the unit's own resolver (Vesk_DNSClient_Resolve) on Connect,
// and while the lookup runs Connect asks to be called again. The socket is
// non-blocking and connected to the server's address and port, so only that
// server's datagrams are read and nothing here waits on the network. Only
// IPv4. The client owns its socket; the caller owns the client.
#pragma once

#include "Libs/TCP/SocketClient.h"

#include <cstdint>

// UDPClient.state values.
enum {
    UDPClient_State_NotConnected = SocketClient_State_NotConnected,
    UDPClient_State_Connected = SocketClient_State_Connected,
    UDPClient_State_Disconnected = SocketClient_State_Disconnected,
};

// Results of UDPClient_Connect.
enum {
    // socket open and connected to the server
    UDPClient_Connect_Ready = SocketClient_Connect_Ready,
    // the name lookup is pending: call again on a later pass
    UDPClient_Connect_TryAgain = SocketClient_Connect_TryAgain,
    // lookup failed, no host, or no socket
    UDPClient_Connect_Failure = SocketClient_Connect_Failure,
};

// The record of the shared socket core (Libs/TCP/SocketClient.h): host
// (host name or dotted IPv4 text), port (the server's UDP port), state
// (UDPClient_State_*), socket (the current socket, or none).
struct UDPClient : SocketClient {};

// ---- life cycle -------------------------------------------------------------------

// Sets up a client for the host (none leaves the host empty) and port: state
// NotConnected, no socket.
// Returns 0, or -1 when no record is given or the host text cannot be set up
// (nothing is left allocated).
[[nodiscard]] int UDPClient_Initialize(UDPClient *client, const char *host, uint16_t port);

// Allocates (WAllocator) and initialises a client; *out receives it
// (UDPClient_DisposePtr).
// Returns 0; -1 out of memory or no out; -2 initialisation failed (the record
// is freed and *out is left alone).
[[nodiscard]] int UDPClient_InitializePtr(const char *host, uint16_t port, UDPClient **out);

// Disconnects and releases the host text. Safe to call twice.
void UDPClient_Dispose(UDPClient *client);

// Disposes and frees the client held in *holder and clears the holder. None,
// or a holder holding none, is ignored.
void UDPClient_DisposePtr(UDPClient **holder);

// ---- carrier operations (user is the UDPClient) ------------------------------------

// Connected already: 0 at once. Otherwise resolves the host, drops an older
// socket and opens a non-blocking UDP socket connected to the address and port.
// Returns 0 ready (state Connected); 2 the lookup is pending (nothing
// changed); 3 the lookup failed, the host is empty, no client is given or the
// socket could not be created.
int UDPClient_Connect(void *client);

// As Socket_Read: the bytes of one datagram (cut to size), 0 nothing now, -1 on
// an error (also a refusal the server's host reported) or without a socket.
int UDPClient_Read(void *client, uint8_t *buffer, uint32_t size);

// As Socket_Write: bytes sent as one datagram, 0 the send would block, -1 on
// an error or without a socket.
int UDPClient_Write(void *client, const uint8_t *data, uint32_t length);

// Closes and frees the socket; state Disconnected. Returns 1.
int UDPClient_Disconnect(void *client);

// TCPClient: an outgoing TCP connection to a host name and port.
//
// Connect is polled by the carrier above; each call either answers at once
// or asks to be called again, so the main loop never waits on a lookup or a
// connect.

#include "Libs/TCP/TCPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

const SocketClient_Variant s_Variant = {
    .type = SOCK_STREAM,      // a byte stream
    .protocol = IPPROTO_TCP,  // TCP
    .awaitConnect = 1,        // connected once writable without a pending error
};

}  // namespace

// ---- life cycle -------------------------------------------------------------------

int TCPClient_Initialize(TCPClient *client, const char *host, uint16_t port)
{
    return SocketClient_Initialize(client, host, port);
}

int TCPClient_InitializePtr(const char *host, uint16_t port, TCPClient **out)
{
    return SocketClient_InitializePtr(host, port, out);
}

void TCPClient_Dispose(TCPClient *client)
{
    SocketClient_Dispose(client);
}

void TCPClient_DisposePtr(TCPClient **holder)
{
    SocketClient_DisposePtr(holder);
}

// ---- carrier operations -------------------------------------------------------------

int TCPClient_Connect(void *client)
{
    return SocketClient_Connect(static_cast<TCPClient *>(client), &s_Variant);
}

int TCPClient_Read(void *client, uint8_t *buffer, uint32_t size)
{
    return SocketClient_Read(static_cast<TCPClient *>(client), buffer, size);
}

int TCPClient_Write(void *client, const uint8_t *data, uint32_t length)
{
    return SocketClient_Write(static_cast<TCPClient *>(client), data, length);
}

int TCPClient_Disconnect(void *client)
{
    return SocketClient_Disconnect(static_cast<TCPClient *>(client));
}

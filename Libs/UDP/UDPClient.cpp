// UDPClient: a connected UDP socket to a host name and port.
//
// Connect is polled by its owner; each call either answers at once or asks to
// be called again, so the main loop never waits on a lookup.

#include "Libs/UDP/UDPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

const SocketClient_Variant s_Variant = {
    .type = SOCK_DGRAM,       // datagrams
    .protocol = IPPROTO_UDP,  // UDP
    .awaitConnect = 0,        // connecting only fixes the peer
};

}  // namespace

// ---- life cycle -------------------------------------------------------------------

int UDPClient_Initialize(UDPClient *client, const char *host, uint16_t port)
{
    return SocketClient_Initialize(client, host, port);
}

int UDPClient_InitializePtr(const char *host, uint16_t port, UDPClient **out)
{
    return SocketClient_InitializePtr(host, port, out);
}

void UDPClient_Dispose(UDPClient *client)
{
    SocketClient_Dispose(client);
}

void UDPClient_DisposePtr(UDPClient **holder)
{
    SocketClient_DisposePtr(holder);
}

// ---- carrier operations -------------------------------------------------------------

int UDPClient_Connect(void *client)
{
    // Connecting a datagram socket only fixes its peer: it completes at once,
    // and from then on the kernel drops datagrams from anyone else.
    return SocketClient_Connect(static_cast<UDPClient *>(client), &s_Variant);
}

int UDPClient_Read(void *client, uint8_t *buffer, uint32_t size)
{
    return SocketClient_Read(static_cast<UDPClient *>(client), buffer, size);
}

int UDPClient_Write(void *client, const uint8_t *data, uint32_t length)
{
    return SocketClient_Write(static_cast<UDPClient *>(client), data, length);
}

int UDPClient_Disconnect(void *client)
{
    return SocketClient_Disconnect(static_cast<UDPClient *>(client));
}

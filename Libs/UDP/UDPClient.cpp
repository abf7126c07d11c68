// UDPClient: a connected UDP socket to a host name and port.
//
// Connect is polled by its owner; each call either answers at once or asks to
// be called again, so the main loop never waits on a lookup.

#include "Libs/UDP/UDPClient.h"

#include "Libs/WAllocator.h"

#include <netinet/in.h>

#include <cstring>

namespace {

// Initial capacity (and growth step) of the host text.
constexpr uint32_t kHostStep = 64;

}  // namespace

// ---- life cycle -------------------------------------------------------------------

int UDPClient_Initialize(UDPClient *client, const char *host, uint16_t port)
{
    if (!client)
        return -1;
    memset(client, 0, sizeof *client);
    client->port = port;
    client->state = UDPClient_State_NotConnected;
    if (wString_Initialize(&client->host, kHostStep) != 0)
        return -1;
    if (host && wString_Set(&client->host, host) != 0) {
        wString_Dispose(&client->host);
        return -1;
    }
    return 0;
}

int UDPClient_InitializePtr(const char *host, uint16_t port, UDPClient **out)
{
    if (!out)
        return -1;
    UDPClient *client = static_cast<UDPClient *>(WAllocator_Calloc(sizeof(UDPClient)));
    if (!client)
        return -1;
    if (UDPClient_Initialize(client, host, port) != 0) {
        WAllocator_Free(client);
        return -2;
    }
    *out = client;
    return 0;
}

void UDPClient_Dispose(UDPClient *client)
{
    if (!client)
        return;
    UDPClient_Disconnect(client);
    wString_Dispose(&client->host);
}

void UDPClient_DisposePtr(UDPClient **holder)
{
    if (!holder || !*holder)
        return;
    UDPClient_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- carrier operations -------------------------------------------------------------

int UDPClient_Connect(void *user)
{
    UDPClient *client = static_cast<UDPClient *>(user);
    if (!client)
        return UDPClient_Connect_Failure;
    if (client->state == UDPClient_State_Connected)
        return UDPClient_Connect_Ready;
    // Connecting a datagram socket only fixes its peer: it completes at once,
    // and from then on the kernel drops datagrams from anyone else.
    int r = Socket_ConnectHost(client->host.text, client->port, SOCK_DGRAM, IPPROTO_UDP, &client->socket);
    if (r != UDPClient_Connect_Ready)
        return r;
    client->state = UDPClient_State_Connected;
    return UDPClient_Connect_Ready;
}

int UDPClient_Read(void *user, uint8_t *buffer, uint32_t size)
{
    UDPClient *client = static_cast<UDPClient *>(user);
    if (!client || !client->socket)
        return -1;
    return Socket_Read(client->socket, buffer, size);
}

int UDPClient_Write(void *user, const uint8_t *data, uint32_t length)
{
    UDPClient *client = static_cast<UDPClient *>(user);
    if (!client || !client->socket)
        return -1;
    return Socket_Write(client->socket, data, length);
}

int UDPClient_Disconnect(void *user)
{
    UDPClient *client = static_cast<UDPClient *>(user);
    if (!client)
        return 1;
    Socket_DisposePtr(&client->socket);
    client->state = UDPClient_State_Disconnected;
    return 1;
}

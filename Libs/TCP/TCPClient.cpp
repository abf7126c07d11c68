// TCPClient: an outgoing TCP connection to a host name and port.
//
// Connect is polled by the carrier above; each call either answers at once
// or asks to be called again, so the main loop never waits on a lookup or a
// connect.

#include "Libs/TCP/TCPClient.h"

#include "Libs/WAllocator.h"

#include <netinet/in.h>

#include <cstring>

namespace {

// Initial capacity (and growth step) of the host text.
constexpr uint32_t kHostStep = 64;

}  // namespace

// ---- life cycle -------------------------------------------------------------------

int TCPClient_Initialize(TCPClient *client, const char *host, uint16_t port)
{
    if (!client)
        return -1;
    memset(client, 0, sizeof *client);
    client->port = port;
    client->state = TCPClient_State_NotConnected;
    if (wString_Initialize(&client->host, kHostStep) != 0)
        return -1;
    if (host && wString_Set(&client->host, host) != 0) {
        wString_Dispose(&client->host);
        return -1;
    }
    return 0;
}

int TCPClient_InitializePtr(const char *host, uint16_t port, TCPClient **out)
{
    if (!out)
        return -1;
    TCPClient *client = static_cast<TCPClient *>(WAllocator_Calloc(sizeof(TCPClient)));
    if (!client)
        return -1;
    if (TCPClient_Initialize(client, host, port) != 0) {
        WAllocator_Free(client);
        return -2;
    }
    *out = client;
    return 0;
}

void TCPClient_Dispose(TCPClient *client)
{
    if (!client)
        return;
    TCPClient_Disconnect(client);
    wString_Dispose(&client->host);
}

void TCPClient_DisposePtr(TCPClient **holder)
{
    if (!holder || !*holder)
        return;
    TCPClient_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- carrier operations -------------------------------------------------------------

int TCPClient_Connect(void *user)
{
    TCPClient *client = static_cast<TCPClient *>(user);
    if (!client)
        return TCPClient_Connect_Failure;
    if (client->state == TCPClient_State_Connected)
        return TCPClient_Connect_Ready;
    int r = Socket_ConnectHost(client->host.text, client->port, SOCK_STREAM, IPPROTO_TCP, &client->socket);
    if (r != TCPClient_Connect_Ready)
        return r;
    client->state = TCPClient_State_Connected;
    return TCPClient_Connect_Ready;
}

int TCPClient_Read(void *user, uint8_t *buffer, uint32_t size)
{
    TCPClient *client = static_cast<TCPClient *>(user);
    if (!client || !client->socket)
        return -1;
    return Socket_Read(client->socket, buffer, size);
}

int TCPClient_Write(void *user, const uint8_t *data, uint32_t length)
{
    TCPClient *client = static_cast<TCPClient *>(user);
    if (!client || !client->socket)
        return -1;
    return Socket_Write(client->socket, data, length);
}

int TCPClient_Disconnect(void *user)
{
    TCPClient *client = static_cast<TCPClient *>(user);
    if (!client)
        return 1;
    Socket_DisposePtr(&client->socket);
    client->state = TCPClient_State_Disconnected;
    return 1;
}

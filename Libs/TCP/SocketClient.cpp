// SocketClient: the life cycle and carrier operations of the TCP and UDP
// clients. Connect is polled by the carrier above; each call either answers at
// once or asks to be called again, so the main loop never waits on a lookup or
// a connect.

#include "Libs/TCP/SocketClient.h"

#include <cstring>

namespace {

// Initial capacity (and growth step) of the host text.
constexpr uint32_t kHostStep = 64;

}  // namespace

// ---- life cycle -------------------------------------------------------------------

int SocketClient_Initialize(SocketClient *client, const char *host, uint16_t port)
{
    if (!client)
        return -1;
    memset(client, 0, sizeof *client);
    client->port = port;
    client->state = SocketClient_State_NotConnected;
    if (wString_Initialize(&client->host, kHostStep) != 0)
        return -1;
    if (host && wString_Set(&client->host, host) != 0) {
        wString_Dispose(&client->host);
        return -1;
    }
    return 0;
}

void SocketClient_Dispose(SocketClient *client)
{
    if (!client)
        return;
    SocketClient_Disconnect(client);
    wString_Dispose(&client->host);
}

// ---- carrier operations -------------------------------------------------------------

namespace {

// Where a stream's connect stands: 0 connected, 2 still under way, 3 failed
// (the socket is let go, so that the next Connect starts afresh).
int ConnectOutcome(SocketClient *client)
{
    switch (Socket_ConnectProgress(client->socket)) {
    case 1:
        client->state = SocketClient_State_Connected;
        return SocketClient_Connect_Ready;
    case 0:
        client->state = SocketClient_State_Connecting;
        return SocketClient_Connect_TryAgain;
    default:
        Socket_DisposePtr(&client->socket);
        client->state = SocketClient_State_Disconnected;
        return SocketClient_Connect_Failure;
    }
}

}  // namespace

int SocketClient_Connect(SocketClient *client, const SocketClient_Variant *variant)
{
    if (!client || !variant)
        return SocketClient_Connect_Failure;
    if (client->state == SocketClient_State_Connected)
        return SocketClient_Connect_Ready;
    if (client->state == SocketClient_State_Connecting && client->socket)
        return ConnectOutcome(client);
    int r = Socket_ConnectHost(client->host.text, client->port, variant->type, variant->protocol,
                               &client->socket);
    if (r != SocketClient_Connect_Ready)
        return r;
    if (variant->awaitConnect)
        return ConnectOutcome(client);
    client->state = SocketClient_State_Connected;
    return SocketClient_Connect_Ready;
}

int SocketClient_Read(SocketClient *client, uint8_t *buffer, uint32_t size)
{
    if (!client || !client->socket)
        return -1;
    return Socket_Read(client->socket, buffer, size);
}

int SocketClient_Write(SocketClient *client, const uint8_t *data, uint32_t length)
{
    if (!client || !client->socket)
        return -1;
    return Socket_Write(client->socket, data, length);
}

int SocketClient_Disconnect(SocketClient *client)
{
    if (!client)
        return 1;
    Socket_DisposePtr(&client->socket);
    client->state = SocketClient_State_Disconnected;
    return 1;
}

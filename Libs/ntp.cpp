// NTPClient: one SNTP query at a time, stepped by its own task.
//
// Connecting (the name lookup may take several passes), sending, waiting for
// the reply and finishing are one step each; the client and its task exist
// for the query only, and a disposal asked for from inside the callback is
// carried out by the task on its next pass.

#include "Libs/ntp.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/UDP/UDPClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstring>

NTPClient *g_NTPClient = nullptr;

namespace {

const char s_Tag[] = "NTPClient";

constexpr uint16_t kDefaultPort = 123;
constexpr size_t kHostSize = 254;

// The server every new query asks.
struct {
    char host[kHostSize];
    uint16_t port;
} s_Server = {"pool.ntp.org", kDefaultPort};

// Leap indicator 0, version 3, mode 3 (client).
constexpr uint8_t kRequestHead = 0x1B;
// Where the transmit timestamp's seconds sit in a reply (its fraction, the
// next 4 bytes, is below what the callers need).
constexpr uint32_t kTransmitSeconds = 40;

uint32_t ReadU32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void Report(NTPClient *client, uint64_t now, int status, uint64_t time)
{
    if (client->callback)
        client->callback(client, now, status, client->user, time);
}

// Ends the query with a failure; the client is idle after the next pass.
void ReportFailure(NTPClient *client, uint64_t now)
{
    Report(client, now, NTPClient_Status_Failed, 0);
    if (client->state != NTPClient_State_Dispose)
        client->state = NTPClient_State_Finishing;
}

// Ends the current try: the request goes out again on the next pass until
// every try has been used.
void TryOver(NTPClient *client, uint64_t now)
{
    client->tries++;
    if (client->tries < NTPClient_TRIES) {
        VLOG(VLOG_DBG, s_Tag, "NTPClient_Work: no reply, try %u of %u",
             static_cast<unsigned>(client->tries + 1), static_cast<unsigned>(NTPClient_TRIES));
        client->state = NTPClient_State_Sending;
        client->tryStartedAt = now;
        return;
    }
    VLOG(VLOG_WRN, s_Tag, "NTPClient_Work: no reply after %u requests",
         static_cast<unsigned>(NTPClient_TRIES));
    ReportFailure(client, now);
}

// Back to idle: the UDP client and the task go, the client stays.
void Finish(NTPClient *client)
{
    UDPClient_DisposePtr(&client->udp);
    if (client->task) {
        StateMachineWorker_DeleteTask(client->task);
        client->task = nullptr;
    }
    client->user = nullptr;
    client->callback = nullptr;
    client->tries = 0;
    client->tryStartedAt = 0;
    client->state = NTPClient_State_Idle;
}

}  // namespace

// ---- settings -----------------------------------------------------------------------

int NTPClient_SetServer(const char *host, uint16_t port)
{
    if (!host || host[0] == 0)
        return -1;
    size_t length = strlen(host);
    if (length >= kHostSize)
        return -1;
    memcpy(s_Server.host, host, length + 1);
    s_Server.port = port;
    return 0;
}

// ---- life cycle -------------------------------------------------------------------

int NTPClient_InitializeGlobal(void)
{
    if (g_NTPClient)
        return 1;
    return NTPClient_InitializePtr(&g_NTPClient) == 0 ? 0 : -1;
}

int NTPClient_InitializePtr(NTPClient **out)
{
    if (!out)
        return -1;
    NTPClient *client = static_cast<NTPClient *>(WAllocator_Calloc(sizeof(NTPClient)));
    if (!client)
        return -1;
    if (NTPClient_Initialize(client) != 0) {
        WAllocator_Free(client);
        return -2;
    }
    *out = client;
    return 0;
}

int NTPClient_Initialize(NTPClient *client)
{
    if (!client)
        return -1;
    memset(client, 0, sizeof *client);
    client->udp = nullptr;
    client->task = nullptr;
    client->state = NTPClient_State_Idle;
    return 0;
}

void NTPClient_Dispose(NTPClient *client)
{
    if (!client)
        return;
    // Without a task nobody would ever come back for the client.
    if (!client->task) {
        NTPClient_Internal_Dispose(client);
        return;
    }
    client->state = NTPClient_State_Dispose;
}

void NTPClient_Internal_Dispose(NTPClient *client)
{
    if (!client)
        return;
    if (client->task)
        StateMachineWorker_DeleteTask(client->task);
    client->task = nullptr;
    UDPClient_DisposePtr(&client->udp);
    if (g_NTPClient == client)
        g_NTPClient = nullptr;
    WAllocator_Free(client);
}

void NTPClient_DisposePtr(NTPClient **holder)
{
    if (!holder || !*holder)
        return;
    NTPClient *client = *holder;
    *holder = nullptr;
    NTPClient_Internal_Dispose(client);
}

void NTPClient_DisposeGlobal(void)
{
    NTPClient_DisposePtr(&g_NTPClient);
}

// ---- queries ------------------------------------------------------------------------

int NTPClient_Get(NTPClient *client, void *user, NTPClient_Callback callback)
{
    if (!client)
        client = g_NTPClient;
    if (!client)
        return -2;
    if (client->state != NTPClient_State_Idle)
        return 1;
    if (UDPClient_InitializePtr(s_Server.host, s_Server.port, &client->udp) != 0) {
        client->udp = nullptr;
        return -1;
    }
    client->state = NTPClient_State_Connecting;
    client->user = user;
    client->callback = callback;
    client->tries = 0;
    client->tryStartedAt = 0;
    if (!client->task) {
        client->task = StateMachineWorker_CreateTask(client, NTPClient_Work, s_Tag, "");
        if (!client->task) {
            // Left in state Connecting without a task, the client would
            // answer "busy" for ever.
            Finish(client);
            return -3;
        }
    }
    return 0;
}

// ---- polling --------------------------------------------------------------------

int NTPClient_Work(StateMachineTask *task, uint64_t now)
{
    NTPClient *client = task ? static_cast<NTPClient *>(task->context) : nullptr;
    if (!client)
        return 0;
    switch (client->state) {
    case NTPClient_State_Connecting: {
        int r = UDPClient_Connect(client->udp);
        if (r == UDPClient_Connect_Ready) {
            client->state = NTPClient_State_Sending;
            client->tryStartedAt = now;
        } else if (r == UDPClient_Connect_Failure) {
            VLOG(VLOG_WRN, s_Tag, "NTPClient_Work: cannot reach %s:%u",
                 client->udp ? client->udp->host.text : "", client->udp ? client->udp->port : 0u);
            ReportFailure(client, now);
        }
        break;
    }
    case NTPClient_State_Sending:
        memset(client->packet, 0, sizeof client->packet);
        client->packet[0] = kRequestHead;
        if (UDPClient_Write(client->udp, client->packet, NTPClient_PACKET_SIZE) ==
            static_cast<int>(NTPClient_PACKET_SIZE))
            client->state = NTPClient_State_Waiting;
        else if (now - client->tryStartedAt >= NTPClient_REPLY_TIMEOUT_MS)
            TryOver(client, now);
        break;
    case NTPClient_State_Waiting: {
        // One byte more than a reply, so that a longer datagram shows as such.
        uint8_t reply[NTPClient_PACKET_SIZE + 1];
        int n = UDPClient_Read(client->udp, reply, sizeof reply);
        if (n != static_cast<int>(NTPClient_PACKET_SIZE)) {
            if (now - client->tryStartedAt >= NTPClient_REPLY_TIMEOUT_MS)
                TryOver(client, now);
            break;
        }
        memcpy(client->packet, reply, NTPClient_PACKET_SIZE);
        uint32_t seconds = ReadU32(client->packet + kTransmitSeconds);
        Report(client, now, NTPClient_Status_Reply, NTPClient_SecondsToUnixMS(seconds));
        if (client->state != NTPClient_State_Dispose)
            client->state = NTPClient_State_Finishing;
        break;
    }
    case NTPClient_State_Finishing:
        Finish(client);
        break;
    case NTPClient_State_Dispose:
        NTPClient_Internal_Dispose(client);
        break;
    default:
        break;
    }
    return 0;
}

// ---- conversions ----------------------------------------------------------------

uint64_t NTPClient_SecondsToUnixMS(uint32_t ntpSeconds)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(ntpSeconds - NTPClient_UNIX_OFFSET)) * 1000u;
}

// NTPClient: asks an NTP server for the current time with one SNTP request.
//
// A query sends one client-mode request (48 bytes, first byte 0x1B) over a
// UDPClient (Libs/UDP/UDPClient.h) and hands the server's transmit time, as
// Unix milliseconds, to the caller's callback. It sets no clock itself: the
// caller decides what to do with the time (the hardware master compares it
// with the board's real-time clock once an hour). The server is named by host
// name, resolved through the unit's own DNS client, and is a setting
// (NTPClient_SetServer; "pool.ntp.org", port 123, until set). One query runs
// at a time, in its own task "NTPClient" of the task worker, one step per
// pass; nothing waits. A request that gets no reply within 3000 ms is sent
// again, three times in all, so one lost datagram does not end the query;
// after the last try the callback hears status 1. The core creates the one
// client (g_NTPClient) at start-up and disposes it at shutdown.
#pragma once

#include <cstdint>

struct NTPClient;
struct StateMachineTask;
struct UDPClient;

// NTPClient.state values.
enum {
    NTPClient_State_Idle = 0,
    NTPClient_State_Connecting = 1,
    NTPClient_State_Sending = 2,
    NTPClient_State_Waiting = 3,   // for the reply
    NTPClient_State_Finishing = 4,
    NTPClient_State_Dispose = 5,   // the task releases the client on its next pass
};

// Callback statuses.
enum {
    NTPClient_Status_Reply = 0,   // a reply was read; time holds the server's time
    NTPClient_Status_Failed = 1,  // lookup or socket failure, or no reply to any try; time 0
};

// Query timing: how long one request waits for its reply, and how many
// requests a query sends before it gives up.
constexpr uint64_t NTPClient_REPLY_TIMEOUT_MS = 3000;
constexpr uint8_t NTPClient_TRIES = 3;

// Bytes of an SNTP request and reply.
constexpr uint32_t NTPClient_PACKET_SIZE = 48;
// Seconds from 1900-01-01 (NTP) to 1970-01-01 (Unix).
constexpr uint32_t NTPClient_UNIX_OFFSET = 2208988800u;

// Called once per query, inside the task's step:
//   client; now (monotonic ms); status (NTPClient_Status_*); the user pointer
//   given to NTPClient_Get; time (the server's time in Unix ms, 0 with status 1).
// A Get from inside the callback answers busy: the client is idle again after
// the task's next pass. The callback may call NTPClient_Dispose to have the
// client released; it must not call NTPClient_DisposePtr or
// NTPClient_DisposeGlobal, which would free the client under the running step.
typedef void (*NTPClient_Callback)(NTPClient *client, uint64_t now, int status, void *user, uint64_t time);

struct NTPClient {
    UDPClient *udp;                          // exists only while a query runs
    int32_t state;                           // NTPClient_State_*
    StateMachineTask *task;                  // "NTPClient"; exists only while a query runs
    uint8_t packet[NTPClient_PACKET_SIZE];   // the request, then the reply
    void *user;                              // handed back to the callback
    NTPClient_Callback callback;             // called once per query
    uint64_t tryStartedAt;                   // monotonic ms the current try began sending
    uint8_t tries;                           // requests of this query that got no reply in time
};

// The one client, none before NTPClient_InitializeGlobal and after
// NTPClient_DisposeGlobal.
extern NTPClient *g_NTPClient;

// ---- settings -----------------------------------------------------------------------

// Names the server that every later query asks (the text is copied; a query
// already under way keeps its server). Until set: "pool.ntp.org", port 123.
// Returns 0; -1 no host, an empty one, or one of 254 characters or more
// (nothing changed).
int NTPClient_SetServer(const char *host, uint16_t port);

// ---- life cycle -------------------------------------------------------------------

// Creates g_NTPClient. Returns 0 created; 1 already there; -1 failure.
int NTPClient_InitializeGlobal(void);

// Allocates (WAllocator) and initialises a client; *out receives it.
// Returns 0; -1 out of memory or no out; -2 initialisation failed (nothing
// is kept).
[[nodiscard]] int NTPClient_InitializePtr(NTPClient **out);

// Clears the record: no UDP client, idle, no task, the packet zeroed.
// Returns 0; -1 no record.
int NTPClient_Initialize(NTPClient *client);

// Asks for the client's release. While a query runs the state becomes
// Dispose and the task releases the client on its next pass (also from
// inside the callback); with no query running the client is released at
// once. A released g_NTPClient is cleared. The pointer must not be used
// afterwards.
void NTPClient_Dispose(NTPClient *client);

// Deletes the task if any, disposes the UDP client if any, frees the client
// and clears the holder (g_NTPClient too when it held that client). None, or
// a holder holding none, is ignored.
void NTPClient_DisposePtr(NTPClient **holder);

// NTPClient_DisposePtr on g_NTPClient.
void NTPClient_DisposeGlobal(void);

// Deletes the task, disposes the UDP client and frees the client (clearing
// g_NTPClient when it is that client).
void NTPClient_Internal_Dispose(NTPClient *client);

// ---- queries ------------------------------------------------------------------------

// Starts a query of the configured server.
//   client: the client, or none for g_NTPClient.
//   user, callback: handed back once the query ends (callback may be none).
// Returns 0 the query started; 1 busy (a query runs; nothing changed);
//         -1 the UDP client could not be created; -2 no client (none given
//         and no g_NTPClient); -3 the task could not be created. The client
//         stays idle after every failure.
int NTPClient_Get(NTPClient *client, void *user, NTPClient_Callback callback);

// ---- polling --------------------------------------------------------------------

// The task step: one step of the running query at monotonic time now (the
// task's context is the client). Returns 0.
int NTPClient_Work(StateMachineTask *task, uint64_t now);

// ---- conversions ----------------------------------------------------------------

// Unix milliseconds of an NTP timestamp's seconds: ((seconds - 2208988800)
// modulo 2^32) x 1000, so the era that starts in 2036 still maps into
// 1970..2106. The fraction is not used.
uint64_t NTPClient_SecondsToUnixMS(uint32_t ntpSeconds);

// Vesk_DNSClient: the unit's own host-name resolver.
//
// A small non-blocking client that asks one resolver (an IPv4 address and a
// UDP port, settings of the core) for the IPv4 address of a name (type A,
// class IN) and keeps the answers in a cache of 16 names. Nothing waits:
// callers poll Vesk_DNSClient_Resolve from the main loop until it gives an
// address, and the worker task "Vesk_DNSClient" receives the answers and
// times out the queries in steps of 100 ms, sleeping while nothing is
// outstanding. The names of the unit never go to the operating system's
// resolver. The TCP, TLS and UDP clients resolve through here in their Connect
// step. The core creates the one resolver (g_Vesk_DNSClient) at start-up and
// disposes it at shutdown.
//
// When all 16 slots are taken, a new name takes the slot of the answered name
// that was asked for least recently; a name that is still being looked up
// keeps its slot. An answer that starts with a CNAME chain resolves to the A
// record the chain leads to within the same answer.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

struct StateMachineTask;

// Cache size and timings.
constexpr int Vesk_DNSClient_CACHE_SIZE = 16;
constexpr uint64_t Vesk_DNSClient_STEP_MS = 100;      // task step
constexpr uint64_t Vesk_DNSClient_TIMEOUT_MS = 10000;  // query time-out, and how long a failure is kept
constexpr int32_t Vesk_DNSClient_MIN_TTL = 10;         // seconds an answer is used at least

// State of a cache item.
enum {
    Vesk_DNSClient_Item_Created = 0,      // made, query not sent yet
    Vesk_DNSClient_Item_Outstanding = 1,  // query sent, no answer yet
    Vesk_DNSClient_Item_Answered = 2,     // address usable (possibly stale)
    Vesk_DNSClient_Item_Failed = 4,       // no answer in time and no older address
};

// Results of Vesk_DNSClient_Resolve.
enum {
    Vesk_DNSClient_Pending = 1,  // query outstanding, no address given
    Vesk_DNSClient_Address = 2,  // address given: fresh answer, literal or "localhost"
    Vesk_DNSClient_Stale = 3,    // an older address given while a new query is out
    Vesk_DNSClient_Failure = 4,  // no slot, no memory, the query could not be sent, no resolver
};

// One cached name; a slot is free when host is none.
struct Vesk_DNSClient_Item {
    uint8_t stale;     // 1: address is an old answer kept because the refresh got no answer
    char *host;        // owned copy of the name (WAllocator), none for a free slot
    int state;         // Vesk_DNSClient_Item_*
    uint16_t id;       // transaction id of the latest query
    uint64_t time;     // monotonic ms: last query sent (not while stale), answer, or failure
    int32_t ttl;       // seconds the answer is fresh, at least Vesk_DNSClient_MIN_TTL
    uint32_t address;  // IPv4, host order; 0 while none has been learned
    uint64_t sent;     // monotonic ms the latest query left; its time-out runs from here
    uint64_t lastUse;  // resolver's use counter at the latest resolve of this name
};

struct Vesk_DNSClient {
    uint32_t serverAddress;         // IPv4, host order
    uint16_t serverPort;
    int socket;                     // non-blocking UDP socket, -1 when it could not be opened
    struct sockaddr_in serverSockAddr;  // built once at initialisation
    uint16_t transactionCounter;    // 1337 at start; each use takes it and adds 1
    StateMachineTask *task;         // normal task "Vesk_DNSClient"
    uint64_t nextStep;              // monotonic ms of the next 100 ms step
    uint64_t useCounter;            // counts resolves, to find the least recently used name
    Vesk_DNSClient_Item cache[Vesk_DNSClient_CACHE_SIZE];
};

// The one resolver, none before Vesk_DNSClient_Initialize and after Dispose.
extern Vesk_DNSClient *g_Vesk_DNSClient;

// ---- life cycle -----------------------------------------------------------------

// Creates the resolver for the server (IPv4 address in host order) and UDP
// port, with its socket and its worker task (the task worker must be
// initialised). A resolver that already exists is disposed first.
// Returns 0 ready;
//        -1 out of memory, or the task could not be created (nothing is left);
//        -2 the socket could not be opened: the resolver exists but cannot
//           send, so every lookup of a name answers 4.
int Vesk_DNSClient_Initialize(uint32_t serverAddress, uint16_t port);

// Deletes the task, frees every cache item, closes the socket and frees the
// resolver. Nothing when there is none; safe to call twice.
void Vesk_DNSClient_Dispose(void);

// ---- lookups --------------------------------------------------------------------

// Looks up the IPv4 address of host; call again on later passes until it
// gives an address. "localhost" and dotted IPv4 literals are answered at once
// without a query. Reads the monotonic clock.
//   address: receives the address (host order) for results 2 and 3; may be none.
// Returns 2 address given (fresh answer, literal or "localhost");
//         1 a query is outstanding, no address yet;
//         3 an older address is given while a new query is out;
//         4 failure: no resolver, no host, no free slot, out of memory, a name
//           that cannot be asked for (over 254 characters, a label over 63
//           or empty), or the query could not be sent.
[[nodiscard]] int Vesk_DNSClient_Resolve(const char *host, uint32_t *address);

// ---- answers --------------------------------------------------------------------

// Takes in one datagram that came from the resolver (the task step reads it
// from the socket and drops datagrams of any other sender before this): the
// item whose latest query has the datagram's transaction id gets the address
// of its first answer record, or of the A record that answer's CNAME chain
// leads to, with the answer's time to live (at least 10 s) from now
// (monotonic ms).
// Returns 1 taken (also a well-formed datagram that answers no item);
//         -1 malformed (dropped, nothing changed); -2 no resolver or no data.
int Vesk_DNSClient_TakeAnswer(const uint8_t *data, size_t length, uint64_t now);

// ---- polling --------------------------------------------------------------------

// The task step, every 100 ms of now (monotonic ms): takes at most one
// datagram from the resolver, times out queries (10 s), frees failed items
// 10 s after the failure, and suspends the task while nothing is outstanding.
// Returns 0.
int Vesk_DNSClient_Work(StateMachineTask *task, uint64_t now);

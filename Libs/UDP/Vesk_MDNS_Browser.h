// Vesk_MDNS_Browser: finds services on the local network with multicast DNS
// (RFC 6762) and DNS-based service discovery (RFC 6763).
//
// A passive, polled object without a task of its own: the owner opens the
// sockets, sends PTR questions for a service type when it wants (there is no
// repeat timer here), polls the sockets and advances the browser's clock in
// seconds. Every mDNS message heard is taken into a table of 16 service
// instances with their host, port, addresses and TXT data, each kept until its
// time to live runs out. Messages are read and written with the DNS message
// codec (Libs/UDP/Vesk_MDNS_Record.h); nothing is logged.
//
// The table favours the service types the owner has asked for: once a type has
// been queried, instances of other types only take free places or places of
// other unasked-for instances, so a busy network cannot push the wanted
// devices out. A PTR goodbye (TTL 0) drops its instance one second later.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MDNS_BROWSER_ENTRIES = 16;
constexpr int MDNS_BROWSER_INTERFACES = 8;
constexpr int MDNS_BROWSER_TYPES = 4;           // service types remembered from queries
constexpr int MDNS_BROWSER_BUFFER = 1232;       // receive and send buffers
constexpr uint16_t MDNS_BROWSER_PORT = 5353;
constexpr uint32_t MDNS_BROWSER_RESCAN_S = 10;  // interface rescan at most this often

// One service instance. Free when expires is 0.
struct Mdns_Browser_Entry {
    char instance[256];   // the PTR target, the SRV and TXT owner
    char host[256];       // target host of the SRV record
    uint16_t port;        // port of the SRV record
    uint8_t hasIPv4;
    uint8_t ipv4[4];      // from an A record of host, network order
    uint8_t hasIPv6;
    uint8_t ipv6[16];     // from an AAAA record of host
    uint8_t txt[256];     // raw TXT data (length-prefixed strings), cut to 256 bytes
    uint32_t txtLength;
    uint32_t expires;     // value of now at which the entry is dropped; 0 = free
};

// The browser; the owner embeds it.
struct Mdns_Browser {
    Mdns_Browser_Entry entries[MDNS_BROWSER_ENTRIES];
    uint32_t now;                 // the owner's clock in seconds (Mdns_Browser_Tick)
    int32_t socket4;              // -1 when closed
    int32_t socket6;              // -1 when closed
    uint8_t open;                 // 1 once Mdns_Browser_OpenSocket succeeded
    uint32_t interfaces[MDNS_BROWSER_INTERFACES];  // IPv4 addresses, network order
    int32_t interfaceCount;
    uint32_t interfacesScannedAt; // now of the last interface scan
    char types[MDNS_BROWSER_TYPES][256];  // service types queried, oldest first
    int32_t typeCount;
};

// ---- life cycle ---------------------------------------------------------------------

// Zeroes the browser, both sockets -1, closed. None is ignored.
void Mdns_Browser_Init(Mdns_Browser *b);

// Opens the IPv4 socket (port 5353, group 224.0.0.251 on the default
// interface and on every usable interface) and the IPv6 socket (ff02::fb).
// Either alone is enough.
// Returns 0 (also when already open); -1 no browser; -3 neither socket could
// be opened.
[[nodiscard]] int Mdns_Browser_OpenSocket(Mdns_Browser *b);

// Closes both sockets and marks the browser closed; the table is kept. Safe to
// call twice; none is ignored.
void Mdns_Browser_CloseSocket(Mdns_Browser *b);

// ---- asking and listening --------------------------------------------------------------

// Sends one PTR question for the service type (such as "_shelly._tcp.local")
// on every known IPv4 interface and once on IPv6, and remembers the type as
// one the table favours.
// Returns the number of datagrams sent; 0 when closed; -1 no browser or name;
// -2 out of memory or the question could not be built (a bad name).
int Mdns_Browser_Query(Mdns_Browser *b, const char *serviceType);

// Reads every datagram waiting on both sockets into the table.
// Returns the number of datagrams read; -1 when not open (or no browser).
int Mdns_Browser_Poll(Mdns_Browser *b);

// Takes one mDNS message (all its sections; questions are skipped) into the
// table. A malformed message is used up to its first bad record.
// Returns the number of PTR, SRV and TXT records taken; -1 no browser or no
// data.
int Mdns_Browser_HandleResponse(Mdns_Browser *b, const uint8_t *data, size_t length);

// ---- time --------------------------------------------------------------------------------

// Sets the clock to now (seconds) and frees every entry whose expiry is
// reached. None is ignored.
void Mdns_Browser_Tick(Mdns_Browser *b, uint32_t now);

// ---- queries --------------------------------------------------------------------------------

// The number of live entries; 0 for none.
int Mdns_Browser_Count(const Mdns_Browser *b);

// The index-th live entry in table order; none past the end, for a negative
// index or no browser. Valid until the next call that takes a message or ticks.
const Mdns_Browser_Entry *Mdns_Browser_Get(const Mdns_Browser *b, int index);

// The first live entry whose host equals the name ignoring case; none when
// there is no such entry.
const Mdns_Browser_Entry *Mdns_Browser_FindByHost(const Mdns_Browser *b, const char *host);

// ShellyService: finds Shelly devices on the local network and runs the
// Shelly devices' work (service "Shelly", one instance g_ShellyService).
//
// Devices layer. Discovery browses mDNS for "_shelly._tcp.local" and
// "_http._tcp.local", sweeps the unit's private /24 subnets (the interface
// addresses come through the platform layer) and asks every candidate for
// its identity with a GET of "http://<address>/shelly". Identified devices
// form a result table keyed by MAC, which the points API's "scan" request
// reads through the model "SHELLY" and which Shelly devices ask for their
// address. A scan lasts at least 25 s; while a device has lost its address
// the service starts one on its own at most every 5 minutes. The work step
// runs as the service's task; times are monotonic ms. Log tag "ShellyService".
#pragma once

#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/UDP/Vesk_MDNS_Browser.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>

struct Service;

constexpr const char ShellyService_UUID[] = "b6d2e7a1-9c34-4f81-bf2a-7e1c5d3a9088";
constexpr int ShellyService_PROBE_SLOTS = 24;
constexpr int ShellyService_TARGETS = 320;
constexpr int ShellyService_SUBNETS = 8;
constexpr int ShellyService_RESULTS = 64;
constexpr uint64_t ShellyService_SCAN_MS = 25000;          // shortest scan
constexpr uint64_t ShellyService_AUTO_SCAN_MS = 300000;    // between self-started scans
constexpr uint64_t ShellyService_IDLE_QUERY_MS = 30000;    // mDNS queries without a scan
constexpr uint64_t ShellyService_SCAN_QUERY_MS = 1000;     // mDNS queries during a scan
constexpr uint32_t ShellyService_PROBE_TIMEOUT_MS = 600;

struct ShellyProbeSlot {
    char address[16];
    uint8_t busy;
};

struct ShellySubnet {
    char prefix[16];     // "a.b.c."
    int nextHost;
    int lastHost;
    int ownHost;         // never probed
};

struct ShellyResult {
    char address[16];
    ShellyIdentity identity;
    char name[64];
    char image[40];
};

struct ShellyService {
    Service *service;
    Mdns_Browser mdns;
    uint8_t mdnsOpen;
    uint8_t mdnsTried;           // opening the sockets was tried since the start
    uint8_t scanning;
    uint8_t finished;            // a requested scan ended and was not collected yet
    uint8_t automatic;           // the running scan was started by the service
    uint8_t started;
    uint64_t nextAutomaticScan;
    uint64_t scanDeadline;
    uint64_t lastScanQuery;
    uint64_t lastIdleQuery;
    ShellyProbeSlot probes[ShellyService_PROBE_SLOTS];
    int probesInFlight;
    char targets[ShellyService_TARGETS][16];
    int targetCount;
    int targetNext;
    ShellySubnet subnets[ShellyService_SUBNETS];
    int subnetCount;
    int subnetCurrent;
    ShellyResult results[ShellyService_RESULTS];
    int resultCount;
};

extern ShellyService *g_ShellyService;

// Opens the mDNS sockets (Mdns_Browser_OpenSocket); tests put their own in.
extern int (*g_ShellyService_OpenMdns)(Mdns_Browser *browser);

// ---- life cycle ---------------------------------------------------------------------

// Creates the service record and registers the service "Shelly".
// Returns 0; 1 it exists already; -1 out of memory; -2 the registration failed
// (ERR "Services_Register failed: %d", nothing kept).
int ShellyService_Initialize(void);

// Stops the service when it runs, cancels its requests and frees the record.
// Safe to call twice.
void ShellyService_Dispose(void);

// The service's callbacks (context: the service record).
int ShellyService_Start(void *context);
int ShellyService_Stop(void *context);
// Returns 1 when there is no Shelly device and no scan runs (the framework
// then suspends the task for 1000 ms), else 0.
int ShellyService_Work(void *context, uint64_t now);

// ---- discovery ------------------------------------------------------------------------

// The scan callback of the model "SHELLY": starts a scan when none runs and
// none awaits collection, takes the request's "ips" (only addresses inside the
// unit's own private subnets), appends every result to devices and sets
// *done while no scan runs. Returns 0.
int ShellyService_ModelScan(void *context, json_t *request, json_t *devices, uint8_t *done);

// Starts a scan now (automatic 1: started by the service itself).
void ShellyService_StartScan(ShellyService *s, uint64_t now, int automatic);

// 1 and the address of the result whose MAC equals mac ignoring case; 0 when
// there is none (also without a service, MAC or room).
int ShellyService_LookupIP(const char *mac, char *out, size_t size);

// Reads a "/shelly" reply into the identity (zeroed first).
// Returns 0, or -1 when the text is not JSON.
int ShellyIdentity_Parse(const char *text, ShellyIdentity *out);

// 1 when the dotted IPv4 text is a private address (10/8, 172.16/12,
// 192.168/16) inside the subnet of one of the unit's interfaces, else 0.
int ShellyService_IsOwnSubnetAddress(const char *address);

// BNSService: the booking engine. It keeps every open device calendar that
// has a booking-system connection in step with its booking system: one link
// per such calendar, visited in turn, one HTTP request at a time
// ("GetCustomerData" for the names about once a day, then "GetResourceData"
// for the bookings every poll interval), the bookings written into the
// calendar as its "bas-" event files in one journalled replacement, and the
// outcome of every attempt recorded as the calendar's booking status, with
// retries after a delay. It runs as the service "BNS" (providers, poll and
// time-out intervals, the window start), answers "status", "list" and
// "sync", fills the calendar part's four hooks while it runs, and migrates
// the old booking folders "bns/<uuid>" into calendar connections once.
//
// Schedule layer, on the service framework and the HTTP client. The
// providers' client keys never leave the unit: "read_config" shows them
// hidden, and only an owner may change the providers. Everything runs on the
// main loop; nothing blocks. Log tag "BNSService".
#pragma once

#include <cstdint>

#include "Libs/BNS/BNSProtocol.h"
#include "Libs/DeviceCalendar/DeviceCalendar.h"

struct ComMessage;
struct Service;
struct SimpleHTTPClient;

#define BNSService_UUID "5aee4368-c611-410b-abf4-4422939b5c0c"
constexpr const char BNSService_DEFAULT_CLIENT_ID[] = "7c26af92-1764-9a1a-0259-f59d06d25f9a";
// What "read_config" shows in place of a client key; written back unchanged
// it keeps the key stored for the provider of that id.
constexpr const char BNSService_HIDDEN_KEY[] = "(hidden)";
constexpr uint32_t BNSService_MAX_PROVIDERS = 8;
constexpr uint32_t BNSService_MAX_LINKS = 16;
constexpr uint32_t BNSService_NAME_BYTES = 128;

enum { BNSRequest_Customer = 1, BNSRequest_Resources = 2 };

struct BookingProvider {
    char id[65];
    char name[BNSService_NAME_BYTES + 1];
    char url[513];
    char clientID[37];
    char clientKey[37];
    uint8_t plainWarned;  // the plain-http warning was logged for this id and url
};

struct BookingLink {
    char id[37];
    DeviceCalendar *calendar;  // good only while the service finds this very object
    int32_t generation;
    uint8_t valid;
    BasConnection connection;
    char *customerName;
    char *resourceNames[DeviceCalendar_MAX_RESOURCES];
    uint64_t namesAt;
    uint64_t lastAttempt;
    uint32_t failCount;
    uint64_t retryAt;          // 0: due now
};

struct BNSRequest {
    SimpleHTTPClient *client;
    int32_t kind;              // 0: none in flight
    BookingLink *link;         // none once the link changed
    int32_t generation;
    uint64_t startMono;
    uint64_t wall;
    uint64_t windowStart, windowEnd;
    char *body;
    uint32_t bodyLength, sent;
    char *response;
    uint32_t length, capacity;
    uint8_t overflow;
    uint8_t streamed;          // bytes came through the receive callback
};

struct BNSService {
    Service *service;
    BookingProvider providers[BNSService_MAX_PROVIDERS];
    uint32_t providerCount;
    char fetchFrom[33];
    uint64_t pollInterval, onlineTimeout, requestTimeout;
    uint8_t configured;
    BookingLink *links[BNSService_MAX_LINKS];
    uint32_t linkCount, cursor;
    BNSRequest request;
    BookingLink *pending;      // its "GetResourceData" follows
    uint64_t pendingWall;
    uint8_t syncAgain;
};

extern BNSService *g_BNSService;

// ---- the cycle ---------------------------------------------------------------------------------------

// The service's work callback: the tick at the wall clock and the task's
// monotonic time; 1 (again after a second).
int BNSService_WorkCallback(void *context, uint64_t now);
// 0; -1 no engine.
int BNSService_Tick(uint64_t wall, uint64_t mono);
void BNSService_Reconcile(void);
void BNSService_QueueSync(BookingLink *link, uint32_t *queued, uint32_t *inFlight);
// Aborts the request in flight and forgets the follow-up; the service's stop
// callback as well.
void BNSService_DropRequest(void);
int BNSService_StopCallback(void *context);
// The booking source's read callback over a BookingList; -1 past its end.
int BNSService_GetBooking(void *list, uint32_t index, BasBookingView *view);
// Offers "customer – resource, resource" as the calendar's default name.
void BNSService_AutoName(DeviceCalendar *calendar, const char *customerName, const char *const *resourceNames,
                         uint32_t count);
DeviceCalendar *BNSService_LinkCalendar(const BookingLink *link);
// Frees the link's names and clears namesAt.
void BNSService_FreeNames(BookingLink *link);
const BookingProvider *BNSService_FindProvider(const char *id);
// 1 when the JSON text is the uuid after trimming spaces and tabs (case-blind).
int BNSService_IsID(const json_t *json, const char *uuidText);

// ---- the service -------------------------------------------------------------------------------------

// 0 created; 1 exists; -1 out of memory; -2 the service cannot be registered.
int BNSService_Initialize(void);
void BNSService_Dispose(void);
json_t *BNSService_Configure(void *context, json_t *settings);
uint64_t BNSService_ConfigMs(json_t *settings, const char *key, uint64_t defaultMs, uint64_t minimum,
                             uint64_t maximum);
int BNSService_Received(void *context, ComMessage *message, json_t *body, json_t **reply, uint64_t now);
// The framework's guards of the settings: the view shown hides the client
// keys; a write that changes the providers or the old single-system keys
// needs an owner (hidden keys written back keep the stored ones).
void BNSService_ViewConfig(void *context, json_t *settings);
int BNSService_CheckConfigWrite(void *context, ComMessage *message, json_t *patch);

// The calendar part's hooks.
int BNSService_RequestSync(DeviceCalendar *calendar);
json_t *BNSService_ProvidersJSON(void);
uint64_t BNSService_OnlineTimeout(void);
int BNSService_IsBusy(void);
int BNSService_IsConfigured(void);

// ---- the old booking folders ---------------------------------------------------------------------------

// Migrates every "bns/<uuid>" folder into its calendar's connection: the
// number migrated; 0 without a folder "bns"; -1 no engine.
int BNSService_MigrateLegacy(void);
// 1 migrated, else 0.
int BNSService_MigrateOne(const char *folder);
// The migrate hook: block 802's constants become the calendar's connection
// once. 0 (also nothing to do); -1 missing or unusable; else SetBas's failure.
int BNSService_MigrateBlock(DeviceCalendar *calendar, const char *customer, const char *resources,
                            int32_t daysAhead);

// BNSSchedule: the reader of the old booking folders "bns/<uuid>", from
// before device calendars carried their booking-system connection: the
// schedule ("schedule.json": customer, resources, days ahead), its cached
// bookings ("bookings.json") and the names of customer and resources
// ("customer.json"), all JSON objects of version 1 with times in epoch
// milliseconds; and the free-form resource lists of the booking block's
// constants. The folders are read, never written.
//
// Schedule layer. Log tag "BNSSchedule".
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/BNS/BNSProtocol.h"

constexpr uint32_t BNSSchedule_MAX_RESOURCES = 16;
constexpr uint64_t BNSSchedule_MAX_MS = 32503680000000ull;  // 3000-01-01T00:00:00Z

struct BNSSchedule {
    char id[37];                                    // the folder name
    char customer[37];                              // may be empty
    char resources[BNSSchedule_MAX_RESOURCES][37];
    uint32_t resourceCount;
    int32_t daysAhead;
    uint8_t hasBookings;                            // "bookings.json" was read
    BookingList bookings;
    uint64_t synced, from, to;
    char *customerName;                             // empty when unknown
    char *resourceNames[BNSSchedule_MAX_RESOURCES];
    uint64_t fetched;
};

// 0 with a new schedule; -1 no output or the folder name is no uuid; -2 out
// of memory; -3 "schedule.json" missing or invalid.
int BNSSchedule_Read(const char *folder, BNSSchedule **out);
int BNSSchedule_IsSyncable(const BNSSchedule *schedule);
void BNSSchedule_Dispose(BNSSchedule *schedule);
// The stored name of a resource (case-blind), else "".
const char *BNSSchedule_ResourceName(const BNSSchedule *schedule, const char *resource);
// The resource uuids of a free-form list (separators , ; space tab CR LF),
// duplicates and invalid entries skipped, at most 16 into out.
uint32_t BNSSchedule_ParseResources(const char *text, char (*out)[37]);
// A time of these files: 0; -1 not an integer; -2 negative or beyond 3000.
int BNSSchedule_ReadMs(const json_t *json, uint64_t *ms);

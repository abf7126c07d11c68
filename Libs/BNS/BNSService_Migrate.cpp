// BNSService: the old booking folders and the booking block's constants
// become calendar connections, once (see BNSService.h).
#include "Libs/BNS/BNSService.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/BNS/BNSSchedule.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"

// Turns two older forms of booking set-up into a calendar's stored connection: saved schedule
// folders and the text constants of a block. Both paths end in Connect, which stores nothing when
// the calendar already has a connection or the migrated mark, so a repeated run leaves such a
// calendar alone. The folder path gathers the folder names first, then migrates them one by one
// and also carries over cached bookings and names; the block path trims, validates and clamps its
// values before it connects.
#define BNS_LOG(level, ...) VLOG(level, "BNSService", __VA_ARGS__)

namespace {

constexpr const char kDefaultProvider[] = "default";

// The connection stored unless the calendar has one or was migrated; the
// result of DeviceCalendar_SetBas, or 1 when there was nothing to do.
int Connect(DeviceCalendar *c, const char *customer, const char (*resources)[37], uint32_t count, int32_t days)
{
    // The mark counts on its own: a calendar that is migrated but has no connection now is still
    // left as it is.
    if (c->bas || c->migrated)
        return 1;
    BasConnection b{};
    std::snprintf(b.provider, sizeof b.provider, "%s", kDefaultProvider);
    std::snprintf(b.customer, sizeof b.customer, "%s", customer);
    // resourceCount starts at 0 and is the write index, so it ends at the number copied. An entry
    // is 37 bytes, 36 characters and the terminator; entries past the maximum are dropped.
    for (uint32_t i = 0; i < count && i < DeviceCalendar_MAX_RESOURCES; i++)
        std::memcpy(b.resources[b.resourceCount++], resources[i], 37);
    b.daysAhead = days;
    return DeviceCalendar_SetBas(c, &b);
}

}  // namespace

int BNSService_MigrateOne(const char *folder)
{
    BNSSchedule *s = nullptr;
    if (BNSSchedule_Read(folder, &s) != 0)
        return 0;
    if (!BNSSchedule_IsSyncable(s)) {
        BNSSchedule_Dispose(s);
        return 0;
    }
    char id[37];
    // The calendar is looked up by the lower-case id: 'A' (65) + 32 gives 'a' (97), digits and
    // hyphens pass unchanged, and the last round copies the terminator.
    for (int i = 0; i < 37; i++)
        id[i] = (char)(s->id[i] >= 'A' && s->id[i] <= 'Z' ? s->id[i] + 32 : s->id[i]);
    // opened is set only for a calendar opened here. One found in the service stays out of it, so
    // the Dispose at the end does not release the service's instance.
    DeviceCalendar *c = DeviceCalendarService_Find(id), *opened = nullptr;
    if (!c && DeviceCalendar_Open(id, nullptr, SystemTimeMS(nullptr), &opened) == 0)
        c = opened;
    int migrated = 0;
    if (!c) {
        BNS_LOG(VLOG_ERR, "bns/%s: calendars/%s could not be opened, not migrated", folder, id);
    } else {
        const int r = Connect(c, s->customer, s->resources, s->resourceCount, s->daysAhead);
        // A result of 1 enters neither branch: the calendar was connected or migrated before, so
        // its events and name stay untouched and the folder counts as 0.
        if (r < 0) {
            BNS_LOG(VLOG_ERR, "bns/%s: the connection could not be stored (%i), not migrated", folder, r);
        } else if (r == 0) {
            BasReplaceStats stats{};
            if (s->hasBookings) {
                const BasBookingSource source{s->bookings.count, BNSService_GetBooking, &s->bookings};
                // The window may not start after its end: from 200 with to 100 becomes 100 to 100.
                const int w = DeviceCalendar_ReplaceBasEvents(c, &source, s->from < s->to ? s->from : s->to, s->to,
                                                              s->synced, &stats);
                // The connection is already stored here, so a failed write only warns and the
                // folder still counts as migrated.
                if (w != 0)
                    BNS_LOG(VLOG_WRN, "bns/%s: the cached bookings could not be written (%i); the first sync brings them",
                            folder, w);
            }
            BNSService_AutoName(c, s->customerName, s->resourceNames, s->resourceCount);
            BNS_LOG(VLOG_INF,
                    "bns/%s migrated to calendars/%s (P14): provider \"%s\", %u resources, %u cached bookings as "
                    "bas-*.ics; bns/ is kept",
                    folder, id, kDefaultProvider, s->resourceCount, stats.written);
            migrated = 1;
        }
    }
    DeviceCalendar_Dispose(opened);
    BNSSchedule_Dispose(s);
    return migrated;
}

int BNSService_MigrateLegacy(void)
{
    if (!g_BNSService)
        return -1;
    if (!Folder_Exists("bns"))
        return 0;
    std::vector<std::string> folders;
    FolderListing listing;
    if (Folder_Open(&listing, "bns") == 0) {
        for (; Folder_HasNext(&listing); Folder_Next(&listing)) {
            FolderItem item;
            if (Folder_ReadItem(&listing, &item) == 0 && item.isDirectory && BNSProtocol_IsUUID(item.name))
                folders.push_back(item.name);
        }
    }
    Folder_Close(&listing);
    int migrated = 0;
    for (const std::string &f : folders)
        migrated += BNSService_MigrateOne(f.c_str());
    return migrated;
}

int BNSService_MigrateBlock(DeviceCalendar *calendar, const char *customer, const char *resources,
                            int32_t daysAhead)
{
    if (!calendar || !customer || !resources)
        return -1;
    if (calendar->bas || calendar->migrated)
        return 0;
    while (*customer == ' ' || *customer == '\t')
        customer++;
    size_t n = std::strlen(customer);
    while (n && (customer[n - 1] == ' ' || customer[n - 1] == '\t'))
        n--;
    // Stays empty unless the trimmed text is exactly 36 characters long; the zero fill supplies
    // the terminator.
    char id[37] = {};
    if (n == 36)
        std::memcpy(id, customer, 36);
    char list[DeviceCalendar_MAX_RESOURCES][37];
    const uint32_t count = BNSSchedule_ParseResources(resources, list);
    if (!BNSProtocol_IsUUID(id) || count == 0) {
        BNS_LOG(VLOG_WRN,
                "calendar %s: block 802's Customer/Resources are not a valid connection (a customer UUID and "
                "resource UUIDs); nothing connected",
                calendar->id);
        return -1;
    }
    // Days are held within 1 to 365: 0 becomes 1, 400 becomes 365, 30 stays.
    const int r = Connect(calendar, id, list, count, daysAhead < 1 ? 1 : daysAhead > 365 ? 365 : daysAhead);
    if (r < 0) {
        BNS_LOG(VLOG_ERR, "calendar %s: the connection from block 802's constants could not be stored (%i)",
                calendar->id, r);
        return r;
    }
    BNS_LOG(VLOG_INF,
            "calendar %s: BAS connection created ONCE from block 802's Customer/Resources/DaysAhead (provider \"%s\", "
            "%u resources, P14); the constants are not read any more - change the connection with connect/disconnect",
            calendar->id, kDefaultProvider, count);
    return 0;
}

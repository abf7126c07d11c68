// BNSSchedule: the old booking folders (see BNSSchedule.h).
#include "Libs/BNS/BNSSchedule.h"

#include <cstdio>
#include <cstring>

#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

// Turns one old booking folder into a heap-allocated BNSSchedule, and splits free-form resource
// lists into uuids. A read runs in a fixed order: the settings come first, because the bookings
// and the names are matched against the customer and resources they supply. Bad settings, or no
// memory for the schedule or its bookings, fail the read, while absent or malformed bookings and
// names just leave their defaults. The caller owns the result and returns it through
// BNSSchedule_Dispose, which also clears up after a read that stopped halfway.
#define SCHED_LOG(level, ...) VLOG(level, "BNSSchedule", __VA_ARGS__)

namespace {

constexpr uint32_t kMaxFile = 8u << 20;

// One file of a folder, of version 1; none otherwise (a wrong version is
// logged).
json_t *Load(const char *folder, const char *file)
{
    // The longest path in use, "bns/", a 36-character folder, a slash and "schedule.json", takes
    // 54 bytes. A longer one is refused below, since a cut path would name another file.
    char path[72];
    const int n = std::snprintf(path, sizeof path, "%s/%s/%s", "bns", folder, file);
    if (n < 0 || n > 71)
        return nullptr;
    char *bytes = nullptr;
    uint32_t length = 0;
    if (DeviceCalendar_ReadAll(path, kMaxFile, &bytes, &length) != 0)
        return nullptr;
    json_error_t e;
    json_t *o = json_loadb(bytes, length, 0, &e);
    WAllocator_Free(bytes);
    // A failed parse gives null, which json_is_object and json_decref both accept, so bad JSON and
    // a top level that is no object leave the same way.
    if (!json_is_object(o)) {
        json_decref(o);
        return nullptr;
    }
    json_t *version = json_object_get(o, "version");
    if (!json_is_integer(version) || json_integer_value(version) != 1) {
        SCHED_LOG(VLOG_WRN, "%s: not a version %d file, ignored", path, 1);
        json_decref(o);
        return nullptr;
    }
    return o;
}

// Fills s as it goes and can stop halfway: after false the fields, resourceCount included, are
// partial and the caller has to discard the schedule.
bool Settings(BNSSchedule *s, const json_t *o)
{
    if (BNSProtocol_CopyUUID(json_object_get(o, "id"), s->id) != 0)
        return false;
    const json_t *customer = json_object_get(o, "customer"), *resources = json_object_get(o, "resources"),
                 *days = json_object_get(o, "daysAhead");
    if (!json_is_string(customer) || !json_is_array(resources) ||
        json_array_size(resources) > BNSSchedule_MAX_RESOURCES || !json_is_integer(days) ||
        json_integer_value(days) < 1 || json_integer_value(days) > 365)
        return false;
    // An empty customer is valid and stays empty; such a schedule loads, but
    // BNSSchedule_IsSyncable refuses it and LoadCustomer takes no names for it.
    if (json_string_length(customer) > 0 && BNSProtocol_CopyUUID(customer, s->customer) != 0)
        return false;
    // The size check above keeps resourceCount within the 16 slots. One bad uuid rejects the whole
    // file, unlike in BNSSchedule_ParseResources, which skips it.
    for (size_t i = 0; i < json_array_size(resources); i++)
        if (BNSProtocol_CopyUUID(json_array_get(resources, i), s->resources[s->resourceCount++]) != 0)
            return false;
    s->daysAhead = (int32_t)json_integer_value(days);
    return true;
}

int LoadSettings(BNSSchedule *s, const char *folder)
{
    json_t *o = Load(folder, "schedule.json");
    if (!o)
        return -3;
    // Settings has replaced s->id with the id from the file; it must equal the folder name to the
    // letter, upper and lower case included.
    const bool ok = Settings(s, o) && std::strcmp(s->id, folder) == 0;
    json_decref(o);
    if (!ok) {
        SCHED_LOG(VLOG_WRN, "%s/%s is invalid, ignored", folder, "schedule.json");
        return -3;
    }
    return 0;
}

// The bookings are a cache, so a missing or malformed file still returns 0 and shows as
// hasBookings 0. Only a list that cannot be built for lack of memory fails the read, with -2.
int LoadBookings(BNSSchedule *s, const char *folder)
{
    json_t *o = Load(folder, "bookings.json");
    if (!o)
        return 0;
    const json_t *list = json_object_get(o, "list");
    if (BNSSchedule_ReadMs(json_object_get(o, "synced"), &s->synced) != 0 ||
        BNSSchedule_ReadMs(json_object_get(o, "from"), &s->from) != 0 ||
        BNSSchedule_ReadMs(json_object_get(o, "to"), &s->to) != 0 || !json_is_array(list)) {
        SCHED_LOG(VLOG_WRN, "%s/%s is invalid, ignored", folder, "bookings.json");
        // The chain above may have stored one or two of the times before it stopped; clearing all
        // three leaves no half-read window behind.
        s->synced = s->from = s->to = 0;
        json_decref(o);
        return 0;
    }
    const char *resources[BNSSchedule_MAX_RESOURCES];
    for (uint32_t i = 0; i < s->resourceCount; i++)
        resources[i] = s->resources[i];
    uint32_t invalid = 0, dropped = 0;
    const int r = BNSProtocol_ReadBookingArray(list, resources, s->resourceCount, 1, &s->bookings, &invalid, &dropped);
    json_decref(o);
    if (r != 0)
        return -2;
    if (invalid)
        SCHED_LOG(VLOG_WRN, "%s: %u stored bookings dropped by validation", folder, invalid);
    if (dropped)
        SCHED_LOG(VLOG_WRN, "%s: booking cap %u reached: %u stored bookings with the latest starts dropped", folder,
                  (unsigned)BNSProtocol_MAX_BOOKINGS, dropped);
    s->hasBookings = 1;
    return 0;
}

// Takes the names all or nothing: they are first copied into locals, and s is touched only once
// every copy has succeeded. On any failure the empty names set by BNSSchedule_Read stay and the
// read still succeeds.
void LoadCustomer(BNSSchedule *s, const char *folder)
{
    json_t *o = Load(folder, "customer.json");
    if (!o)
        return;
    const json_t *customer = json_object_get(o, "customer"), *resources = json_object_get(o, "resources");
    uint64_t fetched = 0;
    char id[37];
    if (BNSSchedule_ReadMs(json_object_get(o, "fetched"), &fetched) != 0 || !json_is_object(customer) ||
        !s->customer[0] || BNSProtocol_CopyUUID(json_object_get(customer, "id"), id) != 0 ||
        !BNSProtocol_EqualsNoCase(id, s->customer) || !json_is_array(resources)) {
        SCHED_LOG(VLOG_WRN, "%s/%s is invalid or for another customer, ignored", folder, "customer.json");
        json_decref(o);
        return;
    }
    // The first 16 good entries count.
    const json_t *kept[BNSSchedule_MAX_RESOURCES];
    char keptIds[BNSSchedule_MAX_RESOURCES][37];
    uint32_t keptCount = 0;
    for (size_t i = 0; i < json_array_size(resources) && keptCount < BNSSchedule_MAX_RESOURCES; i++) {
        const json_t *e = json_array_get(resources, i);
        // A rejected entry leaves keptCount as it is, so the next entry overwrites its keptIds
        // slot and both arrays stay in step.
        if (json_is_object(e) && json_is_string(json_object_get(e, "name")) &&
            BNSProtocol_CopyUUID(json_object_get(e, "id"), keptIds[keptCount]) == 0)
            kept[keptCount++] = e;
    }
    char *names[BNSSchedule_MAX_RESOURCES] = {};
    char *customerName = BNSProtocol_StrdupBounded(json_string_value(json_object_get(customer, "name")), 128);
    bool ok = customerName != nullptr;
    for (uint32_t r = 0; ok && r < s->resourceCount; r++) {
        const char *name = "";
        // The search goes on past a matching entry with an empty name, so a later entry with the
        // same id can still supply one. Without a match the name becomes an empty copy, not null.
        for (uint32_t k = 0; k < keptCount && !*name; k++)
            if (BNSProtocol_EqualsNoCase(keptIds[k], s->resources[r]))
                name = json_string_value(json_object_get(kept[k], "name"));
        ok = (names[r] = BNSProtocol_StrdupBounded(name, 128)) != nullptr;
    }
    // The kept entries point into this document, so it can go only now that the names are copied.
    json_decref(o);
    if (!ok) {
        WAllocator_Free(customerName);
        for (char *n : names)
            WAllocator_Free(n);
        return;
    }
    WAllocator_Free(s->customerName);
    s->customerName = customerName;
    for (uint32_t r = 0; r < s->resourceCount; r++) {
        WAllocator_Free(s->resourceNames[r]);
        s->resourceNames[r] = names[r];
    }
    s->fetched = fetched;
}

bool IsSeparator(char c)
{
    return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

int BNSSchedule_ReadMs(const json_t *json, uint64_t *ms)
{
    return BNSProtocol_ReadEpochMs(json, ms);
}

int BNSSchedule_Read(const char *folder, BNSSchedule **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!BNSProtocol_IsUUID(folder))
        return -1;
    auto *s = (BNSSchedule *)WAllocator_Calloc(sizeof(BNSSchedule));
    if (!s)
        return -2;
    std::memcpy(s->id, folder, 37);
    // Empty strings stand in for all 16 names, so they are not null in a finished schedule even
    // when "customer.json" is absent; LoadCustomer frees the ones it replaces.
    bool ok = (s->customerName = BNSProtocol_StrdupBounded("", 1)) != nullptr;
    for (uint32_t i = 0; ok && i < BNSSchedule_MAX_RESOURCES; i++)
        ok = (s->resourceNames[i] = BNSProtocol_StrdupBounded("", 1)) != nullptr;
    int r = ok ? LoadSettings(s, folder) : -2;
    if (r == 0)
        r = LoadBookings(s, folder);
    // Dispose copes with a schedule at any stage, as the calloc left null whatever was not
    // reached.
    if (r != 0) {
        BNSSchedule_Dispose(s);
        return r;
    }
    LoadCustomer(s, folder);
    *out = s;
    return 0;
}

int BNSSchedule_IsSyncable(const BNSSchedule *s)
{
    return s && s->customer[0] && s->resourceCount > 0 ? 1 : 0;
}

void BNSSchedule_Dispose(BNSSchedule *s)
{
    if (!s)
        return;
    BNSProtocol_BookingList_Dispose(&s->bookings);
    WAllocator_Free(s->customerName);
    for (char *n : s->resourceNames)
        WAllocator_Free(n);
    WAllocator_Free(s);
}

const char *BNSSchedule_ResourceName(const BNSSchedule *s, const char *resource)
{
    for (uint32_t i = 0; s && resource && i < s->resourceCount; i++)
        if (BNSProtocol_EqualsNoCase(s->resources[i], resource))
            return s->resourceNames[i] ? s->resourceNames[i] : "";
    return "";
}

uint32_t BNSSchedule_ParseResources(const char *text, char (*out)[37])
{
    if (!text || !out)
        return 0;
    // Counts the entries that were no uuid or a repeat, and apart from them the good ones that
    // found no room, so that each kind gets one log line in place of one per entry.
    uint32_t count = 0, skipped = 0, beyond = 0;
    for (const char *p = text; *p;) {
        if (IsSeparator(*p)) {
            p++;
            continue;
        }
        const char *token = p;
        while (*p && !IsSeparator(*p))
            p++;
        const size_t n = (size_t)(p - token);
        // Zero-filled, so the 36 copied characters are followed by the NUL that the 37-byte copy
        // into out takes along.
        char candidate[37] = {};
        if (n == 36)
            std::memcpy(candidate, token, 36);
        bool ok = n == 36 && BNSProtocol_IsUUID(candidate);
        // Repeats are sought only among the accepted uuids, and before the cap is tested: with 16
        // stored, a repeat of one of them counts as skipped, a new uuid as beyond.
        for (uint32_t k = 0; ok && k < count; k++)
            ok = !BNSProtocol_EqualsNoCase(out[k], candidate);
        if (!ok)
            skipped++;
        else if (count >= BNSSchedule_MAX_RESOURCES)
            beyond++;
        else
            std::memcpy(out[count++], candidate, 37);
    }
    if (skipped)
        SCHED_LOG(VLOG_WRN, "Resources: %u invalid or duplicate entries skipped", skipped);
    if (beyond)
        SCHED_LOG(VLOG_WRN, "Resources: more than %u resources, %u skipped", (unsigned)BNSSchedule_MAX_RESOURCES,
                  beyond);
    return count;
}

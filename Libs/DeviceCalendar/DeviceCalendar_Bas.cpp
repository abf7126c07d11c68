// DeviceCalendar: the booking-system connection of a calendar and the
// replacement of its booking files (see DeviceCalendar.h).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/strlib.h"

// Keeps a calendar's connection to its booking system and exchanges its booking files for a fresh
// list. DeviceCalendar_SetBas stores or removes the connection; DeviceCalendar_ReplaceBasEvents
// plans which files to write, keep and remove, and puts new texts into scratch files. Changes to
// files go through BasTransaction, which seals them with the metadata in one journal, and the
// index and revision in memory follow only once that is decided. Both functions settle earlier
// unfinished work first. The replacement uses static buffers, so two of them must not run at once,
// even for different calendars.
#define CAL_LOG(level, ...) VLOG(level, "DeviceCalendar", __VA_ARGS__)

int32_t g_DeviceCalendar_BasGenerations = 0;
// While these two hooks are null, DeviceCalendar_RequestSync and
// DeviceCalendar_MigrateBlockConstants answer -3.
int (*g_DeviceCalendar_SyncHook)(DeviceCalendar *calendar) = nullptr;
int (*g_DeviceCalendar_MigrateHook)(DeviceCalendar *calendar, const char *customer, const char *resources,
                                    int32_t daysAhead) = nullptr;
json_t *(*g_DeviceCalendarService_ProvidersHook)(void) = nullptr;
uint64_t (*g_DeviceCalendarService_OnlineTimeoutHook)(void) = nullptr;

// The first millisecond of the year 10000, which the four year digits of an iCalendar date cannot
// hold.
constexpr int64_t kYear10000Ms = 253402300800000;

int32_t DeviceCalendar_NextBasGeneration(void)
{
    // Counts unsigned, so that passing the largest value wraps and does not overflow: 2147483647
    // is followed by -2147483648. After -1 comes 1, since 0 is not given out.
    int32_t next = (int32_t)((uint32_t)g_DeviceCalendar_BasGenerations + 1u);
    if (next == 0)
        next = 1;
    return g_DeviceCalendar_BasGenerations = next;
}

// ---- the connection -----------------------------------------------------------------------------------

int DeviceCalendar_BasFromJSON(const json_t *bas, BasConnection *out)
{
    // Filled locally, so out stays untouched when the connection is refused; a null out only
    // checks it. The lookups may stand before the type check because jansson returns null for a
    // null or wrong type.
    BasConnection c{};
    const char *provider = json_string_value(json_object_get(bas, "provider"));
    const char *customer = json_string_value(json_object_get(bas, "customer"));
    json_t *resources = json_object_get(bas, "resources"), *days = json_object_get(bas, "daysAhead");
    if (!json_is_object(bas) || !DeviceCalendar_IsProviderID(provider) || !DeviceCalendar_IsUUID(customer) ||
        !json_is_array(resources) || json_array_size(resources) < 1 ||
        json_array_size(resources) > DeviceCalendar_MAX_RESOURCES)
        return -1;
    std::snprintf(c.provider, sizeof c.provider, "%s", provider);
    std::snprintf(c.customer, sizeof c.customer, "%s", customer);
    for (size_t i = 0; i < json_array_size(resources); i++) {
        const char *r = json_string_value(json_array_get(resources, i));
        if (!DeviceCalendar_IsUUID(r))
            return -1;
        // Refuses duplicates without regard to case. DeviceCalendar_BasSameSource relies on the
        // resources being distinct.
        for (uint32_t k = 0; k < c.resourceCount; k++)
            if (strcmpi(c.resources[k], r) == 0)
                return -1;
        std::snprintf(c.resources[c.resourceCount++], 37, "%s", r);
    }
    // Missing or null means 7 days. A wrong type or a number outside 1 to 365 refuses the whole
    // connection, whereas a bad synced below merely counts as 0.
    c.daysAhead = 7;
    if (days && !json_is_null(days)) {
        if (!json_is_integer(days) || json_integer_value(days) < 1 || json_integer_value(days) > 365)
            return -1;
        c.daysAhead = (int32_t)json_integer_value(days);
    }
    json_t *synced = json_object_get(bas, "synced");
    c.synced = json_is_integer(synced) && json_integer_value(synced) > 0 ? (uint64_t)json_integer_value(synced) : 0;
    if (out)
        *out = c;
    return 0;
}

json_t *DeviceCalendar_BasToJSON(const BasConnection *c)
{
    if (!c)
        return nullptr;
    json_t *resources = json_array();
    for (uint32_t i = 0; resources && i < c->resourceCount && i < DeviceCalendar_MAX_RESOURCES; i++)
        json_array_append_new(resources, json_string(c->resources[i]));
    json_t *o = json_object();
    if (!o || !resources) {
        json_decref(o);
        json_decref(resources);
        return nullptr;
    }
    json_object_set_new(o, "provider", json_string(c->provider));
    json_object_set_new(o, "customer", json_string(c->customer));
    // The object takes over the list, so from here releasing the object releases both. The caller
    // owns the result.
    json_object_set_new(o, "resources", resources);
    json_object_set_new(o, "daysAhead", json_integer(c->daysAhead));
    json_object_set_new(o, "synced", json_integer((json_int_t)c->synced));
    return o;
}

int DeviceCalendar_GetBas(const DeviceCalendar *calendar, BasConnection *connection)
{
    if (!calendar || !calendar->bas)
        return -2;
    // -1 means that a connection is stored but not valid, as opposed to -2 for none at all.
    return DeviceCalendar_BasFromJSON(calendar->bas, connection) == 0 ? 0 : -1;
}

int DeviceCalendar_BasSameSource(const BasConnection *a, const BasConnection *b)
{
    // With equal counts and no duplicates, finding each resource of a in b proves that the sets
    // are equal: [A, B] matches [B, A]. daysAhead is left out of the comparison, so changing it
    // keeps the booking files.
    if (!a || !b || std::strcmp(a->provider, b->provider) != 0 || strcmpi(a->customer, b->customer) != 0 ||
        a->resourceCount != b->resourceCount)
        return 0;
    for (uint32_t i = 0; i < a->resourceCount; i++) {
        bool found = false;
        for (uint32_t k = 0; k < b->resourceCount && !found; k++)
            found = strcmpi(a->resources[i], b->resources[k]) == 0;
        if (!found)
            return 0;
    }
    return 1;
}

void DeviceCalendar_SetBasStatus(DeviceCalendar *c, int32_t status, const char *text)
{
    if (!c)
        return;
    // The status is stored even when the text is unchanged and its memory is kept.
    c->lastStatus = status;
    const char *t = text ? text : "";
    if (std::strcmp(t, c->lastError ? c->lastError : "") == 0)
        return;
    WAllocator_Free(c->lastError);
    c->lastError = nullptr;
    // Keeps at most 256 bytes. If memory is short the text is lost and only the status remains.
    const size_t n = DeviceCalendarIcs_CutUtf8(t, std::strlen(t), 256);
    if (n == 0)
        return;
    c->lastError = (char *)WAllocator_Alloc(n + 1);
    if (c->lastError) {
        std::memcpy(c->lastError, t, n);
        c->lastError[n] = 0;
    }
}

int DeviceCalendar_BasFileName(const char *id, char *out)
{
    out[0] = 0;
    const size_t n = id ? std::strlen(id) : 0;
    // The longest name takes 4 + 116 + 4 + 1 = 125 bytes, which fits the 128 here and in
    // Candidate.
    if (n < 1 || n > 116)
        return -1;
    char name[128] = "bas-";
    // Ids that differ only in ASCII case share a file name, so ReplaceBasEvents skips the second.
    // "AB" becomes "bas-ab.ics", which is 2 + 9 = 11 bytes with the final zero.
    for (size_t i = 0; i < n; i++)
        name[4 + i] = (char)(id[i] >= 'A' && id[i] <= 'Z' ? id[i] - 'A' + 'a' : id[i]);
    std::memcpy(name + 4 + n, ".ics", 5);
    if (!DeviceCalendar_IsBasName(name))
        return -1;
    std::memcpy(out, name, n + 9);
    return 0;
}

namespace {

// One transaction without a client id: renames of the scratch files (names
// given in order), then the metadata; the removals named.
int BasTransaction(DeviceCalendar *c, const std::vector<std::string> &written, const std::vector<std::string> &removed,
                   const json_t *bas, uint8_t *decided, const char *what)
{
    *decided = 0;
    // c->revision itself stays as it is. Both callers raise it by one after success, which brings
    // memory level with the number written here.
    const uint64_t revision = c->revision + 1;
    char *meta = DeviceCalendar_MetaText(c, revision, nullptr, bas);
    json_t *journal = json_object(), *renames = json_array(), *removes = json_array();
    if (!meta || !journal || !renames || !removes) {
        WAllocator_Free(meta);
        json_decref(journal);
        json_decref(renames);
        json_decref(removes);
        DeviceCalendar_DropScratch(c->dir, (uint32_t)written.size());
        return DeviceCalendar_OutOfMemory;
    }
    // Scratch file i must hold the text for written[i]; ReplaceBasEvents numbers its files by the
    // same count.
    for (size_t i = 0; i < written.size(); i++) {
        char scratch[32];
        std::snprintf(scratch, sizeof scratch, ".t%u", (unsigned)i);
        json_array_append_new(renames, json_pack("[ss]", scratch, written[i].c_str()));
    }
    json_array_append_new(renames, json_pack("[ss]", ".tcal", "calendar.json"));
    for (const std::string &name : removed)
        json_array_append_new(removes, json_string(name.c_str()));
    json_object_set_new(journal, "txid", json_null());
    json_object_set_new(journal, "revision", json_integer((json_int_t)revision));
    // The journal takes over both arrays, so the one decref below frees them too.
    json_object_set_new(journal, "renames", renames);
    json_object_set_new(journal, "removes", removes);
    const int r = DeviceCalendar_Seal(c, (uint32_t)written.size(), meta, journal, decided);
    WAllocator_Free(meta);
    json_decref(journal);
    // A decided transaction can't be taken back, so it counts as success: the callers bring their
    // memory up to date, and the pending journal completes the files later.
    if (r != 0 && *decided) {
        CAL_LOG(VLOG_ERR, "%s: %s is decided but its journal could not be finished (%d); it is finished before the next "
                          "operation",
                c->id, what, r);
        c->pendingJournal = 1;
        return 0;
    }
    return r;
}

}  // namespace

int DeviceCalendar_SetBas(DeviceCalendar *c, const BasConnection *connection)
{
    if (!c)
        return DeviceCalendar_BadArgument;
    json_t *fresh = nullptr;
    if (connection) {
        // The caller's sync time is not accepted. A new source starts at 0; an unchanged one gets
        // its stored time back below.
        BasConnection copy = *connection;
        copy.synced = 0;
        fresh = DeviceCalendar_BasToJSON(&copy);
        if (!fresh)
            return DeviceCalendar_OutOfMemory;
        // Reading the record back applies the rules for a stored connection to it, such as
        // distinct resources and 1 to 365 days.
        if (DeviceCalendar_BasFromJSON(fresh, nullptr) != 0) {
            json_decref(fresh);
            return DeviceCalendar_BadArgument;
        }
    }
    const int s = DeviceCalendar_Settle(c, 1);
    if (s != 0) {
        json_decref(fresh);
        return s;
    }
    bool same = false;
    BasConnection current;
    if (connection && DeviceCalendar_GetBas(c, &current) == 0 && DeviceCalendar_BasSameSource(&current, connection)) {
        same = true;
        json_object_set_new(fresh, "synced", json_integer((json_int_t)current.synced));
    }
    // Set before the metadata is written and put back on both failure paths. It is also set on a
    // disconnect, after which MigrateBlockConstants has nothing to do.
    const uint8_t migrated = c->migrated;
    c->migrated = 1;
    // Holds names and not positions, because positions do not survive the removals further down.
    std::vector<std::string> bookings;
    for (uint32_t i = 0; i < c->indexCount; i++)
        if (c->index[i].source)
            bookings.push_back(c->index[i].name);
    // No file has to go, so saving the metadata is enough. SaveMeta is given only the calendar,
    // hence the swap of bas before the call and the swap back when it fails.
    if (same || bookings.empty()) {
        json_t *old = c->bas;
        c->bas = fresh;
        const int r = DeviceCalendar_SaveMeta(c);
        if (r != 0) {
            c->bas = old;
            c->migrated = migrated;
            json_decref(fresh);
            return r;
        }
        json_decref(old);
    } else {
        // The old source's files and its connection go in one transaction. In separate steps, an
        // interruption could leave old bookings under the new connection.
        uint8_t decided = 0;
        const int r = BasTransaction(c, {}, bookings, fresh, &decided, "the BAS files' removal");
        if (r != 0) {
            c->migrated = migrated;
            json_decref(fresh);
            return r == DeviceCalendar_OutOfMemory ? r : DeviceCalendar_Storage;
        }
        for (const std::string &name : bookings)
            DeviceCalendar_IndexRemove(c, DeviceCalendar_Find(c, name.c_str()));
        c->revision++;
        json_decref(c->bas);
        c->bas = fresh;
    }
    // Renewed even for the same source, so that GetState computes anew and a RunPass under way
    // gives up.
    c->basGeneration = DeviceCalendar_NextBasGeneration();
    if (!same) {
        c->synced = 0;
        DeviceCalendar_SetBasStatus(c, 0, nullptr);
    }
    return 0;
}

// ---- replacing the booking files -------------------------------------------------------------------------

namespace {

// A usable booking from the list. Its text is not kept: index serves to read it again when the
// file is written, and taken says whether it has a place under the file limit.
struct Candidate {
    uint32_t index;   // in the source
    char name[128];
    int64_t start;
    bool taken;
};

// The event text of a booking into buf (8193 bytes); its length, or -1.
int BookingText(const BasBookingView &v, const char *name, char *buf)
{
    // The file name without ".ics" becomes the UID, which ties the event to its file.
    char stem[128];
    const size_t n = std::strlen(name) - 4;
    std::memcpy(stem, name, n);
    stem[n] = 0;
    // Without a usable creation time the start serves as the stamp, not the current time. The same
    // booking therefore gives the same bytes at each sync, and ReplaceBasEvents can recognise it
    // as unchanged.
    const bool createdOk = v.created >= 1 && v.created < kYear10000Ms;
    char created[17];
    if (createdOk)
        DeviceCalendarIcs_FormatUtc(v.created, created);
    DeviceCalendarIcsProperty props[3];
    uint32_t count = 0;
    props[count++] = {"X-VESK-BAS-RESOURCE", v.resource ? v.resource : ""};
    if (v.signature && *v.signature)
        props[count++] = {"X-VESK-BAS-SIGNATURE", v.signature};
    if (createdOk)
        props[count++] = {"X-VESK-BAS-CREATED", created};
    const DeviceCalendarIcsWriteEvent w{stem,  createdOk ? v.created : v.start, v.start, v.end,
                                        v.title && *v.title ? v.title : nullptr, v.heat, 1, props, count};
    size_t length = 0;
    if (DeviceCalendarIcs_Write(&w, buf, DeviceCalendar_MAX_FILE + 1, &length) != 0 || length < 1 ||
        length > DeviceCalendar_MAX_FILE || !DeviceCalendar_IsUtf8(buf, length))
        return -1;
    // Parses the text just written and accepts it only if it reads as a booking whose UID leads
    // back to the same file name. Otherwise a later pass could treat the file as something else.
    static DeviceCalendarEvent back;
    char key[121];
    if (DeviceCalendarIcs_Parse(&back, buf, length, nullptr, nullptr) != 0 ||
        (back.flags & DeviceCalendarIcs_Flag_UidMissing) || !back.fromBas || back.isOverride ||
        DeviceCalendar_FileKeyFor(back.uid, std::strlen(back.uid), key) != 0 || std::strcmp(key, stem) != 0)
        return -1;
    return (int)length;
}

}  // namespace

int DeviceCalendar_ReplaceBasEvents(DeviceCalendar *c, const BasBookingSource *source, uint64_t windowStart,
                                    uint64_t windowEnd, uint64_t now, BasReplaceStats *statsOut)
{
    BasReplaceStats local{};
    BasReplaceStats &stats = statsOut ? *statsOut : local;
    stats = {};
    if (!c || !source || source->count > 65535 || !source->read || windowEnd < windowStart)
        return DeviceCalendar_BadArgument;
    const int s = DeviceCalendar_Settle(c, 1);
    if (s != 0)
        return s;
    // Local events come first and bookings share what is left: with a limit of 100 files and 30
    // local ones, room is 70.
    uint32_t locals = 0;
    for (uint32_t i = 0; i < c->indexCount; i++)
        locals += c->index[i].source ? 0 : 1;
    const uint32_t room = locals >= DeviceCalendar_MAX_FILES ? 0 : DeviceCalendar_MAX_FILES - locals;

    std::vector<Candidate> candidates;
    for (uint32_t i = 0; i < source->count; i++) {
        BasBookingView v{};
        Candidate cand{i, "", 0, false};
        // A booking is skipped when it can't be read, has no usable id, does not end after its
        // start or reaches the year 10000. Skipped ones take no part in the check of the order.
        if (source->read(source->context, i, &v) != 0 || DeviceCalendar_BasFileName(v.id, cand.name) != 0 ||
            !(v.start < v.end) || v.end >= kYear10000Ms) {
            stats.skipped++;
            continue;
        }
        cand.start = v.start;
        // The cuts below find the latest starts by position, so they depend on this order. Equal
        // starts are allowed.
        if (!candidates.empty() && v.start < candidates.back().start) {
            CAL_LOG(VLOG_ERR, "%s: the BAS list is not sorted on the start, nothing replaced", c->id);
            stats = {};
            return DeviceCalendar_BadArgument;
        }
        bool twice = false;
        // Of two bookings with the same file name the first is used and the second skipped.
        for (const Candidate &other : candidates)
            twice |= std::strcmp(other.name, cand.name) == 0;
        if (twice) {
            stats.skipped++;
            continue;
        }
        candidates.push_back(cand);
    }
    uint32_t taken = 0;
    for (Candidate &cand : candidates) {
        if (taken < room) {
            cand.taken = true;
            taken++;
        } else {
            stats.dropped++;
        }
    }
    auto candidateOf = [&](const char *name) -> Candidate * {
        for (Candidate &cand : candidates)
            if (std::strcmp(cand.name, name) == 0)
                return &cand;
        return nullptr;
    };
    struct Kept {
        std::string name;
        int64_t start;
    };
    std::vector<Kept> kept;
    std::vector<std::string> removed;
    for (uint32_t i = 0; i < c->indexCount; i++) {
        if (!c->index[i].source || candidateOf(c->index[i].name))
            continue;
        static DeviceCalendarEvent e;
        const int p = DeviceCalendar_ParseFile(c, (int32_t)i, nullptr, &e);
        if (p == DeviceCalendar_OutOfMemory)
            return p;
        // The list says nothing about bookings from windowEnd on, so their absence from it is no
        // reason to remove them. With windowEnd at 1000, an unlisted file that starts at 900 goes
        // and one that starts at 1200 stays.
        if (p == 0 && e.start >= 0 && (uint64_t)e.start >= windowEnd)
            kept.push_back({c->index[i].name, e.start});
        else
            removed.push_back(c->index[i].name);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept &a, const Kept &b) { return a.start < b.start; });
    uint32_t dropped = 0;
    // Gives up the latest start of both groups until they fit; on a tie the kept file goes. With
    // room 3, new starts 10, 20, 30 and kept starts 25, 40, first 40 and then 30 are dropped,
    // which leaves 10, 20 and 25.
    while (taken + kept.size() > room) {
        Candidate *last = nullptr;
        for (Candidate &cand : candidates)
            if (cand.taken)
                last = &cand;
        if (last && (kept.empty() || kept.back().start < last->start)) {
            last->taken = false;
            taken--;
        } else if (!kept.empty()) {
            removed.push_back(kept.back().name);
            kept.pop_back();
        } else {
            break;
        }
        dropped++;
    }
    stats.dropped += dropped;
    stats.keptBeyond = (uint32_t)kept.size();
    if (stats.dropped)
        CAL_LOG(VLOG_WRN, "%s: more than %d files (%u local): %u BAS bookings with the latest starts dropped", c->id,
                (int)DeviceCalendar_MAX_FILES, locals, stats.dropped);
    // The loop over the index passed these files by because the list names them. Without this step
    // they would stay although their booking lost its place.
    for (const Candidate &cand : candidates)
        if (!cand.taken && DeviceCalendar_Find(c, cand.name) >= 0)
            removed.push_back(cand.name);

    static char buf[DeviceCalendar_MAX_FILE + 1];
    std::vector<std::string> written;
    struct Written {
        uint32_t crc, size;
    };
    std::vector<Written> sums;
    for (const Candidate &cand : candidates) {
        if (!cand.taken)
            continue;
        BasBookingView v{};
        // Reads the booking a second time, while its name and start come from the first round, so
        // the source must not change in between. A booking that fails here also loses its existing
        // file.
        const int length = source->read(source->context, cand.index, &v) == 0 ? BookingText(v, cand.name, buf) : -1;
        const int32_t existing = DeviceCalendar_Find(c, cand.name);
        if (length < 0) {
            stats.skipped++;
            if (existing >= 0)
                removed.push_back(cand.name);
            continue;
        }
        const uint32_t crc = crc32(0, buf, (uint32_t)length);
        // An unchanged file needs no scratch file. That is why the scratch numbers below follow
        // written.size() and not the position in the list.
        if (existing >= 0 && c->index[existing].crc == crc && c->index[existing].size == (uint32_t)length) {
            stats.unchanged++;
            continue;
        }
        char scratch[32], path[256];
        std::snprintf(scratch, sizeof scratch, ".t%u", (unsigned)written.size());
        if (DeviceCalendar_Path(c, scratch, path) != 0 ||
            DeviceCalendar_WriteDurable(path, buf, (uint32_t)length) != 0) {
            DeviceCalendar_DropScratch(c->dir, (uint32_t)written.size());
            stats = {};
            return DeviceCalendar_Storage;
        }
        written.push_back(cand.name);
        sums.push_back({crc, (uint32_t)length});
    }
    stats.written = (uint32_t)written.size();
    stats.removed = (uint32_t)removed.size();
    // Works on a copy, so c->bas keeps the old time if the transaction fails. Null means no
    // connection or no memory; the callers tell the two apart by c->bas.
    auto withSynced = [&]() -> json_t * {
        if (!c->bas)
            return nullptr;
        json_t *copy = json_deep_copy(c->bas);
        if (copy)
            json_object_set_new(copy, "synced", json_integer((json_int_t)now));
        return copy;
    };
    // With no file to change the revision stays, and so does the cached control state. A failed
    // save of the sync time is only logged, since the files already match the list.
    if (written.empty() && removed.empty()) {
        c->synced = now;
        if (c->bas) {
            json_t *copy = withSynced();
            if (copy) {
                json_decref(c->bas);
                c->bas = copy;
            }
            if (DeviceCalendar_SaveMeta(c) != 0)
                CAL_LOG(VLOG_WRN, "%s: bas.synced could not be written (the files are up to date)", c->id);
        }
        return 0;
    }
    json_t *bas = withSynced();
    if (c->bas && !bas) {
        DeviceCalendar_DropScratch(c->dir, (uint32_t)written.size());
        stats = {};
        return DeviceCalendar_OutOfMemory;
    }
    // The names and the index space are obtained before the transaction. Once it is decided the
    // index has to follow the files, and running out of memory then would leave the two apart.
    std::vector<char *> names;
    for (const std::string &name : written)
        names.push_back(strdup_(name.c_str()));
    if (DeviceCalendar_Reserve(c, (uint32_t)written.size()) != 0 ||
        std::find(names.begin(), names.end(), nullptr) != names.end()) {
        for (char *n : names)
            WAllocator_Free(n);
        json_decref(bas);
        DeviceCalendar_DropScratch(c->dir, (uint32_t)written.size());
        stats = {};
        return DeviceCalendar_OutOfMemory;
    }
    uint8_t decided = 0;
    const int r = BasTransaction(c, written, removed, bas, &decided, "the BAS replacement");
    if (r != 0) {
        for (char *n : names)
            WAllocator_Free(n);
        json_decref(bas);
        stats = {};
        return r == DeviceCalendar_OutOfMemory ? r : DeviceCalendar_Storage;
    }
    // Looks up each name afresh, because a removal can shift the positions of the others.
    for (const std::string &name : removed)
        DeviceCalendar_IndexRemove(c, DeviceCalendar_Find(c, name.c_str()));
    // The index takes over names[i], so they are freed only on the failure paths above.
    for (size_t i = 0; i < written.size(); i++)
        DeviceCalendar_IndexPut(c, written[i].c_str(), names[i], sums[i].crc, sums[i].size);
    // Now equal to the revision in the journal. The change also makes GetState compute the control
    // state anew.
    c->revision++;
    c->synced = now;
    if (bas) {
        json_decref(c->bas);
        c->bas = bas;
    }
    stats.changed = 1;
    return 0;
}

// DeviceCalendarService: the service "Calendar" (see DeviceCalendarService.h).
#include "Libs/DeviceCalendar/DeviceCalendarService.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Services/Services.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

#define SVC_LOG(level, ...) VLOG(level, "DeviceCalendarService", __VA_ARGS__)

// The one instance of the service. It is null until DeviceCalendarService_Initialize has
// registered the service and again after Dispose. Find, Open, Close and Received test it
// themselves; the method handlers below use it untested, because Received has already refused the
// request when it is null.
DeviceCalendarService *g_DeviceCalendar = nullptr;

namespace {

// The character set DeviceCalendarService_Region accepts. A dot or a space is outside it, so one
// such character makes the whole region count as unset.
bool ZoneChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
           c == '-' || c == '/';
}

// Puts an object with the single key "error" into *reply. Handlers ignore the returned pointer and
// return their own negative code next to it, so the text and the code have to be chosen together
// at each call.
json_t *Error(json_t **reply, const char *text)
{
    *reply = json_pack("{s:s}", "error", text);
    return *reply;
}

// Narrows DeviceCalendar_IsUUID to the lower-case spelling for ids in requests.
// DeviceCalendarService_Find compares without regard to case, so it is this check that refuses an
// id with an upper-case letter.
bool LowerUuid(const char *t)
{
    if (!DeviceCalendar_IsUUID(t))
        return false;
    for (const char *c = t; *c; c++)
        if (*c >= 'A' && *c <= 'Z')
            return false;
    return true;
}

// The "bas" value of a calendar object: JSON null when not connected, otherwise an object with the
// same keys in either case. When the stored connection cannot be read, provider and customer are
// empty, resources is an empty array and daysAhead is 0, so a client still sees that a connection
// exists.
json_t *Connection(const DeviceCalendar *c)
{
    if (!c->bas)
        return json_null();
    BasConnection b{};
    const bool valid = DeviceCalendar_GetBas(c, &b) == 0;
    json_t *resources = json_array();
    for (uint32_t i = 0; valid && i < b.resourceCount; i++)
        json_array_append_new(resources, json_string(b.resources[i]));
    // A recorded lastError wins. Only without one does an unreadable connection supply its own
    // text, and a valid connection then reports an empty string.
    const char *error = c->lastError ? c->lastError : valid ? "" : "invalid connection in calendar.json";
    // The "o" format hands the resources reference over to the new object, so it is not released
    // here. The casts to json_int_t matter because "I" reads a value of exactly that width from
    // the argument list.
    return json_pack("{s:s,s:s,s:o,s:i,s:b,s:I,s:i,s:s}", "provider", valid ? b.provider : "", "customer",
                     valid ? b.customer : "", "resources", resources, "daysAhead", valid ? b.daysAhead : 0, "online",
                     DeviceCalendar_IsOnline(c, SystemTimeMS(nullptr), g_SystemTimeMS_IsSet), "synced",
                     (json_int_t)c->synced, "lastStatus", c->lastStatus, "lastError", error);
}

// A snapshot of one calendar for replies. The "calendars" list leaves out the creation time; meta,
// connect and disconnect ask for it through created, so those three answer in one common shape.
json_t *CalendarObject(const DeviceCalendar *c, bool created)
{
    char color[8];
    (void)DeviceCalendarColor_FromUUID(c->id, color);
    const char *region = DeviceCalendarService_Region();
    json_t *o = json_pack("{s:s,s:s,s:s,s:o,s:I,s:I,s:o}", "id", c->id, "name", c->name ? c->name : "", "color", color,
                          "tz", region ? json_string(region) : json_null(), "revision", (json_int_t)c->revision,
                          "count", (json_int_t)c->indexCount, "bas", Connection(c));
    if (o && created)
        json_object_set_new(o, "created", json_integer((json_int_t)c->created));
    return o;
}

// Yields null alike for a missing key, a value that is not a string and a body that is null or no
// object, so callers need a single test. The pointer belongs to the JSON tree and is valid only
// while that tree lives.
const char *Str(const json_t *body, const char *key)
{
    return json_string_value(json_object_get(body, key));
}

// ---- methods ------------------------------------------------------------------------------------------

int Files(DeviceCalendar *c, json_t **reply)
{
    // The listing comes from the index in memory alone: the etag is made from the stored crc and
    // size, and no calendar file is opened.
    json_t *list = json_array();
    for (uint32_t i = 0; i < c->indexCount; i++) {
        char etag[20];
        DeviceCalendar_Etag(c->index[i].crc, c->index[i].size, etag);
        json_array_append_new(list, json_pack("{s:s,s:s,s:s}", "name", c->index[i].name, "etag", etag, "source",
                                              c->index[i].source ? "bas" : "local"));
    }
    *reply = list;
    return list ? 0 : -4;
}

// Returns one page of file contents in index order, optionally limited to names and starting
// behind the name in after. The cursor is compared, not looked up, so paging goes on correctly
// when that file was removed in the meantime; it does rely on the index being ordered as
// DeviceCalendar_CompareNames orders names.
int Read(DeviceCalendar *c, json_t *body, json_t **reply)
{
    json_t *names = json_object_get(body, "names"), *after = json_object_get(body, "after");
    // A JSON null counts as absent, which means no filter. An empty array is a filter that matches
    // nothing.
    if (names && !json_is_null(names)) {
        if (!json_is_array(names) || json_array_size(names) > DeviceCalendar_MAX_FILES) {
            Error(reply, "names must be an array of at most 512 file names");
            return -1;
        }
        // All names are checked before any file is read, so one bad entry refuses the whole
        // request. The strcmp in the file loop depends on each entry being a string.
        for (size_t i = 0; i < json_array_size(names); i++)
            if (!DeviceCalendar_IsIndexName(json_string_value(json_array_get(names, i)))) {
                Error(reply, "invalid file name in names");
                return -1;
            }
    } else {
        names = nullptr;
    }
    const char *afterName = nullptr;
    if (after && !json_is_null(after)) {
        afterName = json_string_value(after);
        if (!afterName || std::strlen(afterName) > 141) {
            Error(reply, "after must be a file name");
            return -1;
        }
    }
    // A commit whose journal is still pending is completed before files are read, so that a page
    // does not mix states from before and after it. If that fails, the request is refused with -7.
    if (DeviceCalendar_FinishJournal(c) != 0) {
        Error(reply, "an earlier commit could not be finished on disk");
        return -7;
    }
    json_t *files = json_array();
    uint64_t bytes = 0;
    const char *next = nullptr;
    for (uint32_t i = 0; i < c->indexCount; i++) {
        const char *name = c->index[i].name;
        if (afterName && DeviceCalendar_CompareNames(name, afterName) <= 0)
            continue;
        // The filter only selects: files come in index order whatever the order of names, a name
        // given twice yields its file once, and a name not in the index is left out without an
        // error.
        if (names) {
            bool listed = false;
            for (size_t k = 0; k < json_array_size(names) && !listed; k++)
                listed = std::strcmp(json_string_value(json_array_get(names, k)), name) == 0;
            if (!listed)
                continue;
        }
        // The page limit applies only once the page holds a file, so a file larger than 16384
        // bytes still goes out, alone. With sizes 10000, 6000 and 500 the first two make 16000;
        // the third would make 16500, so the loop stops and next is the second name, ready to be
        // sent back as after.
        if (json_array_size(files) > 0 && bytes + c->index[i].size > 16384) {
            next = json_string_value(json_object_get(json_array_get(files, json_array_size(files) - 1), "name"));
            break;
        }
        char *text = nullptr;
        uint32_t length = 0;
        const int r = DeviceCalendar_ReadFile(c, (int32_t)i, &text, &length);
        // Running out of memory ends the request, and the files gathered so far are released.
        // Other read errors cost only the file concerned, so one damaged file does not block the
        // rest of the calendar.
        if (r == DeviceCalendar_OutOfMemory) {
            json_decref(files);
            Error(reply, "out of memory");
            return -4;
        }
        if (r != 0) {
            SVC_LOG(VLOG_WRN, "read %s/%s: unreadable (%d), skipped", c->id, name, r);
            continue;
        }
        // json_stringn copies the bytes and gives null for text that is not valid UTF-8. The read
        // buffer can therefore be released at once, before the result is tested.
        json_t *ics = json_stringn(text, length);
        WAllocator_Free(text);
        if (!ics) {
            SVC_LOG(VLOG_WRN, "read %s/%s: not UTF-8, skipped", c->id, name);
            continue;
        }
        char etag[20];
        DeviceCalendar_Etag(c->index[i].crc, c->index[i].size, etag);
        json_array_append_new(files, json_pack("{s:s,s:s,s:o}", "name", name, "etag", etag, "ics", ics));
        bytes += length;
    }
    *reply = json_pack("{s:o,s:o,s:I}", "files", files, "next", next ? json_string(next) : json_null(), "revision",
                       (json_int_t)c->revision);
    return *reply ? 0 : -4;
}

// Works in two stages: the JSON operations become a list of DeviceCalendarOp, then
// DeviceCalendar_Commit takes the list as a whole. A malformed operation anywhere in the request
// returns before the second stage, so the calendar is not touched by the ones ahead of it.
int Commit(DeviceCalendar *c, json_t *body, const char *txid, json_t **reply)
{
    json_t *ifRevision = json_object_get(body, "ifRevision"), *ops = json_object_get(body, "ops");
    // Absent and JSON null both mean that the commit does not depend on a revision. The flag is
    // passed on separately because 0 is itself an accepted value of ifRevision.
    const bool hasIf = ifRevision && !json_is_null(ifRevision);
    if (hasIf && (!json_is_integer(ifRevision) || json_integer_value(ifRevision) < 0)) {
        Error(reply, "ifRevision must be a non-negative integer");
        return -1;
    }
    if (!json_is_array(ops) || json_array_size(ops) == 0) {
        Error(reply, "ops must be a non-empty array");
        return -1;
    }
    if (json_array_size(ops) > DeviceCalendar_MAX_OPS) {
        Error(reply, "more than 512 operations");
        return -6;
    }
    std::vector<DeviceCalendarOp> list;
    for (size_t i = 0; i < json_array_size(ops); i++) {
        json_t *op = json_array_get(ops, i);
        const char *kind = Str(op, "op"), *name = Str(op, "name");
        json_t *ifMatch = json_object_get(op, "ifMatch");
        // The order of the tests matters: the strcmp calls need kind to be non-null, and the last
        // one is reached only after kind was found to be put or remove. The limit of 19 characters
        // matches the etag buffers of 20 bytes with their terminator.
        const char *refusal = !json_is_object(op)                                              ? "an operation must be an object"
                              : !kind || (std::strcmp(kind, "put") && std::strcmp(kind, "remove")) ? "op must be put or remove"
                              : !name                                                          ? "name required"
                              : ifMatch && !json_is_null(ifMatch) &&
                                      (!json_is_string(ifMatch) || json_string_length(ifMatch) > 19)
                                  ? "ifMatch must be an etag"
                              : std::strcmp(kind, "put") == 0 && !json_is_string(json_object_get(op, "ics"))
                                  ? "ics required"
                                  : nullptr;
        if (refusal) {
            *reply = json_pack("{s:s,s:i}", "error", refusal, "index", (int)i);
            return -1;
        }
        // Name, data and ifMatch point into the request body and are not copied. The list may
        // therefore be used only while body is alive, which holds until this function returns.
        DeviceCalendarOp o{std::strcmp(kind, "put") == 0 ? DeviceCalendarOp_Put : DeviceCalendarOp_Remove, name, nullptr,
                           0, json_string_value(ifMatch)};
        if (o.kind == DeviceCalendarOp_Put) {
            json_t *ics = json_object_get(op, "ics");
            o.data = json_string_value(ics);
            const size_t n = json_string_length(ics);
            // The length is capped before it is narrowed to 32 bits. Without the cap a length of
            // 4294967297 would wrap to 1.
            o.length = (uint32_t)(n > 16777215 ? 16777215 : n);
        }
        list.push_back(o);
    }
    DeviceCalendarCommitResult r;
    const int code = DeviceCalendar_Commit(c, list.data(), (uint32_t)list.size(), txid, hasIf ? 1 : 0,
                                           hasIf ? (uint64_t)json_integer_value(ifRevision) : 0,
                                           DeviceCalendarService_Region(), &r);
    if (code < 0) {
        SVC_LOG(VLOG_WRN, "commit %s/%s refused: %d %s (operation %d)", c->id, txid, code, r.message ? r.message : "",
                r.index);
        // The index names the operation that caused the refusal, and its file name is added when
        // the index lies inside the list. A negative index means that the refusal concerns the
        // commit as a whole.
        json_t *o = json_pack("{s:s,s:i}", "error", r.message ? r.message : "refused", "index", r.index);
        if (r.index >= 0 && (size_t)r.index < list.size())
            json_object_set_new(o, "name", json_string(list[(size_t)r.index].name));
        // A conflict also reports the current state, so the client can merge and try again: the
        // calendar's revision when the whole commit was refused, otherwise the etag of the file
        // concerned, or JSON null when there is no etag.
        if (code == DeviceCalendar_Conflict) {
            if (r.index < 0)
                json_object_set_new(o, "revision", json_integer((json_int_t)r.revision));
            else
                json_object_set_new(o, "etag", r.etag[0] ? json_string(r.etag) : json_null());
        }
        *reply = o;
        return code;
    }
    // The etags of the files as they stand after the commit: for a repeated
    // txid what the first commit wrote, not what the repeated request holds.
    json_t *etags = json_object();
    // Operations are replayed in order, so the last one for a name decides. A put followed by a
    // remove leaves no entry; a remove followed by a put leaves the etag of the put.
    for (const DeviceCalendarOp &o : list) {
        if (o.kind == DeviceCalendarOp_Remove) {
            json_object_del(etags, o.name);
            continue;
        }
        // Code 1 stands for a repeated txid. The etag then comes from the index, and a file that
        // is no longer there is reported as null.
        if (code == 1) {
            const int32_t at = DeviceCalendar_Find(c, o.name);
            if (at < 0) {
                json_object_set_new(etags, o.name, json_null());
                continue;
            }
            char etag[20];
            DeviceCalendar_Etag(c->index[at].crc, c->index[at].size, etag);
            json_object_set_new(etags, o.name, json_string(etag));
        } else {
            // After a new commit the etag is computed from the bytes just sent, without reading
            // the file back.
            char etag[20];
            DeviceCalendar_EtagOf(o.data, o.length, etag);
            json_object_set_new(etags, o.name, json_string(etag));
        }
    }
    *reply = json_pack("{s:s,s:I,s:o}", "txid", txid, "revision", (json_int_t)r.revision, "etags", etags);
    return *reply ? 0 : -4;
}

// Checks the whole request into a local BasConnection and stores it with one call at the end, so a
// refused request leaves the existing connection as it was.
int Connect(DeviceCalendar *c, json_t *body, json_t **reply)
{
    const char *provider = Str(body, "provider");
    if (!DeviceCalendar_IsProviderID(provider)) {
        Error(reply, "provider must be a provider id");
        return -1;
    }
    if (!g_DeviceCalendarService_ProvidersHook) {
        Error(reply, "no booking system engine is running");
        return -5;
    }
    // The list returned by the hook is owned here and released after the search. A null list reads
    // as empty, which ends as an unknown provider.
    json_t *providers = g_DeviceCalendarService_ProvidersHook();
    bool known = false;
    for (size_t i = 0; i < json_array_size(providers) && !known; i++) {
        const char *id = Str(json_array_get(providers, i), "id");
        known = id && std::strcmp(id, provider) == 0;
    }
    json_decref(providers);
    if (!known) {
        Error(reply, "unknown provider");
        return -1;
    }
    const char *customer = Str(body, "customer");
    if (!DeviceCalendar_IsUUID(customer)) {
        Error(reply, "customer must be a uuid");
        return -1;
    }
    json_t *resources = json_object_get(body, "resources");
    if (!json_is_array(resources) || json_array_size(resources) == 0) {
        Error(reply, "resources must be a non-empty array of uuids");
        return -1;
    }
    // The count is checked before the copy loop because b.resources is filled by index without a
    // further bounds test.
    if (json_array_size(resources) > DeviceCalendar_MAX_RESOURCES) {
        Error(reply, "more than 16 resources");
        return -6;
    }
    BasConnection b{};
    for (size_t i = 0; i < json_array_size(resources); i++) {
        const char *r = json_string_value(json_array_get(resources, i));
        if (!DeviceCalendar_IsUUID(r)) {
            Error(reply, "resources must be a non-empty array of uuids");
            return -1;
        }
        // The comparison ignores case, so the same uuid in upper and lower case counts as listed
        // twice. Only entries already copied are compared, which covers each pair once.
        for (uint32_t k = 0; k < b.resourceCount; k++)
            if (strcmpi(b.resources[k], r) == 0) {
                Error(reply, "a resource is listed twice");
                return -1;
            }
        // 37 bytes hold the 36 characters of a uuid and the terminator.
        std::snprintf(b.resources[b.resourceCount++], 37, "%s", r);
    }
    json_t *days = json_object_get(body, "daysAhead");
    // Seven days apply when daysAhead is absent or null. A value that is given has to be an
    // integer from 1 to 365; it is refused, not clamped.
    b.daysAhead = 7;
    if (days && !json_is_null(days)) {
        if (!json_is_integer(days) || json_integer_value(days) < 1 || json_integer_value(days) > 365) {
            Error(reply, "daysAhead must be an integer 1-365");
            return -1;
        }
        b.daysAhead = (int32_t)json_integer_value(days);
    }
    std::snprintf(b.provider, sizeof b.provider, "%s", provider);
    std::snprintf(b.customer, sizeof b.customer, "%s", customer);
    const int r = DeviceCalendar_SetBas(c, &b);
    // The connection is already stored at this point, so the result of the sync request is ignored
    // and does not turn the reply into an error.
    if (r == 0) {
        (void)DeviceCalendar_RequestSync(c);
        *reply = CalendarObject(c, true);
        return 0;
    }
    Error(reply, r == -1 ? "invalid connection" : "the connection could not be stored; nothing was changed");
    // Only -1 and -4 pass through unchanged. Any other failure is reported as -7, the code for
    // state that could not be written.
    return r == -1 ? -1 : r == -4 ? -4 : -7;
}

// With an id it asks for a sync of that calendar, without one of all open calendars that are
// connected. RequestSync answers 0 for queued and 1 for already in flight; any other result counts
// in neither number, and the request still succeeds.
int Sync(json_t *body, json_t **reply)
{
    json_t *id = json_object_get(body, "id");
    if (id && !json_is_null(id)) {
        const char *text = json_string_value(id);
        if (!text || !LowerUuid(text)) {
            Error(reply, text ? "id is not a lower-case uuid" : "id required");
            return -1;
        }
        DeviceCalendar *c = DeviceCalendarService_Find(text);
        if (!c) {
            Error(reply, "calendar not found");
            return -2;
        }
        // This test comes before the one for the engine, so an unconnected calendar gets -9
        // whether or not an engine is running.
        if (!c->bas) {
            Error(reply, "the calendar is not connected to a booking system");
            return -9;
        }
        if (!g_DeviceCalendar_SyncHook) {
            Error(reply, "no booking system engine is running");
            return -5;
        }
        const int r = DeviceCalendar_RequestSync(c);
        *reply = json_pack("{s:i,s:i}", "queued", r == 0 ? 1 : 0, "inFlight", r == 1 ? 1 : 0);
        return 0;
    }
    if (!g_DeviceCalendar_SyncHook) {
        Error(reply, "no booking system engine is running");
        return -5;
    }
    int queued = 0, inFlight = 0;
    for (uint32_t i = 0; i < g_DeviceCalendar->count; i++) {
        if (!g_DeviceCalendar->calendars[i]->bas)
            continue;
        const int r = DeviceCalendar_RequestSync(g_DeviceCalendar->calendars[i]);
        // Each comparison adds 0 or 1. Three connected calendars answering 0, 1 and 0 give queued
        // 2 and inFlight 1.
        queued += r == 0;
        inFlight += r == 1;
    }
    *reply = json_pack("{s:i,s:i}", "queued", queued, "inFlight", inFlight);
    return 0;
}

// Without an engine the answer is an empty list, not an error as in Connect. Entries lacking id,
// name or url are dropped, and other fields of an entry are not passed on.
int Providers(json_t **reply)
{
    json_t *list = json_array();
    json_t *providers = g_DeviceCalendarService_ProvidersHook ? g_DeviceCalendarService_ProvidersHook() : nullptr;
    for (size_t i = 0; i < json_array_size(providers); i++) {
        json_t *p = json_array_get(providers, i);
        const char *id = Str(p, "id"), *name = Str(p, "name"), *url = Str(p, "url");
        if (id && name && url)
            json_array_append_new(list, json_pack("{s:s,s:s,s:s}", "id", id, "name", name, "url", url));
    }
    json_decref(providers);
    *reply = list;
    return 0;
}

}  // namespace

// ---- life cycle ------------------------------------------------------------------------------------------

json_t *DeviceCalendarService_Configure(void *, json_t *settings)
{
    // A usable object is returned as it came. Anything else is released here and replaced by a new
    // empty object, so the caller must go on with the returned pointer and not with the one it
    // passed.
    if (json_is_object(settings))
        return settings;
    SVC_LOG(VLOG_WRN, "config: \"app\" is not an object, reset");
    json_decref(settings);
    return json_object();
}

// Registers the service, then completes commits that were interrupted; it opens no calendar.
// Returns 0 when started, 1 when already running, -1 without memory and -2 when registration
// failed. Trouble with the config or the folder is logged and does not stop the start.
int DeviceCalendarService_Initialize(void)
{
    if (g_DeviceCalendar)
        return 1;
    // The zeroed block is what makes the counts, the parked list and limitLogged start out empty.
    auto *s = (DeviceCalendarService *)WAllocator_Calloc(sizeof(DeviceCalendarService));
    if (!s)
        return -1;
    Service *service = nullptr;
    const int r = Services_Register(DeviceCalendarService_UUID, "Calendar", "0000000", 1, &service);
    if (r != 0 || !service) {
        SVC_LOG(VLOG_ERR, "Services_Register failed: %i", r);
        WAllocator_Free(s);
        return -2;
    }
    s->service = service;
    service->configure = DeviceCalendarService_Configure;
    service->received = DeviceCalendarService_Received;
    service->context = s;
    g_DeviceCalendar = s;
    if (service->config) {
        json_t *app = json_object_get(service->config, "app");
        // The object found under "app" still belongs to the current config, so a deep copy is
        // handed over. A value of another type is replaced by an empty object.
        const int c = Service_SetConfig(service, json_is_object(app) ? json_deep_copy(app) : json_object());
        if (c < 0)
            SVC_LOG(VLOG_ERR, "could not store the config: %i", c);
    }
    if (Folder_Create("calendars") < 0)
        SVC_LOG(VLOG_ERR, "could not create %s/", "calendars");
    FolderListing listing;
    // Names are only collected while the folder is being listed. Recovery runs after the listing
    // is closed, so its changes on disk cannot disturb the iteration.
    std::vector<std::string> pending;
    if (Folder_Open(&listing, "calendars") == 0) {
        for (; Folder_HasNext(&listing); Folder_Next(&listing)) {
            FolderItem item;
            if (Folder_ReadItem(&listing, &item) != 0 || !item.isDirectory || !DeviceCalendar_IsUUID(item.name))
                continue;
            char journal[300];
            std::snprintf(journal, sizeof journal, "calendars/%s/.journal", item.name);
            if (File_Exist(journal))
                pending.push_back(item.name);
        }
    }
    Folder_Close(&listing);
    for (const std::string &name : pending)
        SVC_LOG(VLOG_WRN, "calendar %s: interrupted commit finished (%d)", name.c_str(),
                DeviceCalendar_Recover(name.c_str()));
    return 0;
}

void DeviceCalendarService_Dispose(void)
{
    DeviceCalendarService *s = g_DeviceCalendar;
    if (!s)
        return;
    // Calendars go first, then the parked txids, which exist only in memory and are lost here,
    // then the registration. The service block itself is freed last because the steps before it
    // still read from it.
    for (uint32_t i = 0; i < s->count; i++)
        DeviceCalendar_Dispose(s->calendars[i]);
    WAllocator_Free(s->parked);
    // The stored service pointer is used only while the registry still knows the UUID. The context
    // is cleared before unregistering because it points to the block freed below.
    if (s->service && Services_Get(DeviceCalendarService_UUID, nullptr) == 0) {
        s->service->context = nullptr;
        (void)Services_Unregister(s->service);
    }
    WAllocator_Free(s);
    g_DeviceCalendar = nullptr;
}

// ---- calendars --------------------------------------------------------------------------------------------

DeviceCalendar *DeviceCalendarService_Find(const char *uuidText)
{
    // The loop condition also covers a service that is not running and a null text; both end in
    // null. Only open calendars are searched, not the folders on disk.
    for (uint32_t i = 0; g_DeviceCalendar && uuidText && i < g_DeviceCalendar->count; i++)
        if (strcmpi(g_DeviceCalendar->calendars[i]->id, uuidText) == 0)
            return g_DeviceCalendar->calendars[i];
    return nullptr;
}

// Returns the open calendar of this uuid or opens it: 0 on success, -1 for bad arguments or no
// service, -2 when opening failed, -3 when the table is full. The service keeps ownership, so the
// caller gives the calendar back through DeviceCalendarService_Close.
int DeviceCalendarService_Open(const char *uuidText, const char *defaultName, DeviceCalendar **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    DeviceCalendarService *s = g_DeviceCalendar;
    if (!s || !DeviceCalendar_IsUUID(uuidText))
        return -1;
    // One uuid has one object at most, shared by all who open it. Opens are not counted, so a
    // single Close ends it for everyone, and defaultName has no effect on a calendar already open.
    if ((*out = DeviceCalendarService_Find(uuidText)))
        return 0;
    if (s->count >= DeviceCalendarService_MAX_CALENDARS) {
        // The warning appears once and stays silent until a Close frees a slot and resets
        // limitLogged.
        if (!s->limitLogged)
            SVC_LOG(VLOG_WRN, "more than %d calendars: %s not opened", (int)DeviceCalendarService_MAX_CALENDARS, uuidText);
        s->limitLogged = 1;
        return -3;
    }
    DeviceCalendar *c = nullptr;
    const int r = DeviceCalendar_Open(uuidText, defaultName, SystemTimeMS(nullptr), &c);
    if (r != 0) {
        SVC_LOG(VLOG_ERR, "calendar %s could not be opened: %d", uuidText, r);
        return -2;
    }
    // Gives a reopened calendar the burned txids that Close parked for it, so closing and
    // reopening does not lose them.
    for (uint32_t i = 0; s->parked && i < s->parkedCount; i++) {
        if (std::strcmp(s->parked[i].id, c->id) != 0)
            continue;
        std::memcpy(c->burned, s->parked[i].burned, sizeof c->burned);
        c->burnedCount = s->parked[i].count;
        // Closes the gap and keeps the order from oldest to newest, which Close relies on when it
        // has to drop one. With three entries and i at 1, one entry moves down and two remain.
        std::memmove(s->parked + i, s->parked + i + 1, sizeof(DeviceCalendarParked) * (s->parkedCount - i - 1));
        if (--s->parkedCount == 0) {
            WAllocator_Free(s->parked);
            s->parked = nullptr;
        }
        break;
    }
    if (g_DeviceCalendarService_OnlineTimeoutHook)
        c->onlineTimeout = g_DeviceCalendarService_OnlineTimeoutHook();
    s->calendars[s->count++] = c;
    *out = c;
    return 0;
}

int DeviceCalendarService_Close(DeviceCalendar *calendar)
{
    DeviceCalendarService *s = g_DeviceCalendar;
    uint32_t at = 0;
    // Only pointers are compared here. The calendar is not dereferenced until it has been found in
    // the table, so null or an unknown pointer returns -1.
    while (s && at < s->count && s->calendars[at] != calendar)
        at++;
    if (!s || !calendar || at >= s->count)
        return -1;
    if (calendar->burnedCount) {
        // The array is allocated at full size on first need and freed again by Open when its last
        // entry is taken. If it cannot be allocated, the calendar still closes and only its txids
        // are lost.
        if (!s->parked)
            s->parked = (DeviceCalendarParked *)WAllocator_Calloc(sizeof(DeviceCalendarParked) *
                                                                  DeviceCalendarService_MAX_CALENDARS);
        if (!s->parked) {
            SVC_LOG(VLOG_WRN, "%s: out of memory, its txids declared unknown are forgotten", calendar->id);
        } else {
            // New entries go to the end, so entry 0 is the oldest and makes room.
            if (s->parkedCount >= DeviceCalendarService_MAX_CALENDARS) {
                SVC_LOG(VLOG_WRN, "%s: the txids declared unknown of calendar %s are forgotten (the oldest parked)",
                        calendar->id, s->parked[0].id);
                std::memmove(s->parked, s->parked + 1, sizeof(DeviceCalendarParked) * (s->parkedCount - 1));
                s->parkedCount--;
            }
            DeviceCalendarParked &p = s->parked[s->parkedCount++];
            std::snprintf(p.id, sizeof p.id, "%s", calendar->id);
            std::memcpy(p.burned, calendar->burned, sizeof p.burned);
            p.count = calendar->burnedCount;
        }
    }
    // Disposal has to follow the parking, which copies the id and the burned txids out of the
    // calendar.
    DeviceCalendar_Dispose(calendar);
    std::memmove(s->calendars + at, s->calendars + at + 1, sizeof(DeviceCalendar *) * (s->count - at - 1));
    s->count--;
    s->limitLogged = 0;
    return 0;
}

// The configured time zone region, or null when it is missing or malformed; "Europe/Berlin"
// passes, "/Berlin" does not. The pointer belongs to the global config, so use it before that
// config can be replaced.
const char *DeviceCalendarService_Region(void)
{
    json_t *region = json_object_get(json_object_get(g_VeskCore.config, "timezone"), "region");
    const char *r = json_string_value(region);
    if (!r)
        return nullptr;
    const size_t n = std::strlen(r);
    // The length is tested first because r[n - 1] would lie before the string when n is 0.
    if (n < 1 || n > 64 || r[0] == '/' || r[n - 1] == '/' || std::strstr(r, ".."))
        return nullptr;
    for (size_t i = 0; i < n; i++)
        if (!ZoneChar(r[i]))
            return nullptr;
    return r;
}

// ---- requests ---------------------------------------------------------------------------------------------

int DeviceCalendarService_Received(void *, ComMessage *message, json_t *body, json_t **reply, uint64_t)
{
    if (!reply)
        return -1;
    if (!g_DeviceCalendar) {
        Error(reply, "service not running");
        return -5;
    }
    // The type has to be checked before the string member of the value is read below.
    if (!message || message->method.type != ComValue_Type_STRING) {
        Error(reply, "method required");
        return -3;
    }
    if (body && !json_is_object(body) && !json_is_null(body)) {
        Error(reply, "the request must be an object");
        return -1;
    }
    const std::string method = message->method.value.string;
    static const char *const kMethods[] = {"calendars", "files", "read", "commit", "tx",
                                           "meta", "connect", "disconnect", "sync", "providers"};
    bool known = false;
    for (const char *m : kMethods)
        known |= method == m;
    // Unknown names are refused here, and the end of the function relies on it: whatever no branch
    // has handled is treated as "disconnect". A method added to kMethods without a branch of its
    // own would remove the calendar's connection.
    if (!known) {
        Error(reply, "unknown method");
        return -3;
    }
    // This method, "providers" and "sync" come before the id check because they work without a
    // calendar; Sync checks its optional id itself.
    if (method == "calendars") {
        json_t *list = json_array();
        for (uint32_t i = 0; i < g_DeviceCalendar->count; i++)
            json_array_append_new(list, CalendarObject(g_DeviceCalendar->calendars[i], false));
        *reply = list;
        return 0;
    }
    if (method == "providers")
        return Providers(reply);
    if (method == "sync")
        return Sync(body, reply);
    const char *id = Str(body, "id");
    // Only an absent key gives "id required". An id that is null or not a string is present, so it
    // falls to the next test.
    if (!body || !json_object_get(body, "id")) {
        Error(reply, "id required");
        return -1;
    }
    if (!id || !LowerUuid(id)) {
        Error(reply, "id is not a lower-case uuid");
        return -1;
    }
    DeviceCalendar *c = DeviceCalendarService_Find(id);
    if (!c) {
        Error(reply, "calendar not found");
        return -2;
    }
    if (method == "files")
        return Files(c, reply);
    if (method == "read")
        return Read(c, body, reply);
    if (method == "commit" || method == "tx") {
        json_t *txid = json_object_get(body, "txid");
        if (!txid) {
            Error(reply, "txid required");
            return -1;
        }
        if (!DeviceCalendar_IsTxID(json_string_value(txid))) {
            Error(reply, "invalid txid");
            return -1;
        }
        if (method == "commit")
            return Commit(c, body, json_string_value(txid), reply);
        uint64_t revision = 0;
        const int r = DeviceCalendar_QueryTx(c, json_string_value(txid), &revision);
        if (r == 0)
            *reply = json_pack("{s:s,s:I}", "state", "committed", "revision", (json_int_t)revision);
        else if (r == DeviceCalendar_Missing)
            *reply = json_pack("{s:s}", "state", "unknown");
        else {
            Error(reply, "an earlier commit could not be finished on disk");
            return -7;
        }
        return 0;
    }
    if (method == "meta") {
        json_t *name = json_object_get(body, "name");
        // Without a name, or with null, the method only reads and returns the calendar object.
        // With one, the reply is built after the change and shows the new name.
        if (name && !json_is_null(name)) {
            if (!json_is_string(name)) {
                Error(reply, "name must be a string");
                return -1;
            }
            const int r = DeviceCalendar_SetName(c, json_string_value(name));
            if (r == -1) {
                Error(reply, "name must be 1-128 bytes without control characters");
                return -1;
            }
            if (r != 0) {
                Error(reply, "the name could not be stored");
                return r;
            }
        }
        *reply = CalendarObject(c, true);
        return 0;
    }
    if (method == "connect")
        return Connect(c, body, reply);
    // "disconnect"
    const int r = DeviceCalendar_SetBas(c, nullptr);
    if (r != 0) {
        Error(reply, "the connection could not be removed; nothing was changed");
        return r == -4 ? -4 : -7;
    }
    *reply = CalendarObject(c, true);
    return 0;
}

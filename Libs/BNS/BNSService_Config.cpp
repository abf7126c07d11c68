// BNSService: the service "BNS" around the booking engine (see
// BNSService.h): start and stop, the settings with the older single-system
// form, the guards of "read_config" and "write_config", the methods and the
// calendar part's hooks.
#include "Libs/BNS/BNSService.h"

#include <cstdio>
#include <cstring>

#include "Libs/BNS/BNSSchedule.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/Services/Services.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"
#include "Libs/wCom/wComTrust.h"

// Turns the stored settings into the engine's live provider table and timings, answers the
// service's methods, and installs and removes the calendar hooks. Start-up allocates the single
// engine behind g_BNSService, registers its callbacks, applies the stored settings, then sets the
// hooks and migrates old folders; disposal undoes this, dropping the request before the links it
// may point to. Settings pass through BNSService_Configure, which repairs them in place and resets
// the links' retry state when the providers or the fetch start changed. Client keys are masked on
// reading and put back on writing, so an unchanged view can be saved again without owner rights.
#define BNS_LOG(level, ...) VLOG(level, "BNSService", __VA_ARGS__)

namespace {

// Used twice: as the engine's values before any settings are applied, and as the fallback for
// missing or malformed settings. The online default is three poll intervals: 3 x 300000 = 900000
// ms.
constexpr uint64_t kPollMs = 300000, kOnlineMs = 900000, kRequestMs = 20000;
// Shared by the migration and the write guard, so a key that can become a provider also counts as
// a provider change. Ten bytes hold "clientKey" with its terminator.
constexpr const char kOldKeys[3][10] = {"url", "clientID", "clientKey"};

bool IsUrl(const char *url)
{
    const size_t n = url ? std::strlen(url) : 0;
    if (n < 1 || n > 512)
        return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)url[i] <= 0x20 || url[i] == 0x7F)
            return false;
    return (strncmpi(url, "http://", 7) == 0 && n > 7) || (strncmpi(url, "https://", 8) == 0 && n > 8);
}

// Why a provider element cannot be used, or none.
const char *Refusal(const BNSService *e, const json_t *p, uint32_t accepted)
{
    if (!json_is_object(p))
        return "not an object";
    const char *id = json_string_value(json_object_get(p, "id"));
    if (!DeviceCalendar_IsProviderID(id))
        return "id is not [A-Za-z0-9._-]{1,64}";
    if (!IsUrl(json_string_value(json_object_get(p, "url"))))
        return "url is not an http(s) url";
    if (!BNSProtocol_IsUUID(json_string_value(json_object_get(p, "clientKey"))))
        return "clientKey is not a uuid";
    // The client id is optional: absent, null and "" all pass here, and TakeProvider then fills in
    // the default one. Anything else must be a uuid.
    const json_t *clientID = json_object_get(p, "clientID");
    if (clientID && !json_is_null(clientID) && !(json_is_string(clientID) && json_string_length(clientID) == 0) &&
        !BNSProtocol_IsUUID(json_string_value(clientID)))
        return "clientID is not a uuid";
    // Compares only with providers already accepted, so the first usable entry keeps the id and a
    // refused entry does not reserve one. The comparison is case-sensitive.
    for (uint32_t i = 0; i < accepted; i++)
        if (std::strcmp(e->providers[i].id, id) == 0)
            return "the id is used twice";
    // Keeps the caller's write into the fixed provider array within bounds. Coming last, it lets
    // an entry with another defect be reported for that defect.
    if (accepted >= BNSService_MAX_PROVIDERS)
        return "more than 8 providers";
    return nullptr;
}

// Call only after Refusal returned none: id, url and clientKey are then known to be strings that
// fit their buffers. Clearing the whole record first also resets plainWarned, which Configure
// carries over afterwards.
void TakeProvider(BookingProvider *to, const json_t *p)
{
    std::memset(to, 0, sizeof *to);
    std::snprintf(to->id, sizeof to->id, "%s", json_string_value(json_object_get(p, "id")));
    std::snprintf(to->url, sizeof to->url, "%s", json_string_value(json_object_get(p, "url")));
    std::snprintf(to->clientKey, sizeof to->clientKey, "%s", json_string_value(json_object_get(p, "clientKey")));
    const char *clientID = json_string_value(json_object_get(p, "clientID"));
    std::snprintf(to->clientID, sizeof to->clientID, "%s",
                  clientID && clientID[0] ? clientID : BNSService_DEFAULT_CLIENT_ID);
    const char *name = json_string_value(json_object_get(p, "name"));
    // A missing, overlong or undisplayable name is replaced by the id as a whole, not cut, so a
    // provider is never left without a name to show.
    std::snprintf(to->name, sizeof to->name, "%s",
                  name && std::strlen(name) <= BNSService_NAME_BYTES && DeviceCalendar_IsDisplayName(name) ? name
                                                                                                            : to->id);
}

// The older form: top-level "url", "clientID" and "clientKey" of a single
// booking system become the provider "default".
void MigrateOldForm(json_t *settings)
{
    bool present = false;
    for (const char *k : kOldKeys)
        present |= json_object_get(settings, k) != nullptr;
    if (!present)
        return;
    // These pointers belong to the settings object. They stay good only until the old keys are
    // deleted, which is why the deletion is the last step.
    auto text = [&](const char *k) {
        const char *t = json_string_value(json_object_get(settings, k));
        return t ? t : "";
    };
    const char *url = text("url"), *clientID = text("clientID"), *clientKey = text("clientKey");
    if (!json_is_array(json_object_get(settings, "providers")))
        json_object_set_new(settings, "providers", json_array());
    json_t *providers = json_object_get(settings, "providers");
    // A lone clientID describes no booking system, so it creates no provider and is just removed
    // with the other old keys.
    if (url[0] || clientKey[0]) {
        bool exists = false;
        for (size_t i = 0; i < json_array_size(providers) && !exists; i++) {
            const char *id = json_string_value(json_object_get(json_array_get(providers, i), "id"));
            exists = id && std::strcmp(id, "default") == 0;
        }
        // An existing "default" wins over the old keys, since a second entry with that id would be
        // refused as a duplicate anyway.
        if (exists) {
            BNS_LOG(VLOG_WRN, "config: the old url/clientID/clientKey are dropped: a provider \"%s\" exists already",
                    "default");
        } else {
            // Values are taken over unchecked, because Configure examines every element later. An
            // old url with an empty key thus becomes a stored entry that is logged as not used.
            json_t *p = json_pack("{s:s,s:s,s:s,s:s}", "id", "default", "name", "Default", "url", url, "clientKey",
                                  clientKey);
            // Written only when it is a uuid other than the default; otherwise the entry has no
            // clientID and TakeProvider supplies the default.
            if (p && BNSProtocol_IsUUID(clientID) && strcmpi(clientID, BNSService_DEFAULT_CLIENT_ID) != 0)
                json_object_set_new(p, "clientID", json_string(clientID));
            json_array_append_new(providers, p);
            BNS_LOG(VLOG_WRN, "config: the old url/clientID/clientKey are now the provider \"%s\" (P13)", "default");
        }
    }
    // Removing the keys makes the conversion happen once: the settings handed back no longer
    // contain them, so the next pass returns early.
    for (const char *k : kOldKeys)
        json_object_del(settings, k);
}

// Compares position by position, so a mere reordering counts as a change. plainWarned is left out
// because it only records logging and must not cause a request to be dropped.
bool SameProviders(const BookingProvider *a, uint32_t an, const BookingProvider *b, uint32_t bn)
{
    if (an != bn)
        return false;
    for (uint32_t i = 0; i < an; i++)
        if (std::strcmp(a[i].id, b[i].id) || std::strcmp(a[i].url, b[i].url) || std::strcmp(a[i].name, b[i].name) ||
            std::strcmp(a[i].clientID, b[i].clientID) || std::strcmp(a[i].clientKey, b[i].clientKey))
            return false;
    return true;
}

// Fills only the reply text; each caller returns its own negative code beside it.
json_t *Error(json_t **reply, const char *text)
{
    *reply = json_pack("{s:s}", "error", text);
    return *reply;
}

// Hands the new array to the caller both ways; List passes it to json_pack with "o", which takes
// over the reference. A null array makes that pack fail, so List reports -4. Names share their
// index with the connection's resource ids, and one not yet known is shown as "".
json_t *Names(const BookingLink *link, json_t **resources)
{
    *resources = json_array();
    for (uint32_t i = 0; *resources && i < link->connection.resourceCount; i++)
        json_array_append_new(*resources,
                              json_pack("{s:s,s:s}", "id", link->connection.resources[i], "name",
                                        link->resourceNames[i] ? link->resourceNames[i] : ""));
    return *resources;
}

// Needs a live engine, which BNSService_Received checks beforehand. When memory runs out the reply
// stays unset and the result is -4.
int List(json_t **reply, uint64_t now)
{
    BNSService *e = g_BNSService;
    json_t *list = json_array();
    for (uint32_t i = 0; list && i < e->linkCount; i++) {
        const BookingLink *link = e->links[i];
        const DeviceCalendar *c = BNSService_LinkCalendar(link);
        // The stored calendar pointer may be outdated, so a link whose calendar is no longer found
        // is left out instead of being read.
        if (!c)
            continue;
        json_t *resources = nullptr;
        json_t *o = json_pack("{s:s,s:s,s:s,s:s,s:o,s:i,s:I,s:b,s:i,s:s}", "id", c->id, "provider",
                              link->connection.provider, "customer", link->connection.customer, "customerName",
                              link->customerName ? link->customerName : "", "resources", Names(link, &resources),
                              "daysAhead", link->connection.daysAhead, "synced", (json_int_t)c->synced, "online",
                              DeviceCalendar_IsOnline(c, now, g_SystemTimeMS_IsSet), "lastStatus", c->lastStatus,
                              "lastError", c->lastError ? c->lastError : "");
        // json_array_append_new takes the reference to the entry even when it fails, so only the
        // list remains to be released here.
        if (!o || json_array_append_new(list, o) != 0) {
            json_decref(list);
            return -4;
        }
    }
    *reply = list;
    return list ? 0 : -4;
}

// Queues one calendar when "id" is given, or all links when it is absent or null. Malformed ids
// give -1 and well-formed ids without a link give -2, so a caller can tell the two apart.
int Sync(json_t *body, json_t **reply)
{
    BNSService *e = g_BNSService;
    uint32_t queued = 0, inFlight = 0;
    const json_t *id = json_object_get(body, "id");
    if (id && !json_is_null(id)) {
        const char *text = json_string_value(id);
        if (!text || !DeviceCalendar_IsUUID(text)) {
            Error(reply, "id is not a uuid");
            return -1;
        }
        BookingLink *link = nullptr;
        for (uint32_t i = 0; i < e->linkCount && !link; i++)
            if (strcmpi(e->links[i]->id, text) == 0)
                link = e->links[i];
        if (!link) {
            Error(reply, "no connected open calendar with that id");
            return -2;
        }
        BNSService_QueueSync(link, &queued, &inFlight);
    } else {
        // The same two counters go through every call, so the reply covers all links together.
        // "configured" and "clockSet" are sent along as the engine's current state.
        for (uint32_t i = 0; i < e->linkCount; i++)
            BNSService_QueueSync(e->links[i], &queued, &inFlight);
    }
    *reply = json_pack("{s:i,s:i,s:b,s:b}", "queued", (int)queued, "inFlight", (int)inFlight, "configured",
                       e->configured, "clockSet", g_SystemTimeMS_IsSet);
    return *reply ? 0 : -4;
}

// Reads the string member of the value, so the type must have been checked first, as
// BNSService_Received does.
bool MethodIs(const ComMessage *m, const char *name)
{
    return std::strcmp(m->method.value.string, name) == 0;
}

}  // namespace

// ---- settings --------------------------------------------------------------------------------------

uint64_t BNSService_ConfigMs(json_t *settings, const char *key, uint64_t defaultMs, uint64_t minimum,
                             uint64_t maximum)
{
    // Returns the effective value and also writes it into the settings, so the stored
    // configuration shows what is in use. A maximum of 0 means no upper limit. For
    // "requestTimeout" with limits 1000 and 600000, 500 becomes 1000, 700000 becomes 600000, and a
    // missing key becomes 20000 without a warning.
    json_t *v = json_object_get(settings, key);
    uint64_t value = defaultMs;
    // Negative numbers are caught before the cast to unsigned, which would turn -1 into a huge
    // interval. They get the default, not the minimum.
    if (v && (!json_is_integer(v) || json_integer_value(v) < 0)) {
        BNS_LOG(VLOG_WRN, "config: \"%s\" is not a non-negative integer, using %llu", key,
                (unsigned long long)defaultMs);
    } else if (v) {
        value = (uint64_t)json_integer_value(v);
        if (value < minimum) {
            BNS_LOG(VLOG_WRN, "config: \"%s\" below %llu ms, clamped", key, (unsigned long long)minimum);
            value = minimum;
        } else if (maximum && value > maximum) {
            BNS_LOG(VLOG_WRN, "config: \"%s\" above %llu ms, clamped", key, (unsigned long long)maximum);
            value = maximum;
        }
    }
    // Writes only on a difference, which includes a missing or non-integer value. The set may free
    // the old value, so v must not be used after it.
    if (!json_is_integer(v) || (uint64_t)json_integer_value(v) != value)
        json_object_set_new(settings, key, json_integer((json_int_t)value));
    return value;
}

// Takes over the reference to settings and returns the object to keep, which is a new one if the
// given value was not an object. Null means no engine or no memory, and the given reference is
// released in both cases.
json_t *BNSService_Configure(void *, json_t *settings)
{
    BNSService *e = g_BNSService;
    if (!e || !settings) {
        json_decref(settings);
        return nullptr;
    }
    if (!json_is_object(settings)) {
        BNS_LOG(VLOG_WRN, "config: \"app\" is not an object, reset to the defaults");
        json_decref(settings);
        settings = json_object();
        if (!settings)
            return nullptr;
    }
    MigrateOldForm(settings);

    // The old table is saved before it is cleared, for two uses: carrying over plainWarned and
    // deciding at the end whether anything relevant changed.
    BookingProvider before[BNSService_MAX_PROVIDERS];
    const uint32_t beforeCount = e->providerCount;
    std::memcpy(before, e->providers, sizeof before);
    char fetchFrom[sizeof e->fetchFrom];
    std::memcpy(fetchFrom, e->fetchFrom, sizeof fetchFrom);
    // The table must be empty first, because Refusal looks for duplicates among the entries
    // accepted in this pass; old entries would make every unchanged provider look like one.
    std::memset(e->providers, 0, sizeof e->providers);
    e->providerCount = 0;

    json_t *providers = json_object_get(settings, "providers");
    if (!json_is_array(providers)) {
        if (providers)
            BNS_LOG(VLOG_WRN, "config: \"providers\" is not an array, reset to []");
        json_object_set_new(settings, "providers", json_array());
        providers = json_object_get(settings, "providers");
    }
    // A refused element is skipped for the engine but stays in the settings, where it can still be
    // seen and corrected. The logged number is its array index, counted from 0.
    for (size_t i = 0; i < json_array_size(providers); i++) {
        const json_t *p = json_array_get(providers, i);
        const char *why = Refusal(e, p, e->providerCount);
        if (why) {
            BNS_LOG(VLOG_WRN, "config: provider #%u is not used: %s", (unsigned)i, why);
            continue;
        }
        BookingProvider *to = &e->providers[e->providerCount++];
        TakeProvider(to, p);
        // Plain http carries the token and the bookings unauthenticated:
        // it works, and says so once per provider and url.
        for (uint32_t k = 0; k < beforeCount; k++)
            if (std::strcmp(before[k].id, to->id) == 0 && std::strcmp(before[k].url, to->url) == 0)
                to->plainWarned = before[k].plainWarned;
        if (strncmpi(to->url, "http://", 7) == 0 && !to->plainWarned) {
            BNS_LOG(VLOG_WRN,
                    "config: provider \"%s\" is reached over plain http: its requests and the bookings that drive "
                    "heating travel unauthenticated; use https",
                    to->id);
            to->plainWarned = 1;
        }
    }
    // Polling has a floor of 10 seconds and no ceiling, while a single request may last at most 10
    // minutes.
    e->pollInterval = BNSService_ConfigMs(settings, "pollInterval", kPollMs, 10000, 0);
    e->onlineTimeout = BNSService_ConfigMs(settings, "onlineTimeout", kOnlineMs, 1000, 0);
    e->requestTimeout = BNSService_ConfigMs(settings, "requestTimeout", kRequestMs, 1000, 600000);

    const json_t *from = json_object_get(settings, "fetchFrom");
    if (!json_is_string(from)) {
        json_object_set_new(settings, "fetchFrom", json_string("day"));
        from = json_object_get(settings, "fetchFrom");
    }
    const char *text = json_string_value(from);
    uint64_t probe = 0;
    // Checked by evaluating it once at a fixed moment (the grammar decides,
    // not the zone).
    if (std::strlen(text) > 32 || BNSProtocol_ParseFetchFrom(text, 1700000000000ull, &probe) == -1) {
        // Only the engine falls back to "day"; the settings keep the text as written. The limit of
        // 32 characters matches the 33-byte buffer.
        BNS_LOG(VLOG_WRN, "config: fetchFrom is invalid, using \"%s\"", "day");
        text = "day";
    }
    std::snprintf(e->fetchFrom, sizeof e->fetchFrom, "%s", text);
    e->configured = e->providerCount > 0;

    // A request in flight was built from the old values, so it is dropped, and clearing the delays
    // makes links that failed under the old settings due at once. Changed intervals alone do not
    // lead here, so saving a new poll interval leaves a running request and the retry delays
    // untouched.
    if (!SameProviders(before, beforeCount, e->providers, e->providerCount) ||
        std::strcmp(fetchFrom, e->fetchFrom) != 0) {
        BNSService_DropRequest();
        for (uint32_t i = 0; i < e->linkCount; i++) {
            e->links[i]->failCount = 0;
            e->links[i]->retryAt = 0;
        }
    }
    return settings;
}

// Edits the given object in place. A key is masked only where one is present, so an entry without
// a key still shows that it has none; an old top-level key is covered too.
void BNSService_ViewConfig(void *, json_t *settings)
{
    json_t *providers = json_object_get(settings, "providers");
    for (size_t i = 0; i < json_array_size(providers); i++) {
        json_t *p = json_array_get(providers, i);
        if (json_object_get(p, "clientKey"))
            json_object_set_new(p, "clientKey", json_string(BNSService_HIDDEN_KEY));
    }
    if (json_object_get(settings, "clientKey"))
        json_object_set_new(settings, "clientKey", json_string(BNSService_HIDDEN_KEY));
}

// Returns 0 to let the write pass and -403 to refuse it. The patch itself is edited: hidden keys
// are replaced by the stored ones before the comparison, which therefore sees real values.
int BNSService_CheckConfigWrite(void *context, ComMessage *message, json_t *patch)
{
    BNSService *e = static_cast<BNSService *>(context);
    if (!e || !e->service || !json_is_object(patch))
        return 0;
    // The stored array is borrowed from this object, so the release must wait until the comparison
    // is done. Keys copied into the patch hold their own reference and outlive it.
    json_t *current = Service_GetConfig(e->service);
    const json_t *stored = json_object_get(current, "providers");
    json_t *providers = json_object_get(patch, "providers");
    // A hidden key written back keeps the key stored for that provider id.
    for (size_t i = 0; i < json_array_size(providers); i++) {
        json_t *p = json_array_get(providers, i);
        const char *key = json_string_value(json_object_get(p, "clientKey"));
        if (!key || std::strcmp(key, BNSService_HIDDEN_KEY) != 0)
            continue;
        const char *id = json_string_value(json_object_get(p, "id"));
        // Matching is by id, so renaming an id while its key is hidden finds no stored key. The
        // placeholder then stays, and Refusal later rejects the entry because it is not a uuid.
        for (size_t k = 0; id && k < json_array_size(stored); k++) {
            const json_t *s = json_array_get(stored, k);
            const char *sid = json_string_value(json_object_get(s, "id"));
            if (sid && std::strcmp(sid, id) == 0 && json_object_get(s, "clientKey")) {
                json_object_set(p, "clientKey", json_object_get(s, "clientKey"));
                break;
            }
        }
    }
    // After the keys are restored, a view saved back unchanged equals the stored array and needs
    // no owner. Example: stored key K is shown as "(hidden)", comes back, becomes K again and
    // compares equal. Order counts, so moving a provider is a change.
    bool changesProviders = providers && !json_equal(providers, stored);
    // Mere presence is enough, whatever the value, because Configure could turn these keys into a
    // provider and so bypass the comparison of the arrays.
    for (const char *k : kOldKeys)
        changesProviders |= json_object_get(patch, k) != nullptr;
    json_decref(current);
    if (changesProviders && wComTrust_AuthorizeMessage(message, 1) != 1) {
        BNS_LOG(VLOG_WRN, "write_config: only an owner may change the providers; refused");
        return -403;
    }
    return 0;
}

// ---- methods ---------------------------------------------------------------------------------------

int BNSService_Received(void *, ComMessage *message, json_t *body, json_t **reply, uint64_t)
{
    // Without a place for the reply, not even an error text can be delivered. Further codes are -5
    // for no engine, -3 for a missing or unknown method, -1 for a malformed request and -4 when no
    // reply could be built.
    if (!reply)
        return -1;
    BNSService *e = g_BNSService;
    if (!e) {
        Error(reply, "service not running");
        return -5;
    }
    if (!message || message->method.type != ComValue_Type_STRING) {
        Error(reply, "method required");
        return -3;
    }
    if (body && !json_is_object(body)) {
        Error(reply, "the request must be an object");
        return -1;
    }
    const uint64_t now = SystemTimeMS(nullptr);
    // Runs before the dispatch so that the counts, the list and the sync all work on the link
    // table it leaves behind.
    BNSService_Reconcile();
    if (MethodIs(message, "status")) {
        *reply = json_pack("{s:b,s:b,s:b,s:i,s:i}", "configured", e->configured, "clockSet", g_SystemTimeMS_IsSet,
                           "busy", BNSService_IsBusy(), "providers", (int)e->providerCount, "calendars",
                           (int)e->linkCount);
        return *reply ? 0 : -4;
    }
    if (MethodIs(message, "list"))
        return List(reply, now);
    if (MethodIs(message, "sync"))
        return Sync(body, reply);
    Error(reply, "unknown method");
    return -3;
}

// ---- hooks -----------------------------------------------------------------------------------------

int BNSService_RequestSync(DeviceCalendar *calendar)
{
    // Gives 1 when the calendar's request is already in flight, 0 otherwise, and -1 without an
    // engine or a usable link. Unlike the "sync" method, it passes over links that are not valid.
    BNSService *e = g_BNSService;
    if (!e || !calendar)
        return -1;
    BNSService_Reconcile();
    for (uint32_t i = 0; i < e->linkCount; i++) {
        BookingLink *link = e->links[i];
        if (link->calendar != calendar || !BNSService_LinkCalendar(link) || !link->valid)
            continue;
        uint32_t queued = 0, inFlight = 0;
        BNSService_QueueSync(link, &queued, &inFlight);
        return inFlight ? 1 : 0;
    }
    return -1;
}

// Leaves out the client id and key, so the list can be shown to users. The caller owns the array,
// which is empty while no engine exists.
json_t *BNSService_ProvidersJSON(void)
{
    json_t *list = json_array();
    for (uint32_t i = 0; list && g_BNSService && i < g_BNSService->providerCount; i++) {
        const BookingProvider &p = g_BNSService->providers[i];
        json_array_append_new(list, json_pack("{s:s,s:s,s:s}", "id", p.id, "name", p.name, "url", p.url));
    }
    return list;
}

// Returns 0 when there is no engine or the service is disabled, so the configured time-out applies
// only while the service is enabled.
uint64_t BNSService_OnlineTimeout(void)
{
    BNSService *e = g_BNSService;
    return e && e->service && e->service->enabled ? e->onlineTimeout : 0;
}

// A pending link counts as busy too: between the names and the bookings no request may be in
// flight although the visit is unfinished.
int BNSService_IsBusy(void)
{
    BNSService *e = g_BNSService;
    return e && (e->request.kind || e->pending) ? 1 : 0;
}

int BNSService_IsConfigured(void)
{
    return g_BNSService && g_BNSService->providerCount > 0 ? 1 : 0;
}

// ---- start and stop --------------------------------------------------------------------------------

int BNSService_Initialize(void)
{
    if (g_BNSService)
        return 1;
    auto *e = (BNSService *)WAllocator_Calloc(sizeof(BNSService));
    if (!e)
        return -1;
    // These hold until Configure runs, and stay in force if the service has no stored
    // configuration.
    e->pollInterval = kPollMs;
    e->onlineTimeout = kOnlineMs;
    e->requestTimeout = kRequestMs;
    std::snprintf(e->fetchFrom, sizeof e->fetchFrom, "%s", "day");
    Service *service = nullptr;
    const int r = Services_Register(BNSService_UUID, "BNS", "0000000", 1, &service);
    if (r != 0 || !service) {
        BNS_LOG(VLOG_ERR, "Services_Register failed: %i", r);
        WAllocator_Free(e);
        return -2;
    }
    e->service = service;
    service->configure = BNSService_Configure;
    service->work = BNSService_WorkCallback;
    service->stop = BNSService_StopCallback;
    service->received = BNSService_Received;
    service->viewConfig = BNSService_ViewConfig;
    service->checkConfigWrite = BNSService_CheckConfigWrite;
    service->context = e;
    // Must be set before the settings are applied: without the engine, Configure discards what it
    // gets and returns null.
    g_BNSService = e;
    if (service->config) {
        json_t *app = json_object_get(service->config, "app");
        if (!json_is_object(app))
            json_object_set_new(service->config, "app", json_object());
        // A copy is passed because Configure edits its argument and may release it, which must not
        // happen to the object still held by the configuration. A failure is only logged, and
        // start-up goes on.
        const int c = Service_SetConfig(service, json_deep_copy(json_object_get(service->config, "app")));
        if (c < 0)
            BNS_LOG(VLOG_ERR, "could not store the default config: %i", c);
    }
    g_DeviceCalendar_SyncHook = BNSService_RequestSync;
    g_DeviceCalendar_MigrateHook = BNSService_MigrateBlock;
    g_DeviceCalendarService_ProvidersHook = BNSService_ProvidersJSON;
    g_DeviceCalendarService_OnlineTimeoutHook = BNSService_OnlineTimeout;
    // Comes last, when the providers are loaded and the hooks are in place. Finding nothing to
    // migrate does not make start-up fail.
    const int migrated = BNSService_MigrateLegacy();
    if (migrated > 0)
        BNS_LOG(VLOG_INF, "%i BNS schedules migrated to device calendars (P14)", migrated);
    return 0;
}

void BNSService_Dispose(void)
{
    BNSService *e = g_BNSService;
    if (!e)
        return;
    // Must precede freeing the links, because the request and the pending follow-up hold pointers
    // to them.
    BNSService_DropRequest();
    while (e->linkCount > 0) {
        BookingLink *link = e->links[--e->linkCount];
        BNSService_FreeNames(link);
        WAllocator_Free(link);
    }
    // Each hook is cleared only if it still holds this engine's function, so a hook set by someone
    // else in the meantime survives.
    if (g_DeviceCalendar_SyncHook == BNSService_RequestSync)
        g_DeviceCalendar_SyncHook = nullptr;
    if (g_DeviceCalendar_MigrateHook == BNSService_MigrateBlock)
        g_DeviceCalendar_MigrateHook = nullptr;
    if (g_DeviceCalendarService_ProvidersHook == BNSService_ProvidersJSON)
        g_DeviceCalendarService_ProvidersHook = nullptr;
    if (g_DeviceCalendarService_OnlineTimeoutHook == BNSService_OnlineTimeout)
        g_DeviceCalendarService_OnlineTimeoutHook = nullptr;
    // The lookup confirms that the service is still registered before its pointer is used. The
    // engine is freed only afterwards, so a callback run during unregistering would still find it.
    if (e->service && Services_Get(BNSService_UUID, nullptr) == 0) {
        e->service->context = nullptr;
        (void)Services_Unregister(e->service);
    }
    WAllocator_Free(e);
    g_BNSService = nullptr;
}

// BNSService: the booking engine's synchronisation cycle (see BNSService.h):
// the links to the connected open calendars, one request at a time, the
// results written into the calendars, retries.
#include "Libs/BNS/BNSService.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

// Keeps one BookingLink for each connected open calendar, up to a limit, and brings the bookings
// of one link at a time up to date. BNSService_Tick drives it: it matches the links to the
// calendars, then watches the running request, starts a follow-up or picks the next due link. A
// cycle asks for the customer's names when they are a day old or unknown, then for the bookings,
// which replace those in the calendar. Replies come in through OnHTTP and Finish, which clears the
// shared request slot before it evaluates the result. The state hangs on g_BNSService, and a
// nonzero request.kind means the slot is taken.
#define BNS_LOG(level, ...) VLOG(level, "BNSService", __VA_ARGS__)

BNSService *g_BNSService = nullptr;

namespace {

constexpr uint64_t kDayMs = 86400000;
constexpr uint64_t kFirstRetryMs = 60000;
constexpr uint32_t kChunk = 2048;

const char *MethodOf(int32_t kind)
{
    return kind == BNSRequest_Customer ? "GetCustomerData" : "GetResourceData";
}

}  // namespace

// Resetting namesAt makes the names count as unknown, so the link's next cycle opens with a
// customer request.
void BNSService_FreeNames(BookingLink *link)
{
    WAllocator_Free(link->customerName);
    link->customerName = nullptr;
    for (char *&n : link->resourceNames) {
        WAllocator_Free(n);
        n = nullptr;
    }
    link->namesAt = 0;
}

namespace {

// A retryAt of 0 is due at any clock time, and with failCount at 0 the next failure counts as a
// first one again, with its short retry.
void MakeDue(BookingLink *link)
{
    link->failCount = 0;
    link->retryAt = 0;
}

// The request and the follow-up forget a link whose result no longer counts.
void Forget(BNSService *e, const BookingLink *link)
{
    // The HTTP exchange is not aborted: kind stays set and the slot stays taken until it ends, and
    // FinishRequest then drops the result because the link is null. syncAgain goes too, as it was
    // meant for this link.
    if (e->request.kind && e->request.link == link) {
        e->request.link = nullptr;
        e->syncAgain = 0;
    }
    if (e->pending == link) {
        e->pending = nullptr;
        e->syncAgain = 0;
    }
}

// Records the generation even when the connection is invalid, so BNSService_Reconcile does not
// read it again until the calendar's connection changes.
void LoadLink(BookingLink *link, DeviceCalendar *c)
{
    link->generation = c->basGeneration;
    link->valid = DeviceCalendar_GetBas(c, &link->connection) == 0;
    if (!link->valid)
        std::memset(&link->connection, 0, sizeof link->connection);
}

void RemoveLink(BNSService *e, uint32_t at)
{
    // Forget has to run before the link is freed, since the request and the follow-up may still
    // point to it.
    BookingLink *link = e->links[at];
    Forget(e, link);
    BNSService_FreeNames(link);
    WAllocator_Free(link);
    std::memmove(e->links + at, e->links + at + 1, sizeof(BookingLink *) * (e->linkCount - at - 1));
    e->linkCount--;
    // Keeps the cursor on the same link after the shift: with cursor 3, removing entry 1 moves
    // that link to 2. If the cursor then lies past the end it wraps to 0.
    if (at < e->cursor)
        e->cursor--;
    if (e->cursor >= e->linkCount)
        e->cursor = 0;
}

// A failed attempt: the calendar's status and text (formatted), one more
// failure in a row, and the retry after at most a minute for the first.
void SyncFailedf(BookingLink *link, DeviceCalendar *c, int32_t status, uint64_t wall, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void SyncFailedf(BookingLink *link, DeviceCalendar *c, int32_t status, uint64_t wall, const char *format, ...)
{
    char text[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    BNSService *e = g_BNSService;
    DeviceCalendar_SetBasStatus(c, status, text);
    if (link->failCount < UINT32_MAX)
        link->failCount++;
    // With a poll interval of 300000 ms the first failure retries after 60 s and later ones in a
    // row after 300 s; an interval of 30000 ms is below the cap and applies from the start. The
    // delay counts from wall, the start of the attempt, not from the moment it failed.
    uint64_t delay = e->pollInterval;
    if (link->failCount == 1 && delay > kFirstRetryMs)
        delay = kFirstRetryMs;
    link->retryAt = wall + delay;
    BNS_LOG(VLOG_WRN, "sync %s failed (status %i: %s; %u in a row), retry in %llu s", link->id, status, text,
            link->failCount, (unsigned long long)(delay / 1000));
}

// ---- HTTP ----------------------------------------------------------------------------------------------

int32_t OnSend(void *user, SimpleHTTPClient *, uint8_t *buffer, uint32_t room)
{
    BNSRequest &r = static_cast<BNSService *>(user)->request;
    // Hands out the body piece by piece as the client asks: 5000 bytes with room for 2048 go out
    // as 2048, 2048 and 904. Once all is sent it returns 0.
    uint32_t n = r.bodyLength - r.sent;
    if (n > room)
        n = room;
    std::memcpy(buffer, r.body + r.sent, n);
    r.sent += n;
    return (int32_t)n;
}

// Appends to the response buffer (1024 bytes, doubled up to the body limit
// and its NUL). -1 when the body would pass the limit or memory runs out.
int Append(BNSRequest &r, const uint8_t *data, uint32_t length)
{
    // The sum is taken in 64 bits so it cannot wrap. The overflow flag lets FinishRequest report
    // -5, a response too large, where running out of memory ends as a plain transport error.
    if (length > BNSProtocol_MAX_BODY || r.length + (uint64_t)length > BNSProtocol_MAX_BODY) {
        r.overflow = 1;
        return -1;
    }
    if (r.length + length + 1 > r.capacity) {
        uint32_t capacity = r.capacity ? r.capacity : 1024;
        // Doubling from 1024 reaches 4194304, but a body of exactly that size needs one byte more
        // for its NUL; the next doubling would give 8388608, which the cap below cuts to 4194305.
        while (capacity < r.length + length + 1)
            capacity *= 2;
        if (capacity > BNSProtocol_MAX_BODY + 1)
            capacity = BNSProtocol_MAX_BODY + 1;
        if (WAllocator_Realloc((void **)&r.response, r.capacity, capacity) != 0)
            return -1;
        r.capacity = capacity;
    }
    std::memcpy(r.response + r.length, data, length);
    r.length += length;
    // Terminated after each piece, because the parser takes the response as text without a length.
    r.response[r.length] = 0;
    return 0;
}

int32_t OnReceive(void *user, SimpleHTTPClient *, const uint8_t *data, uint32_t length)
{
    BNSRequest &r = static_cast<BNSService *>(user)->request;
    // Set even if the append fails, so OnHTTP does not add the client's unread bytes on top of a
    // streamed body.
    r.streamed = 1;
    return Append(r, data, length);
}

void Finish(bool ok, int32_t httpStatus, const char *errorText);

// Handles the end of an exchange. Progress events and events of a client that no longer holds the
// request slot are ignored, so a late one cannot finish a newer request.
void OnHTTP(void *user, int event, SimpleHTTPClient *client)
{
    BNSService *e = static_cast<BNSService *>(user);
    if (event == SimpleHTTPClient_Event_Progress || e != g_BNSService || !e->request.kind ||
        client != e->request.client)
        return;
    BNSRequest &r = e->request;
    r.client = nullptr;  // it frees itself after this event
    const int32_t status = SimpleHTTPClient_GetCode(client);
    if (event == SimpleHTTPClient_Event_Done && status >= 200 && status <= 299) {
        Finish(true, status, nullptr);
        return;
    }
    // An error reply may not have passed through OnReceive; its body is then still in the client's
    // own buffer and is fetched from there.
    if (!r.streamed && client->response.unread > 0) {
        const uint32_t n = client->response.unread;
        (void)Append(r, Buffer_GetReadPtr(&client->response), n);
    }
    int code = 0;
    // An HTTP error whose body is a valid response envelope counts as received: the calendar then
    // shows the booking system's own status code and message, not just a transport error.
    const bool received = status > 0 && r.response && !r.overflow &&
                          BNSProtocol_ParseResponse(r.response, &code, nullptr, nullptr) == 0;
    Finish(received, status, SimpleHTTPClient_GetErrorString(client));
}

// ---- one request -------------------------------------------------------------------------------------

void Start(BookingLink *link, DeviceCalendar *c, int32_t kind, uint64_t wall, uint64_t mono)
{
    // Builds and sends one request. The slot's kind, link and times are set only once the client
    // runs; before that a failure leaves the slot free and puts the link on its retry delay.
    // Callers must have found the slot empty, as it is overwritten without a check.
    BNSService *e = g_BNSService;
    const BookingProvider *p = BNSService_FindProvider(link->connection.provider);
    if (!p || !link->valid) {
        SyncFailedf(link, c, -6, wall, "the provider \"%s\" is not configured", link->connection.provider);
        return;
    }
    uint64_t windowStart = 0, windowEnd = 0;
    json_t *payload = nullptr;
    if (kind == BNSRequest_Customer) {
        payload = json_pack("{s:[s]}", "customers", link->connection.customer);
    } else {
        (void)BNSProtocol_ParseFetchFrom(e->fetchFrom, wall, &windowStart);
        windowEnd = wall + (uint64_t)link->connection.daysAhead * kDayMs;
        json_t *resources = json_array();
        for (uint32_t i = 0; resources && i < link->connection.resourceCount; i++)
            json_array_append_new(resources, json_string(link->connection.resources[i]));
        // The start is rounded down and the end up to whole seconds, so the answer covers the
        // whole millisecond window replaced later: an end of 1700000000001 ms is sent as
        // 1700000001.
        payload = json_pack("{s:s,s:I,s:I,s:o}", "dateFormat", "epoch", "start", (json_int_t)(windowStart / 1000),
                            "end", (json_int_t)((windowEnd + 999) / 1000), "resources", resources);
    }
    int inner = 0;
    char *body = nullptr;
    json_t *envelope = nullptr;
    if (!payload)
        inner = -1;
    else if (!(envelope = BNSProtocol_BuildRequest(MethodOf(kind), p->clientID, p->clientKey, wall / 1000, payload)))
        inner = -2;
    else if (!(body = json_dumps(envelope, JSON_COMPACT)))
        inner = -3;
    // The envelope holds its own reference to the payload, so both are released here, and
    // json_decref accepts null where a step failed. From here on only the body text is needed.
    json_decref(payload);
    json_decref(envelope);
    SimpleHTTPClient *client = nullptr;
    if (inner == 0) {
        auto *config = (SimpleHTTPClient_Config *)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
        if (!config || SimpleHTTPClient_Config_AddHeader(config, "Content-Type", "application/json") != 0) {
            inner = -4;
        } else {
            std::snprintf(config->url, sizeof config->url, "%s", p->url);
            config->user = e;
            config->onEvent = OnHTTP;
            config->timeoutMs = e->requestTimeout;
            config->quiet = 1;
            config->onReceive = OnReceive;
            config->onSend = OnSend;
            config->chunkSize = kChunk;
            // The body must be in place before the client's first pull.
            e->request.body = body;
            e->request.bodyLength = (uint32_t)std::strlen(body);
            e->request.sent = 0;
            if (SimpleHTTPClient_STREAM(config, "POST", e->request.bodyLength, &client) != 0 || !client)
                inner = -5;
        }
        if (config)
            SimpleHTTPClient_Config_FreeHeaders(config);
        WAllocator_Free(config);
    }
    if (inner != 0) {
        // The slot must let go of the body before it is freed, or the next BNSService_DropRequest
        // would free it a second time.
        e->request.body = nullptr;
        e->request.bodyLength = 0;
        jansson_free_dump(body);
        SyncFailedf(link, c, -4, wall, "request not started (%i)", inner);
        return;
    }
    BNSRequest &r = e->request;
    // On success the slot owns the body until Finish or BNSService_DropRequest frees it. The
    // generation is kept to tell at the end whether the connection changed; mono serves the
    // deadline, wall the retry time.
    r.client = client;
    r.kind = kind;
    r.link = link;
    r.generation = c->basGeneration;
    r.startMono = mono;
    r.wall = wall;
    r.windowStart = windowStart;
    r.windowEnd = windowEnd;
}

// Names from a "GetCustomerData" payload into the link. 0; -2 the customer
// is not there; -4 out of memory.
int TakeNames(BookingLink *link, DeviceCalendar *c, const json_t *payload)
{
    // A missing payload or list ends in the same -2 as an unknown customer, since the jansson
    // getters return null or a size of 0 for null.
    const json_t *customers = json_object_get(payload, "customers"), *customer = nullptr;
    for (size_t i = 0; i < json_array_size(customers) && !customer; i++)
        if (BNSService_IsID(json_object_get(json_array_get(customers, i), "id"), link->connection.customer))
            customer = json_array_get(customers, i);
    if (!json_is_object(payload) || !json_is_object(customer)) {
        BNS_LOG(VLOG_WRN, "%s: the customer is not in the GetCustomerData response", link->id);
        return -2;
    }
    char *name = BNSProtocol_StrdupBounded(json_string_value(json_object_get(customer, "name")),
                                           BNSService_NAME_BYTES);
    char *names[DeviceCalendar_MAX_RESOURCES] = {};
    bool ok = name != nullptr;
    const json_t *resources = json_object_get(customer, "resources");
    for (uint32_t k = 0; ok && k < link->connection.resourceCount; k++) {
        const char *text = nullptr;
        // The inner search stops at the first matching entry whose name is a string. A resource
        // without one gets an empty copy, so null in names means out of memory only.
        for (size_t i = 0; i < json_array_size(resources) && !text; i++) {
            const json_t *r = json_array_get(resources, i);
            if (BNSService_IsID(json_object_get(r, "id"), link->connection.resources[k]))
                text = json_string_value(json_object_get(r, "name"));
        }
        ok = (names[k] = BNSProtocol_StrdupBounded(text, BNSService_NAME_BYTES)) != nullptr;
    }
    if (!ok) {
        WAllocator_Free(name);
        for (char *n : names)
            WAllocator_Free(n);
        return -4;
    }
    // BNSService_FreeNames clears namesAt as well, so it is carried across the swap. The old names
    // go only now that the new ones are complete, and the link owns them from here.
    const uint64_t namesAt = link->namesAt;
    BNSService_FreeNames(link);
    link->namesAt = namesAt;
    link->customerName = name;
    std::memcpy(link->resourceNames, names, sizeof names);
    BNSService_AutoName(c, name, link->resourceNames, link->connection.resourceCount);
    return 0;
}

// Judges a finished request and decides what the link does next: wait for the poll interval, retry
// after a failure, or go on with the bookings through e->pending. It works on Finish's copy of the
// request, as the slot is empty by now.
void FinishRequest(const BNSRequest &r, bool ok, int32_t httpStatus, const char *errorText)
{
    BNSService *e = g_BNSService;
    BookingLink *link = r.link;
    DeviceCalendar *c = link ? BNSService_LinkCalendar(link) : nullptr;
    // The connection can change between two ticks, before Reconcile has seen it; bookings fetched
    // for the old one must not reach the calendar.
    if (!c || !c->bas || c->basGeneration != r.generation)
        return;  // the link or its connection changed meanwhile
    const char *method = MethodOf(r.kind);
    if (!ok || r.overflow) {
        // Negative statuses are the engine's own. Those of the booking system lie between 0 and
        // 9999, so the two cannot be confused in the calendar.
        if (r.overflow)
            SyncFailedf(link, c, -5, r.wall, "%s: response above %u bytes", method, (unsigned)BNSProtocol_MAX_BODY);
        else
            SyncFailedf(link, c, -1, r.wall, "%s: transport error: %s (HTTP %i)", method,
                        errorText ? errorText : "unknown", httpStatus);
        return;
    }
    int code = 0;
    char *msg = nullptr;
    json_t *payload = nullptr;
    const int parsed = BNSProtocol_ParseResponse(r.response ? r.response : "", &code, &msg, &payload);
    if (parsed != 0) {
        // Names are optional: an unusable or refused customer reply is only logged and the
        // bookings are still requested. Only a transport failure or an oversized reply ends the
        // cycle at this stage.
        if (r.kind == BNSRequest_Customer) {
            BNS_LOG(VLOG_WRN, "%s for %s: invalid response (%i)", method, link->id, parsed);
            e->pending = link;
            e->pendingWall = r.wall;
        } else {
            SyncFailedf(link, c, -2, r.wall, "%s: invalid response (%i)", method, parsed);
        }
        return;
    }
    if (code == 299)
        BNS_LOG(VLOG_WRN, "%s: status 299 (deprecated) from the BAS", method);
    const bool success = BNSProtocol_IsSuccess(code);
    if (r.kind == BNSRequest_Customer) {
        if (success) {
            const int t = TakeNames(link, c, payload);
            if (t != 0)
                BNS_LOG(VLOG_WRN, "%s for %s: names not stored (%i)", method, link->id, t);
            // Noted even when TakeNames stored nothing, so this customer is asked about again
            // after a day and not in each cycle.
            link->namesAt = r.wall;
        } else {
            BNS_LOG(VLOG_WRN, "%s for %s: status %i", method, link->id, code);
        }
        e->pending = link;
        e->pendingWall = r.wall;
    } else if (!success) {
        SyncFailedf(link, c, code, r.wall, "status %i: %s", code, msg);
    } else {
        const char *resources[DeviceCalendar_MAX_RESOURCES];
        for (uint32_t i = 0; i < link->connection.resourceCount; i++)
            resources[i] = link->connection.resources[i];
        BookingList list{};
        const int b = BNSProtocol_ParseBookings(payload, resources, link->connection.resourceCount, &list);
        if (b != 0) {
            SyncFailedf(link, c, -3, r.wall, "%s: invalid booking list (%i)", method, b);
        } else {
            // The source only lends the bookings of this local list, which is disposed right
            // below, so the calendar must not hold on to its pointers.
            const BasBookingSource source{list.count, BNSService_GetBooking, &list};
            const int w = DeviceCalendar_ReplaceBasEvents(c, &source, r.windowStart, r.windowEnd, r.wall, nullptr);
            if (w != 0) {
                SyncFailedf(link, c, -7, r.wall, "the bookings could not be stored in the calendar (%i); nothing was changed", w);
            } else {
                DeviceCalendar_SetBasStatus(c, code, "");
                link->failCount = 0;
                // Counted from the start of the cycle: begun at 10:00:00 and answered at 10:00:04,
                // it is due again at 10:05:00 with a five-minute interval. A success also ends the
                // row of failures.
                link->retryAt = r.wall + e->pollInterval;
            }
        }
        BNSProtocol_BookingList_Dispose(&list);
    }
    WAllocator_Free(msg);
    json_decref(payload);
}

void Finish(bool ok, int32_t httpStatus, const char *errorText)
{
    BNSService *e = g_BNSService;
    // Saved first, because BNSService_DropRequest clears the flag together with the slot.
    const uint8_t syncAgain = e->syncAgain;
    BNSRequest r = e->request;
    // Taken over: the drop below must not free them.
    e->request.body = nullptr;
    e->request.response = nullptr;
    e->request.client = nullptr;
    // The slot has to be emptied before FinishRequest runs: that may set e->pending for the
    // follow-up, which a later drop would erase.
    BNSService_DropRequest();
    FinishRequest(r, ok, httpStatus, errorText);
    jansson_free_dump(r.body);
    WAllocator_Free(r.response);
    // The cycle goes on with the bookings, so a sync asked for in the meantime is carried over
    // until that request ends.
    if (e->pending) {
        e->syncAgain = syncAgain;
        return;
    }
    // Comes after FinishRequest, so it overrides the retry time set there and the requested sync
    // runs without delay. The link is null here if it was forgotten meanwhile.
    if (syncAgain && r.link)
        MakeDue(r.link);
    e->syncAgain = 0;
}

// A last attempt in the future means the clock was set back. Without that test, a clock moved back
// by a day would hold up the link for that day.
bool Due(const BookingLink *link, uint64_t wall)
{
    return link->retryAt == 0 || link->lastAttempt > wall || wall >= link->retryAt;
}

}  // namespace

// ---- small operations ----------------------------------------------------------------------------------

DeviceCalendar *BNSService_LinkCalendar(const BookingLink *link)
{
    DeviceCalendar *c = link ? DeviceCalendarService_Find(link->id) : nullptr;
    // The calendar is looked up by id and then compared, never reached through the stored pointer,
    // which may be stale: one closed and opened again at another address does not match, and
    // Reconcile replaces its link.
    return c && c == link->calendar ? c : nullptr;
}

// Matches the id with its letter case. The result points into the service's provider table and is
// not the caller's to free.
const BookingProvider *BNSService_FindProvider(const char *id)
{
    for (uint32_t i = 0; g_BNSService && id && i < g_BNSService->providerCount; i++)
        if (std::strcmp(g_BNSService->providers[i].id, id) == 0)
            return &g_BNSService->providers[i];
    return nullptr;
}

// Compares regardless of letter case and surrounding blanks, as replies may spell a uuid
// differently from the connection.
int BNSService_IsID(const json_t *json, const char *uuidText)
{
    char id[37];
    return BNSProtocol_CopyUUID(json, id) == 0 && BNSProtocol_EqualsNoCase(id, uuidText) ? 1 : 0;
}

// The access function for DeviceCalendar_ReplaceBasEvents: context is the BookingList, and the
// view borrows its texts, which last until the list is disposed. An index past the end gives -1.
int BNSService_GetBooking(void *context, uint32_t index, BasBookingView *view)
{
    const BookingList *list = static_cast<const BookingList *>(context);
    if (!list || !view || index >= list->count)
        return -1;
    const Booking &b = list->items[index];
    *view = {b.id, b.resource, (int64_t)b.start, (int64_t)b.end, (int64_t)b.created, b.heat, b.title, b.signature};
    return 0;
}

namespace {

// Appends a piece to the name: control characters dropped, a UTF-8 sequence
// cut short by the piece's end stops it, and so does a character that would
// take the name past its limit. false once the name is full.
bool AppendName(char *name, size_t &length, size_t limit, const char *piece)
{
    for (const unsigned char *p = (const unsigned char *)piece; p && *p;) {
        if (*p < 0x20 || *p == 0x7F) {
            p++;
            continue;
        }
        // The length of the character follows from its first byte: 0x41 gives 1, 0xC3 gives 2,
        // 0xE2 gives 3 and 0xF0 gives 4.
        const size_t n = *p < 0x80 ? 1 : *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : 2;
        // A NUL is no continuation byte, so the check stops there and never reads past the end of
        // the piece. The result is still true, as the name has room for further pieces.
        for (size_t k = 1; k < n; k++)
            if ((p[k] & 0xC0) != 0x80)
                return true;
        // Only whole characters are added: with one byte left, a two-byte one is refused and the
        // name ends before it.
        if (length + n > limit)
            return false;
        std::memcpy(name + length, p, n);
        length += n;
        name[length] = 0;
        p += n;
    }
    return true;
}

}  // namespace

// Builds a default name from the customer and the resources, such as "Customer – Room 1, Room 2",
// and leaves out whichever side is empty. A result that is empty or no valid display name is
// dropped and the calendar keeps its name.
void BNSService_AutoName(DeviceCalendar *calendar, const char *customerName, const char *const *resourceNames,
                         uint32_t count)
{
    if (!calendar)
        return;
    char part[BNSService_NAME_BYTES + 1] = {};
    size_t partLength = 0;
    for (uint32_t i = 0; resourceNames && i < count; i++) {
        if (!resourceNames[i] || !resourceNames[i][0])
            continue;
        // The separator goes in only once there is something before it, so skipped empty names
        // leave no stray comma. When the part is full the remaining resources are left out.
        if ((partLength && !AppendName(part, partLength, BNSService_NAME_BYTES, ", ")) ||
            !AppendName(part, partLength, BNSService_NAME_BYTES, resourceNames[i]))
            break;
    }
    char name[BNSService_NAME_BYTES + 1] = {};
    size_t length = 0;
    const bool both = customerName && customerName[0] && part[0];
    if (AppendName(name, length, BNSService_NAME_BYTES, customerName) &&
        (!both || AppendName(name, length, BNSService_NAME_BYTES, " \xE2\x80\x93 ")))
        (void)AppendName(name, length, BNSService_NAME_BYTES, part);
    // A separator may still have fitted where the name after it did not; this removes the dangling
    // comma and blank.
    while (length && (name[length - 1] == ' ' || name[length - 1] == ','))
        name[--length] = 0;
    if (!length || !DeviceCalendar_IsDisplayName(name))
        return;
    const int r = DeviceCalendar_SetAutoName(calendar, name);
    if (r < 0)
        BNS_LOG(VLOG_WRN, "%s: the default name could not be stored (%i)", calendar->id, r);
}

// ---- the cycle ---------------------------------------------------------------------------------------

void BNSService_DropRequest(void)
{
    BNSService *e = g_BNSService;
    if (!e)
        return;
    // The client pulls from the body through OnSend, so it is stopped before the body is freed.
    // The memset then marks the slot as free.
    if (e->request.client)
        SimpleHTTPClient_Abort(e->request.client);
    jansson_free_dump(e->request.body);
    WAllocator_Free(e->request.response);
    std::memset(&e->request, 0, sizeof e->request);
    e->pending = nullptr;
    e->syncAgain = 0;
}

int BNSService_StopCallback(void *)
{
    BNSService_DropRequest();
    return 0;
}

void BNSService_Reconcile(void)
{
    BNSService *e = g_BNSService;
    if (!e)
        return;
    // The index moves on only when a link stays, because RemoveLink shifts the next one into the
    // same place.
    for (uint32_t i = 0; i < e->linkCount;) {
        BookingLink *link = e->links[i];
        DeviceCalendar *c = BNSService_LinkCalendar(link);
        if (!c || !c->bas) {
            RemoveLink(e, i);
            continue;
        }
        i++;
        if (c->basGeneration == link->generation)
            continue;
        const BasConnection old = link->connection;
        const uint8_t wasValid = link->valid;
        LoadLink(link, c);
        // With the same source the names remain valid; a change of daysAhead from 14 to 30 then
        // only calls for a new sync. Any other source, or an invalid connection before or after,
        // discards them.
        if (wasValid && link->valid && DeviceCalendar_BasSameSource(&old, &link->connection)) {
            if (old.daysAhead == link->connection.daysAhead)
                continue;
        } else {
            BNSService_FreeNames(link);
        }
        Forget(e, link);
        MakeDue(link);
        // An invalid link stays in the table, where Tick passes over it until a new generation is
        // read; removing it would have it created again at once.
        if (!link->valid)
            DeviceCalendar_SetBasStatus(c, -8, "invalid connection in calendar.json");
    }
    for (uint32_t k = 0; g_DeviceCalendar && k < g_DeviceCalendar->count; k++) {
        DeviceCalendar *c = g_DeviceCalendar->calendars[k];
        c->onlineTimeout = BNSService_OnlineTimeout();
        if (!c->bas || e->linkCount >= BNSService_MAX_LINKS)
            continue;
        bool linked = false;
        for (uint32_t i = 0; i < e->linkCount && !linked; i++)
            linked = e->links[i]->calendar == c;
        if (linked)
            continue;
        // The zeroed link is due immediately and has no names yet, so its first cycle begins with
        // the customer request. If memory runs out, the remaining calendars are tried at the next
        // tick.
        auto *link = (BookingLink *)WAllocator_Calloc(sizeof(BookingLink));
        if (!link)
            return;
        std::memcpy(link->id, c->id, sizeof link->id);
        link->calendar = c;
        LoadLink(link, c);
        e->links[e->linkCount++] = link;
        if (!link->valid)
            DeviceCalendar_SetBasStatus(c, -8, "invalid connection in calendar.json");
    }
}

void BNSService_QueueSync(BookingLink *link, uint32_t *queued, uint32_t *inFlight)
{
    BNSService *e = g_BNSService;
    if (!e || !link)
        return;
    // While its cycle runs, including the gap between its two requests, the link is only flagged
    // and runs again afterwards. One flag is enough, as one link at a time can be in this state.
    if ((e->request.kind && e->request.link == link) || e->pending == link) {
        e->syncAgain = 1;
        if (inFlight)
            (*inFlight)++;
        return;
    }
    MakeDue(link);
    if (queued)
        (*queued)++;
}

// Takes at most one step per call. wall is the clock time for due times and windows, mono the
// running time for the deadline, which clock changes must not affect; both are in milliseconds.
int BNSService_Tick(uint64_t wall, uint64_t mono)
{
    BNSService *e = g_BNSService;
    if (!e)
        return -1;
    // Has to come first: it drops links whose calendar is gone, so the pointers used below are
    // still valid.
    BNSService_Reconcile();
    if (e->request.kind) {
        // A backstop behind the client's own timeout: with 30000 ms it acts after 31000 ms, so
        // that one lost event cannot block the slot for good.
        if (mono > e->request.startMono + e->requestTimeout + 1000) {
            if (e->request.client)
                SimpleHTTPClient_Abort(e->request.client);
            e->request.client = nullptr;
            Finish(false, 0, "request deadline");
        }
        return 0;
    }
    // Without a set clock neither the signed request time nor the window would be right. A waiting
    // follow-up is given up, but a sync asked for meanwhile makes its link due.
    if (!e->configured || !g_SystemTimeMS_IsSet) {
        if (e->syncAgain && e->pending)
            MakeDue(e->pending);
        e->pending = nullptr;
        e->syncAgain = 0;
        return 0;
    }
    if (e->pending) {
        BookingLink *link = e->pending;
        e->pending = nullptr;
        DeviceCalendar *c = BNSService_LinkCalendar(link);
        // The follow-up uses the wall time of the customer request, so the window and the next due
        // time belong to one cycle.
        if (c)
            Start(link, c, BNSRequest_Resources, e->pendingWall, mono);
        // If no request was started, no Finish will come to honour syncAgain, so it is done here
        // and overrides the retry delay that Start may have set.
        if (!e->request.kind) {
            if (e->syncAgain)
                MakeDue(link);
            e->syncAgain = 0;
        }
        return 0;
    }
    for (uint32_t i = 0; i < e->linkCount; i++) {
        // Starts at the cursor and wraps round: with three links and cursor 2 the order is 2, 0,
        // 1. As the cursor moves past the link that is started, one that keeps failing cannot hold
        // up the others.
        const uint32_t at = (e->cursor + i) % e->linkCount;
        BookingLink *link = e->links[at];
        DeviceCalendar *c = BNSService_LinkCalendar(link);
        if (!c || !Due(link, wall) || !link->valid)
            continue;
        if (!BNSService_FindProvider(link->connection.provider)) {
            // Reported once and not at each tick. Neither lastAttempt nor retryAt is touched, so
            // the link starts as soon as the provider is configured.
            if (c->lastStatus != -6) {
                char text[128];
                std::snprintf(text, sizeof text, "the provider \"%s\" is not configured", link->connection.provider);
                DeviceCalendar_SetBasStatus(c, -6, text);
                BNS_LOG(VLOG_WRN, "calendar %s: %s; not synced", link->id, text);
            }
            continue;
        }
        e->cursor = (at + 1) % e->linkCount;
        link->lastAttempt = wall;
        // Names count for less than 24 hours. A namesAt later than wall, after the clock was set
        // back, counts as stale, which also keeps the unsigned subtraction from wrapping.
        const bool fresh = link->namesAt && link->namesAt <= wall && wall - link->namesAt < kDayMs;
        Start(link, c, fresh ? BNSRequest_Resources : BNSRequest_Customer, wall, mono);
        break;
    }
    return 0;
}

int BNSService_WorkCallback(void *, uint64_t now)
{
    (void)BNSService_Tick(SystemTimeMS(nullptr), now);
    return 1;
}

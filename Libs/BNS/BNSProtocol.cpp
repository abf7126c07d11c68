// BNSProtocol: requests, responses and bookings of a booking system (see
// BNSProtocol.h).
#include "Libs/BNS/BNSProtocol.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/DateTimeMS.h"
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/sha1.h"
#include "Libs/strlib.h"
#include "Libs/uuid.h"

// Turns booking system data into checked C structures and builds the signed requests that ask for
// it. A request carries an HMAC token over its time, client id and method; a response is split
// into status and payload, and the payload's list then becomes a BookingList sorted by start time.
// The same array reader serves replies and the stored cache, which differ in their time units and
// heat handling. Entries that fail a check are skipped one by one, while running out of memory
// discards the whole list. The last part works out where the booking window begins from a short
// text such as "week-2w".
#define BNS_LOG(level, ...) VLOG(level, "BNSProtocol", __VA_ARGS__)

// ---- validators and copies -------------------------------------------------------------------------

int BNSProtocol_IsUUID(const char *t)
{
    return uuid_Validate(t);
}

// Empties out first and fills it only after the last check, so a failed call leaves an empty text.
// Spaces and tabs around the id are dropped, and its letter case is kept. out needs room for 37
// bytes.
int BNSProtocol_CopyUUID(const json_t *json, char *out)
{
    if (out)
        out[0] = 0;
    const char *t = json_string_value(json);
    if (!t || !out)
        return -1;
    size_t n = json_string_length(json);
    while (n && (*t == ' ' || *t == '\t'))
        t++, n--;
    while (n && (t[n - 1] == ' ' || t[n - 1] == '\t'))
        n--;
    if (n != 36)
        return -2;
    char copy[37];
    std::memcpy(copy, t, 36);
    copy[36] = 0;
    if (!BNSProtocol_IsUUID(copy))
        return -3;
    std::memcpy(out, copy, 37);
    return 0;
}

int BNSProtocol_EqualsNoCase(const char *a, const char *b)
{
    return a && b && strcmpi(a, b) == 0 ? 1 : 0;
}

int BNSProtocol_ReadEpochS(const json_t *json, uint64_t *seconds)
{
    if (!json)
        return -1;
    uint64_t v = 0;
    if (json_is_integer(json)) {
        if (json_integer_value(json) < 0)
            return -2;
        v = (uint64_t)json_integer_value(json);
    } else if (json_is_string(json)) {
        const char *t = json_string_value(json);
        const size_t n = json_string_length(json);
        // Eleven digits cannot overflow 64 bits, so the sum below needs no check of its own; the
        // real upper limit is applied after both branches.
        if (n == 0 || n > 11)
            return -3;
        for (size_t i = 0; i < n; i++) {
            // Signs, blanks and decimal points are refused too: "1700000000" is read,
            // "+1700000000" and "1700000000.0" are not.
            if (t[i] < '0' || t[i] > '9')
                return -4;
            v = v * 10 + (uint64_t)(t[i] - '0');
        }
    } else {
        return -5;
    }
    if (v > BNSProtocol_MAX_EPOCH_S)
        return -6;
    if (seconds)
        *seconds = v;
    return 0;
}

char *BNSProtocol_StrdupBounded(const char *text, size_t max)
{
    const char *t = text ? text : "";
    // The cut length comes from the UTF-8 helper rather than from max directly, so that a
    // multi-byte character is not split. A null text gives an allocated empty string, which leaves
    // a null result to mean out of memory.
    const size_t n = DeviceCalendarIcs_CutUtf8(t, std::strlen(t), max);
    char *copy = (char *)WAllocator_Alloc(n + 1);
    if (!copy)
        return nullptr;
    std::memcpy(copy, t, n);
    copy[n] = 0;
    return copy;
}

// ---- requests and responses ----------------------------------------------------------------------------

int BNSProtocol_Token(const char *clientKey, const char *clientID, const char *method, uint64_t time, char *out)
{
    if (!clientKey || !clientID || !method || !out)
        return -1;
    const size_t keyLength = std::strlen(clientKey);
    if (keyLength == 0 || keyLength > 256)
        return -2;
    char message[160];
    // The three parts are joined without separators: time 1700000000 and method "List" give
    // "1700000000", the id, then "List". The key is used as its text, not as decoded bytes.
    const int n = std::snprintf(message, sizeof message, "%llu%s%s", (unsigned long long)time, clientID, method);
    if (n < 0 || n > 148)
        return -3;
    uint8_t digest[20];
    if (VeskCore_hmac_sha1(clientKey, keyLength, message, (size_t)n, digest, sizeof digest) != 0)
        return -1;
    // Each step writes two hex digits and a terminator that the next step overwrites. The last
    // terminator lands at out[40], so out needs 41 bytes.
    for (int i = 0; i < 20; i++)
        std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

json_t *BNSProtocol_BuildRequest(const char *method, const char *clientID, const char *clientKey, uint64_t time,
                                 json_t *payload)
{
    const size_t m = method ? std::strlen(method) : 0;
    // These limits also keep the token message within its bound: at most 20 digits of time, 36 of
    // id and 64 of method make 120 characters.
    if (m < 1 || m > 64 || !BNSProtocol_IsUUID(clientID) || !BNSProtocol_IsUUID(clientKey) ||
        time > BNSProtocol_MAX_EPOCH_S)
        return nullptr;
    char token[41];
    if (BNSProtocol_Token(clientKey, clientID, method, time, token) != 0)
        return nullptr;
    // The time sent here must be the one the token was made with, or the receiver cannot compute
    // the same token. json_pack copies the strings, so the local token buffer may go out of scope.
    json_t *client = json_pack("{s:s,s:s,s:I,s:s}", "api", BNSProtocol_API, "id", clientID, "time", (json_int_t)time,
                               "token", token);
    // The extra reference is for the request, because "o" in json_pack takes over the one it is
    // given. The caller keeps its own reference to payload. A missing or null payload is sent as
    // an empty object.
    json_t *body = payload && !json_is_null(payload) ? json_incref(payload) : json_object();
    if (!client || !body) {
        json_decref(client);
        json_decref(body);
        return nullptr;
    }
    return json_pack("{s:s,s:o,s:o}", "method", method, "client", client, "payload", body);
}

int BNSProtocol_ParseResponse(const char *text, int *code, char **msg, json_t **payload)
{
    // Outputs are cleared before any check, so the caller can release them after a failure as
    // well.
    if (msg)
        *msg = nullptr;
    if (payload)
        *payload = nullptr;
    if (!text || !code)
        return -1;
    // The scan stops one byte past the limit, so an oversized text is refused without being read
    // to its end or parsed.
    if (strnlen(text, BNSProtocol_MAX_BODY + 1) > BNSProtocol_MAX_BODY)
        return -2;
    json_error_t e;
    json_t *o = json_loads(text, 0, &e);
    if (!json_is_object(o)) {
        json_decref(o);
        return -2;
    }
    json_t *status = json_object_get(o, "status");
    if (!json_is_object(status)) {
        json_decref(o);
        return -3;
    }
    json_t *c = json_object_get(status, "code");
    if (!json_is_integer(c) || json_integer_value(c) < 0 || json_integer_value(c) > 9999) {
        json_decref(o);
        return -4;
    }
    // An absent or non-text msg becomes an empty string, so on success the caller who asked for it
    // gets a string to free. code is written only after this allocation has succeeded.
    if (msg) {
        *msg = BNSProtocol_StrdupBounded(json_string_value(json_object_get(status, "msg")), 256);
        if (!*msg) {
            json_decref(o);
            return -1;
        }
    }
    *code = (int)json_integer_value(c);
    json_t *p = json_object_get(o, "payload");
    // The payload is borrowed from the parsed document, so it needs its own reference to outlive
    // the json_decref below. A null payload is reported like an absent one.
    if (payload && p && !json_is_null(p))
        *payload = json_incref(p);
    json_decref(o);
    return 0;
}

int BNSProtocol_IsSuccess(int code)
{
    // This is a fixed list, not the 2xx range: 203 or 206, for example, counts as a failure.
    return code == 200 || code == 201 || code == 202 || code == 204 || code == 299 ? 1 : 0;
}

int32_t BNSProtocol_ControlHeat(int32_t heat)
{
    // Codes from -3 upwards pass unchanged, while -4 becomes 0. The parser keeps the original
    // value in the booking, so code that controls heating has to apply this mapping.
    return heat < -3 ? 0 : heat;
}

// ---- bookings ----------------------------------------------------------------------------------------------

void BNSProtocol_Booking_Dispose(Booking *b)
{
    if (!b)
        return;
    WAllocator_Free(b->title);
    WAllocator_Free(b->signature);
    b->title = b->signature = nullptr;
}

void BNSProtocol_BookingList_Dispose(BookingList *list)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < list->count; i++)
        BNSProtocol_Booking_Dispose(&list->items[i]);
    WAllocator_Free(list->items);
    list->items = nullptr;
    list->count = 0;
}

namespace {

int32_t Heat(const json_t *h, int index)
{
    if (json_is_integer(h)) {
        const json_int_t v = json_integer_value(h);
        if (v < -1000 || v > 1000) {
            const int32_t clamped = v < -1000 ? -1000 : 1000;
            BNS_LOG(VLOG_WRN, "booking #%d: heat out of range, clamped to %d", index, clamped);
            return clamped;
        }
        return (int32_t)v;
    }
    if (json_is_real(h)) {
        const double v = json_real_value(h);
        if (std::isnan(v)) {
            BNS_LOG(VLOG_WRN, "booking #%d: heat is not a number, using 0", index);
            return 0;
        }
        // Adding half away from zero before the cast, which truncates, rounds to the nearest
        // integer: 21.5 becomes 22.0 and then 22, and -2.5 becomes -3.0 and then -3. The range
        // test must come before the cast, since converting a double that does not fit is
        // undefined.
        const double r = v < 0 ? v - 0.5 : v + 0.5;
        if (r < -1000.0 || r > 1000.0) {
            const int32_t clamped = r < 0 ? -1000 : 1000;
            BNS_LOG(VLOG_WRN, "booking #%d: heat out of range, clamped to %d", index, clamped);
            return clamped;
        }
        return (int32_t)r;
    }
    BNS_LOG(VLOG_WRN, "booking #%d: heat missing or not a number, using 0", index);
    return 0;
}

}  // namespace

int BNSProtocol_ParseBookings(const json_t *payload, const char *const *resources, uint32_t count, BookingList *list)
{
    if (!list || (count && !resources))
        return -1;
    list->items = nullptr;
    list->count = 0;
    // A missing payload or list is an answer without bookings, not an error. Only a value of the
    // wrong type gives -2.
    if (!payload || json_is_null(payload))
        return 0;
    if (!json_is_object(payload))
        return -2;
    const json_t *array = json_object_get(payload, "list");
    if (!array || json_is_null(array))
        return 0;
    if (!json_is_array(array))
        return -2;
    uint32_t invalid = 0, dropped = 0;
    if (BNSProtocol_ReadBookingArray(array, resources, count, 0, list, &invalid, &dropped) != 0)
        return -3;
    if (dropped)
        BNS_LOG(VLOG_WRN, "booking cap %u reached: %u bookings with the latest starts dropped",
                (unsigned)BNSProtocol_MAX_BOOKINGS, dropped);
    return 0;
}

int BNSProtocol_ReadEpochMs(const json_t *json, uint64_t *ms)
{
    if (!json_is_integer(json))
        return -1;
    const json_int_t v = json_integer_value(json);
    // Unlike the reader for seconds, this one takes no digit texts. The limit is the same moment
    // expressed in milliseconds.
    if (v < 0 || (uint64_t)v > BNSProtocol_MAX_EPOCH_S * 1000)
        return -2;
    if (ms)
        *ms = (uint64_t)v;
    return 0;
}

int BNSProtocol_ReadBookingArray(const json_t *array, const char *const *resources, uint32_t count, uint8_t stored,
                                 BookingList *list, uint32_t *invalid, uint32_t *dropped)
{
    list->items = nullptr;
    list->count = 0;
    *invalid = *dropped = 0;
    const size_t size = json_array_size(array);
    if (size == 0)
        return 0;
    // The array is allocated once at its final size. The cap can be reached with entries still to
    // come only when the input is longer than BNSProtocol_MAX_BOOKINGS.
    const uint32_t capacity = size > BNSProtocol_MAX_BOOKINGS ? BNSProtocol_MAX_BOOKINGS : (uint32_t)size;
    list->items = (Booking *)WAllocator_Calloc(sizeof(Booking) * capacity);
    if (!list->items)
        return -3;
    // Replies carry epoch seconds (integers or digit texts); the stored
    // cache carries epoch milliseconds as integers.
    auto time = [stored](const json_t *j, uint64_t *ms) {
        uint64_t s = 0;
        if (stored)
            return BNSProtocol_ReadEpochMs(j, ms);
        const int r = BNSProtocol_ReadEpochS(j, &s);
        *ms = s * 1000;
        return r;
    };
    for (size_t i = 0; i < size; i++) {
        const json_t *e = json_array_get(array, i);
        Booking b{};
        uint64_t created = 0;
        const char *requested = nullptr;
        bool ok = json_is_object(e) && BNSProtocol_CopyUUID(json_object_get(e, "id"), b.id) == 0 &&
                  BNSProtocol_CopyUUID(json_object_get(e, "resource"), b.resource) == 0;
        // The search ends at the first requested resource that matches without regard to case. A
        // booking for a resource nobody asked for fails the next test.
        for (uint32_t k = 0; ok && k < count && !requested; k++)
            if (BNSProtocol_EqualsNoCase(resources[k], b.resource))
                requested = resources[k];
        // A booking must end after it starts, so one of zero length counts as invalid.
        ok = ok && requested && BNSProtocol_IsUUID(requested) && time(json_object_get(e, "start"), &b.start) == 0 &&
             time(json_object_get(e, "end"), &b.end) == 0 && b.start < b.end;
        // Of several entries with the same id the first one kept wins. The scan covers the
        // bookings now in the list.
        for (uint32_t k = 0; ok && k < list->count; k++)
            ok = !BNSProtocol_EqualsNoCase(list->items[k].id, b.id);
        if (!ok) {
            (*invalid)++;
            continue;
        }
        // The caller's spelling replaces the one from the data, so later code can compare the
        // resource with an exact match.
        std::memcpy(b.resource, requested, 37);
        uint32_t at = list->count;
        // Walks back past later starts only, so bookings with equal starts keep their input order.
        // With starts 100, 200, 300 a new 200 goes to index 2.
        while (at > 0 && list->items[at - 1].start > b.start)
            at--;
        if (list->count == capacity) {
            (*dropped)++;
            // In a full list the latest start gives way. If the last entry starts at 500, a
            // newcomer at 500 or 600 is itself dropped, while one at 400 evicts that entry. Either
            // case counts once in dropped.
            if (at == capacity)
                continue;
            BNSProtocol_Booking_Dispose(&list->items[capacity - 1]);
            list->count--;
        }
        // An unreadable creation time is no reason to reject the booking; it becomes 0.
        b.created = time(json_object_get(e, "created"), &created) == 0 ? created : 0;
        const json_t *heat = json_object_get(e, "heat");
        if (stored) {
            // Cached values are limited to the same range as replies but without log lines, and a
            // value that is not an integer becomes 0.
            const json_int_t v = json_is_integer(heat) ? json_integer_value(heat) : 0;
            b.heat = v < -1000 ? -1000 : v > 1000 ? 1000 : (int32_t)v;
        } else {
            b.heat = Heat(heat, (int)i);
            if (b.heat < -3)
                BNS_LOG(VLOG_WRN, "booking %s: unknown heat code %d, controlled as 0", b.id, b.heat);
        }
        b.title = BNSProtocol_StrdupBounded(json_string_value(json_object_get(e, "title")), 256);
        b.signature = BNSProtocol_StrdupBounded(json_string_value(json_object_get(e, "signature")), 128);
        if (!b.title || !b.signature) {
            // b is not in the list yet, so its strings are released separately before the list is
            // discarded.
            BNSProtocol_Booking_Dispose(&b);
            BNSProtocol_BookingList_Dispose(list);
            return -3;
        }
        // The tail moves up by one to open the slot. There is room because a full list has given
        // up its last entry above. The struct copy then hands the strings over to the list.
        std::memmove(list->items + at + 1, list->items + at, sizeof(Booking) * (list->count - at));
        list->items[at] = b;
        list->count++;
    }
    // A list without bookings carries no allocation, the same as after an empty input.
    if (list->count == 0) {
        WAllocator_Free(list->items);
        list->items = nullptr;
    }
    return 0;
}

// ---- the window start ------------------------------------------------------------------------------------

int BNSProtocol_LocalAnchor(int kind, uint64_t now, int64_t dayOffset, uint64_t *out)
{
    DateTimeMS dt;
    if (DateTimeMS_SetEpoch(&dt, now) != 0)
        return -1;
    // Days are counted from today's midnight (or the 1st's) as local
    // calendar days, so offsets cross months and years in both directions.
    int64_t days = dayOffset;
    // tm_wday counts from Sunday as 0, and the shift makes Monday the start of the week: a
    // Wednesday (3) goes back 2 days and a Sunday goes back 6.
    if (kind == 2)
        days -= (dt.localTm.tm_wday + 6) % 7;
    // Midnight is set first and the days are added after it. Calendar days are used instead of
    // 24-hour steps, so the result stays at local midnight when the clock changes.
    if (DateTimeMS_Set(&dt, -1, -1, kind == 3 ? 1 : -1, 0, 0, 0, 0) != 0 ||
        (days != 0 && DateTimeMS_AddDays(&dt, days) != 0))
        return -2;
    if (out)
        *out = dt.epochMs;
    return 0;
}

int BNSProtocol_ParseFetchFrom(const char *text, uint64_t now, uint64_t *from)
{
    if (!from)
        return -2;
    *from = now;
    const size_t n = text ? std::strlen(text) : 0;
    int kind = -1;
    size_t at = 0;
    if (n >= 1 && n <= 32) {
        static const char *const kAnchors[] = {"now", "day", "week", "month"};
        for (int k = 0; k < 4 && kind < 0; k++)
            if (std::strncmp(text, kAnchors[k], std::strlen(kAnchors[k])) == 0) {
                kind = k;
                at = std::strlen(kAnchors[k]);
            }
    }
    int64_t amount = 0;
    char unit = 0;
    bool ok = kind >= 0;
    if (ok && at < n) {
        const char sign = text[at++];
        size_t digits = 0;
        // The loop takes a sixth digit so that the test below can tell a number that is too long
        // from one of five digits.
        while (at < n && text[at] >= '0' && text[at] <= '9' && digits < 6)
            amount = amount * 10 + (text[at++] - '0'), digits++;
        // Exactly one unit letter must follow the digits and end the text. "day-12h" passes;
        // "day-", "day-12" and "day-12hx" do not.
        ok = (sign == '+' || sign == '-') && digits >= 1 && digits <= 5 && at + 1 == n &&
             std::strchr("dhmw", text[at]) && text[at];
        if (ok) {
            unit = text[at];
            if (sign == '-')
                amount = -amount;
        }
    }
    // An invalid text still gives a usable window, from today's midnight, and the result -1 tells
    // the caller that the default was used.
    if (!ok) {
        BNS_LOG(VLOG_WRN, "fetchFrom \"%.32s\" is invalid, using \"day\"", text ? text : "(null)");
        kind = 1;
        amount = 0;
        unit = 0;
    }
    // Adds with saturation: a result below 0 becomes 0 and one past the top becomes UINT64_MAX,
    // since unsigned wrapping would put the window at the wrong end of time.
    auto add = [](uint64_t base, int64_t ms) -> uint64_t {
        if (ms < 0)
            return (uint64_t)(-ms) > base ? 0 : base - (uint64_t)(-ms);
        return base > UINT64_MAX - (uint64_t)ms ? UINT64_MAX : base + (uint64_t)ms;
    };
    static const int64_t kUnitMs[] = {86400000, 3600000, 60000, 604800000};
    const int64_t unitMs = unit ? kUnitMs[std::strchr("dhmw", unit) - "dhmw"] : 0;
    uint64_t result = now;
    if (kind == 0) {
        result = add(now, amount * unitMs);
    } else {
        // After an anchor, days and weeks are passed on as calendar days: "week-2w" asks for -14
        // days from this week's Monday. Hours and minutes are added to the anchor as fixed
        // milliseconds, so "day-12h" is midnight less 43200000 ms. With "now" all units are fixed
        // lengths.
        const int64_t days = unit == 'd' ? amount : unit == 'w' ? amount * 7 : 0;
        uint64_t anchor = 0;
        if (BNSProtocol_LocalAnchor(kind, now, days, &anchor) != 0) {
            BNS_LOG(VLOG_WRN, "fetchFrom: local time unavailable, window starts now");
            *from = now;
            // -3 says the text was valid but local time failed; an invalid text keeps its -1 here
            // too.
            return ok ? -3 : -1;
        }
        result = unit == 'h' || unit == 'm' ? add(anchor, amount * unitMs) : anchor;
    }
    *from = result > now ? now : result;
    return ok ? 0 : -1;
}
